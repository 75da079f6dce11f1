// kavio_inference.molvend: create_dremun, the one place where a skill's kind
// is mapped to the processor class that serves it.
#include "kv.h"


namespace {

using kv::Args;
using kv::Coro;
using kv::Level;

PyObject *module = nullptr;
// contextvars.ContextVar holding the names of the skills whose processors are
// being built on the way from the packaged skill to the current one (a tuple).
// A selector builds its children in tasks of their own, each with a copy of
// the context: a child sees its ancestors, never its siblings.
PyObject *build_path = nullptr;

nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }

bool is_a(nb::handle obj, PyObject *cls_name) {
    int r = PyObject_IsInstance(obj.ptr(), mod_attr(cls_name).ptr());
    if (r < 0)
        kv::throw_error();
    return r != 0;
}

nb::object name_of(nb::handle skill) { return kv::call_method(skill, KV_ID(get_name)); }

// Chooses the processor class for `skill` (logging the choice), or raises for
// kinds that have none.
nb::object choose_class(nb::handle skill) {
    // The concrete classes are looked up on each call: their modules use this one.
    if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        if (is_a(skill, KV_ID(SkillSelector))) {
            kv::logf(module, Level::info, "Creating ONNXSelectorProcessor for selector controller: %S",
                     name_of(skill).ptr());
            return kv::import_from("kavio_inference.tilmar", "ONNXSelectorProcessor");
        }
        kv::logf(module, Level::info, "Creating ONNXSkillProcessor for controller: %S",
                 name_of(skill).ptr());
        return kv::import_from("kavio_inference.dremun", "ONNXSkillProcessor");
    }
    if (is_a(skill, KV_ID(SkillSelector))) {
        kv::logf(module, Level::info, "Creating ONNXSelectorProcessor for selector: %S",
                 name_of(skill).ptr());
        return kv::import_from("kavio_inference.tilmar", "ONNXSelectorProcessor");
    }
    if (is_a(skill, KV_ID(SkillCoordinatedSet)))
        kv::raisef(PyExc_NotImplementedError,
                   "ONNX inference for SkillCoordinatedSet is not yet implemented. Skill: %S",
                   name_of(skill).ptr());
    if (is_a(skill, KV_ID(SkillCoordinatedPopulation)))
        kv::raisef(PyExc_NotImplementedError,
                   "ONNX inference for SkillCoordinatedPopulation is not yet implemented. Skill: %S",
                   name_of(skill).ptr());
    if (is_a(skill, KV_ID(Skill))) {
        kv::logf(module, Level::info, "Creating ONNXSkillProcessor for skill: %S",
                 name_of(skill).ptr());
        return kv::import_from("kavio_inference.dremun", "ONNXSkillProcessor");
    }
    nb::object type_name = kv::type_name(skill);
    kv::raisef(PyExc_ValueError, "Unsupported skill type for ONNX inference: %U. Skill: %S",
               type_name.ptr(), name_of(skill).ptr());
}

// Puts the skill on the build path for as long as it lives; a skill already
// on the path would be built inside itself forever, so it is refused.
class BuildPathEntry {
public:
    explicit BuildPathEntry(nb::handle skill) {
        PyObject *raw = nullptr;
        if (PyContextVar_Get(build_path, nullptr, &raw) < 0)
            kv::throw_error();
        nb::object path = nb::steal(raw);
        nb::object name = name_of(skill);
        int seen = PySequence_Contains(path.ptr(), name.ptr());
        if (seen < 0)
            kv::throw_error();
        nb::object longer =
            kv::check(PySequence_Concat(path.ptr(), nb::make_tuple(name).ptr()));
        if (seen) {
            Py_ssize_t first = PySequence_Index(path.ptr(), name.ptr());
            if (first < 0)
                kv::throw_error();
            nb::object cycle = kv::check(PyList_New(0));
            for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(longer.ptr()); ++i)
                if (PyList_Append(cycle.ptr(),
                                  kv::check(PyObject_Str(PyTuple_GET_ITEM(longer.ptr(), i))).ptr()))
                    kv::throw_error();
            nb::object text = kv::call_method(nb::str(" -> "), KV_ID(join), cycle);
            kv::raisef(PyExc_ValueError, "skill graph has a cycle: %U", text.ptr());
        }
        token_ = kv::check(PyContextVar_Set(build_path, longer.ptr()));
    }
    BuildPathEntry(const BuildPathEntry &) = delete;
    BuildPathEntry &operator=(const BuildPathEntry &) = delete;
    ~BuildPathEntry() {
        // A frame dropped unfinished may be torn down in another context,
        // where the token no longer applies: nothing is left to undo there.
        PyObject *pending = PyErr_GetRaisedException();
        if (PyContextVar_Reset(build_path, token_.ptr()) < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }

private:
    nb::object token_;
};

Coro create_body(nb::object context) {
    kv::Ref skill = kv::getattr(context, KV_ID(skill));
    BuildPathEntry on_path(skill);  // its token holds names only: nothing for the collector
    kv::Ref cls = choose_class(skill);

    kv::Ref processor;
    kv::Ref caught;  // the ordinary exception that ended the build
    try {
        processor = kv::call(cls, context);
        kv::Ref initialising = kv::call_method(processor, KV_ID(init));
        co_await kv::await(std::move(initialising));
        kv::logf(module, Level::info, "Successfully created and initialized skill processor for: %S",
                 name_of(skill).ptr());
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        caught = nb::borrow(e.value());
    }
    if (caught.is_valid()) {
        processor.reset();  // the half-built processor is dropped
        kv::logf(module, Level::error, "Failed to create skill processor for %S: %S",
                 name_of(skill).ptr(), caught.ptr());
        kv::Ref message = kv::check(PyUnicode_FromFormat(
            "Failed to create ONNX skill processor for %S: %S", name_of(skill).ptr(), caught.ptr()));
        kv::Ref error = kv::call(nb::handle(PyExc_RuntimeError), message);
        PyException_SetCause(error.ptr(), caught.release().ptr());
        // `raise ... from e` raised while handling e: the context is e too.
        PyException_SetContext(error.ptr(), PyException_GetCause(error.ptr()));  // new ref, stolen
        PyErr_SetRaisedException(error.release().ptr());
        kv::throw_error();
    }
    co_return processor;
}

kv::Params P_create{"create_dremun", {"context"}};
nb::object create_dremun(nb::handle, const Args &a) {
    return create_body(a.get(0)).start("create_dremun");
}

} // namespace

KV_MODULE(molvend, m) {
    kv::init_module(m, "kavio_inference.molvend");
    if (!build_path)  // one for the process, so that a reload keeps the paths in flight
        build_path = kv::check(PyContextVar_New("kavio_inference.molvend.build_path",
                                                nb::make_tuple().ptr()))
                         .release()
                         .ptr();

    kv::bind(m, "BaseSkillProcessor", kv::import_from("kavio_inference.corvel", "BaseSkillProcessor"));
    for (const char *name : {"Skill", "SkillSelector", "SkillCoordinatedSet", "SkillCoordinatedPopulation"})
        kv::bind(m, name, kv::import_from("kavio_core.agent.skill.skill", name));
    kv::bind(m, "SkillProcessorContext",
             kv::import_from("kavio_core.networking.config.skill_processor_context",
                             "SkillProcessorContext"));

    kv::add_functions(
        m, {kv::async_def<P_create, create_dremun>(
               "Create the skill processor that serves the context's skill and await its "
               "initialisation.",
               kv::Kind::function)});

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    Py_INCREF(module);
}

#include "models.h"
#include "classdef.h"
#include "mask_ops.h"

#include "log.h"
#include "npy.h"

namespace kv {

namespace {

struct OwnEngine {
    PyObject *cls = nullptr;
    PyObject *get_action_dist_inputs = nullptr;
    PyObject *infer = nullptr;
    const EngineRuns *runs = nullptr;
} own_engine;

// True when `engine` runs as our own class does, copying the observation:
// an engine of exactly that class whose look-ups still find its own run.
bool copies_observation(nb::handle engine) {
    return own_engine.cls && reinterpret_cast<PyObject *>(Py_TYPE(engine.ptr())) == own_engine.cls &&
           resolves_to(engine, KV_ID(get_action_dist_inputs), own_engine.get_action_dist_inputs) &&
           resolves_to(engine, KV_ID(infer), own_engine.infer);
}

} // namespace

void remember_own_engine(nb::handle cls) {
    nb::object capsule = import_from("kavio_inference.sorvat", "_engine_runs");
    own_engine.runs = static_cast<const EngineRuns *>(
        PyCapsule_GetPointer(capsule.ptr(), engine_runs_capsule));
    if (!own_engine.runs)
        throw_error();
    capsule.release();  // lives as long as sorvat, which stays loaded
    own_engine.get_action_dist_inputs = getattr(cls, KV_ID(get_action_dist_inputs)).release().ptr();
    own_engine.infer = getattr(cls, KV_ID(infer)).release().ptr();
    own_engine.cls = cls.inc_ref().ptr();
}

nb::object action_dist_inputs(nb::handle engine, nb::handle observation, nb::handle action_mask) {
    if (own_engine.runs && copies_observation(engine))
        return check(own_engine.runs->action_dist_inputs(engine.ptr(), observation.ptr(),
                                                         action_mask.ptr()));
    return call_method(engine, KV_ID(get_action_dist_inputs), observation, action_mask);
}

nb::object float32_observation(nb::handle obs, nb::handle engine) {
    nb::object values;
    if (PyDict_CheckExact(obs.ptr()))
        values = check(PyDict_Values(obs.ptr()));
    else if (PyDict_Check(obs.ptr()))
        values = check(PyMapping_Values(obs.ptr()));  // the subclass's own order
    else
        values = nb::borrow(obs);
    // Any numeric input is cast, as np.array(..., dtype=float32) does, keeping
    // the element order of the input (order="K"), as a plain array.
    int flags = NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY;
    if (!copies_observation(engine))
        flags |= NPY_ARRAY_ENSURECOPY;
    else if (PyArray_CheckExact(values.ptr()) && PyArray_TYPE(as_array(values)) == NPY_FLOAT32 &&
             PyArray_ISNOTSWAPPED(as_array(values)))
        return values;  // what the conversion hands back for such an array: itself
    return check(PyArray_FromAny(values.ptr(), PyArray_DescrFromType(NPY_FLOAT32), 0, 0, flags,
                                 nullptr));
}

namespace {
nb::object os_path(nb::handle module) { return getattr(getattr(module, KV_ID(os)), KV_ID(path)); }
} // namespace

bool path_exists(nb::handle module, nb::handle path) {
    return truthy(call_method(os_path(module), KV_ID(exists), path));
}

namespace {
// fn(*head, *parts)
nb::object call_joined(nb::handle fn, std::initializer_list<nb::handle> head,
                       std::initializer_list<nb::handle> parts) {
    nb::object args = check(PyTuple_New(static_cast<Py_ssize_t>(head.size() + parts.size())));
    Py_ssize_t i = 0;
    for (auto list : {head, parts})
        for (nb::handle part : list)
            PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(part.ptr()));
    return check(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}
} // namespace

nb::object model_path(nb::handle module, nb::handle skill_name, nb::handle checkpoint_uri,
                      std::initializer_list<nb::handle> parts) {
    nb::object path = call_joined(getattr(os_path(module), KV_ID(join)), {checkpoint_uri}, parts);

    // The judgement uses the host's own path rules, whatever the module's
    // `os` has been given for joining and existence tests.
    nb::object rules = import("os.path");
    nb::object tail = call_joined(getattr(rules, KV_ID(join)), {}, parts);
    bool outside = truthy(call_method(rules, KV_ID(isabs), tail)) ||
                   truthy(getitem(call_method(rules, KV_ID(splitdrive), tail), nb::int_(0)));
    if (!outside) {
        nb::object norm = call_method(rules, KV_ID(normpath), tail);
        nb::object pardir = getattr(rules, KV_ID(pardir));
        nb::object climbing = check(PyNumber_Add(pardir.ptr(), getattr(rules, KV_ID(sep)).ptr()));
        outside = norm.equal(pardir) ||
                  truthy(call_method(norm, KV_ID(startswith), climbing));
    }
    if (outside)
        raisef(PyExc_ValueError, "model path %R of skill %R leads out of its checkpoint directory %R",
               path.ptr(), skill_name.ptr(), checkpoint_uri.ptr());
    return path;
}

ModelCandidates model_candidates(nb::handle module, nb::handle skill, const char *also_under) {
    nb::object checkpoint_uri = call_method(skill, KV_ID(get_checkpoint_uri));
    if (is_none(checkpoint_uri))
        return {nb::object(), none()};
    nb::object name = call_method(skill, KV_ID(get_name));
    nb::object file = check(PyUnicode_FromFormat("%S.onnx", name.ptr()));
    nb::object paths = check(PyList_New(0));
    auto append = [&](std::initializer_list<nb::handle> parts) {
        if (PyList_Append(paths.ptr(), model_path(module, name, checkpoint_uri, parts).ptr()))
            throw_error();
    };
    append({file});
    append({name, file});
    if (also_under)
        append({nb::str(also_under), file});
    return {std::move(name), std::move(paths)};
}

nb::object find_model(nb::handle module, nb::handle skill, const ModelCandidates &candidates) {
    if (is_none(candidates.paths)) {
        logf(module, Level::warning, "No checkpoint URI found for skill %S, cannot load ONNX model",
             call_method(skill, KV_ID(get_name)).ptr());
        return {};
    }
    nb::object iter = check(PyObject_GetIter(candidates.paths.ptr()));
    nb::object last;
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        last = nb::steal(raw);
        if (path_exists(module, last))
            return last;
    }
    if (PyErr_Occurred())
        throw_error();
    logf(module, Level::warning, "ONNX model not found at %S for skill %S", last.ptr(),
         candidates.name.ptr());
    return {};
}

nb::object prepare_and_open(nb::handle module, nb::handle skill, nb::handle name,
                            nb::handle onnx_path, const ModelMessages &messages) {
    try {
        nb::object ensure =
            import_from("kavio_inference.pavline", "ensure_onnx_model_has_action_mask");
        nb::object action_space = none();
        try {
            action_space = call_method(skill, KV_ID(get_action_space));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
        }
        call_kw(ensure, {onnx_path, action_space, skill}, KV_KWNAMES("action_space", "skill"));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        logf(module, Level::warning, messages.prepare_failed, name.ptr(), e.value().ptr());
    }

    try {
        nb::object engine = call(getattr(module, KV_ID(ONNXInferenceEngine)), onnx_path);
        logf(module, Level::info, messages.loaded, name.ptr(), onnx_path.ptr());
        return engine;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        logf(module, Level::error, messages.load_failed, name.ptr(), e.value().ptr());
        throw;
    }
}

bool first_time(PyObject *&seen, nb::handle key) {
    if (!seen)
        seen = call_method(import("weakref"), KV_ID(WeakSet)).release().ptr();  // lives on
    int r = PySequence_Contains(seen, key.ptr());
    if (r < 0)
        throw_error();
    if (r == 1)
        return false;
    PyObject *added = PyObject_CallMethodOneArg(seen, KV_ID(add), key.ptr());
    if (!added) {
        PyErr_Clear();  // not weakly referenceable
        return false;
    }
    Py_DECREF(added);
    return true;
}

} // namespace kv

namespace kv {

const MaskOps &mask_ops() {
    static const MaskOps *ops = [] {
        nb::object capsule = import_from("kavio_inference.corvel", "_mask_ops");
        auto *p = static_cast<const MaskOps *>(PyCapsule_GetPointer(capsule.ptr(), mask_ops_capsule));
        if (!p)
            throw_error();
        capsule.release();  // the table lives as long as corvel, which stays loaded
        return p;
    }();
    return *ops;
}

} // namespace kv

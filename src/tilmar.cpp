// kavio_inference.tilmar: ONNXSelectorProcessor. A selector runs its own model
// to choose one child skill and then runs that child's step; its children are
// built for the whole sub-tree when it initialises.
#include "kv.h"
#include "ops.h"
#include "mask_ops.h"
#include "models.h"
#include "npy.h"

#include "tilmar/choice.h"

// Defines the ONNXSelectorProcessor class, a subclass of the corvel BaseSkillProcessor whose
// methods are C++ coroutines and functions registered as Python methods, most as async operations.
// Construction checks that the skill is a SkillSelector, gives every child the selector's sim
// sensor space and sizes a Discrete action space to the number of children. `init` awaits the base
// init, opens the selector's model into `onnx_engine`, then creates one child processor per child
// concurrently. A step runs `process_sim_sensors` (which adds the combined action mask),
// `_get_selector_action` (the model plus the logit choice), an optional teacher transform, and
// then the chosen child's `_execute`. Module attributes are looked up through `module`, which is
// set only at the end of module initialisation.
PyObject *tilmar::module = nullptr;  // this module; lives for the whole process

namespace {

using kv::Args;
using kv::Coro;
using kv::Level;

using tilmar::module;
// Passed as the first argument to super(), so lookups start after this class in the instance's
// MRO. This is the undecorated class, not the wrapper that gets bound under the class name.
PyObject *selector_cls = nullptr;  // the class as defined, for super() calls

// The class's operations that its own step awaits (see kv::await_op).
extern kv::Operation op_process_sim_sensors, op_compute_action_mask;

Coro selector_action_body(nb::object self, nb::object sensors_filtered);

// Attributes are read from the module at call time. They are the objects bound during module
// initialisation.
nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }
using kv::skill_of;
// The name comes from the skill itself (through skill_of), not from the processor.
nb::object skill_name(nb::handle self) {
    return kv::call_method(skill_of(self), KV_ID(get_name));
}
nb::object base_cls() { return mod_attr(KV_ID(BaseSkillProcessor)); }

// asyncio.gather(*awaitables), through the module's `asyncio`.
nb::object gather(nb::handle awaitables) {
    // The list becomes the positional argument tuple, so this is gather(*awaitables).
    nb::object args = kv::check(PySequence_Tuple(awaitables.ptr()));
    nb::object fn = kv::getattr(mod_attr(KV_ID(asyncio)), KV_ID(gather));
    return kv::check(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

template <typename... A>
nb::object super_call(nb::handle self, PyObject *name, const A &...args) {
    return kv::call_super(selector_cls, self, name, args...);
}


// ----------------------------------------------------------------- construction

kv::Params P_ctor{"__init__", {"context"}};
// super().__init__ runs before anything else, and `sim_sensor_space` is read from self only after
// it. A context whose skill is not a SkillSelector raises Exception naming the skill and its type.
nb::object construct(nb::handle self, const Args &a) {
    nb::object context = a.get(0);
    super_call(self, KV_ID(__init__), context);

    nb::object skill = kv::getattr(context, KV_ID(skill));
    // -1 means the check itself raised, which is told apart from 0 (not an instance).
    int is_selector = PyObject_IsInstance(skill.ptr(), mod_attr(KV_ID(SkillSelector)).ptr());
    if (is_selector < 0)
        kv::throw_error();
    if (!is_selector) {
        nb::object name = kv::call_method(skill, KV_ID(get_name));
        kv::raisef(PyExc_Exception, "ONNXSelectorProcessor must be used with a SkillSelector, got %S, %U",
                   name.ptr(), kv::type_name(skill).ptr());
    }
    // Every child observes the selector's raw sim sensors.
    nb::object agent = kv::getattr(context, KV_ID(agent));
    nb::object sim_space = kv::getattr(self, KV_ID(sim_sensor_space));
    nb::object children = kv::call_method(skill, KV_ID(get_children));
    nb::object iter = kv::check(PyObject_GetIter(children.ptr()));
    // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after the
    // loop separates the two, and the same holds for every loop of this kind below.
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object name = nb::steal(raw);
        kv::call_method(kv::call_method(agent, KV_ID(get_node_by_name), name),
                        KV_ID(set_sim_sensor_space), sim_space);
    }
    if (PyErr_Occurred())
        kv::throw_error();

    // get_children is called again and its length sizes the action space. For example, three
    // children give Discrete(3), whose actions 0 to 2 are positions in child_skill_processors.
    Py_ssize_t n = PyObject_Length(kv::call_method(skill, KV_ID(get_children)).ptr());
    if (n < 0)
        kv::throw_error();
    nb::object count = kv::check(PyLong_FromSsize_t(n));
    nb::object action_space = kv::call_method(mod_attr(KV_ID(kavio_spaces)), KV_ID(Discrete), count);
    kv::setattr(self, KV_ID(action_space), action_space);
    // The same Discrete object is set both on the processor and on the skill.
    kv::call_method(skill, KV_ID(set_action_space), action_space);
    // An empty list and a None engine until `init` fills them. While the engine is None,
    // `_execute` and `_get_selector_action` raise through no_model.
    kv::setattr(self, KV_ID(child_skill_processors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(onnx_engine), Py_None);
    return kv::none();
}

// ------------------------------------------------------------------------ init

// Where a selector's model may lie, in the order the loading tries them.
kv::ModelCandidates model_candidates(nb::handle skill) { return kv::model_candidates(module, skill); }

kv::Params P_candidates{"_model_candidates", {"skill"}};
// Only the candidate paths are exposed to Python; `a[0]` is the skill.
nb::object model_candidates_of(nb::handle, const Args &a) { return model_candidates(a[0]).paths; }

// Locates, prepares and opens the selector's own model.
void load_model(nb::handle self) {
    nb::object skill = skill_of(self);
    kv::ModelCandidates candidates = model_candidates(skill);
    // With no model found the method returns and `onnx_engine` keeps its value (None from
    // construction), so a later step raises rather than the init.
    nb::object onnx_path = kv::find_model(module, skill, candidates);
    if (!onnx_path.is_valid())
        return;

    // The three formats serve, in order: a failure to ensure the action mask, a successful load,
    // and a failed load.
    kv::setattr(self, KV_ID(onnx_engine),
                kv::prepare_and_open(
                    module, skill, candidates.name, onnx_path,
                    {"Failed to ensure action_mask in ONNX model for selector %S: %S",
                     "Loaded ONNX model for selector skill %S from %S",
                     "Failed to load ONNX model for selector skill %S: %S"}));
}

Coro init_body(nb::object self) {
    kv::Ref base_init = super_call(self, KV_ID(init));
    co_await kv::await(std::move(base_init));
    // Not initialised until the model and the children are ready too.
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    load_model(self);

    // One child processor per child skill, created concurrently, kept in
    // child-name order whatever order they finish in.
    kv::Ref context = kv::getattr(self, KV_ID(context));
    kv::Ref skill = kv::getattr(context, KV_ID(skill));
    kv::Ref agent = kv::getattr(context, KV_ID(agent));
    // Imported on every init, not at module load.
    kv::Ref create = kv::import_from("kavio_inference.molvend", "create_dremun");
    kv::Ref tasks = kv::check(PyList_New(0));
    kv::Ref children = kv::call_method(skill, KV_ID(get_children));
    kv::Ref iter = kv::check(PyObject_GetIter(children.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        kv::Ref child_name = nb::steal(raw);
        kv::Ref child_skill = kv::call_method(agent, KV_ID(get_node_by_name), child_name);
        // Each child context reuses this context's agent, network_mgr and is_validating, but
        // is_training is always False.
        kv::Ref child_context = kv::call_kw(
            mod_attr(KV_ID(SkillProcessorContext)),
            {agent, child_skill, kv::getattr(context, KV_ID(network_mgr)), Py_False,
             kv::getattr(context, KV_ID(is_validating))},
            KV_KWNAMES("agent", "skill", "network_mgr", "is_training", "is_validating"));
        // The object returned by create_dremun is collected unawaited, so that all of them are
        // awaited together by gather.
        if (PyList_Append(tasks.ptr(), kv::call(create, child_context).ptr()))
            kv::throw_error();
    }
    if (PyErr_Occurred())
        kv::throw_error();
    // asyncio.gather returns results in the order of its awaitables, not their finishing order.
    // That keeps the processors in child order, matching the Discrete action positions.
    kv::Ref gathering = gather(tasks);
    kv::Ref processors = co_await kv::await(std::move(gathering));
    // The gathered results are copied into a new list.
    kv::setattr(self, KV_ID(child_skill_processors), kv::check(PySequence_List(processors.ptr())));
    // Reached only when every child was created. An exception from any child leaves
    // `_is_initialized` False.
    kv::setattr(self, KV_ID(_is_initialized), Py_True);
    co_return nb::none();
}

kv::Params P_init{"init", {}};
Coro init(nb::handle self, const Args &) {
    // The coroutine takes its own reference to self, because it outlives this call.
    return init_body(nb::borrow(self));
}
kv::Operation op_init{P_init, &kv::start_operation<init>};

// ----------------------------------------------------------------------- reset

Coro reset_body(nb::object self) {
    // All child resets are started first and awaited together by gather. The base reset runs only
    // after all of them finish.
    kv::Ref children = kv::getattr(self, KV_ID(child_skill_processors));
    kv::Ref resets = kv::check(PyList_New(0));
    kv::Ref iter = kv::check(PyObject_GetIter(children.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        kv::Ref child = nb::steal(raw);
        if (PyList_Append(resets.ptr(), kv::call_method(child, KV_ID(reset)).ptr()))
            kv::throw_error();
    }
    if (PyErr_Occurred())
        kv::throw_error();
    kv::Ref gathering = gather(resets);
    co_await kv::await(std::move(gathering));
    kv::Ref base_reset = super_call(self, KV_ID(reset));
    co_await kv::await(std::move(base_reset));
    co_return nb::none();
}

kv::Params P_reset{"reset", {}};
Coro reset(nb::handle self, const Args &) {
    return reset_body(nb::borrow(self));
}
kv::Operation op_reset{P_reset, &kv::start_operation<reset>};

// ---------------------------------------------------------- choosing a child

[[noreturn]] void no_model(nb::handle self) {
    kv::raisef(PyExc_RuntimeError, "ONNX model not loaded for selector skill %S",
               skill_name(self).ptr());
}

// The choice among the logits: tilmar/choice.cpp, over the kernels of
// tilmar/choice_core.h.
using tilmar::fast_choice;
using tilmar::numpy_choice;

// A selector model whose logits do not number the children chooses among the
// wrong set (a choice past the last child fails the step) and is never
// masked, since the mask has one entry per child. Said once per model; the
// choice is not touched.
PyObject *warned_logits = nullptr;  // engines already warned about

// Errors that kv::is_ordinary accepts are swallowed, so a failing warning never fails the step;
// other errors propagate. For example, 5 logits with 3 children logs that a choice past the last
// child fails the step.
void warn_logit_count(nb::handle self, nb::handle engine, npy_intp logits) {
    try {
        Py_ssize_t children = PyObject_Length(kv::getattr(self, KV_ID(child_skill_processors)).ptr());
        if (children < 0)
            kv::throw_error();
        // Equal counts return before first_time is asked, so an engine is recorded only once a
        // mismatch is seen, and warned about once.
        if (children == logits || !kv::first_time(warned_logits, engine))
            return;
        kv::logf(module, Level::warning,
                 "ONNX model for selector skill %S gives %zd logits, but the selector has %zd "
                 "children: its mask is not applied and %s (see %s)",
                 skill_name(self).ptr(), static_cast<Py_ssize_t>(logits), children,
                 logits > children ? "a choice past the last child fails the step"
                                   : "the children past the logits are never chosen",
                 kv::model_guide);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

Coro selector_action_body(nb::object self, nb::object sensors_filtered) {
    // Checked before any observation work, so a selector with no model fails at once.
    kv::Ref engine = kv::getattr(self, KV_ID(onnx_engine));
    if (kv::is_none(engine))
        no_model(self);
    kv::Ref obs =
        kv::float32_observation(kv::getitem(sensors_filtered, KV_ID(observation)), engine);

    kv::Ref action_mask = kv::none();
    // A missing key returns null with no error set, unlike a failed lookup. The dict is a plain
    // dict, as get_selector_action requires.
    PyObject *given = PyDict_GetItemWithError(sensors_filtered.ptr(), KV_ID(action_mask));
    if (!given && PyErr_Occurred())
        kv::throw_error();
    // A missing mask and an explicit None both leave action_mask as None, and the model then runs
    // unmasked.
    if (given && given != Py_None)
        action_mask = kv::ClassMaskOps(base_cls(), kv::mask_ops()).format_for_onnx(given);

    kv::Ref out = kv::action_dist_inputs(engine, obs, action_mask);
    // Only exact ndarrays are compared; a None mask is never an array, so no mask means no check.
    // The last axis holds the logits: output shape (1, 5) with a mask of 3 entries warns with 5.
    if (PyArray_CheckExact(out.ptr()) && PyArray_CheckExact(action_mask.ptr())) {
        PyArrayObject *arr = kv::as_array(out);
        int nd = PyArray_NDIM(arr);
        if ((nd == 1 || nd == 2) && PyArray_SIZE(kv::as_array(action_mask)) != PyArray_DIM(arr, nd - 1))
            warn_logit_count(self, engine, PyArray_DIM(arr, nd - 1));
    }
    // A negative result from fast_choice sends the choice to numpy_choice. Otherwise the position
    // is returned as a Python int.
    if (npy_intp choice = fast_choice(out, action_mask); choice >= 0)
        co_return kv::check(PyLong_FromSsize_t(choice));
    co_return numpy_choice(out, action_mask);
}

kv::Params P_selector_action{"_get_selector_action", {"sensors_filtered", "sim_action_mask=None"}};
Coro get_selector_action(nb::handle self, const Args &a) {
    // Only an exact dict is accepted, not a subclass or other mapping.
    kv::require_exact(a[0], &PyDict_Type, "sensors_filtered");
    return selector_action_body(nb::borrow(self), a.get(0));
}
kv::Operation op_get_selector_action{P_selector_action, &kv::start_operation<get_selector_action>};

// `child_skill_processors[position]`, except that positions below 0 are
// refused rather than counted from the end; a position beyond the machine
// word or of another type fails as the list's own indexing does.
nb::object child_at(nb::handle self, nb::handle position) {
    // Only index-like values are checked here; other types go straight to the list's indexing and
    // fail there. The original object, not the converted integer, is what indexes the list.
    nb::object children = kv::getattr(self, KV_ID(child_skill_processors));
    if (PyIndex_Check(position.ptr())) {
        nb::object index = kv::check(PyNumber_Index(position.ptr()));
        // A value beyond Py_ssize_t raises IndexError here instead of OverflowError.
        Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            kv::throw_error();
        // -1 would otherwise pick the last child. Here it raises IndexError naming the skill.
        if (i < 0)
            kv::raisef(PyExc_IndexError, "child position %zd out of range for selector skill %S", i,
                       skill_name(self).ptr());
    }
    return kv::getitem(children, position);
}

// ------------------------------------------------------------------------ step

Coro process_action_body(nb::object self, nb::object sim_sensors, nb::object kavio_obs,
                         nb::object action, nb::object sim_action_mask, nb::object unsquash) {
    // super().process_action(..., unsquash_action=unsquash_action)
    kv::Ref sup = kv::call(nb::handle((PyObject *)&PySuper_Type), nb::handle(selector_cls), self);
    kv::Ref processing =
        kv::call_kw(kv::getattr(sup, KV_ID(process_action)),
                    {sim_sensors, kavio_obs, action, sim_action_mask, unsquash},
                    KV_KWNAMES("unsquash_action"));
    // The processed action is used as the child's position, so it must pass child_at's rules.
    kv::Ref processed = co_await kv::await(std::move(processing));
    kv::Ref child = child_at(self, processed);
    // The chosen child always steps without exploring or coordination and with no previous action.
    // The result pairs the child's action with the selector's action.
    kv::Ref stepping = kv::call_method_kw(child, KV_ID(_execute),
                                             {sim_sensors, sim_action_mask, Py_False, Py_False, Py_None},
                                             KV_KWNAMES("explore", "is_coordinated", "previous_action"));
    kv::Ref child_action = co_await kv::await(std::move(stepping));
    co_return nb::make_tuple(child_action, processed);
}

kv::Params P_process_action{"process_action",
                            {"sim_sensors", "kavio_obs", "action", "sim_action_mask=None",
                             "unsquash_action=False"}};
Coro process_action(nb::handle self, const Args &a) {
    // unsquash_action defaults to False when the caller leaves it out.
    nb::object unsquash = a.given(4) ? a.get(4) : kv::boolean(false);
    return process_action_body(nb::borrow(self), a.get(0), a.get(1), a.get(2), a.get(3),
                               std::move(unsquash));
}
kv::Operation op_process_action{P_process_action, &kv::start_operation<process_action>};

Coro execute_body(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                  nb::object previous_action, nb::object as_teacher_dict) {
    // Fails before any sensor processing when no model is loaded.
    if (kv::is_none(kv::getattr(self, KV_ID(onnx_engine))))
        no_model(self);
    kv::Ref sensed = co_await kv::await_op(self, KV_ID(process_sim_sensors),
                                           &op_process_sim_sensors, sim_sensors, sim_action_mask,
                                           previous_action);
    kv::Ref sensors_filtered, kavio_obs;
    // process_sim_sensors yields a pair: the filtered sensors (with action_mask set) and the kavio
    // observation.
    kv::unpack_into(sensed, sensors_filtered, kavio_obs);

    kv::Ref selector_action = co_await kv::await_op(self, KV_ID(_get_selector_action),
                                                    &op_get_selector_action, sensors_filtered,
                                                    sim_action_mask);
    // Without a teacher, the model's choice is the action used below.
    kv::Ref teacher_action = selector_action;

    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    if (!kv::is_none(teacher)) {
        kv::Ref transforming =
            kv::call_method(teacher, KV_ID(transform_action), kavio_obs, selector_action);
        kv::Ref result = co_await kv::await(std::move(transforming));
        // A tuple result contributes its item 1, and any other result is used whole. Both branches
        // end with one owned reference, which `owned` then takes over.
        nb::handle chosen = PyTuple_Check(result.ptr()) ? kv::getitem(result, nb::int_(1)).release()
                                                        : result.inc_ref();
        kv::Ref owned = nb::steal(chosen);
        // The value is converted to a Python int, so a teacher giving 2.0 selects child 2.
        teacher_action = kv::check(PyNumber_Long(owned.ptr()));
    }

    kv::Ref context = kv::getattr(self, KV_ID(context));
    // In a skill group the selector's action is returned as is, and no child steps.
    if (kv::truthy(kv::getattr(context, KV_ID(for_skill_group))))
        co_return teacher_action;

    kv::Ref child = child_at(self, teacher_action);
    // explore and is_coordinated are always False and previous_action None. The teacher-dict flag
    // is passed on so a child selector can nest its dict.
    kv::Ref child_action = co_await kv::await_step(
        child, KV_KWNAMES("explore", "is_coordinated", "previous_action", "return_as_teacher_dict"),
        sim_sensors, sim_action_mask, Py_False, Py_False, Py_None, as_teacher_dict);

    if (kv::truthy(as_teacher_dict)) {
        // A dict returned by the child is changed in place to gain top_selector_action. Any other
        // result is wrapped in a new dict with the action, both observations and the selector's
        // action.
        if (PyDict_Check(child_action.ptr())) {
            if (PyObject_SetItem(child_action.ptr(), KV_ID(top_selector_action), teacher_action.ptr()))
                kv::throw_error();
            co_return child_action;
        }
        kv::Ref result = nb::dict();
        result["action"] = child_action;
        result["sensors_filtered"] = sensors_filtered;
        result["kavio_obs"] = kavio_obs;
        result["top_selector_action"] = teacher_action;
        co_return result;
    }
    co_return child_action;
}

kv::Params P_execute{"_execute",
                     {"sim_sensors", "sim_action_mask=None", "explore=False", "is_coordinated=False",
                      "previous_action=None", "return_as_teacher_dict=False"}};
Coro execute(nb::handle self, const Args &a) {
    // The explore and is_coordinated arguments are accepted but never passed on to the body.
    nb::object as_dict = a.given(5) ? a.get(5) : kv::boolean(false);
    return execute_body(nb::borrow(self), a.get(0), a.get(1), a.get(4), std::move(as_dict));
}
kv::Operation op_execute{P_execute, &kv::start_operation<execute>};

Coro process_sim_sensors_body(nb::object self, nb::object obs, nb::object sim_action_mask,
                              nb::object previous_action) {
    // Runs the base class's process_sim_sensors through the corvel module's operation, and unpacks
    // the returned pair.
    kv::Ref sensed = co_await kv::await_super_op(
        selector_cls, self, KV_ID(process_sim_sensors),
        kv::operation_of("corvel", KV_ID(process_sim_sensors)), obs, sim_action_mask,
        previous_action);
    kv::Ref filtered_obs, kavio_obs;
    kv::unpack_into(sensed, filtered_obs, kavio_obs);
    kv::Ref mask = co_await kv::await_op(self, KV_ID(compute_action_mask), &op_compute_action_mask,
                                         kavio_obs, sim_action_mask, previous_action);
    // Stored under action_mask in the filtered sensors, where _get_selector_action reads it.
    if (PyObject_SetItem(filtered_obs.ptr(), KV_ID(action_mask), mask.ptr()))
        kv::throw_error();
    co_return nb::make_tuple(filtered_obs, kavio_obs);
}

kv::Params P_process_sim_sensors{"process_sim_sensors",
                                 {"obs", "sim_action_mask=None", "previous_action=None"}};
Coro process_sim_sensors(nb::handle self, const Args &a) {
    return process_sim_sensors_body(nb::borrow(self), a.get(0), a.get(1), a.get(2));
}
kv::Operation op_process_sim_sensors{P_process_sim_sensors, &kv::start_operation<process_sim_sensors>};

Coro compute_action_mask_body(nb::object self, nb::object kavio_obs, nb::object previous_action) {
    kv::Ref space_utils = mod_attr(KV_ID(space_utils));
    kv::Ref selector_mask = kv::call_method(space_utils, KV_ID(compute_selector_action_mask),
                                               skill_of(self), previous_action);
    kv::Ref teacher_mask = kv::none();
    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    if (!kv::is_none(teacher)) {
        kv::Ref masking =
            kv::call_method(teacher, KV_ID(compute_action_mask), kavio_obs, previous_action);
        teacher_mask = co_await kv::await(std::move(masking));
    }
    // With no teacher, or a teacher that returns None, the processor's no_action_mask is used
    // instead.
    if (kv::is_none(teacher_mask))
        teacher_mask = kv::getattr(self, KV_ID(no_action_mask));
    kv::Ref base = base_cls();
    const kv::ClassMaskOps ops(base, kv::mask_ops());
    selector_mask = ops.format_for_combine(selector_mask);
    teacher_mask = ops.format_for_combine(teacher_mask);
    // The length comes from the array's element count, or else from the object's own size
    // attribute.
    kv::Ref size = PyArray_Check(selector_mask.ptr())
                          ? kv::check(PyLong_FromSsize_t(PyArray_SIZE(kv::as_array(selector_mask))))
                          : kv::getattr(selector_mask, KV_ID(size));
    // The teacher mask is brought to the selector mask's length before combine_masks joins them.
    teacher_mask = ops.align_mask_length(teacher_mask, size);
    kv::Ref total = kv::call_method(space_utils, KV_ID(combine_masks), selector_mask, teacher_mask);
    co_return ops.format_for_onnx(total);
}

kv::Params P_compute_action_mask{"compute_action_mask",
                                 {"kavio_obs", "sim_action_mask", "previous_action"}};
Coro compute_action_mask(nb::handle self, const Args &a) {
    // Only kavio_obs and previous_action reach the body.
    return compute_action_mask_body(nb::borrow(self), a.get(0), a.get(2));
}
kv::Operation op_compute_action_mask{P_compute_action_mask, &kv::start_operation<compute_action_mask>};

// ------------------------------------------------------------------ look-ups

kv::Params P_get_skill_name{"get_skill_name", {}};
nb::object get_skill_name(nb::handle self, const Args &) { return skill_name(self); }

kv::Params P_get_action_space{"get_action_space", {}};
nb::object get_action_space(nb::handle self, const Args &) {
    return kv::call_method(skill_of(self), KV_ID(get_action_space));
}

kv::Params P_children{"get_child_skill_processors", {}};
nb::object get_child_skill_processors(nb::handle self, const Args &) {
    return kv::getattr(self, KV_ID(child_skill_processors));
}

kv::Params P_by_index{"get_child_processor_by_index", {"index"}};
nb::object get_child_processor_by_index(nb::handle self, const Args &a) {
    // Only an exact int is accepted. An int too large for Py_ssize_t returns None instead of
    // raising.
    kv::require_exact(a[0], &PyLong_Type, "index");
    Py_ssize_t i = PyLong_AsSsize_t(a[0].ptr());
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            kv::throw_error();
        PyErr_Clear();
        return kv::none();
    }
    nb::object children = kv::getattr(self, KV_ID(child_skill_processors));
    Py_ssize_t n = PyObject_Length(children.ptr());
    if (n < 0)
        kv::throw_error();
    // Negative or too large positions return None, unlike child_at, which raises IndexError.
    if (i < 0 || i >= n)
        return kv::none();
    return kv::getitem(children, a[0]);
}

kv::Params P_by_name{"get_child_processor_by_name", {"name"}};
nb::object get_child_processor_by_name(nb::handle self, const Args &a) {
    // Compares each child's get_skill_name with == and returns the first match, so a duplicated
    // name gives the earliest child; no match gives None.
    kv::require_exact(a[0], &PyUnicode_Type, "name");
    nb::object children = kv::getattr(self, KV_ID(child_skill_processors));
    nb::object iter = kv::check(PyObject_GetIter(children.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object child = nb::steal(raw);
        int eq = PyObject_RichCompareBool(kv::call_method(child, KV_ID(get_skill_name)).ptr(),
                                          a[0].ptr(), Py_EQ);
        if (eq < 0)
            kv::throw_error();
        if (eq)
            return child;
    }
    if (PyErr_Occurred())
        kv::throw_error();
    return kv::none();
}

} // namespace

// Module setup: each import is bound as a module attribute, and mod_attr later reads those
// attributes.
KV_MODULE(tilmar, m) {
    kv::init_module(m, "kavio_inference.tilmar");

    kv::bind(m, "os", kv::import("os"));
    kv::bind(m, "asyncio", kv::import("asyncio"));
    kv::bind(m, "np", kv::import("numpy"));
    nb::object engine_cls = kv::import_from("kavio_inference.sorvat", "ONNXInferenceEngine");
    kv::bind(m, "ONNXInferenceEngine", engine_cls);
    kv::remember_own_engine(engine_cls);
    nb::object base = kv::import_from("kavio_inference.corvel", "BaseSkillProcessor");
    kv::bind(m, "BaseSkillProcessor", base);
    kv::bind(m, "kavio_spaces", kv::import("kavio_core.spaces"));
    kv::bind(m, "space_utils", kv::import_from("kavio_core.utils", "space_utils"));
    kv::bind(m, "SkillSelector", kv::import_from("kavio_core.agent.skill.skill", "SkillSelector"));
    kv::bind(m, "SkillProcessorContext",
             kv::import_from("kavio_core.networking.config.skill_processor_context",
                             "SkillProcessorContext"));
    kv::bind(m, "ensure_cls_is_initialized",
             kv::import_from("kavio_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized"));

    kv::add_functions(m, {kv::def<P_candidates, model_candidates_of>(
                             "The paths the processor tries, in order, when it loads the model "
                             "of `skill`; None when the skill has no checkpoint.",
                             kv::Kind::function)});

    nb::object cls = kv::make_class(
        m, "ONNXSelectorProcessor", nb::make_tuple(base),
        "Performs selector inference, then walks the agent graph based on selector actions and "
        "executes the appropriate child skills.",
        {
            kv::def<P_ctor, construct>(),
            kv::async_op<op_init>("Initialise the selector processor and all child skill processors."),
            kv::async_op<op_reset>("Reset is called when an episode is done: the children first, then the selector."),
            kv::async_op<op_get_selector_action>(
                "Run the selector's model and return the position of the chosen child."),
            kv::async_op<op_process_action>(
                "Process the selector action and execute the selected child skill."),
            kv::async_op<op_execute>(
                "Process sensors; get selector action using ONNX inference; execute the "
                "selected child skill; return the child action. Exploration has no use for "
                "selectors."),
            kv::async_op<op_process_sim_sensors>(),
            kv::async_op<op_compute_action_mask>(),
            kv::def<P_get_skill_name, get_skill_name>(),
            kv::def<P_get_action_space, get_action_space>(),
            kv::def<P_children, get_child_skill_processors>(),
            kv::def<P_by_index, get_child_processor_by_index>(),
            kv::def<P_by_name, get_child_processor_by_name>(),
        });
    // The added reference keeps the class alive for the process; the pointer is what super calls
    // use.
    selector_cls = cls.inc_ref().ptr();
    kv::publish_operations(m, {&op_execute});
    // The name exported is whatever ensure_cls_is_initialized returns for the class, while
    // selector_cls keeps the class itself.
    kv::bind(m, "ONNXSelectorProcessor", kv::call(kv::getattr(m, KV_ID(ensure_cls_is_initialized)), cls));

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    // The extra reference keeps the module alive for the whole process.
    Py_INCREF(module);
}

// kavio_inference.corvel: BaseSkillProcessor, the life cycle and data flow
// shared by every skill processor.
#include "kv.h"
#include "ops.h"
#include "mask_ops.h"
#include "models.h"
#include "npy.h"
#include "corvel/mask_format.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvel {
// Owned pointer to this module, set only as the last step of module initialisation; every mod_attr
// call reads the collaborators through it, so none of the operations can find them until that step
// has run.
PyObject *module = nullptr;  // this module; lives for the whole process
} // namespace corvel

namespace {

using corvel::module;
using kv::Args;
using kv::Coro;

// Collaborators are read from this module at each use, so rebinding corvel.space_utils, for
// example, affects the next call. For a plain module the value comes straight from the module
// dictionary.
nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }

// `_, second = pair`, strictly: anything but two items is a ValueError.
nb::object second_of_pair(nb::handle pair) {
    // ValueError is passed as the non-iterable error, so both a non-iterable result and a result
    // of the wrong length raise ValueError. For example, (client, instance) gives instance, while
    // a three-item tuple raises.
    return kv::unpack_pair(pair, PyExc_ValueError).second;
}

// ----------------------------------------------------------------- construction

kv::Params P_init_ctor{"__init__", {"context"}};
// The None and empty-list attributes are placeholders that init replaces later. They are set
// before the skill is queried, so an exception from the skill calls below still leaves them on the
// object. _is_initialized stays False until init finishes.
nb::object construct(nb::handle self, const Args &a) {
    nb::object context = a.get(0);
    kv::setattr(self, KV_ID(context), context);
    kv::setattr(self, KV_ID(teacher), Py_None);
    kv::setattr(self, KV_ID(controller), Py_None);
    kv::setattr(self, KV_ID(observation_space), Py_None);
    kv::setattr(self, KV_ID(plenvar_sensor_space), Py_None);
    // Each instance gets a fresh list, so appending perceptors during init never touches another
    // processor's list.
    kv::setattr(self, KV_ID(perceptors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(skill_group_skill_processors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(post_skill_group_skill_processor), Py_None);

    nb::object skill = kv::getattr(context, KV_ID(skill));
    // Read once at construction; init and process_sim_sensors both pass this stored space on to
    // space_utils.
    kv::setattr(self, KV_ID(sim_sensor_space), kv::call_method(skill, KV_ID(get_sim_sensor_space)));
    nb::object action_space = kv::call_method(skill, KV_ID(get_action_space));
    kv::setattr(self, KV_ID(action_space), action_space);
    // action_space is stored before this check, so an instance that raises here already holds
    // action_space = None.
    if (kv::is_none(action_space))
        kv::raise(PyExc_Exception,
                  "Unable to make a DRL SkillProcessor without an action space. Please check "
                  "to ensure the training order of the agent allows for this skill to be used "
                  "at this point in time.");
    // Both values come from the action space. no_action_mask is the fallback that
    // compute_action_mask uses for any mask that is missing or does not apply.
    kv::setattr(self, KV_ID(action_mask_space),
                kv::call_method(action_space, KV_ID(get_action_mask_space)));
    kv::setattr(self, KV_ID(no_action_mask),
                kv::call_method(action_space, KV_ID(get_no_action_mask)));

    kv::setattr(self, KV_ID(filtered_plenvar_sensor_space), Py_None);
    // The empty dictionary counts as "no filter" in init, which then replaces it with the names of
    // all the agent's sensors.
    kv::setattr(self, KV_ID(filter_keys), kv::check(PyDict_New()));
    kv::setattr(self, KV_ID(done), Py_False);
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    return kv::none();
}

// ------------------------------------------------------------------------ init

// The plugin version of `target`, or "latest" when the look-up fails with an
// ordinary exception.
Coro plugin_version_body(nb::object target) {
    // Empty until one of the two branches assigns it.
    kv::Ref version;
    try {
        // The look-up is inside the try, so a missing plugin_util (an ordinary AttributeError)
        // also falls back to "latest".
        kv::Ref plugin_util = mod_attr(KV_ID(plugin_util));
        version = co_await kv::await(
            kv::call_method(plugin_util, KV_ID(get_kavio_version), target));
    } catch (nb::python_error &e) {
        // Cancellation, KeyboardInterrupt and the like propagate, so cancelling init while the
        // version is being fetched is never swallowed.
        if (!kv::is_ordinary(e))
            throw;
        version = nb::str("latest");
    }
    co_return version;
}
nb::object plugin_version(nb::object target) {
    // Gives the awaitable that init_body awaits; the string is the label the coroutine is started
    // under.
    return plugin_version_body(std::move(target)).start("BaseSkillProcessor.init.<version>");
}

// The order of steps matters, because each step reads attributes that an earlier step set. The
// teacher or controller supplies filter_keys, and the perceptors feed plenvar_sensor_space, which
// filter_space then narrows. observation_space is built from that narrowed space and
// action_mask_space.
Coro init_body(nb::object self) {
    kv::Ref context = kv::getattr(self, KV_ID(context));
    kv::Ref skill = kv::getattr(context, KV_ID(skill));

    // The skill's teacher or controller, local or remote.
    if (kv::truthy(kv::call_method(skill, KV_ID(is_remote)))) {
        // For a remote skill the version is looked up from the implementation class; for the
        // perceptors below it is looked up from their URL.
        kv::Ref impl_cls = kv::call_method(skill, KV_ID(get_impl_cls));
        kv::Ref version = co_await kv::await(plugin_version(impl_cls));
        // get_impl_cls is called a second time here to build the URL that the remote manager is
        // given.
        kv::Ref url = kv::call_method(mod_attr(KV_ID(network_util)), KV_ID(get_kavio_url),
                                         kv::call_method(skill, KV_ID(get_impl_cls)));
        kv::Ref network_mgr = kv::getattr(context, KV_ID(network_mgr));
        // A single flag chooses both the manager method and the attribute (controller or teacher)
        // that receives the created object.
        bool is_controller = kv::truthy(kv::call_method(skill, KV_ID(is_controller)));
        // (Calls are made before co_await: GCC 12 cannot keep a braced argument
        // list alive across a suspension.)
        kv::Ref creating = kv::call_method_kw(
            network_mgr,
            is_controller ? KV_ID(call_remote_controller_mgr) : KV_ID(call_remote_skill_mgr),
            {KV_ID(create_with_client), url, version}, KV_KWNAMES("env_init", "version"));
        // The remote manager's result must unpack into exactly two items; only the second is kept.
        kv::Ref created = co_await kv::await(std::move(creating));
        kv::setattr(self, is_controller ? KV_ID(controller) : KV_ID(teacher),
                    second_of_pair(created));
    } else if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        // is_controller is asked again here, since this branch is reached only for a local skill.
        kv::setattr(self, KV_ID(controller), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    } else {
        kv::setattr(self, KV_ID(teacher), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    }

    // Perceptors, in the agent's order.
    kv::Ref agent = kv::getattr(context, KV_ID(agent));
    // A None list of perceptors leaves self.perceptors as the empty list set by the constructor.
    kv::Ref agent_perceptors = kv::getattr(agent, KV_ID(perceptors));
    if (!kv::is_none(agent_perceptors)) {
        kv::Ref iter = kv::check(PyObject_GetIter(agent_perceptors.ptr()));
        // PyIter_Next gives null both at the end and on error; the check after the loop tells the
        // two apart.
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            kv::Ref perceptor = nb::steal(raw);
            kv::Ref instance;
            // Each perceptor decides on its own whether it is remote, independently of the skill.
            if (kv::truthy(kv::call_method(perceptor, KV_ID(is_remote)))) {
                kv::Ref url =
                    kv::call_method(mod_attr(KV_ID(network_util)), KV_ID(get_kavio_url),
                                    kv::call_method(perceptor, KV_ID(get_impl_cls)));
                kv::Ref version = co_await kv::await(plugin_version(url));
                kv::Ref network_mgr = kv::getattr(context, KV_ID(network_mgr));
                kv::Ref creating = kv::call_method_kw(
                    network_mgr, KV_ID(call_remote_perceptor_mgr),
                    {KV_ID(create_with_client), url, version}, KV_KWNAMES("env_init", "version"));
                kv::Ref created = co_await kv::await(std::move(creating));
                instance = second_of_pair(created);
            } else {
                instance = kv::call_method(perceptor, KV_ID(get_impl_cls_instance));
            }
            // self.perceptors is read afresh for each append, so the instance goes to whatever
            // list is bound at that moment.
            kv::call_method(kv::getattr(self, KV_ID(perceptors)), KV_ID(append), instance);
        }
        // A null from PyIter_Next with an error pending means iteration failed; the error is
        // raised instead of being treated as the end.
        if (PyErr_Occurred())
            kv::throw_error();
    }

    // Skill groups are not run by this system: always none.
    kv::getattr(context, KV_ID(for_skill_group));
    // A fresh empty list replaces the constructor's list, so a second init starts without
    // processors left over from the first.
    kv::setattr(self, KV_ID(skill_group_skill_processors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(post_skill_group_skill_processor), Py_None);

    // The full sensor space: sim sensors plus perceptor outputs.
    kv::Ref space_utils = mod_attr(KV_ID(space_utils));
    kv::Ref sensors = kv::getattr(agent, KV_ID(sensors));
    kv::Ref sim_sensor_space = kv::getattr(self, KV_ID(sim_sensor_space));
    kv::Ref perceptors = kv::getattr(self, KV_ID(perceptors));
    kv::Ref group_processors = kv::getattr(self, KV_ID(skill_group_skill_processors));
    // The space built from sim sensors, agent sensors and perceptors becomes plenvar_sensor_space,
    // which filter_space narrows below.
    kv::Ref plenvar_space = co_await kv::await(kv::call_method(
        space_utils, KV_ID(get_kavio_space_info), sim_sensor_space, sensors, perceptors,
        group_processors));
    kv::setattr(self, KV_ID(plenvar_sensor_space), plenvar_space);

    // The sensors the skill observes; all of the agent's when none are named.
    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    kv::Ref controller = kv::getattr(self, KV_ID(controller));
    // The teacher takes precedence when both are set. When neither is set, filter_keys keeps the
    // constructor's empty dictionary and falls through to the all-sensors case.
    if (!kv::is_none(teacher)) {
        kv::setattr(self, KV_ID(filter_keys), co_await kv::await(kv::call_method(
                                                  teacher, KV_ID(filtered_sensor_space))));
    } else if (!kv::is_none(controller)) {
        kv::setattr(self, KV_ID(filter_keys), co_await kv::await(kv::call_method(
                                                  controller, KV_ID(filtered_sensor_space))));
    }
    kv::Ref filter_keys = kv::getattr(self, KV_ID(filter_keys));
    // None and length zero both count as empty, and a length error propagates. For example,
    // filter_keys = [] gives empty = true, which leads to the list of every agent sensor name.
    bool empty = kv::is_none(filter_keys);
    if (!empty) {
        Py_ssize_t n = PyObject_Length(filter_keys.ptr());
        if (n < 0)
            kv::throw_error();
        empty = n == 0;
    }
    if (empty) {
        // The names are collected in the agent's sensor order.
        kv::Ref names = kv::check(PyList_New(0));
        kv::Ref iter = kv::check(PyObject_GetIter(kv::getattr(agent, KV_ID(sensors)).ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            kv::Ref sensor = nb::steal(raw);
            // PyList_Append returns nonzero on failure; the temporary name is released at the end
            // of the statement either way.
            if (PyList_Append(names.ptr(), kv::getattr(sensor, KV_ID(name)).ptr()))
                kv::throw_error();
        }
        if (PyErr_Occurred())
            kv::throw_error();
        kv::setattr(self, KV_ID(filter_keys), names);
        // The local variable follows the new list, so filter_space below uses it without reading
        // the attribute again.
        filter_keys = names;
    }

    // The sensor space restricted to those sensors.
    kv::Ref filtered_space =
        kv::call_method(space_utils, KV_ID(filter_space),
                        kv::getattr(self, KV_ID(plenvar_sensor_space)), filter_keys);
    kv::setattr(self, KV_ID(filtered_plenvar_sensor_space), filtered_space);

    // The model's observation space: "observation" first, then "action_mask".
    kv::Ref parts = kv::check(PyDict_New());
    // The || short-circuits, so a failure in the first insertion skips the second one and raises.
    // Each temporary from call_method lives until the end of the full expression, which keeps its
    // pointer valid during PyDict_SetItem.
    if (PyDict_SetItem(parts.ptr(), KV_ID(observation),
                       kv::call_method(kv::getattr(self, KV_ID(filtered_plenvar_sensor_space)),
                                       KV_ID(flatten))
                           .ptr()) ||
        PyDict_SetItem(parts.ptr(), KV_ID(action_mask),
                       kv::call_method(kv::getattr(self, KV_ID(action_mask_space)), KV_ID(flatten))
                           .ptr()))
        kv::throw_error();
    kv::Ref spaces = mod_attr(KV_ID(kavio_spaces));
    // kavio_spaces.Dict is read on the module at each init, so rebinding that collaborator changes
    // the space type that gets built.
    kv::setattr(self, KV_ID(observation_space), kv::call_method(spaces, KV_ID(Dict), parts));

    // Ready: from here on the processor serves steps.
    kv::setattr(self, KV_ID(_is_initialized), Py_True);
    // done is cleared again, so a processor that is initialised a second time starts out not done.
    kv::setattr(self, KV_ID(done), Py_False);
    co_return nb::none();
}

kv::Params P_init{"init", {}};
// The positional arguments are ignored; only self is kept, as a new reference, because the
// coroutine can outlive this call.
Coro init(nb::handle self, const Args &) {
    return init_body(nb::borrow(self));
}
kv::Operation op_init{P_init, &kv::start_operation<init>};

// ------------------------------------------------------------ sensor processing

extern kv::Operation op_compute_action_mask;

// Returns the pair (model input dictionary, transformed sensor dictionary). The model input holds
// the flattened observation and the combined action mask.
Coro process_sim_sensors_body(nb::object self, nb::object sensors, nb::object sim_action_mask,
                              nb::object previous_action) {
    kv::Ref context = kv::getattr(self, KV_ID(context));
    kv::Ref agent_sensors = kv::getattr(kv::getattr(context, KV_ID(agent)), KV_ID(sensors));
    kv::Ref space_utils = mod_attr(KV_ID(space_utils));

    // Conversion into a dictionary keyed by sensor name.
    kv::Ref converting = kv::call_method(
        space_utils, KV_ID(convert_sim_sensors_to_kavio_sensors), sensors,
        kv::getattr(self, KV_ID(sim_sensor_space)), agent_sensors,
        kv::getattr(self, KV_ID(perceptors)),
        kv::getattr(self, KV_ID(skill_group_skill_processors)));
    kv::Ref kavio_sensors = co_await kv::await(std::move(converting));

    // The teacher's transform; a controller's sensors pass untouched.
    kv::Ref transformed = kavio_sensors;
    // The teacher's transform runs only when there is no controller; with neither set, the
    // converted dictionary is used as it is.
    if (kv::is_none(kv::getattr(self, KV_ID(controller)))) {
        kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
        if (!kv::is_none(teacher)) {
            kv::Ref transforming =
                kv::call_method(teacher, KV_ID(transform_sensors), kavio_sensors, Py_None);
            transformed = co_await kv::await(std::move(transforming));
        }
    }

    // The skill's own sensors, normalised in the agent's sensor order.
    kv::Ref filter_keys = kv::getattr(self, KV_ID(filter_keys));
    // Only the keys in filter_keys are kept.
    kv::Ref filtered =
        kv::call_method(space_utils, KV_ID(filter_sample), transformed, filter_keys);
    kv::Ref filtered_space = kv::getattr(self, KV_ID(filtered_plenvar_sensor_space));
    // Normalisation runs only once init has set the filtered space. Sensors whose names are not in
    // filter_keys are skipped.
    if (!kv::is_none(filtered_space)) {
        kv::Ref iter = kv::check(PyObject_GetIter(agent_sensors.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            kv::Ref sensor = nb::steal(raw);
            kv::Ref name = kv::getattr(sensor, KV_ID(name));
            // PySequence_Contains returns -1 on error, 0 when the name is absent and 1 when it is
            // present.
            int named = PySequence_Contains(filter_keys.ptr(), name.ptr());
            if (named < 0)
                kv::throw_error();
            if (!named)
                continue;
            kv::Ref value = kv::getitem(filtered, name);
            kv::Ref normalised = kv::call_method(sensor, KV_ID(normalize_sample), value);
            // The normalised value is written back in place, so the result of filter_sample must
            // support item assignment.
            if (PyObject_SetItem(filtered.ptr(), name.ptr(), normalised.ptr()) < 0)
                kv::throw_error();
        }
        if (PyErr_Occurred())
            kv::throw_error();
    }

    // The model input: the filtered sample now, the flat vector below.
    kv::Ref sensors_filtered = kv::check(PyDict_New());
    // The observation key is inserted first so that it keeps first place in the dictionary. The
    // flattened vector overwrites it later without moving it, since rebinding a key keeps its
    // original position; the order stays observation, then action_mask.
    if (PyDict_SetItem(sensors_filtered.ptr(), KV_ID(observation), filtered.ptr()) < 0)
        kv::throw_error();
    if (kv::is_none(filtered)) {
        kv::Ref skill_name =
            kv::call_method(kv::getattr(context, KV_ID(skill)), KV_ID(get_name));
        // Reached when filter_sample returned None; the message reports that value together with
        // the filtered space.
        kv::raisef(PyExc_Exception,
                   "Sensor values is 'None' (original: %S, filter space: %S) for skill '%S",
                   filtered.ptr(), filtered_space.ptr(), skill_name.ptr());
    }

    // The mask comes from the full transformed dictionary, not the filtered one.
    kv::Ref action_mask = co_await kv::await_op(self, KV_ID(compute_action_mask),
                                                &op_compute_action_mask, transformed,
                                                sim_action_mask, previous_action);
    // The combined mask comes from compute_action_mask as awaited through self, so an override of
    // compute_action_mask is used.
    if (PyDict_SetItem(sensors_filtered.ptr(), KV_ID(action_mask), action_mask.ptr()) < 0)
        kv::throw_error();

    // The flat observation vector replaces the filtered sample.
    filtered_space = kv::getattr(self, KV_ID(filtered_plenvar_sensor_space));
    kv::Ref observation = kv::call_method(filtered_space, KV_ID(flatten_sample), filtered);
    if (PyDict_SetItem(sensors_filtered.ptr(), KV_ID(observation), observation.ptr()) < 0)
        kv::throw_error();

    // PyTuple_Pack takes its own references, and the local Refs release theirs when the coroutine
    // ends.
    co_return kv::check(PyTuple_Pack(2, sensors_filtered.ptr(), transformed.ptr()));
}

// Arguments declared "=None" default to None when omitted, so step may leave out the mask and the
// previous action.
kv::Params P_process_sim_sensors{"process_sim_sensors",
                                 {"sensors", "sim_action_mask=None", "previous_action=None"}};
Coro process_sim_sensors(nb::handle self, const Args &a) {
    return process_sim_sensors_body(nb::borrow(self), a.get(0), a.get(1), a.get(2));
}
kv::Operation op_process_sim_sensors{P_process_sim_sensors, &kv::start_operation<process_sim_sensors>};

// ------------------------------------------------------------------ action masks
//
// The class-level mask operations live in corvel/mask_format.cpp; the
// processor's own mask combines through them, read on the class.

using corvel::align_mask_length;
using corvel::class_align_mask_length;
using corvel::class_format_for_combine;
using corvel::class_format_for_onnx;
using corvel::format_for_combine;
using corvel::format_for_onnx;
using corvel::mask_size;


// Both masks are brought to one flat form and one length, combined element by element, and
// formatted for the model.
Coro compute_action_mask_body(nb::object self, nb::object kavio_obs, nb::object sim_mask,
                              nb::object previous_action) {
    // Stays None when there is no teacher; the fallback below then replaces it.
    kv::Ref teacher_mask = kv::none();
    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    if (!kv::is_none(teacher)) {
        kv::Ref asking =
            kv::call_method(teacher, KV_ID(compute_action_mask), kavio_obs, previous_action);
        teacher_mask = co_await kv::await(std::move(asking));
    }

    // no_action_mask is read at most once per call, and every substitution below shares that same
    // object.
    kv::Ref allow_all;  // no_action_mask, read when first needed
    auto no_action_mask = [&]() -> nb::object {
        if (!allow_all.is_valid())
            allow_all = kv::getattr(self, KV_ID(no_action_mask));
        return allow_all;
    };
    kv::Ref skill = kv::getattr(kv::getattr(self, KV_ID(context)), KV_ID(skill));
    // With a custom action space the simulator's mask is ignored, even when one was given.
    if (kv::truthy(kv::call_method(skill, KV_ID(has_custom_action_space))))
        sim_mask = no_action_mask();  // the simulator's mask does not apply
    if (kv::is_none(teacher_mask))
        teacher_mask = no_action_mask();
    if (kv::is_none(sim_mask))
        sim_mask = no_action_mask();

    // The class_ variants are read on the class, so a subclass override of these static methods
    // takes effect.
    teacher_mask = class_format_for_combine(teacher_mask);
    sim_mask = class_format_for_combine(sim_mask);
    Py_ssize_t teacher_size = mask_size(teacher_mask);
    Py_ssize_t sim_size = mask_size(sim_mask);
    // Masks of different lengths are both aligned to the longer one. For example, a teacher mask
    // of 4 and a sim mask of 6 are both aligned to 6.
    if (teacher_size != sim_size) {
        Py_ssize_t target_size = std::max(teacher_size, sim_size);
        teacher_mask = class_align_mask_length(teacher_mask, target_size);
        sim_mask = class_align_mask_length(sim_mask, target_size);
    }

    // combine_masks is read on space_utils at each call.
    kv::Ref combine = kv::getattr(mod_attr(KV_ID(space_utils)), KV_ID(combine_masks));
    kv::Ref total = kv::call(combine, teacher_mask, sim_mask);
    co_return class_format_for_onnx(total);
}

kv::Params P_compute_action_mask{"compute_action_mask",
                                 {"kavio_obs", "sim_action_mask", "previous_action"}};
Coro compute_action_mask(nb::handle self, const Args &a) {
    return compute_action_mask_body(nb::borrow(self), a.get(0), a.get(1), a.get(2));
}
kv::Operation op_compute_action_mask{P_compute_action_mask, &kv::start_operation<compute_action_mask>};

kv::Params P_align_mask_length{"_align_mask_length", {"mask", "target_size"}};
nb::object align_mask_length_op(nb::handle, const Args &a) {
    // target_size is checked against int before conversion.
    kv::require_exact(a[1], &PyLong_Type, "target_size");
    // -1 is a valid result of PyLong_AsSsize_t, so only a pending error marks failure; a value too
    // large for Py_ssize_t raises here.
    Py_ssize_t target_size = PyLong_AsSsize_t(a[1].ptr());
    if (target_size == -1 && PyErr_Occurred())
        kv::throw_error();
    return align_mask_length(a[0], target_size);
}

kv::Params P_format_for_combine{"_format_action_mask_for_combine", {"mask"}};
// A static method: the first handle is unused.
nb::object format_for_combine_op(nb::handle, const Args &a) { return format_for_combine(a[0]); }

kv::Params P_format_for_onnx{"_format_action_mask_for_onnx", {"mask"}};
// Also a static method; the first handle is unused.
nb::object format_for_onnx_op(nb::handle, const Args &a) { return format_for_onnx(a[0]); }

// ------------------------------------------------------- action, step and reset

Coro process_action_body(nb::object self, nb::object sim_sensors, nb::object kavio_obs,
                         nb::object action, nb::object sim_action_mask,
                         nb::object unsquash_action) {
    // Starts out as the raw action; it is unsquashed only when the caller asks for it.
    kv::Ref unsquashed = action;
    if (kv::truthy(unsquash_action))
        unsquashed = kv::call_method(mod_attr(KV_ID(space_utils)), KV_ID(unsquash_action), action,
                                     kv::getattr(self, KV_ID(action_space)));

    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    // With no teacher, neither previous_action nor the post processor is touched.
    if (kv::is_none(teacher))
        co_return unsquashed;  // a controller's action passes untouched

    kv::Ref transforming =
        kv::call_method(teacher, KV_ID(transform_action), kavio_obs, unsquashed);
    kv::Ref processed = co_await kv::await(std::move(transforming));
    // previous_action records the teacher's transformed action, before any post processor replaces
    // the returned value.
    kv::setattr(self, KV_ID(previous_action), processed);

    kv::Ref context = kv::getattr(self, KV_ID(context));
    // Only a processor that is not part of a skill group hands its action to the post processor.
    if (!kv::truthy(kv::getattr(context, KV_ID(for_skill_group)))) {
        kv::Ref post = kv::getattr(self, KV_ID(post_skill_group_skill_processor));
        if (!kv::is_none(post)) {
            kv::Ref skill_name =
                kv::call_method(kv::getattr(context, KV_ID(skill)), KV_ID(get_name));
            // The group action maps this skill's name to its action, for example {"reach":
            // action}.
            kv::Ref group_action = kv::check(PyDict_New());
            if (PyDict_SetItem(group_action.ptr(), skill_name.ptr(), processed.ptr()) < 0)
                kv::throw_error();
            kv::Ref executing = kv::call_method_kw(
                post, KV_ID(_execute),
                {sim_sensors, sim_action_mask, processed, Py_True, group_action},
                KV_KWNAMES("previous_action", "return_as_teacher_dict", "skill_group_action"));
            kv::Ref teacher_state = co_await kv::await(std::move(executing));
            // The post processor's result must support ["action"]; that value replaces the
            // returned action.
            processed = kv::getitem(teacher_state, KV_ID(action));
        }
    }
    co_return processed;
}

kv::Params P_process_action{"process_action",
                            {"sim_sensors", "kavio_obs", "action", "sim_action_mask=None",
                             "unsquash_action=False"}};
Coro process_action(nb::handle self, const Args &a) {
    // An omitted unsquash_action becomes False, so the action is then returned without
    // unsquashing.
    nb::object unsquash_action = a.given(4) ? a.get(4) : kv::boolean(false);
    return process_action_body(nb::borrow(self), a.get(0), a.get(1), a.get(2), a.get(3),
                               std::move(unsquash_action));
}
kv::Operation op_process_action{P_process_action, &kv::start_operation<process_action>};

Coro step_body(nb::object self, nb::object sim_sensors, nb::object sim_reward, nb::object info,
               nb::object action) {
    // info must provide get; a missing "action_mask" key gives None.
    kv::Ref sim_mask = kv::call_method(info, KV_ID(get), KV_ID(action_mask), Py_None);
    // Called through self, so a subclass override of process_sim_sensors is used. The step's
    // action is passed on as previous_action.
    kv::Ref sensing =
        kv::call_method_kw(self, KV_ID(process_sim_sensors), {sim_sensors, sim_mask, action},
                           KV_KWNAMES("previous_action"));
    kv::Ref sensors_filtered, kavio_obs;
    kv::unpack_into(co_await kv::await(std::move(sensing)), sensors_filtered, kavio_obs);

    // Without a teacher the step reports reward 0.0, no success and no termination.
    kv::Ref reward = kv::check(PyFloat_FromDouble(0.0));
    kv::Ref success = kv::boolean(false);
    kv::Ref terminated = kv::boolean(false);
    kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
    if (!kv::is_none(teacher)) {
        // The teacher is asked for the reward, success and termination in turn, each awaited
        // before the next.
        kv::Ref rewarding =
            kv::call_method(teacher, KV_ID(compute_reward), kavio_obs, action, sim_reward);
        reward = co_await kv::await(std::move(rewarding));
        kv::Ref judging =
            kv::call_method(teacher, KV_ID(compute_success_criteria), kavio_obs, action);
        success = co_await kv::await(std::move(judging));
        kv::Ref ending = kv::call_method(teacher, KV_ID(compute_termination), kavio_obs, action);
        terminated = co_await kv::await(std::move(ending));
    }
    // truncated is success when success is truthy, otherwise terminated. For example, success True
    // gives truncated True, and success False gives whatever terminated is.
    nb::handle truncated = kv::truthy(success) ? success : terminated;
    co_return kv::check(PyTuple_Pack(6, sensors_filtered.ptr(), kavio_obs.ptr(), reward.ptr(),
                                     success.ptr(), terminated.ptr(), truncated.ptr()));
}

kv::Params P_step{"step",
                  {"sim_sensors", "sim_reward", "_sim_terminated", "_truncated", "info",
                   "action"}};
Coro step(nb::handle self, const Args &a) {
    // Only arguments 0, 1, 4 and 5 reach the body.
    return step_body(nb::borrow(self), a.get(0), a.get(1), a.get(4), a.get(5));
}
kv::Operation op_step{P_step, &kv::start_operation<step>};

Coro reset_body(nb::object self) {
    kv::Ref skill = kv::getattr(kv::getattr(self, KV_ID(context)), KV_ID(skill));
    // Remote objects are reset in place. A local skill instead gets a new implementation instance,
    // which replaces the teacher or controller.
    if (kv::truthy(kv::call_method(skill, KV_ID(is_remote)))) {
        // The remote objects are reset in place.
        kv::Ref teacher = kv::getattr(self, KV_ID(teacher));
        if (!kv::is_none(teacher)) {
            kv::Ref resetting = kv::call_method(teacher, KV_ID(reset));
            co_await kv::await(std::move(resetting));
        }
        kv::Ref controller = kv::getattr(self, KV_ID(controller));
        if (!kv::is_none(controller)) {
            kv::Ref resetting = kv::call_method(controller, KV_ID(reset));
            co_await kv::await(std::move(resetting));
        }
    } else if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::setattr(self, KV_ID(controller), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    } else {
        kv::setattr(self, KV_ID(teacher), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    }

    // A perceptor that fails to reset does not keep the others (or the episode) from resetting.
    kv::Ref perceptors = kv::getattr(self, KV_ID(perceptors));
    // An empty list or None skips the perceptor loop.
    if (kv::truthy(perceptors)) {
        kv::Ref iter = kv::check(PyObject_GetIter(perceptors.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            kv::Ref perceptor = nb::steal(raw);
            // Ordinary exceptions from a perceptor's reset are dropped; cancellation and the like
            // still propagate.
            try {
                kv::Ref resetting = kv::call_method(perceptor, KV_ID(reset));
                co_await kv::await(std::move(resetting));
            } catch (nb::python_error &e) {
                if (!kv::is_ordinary(e))
                    throw;
            }
        }
        // Distinguishes a failed iteration from its normal end.
        if (PyErr_Occurred())
            kv::throw_error();
    }

    // Set last, so done is cleared only once every reset has completed.
    kv::setattr(self, KV_ID(done), Py_False);
    co_return nb::none();
}

kv::Params P_reset{"reset", {}};
Coro reset(nb::handle self, const Args &) {
    return reset_body(nb::borrow(self));
}
kv::Operation op_reset{P_reset, &kv::start_operation<reset>};

// ------------------------------------------------------------------- stepping

kv::Params P_is_done{"is_done", {}};
// Returns the done attribute as stored, with no conversion to bool.
nb::object is_done(nb::handle self, const Args &) { return kv::getattr(self, KV_ID(done)); }

kv::Params P_execute{"execute",
                     {"obs", "sim_action_mask=None", "explore=False", "previous_action=None",
                      "return_as_teacher_dict=False"}};
// A synchronous entry point: it builds the _execute awaitable through self, so a subclass's
// implementation is used, and runs it to completion.
nb::object execute(nb::handle self, const Args &a) {
    // An omitted explore or return_as_teacher_dict defaults to False.
    nb::handle explore = a.given(2) ? a[2] : Py_False;
    nb::handle as_dict = a.given(4) ? a[4] : Py_False;
    nb::object step = kv::call_method_kw(
        self, KV_ID(_execute), {a[0], a[1], explore, a[3], as_dict},
        KV_KWNAMES("explore", "previous_action", "return_as_teacher_dict"));
    // A fresh event loop for this one call (the runner refuses inside a running loop).
    try {
        return kv::call_method(mod_attr(KV_ID(asyncio)), KV_ID(run), step);
    } catch (nb::python_error &e) {
        // The step may never have started (the runner refused it): close it, so
        // that no "never awaited" warning reaches the host. Closing a finished
        // step does nothing.
        e.restore();
        PyObject *error = PyErr_GetRaisedException();
        PyObject *closer = nullptr;
        // A step without a close attribute is left alone; a look-up error leaves an error pending,
        // which the clear below discards.
        if (kv::get_optional_attr(step.ptr(), KV_ID(close), &closer) > 0) {
            PyObject *closed = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (!closed) {  // as `except: step.close(); raise` would report it
                PyObject *from_close = PyErr_GetRaisedException();
                // The original error becomes the context of the one raised by close.
                PyException_SetContext(from_close, error);
                PyErr_SetRaisedException(from_close);
                kv::throw_error();
            }
            Py_DECREF(closed);
        }
        // Clears anything left over from the close look-up before the original error is restored.
        PyErr_Clear();
        PyErr_SetRaisedException(error);
        kv::throw_error();
    }
}

// Raises NotImplementedError when the awaitable is run, not when _execute is called.
Coro abstract_execute_body(nb::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    kv::throw_error();
    co_return nb::none();
}

kv::Params P__execute{"_execute",
                      {"sim_sensors", "sim_action_mask=None", "explore=False",
                       "is_coordinated=False", "previous_action=None",
                       "return_as_teacher_dict=False"}};
Coro abstract_execute(nb::handle self, const Args &) {
    return abstract_execute_body(nb::borrow(self));
}
kv::Operation op_abstract_execute{P__execute, &kv::start_operation<abstract_execute>};

// ------------------------------------------------------------------ accessors

using kv::skill_of;

kv::Params P_get_name{"get_name", {}};
// context.name wins unless it is None; otherwise the skill's own name is returned.
nb::object get_name(nb::handle self, const Args &) {
    nb::object context = kv::getattr(self, KV_ID(context));
    nb::object name = kv::getattr(context, KV_ID(name));
    if (!kv::is_none(name))
        return name;
    return kv::call_method(kv::getattr(context, KV_ID(skill)), KV_ID(get_name));
}

kv::Params P_get_skill_name{"get_skill_name", {}};
nb::object get_skill_name(nb::handle self, const Args &) {
    // Unlike get_name, this ignores context.name.
    return kv::call_method(skill_of(self), KV_ID(get_name));
}

kv::Params P_get_skill_sensor_space{"get_skill_sensor_space", {}};
nb::object get_skill_sensor_space(nb::handle self, const Args &) {
    // Holds the Dict space that init builds; before init it is None.
    return kv::getattr(self, KV_ID(observation_space));
}

kv::Params P_get_plenvar_sensor_space{"get_plenvar_sensor_space", {}};
nb::object get_plenvar_sensor_space(nb::handle self, const Args &) {
    // None until init sets it.
    return kv::getattr(self, KV_ID(plenvar_sensor_space));
}

kv::Params P_get_teacher{"get_teacher", {}};
nb::object get_teacher(nb::handle self, const Args &) {
    return kv::getattr(self, KV_ID(teacher));
}

kv::Params P_get_skill{"get_skill", {}};
nb::object get_skill(nb::handle self, const Args &) { return skill_of(self); }

kv::Params P_get_action_space{"get_action_space", {}};
nb::object get_action_space(nb::handle self, const Args &) {
    return kv::call_method(skill_of(self), KV_ID(get_action_space));
}

} // namespace

KV_MODULE(corvel, m) {
    kv::init_module(m, "kavio_inference.corvel");

    // Collaborators are bound on the module so that mod_attr finds them. A failed import raises
    // here, before the module pointer is set.
    kv::bind(m, "asyncio", kv::import("asyncio"));
    kv::bind(m, "plugin_util", kv::import_from("kavio_core.utils", "plugin_util"));
    kv::bind(m, "network_util", kv::import_from("kavio_core.networking", "network_util"));
    kv::bind(m, "space_utils", kv::import_from("kavio_core.utils", "space_utils"));
    kv::bind(m, "kavio_spaces", kv::import("kavio_core.spaces"));

    // No base classes: the tuple is empty.
    nb::object cls = kv::make_class(
        m, "BaseSkillProcessor", nb::make_tuple(),
        "Base class for skill processors that handles common logic for initializing "
        "teachers, perceptors and skill groups, processing sim sensors, processing actions, "
        "computing action masks and step processing.",
        {
            kv::def<P_init_ctor, construct>(),
            kv::async_op<op_init>(),
            kv::async_op<op_process_sim_sensors>(
                "Processes the incoming sim sensors data points and converts them to a "
                "dictionary based on their initial space."),
            kv::async_op<op_compute_action_mask>(
                "Compute the action mask combining teacher mask and sim mask."),
            kv::def<P_align_mask_length, align_mask_length_op>(
                "Pad or truncate a flat mask so element-wise combine is safe.",
                kv::Kind::static_method),
            kv::def<P_format_for_combine, format_for_combine_op>(
                "Flatten structured masks to a 1D int8 vector for element-wise combine.",
                kv::Kind::static_method),
            kv::def<P_format_for_onnx, format_for_onnx_op>(
                "Flatten structured masks into the 1D float64 vector ONNX expects.",
                kv::Kind::static_method),
            kv::async_op<op_process_action>("Process the action through the teacher."),
            kv::async_op<op_step>(
                "Takes the sim observation, reward, and terminated and returns the filtered "
                "obs, teacher reward, teacher success, and teacher terminated."),
            kv::async_op<op_reset>("Reset is called when an episode is done."),
            kv::def<P_is_done, is_done>(),
            kv::def<P_execute, execute>(),
            kv::async_op<op_abstract_execute>(
                "Execute the skill processor to get an action. This should be implemented by "
                "subclasses to handle model-specific inference.",
                kv::Kind::abstract_method),
            kv::def<P_get_name, get_name>(),
            kv::def<P_get_skill_name, get_skill_name>(),
            kv::def<P_get_skill_sensor_space, get_skill_sensor_space>(),
            kv::def<P_get_plenvar_sensor_space, get_plenvar_sensor_space>(),
            kv::def<P_get_teacher, get_teacher>(),
            kv::def<P_get_skill, get_skill>(),
            kv::def<P_get_action_space, get_action_space>(),
        });

    corvel::publish_mask_ops(m, cls);
    // Only these two operations are passed to publish_operations.
    kv::publish_operations(m, {&op_process_sim_sensors, &op_process_action});

    // Only a module whose bindings all succeeded serves the operations (a
    // failed re-import must not replace the working one).
    module = m.ptr();
    // The module keeps this reference for the life of the process, so the pointer never dangles.
    Py_INCREF(module);
}

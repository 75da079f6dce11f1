// kavio_inference.corvel: BaseSkillProcessor, the life cycle and data flow
// shared by every skill processor.
#include "kv.h"

namespace {

using kv::Args;
using kv::Coro;

PyObject *module = nullptr;  // this module; lives for the whole process

nb::object mod_attr(PyObject *name) { return kv::getattr(module, name); }

// `_, second = pair`, strictly: anything but two elements is a ValueError.
nb::object second_of_pair(nb::handle pair) {
    PyObject *it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kv::raisef(PyExc_ValueError, "cannot unpack non-iterable %s object",
                       Py_TYPE(pair.ptr())->tp_name);
        }
        kv::throw_error();
    }
    nb::object iter = nb::steal(it);
    nb::object items[3];
    Py_ssize_t n = 0;
    while (n < 3) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred())
                kv::throw_error();
            break;
        }
        items[n++] = nb::steal(item);
    }
    if (n < 2)
        kv::raisef(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    if (n > 2)
        kv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return items[1];
}

// ----------------------------------------------------------------- construction

kv::Params P_init_ctor{"__init__", {"context"}};
nb::object construct(nb::handle self, const Args &a) {
    nb::object context = a.get(0);
    kv::setattr(self, KV_ID(context), context);
    kv::setattr(self, KV_ID(teacher), Py_None);
    kv::setattr(self, KV_ID(controller), Py_None);
    kv::setattr(self, KV_ID(observation_space), Py_None);
    kv::setattr(self, KV_ID(plenvar_sensor_space), Py_None);
    kv::setattr(self, KV_ID(perceptors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(skill_group_skill_processors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(post_skill_group_skill_processor), Py_None);

    nb::object skill = kv::getattr(context, KV_ID(skill));
    kv::setattr(self, KV_ID(sim_sensor_space), kv::call_method(skill, KV_ID(get_sim_sensor_space)));
    nb::object action_space = kv::call_method(skill, KV_ID(get_action_space));
    kv::setattr(self, KV_ID(action_space), action_space);
    if (kv::is_none(action_space))
        kv::raise(PyExc_Exception,
                  "Unable to make a DRL SkillProcessor without an action space. Please check "
                  "to ensure the training order of the agent allows for this skill to be used "
                  "at this point in time.");
    kv::setattr(self, KV_ID(action_mask_space),
                kv::call_method(action_space, KV_ID(get_action_mask_space)));
    kv::setattr(self, KV_ID(no_action_mask),
                kv::call_method(action_space, KV_ID(get_no_action_mask)));

    kv::setattr(self, KV_ID(filtered_plenvar_sensor_space), Py_None);
    kv::setattr(self, KV_ID(filter_keys), kv::check(PyDict_New()));
    kv::setattr(self, KV_ID(done), Py_False);
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    return kv::none();
}

// ------------------------------------------------------------------------ init

// The plugin version of `target`, or "latest" when the look-up fails with an
// ordinary exception.
Coro plugin_version_body(nb::object target) {
    nb::object version;
    try {
        nb::object plugin_util = mod_attr(KV_ID(plugin_util));
        version = co_await kv::await(
            kv::call_method(plugin_util, KV_ID(get_kavio_version), target));
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        version = nb::str("latest");
    }
    co_return version;
}
nb::object plugin_version(nb::object target) {
    return plugin_version_body(std::move(target)).start("BaseSkillProcessor.init.<version>");
}

Coro init_body(nb::object self) {
    nb::object context = kv::getattr(self, KV_ID(context));
    nb::object skill = kv::getattr(context, KV_ID(skill));

    // 1. The skill's teacher or controller, local or remote.
    if (kv::truthy(kv::call_method(skill, KV_ID(is_remote)))) {
        nb::object version = co_await kv::await(
            plugin_version(kv::call_method(skill, KV_ID(get_impl_cls))));
        nb::object url = kv::call_method(mod_attr(KV_ID(network_util)), KV_ID(get_kavio_url),
                                         kv::call_method(skill, KV_ID(get_impl_cls)));
        nb::object network_mgr = kv::getattr(context, KV_ID(network_mgr));
        bool is_controller = kv::truthy(kv::call_method(skill, KV_ID(is_controller)));
        // (Calls are made before co_await: GCC 12 cannot keep a braced argument
        // list alive across a suspension.)
        nb::object creating = kv::call_method_kw(
            network_mgr,
            is_controller ? KV_ID(call_remote_controller_mgr) : KV_ID(call_remote_skill_mgr),
            {KV_ID(create_with_client), url, version}, KV_KWNAMES("env_init", "version"));
        nb::object created = co_await kv::await(creating);
        kv::setattr(self, is_controller ? KV_ID(controller) : KV_ID(teacher),
                    second_of_pair(created));
    } else if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::setattr(self, KV_ID(controller), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    } else {
        kv::setattr(self, KV_ID(teacher), kv::call_method(skill, KV_ID(get_impl_cls_instance)));
    }

    // 2. Perceptors, in the agent's order.
    nb::object agent = kv::getattr(context, KV_ID(agent));
    nb::object agent_perceptors = kv::getattr(agent, KV_ID(perceptors));
    if (!kv::is_none(agent_perceptors)) {
        nb::object iter = kv::check(PyObject_GetIter(agent_perceptors.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            nb::object perceptor = nb::steal(raw);
            nb::object instance;
            if (kv::truthy(kv::call_method(perceptor, KV_ID(is_remote)))) {
                nb::object url =
                    kv::call_method(mod_attr(KV_ID(network_util)), KV_ID(get_kavio_url),
                                    kv::call_method(perceptor, KV_ID(get_impl_cls)));
                nb::object version = co_await kv::await(plugin_version(url));
                nb::object network_mgr = kv::getattr(context, KV_ID(network_mgr));
                nb::object creating = kv::call_method_kw(
                    network_mgr, KV_ID(call_remote_perceptor_mgr),
                    {KV_ID(create_with_client), url, version}, KV_KWNAMES("env_init", "version"));
                nb::object created = co_await kv::await(creating);
                instance = second_of_pair(created);
            } else {
                instance = kv::call_method(perceptor, KV_ID(get_impl_cls_instance));
            }
            kv::call_method(kv::getattr(self, KV_ID(perceptors)), KV_ID(append), instance);
        }
        if (PyErr_Occurred())
            kv::throw_error();
    }

    // 3. Skill groups are not run by this system: always none.
    kv::getattr(context, KV_ID(for_skill_group));
    kv::setattr(self, KV_ID(skill_group_skill_processors), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(post_skill_group_skill_processor), Py_None);

    // 4. The full sensor space: sim sensors plus perceptor outputs.
    nb::object space_utils = mod_attr(KV_ID(space_utils));
    nb::object sensors = kv::getattr(agent, KV_ID(sensors));
    nb::object plenvar_space = co_await kv::await(kv::call_method(
        space_utils, KV_ID(get_kavio_space_info), kv::getattr(self, KV_ID(sim_sensor_space)),
        sensors, kv::getattr(self, KV_ID(perceptors)),
        kv::getattr(self, KV_ID(skill_group_skill_processors))));
    kv::setattr(self, KV_ID(plenvar_sensor_space), plenvar_space);

    // 5-6. The sensors the skill observes; all of the agent's when none are named.
    nb::object teacher = kv::getattr(self, KV_ID(teacher));
    nb::object controller = kv::getattr(self, KV_ID(controller));
    if (!kv::is_none(teacher)) {
        kv::setattr(self, KV_ID(filter_keys), co_await kv::await(kv::call_method(
                                                  teacher, KV_ID(filtered_sensor_space))));
    } else if (!kv::is_none(controller)) {
        kv::setattr(self, KV_ID(filter_keys), co_await kv::await(kv::call_method(
                                                  controller, KV_ID(filtered_sensor_space))));
    }
    nb::object filter_keys = kv::getattr(self, KV_ID(filter_keys));
    bool empty = kv::is_none(filter_keys);
    if (!empty) {
        Py_ssize_t n = PyObject_Length(filter_keys.ptr());
        if (n < 0)
            kv::throw_error();
        empty = n == 0;
    }
    if (empty) {
        nb::object names = kv::check(PyList_New(0));
        nb::object iter = kv::check(PyObject_GetIter(kv::getattr(agent, KV_ID(sensors)).ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            nb::object sensor = nb::steal(raw);
            if (PyList_Append(names.ptr(), kv::getattr(sensor, KV_ID(name)).ptr()))
                kv::throw_error();
        }
        if (PyErr_Occurred())
            kv::throw_error();
        kv::setattr(self, KV_ID(filter_keys), names);
        filter_keys = names;
    }

    // 7. The sensor space restricted to those sensors.
    nb::object filtered_space =
        kv::call_method(space_utils, KV_ID(filter_space),
                        kv::getattr(self, KV_ID(plenvar_sensor_space)), filter_keys);
    kv::setattr(self, KV_ID(filtered_plenvar_sensor_space), filtered_space);

    // 8. The model's observation space: "observation" first, then "action_mask".
    nb::object parts = kv::check(PyDict_New());
    if (PyDict_SetItem(parts.ptr(), KV_ID(observation),
                       kv::call_method(kv::getattr(self, KV_ID(filtered_plenvar_sensor_space)),
                                       KV_ID(flatten))
                           .ptr()) ||
        PyDict_SetItem(parts.ptr(), KV_ID(action_mask),
                       kv::call_method(kv::getattr(self, KV_ID(action_mask_space)), KV_ID(flatten))
                           .ptr()))
        kv::throw_error();
    nb::object spaces = mod_attr(KV_ID(kavio_spaces));
    kv::setattr(self, KV_ID(observation_space), kv::call_method(spaces, KV_ID(Dict), parts));

    // 9.
    kv::setattr(self, KV_ID(_is_initialized), Py_True);
    kv::setattr(self, KV_ID(done), Py_False);
    co_return nb::none();
}

kv::Params P_init{"init", {}};
nb::object init(nb::handle self, const Args &) {
    return init_body(nb::borrow(self)).start("BaseSkillProcessor.init");
}

// ------------------------------------------------------------------- stepping

kv::Params P_is_done{"is_done", {}};
nb::object is_done(nb::handle self, const Args &) { return kv::getattr(self, KV_ID(done)); }

kv::Params P_execute{"execute",
                     {"obs", "sim_action_mask=None", "explore=False", "previous_action=None",
                      "return_as_teacher_dict=False"}};
nb::object execute(nb::handle self, const Args &a) {
    nb::handle explore = a.given(2) ? a[2] : Py_False;
    nb::handle as_dict = a.given(4) ? a[4] : Py_False;
    nb::object step = kv::call_method_kw(
        self, KV_ID(_execute), {a[0], a[1], explore, a[3], as_dict},
        KV_KWNAMES("explore", "previous_action", "return_as_teacher_dict"));
    // A fresh event loop for this one call (the runner refuses inside a running loop).
    return kv::call_method(mod_attr(KV_ID(asyncio)), KV_ID(run), step);
}

Coro abstract_execute_body(nb::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    kv::throw_error();
    co_return nb::none();
}

kv::Params P__execute{"_execute",
                      {"sim_sensors", "sim_action_mask=None", "explore=False",
                       "is_coordinated=False", "previous_action=None",
                       "return_as_teacher_dict=False"}};
nb::object abstract_execute(nb::handle self, const Args &) {
    return abstract_execute_body(nb::borrow(self)).start("BaseSkillProcessor._execute");
}

// ------------------------------------------------------------------ accessors

nb::object skill_of(nb::handle self) {
    return kv::getattr(kv::getattr(self, KV_ID(context)), KV_ID(skill));
}

kv::Params P_get_name{"get_name", {}};
nb::object get_name(nb::handle self, const Args &) {
    nb::object context = kv::getattr(self, KV_ID(context));
    nb::object name = kv::getattr(context, KV_ID(name));
    if (!kv::is_none(name))
        return name;
    return kv::call_method(kv::getattr(context, KV_ID(skill)), KV_ID(get_name));
}

kv::Params P_get_skill_name{"get_skill_name", {}};
nb::object get_skill_name(nb::handle self, const Args &) {
    return kv::call_method(skill_of(self), KV_ID(get_name));
}

kv::Params P_get_skill_sensor_space{"get_skill_sensor_space", {}};
nb::object get_skill_sensor_space(nb::handle self, const Args &) {
    return kv::getattr(self, KV_ID(observation_space));
}

kv::Params P_get_plenvar_sensor_space{"get_plenvar_sensor_space", {}};
nb::object get_plenvar_sensor_space(nb::handle self, const Args &) {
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

NB_MODULE(corvel, m) {
    kv::init_module(m, "kavio_inference.corvel");
    module = m.ptr();
    Py_INCREF(module);

    kv::bind(m, "asyncio", kv::import("asyncio"));
    kv::bind(m, "plugin_util", kv::import_from("kavio_core.utils", "plugin_util"));
    kv::bind(m, "network_util", kv::import_from("kavio_core.networking", "network_util"));
    kv::bind(m, "space_utils", kv::import_from("kavio_core.utils", "space_utils"));
    kv::bind(m, "kavio_spaces", kv::import("kavio_core.spaces"));

    kv::make_class(
        m, "BaseSkillProcessor", nb::make_tuple(),
        "Base class for skill processors that handles common logic for initializing "
        "teachers, perceptors and skill groups, processing sim sensors, processing actions, "
        "computing action masks and step processing.",
        {
            kv::def<P_init_ctor, construct>(),
            kv::def<P_init, init>(),
            kv::def<P_is_done, is_done>(),
            kv::def<P_execute, execute>(),
            kv::def<P__execute, abstract_execute>(
                "Execute the skill processor to get an action. This should be implemented by "
                "subclasses to handle model-specific inference."),
            kv::def<P_get_name, get_name>(),
            kv::def<P_get_skill_name, get_skill_name>(),
            kv::def<P_get_skill_sensor_space, get_skill_sensor_space>(),
            kv::def<P_get_plenvar_sensor_space, get_plenvar_sensor_space>(),
            kv::def<P_get_teacher, get_teacher>(),
            kv::def<P_get_skill, get_skill>(),
            kv::def<P_get_action_space, get_action_space>(),
        });
}

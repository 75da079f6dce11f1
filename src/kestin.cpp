// kavio_inference.kestin: InferenceEngine, the public front. It holds the
// configuration, the network manager, the agent and the packaged processor.
#include "kv.h"
#include "ops.h"

namespace {

using kv::Args;
using kv::Coro;
using kv::Level;

PyObject *module = nullptr;

nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }

// {"target": {"local": {"address": "localhost:1337"}}}, new for each engine.
nb::object default_config() {
    // Each name is looked up on the finished module every time this is called, so the operations
    // use whatever the module holds under that name at call time.
    nb::dict local, target, config;
    // A new dict is built for every engine that gets no config, so no engine shares or changes
    // another's defaults.
    local["address"] = "localhost:1337";
    target["local"] = local;
    config["target"] = target;
    return config;
}

kv::Params P_ctor{"__init__", {"config=None", "network_mgr=None"}};
nb::object construct(nb::handle self, const Args &a) {
    // Only an exact dict or None passes this check; a dict subclass is refused here, before
    // TrainerConfig sees it.
    kv::require_exact_or_none(a[0], &PyDict_Type, "config");
    nb::object config = kv::is_none(a[0]) ? default_config() : a.get(0);
    // TrainerConfig(**config)
    nb::object empty = kv::check(PyTuple_New(0));
    // The config dict's keys become TrainerConfig's keyword arguments, e.g. {"target": {...}}
    // calls TrainerConfig(target={...}).
    nb::object trainer_config =
        kv::check(PyObject_Call(mod_attr(KV_ID(TrainerConfig)).ptr(), empty.ptr(), config.ptr()));
    kv::setattr(self, KV_ID(config), trainer_config);
    // A network manager is built from the trainer config only when the caller gives none; a given
    // one is stored as it is.
    nb::object network_mgr = kv::is_none(a[1])
                                 ? kv::call(mod_attr(KV_ID(InferenceNetworkMgr)), trainer_config)
                                 : a.get(1);
    kv::setattr(self, KV_ID(network_mgr), network_mgr);
    // Both start as None. package() then needs an agent from load_agent() or its own argument, and
    // execute() refuses to run until package() has stored a processor.
    kv::setattr(self, KV_ID(agent), Py_None);
    kv::setattr(self, KV_ID(skill_processor), Py_None);
    return kv::none();
}

// Awaits agent.init() unless the agent says it is initialised.
Coro ensure_initialised_body(nb::object agent) {
    // init() is awaited only when is_initialized is falsy, so calling this again on a ready agent
    // awaits nothing.
    if (!kv::truthy(kv::getattr(agent, KV_ID(is_initialized)))) {
        kv::Ref initialising = kv::call_method(agent, KV_ID(init));
        co_await kv::await(std::move(initialising));
    }
    co_return nb::none();
}
nb::object ensure_initialised(nb::object agent) {
    return ensure_initialised_body(std::move(agent)).start("InferenceEngine.<agent init>");
}

Coro load_agent_body(nb::object self, nb::object agent) {
    // A str is taken as the path for Agent.load; any other object is stored as the agent itself.
    if (PyUnicode_Check(agent.ptr()))
        agent = kv::call_method(mod_attr(KV_ID(Agent)), KV_ID(load), agent);
    kv::setattr(self, KV_ID(agent), agent);
    // The agent is read back from the attribute, so initialisation and the log work on whatever
    // the attribute holds after assignment.
    kv::Ref stored = kv::getattr(self, KV_ID(agent));
    co_await kv::await(ensure_initialised(stored));
    kv::Ref id = kv::getattr(stored, KV_ID(id));
    kv::logf(module, Level::info, "Loaded agent: %S", id.ptr());
    co_return nb::none();
}

kv::Params P_load_agent{"load_agent", {"agent"}};
Coro load_agent(nb::handle self, const Args &a) {
    return load_agent_body(nb::borrow(self), a.get(0));
}
kv::Operation op_load_agent{P_load_agent, &kv::start_operation<load_agent>};

Coro package_body(nb::object self, nb::object agent, nb::object skill) {
    // An explicit agent wins over the loaded one; the ValueError comes only when both are None.
    if (kv::is_none(agent)) {
        agent = kv::getattr(self, KV_ID(agent));
        if (kv::is_none(agent))
            kv::raise(PyExc_ValueError, "No agent provided and no agent loaded");
    }
    co_await kv::await(ensure_initialised(agent));

    kv::Ref node;
    // None picks the top skill, a str is looked up by name, and anything else is used as the skill
    // node itself.
    if (kv::is_none(skill))
        node = kv::call_method(agent, KV_ID(get_top_skill));
    else if (PyUnicode_Check(skill.ptr()))
        node = kv::call_method(agent, KV_ID(get_node_by_name), skill);
    else
        node = skill;
    if (kv::is_none(node)) {  // an agent without skills has no top skill
        kv::Ref id = kv::getattr(agent, KV_ID(id));
        // The message depends on whether a skill was asked for: no skill gives "no skill to
        // package", and a name such as "nav" gives "no skill named 'nav'".
        if (kv::is_none(skill))
            kv::raisef(PyExc_ValueError, "agent '%S' has no skill to package", id.ptr());
        kv::raisef(PyExc_ValueError, "agent '%S' has no skill named %R", id.ptr(), skill.ptr());
    }

    // All three flags are False because this context serves inference only.
    kv::Ref context = kv::call_kw(
        mod_attr(KV_ID(SkillProcessorContext)),
        {agent, node, kv::getattr(self, KV_ID(network_mgr)), Py_False, Py_False, Py_False},
        KV_KWNAMES("agent", "skill", "network_mgr", "is_training", "is_validating",
                   "for_skill_group"));
    // Bound here, not at load: the factory's module depends on the processors.
    kv::Ref create = kv::import_from("kavio_inference.molvend", "create_dremun");
    kv::Ref creating = kv::call(create, context);
    kv::Ref processor = co_await kv::await(std::move(creating));
    // skill_processor is set only after creation and its init have finished. When creation raises,
    // the attribute keeps its earlier value, None on a new engine.
    kv::setattr(self, KV_ID(skill_processor), processor);

    kv::Ref name = kv::call_method(node, KV_ID(get_name));
    kv::Ref type_name = kv::type_name(processor);
    kv::logf(module, Level::info,
             "Packaged agent for inference with skill: %S (processor type: %U)", name.ptr(),
             type_name.ptr());
    co_return nb::none();
}

kv::Params P_package{"package", {"agent=None", "skill=None"}};
Coro package(nb::handle self, const Args &a) {
    return package_body(nb::borrow(self), a.get(0), a.get(1));
}
kv::Operation op_package{P_package, &kv::start_operation<package>};

Coro execute_body(nb::object self, nb::object obs, nb::object sim_action_mask,
                  nb::object explore, nb::object previous_action) {
    kv::Ref processor = kv::getattr(self, KV_ID(skill_processor));
    // This is the check that makes package() a precondition of every execute().
    if (kv::is_none(processor))
        kv::raise(PyExc_RuntimeError, "No skill processor available. Call package() first.");
    // obs is passed by position and the other three values under the listed keyword names; the
    // awaited result is the step's action.
    kv::Ref action = co_await kv::await_step(
        processor, KV_KWNAMES("sim_action_mask", "explore", "previous_action"), obs,
        sim_action_mask, explore, previous_action);
    co_return action;
}

kv::Params P_execute{"execute",
                     {"obs", "sim_action_mask=None", "explore=False", "previous_action=None"}};
Coro execute(nb::handle self, const Args &a) {
    // `explore` is reduced to its truth value when the call is made.
    nb::object explore = kv::boolean(a.flag(2, false));
    return execute_body(nb::borrow(self), a.get(0), a.get(1), std::move(explore), a.get(3));
}
kv::Operation op_execute{P_execute, &kv::start_operation<execute>};

Coro close_body(nb::object self) {
    kv::Ref network_mgr = kv::getattr(self, KV_ID(network_mgr));
    if (!kv::is_none(network_mgr)) {
        kv::Ref stopped = kv::call_method(network_mgr, KV_ID(stop_all));
        // stop_all() may hand back a coroutine, as InferenceNetworkMgr's does, or a plain value;
        // it is awaited only when inspect.isawaitable says so.
        if (kv::truthy(kv::call_method(mod_attr(KV_ID(inspect)), KV_ID(isawaitable), stopped)))
            co_await kv::await(std::move(stopped));
        // Watchdogs are stopped after the remote services, and their result is not awaited.
        kv::call_method(network_mgr, KV_ID(stop_watchdogs));
    }
    // The closing message is logged even when there is no network manager.
    kv::log(module, Level::info, nb::str("Inference engine closed"));
    co_return nb::none();
}

kv::Params P_close{"close", {}};
Coro close(nb::handle self, const Args &) {
    return close_body(nb::borrow(self));
}
kv::Operation op_close{P_close, &kv::start_operation<close>};

} // namespace

KV_MODULE(kestin, m) {
    kv::init_module(m, "kavio_inference.kestin");

    // Every name that mod_attr looks up is bound here, so these imports must all succeed before
    // any operation can run.
    kv::bind(m, "inspect", kv::import("inspect"));
    kv::bind(m, "Agent", kv::import_from("kavio_core.agent.agent", "Agent"));
    kv::bind(m, "TrainerConfig", kv::import_from("kavio_core.config.trainer_config", "TrainerConfig"));
    kv::bind(m, "SkillProcessorContext",
             kv::import_from("kavio_core.networking.config.skill_processor_context",
                             "SkillProcessorContext"));
    // This is the class construct() uses when the caller gives no network manager.
    kv::bind(m, "InferenceNetworkMgr", kv::import_from("kavio_inference.halvic", "InferenceNetworkMgr"));
    kv::bind(m, "BaseSkillProcessor", kv::import_from("kavio_inference.corvel", "BaseSkillProcessor"));

    kv::make_class(m, "InferenceEngine", nb::make_tuple(),
                   "Runs a trained agent for inference: load an agent, package it for one "
                   "skill, then execute once per control step and close at the end.",
                   {
                       kv::def<P_ctor, construct>(),
                       kv::async_op<op_load_agent>("Load and initialise the agent (an Agent or the path of its JSON file)."),
                       kv::async_op<op_package>("Build the processor of one skill of the agent (its top skill by default)."),
                       kv::async_op<op_execute>("Run one step of the packaged skill and return its action."),
                       kv::async_op<op_close>("Stop the network manager's remote services."),
                   });

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    // The extra reference keeps the module alive for the pointer the operations hold for the rest
    // of the process.
    Py_INCREF(module);
}

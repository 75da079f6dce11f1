"""BaseSkillProcessor: construction, init, the synchronous entry, accessors,
and the Python-faithful behaviour every module shares."""
import asyncio
import warnings
from unittest import mock

import numpy as np
import pytest

from kavio_core import spaces
from kavio_core.agent.perceptor import Perceptor

from doubles import AwaitableMgr, Controller, Doubler, Teacher, make_context
from kavio_inference import corvel

BaseSkillProcessor = corvel.BaseSkillProcessor


def initialised(**kwargs):
    proc = BaseSkillProcessor(make_context(**kwargs))
    asyncio.run(proc.init())
    return proc


# -------------------------------------------------------------- construction

def test_construction_sets_fields_in_order():
    context = make_context()
    proc = BaseSkillProcessor(context)
    assert list(vars(proc)) == [
        "context", "teacher", "controller", "observation_space", "plenvar_sensor_space",
        "perceptors", "skill_group_skill_processors", "post_skill_group_skill_processor",
        "sim_sensor_space", "action_space", "action_mask_space", "no_action_mask",
        "filtered_plenvar_sensor_space", "filter_keys", "done", "_is_initialized"]
    assert proc.context is context
    assert proc.action_space is context.skill.get_action_space()
    assert proc.action_mask_space == spaces.MultiBinary(3)
    np.testing.assert_array_equal(proc.no_action_mask, np.ones(3))
    assert proc.filter_keys == {} and proc.perceptors == [] and proc.done is False
    assert proc._is_initialized is False and proc.is_done() is False


def test_construction_without_action_space_fails():
    context = make_context()
    context.skill.set_action_space(None)
    with pytest.raises(Exception) as info:
        BaseSkillProcessor(context)
    assert type(info.value) is Exception
    assert str(info.value) == (
        "Unable to make a DRL SkillProcessor without an action space. Please check to ensure "
        "the training order of the agent allows for this skill to be used at this point in time.")


# ---------------------------------------------------------------------- init

def test_init_local_teacher_derives_spaces_and_filter_keys():
    proc = initialised()
    assert isinstance(proc.teacher, Teacher) and proc.controller is None
    assert proc.filter_keys == ["b"]
    assert list(proc.observation_space.spaces) == ["observation", "action_mask"]
    assert proc.observation_space.spaces["observation"].shape == (1,)
    assert proc.observation_space.spaces["action_mask"].shape == (3,)
    assert list(proc.plenvar_sensor_space.spaces) == ["a", "b"]
    assert proc._is_initialized is True and proc.done is False
    assert proc.get_skill_sensor_space() is proc.observation_space
    assert proc.get_plenvar_sensor_space() is proc.plenvar_sensor_space


def test_init_local_controller():
    proc = initialised(controller=Controller)
    assert isinstance(proc.controller, Controller) and proc.teacher is None
    assert proc.filter_keys == ["a"]


@pytest.mark.parametrize("keys", [[], None])
def test_teacher_naming_no_sensors_observes_all(keys):
    class Open(Teacher):
        pass
    Open.keys = keys
    assert initialised(teacher=Open).filter_keys == ["a", "b"]


def test_skill_without_implementation_observes_all_sensors():
    proc = initialised(teacher=None)
    assert proc.teacher is None and proc.controller is None
    assert proc.filter_keys == ["a", "b"]


@pytest.mark.parametrize("controller", [False, True])
def test_remote_implementation_created_through_network_manager(controller):
    mgr = AwaitableMgr({})
    kwargs = {"controller": Controller} if controller else {}
    proc = initialised(remote=True, network_mgr=mgr, **kwargs)
    manager = mgr.remote_controller_mgr if controller else mgr.remote_skill_mgr
    (method, args, kw), = manager.calls
    assert method == "create_with_client" and args == ()
    assert kw["env_init"].startswith("kavio://") and kw["version"] == "1.0.0"
    created = proc.controller if controller else proc.teacher
    assert created.target.__class__ is (Controller if controller else Teacher)
    assert (proc.teacher if controller else proc.controller) is None


def test_remote_version_falls_back_to_latest():
    mgr = AwaitableMgr({})
    with mock.patch.object(corvel.plugin_util, "get_kavio_version",
                           side_effect=LookupError("no plug-in")):
        initialised(remote=True, network_mgr=mgr)
    assert mgr.remote_skill_mgr.calls[0][2]["version"] == "latest"


def test_version_lookup_does_not_swallow_cancellation():
    async def cancelled(_):
        raise asyncio.CancelledError

    with mock.patch.object(corvel.plugin_util, "get_kavio_version", cancelled):
        with pytest.raises(asyncio.CancelledError):
            initialised(remote=True)


@pytest.mark.parametrize("result", [("only-one",), ("a", "b", "c"), 7])
def test_remote_creation_result_must_be_a_pair(result):
    class Odd(AwaitableMgr):
        def call_remote_skill_mgr(self, method, *args, **kwargs):
            async def create():
                return result
            return create()

    proc = BaseSkillProcessor(make_context(remote=True, network_mgr=Odd({})))
    with pytest.raises(ValueError):
        asyncio.run(proc.init())
    assert proc._is_initialized is False


def test_perceptors_local_and_remote_in_agent_order():
    mgr = AwaitableMgr({})
    perceptors = [Perceptor("p1", Doubler), Perceptor("p2", Doubler, remote=True)]
    proc = initialised(perceptors=perceptors, network_mgr=mgr)
    assert isinstance(proc.perceptors[0], Doubler)
    assert proc.perceptors[1].target.__class__ is Doubler
    (method, _, kw), = mgr.remote_perceptor_mgr.calls
    assert method == "create_with_client" and kw["env_init"].startswith("kavio://")
    assert "double" in proc.plenvar_sensor_space.spaces


def test_agent_without_perceptors_makes_no_perceptor_calls():
    mgr = AwaitableMgr({})
    proc = initialised(perceptors=None, network_mgr=mgr)
    assert proc.perceptors == [] and mgr.remote_perceptor_mgr.calls == []


def test_init_failure_propagates_and_leaves_processor_uninitialised():
    proc = BaseSkillProcessor(make_context())
    error = RuntimeError("space derivation failed")
    with mock.patch.object(corvel.space_utils, "get_kavio_space_info", side_effect=error):
        with pytest.raises(RuntimeError) as info:
            asyncio.run(proc.init())
    assert info.value is error
    assert proc._is_initialized is False and isinstance(proc.teacher, Teacher)


# ------------------------------------------------------------ execute/accessors

class Recording(BaseSkillProcessor):
    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False,
                       is_coordinated=False, previous_action=None, return_as_teacher_dict=False):
        self.seen = (sim_sensors, sim_action_mask, explore, is_coordinated, previous_action,
                     return_as_teacher_dict, asyncio.get_running_loop())
        return "action"


def test_execute_runs_one_step_on_a_fresh_loop_with_defaults():
    proc = Recording(make_context())
    assert proc.execute("obs") == "action"
    first_loop = proc.seen[-1]
    assert proc.seen[:-1] == ("obs", None, False, False, None, False)
    proc.execute("obs", [1, 0], explore=True, previous_action=3, return_as_teacher_dict=True)
    assert proc.seen[:-1] == ("obs", [1, 0], True, False, 3, True)
    assert proc.seen[-1] is not first_loop and first_loop.is_closed()


def test_execute_inside_a_running_loop_is_refused():
    proc = Recording(make_context())

    async def inside():
        # The runner's own refusal; the step it was given is closed, so no
        # "never awaited" warning reaches the host (an error under -W error).
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
                proc.execute("obs")
            import gc
            gc.collect()
        assert [str(w.message) for w in caught] == []

    asyncio.run(inside())
    assert not hasattr(proc, "seen")


def test_execute_hands_back_the_step_exception_itself():
    error = KeyError("sensor")

    class Failing(BaseSkillProcessor):
        async def _execute(self, *args, **kwargs):
            raise error

    with pytest.raises(KeyError) as info:
        Failing(make_context()).execute("obs")
    assert info.value is error


def test_base_step_is_abstract():
    proc = BaseSkillProcessor(make_context())
    step = proc._execute("obs")  # nothing raised until awaited
    with pytest.raises(NotImplementedError):
        asyncio.run(step)
    assert "implemented by subclasses" in BaseSkillProcessor._execute.__doc__
    assert BaseSkillProcessor._execute.__isabstractmethod__ is True  # marked, yet constructible


@pytest.mark.parametrize("context_name, expected", [(None, "drive"), ("alias", "alias")])
def test_get_name(context_name, expected):
    proc = BaseSkillProcessor(make_context(name=context_name))
    assert proc.get_name() == expected
    assert proc.get_skill_name() == "drive"


def test_accessors_read_afresh():
    proc = BaseSkillProcessor(make_context())
    replacement = spaces.Discrete(5)
    proc.context.skill.set_action_space(replacement)
    assert proc.get_action_space() is replacement  # asked of the skill, not the field
    assert proc.action_space is not replacement
    teacher = object()
    proc.teacher = teacher
    assert proc.get_teacher() is teacher
    assert proc.get_skill() is proc.context.skill


# ------------------------------------------------------- Python-faithful classes

def test_keyword_arguments_and_parsing_errors():
    proc = Recording(make_context())
    assert proc.execute(obs="o", previous_action=1) == "action"
    assert proc.seen[4] == 1
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        proc.execute("o", bogus=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'obs'"):
        proc.execute()


def test_overrides_and_patches_take_effect_inside_operations():
    calls = []

    class Custom(BaseSkillProcessor):
        async def init(self):
            calls.append("override")
            await super().init()

    proc = Custom(make_context())
    asyncio.run(proc.init())
    assert calls == ["override"] and proc._is_initialized

    # the synchronous entry calls _execute through the instance
    proc._execute = mock.AsyncMock(return_value="patched")
    assert proc.execute("obs") == "patched"
    assert isinstance(proc, BaseSkillProcessor) and issubclass(Custom, BaseSkillProcessor)


def test_core_names_are_looked_up_on_the_module_at_use():
    filtered = []
    original = corvel.space_utils.filter_space

    def recording(space, keys):
        filtered.append(list(keys))
        return original(space, keys)

    with mock.patch.object(corvel, "space_utils", mock.Mock(wraps=corvel.space_utils)) as su:
        su.filter_space = recording
        initialised()
    assert filtered == [["b"]]

"""BaseSkillProcessor: sensor processing, action processing, step and reset."""
import asyncio
import contextlib
from unittest import mock

import numpy as np
import pytest

from kavio_core import spaces
from kavio_core.agent.agent import Sensor
from kavio_core.utils import space_utils

import doubles
from kavio_inference import corvel

BaseSkillProcessor = corvel.BaseSkillProcessor
run = asyncio.run


class Teacher(doubles.Teacher):
    """Observes c and a (not in the agent's order); records what it is asked."""
    keys = ["c", "a"]
    log = None

    async def transform_sensors(self, obs, action):
        self.log.append(("transform_sensors", obs, action))
        return {**obs, "b": np.asarray(obs["b"]) + 1}  # a new dictionary

    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 0, 1], dtype=np.int8)

    async def transform_action(self, obs, action):
        self.log.append(("transform_action", obs, action))
        return ("taught", action)

    async def compute_reward(self, obs, action, sim_reward):
        self.log.append(("compute_reward", obs, action, sim_reward))
        return 2.5

    async def compute_success_criteria(self, obs, action):
        self.log.append(("compute_success_criteria", obs, action))
        return self.success

    async def compute_termination(self, obs, action):
        self.log.append(("compute_termination", obs, action))
        return self.terminated

    success = terminated = False


class Controller(doubles.Controller):
    keys = ["c", "a"]


class RecordingUtils:
    """Stands for space_utils: logs each call, then does the real work."""

    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        real = getattr(space_utils, name)

        def call(*args):
            self.log.append((name, *args))
            return real(*args)
        return call


@pytest.fixture
def log():
    return []


def make(log, *, teacher=Teacher, controller=None, remote=False, action_space=None):
    teacher_cls = None if controller or teacher is None else type(
        "LoggingTeacher", (teacher,), {"log": log})
    sensors = [Sensor("a", shape=(2,), low=0, high=10), Sensor("b", shape=(1,), low=0, high=4),
               Sensor("c", shape=(1,))]
    proc = BaseSkillProcessor(doubles.make_context(
        skill_name="pick", sensors=sensors, teacher=teacher_cls, controller=controller,
        remote=remote, action_space=action_space))
    run(proc.init())
    for sensor in sensors:  # record normalisation, keep its result
        def normalize(value, _sensor=sensor, _real=sensor.normalize_sample):
            log.append(("normalize", _sensor.name, value))
            return _real(value)
        sensor.normalize_sample = normalize
    return proc


SENSORS = {"a": np.array([0.0, 10.0]), "b": np.array([2.0]), "c": np.array([7.0])}


def fields(proc):
    return dict(vars(proc))


# ------------------------------------------------------------ sensor processing

def test_sensor_flow_runs_in_order_and_builds_the_model_input(log):
    proc = make(log)
    space = proc.filtered_plenvar_sensor_space
    real_flatten = space.flatten_sample
    space.flatten_sample = lambda sample: (log.append(("flatten_sample", dict(sample))),
                                           real_flatten(sample))[1]

    async def masking(*args):
        log.append(("compute_action_mask", *args))
        return await BaseSkillProcessor.compute_action_mask(proc, *args)
    proc.compute_action_mask = masking  # looked up on the instance, like an override
    before = fields(proc)

    with mock.patch.object(corvel, "space_utils", RecordingUtils(log)):
        sensors_filtered, transformed = run(proc.process_sim_sensors(SENSORS, [1, 1, 0], "PREV"))

    assert [entry[0] for entry in log] == [
        "convert_sim_sensors_to_kavio_sensors", "transform_sensors", "filter_sample",
        "normalize", "normalize", "compute_action_mask", "combine_masks", "flatten_sample"]
    convert, transform, filtering, norm_a, norm_c, mask, _, flatten = log
    assert convert[1] is SENSORS and convert[2] is proc.sim_sensor_space
    assert convert[3] is proc.context.agent.sensors and convert[4] is proc.perceptors
    assert convert[5] is proc.skill_group_skill_processors
    assert transform[2] is None  # never the previous action
    assert list(transform[1]) == ["a", "b", "c"]
    assert filtering[1] is transformed and filtering[2] is proc.filter_keys
    assert (norm_a[1], norm_c[1]) == ("a", "c")  # the agent's order, b not observed
    assert mask[1] is transformed and mask[2:] == ([1, 1, 0], "PREV")  # the full dictionary
    np.testing.assert_array_equal(transformed["b"], [3.0])
    np.testing.assert_array_equal(flatten[1]["a"], [-1.0, 1.0])
    assert list(sensors_filtered) == ["observation", "action_mask"]
    np.testing.assert_array_equal(sensors_filtered["observation"], [7.0, -1.0, 1.0])
    np.testing.assert_array_equal(sensors_filtered["action_mask"], [1.0, 0.0, 0.0])
    assert sensors_filtered["action_mask"].dtype == np.float64
    assert fields(proc) == before and all(fields(proc)[k] is v for k, v in before.items())


@pytest.mark.parametrize("kind", ["controller", "no-implementation"])
def test_sensors_without_teacher_pass_untransformed(log, kind):
    proc = make(log, controller=Controller) if kind == "controller" else make(log, teacher=None)
    if kind == "controller":
        proc.teacher = make(log).teacher  # a controller's sensors stay untouched regardless
    converted = []
    real = space_utils.convert_sim_sensors_to_kavio_sensors

    async def convert(*args):
        converted.append(await real(*args))
        return converted[-1]
    with mock.patch.object(corvel.space_utils, "convert_sim_sensors_to_kavio_sensors", convert):
        _, transformed = run(proc.process_sim_sensors(SENSORS))
    assert transformed is converted[0]
    assert not [entry for entry in log if entry[0] == "transform_sensors"]


@pytest.mark.parametrize("with_space", [True, False])
def test_missing_sample_fails_with_the_skill_named(log, with_space):
    proc = make(log)
    proc.filter_keys = ["unknown"]  # no agent sensor is indexed
    if not with_space:
        proc.filtered_plenvar_sensor_space = None
    proc.compute_action_mask = mock.Mock(side_effect=AssertionError("mask computed"))
    with mock.patch.object(corvel.space_utils, "filter_sample", return_value=None):
        with pytest.raises(Exception) as info:
            run(proc.process_sim_sensors(SENSORS))
    assert type(info.value) is Exception
    space = str(proc.filtered_plenvar_sensor_space)
    assert str(info.value) == (
        f"Sensor values is 'None' (original: None, filter space: {space}) for skill 'pick")


@pytest.mark.parametrize("case, error", [
    ("observed sensor missing", KeyError),
    ("no sample to normalise", TypeError),
    ("conversion fails", LookupError),
])
def test_sensor_processing_failures_propagate(log, case, error):
    proc = make(log)
    before = fields(proc)
    if case == "observed sensor missing":
        async def drop_a(obs, action):
            return {k: v for k, v in obs.items() if k != "a"}
        proc.teacher.transform_sensors = drop_a
        patch = contextlib.nullcontext()
    elif case == "no sample to normalise":
        patch = mock.patch.object(corvel.space_utils, "filter_sample", return_value=None)
    else:
        patch = mock.patch.object(corvel.space_utils, "convert_sim_sensors_to_kavio_sensors",
                                  side_effect=LookupError("sim gone"))
    with patch, pytest.raises(error):
        run(proc.process_sim_sensors(SENSORS))
    assert fields(proc) == before and all(fields(proc)[k] is v for k, v in before.items())


# ------------------------------------------------------------- process_action

def test_process_action_without_teacher_returns_the_action_itself(log):
    proc = make(log, teacher=None)
    action = np.array([2])
    assert run(proc.process_action(None, {}, action)) is action
    assert "previous_action" not in vars(proc)


@pytest.mark.parametrize("teacher", [None, Teacher])
def test_unsquashed_action_goes_through_the_teacher(log, teacher):
    proc = make(log, teacher=teacher, action_space=spaces.Box(0.0, 10.0, shape=(2,)))
    obs = {"a": 1}
    result = run(proc.process_action(None, obs, np.array([0.0, 1.0]), unsquash_action=True))
    if teacher is None:
        np.testing.assert_allclose(result, [5.0, 10.0])
        assert "previous_action" not in vars(proc)
    else:
        (name, seen_obs, unsquashed), = log
        assert name == "transform_action" and seen_obs is obs
        np.testing.assert_allclose(unsquashed, [5.0, 10.0])
        assert result[0] == "taught" and result[1] is unsquashed
        assert proc.previous_action is result


class Post:
    def __init__(self, state):
        self.state, self.calls = state, []

    async def _execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.state


def test_post_skill_group_processor_has_the_last_word(log):
    proc = make(log)
    proc.post_skill_group_skill_processor = post = Post({"action": "group choice"})
    result = run(proc.process_action("SIM", {}, 1, sim_action_mask="MASK"))
    assert result == "group choice"
    assert proc.previous_action == ("taught", 1)
    (args, kwargs), = post.calls
    assert args == ("SIM", "MASK")
    assert kwargs == {"previous_action": ("taught", 1), "return_as_teacher_dict": True,
                      "skill_group_action": {"pick": ("taught", 1)}}


def test_post_processor_is_skipped_inside_a_skill_group(log):
    proc = make(log)
    proc.context.for_skill_group = True
    proc.post_skill_group_skill_processor = post = Post({"action": "group choice"})
    assert run(proc.process_action(None, {}, 1)) == ("taught", 1)
    assert post.calls == []


def test_post_processor_state_without_action_fails_after_recording(log):
    proc = make(log)
    proc.post_skill_group_skill_processor = Post({})
    with pytest.raises(KeyError):
        run(proc.process_action(None, {}, 1))
    assert proc.previous_action == ("taught", 1)


# ------------------------------------------------------------------------ step

@pytest.mark.parametrize("info, mask", [({}, None), ({"action_mask": [0, 1, 1]}, [0, 1, 1])])
def test_step_takes_the_mask_from_info_and_the_action_as_previous(log, info, mask):
    proc = make(log)
    calls = []

    async def sensing(*args, **kwargs):
        calls.append((args, kwargs))
        return "filtered", {"obs": 1}
    proc.process_sim_sensors = sensing
    run(proc.step(SENSORS, 1.0, False, False, info, 2))
    assert calls == [((SENSORS, mask), {"previous_action": 2})]


def test_step_without_teacher_reports_neutral_verdicts(log):
    proc = make(log, teacher=None)
    result = run(proc.step(SENSORS, 9.0, True, True, {}, 0))
    assert list(result[0]) == ["observation", "action_mask"] and list(result[1]) == ["a", "b", "c"]
    assert result[2:] == (0.0, False, False, False) and type(result[2]) is float


@pytest.mark.parametrize("success, terminated, truncated", [
    (False, False, False), (True, False, True), (False, True, True), (True, True, True),
    (0, "ended", "ended"),
])
def test_step_asks_the_teacher_in_order(log, success, terminated, truncated):
    proc = make(log)
    proc.teacher.success, proc.teacher.terminated = success, terminated
    sensors_filtered, obs, reward, got_success, got_terminated, got_truncated = run(
        proc.step(SENSORS, 4.0, False, False, {}, 1))
    verdicts = [entry for entry in log if entry[0].startswith("compute_")]
    assert verdicts == [("compute_reward", obs, 1, 4.0), ("compute_success_criteria", obs, 1),
                        ("compute_termination", obs, 1)]
    assert all(entry[1] is obs for entry in verdicts)
    assert (reward, got_success, got_terminated) == (2.5, success, terminated)
    assert got_truncated is truncated


def test_step_info_must_be_a_mapping(log):
    with pytest.raises(AttributeError):
        run(make(log).step(SENSORS, 0.0, False, False, [("action_mask", None)], 0))


# ----------------------------------------------------------------------- reset

@pytest.mark.parametrize("controller", [False, True])
def test_reset_recreates_a_local_implementation(log, controller):
    proc = make(log, controller=Controller if controller else None)
    old = proc.controller if controller else proc.teacher
    proc.done = True
    run(proc.reset())
    new = proc.controller if controller else proc.teacher
    assert type(new) is type(old) and new is not old
    assert (proc.teacher if controller else proc.controller) is None
    assert proc.done is False


def test_reset_resets_a_remote_teacher_in_place(log):
    proc = make(log, remote=True)
    proxy = proc.teacher
    proxy.calls.clear()
    run(proc.reset())
    assert proc.teacher is proxy and [c[0] for c in proxy.calls] == ["reset"]


class Perceptor:
    def __init__(self, name, log, failure=None, sync=False):
        self.name, self.log, self.failure, self.sync = name, log, failure, sync

    def reset(self):
        self.log.append(self.name)
        if self.sync and self.failure:
            raise self.failure  # raised by the call itself
        if self.sync:
            return None  # not awaitable

        async def resetting():
            if self.failure:
                raise self.failure
        return resetting()


def test_perceptor_failures_do_not_stop_the_reset(log):
    proc = make(log)
    proc.perceptors = [Perceptor("p1", log, ValueError("broken")),
                       Perceptor("p2", log, RuntimeError("down"), sync=True),
                       Perceptor("p3", log, sync=True),
                       Perceptor("p4", log)]
    proc.done = True
    run(proc.reset())
    assert log == ["p1", "p2", "p3", "p4"] and proc.done is False


@pytest.mark.parametrize("failure", [asyncio.CancelledError(), KeyboardInterrupt()])
def test_perceptor_reset_does_not_swallow_cancellation(log, failure):
    proc = make(log)
    proc.perceptors = [Perceptor("p1", log, failure), Perceptor("p2", log)]
    proc.done = True
    with pytest.raises(type(failure)):
        run(proc.reset())
    assert log == ["p1"] and proc.done is True


def test_remote_reset_failure_stops_the_reset(log):
    proc = make(log, remote=True)
    proc.teacher.fail_on.add("reset")
    proc.perceptors = [Perceptor("p1", log)]
    proc.done = True
    with pytest.raises(RuntimeError):
        run(proc.reset())
    assert log == [] and proc.done is True

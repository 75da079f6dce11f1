"""ONNXSkillProcessor: locating, preparing and opening the model; the step."""
import asyncio
import inspect
import logging
import os
import subprocess
import sys
import textwrap
from collections import OrderedDict

import numpy as np
import onnx
import pytest

from kavio_core import spaces
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill
from kavio_core.agent.skill.skill_teacher import SkillController, SkillTeacher
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext
from kavio_core.networking.network_mgr import NetworkMgr

import onnx_models
from kavio_inference import corvel, dremun, pavline

Processor = dremun.ONNXSkillProcessor
BaseSkillProcessor = corvel.BaseSkillProcessor
LOGGER = "kavio_inference.dremun"
NAME = "steer"
FORBIDDEN_LOGIT = -3.4e38
# One linear layer, no bias: the logits are the first n observation values,
# so each case states its expected action directly.
PICK3 = [(np.eye(4, 3), np.zeros(3))]
ECHO4 = [(np.eye(4), np.zeros(4))]
OBS = [0.1, 0.9, 0.5, 0.0]  # best choice 1, runner-up 2, worst (and first) 0


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def logged(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


def model_paths(tmp_path):
    ckpt = tmp_path / "ckpt"
    return {"flat": ckpt / f"{NAME}.onnx", "sub": ckpt / NAME / f"{NAME}.onnx",
            "ckpt": ckpt / "checkpoint" / f"{NAME}.onnx"}


def input_names(path):
    return [i.name for i in onnx.load(str(path)).graph.input]


class Recording(Processor):
    """Records what reaches the action processing."""

    def __init__(self, context):
        super().__init__(context)
        self.processed = []

    async def process_action(self, sim_sensors, kavio_obs, action, sim_action_mask=None,
                             unsquash_action=False):
        self.processed.append((action, unsquash_action))
        return await super().process_action(sim_sensors, kavio_obs, action, sim_action_mask,
                                             unsquash_action=unsquash_action)


def teacher(mask=None, **attrs):
    async def compute_action_mask(self, obs, previous_action):
        return mask
    return type("MaskTeacher", (SkillTeacher,), {"compute_action_mask": compute_action_mask, **attrs})


def make(tmp_path, layout=("ckpt",), *, space=None, teacher=None, controller=None, weights=PICK3,
         cls=Processor):
    """A processor for the skill `steer` of a one-sensor agent (4 unbounded values).

    layout: None for no checkpoint location, else the candidate files to write.
    """
    paths = model_paths(tmp_path)
    if layout is not None:
        (tmp_path / "ckpt").mkdir()
    for where in layout or ():
        paths[where].parent.mkdir(parents=True, exist_ok=True)
        onnx_models.mlp(paths[where], obs_dim=4, n_out=len(weights[0][1]), hidden=(),
                        weights=weights)
    skill = Skill(NAME, spaces.Discrete(3) if space is None else space, teacher=teacher,
                  controller=controller,
                  checkpoint_uri=None if layout is None else str(tmp_path / "ckpt"))
    agent = Agent([Sensor("x", shape=(4,))], [skill], NAME)
    return cls(SkillProcessorContext(agent, skill, NetworkMgr({})))


def ready(proc):
    asyncio.run(proc.init())
    return proc


def step(proc, obs=OBS, **kwargs):
    return asyncio.run(proc._execute(np.asarray(obs, dtype=np.float64), **kwargs))


# ------------------------------------------------------------ locating the model

@pytest.mark.parametrize("present, chosen", [
    (("ckpt",), "ckpt"),                 # found on the third try
    (("flat", "sub", "ckpt"), "flat"),   # the checkpoint directory itself comes first
    (("sub", "ckpt"), "sub"),
])
def test_model_is_located_prepared_and_opened(tmp_path, caplog, present, chosen):
    proc = make(tmp_path, present)
    assert proc.onnx_engine is None and proc._is_initialized is False
    ready(proc)
    path = str(model_paths(tmp_path)[chosen])
    assert proc._is_initialized is True
    assert proc.onnx_engine.model_path == path
    assert ("INFO", f"Loaded ONNX model for skill {NAME} from {path}") in logged(caplog)
    # Only the opened model was given a mask input, sized from the action space.
    for where in present:
        model = onnx.load(str(model_paths(tmp_path)[where]))
        masks = [i for i in model.graph.input if i.name == "action_mask"]
        if where == chosen:
            [mask] = masks
            assert mask.type.tensor_type.elem_type == onnx.TensorProto.DOUBLE
            assert [d.dim_value for d in mask.type.tensor_type.shape.dim] == [1, 3]
        else:
            assert masks == []
    assert step(proc) == 1


@pytest.mark.parametrize("layout, level, message", [
    (None, "WARNING", "No checkpoint URI found for skill steer, cannot load ONNX model"),
    ((), "WARNING", "ONNX model not found at {third} for skill steer"),
])
def test_without_model_init_completes_and_steps_fail(tmp_path, caplog, layout, level, message):
    proc = ready(make(tmp_path, layout))
    third = os.path.join(str(tmp_path / "ckpt"), "checkpoint", f"{NAME}.onnx")
    assert (level, message.format(third=third)) in logged(caplog)
    assert proc._is_initialized is True and proc.onnx_engine is None
    caplog.clear()
    with pytest.raises(RuntimeError, match=f"^ONNX model not loaded for skill {NAME}$"):
        step(proc)
    assert logged(caplog) == []


def test_corrupt_model_fails_init_with_the_runtimes_error(tmp_path, caplog):
    proc = make(tmp_path)
    model_paths(tmp_path)["ckpt"].write_bytes(b"this is not a model")
    with pytest.raises(Exception) as failure:
        ready(proc)
    assert type(failure.value).__module__.startswith("onnxruntime")
    assert logged(caplog, "ERROR") == [
        ("ERROR", f"Failed to load ONNX model for skill {NAME}: {failure.value}")]
    assert proc.onnx_engine is None


def test_failed_model_load_leaves_the_processor_uninitialised(tmp_path):
    proc = make(tmp_path)
    model_paths(tmp_path)["ckpt"].write_bytes(b"this is not a model")
    with pytest.raises(Exception):
        ready(proc)
    assert proc._is_initialized is False


# ------------------------------------------------------------ model preparation

def raise_oserror(*args, **kwargs):
    raise OSError("disk full")


@pytest.mark.parametrize("broken, text", [
    (raise_oserror, "disk full"),
    (None, None),  # the function cannot be bound at all
])
def test_failing_preparation_is_logged_and_the_model_still_opened(tmp_path, caplog, monkeypatch,
                                                                   broken, text):
    if broken is None:
        monkeypatch.delattr(pavline, "ensure_onnx_model_has_action_mask")
    else:
        monkeypatch.setattr(pavline, "ensure_onnx_model_has_action_mask", broken)
    proc = ready(make(tmp_path))
    prefix = f"Failed to ensure action_mask in ONNX model for skill {NAME}: "
    [(level, message)] = [r for r in logged(caplog) if r[1].startswith("Failed")]
    assert level == "WARNING"
    assert message == prefix + text if text else "ensure_onnx_model_has_action_mask" in message
    assert "action_mask" not in input_names(model_paths(tmp_path)["ckpt"])
    assert proc.onnx_engine is not None and step(proc) == 1


@pytest.mark.parametrize("space_fails", [False, True])
def test_preparation_gets_path_action_space_and_skill(tmp_path, caplog, monkeypatch, space_fails):
    calls = []
    monkeypatch.setattr(pavline, "ensure_onnx_model_has_action_mask",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or False)
    proc = make(tmp_path)
    skill = proc.context.skill
    space = skill.get_action_space()
    if space_fails:  # only after construction, which asks for the space too
        def refuse():
            raise ValueError("no space")
        skill.get_action_space = refuse
    ready(proc)
    assert calls == [((str(model_paths(tmp_path)["ckpt"]),),
                      {"action_space": None if space_fails else space, "skill": skill})]
    assert logged(caplog, "WARNING") == []
    assert proc.onnx_engine is not None


# ------------------------------------------------------------ init

@pytest.mark.parametrize("agent_ready, agent_inits", [(False, 1), (0, 1), (True, 0), ("yes", 0)])
def test_init_order_agent_base_then_model(tmp_path, monkeypatch, agent_ready, agent_inits):
    order = []
    proc = make(tmp_path)
    agent = proc.context.agent
    agent.is_initialized = agent_ready

    async def agent_init():
        order.append("agent")
    monkeypatch.setattr(agent, "init", agent_init)
    base_init = BaseSkillProcessor.init

    async def recorded_base_init(self):
        order.append("base")
        return await base_init(self)
    monkeypatch.setattr(BaseSkillProcessor, "init", recorded_base_init)
    real = pavline.ensure_onnx_model_has_action_mask
    monkeypatch.setattr(pavline, "ensure_onnx_model_has_action_mask",
                        lambda *a, **k: order.append("prepare") or real(*a, **k))
    ready(proc)
    assert order == ["agent"] * agent_inits + ["base", "prepare"]
    assert proc._is_initialized is True


class FakeEngine:
    """Stands for ONNXInferenceEngine: records each run and answers `output`."""
    output = None

    def __init__(self, model_path):
        self.model_path = model_path
        self.runs = []

    def get_action_dist_inputs(self, observation, action_mask=None):
        self.runs.append((observation, action_mask))
        return self.output


def test_patched_engine_class_is_used_by_the_next_init(tmp_path, monkeypatch):
    monkeypatch.setattr(dremun, "ONNXInferenceEngine", FakeEngine)
    proc = ready(make(tmp_path))
    assert type(proc.onnx_engine) is FakeEngine
    assert proc.onnx_engine.model_path == str(model_paths(tmp_path)["ckpt"])


# ------------------------------------------------------------ controllers

class Controller(SkillController):
    action = np.array([5.0, 5.0])  # outside the box: must not be unsquashed
    seen = []

    async def compute_action(self, obs, previous_action):
        self.seen.append((obs, previous_action))
        return self.action


@pytest.mark.parametrize("as_dict", [False, True])
def test_controller_skill_opens_no_model_and_asks_its_controller(tmp_path, caplog, monkeypatch,
                                                                 as_dict):
    monkeypatch.setattr(Controller, "seen", [])
    proc = make(tmp_path, ("flat",), space=spaces.Box(-2, 2, shape=(2,)), controller=Controller,
                cls=Recording)
    before = model_paths(tmp_path)["flat"].read_bytes()
    ready(proc)
    assert proc.onnx_engine is None and proc._is_initialized is True
    assert logged(caplog) == [("INFO", f"Skill {NAME} is a controller, will use Python "
                                       "implementation instead of ONNX model")]
    assert model_paths(tmp_path)["flat"].read_bytes() == before

    result = step(proc, previous_action="before", return_as_teacher_dict=as_dict)
    action = result["action"] if as_dict else result
    assert action is Controller.action
    if as_dict:
        assert list(result) == ["action"]
    assert proc.processed == [(Controller.action, False)]
    [(obs, previous)] = Controller.seen
    assert list(obs) == ["x"] and previous == "before"


def test_controller_skill_without_controller_object_fails_the_step(tmp_path):
    proc = ready(make(tmp_path, ("flat",), controller=Controller))
    proc.controller = None
    with pytest.raises(RuntimeError, match=f"^ONNX model not loaded for skill {NAME}$"):
        step(proc)


# ------------------------------------------------------------ the model step

@pytest.mark.parametrize("teacher_mask, sim_mask, want", [
    (None, None, 1),               # the best logit
    ([1, 0, 1], None, 2),          # best forbidden: the runner-up
    (None, [1, 0, 1], 2),          # the simulator's mask counts as well
    ([0, 1, 1], [1, 0, 1], 2),
    ([0, 0, 0], None, 0),          # nothing allowed: equal values, the first wins
])
def test_masks_forbid_logits(tmp_path, teacher_mask, sim_mask, want):
    proc = ready(make(tmp_path, teacher=teacher(None if teacher_mask is None
                                                else np.array(teacher_mask))))
    mask = None if sim_mask is None else np.array(sim_mask)
    for flags in ({}, {"explore": True}, {"explore": True, "is_coordinated": True}):
        assert step(proc, sim_action_mask=mask, **flags) == want
    assert step(proc, sim_action_mask=mask, return_as_teacher_dict=True) == {"action": want}


@pytest.mark.parametrize("mask", [None, np.array([0])])
def test_box_action_is_unsquashed_and_an_odd_length_mask_ignored(tmp_path, mask):
    # Box output: 2 means, 2 log-stds; its mask has one entry, so it masks nothing.
    proc = ready(make(tmp_path, space=spaces.Box(-2, 2, shape=(2,)), teacher=teacher(mask),
                      weights=ECHO4, cls=Recording))
    action = step(proc, [0.25, -3.0, 0.7, 0.7])
    [(decoded, unsquash)] = proc.processed
    assert unsquash is True
    np.testing.assert_array_equal(decoded, [0.25, -1.0])
    assert action.dtype == np.float32
    np.testing.assert_array_equal(action, [0.5, -2.0])


def test_sync_execute_steps_on_a_fresh_loop_each_time(tmp_path):
    loops = []

    async def compute_action_mask(self, obs, previous_action):
        loops.append(asyncio.get_running_loop())
        return None
    watcher = type("LoopTeacher", (SkillTeacher,), {"compute_action_mask": compute_action_mask})
    proc = ready(make(tmp_path, teacher=watcher))
    observations = [[0.9, 0.1, 0.5, 0], [0.1, 0.9, 0.5, 0], [0.1, 0.5, 0.9, 0], [0.9, 0.1, 0.5, 0]]
    assert [proc.execute(np.array(o), explore=True) for o in observations] == [0, 1, 2, 0]
    assert len({id(loop) for loop in loops}) == 4
    assert all(loop.is_closed() for loop in loops)


# ------------------------------------------------------------ the step on scripted inputs

class Scripted(Processor):
    """Hands `_execute` a prepared model input instead of processing sensors."""
    sensors_filtered = None

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        return self.sensors_filtered, {"kavio": sensors}


@pytest.fixture
def scripted(tmp_path, monkeypatch):
    """Builds an initialised processor of class `cls` on a FakeEngine."""
    monkeypatch.setattr(dremun, "ONNXInferenceEngine", FakeEngine)

    def build(sensors_filtered, output=((1.0, 3.0, 2.0),), cls=Scripted):
        proc = ready(make(tmp_path, cls=cls))
        proc.sensors_filtered = sensors_filtered
        proc.onnx_engine.output = np.asarray(output, dtype=np.float32)
        return proc
    return build


def reordered():
    obs = OrderedDict(a=1.5, c=3.0, b=2.0)
    obs.move_to_end("a")
    return obs


@pytest.mark.parametrize("filtered, obs, mask", [
    ({"observation": {"c": 3, "a": 1.5, "b": 2.0}, "action_mask": None}, [3, 1.5, 2], None),
    ({"observation": [1, 2, 3]}, [1, 2, 3], None),  # no mask entry at all
    ({"observation": {"a": np.float64(0.5), "b": np.int64(2)}}, [0.5, 2], None),
    ({"observation": np.arange(3, dtype=np.float32),
      "action_mask": np.array([1, 0, 1], np.int8)}, [0, 1, 2], [1, 0, 1]),
    ({"observation": np.arange(3, dtype=np.float32), "action_mask": {"a": [1, 0], "b": (1,)}},
     [0, 1, 2], [1, 0, 1]),
    ({"observation": np.arange(3.0)}, [0, 1, 2], None),
    ({"observation": np.arange(3)}, [0, 1, 2], None),
    ({"observation": reordered(), "action_mask": None}, [3, 2, 1.5], None),
])
def test_model_input_is_float32_observation_and_float64_mask(scripted, filtered, obs, mask):
    proc = scripted(filtered)
    step(proc)
    [(fed_obs, fed_mask)] = proc.onnx_engine.runs
    assert fed_obs.dtype == np.float32 and fed_obs.ndim == 1
    np.testing.assert_array_equal(fed_obs, obs)
    assert not np.shares_memory(fed_obs, np.asarray(filtered["observation"]))  # a new array
    if mask is None:
        assert fed_mask is None
    else:
        assert fed_mask.dtype == np.float64
        np.testing.assert_array_equal(fed_mask, mask)


@pytest.mark.parametrize("owner", ["class", "instance"])
@pytest.mark.parametrize("operation", ["get_action_dist_inputs", "infer"])
def test_a_replaced_run_operation_never_receives_the_callers_array(tmp_path, monkeypatch, owner,
                                                                   operation):
    proc = ready(make(tmp_path, cls=Scripted))
    obs = np.array(OBS, np.float32)
    proc.sensors_filtered = {"observation": obs, "action_mask": None}
    engine = proc.onnx_engine
    real = getattr(type(engine), operation)
    fed = []

    def spy(self, observation, action_mask=None):
        fed.append(observation)
        return real(self, observation, action_mask)

    if owner == "class":
        monkeypatch.setattr(type(engine), operation, spy)
    else:
        monkeypatch.setattr(engine, operation, spy.__get__(engine))
    assert step(proc) == 1
    [given] = fed
    assert given.dtype == np.float32 and not np.shares_memory(given, obs)
    np.testing.assert_array_equal(given, obs)


@pytest.mark.parametrize("output, mask, want", [
    ([[1, 3, 2]], None, 1),           # (1, n): its first row is decoded
    ([1, 3, 2], [1, 0, 1], 2),        # an already flat output
    ([[1, 3, 2]], [1, 0, 1], 2),
    ([[1, 3, 2]], [[1, 0, 1]], 2),    # a 2-D mask counts entry by entry
    ([[1, 3, 2]], [0, 0.5, 0], 1),    # any positive entry allows
    ([[1, 3, 2]], [1, -1, 1], 2),     # a negative one forbids
    ([[1e30, 3, 2]], [0, 1, 1], 1),   # a forbidden huge logit still loses
    ([[1, 3, 2]], [0, 0, 0], 0),
    ([[1, 3, 2]], [1, 0], 1),         # another length: unmasked
    ([[1, 3, 2, 9]], [1, 1, 0], 1),   # (decoding reads the first 3 of 4)
])
def test_logit_masking(scripted, output, mask, want):
    proc = scripted({"observation": [0.0],
                     "action_mask": None if mask is None else np.asarray(mask, np.float64)},
                    output)
    assert step(proc) == want


class RowCounting(np.ndarray):
    """An output array that counts how often it is indexed."""
    indexed = 0

    def __getitem__(self, index):
        type(self).indexed += 1
        return super().__getitem__(index)


@pytest.mark.parametrize("layout", [
    lambda a: np.asfortranarray(a.astype(np.float64)),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],       # strided
    lambda a: a.astype(np.int64),                     # converted first
    lambda a: a.astype(">f4"),                        # not in native byte order
    lambda a: a.view(RowCounting),                    # indexed as it indexes itself
], ids=["fortran", "strided", "int64", "swapped", "subclass"])
def test_the_first_row_is_masked_in_any_layout(scripted, monkeypatch, layout):
    monkeypatch.setattr(RowCounting, "indexed", 0)
    proc = scripted({"observation": [0.0], "action_mask": np.array([1.0, 0.0, 1.0])})
    proc.onnx_engine.output = layout(np.array([[1, 3, 2]], np.float32))
    assert step(proc) == 2
    assert RowCounting.indexed == (1 if isinstance(proc.onnx_engine.output, RowCounting) else 0)


@pytest.mark.parametrize("mask", [None, np.array([1.0, 0.0, 1.0])])
def test_an_empty_batch_fails_the_step_as_indexing_it_does(scripted, mask):
    proc = scripted({"observation": [0.0], "action_mask": mask}, np.zeros((0, 3)))
    with pytest.raises(IndexError):
        step(proc)


def test_subclass_decoding_and_action_processing_are_honoured(scripted):
    calls = []

    class Hooked(Scripted):
        def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
            calls.append(("decode", action_dist_inputs, action_space))
            return "decoded", 99

        async def process_action(self, sim_sensors, kavio_obs, action, sim_action_mask=None,
                                 unsquash_action=False):
            calls.append(("process", sim_sensors, kavio_obs, action, sim_action_mask,
                          unsquash_action))
            return "processed"

    proc = scripted({"observation": [0.0], "action_mask": np.array([1.0, 0.0, 1.0])}, cls=Hooked)
    sensors, sim_mask = np.zeros(4), np.ones(3)
    assert asyncio.run(proc._execute(sensors, sim_mask, return_as_teacher_dict=True)) == {
        "action": "processed"}
    [decode, process] = calls
    assert decode[2] is proc.action_space
    assert decode[1].dtype == np.float64
    np.testing.assert_array_equal(decode[1], [1.0, 3.0 + FORBIDDEN_LOGIT, 2.0])
    assert process[1] is sensors and process[2] == {"kavio": sensors}
    assert process[3:] == ("decoded", sim_mask, True)


def test_mask_is_formatted_by_the_base_class_rule(scripted, monkeypatch):
    class Own(Scripted):
        @staticmethod
        def _format_action_mask_for_onnx(mask):
            raise AssertionError("the subclass's rule was used")

    seen = []
    real = BaseSkillProcessor._format_action_mask_for_onnx
    monkeypatch.setattr(BaseSkillProcessor, "_format_action_mask_for_onnx",
                        staticmethod(lambda mask: seen.append(mask) or real(mask)))
    given = [np.array([1, 0]), np.array([1])]
    proc = scripted({"observation": [0.0], "action_mask": given}, cls=Own)
    assert step(proc) == 2
    assert seen[0] is given and len(seen) == 3  # the step's call, then the recursion's two


# ------------------------------------------------------------ the class

@pytest.mark.parametrize("name, signature", [
    ("_execute", "(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated=False, "
                 "previous_action=None, return_as_teacher_dict=False)"),
    ("__init__", "(self, context)"),
    ("init", "(self)"),
])
def test_signatures(name, signature):
    shown = str(inspect.signature(getattr(Processor, name)))
    assert shown.replace("(self, /, ", "(self, ").replace("(self, /)", "(self)") == signature


EXPORT = textwrap.dedent("""
    import kavio_core.decorators.ensure_is_initialized as decorators
    given = []

    def decorate(cls):
        given.append(cls)
        return type("Decorated", (cls,), {})

    decorators.ensure_cls_is_initialized = decorate
    from kavio_inference import corvel, dremun
    [cls] = given
    print(cls.__name__, cls.__bases__ == (corvel.BaseSkillProcessor,),
          dremun.ONNXSkillProcessor.__name__, dremun.ONNXSkillProcessor.__bases__ == (cls,))
""")


def test_module_exports_the_decorated_class():
    assert Processor._ensure_initialized is True
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXPORT], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ONNXSkillProcessor", "True", "Decorated", "True"]


def test_a_composite_space_with_a_box_gets_a_mask_input_it_can_be_fed(tmp_path):
    # Tuple(Discrete(2), Box(1)): 2 logits + 1 mean + 1 log-std = 4 outputs, but
    # the masks fed are 2 + 1 = 3 entries long. The added mask input must take
    # what the processor feeds, or every step fails.
    space = spaces.Tuple([spaces.Discrete(2), spaces.Box(-1, 1, shape=(1,))])
    proc = ready(make(tmp_path, space=space, teacher=teacher(np.array([1, 0, 1], np.int8)),
                      weights=ECHO4))
    assert [i.shape for i in proc.onnx_engine.session.get_inputs()][1] == [1, 3]
    gear, force = step(proc, [5.0, 1.0, 0.5, 0.0])
    assert gear == 0 and np.allclose(force, [0.5])

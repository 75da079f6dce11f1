"""ONNXSelectorProcessor: construction, init, look-ups and selector steps."""
import asyncio
import collections
import logging
import os
import pathlib
import types

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill, SkillCoordinatedSet, SkillSelector
from kavio_core.agent.skill.skill_teacher import SkillTeacher
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext
from kavio_core.utils import space_utils

from kavio_inference import corvel, dremun, molvend, pavline, tilmar
from onnx_models import mlp

Selector = tilmar.ONNXSelectorProcessor
run = asyncio.run
CHILDREN = ("a", "b", "c")
NOT_LOADED = "ONNX model not loaded for selector skill root"


# ------------------------------------------------------------------- models

def identity_model(path, n=3):
    """The logits are the observation itself (first n of 3 sensor values, padded)."""
    return mlp(path, obs_dim=3, n_out=n, hidden=(), weights=[(np.eye(3, n), np.zeros(n))])


def fixed_model(logits):
    """A model whose logits ignore the observation."""
    def write(path):
        n = len(logits)
        return mlp(path, obs_dim=3, n_out=n, hidden=(), weights=[(np.zeros((3, n)), logits)])
    return write


def teacher(**methods):
    return type("Teacher", (SkillTeacher,), methods)


# ------------------------------------------------------------------- agents

def tree(tmp_path, *, children=CHILDREN, model=identity_model, teacher=None, action_space=None,
         checkpoint=True, child_checkpoints=None):
    """An agent whose top skill `root` selects among plain skills; the root's model
    (when given) lies at ckpt/root.onnx. Sensor `x` (3 unbounded values) is the
    whole observation, so an identity model's logits are the sim sensors."""
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir(exist_ok=True)
    if model is not None:
        model(str(ckpt / "root.onnx"))
    root = SkillSelector("root", action_space, children=list(children), teacher=teacher,
                         checkpoint_uri=str(ckpt) if checkpoint else None)
    kids = [Skill(name, S.Discrete(2), checkpoint_uri=(child_checkpoints or {}).get(name))
            for name in dict.fromkeys(children)]
    return Agent([Sensor("x", shape=(3,))], [root, *kids]), root


class FakeChild:
    """Stands for a child processor: records its steps and resets."""

    def __init__(self, context, events=None):
        self.context = context
        self.calls = []
        self.events = events if events is not None else []
        self.result = f"act-{self.get_skill_name()}"
        self.reset_delay = 0.0
        self.reset_error = None

    def get_skill_name(self):
        return self.context.skill.get_name()

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False,
                       is_coordinated=False, previous_action=None, return_as_teacher_dict=False):
        self.calls.append(dict(sim_sensors=sim_sensors, sim_action_mask=sim_action_mask,
                               explore=explore, is_coordinated=is_coordinated,
                               previous_action=previous_action,
                               return_as_teacher_dict=return_as_teacher_dict))
        return self.result

    async def reset(self):
        name = self.get_skill_name()
        self.events.append(f"start {name}")
        await asyncio.sleep(self.reset_delay)
        if self.reset_error is not None:
            raise self.reset_error
        self.events.append(f"end {name}")


@pytest.fixture
def factory(monkeypatch):
    """Replaces the processor factory: children become FakeChild; returns the
    contexts it was given."""
    contexts = []

    async def create(context):
        contexts.append(context)
        return FakeChild(context)

    monkeypatch.setattr(molvend, "create_dremun", create)
    return contexts


def make(tmp_path, *, init=True, network_mgr=None, ctx=None, **kw):
    agent, root = tree(tmp_path, **kw)
    proc = Selector(SkillProcessorContext(agent, root, network_mgr, **(ctx or {})))
    if init:
        run(proc.init())
    return proc


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="kavio_inference.tilmar")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records
                    if r.name == "kavio_inference.tilmar"]


def ran(proc):
    """Positions of the children whose step ran."""
    return [i for i, c in enumerate(proc.child_skill_processors) if c.calls]


# ------------------------------------------------------------ construction

def test_construction_shares_the_sim_space_and_gives_one_choice_per_child(tmp_path):
    agent, root = tree(tmp_path, action_space=S.Discrete(5))
    own = S.Dict({"own": S.Discrete(2)})
    root.set_sim_sensor_space(own)
    proc = Selector(SkillProcessorContext(agent, root, None))

    assert all(agent.get_node_by_name(c).get_sim_sensor_space() is own for c in CHILDREN)
    assert proc.action_space == S.Discrete(3)
    assert root.get_action_space() is proc.action_space is proc.get_action_space()
    # Mask fields keep describing the skill's action space from before.
    assert proc.action_mask_space == S.MultiBinary(5)
    np.testing.assert_array_equal(proc.no_action_mask, np.ones(5, np.int8))
    assert proc.child_skill_processors == [] and proc.onnx_engine is None
    assert proc._is_initialized is False
    assert proc.get_skill_name() == "root"


@pytest.mark.parametrize("cls", [Skill, SkillCoordinatedSet])
def test_construction_refuses_a_skill_that_is_not_a_selector(cls):
    skill = cls("nav", S.Discrete(2))
    agent = Agent([Sensor("x", shape=(3,))], [skill])
    with pytest.raises(Exception) as err:
        Selector(SkillProcessorContext(agent, skill, None))
    assert type(err.value) is Exception
    assert str(err.value) == f"ONNXSelectorProcessor must be used with a SkillSelector, got nav, {cls.__name__}"


# --------------------------------------------------------------------- init

@pytest.mark.parametrize("where", ["flat", "nested", "both"])
def test_init_loads_the_model_from_the_first_place_it_exists(tmp_path, factory, logs, where):
    ckpt = tmp_path / "ckpt"
    (ckpt / "root").mkdir(parents=True)
    flat, nested = str(ckpt / "root.onnx"), str(ckpt / "root" / "root.onnx")
    if where != "nested":
        identity_model(flat)
    if where != "flat":
        identity_model(nested)
    proc = make(tmp_path, model=None)

    path = nested if where == "nested" else flat
    assert proc.onnx_engine.model_path == path
    assert ("INFO", f"Loaded ONNX model for selector skill root from {path}") in logs()
    assert [c.get_skill_name() for c in proc.child_skill_processors] == list(CHILDREN)
    assert proc._is_initialized is True


@pytest.mark.parametrize("checkpoint", [True, False], ids=["model missing", "no checkpoint"])
def test_init_without_a_model_warns_once_and_still_creates_the_children(
        tmp_path, factory, logs, monkeypatch, checkpoint):
    looked = []
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(
        join=os.path.join, exists=lambda p: looked.append(p) or os.path.exists(p)))
    monkeypatch.setattr(tilmar, "os", fake_os)
    proc = make(tmp_path, model=None, checkpoint=checkpoint)

    ckpt = str(tmp_path / "ckpt")
    second = os.path.join(ckpt, "root", "root.onnx")
    if checkpoint:
        assert looked == [os.path.join(ckpt, "root.onnx"), second]
        assert looked == tilmar._model_candidates(proc.context.skill)
        assert logs() == [("WARNING", f"ONNX model not found at {second} for skill root")]
    else:
        assert looked == []
        assert logs() == [("WARNING", "No checkpoint URI found for skill root, cannot load ONNX model")]
    assert proc.onnx_engine is None
    assert [c.get_skill_name() for c in proc.child_skill_processors] == list(CHILDREN)
    assert proc._is_initialized is True


@pytest.mark.parametrize("failing", [None, "preparation", "action space"])
def test_model_preparation_problems_are_worked_around(tmp_path, factory, logs, monkeypatch, failing):
    proc = make(tmp_path, init=False)
    skill = proc.context.skill
    space = proc.action_space
    calls = []
    real = pavline.ensure_onnx_model_has_action_mask

    def ensure(*args, **kwargs):
        calls.append((args, kwargs))
        if failing == "preparation":
            raise RuntimeError("boom")
        return real(*args, **kwargs)

    if failing == "action space":
        def broken():
            raise ValueError("no space")
        skill.get_action_space, space = broken, None
    monkeypatch.setattr(pavline, "ensure_onnx_model_has_action_mask", ensure)
    run(proc.init())

    assert calls == [((str(tmp_path / "ckpt" / "root.onnx"),),
                      {"action_space": space, "skill": skill})]
    assert calls[0][1]["action_space"] is space
    warnings = [m for lvl, m in logs() if lvl == "WARNING"]
    assert warnings == (["Failed to ensure action_mask in ONNX model for selector root: boom"]
                        if failing == "preparation" else [])
    assert proc.onnx_engine is not None and proc._is_initialized


def test_a_corrupt_model_is_logged_then_fails_init_before_any_child(tmp_path, factory, logs):
    proc = make(tmp_path, init=False, model=lambda p: pathlib.Path(p).write_bytes(b"not a model"))
    with pytest.raises(Exception) as err:
        run(proc.init())
    assert logs()[-1] == ("ERROR", f"Failed to load ONNX model for selector skill root: {err.value}")
    assert factory == [] and proc.child_skill_processors == []


def test_children_are_created_concurrently_and_kept_in_child_order(tmp_path, monkeypatch):
    events = []
    delays = {"a": 0.03, "b": 0.01, "c": 0.0}

    async def create(context):
        name = context.skill.get_name()
        events.append(f"start {name}")
        await asyncio.sleep(delays[name])
        events.append(f"end {name}")
        return FakeChild(context)

    monkeypatch.setattr(molvend, "create_dremun", create)
    mgr = object()
    proc = make(tmp_path, network_mgr=mgr, ctx=dict(is_training=True, is_validating=True))

    assert events == ["start a", "start b", "start c", "end c", "end b", "end a"]
    children = proc.get_child_skill_processors()
    assert children is proc.child_skill_processors
    assert [c.get_skill_name() for c in children] == list(CHILDREN)
    for child, name in zip(children, CHILDREN):
        ctx = child.context
        assert ctx.skill is proc.context.agent.get_node_by_name(name)
        assert ctx.agent is proc.context.agent and ctx.network_mgr is mgr
        assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group) == (False, True, False)


@pytest.mark.parametrize("real_factory", [False, True])
def test_a_failing_child_fails_init_and_leaves_no_children(tmp_path, monkeypatch, real_factory):
    if real_factory:
        # b's model file is corrupt: the factory reports b as not created.
        (tmp_path / "bad").mkdir()
        (tmp_path / "bad" / "b.onnx").write_bytes(b"garbage")
        proc = make(tmp_path, init=False, child_checkpoints={"b": str(tmp_path / "bad")})
        with pytest.raises(RuntimeError, match="^Failed to create ONNX skill processor for b: "):
            run(proc.init())
    else:
        failure = RuntimeError("Failed to create ONNX skill processor for b: boom")

        async def create(context):
            if context.skill.get_name() == "b":
                raise failure
            return FakeChild(context)

        monkeypatch.setattr(molvend, "create_dremun", create)
        proc = make(tmp_path, init=False)
        with pytest.raises(RuntimeError) as err:
            run(proc.init())
        assert err.value is failure
    assert proc.child_skill_processors == []


# ------------------------------------------------------------- real trees

@pytest.fixture
def nested(tmp_path):
    """root chooses 2 (inner); inner chooses 0 (c). Leaves a, b, c, d answer
    0, 1, 3 and 2, all through real models and the real factory."""
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    fixed_model([0.0, 0.0, 5.0])(str(ckpt / "root.onnx"))
    fixed_model([5.0, 0.0])(str(ckpt / "inner.onnx"))
    leaves = {"a": 0, "b": 1, "c": 3, "d": 2}
    for name, choice in leaves.items():
        fixed_model(np.eye(4)[choice] * 5)(str(ckpt / f"{name}.onnx"))
    skills = [SkillSelector("root", children=["a", "b", "inner"], checkpoint_uri=str(ckpt)),
              SkillSelector("inner", children=["c", "d"], checkpoint_uri=str(ckpt)),
              *[Skill(n, S.Discrete(4), checkpoint_uri=str(ckpt)) for n in leaves]]
    agent = Agent([Sensor("x", shape=(3,))], skills)
    return run(molvend.create_dremun(SkillProcessorContext(agent, skills[0], None)))


def test_nested_selectors_build_the_whole_tree(nested):
    kinds = [type(c) for c in nested.child_skill_processors]
    assert kinds == [dremun.ONNXSkillProcessor, dremun.ONNXSkillProcessor, Selector]
    inner = nested.get_child_processor_by_name("inner")
    assert [c.get_skill_name() for c in inner.child_skill_processors] == ["c", "d"]
    assert all(c._is_initialized and c.onnx_engine is not None for c in inner.child_skill_processors)


def test_teacher_dicts_through_a_chain_of_selectors(nested):
    obs = np.zeros(3)
    inner = nested.child_skill_processors[2]
    assert run(nested._execute(obs)) == 3
    got = run(inner._execute(obs, return_as_teacher_dict=True))
    assert list(got.items()) == [("action", 3), ("top_selector_action", 0)]
    # Each level sets the entry after its child returned: the outer choice stays.
    got = run(nested._execute(obs, return_as_teacher_dict=True))
    assert list(got.items()) == [("action", 3), ("top_selector_action", 2)]


# ------------------------------------------------------------------ look-ups

def test_child_lookups(tmp_path, factory):
    proc = make(tmp_path, children=("a", "b", "a"))
    first, second, third = proc.child_skill_processors
    for index, want in [(0, first), (2, third), (-1, None), (3, None), (2 ** 70, None)]:
        assert proc.get_child_processor_by_index(index) is want
    assert proc.get_child_processor_by_name("a") is first
    assert proc.get_child_processor_by_name("b") is second
    assert proc.get_child_processor_by_name("missing") is None


@pytest.mark.parametrize("op, value", [
    ("get_child_processor_by_index", True), ("get_child_processor_by_index", 1.0),
    ("get_child_processor_by_index", "0"), ("get_child_processor_by_name", b"a"),
    ("get_child_processor_by_name", None), ("get_child_processor_by_name", 0),
])
def test_child_lookups_refuse_other_types(tmp_path, factory, op, value):
    proc = make(tmp_path)
    arg = "index" if op.endswith("index") else "name"
    expected = "int" if arg == "index" else "str"
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected "
                                        rf"{expected}, got {type(value).__name__}\)$"):
        getattr(proc, op)(value)


# ------------------------------------------------------------ the choice

class FlatEngine:
    """Answers 1-d float64 logits, as some exported models do."""

    def __init__(self, logits):
        self.logits = np.asarray(logits, np.float64)

    def get_action_dist_inputs(self, obs, action_mask=None):
        return self.logits


LOGITS = [
    # case, observation (the identity model's first logits), logits, mask, choice
    ("ties go to the first", [0.2, 1.5, 1.5], 3, None, 1),
    ("forbidden child gets the forbidden logit", [3.0, 1.0, 2.0], 3, [0, 1, 1], 2),
    ("2-d mask is flattened", [3.0, 1.0, 2.0], 3, [[0, 1, 1]], 2),
    ("all forbidden: uniform, first", [3.0, 1.0, 2.0], 3, [0, 0, 0], 0),
    ("allowed child wins however low", [3.0, -1e30, 2.0], 3, [0, 1, 0], 1),
    ("mask of another length is not applied", [5.0, 1.0, 1.0], 4, [0, 1, 1], 0),
    ("dictionary observation in insertion order", {"c": 3.0, "a": 1.0, "b": 2.0}, 3, [0, 1, 1], 2),
]


@pytest.mark.parametrize("engine", ["model (1, n)", "flat (n,) float64"])
@pytest.mark.parametrize("case, obs, n, mask, want", LOGITS, ids=[c[0] for c in LOGITS])
def test_selector_action(tmp_path, factory, engine, case, obs, n, mask, want):
    proc = make(tmp_path, model=lambda p: identity_model(p, n))
    if engine.startswith("flat"):
        values = list(obs.values()) if isinstance(obs, dict) else obs
        proc.onnx_engine = FlatEngine(values + [0.0] * (n - len(values)))
    sensors = {"observation": obs}
    if mask is not None:
        sensors["action_mask"] = np.asarray(mask, np.float64)
    # The simulator's mask plays no part in the choice.
    got = run(proc._get_selector_action(sensors, np.zeros(n)))
    assert type(got) is int and got == want


def _reordered():
    obs = collections.OrderedDict([("a", 3.0), ("b", 1.0), ("c", 2.0)])
    obs.move_to_end("a")        # iterates 1.0, 2.0, 3.0
    return obs


@pytest.mark.parametrize("obs", [
    pytest.param(np.array([1.0, 3.0, 2.0]), id="float64 array"),
    pytest.param(np.array([1, 3, 2]), id="int64 array"),
    pytest.param(_reordered(), id="mapping in its own order"),
])
def test_selector_action_takes_the_observation_as_given(tmp_path, factory, obs):
    proc = make(tmp_path)
    want = int(np.argmax(list(obs.values()) if isinstance(obs, dict) else obs))
    assert run(proc._get_selector_action({"observation": obs})) == want


@pytest.mark.parametrize("sensors, error", [
    ([("observation", [1.0, 2.0, 3.0])], TypeError),
    (None, TypeError),
    ({"action_mask": np.ones(3)}, KeyError),
])
def test_selector_action_refuses_bad_input(tmp_path, factory, sensors, error):
    proc = make(tmp_path)
    with pytest.raises(error):
        run(proc._get_selector_action(sensors))


def test_without_a_model_nothing_runs(tmp_path, factory):
    proc = make(tmp_path, model=None)
    sensed = []

    async def spy(*args):
        sensed.append(args)

    proc.process_sim_sensors = spy
    for step in (proc._execute(np.zeros(3)), proc._get_selector_action({"observation": [0.0]})):
        with pytest.raises(RuntimeError) as err:
            run(step)
        assert str(err.value) == NOT_LOADED
    assert sensed == [] and ran(proc) == []


# ---------------------------------------------------------------- the step

SIM = np.array([1.0, 3.0, 2.0])   # the identity model's logits: child 1 wins


@pytest.mark.parametrize("explore", [False, True])
@pytest.mark.parametrize("sim_mask", [None, np.zeros(3)], ids=["no sim mask", "all forbidden"])
def test_step_runs_the_chosen_child_on_the_raw_sensors(tmp_path, factory, explore, sim_mask):
    proc = make(tmp_path)
    got = run(proc._execute(SIM, sim_mask, explore, True, np.array([7]), False))
    assert got == "act-b" and ran(proc) == [1]
    call = proc.child_skill_processors[1].calls[0]
    assert call["sim_sensors"] is SIM and call["sim_action_mask"] is sim_mask
    assert (call["explore"], call["is_coordinated"], call["previous_action"],
            call["return_as_teacher_dict"]) == (False, False, None, False)
    assert not hasattr(proc, "previous_action")


def _record(seen, result):
    async def transform_action(self, obs, action):
        seen.append((obs, action))
        return result
    return transform_action


@pytest.mark.parametrize("result, child", [(("x", 2), 2), (1.0, 1), (np.int64(0), 0)])
def test_teacher_transform_decides_the_child(tmp_path, factory, result, child):
    seen = []
    proc = make(tmp_path, teacher=teacher(transform_action=_record(seen, result)))
    assert run(proc._execute(SIM)) == f"act-{CHILDREN[child]}"
    assert ran(proc) == [child]
    (obs, action), = seen
    assert action == 1 and type(action) is int and list(obs) == ["x"]


@pytest.mark.parametrize("result, error, match", [
    (-1, IndexError, "root"),
    (("x", -3), IndexError, "root"),
    (3, IndexError, None),
    (2**70, IndexError, "^cannot fit 'int' into an index-sized integer$"),
    (-2**70, IndexError, "^cannot fit 'int' into an index-sized integer$"),
    (None, TypeError, None),
    ("two", ValueError, None),
    (("x",), IndexError, None),
])
def test_teacher_transform_refusals_run_no_child(tmp_path, factory, result, error, match):
    proc = make(tmp_path, teacher=teacher(transform_action=_record([], result)))
    with pytest.raises(error, match=match):
        run(proc._execute(SIM))
    assert ran(proc) == []


def test_skill_group_step_answers_the_position_only(tmp_path, factory):
    proc = make(tmp_path, ctx=dict(for_skill_group=True),
                teacher=teacher(transform_action=_record([], ("x", 2.0))))
    got = run(proc._execute(SIM, return_as_teacher_dict=True))
    assert type(got) is int and got == 2 and ran(proc) == []


@pytest.mark.parametrize("child_result", ["plain", "dict"])
def test_teacher_dict(tmp_path, factory, child_result):
    proc = make(tmp_path)
    child = proc.child_skill_processors[1]
    if child_result == "dict":
        child.result = own = {"action": 4}
    got = run(proc._execute(SIM, return_as_teacher_dict=True))
    assert child.calls[0]["return_as_teacher_dict"] is True
    if child_result == "dict":
        assert got is own and got == {"action": 4, "top_selector_action": 1}
        return
    assert list(got) == ["action", "sensors_filtered", "kavio_obs", "top_selector_action"]
    assert got["action"] == "act-b" and got["top_selector_action"] == 1
    assert list(got["sensors_filtered"]) == ["observation", "action_mask"]
    np.testing.assert_array_equal(got["sensors_filtered"]["observation"], SIM)
    assert list(got["kavio_obs"]) == ["x"]


# ------------------------------------------------------------------- masks

@pytest.mark.parametrize("selector_mask, teacher_mask, aligned, combined", [
    ([1, 1, 0], [0, 1], [0, 1, 1], [0, 1, 0]),               # padded with ones
    ([1, 1, 1], [1, 0, 1, 0], [1, 0, 1], [1, 0, 1]),         # cut to the selector's length
    ([[0, 1], [1, 1]], [1, 1, 0, 1, 1], [1, 1, 0, 1], [0, 1, 0, 1]),
    ([0, 1, 1], None, [1, 1, 1], [0, 1, 1]),                 # the 5-choice no-action mask, cut
])
def test_selector_mask_combination(tmp_path, factory, monkeypatch, selector_mask, teacher_mask,
                                   aligned, combined):
    asked, combines = [], []
    real_combine = space_utils.combine_masks

    def selector(skill, previous_action):
        asked.append((skill, previous_action))
        return np.asarray(selector_mask)

    def combine(a, b):
        combines.append((a.tolist(), b.tolist()))
        return real_combine(a, b)

    async def compute_action_mask(self, obs, previous_action):
        return None if teacher_mask is None else np.asarray(teacher_mask)

    monkeypatch.setattr(space_utils, "compute_selector_action_mask", selector)
    monkeypatch.setattr(space_utils, "combine_masks", combine)
    proc = make(tmp_path, action_space=S.Discrete(5),
                teacher=teacher(compute_action_mask=compute_action_mask))
    got = run(proc.compute_action_mask({"x": SIM}, np.zeros(3), "prev"))

    assert asked == [(proc.context.skill, "prev")]
    assert combines == [(np.ravel(selector_mask).tolist(), aligned)]
    assert got.dtype == np.float64 and got.ravel().tolist() == combined


def test_the_mask_is_computed_twice_and_the_second_is_kept(tmp_path, factory):
    masks = [np.array([1, 1, 1]), np.array([0, 0, 1])]
    seen = []

    async def compute_action_mask(self, obs, previous_action):
        seen.append(previous_action)
        return masks[len(seen) - 1]

    proc = make(tmp_path, teacher=teacher(compute_action_mask=compute_action_mask))
    sensors, _ = run(proc.process_sim_sensors(SIM, None, "prev"))
    assert seen == ["prev", "prev"]
    assert sensors["action_mask"].ravel().tolist() == [0, 0, 1]
    seen.clear()
    assert run(proc._execute(SIM)) == "act-c" and len(seen) == 2


# ----------------------------------------------------- process_action, reset

@pytest.mark.parametrize("with_teacher", [False, True])
def test_process_action_runs_the_child_at_the_processed_position(tmp_path, factory, with_teacher):
    async def shift(self, obs, action):
        return action + 1

    proc = make(tmp_path, teacher=teacher(transform_action=shift) if with_teacher else None)
    mask = np.ones(2)
    got = run(proc.process_action(SIM, {"x": SIM}, 1, mask))
    want = 2 if with_teacher else 1
    assert got == (f"act-{CHILDREN[want]}", want) and ran(proc) == [want]
    call = proc.child_skill_processors[want].calls[0]
    assert call["sim_sensors"] is SIM and call["sim_action_mask"] is mask
    assert (call["explore"], call["is_coordinated"], call["previous_action"],
            call["return_as_teacher_dict"]) == (False, False, None, False)
    assert getattr(proc, "previous_action", None) == (2 if with_teacher else None)


@pytest.mark.parametrize("action, error, match", [
    (-1, IndexError, "root"),
    (3, IndexError, "^list index out of range$"),
    (2**70, IndexError, "^cannot fit 'int' into an index-sized integer$"),
    (-2**70, IndexError, "^cannot fit 'int' into an index-sized integer$"),
    (1.0, TypeError, "^list indices must be integers or slices, not float$"),
])
def test_process_action_refuses_a_position_the_list_does_not_hold(tmp_path, factory, action,
                                                                   error, match):
    proc = make(tmp_path)
    with pytest.raises(error, match=match):
        run(proc.process_action(SIM, {"x": SIM}, action))
    assert ran(proc) == []


@pytest.fixture
def reset_tree(tmp_path, factory, monkeypatch):
    proc = make(tmp_path)
    events = []
    for child, delay in zip(proc.child_skill_processors, (0.02, 0.01, 0.0)):
        child.events, child.reset_delay = events, delay

    async def base_reset(self):
        events.append(f"base {self.get_skill_name()}")

    monkeypatch.setattr(corvel.BaseSkillProcessor, "reset", base_reset)
    return proc, events


def test_reset_resets_children_concurrently_then_itself(reset_tree):
    proc, events = reset_tree
    assert run(proc.reset()) is None
    assert events == ["start a", "start b", "start c", "end c", "end b", "end a", "base root"]


def test_a_failing_child_reset_propagates_and_skips_the_selector_reset(reset_tree):
    proc, events = reset_tree
    failure = ValueError("reset failed")
    proc.child_skill_processors[2].reset_error = failure

    async def main():
        with pytest.raises(ValueError) as err:
            await proc.reset()
        assert err.value is failure
        await asyncio.sleep(0.05)   # the siblings were not cancelled

    run(main())
    assert "base root" not in events
    assert {"end a", "end b"} <= set(events)

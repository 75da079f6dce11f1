"""Our own operations are run directly (no awaitable object between them)
only while the processor's look-up still finds our original: a patch on the
class or the instance, or a subclass, sees every call, and the step's result
is the same either way."""
import asyncio

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill, SkillSelector
from kavio_core.agent.skill.skill_teacher import SkillTeacher

from kavio_inference import corvel, dremun, tilmar
from kavio_inference.kestin import InferenceEngine
from onnx_models import mlp


class MaskingTeacher(SkillTeacher):
    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 0, 1], np.int8)  # fits both the selector's 3 children and Discrete(3)


def agent(tmp_path, outputs=("action_dist_inputs", "vf_preds")):
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir(parents=True)
    for i, name in enumerate(("root", "a", "b", "c")):
        mlp(str(ckpt / f"{name}.onnx"), obs_dim=3, n_out=3, hidden=(5,), seed=i, outputs=outputs)
    root = SkillSelector("root", None, children=["a", "b", "c"], teacher=MaskingTeacher,
                         checkpoint_uri=str(ckpt))
    kids = [Skill(n, S.Discrete(3), teacher=MaskingTeacher, checkpoint_uri=str(ckpt))
            for n in "abc"]
    return Agent([Sensor("x", shape=(3,))], [root, *kids])


OBSERVATIONS = [{"x": np.array(v, np.float32)}
                for v in ([0.3, -1.2, 0.8], [2.0, 0.1, -0.5], [-1.0, -1.0, 1.5], [0.0, 0.9, 0.2])]


def run_steps(tmp_path, change=None, outputs=("action_dist_inputs", "vf_preds")):
    async def main():
        engine = InferenceEngine()
        await engine.load_agent(agent(tmp_path, outputs))
        await engine.package()
        seen = change(engine) if change else None
        actions = [await engine.execute(obs) for obs in OBSERVATIONS]
        return actions, seen
    return asyncio.run(main())


# (class, operation, which processors of the tree it is patched on, calls per
# step). A step runs the root and one child; the root computes its mask twice
# (in the base sensor processing and in its own), and its sensor processing
# calls the base one, which a patch on the base class therefore also sees.
OPERATIONS = [
    (tilmar.ONNXSelectorProcessor, "process_sim_sensors", "root", 1),
    (tilmar.ONNXSelectorProcessor, "compute_action_mask", "root", 2),
    (tilmar.ONNXSelectorProcessor, "_get_selector_action", "root", 1),
    (tilmar.ONNXSelectorProcessor, "_execute", "root", 1),
    (corvel.BaseSkillProcessor, "compute_action_mask", "child", 1),
    (corvel.BaseSkillProcessor, "process_sim_sensors", "child", 1),
    (corvel.BaseSkillProcessor, "process_action", "child", 1),
    (dremun.ONNXSkillProcessor, "_execute", "child", 1),
]


def spying(original, calls):
    async def spy(self, *args, **kwargs):
        calls.append(type(self).__name__)
        return await original(self, *args, **kwargs)
    return spy


def on_class(cls, name):
    def change(engine):
        calls = []
        setattr(cls, name, spying(getattr(cls, name), calls))
        return calls
    return change


def processors(engine, where):
    root = engine.skill_processor
    return [root] if where == "root" else root.child_skill_processors


def on_instances(name, where):
    def change(engine):
        calls = []
        for proc in processors(engine, where):
            async def spy(*args, _bound=getattr(proc, name), **kwargs):
                calls.append("instance")
                return await _bound(*args, **kwargs)
            setattr(proc, name, spy)
        return calls
    return change


def by_subclass(name, where, objects=None, spy=None):
    """Moves each object (the processors at `where`, or `objects(engine)`) to
    a subclass of its class whose `name` records its calls."""
    def change(engine):
        calls = []
        for obj in (objects or (lambda e: processors(e, where)))(engine):
            own = type(obj)
            obj.__class__ = type("Sub" + own.__name__, (own,),
                                 {name: (spy or spying)(getattr(own, name), calls)})
        return calls
    return change


@pytest.mark.parametrize("how", ["class", "instance", "subclass"])
@pytest.mark.parametrize("cls,name,where,per_step", OPERATIONS,
                         ids=lambda x: getattr(x, "__name__", str(x)))
def test_a_replaced_operation_sees_every_call_and_the_step_is_unchanged(
        tmp_path, cls, name, where, per_step, how):
    expected, _ = run_steps(tmp_path / "plain")
    original = cls.__dict__[name]
    try:
        change = {"class": lambda: on_class(cls, name),
                  "instance": lambda: on_instances(name, where),
                  "subclass": lambda: by_subclass(name, where)}[how]()
        actions, calls = run_steps(tmp_path / "changed", change)
    finally:
        setattr(cls, name, original)
    assert actions == expected
    if how == "class" and cls is corvel.BaseSkillProcessor and name == "process_sim_sensors":
        per_step = 2  # the root's call of the base version too
    assert len(calls) == per_step * len(OBSERVATIONS), calls


# The model run: the processors call into the engine's compiled run only while
# its class, `infer` and `get_action_dist_inputs` are still ours. A replacement
# on the class, on an engine or through a subclass of the engine sees every
# run (the root's and the chosen child's), and the actions are the same.
def sync_spying(original, calls):
    def spy(self, *args, **kwargs):
        calls.append(type(self).__name__)
        return original(self, *args, **kwargs)
    return spy


def engines(engine):
    root = engine.skill_processor
    return [root.onnx_engine] + [c.onnx_engine for c in root.child_skill_processors]


def engine_on_instances(name):
    def change(engine):
        calls = []
        for e in engines(engine):
            def spy(*args, _bound=getattr(e, name), **kwargs):
                calls.append("instance")
                return _bound(*args, **kwargs)
            setattr(e, name, spy)
        return calls
    return change


@pytest.mark.parametrize("how", ["class", "instance", "subclass"])
@pytest.mark.parametrize("name", ["infer", "get_action_dist_inputs"])
def test_a_replaced_engine_run_sees_every_run_and_the_step_is_unchanged(tmp_path, name, how):
    from kavio_inference.sorvat import ONNXInferenceEngine
    expected, _ = run_steps(tmp_path / "plain")
    original = ONNXInferenceEngine.__dict__[name]
    try:
        def on_engine_class(engine):
            calls = []
            setattr(ONNXInferenceEngine, name, sync_spying(original, calls))
            return calls
        change = {"class": on_engine_class, "instance": engine_on_instances(name),
                  "subclass": by_subclass(name, None, engines, sync_spying)}[how]
        actions, calls = run_steps(tmp_path / "changed", change)
    finally:
        setattr(ONNXInferenceEngine, name, original)
    assert actions == expected
    assert len(calls) == 2 * len(OBSERVATIONS), calls  # the root's run and the child's


@pytest.mark.parametrize("outputs", [("action_dist_inputs", "vf_preds"),
                                     ("vf_preds", "action_dist_inputs"), ("scores", "value")],
                         ids=["named", "second", "unnamed"])
def test_the_direct_run_hands_back_the_output_the_mapping_would(tmp_path, outputs):
    # Whichever output carries the name (or none does), the step that skips the
    # mapping acts as the one that reads it from `infer`'s mapping.
    expected, calls = run_steps(tmp_path / "mapping", engine_on_instances("infer"), outputs)
    assert len(calls) == 2 * len(OBSERVATIONS)
    actions, _ = run_steps(tmp_path / "direct", None, outputs)
    assert actions == expected


"""Work left suspended and dropped is freed by the garbage collector, with
everything it holds: processors, engines, their model sessions.

Each case leaves real steps suspended (a teacher waits on a future that never
completes), drops every reference the test holds, and checks through weak
references that nothing survives `gc.collect()`.
"""
import asyncio
import gc
import sys
import weakref

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill, SkillSelector
from kavio_core.agent.skill.skill_teacher import SkillTeacher

from kavio_inference.kestin import InferenceEngine
from onnx_models import mlp

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "bridge"))
from test_bridge_leaks import heap_in_use  # noqa: E402


class Stall:
    """Where work waits: a future of the loop the test runs, awaited by the
    operation named in `stage`."""
    future = None
    stage = "execute"


class StallingTeacher(SkillTeacher):
    async def filtered_sensor_space(self):
        if Stall.stage == "package":
            await Stall.future
        return []

    async def compute_action_mask(self, kavio_obs, previous_action):
        if Stall.stage == "execute":
            await Stall.future


class StallingAgent(Agent):
    async def init(self):
        if Stall.stage == "load_agent":
            await Stall.future
        await super().init()


def selector_agent(tmp_path):
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir(exist_ok=True)
    for name, n in (("root", 2), ("a", 3), ("b", 3)):
        if not (ckpt / f"{name}.onnx").exists():
            mlp(str(ckpt / f"{name}.onnx"), obs_dim=2, n_out=n, hidden=(4,))
    root = SkillSelector("root", None, children=["a", "b"], teacher=StallingTeacher,
                         checkpoint_uri=str(ckpt))
    kids = [Skill(name, S.Discrete(3), checkpoint_uri=str(ckpt)) for name in "ab"]
    return StallingAgent([Sensor("x", shape=(2,))], [root, *kids])


OBS = {"x": np.zeros(2, np.float32)}


async def packaged(tmp_path):
    engine = InferenceEngine()
    await engine.load_agent(selector_agent(tmp_path))
    await engine.package()
    return engine


def test_steps_suspended_in_a_cycle_through_their_processor_are_freed(tmp_path):
    loop = asyncio.new_event_loop()
    try:
        Stall.future = loop.create_future()
        engine = loop.run_until_complete(packaged(tmp_path))
        proc = engine.skill_processor
        refs = [weakref.ref(engine), weakref.ref(proc),
                *(weakref.ref(c) for c in proc.child_skill_processors),
                weakref.ref(proc.onnx_engine.session)]
        proc.pending = proc._execute(OBS)  # reachable only from its own processor
        assert proc.pending.send(None) is Stall.future
        refs.append(weakref.ref(proc.pending))
        del engine, proc
        gc.collect()
        assert [r() for r in refs] == [None] * len(refs)
    finally:
        Stall.future = None
        loop.close()


@pytest.mark.parametrize("stage", ["load_agent", "package", "execute"])
def test_an_engine_whose_operation_was_abandoned_with_its_loop_is_freed(tmp_path, stage):
    """The host closes its loop while an operation waits; the task is dropped."""
    selector_agent(tmp_path)  # models on disk before any loop exists
    refs = []
    Stall.stage = stage

    async def host():
        Stall.future = asyncio.get_running_loop().create_future()
        engine = InferenceEngine()
        refs.append(weakref.ref(engine))
        await engine.load_agent(selector_agent(tmp_path))
        await engine.package()
        refs.append(weakref.ref(engine.skill_processor))
        refs.append(weakref.ref(engine.skill_processor.onnx_engine.session))
        await engine.execute(OBS)

    loop = asyncio.new_event_loop()
    task = loop.create_task(host())
    loop.run_until_complete(asyncio.sleep(0.05))
    assert not task.done()
    loop.close()
    del task, loop
    Stall.future, Stall.stage = None, "execute"
    gc.collect()
    assert refs and [r() for r in refs] == [None] * len(refs)


class Observation(dict):
    pass


def test_dropping_suspended_steps_in_cycles_keeps_memory_flat(tmp_path):
    loop = asyncio.new_event_loop()
    try:
        Stall.future = loop.create_future()
        engine = loop.run_until_complete(packaged(tmp_path))
        proc = engine.skill_processor

        def rounds(n):
            for i in range(n):
                # A cycle through the suspended step: observation -> step -> observation.
                Stall.future = loop.create_future()
                obs = Observation(OBS)
                obs.step = proc._execute(obs)
                obs.step.send(None)
                if i % 10_000 == 0:
                    gc.collect()
            gc.collect()

        rounds(10_000)
        blocks, heap = sys.getallocatedblocks(), heap_in_use() if heap_in_use else 0
        rounds(100_000)
        assert sys.getallocatedblocks() - blocks < 2_000
        if heap_in_use:
            assert heap_in_use() - heap < 800_000
    finally:
        Stall.future = None
        loop.close()


# ------------------------------------------- with an operation replaced by a user

def forwarding(cls, name):
    """What a user writes to wrap an operation: a plain function that forwards."""
    original = getattr(cls, name)
    return lambda self, *args, **kwargs: original(self, *args, **kwargs)


def replace_on_base(proc, patches):
    from kavio_inference.corvel import BaseSkillProcessor
    patches.append((BaseSkillProcessor, "process_sim_sensors",
                    BaseSkillProcessor.__dict__["process_sim_sensors"]))
    BaseSkillProcessor.process_sim_sensors = forwarding(BaseSkillProcessor, "process_sim_sensors")


def replace_on_class(proc, patches):
    cls = type(proc)
    patches.append((cls, "process_sim_sensors", cls.__dict__.get("process_sim_sensors")))
    cls.process_sim_sensors = forwarding(cls, "process_sim_sensors")


def replace_on_instance(proc, patches):
    original = type(proc).process_sim_sensors
    proc.process_sim_sensors = lambda *args, **kwargs: original(proc, *args, **kwargs)


def replace_in_subclass(proc, patches):
    class Sub(type(proc)):
        async def process_sim_sensors(self, *args, **kwargs):
            return await super().process_sim_sensors(*args, **kwargs)
    proc.__class__ = Sub


REPLACED = {"on the base class": replace_on_base, "on the module's class": replace_on_class,
            "on the instance": replace_on_instance, "through a subclass": replace_in_subclass}


@pytest.mark.parametrize("cycle", ["through self", "through an argument"])
@pytest.mark.parametrize("replace", REPLACED.values(), ids=REPLACED.keys())
def test_suspended_steps_are_freed_with_an_operation_replaced(tmp_path, replace, cycle):
    loop = asyncio.new_event_loop()
    patches = []
    try:
        Stall.future = loop.create_future()
        engine = loop.run_until_complete(packaged(tmp_path))
        proc = engine.skill_processor
        replace(proc, patches)
        steps = []
        for _ in range(50):
            Stall.future = loop.create_future()
            obs = Observation(OBS)
            step = proc._execute(obs)
            if cycle == "through self":
                proc.pending = step
            else:
                obs.step = step
            assert step.send(None) is Stall.future
            steps.append(weakref.ref(step))
        refs = [weakref.ref(engine), weakref.ref(proc), *steps]
        del engine, proc, obs, step
        gc.collect()
        assert [r() for r in refs] == [None] * len(refs)
    finally:
        for cls, name, original in patches:
            if original is None:
                delattr(cls, name)
            else:
                setattr(cls, name, original)
        Stall.future = None
        loop.close()


def test_memory_stays_flat_with_an_operation_replaced(tmp_path):
    from kavio_inference.corvel import BaseSkillProcessor
    original = BaseSkillProcessor.__dict__["process_sim_sensors"]
    BaseSkillProcessor.process_sim_sensors = forwarding(BaseSkillProcessor, "process_sim_sensors")
    try:
        test_dropping_suspended_steps_in_cycles_keeps_memory_flat(tmp_path)
    finally:
        BaseSkillProcessor.process_sim_sensors = original

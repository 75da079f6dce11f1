"""create_dremun: which processor serves which skill, and the guarded build."""
import asyncio
import logging

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import (Skill, SkillCoordinatedPopulation, SkillCoordinatedSet,
                                          SkillSelector)
from kavio_core.agent.skill.skill_teacher import SkillController
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext

from kavio_inference import dremun, molvend, tilmar
from onnx_models import mlp

run = asyncio.run
LOGGER = "kavio_inference.molvend"
SUCCESS = "Successfully created and initialized skill processor for: s"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def fakes(monkeypatch, logs):
    """Replaces both concrete processor classes with recording fakes; returns
    them by kind. A fake notes the factory's log as it was when its init ran."""
    made = {}
    for kind, module, attr in [("skill", dremun, "ONNXSkillProcessor"),
                               ("selector", tilmar, "ONNXSelectorProcessor")]:
        class Fake:
            instances = []
            fail_in = None       # "constructor" or "init"
            failure = None

            def __init__(self, *args, **kwargs):
                type(self).instances.append(self)
                self.args, self.kwargs = args, kwargs
                if self.fail_in == "constructor":
                    raise self.failure

            async def init(self):
                await asyncio.sleep(0)
                self.log_at_init = logs()
                if self.fail_in == "init":
                    raise self.failure

        Fake.__name__ = f"Fake_{attr}"
        monkeypatch.setattr(module, attr, Fake)
        made[kind] = Fake
    return made


def context(skill):
    return SkillProcessorContext(None, skill, None)


class OddSkill:
    """None of the skill classes."""

    def __init__(self, controller=False):
        self.controller = controller

    def is_controller(self):
        if isinstance(self.controller, BaseException):
            raise self.controller
        return self.controller

    def get_name(self):
        return "s"


class CustomSkill(Skill):
    pass


D2 = S.Discrete(2)
BRANCHES = [
    ("selector controller", SkillSelector, True, "selector",
     "Creating ONNXSelectorProcessor for selector controller: s"),
    ("controller", Skill, True, "skill", "Creating ONNXSkillProcessor for controller: s"),
    ("coordinated set controller", SkillCoordinatedSet, True, "skill",
     "Creating ONNXSkillProcessor for controller: s"),
    ("coordinated population controller", SkillCoordinatedPopulation, True, "skill",
     "Creating ONNXSkillProcessor for controller: s"),
    ("controller of no skill class", OddSkill, True, "skill",
     "Creating ONNXSkillProcessor for controller: s"),
    ("selector", SkillSelector, False, "selector", "Creating ONNXSelectorProcessor for selector: s"),
    ("skill", Skill, False, "skill", "Creating ONNXSkillProcessor for skill: s"),
    ("skill subclass", CustomSkill, False, "skill", "Creating ONNXSkillProcessor for skill: s"),
]


def make_skill(cls, controller):
    if cls is OddSkill:
        return OddSkill(controller)
    return cls("s", D2, controller=SkillController if controller else None)


@pytest.mark.parametrize("case, cls, controller, kind, message", BRANCHES,
                         ids=[b[0] for b in BRANCHES])
def test_each_kind_gets_its_processor_initialised(fakes, logs, case, cls, controller, kind,
                                                  message):
    ctx = context(make_skill(cls, controller))
    proc = run(molvend.create_dremun(ctx))

    other = fakes["selector" if kind == "skill" else "skill"]
    assert type(proc) is fakes[kind] and fakes[kind].instances == [proc] and other.instances == []
    assert proc.args == (ctx,) and proc.kwargs == {}
    # The success line comes only after init completed.
    assert proc.log_at_init == [("INFO", message)]
    assert logs() == [("INFO", message), ("INFO", SUCCESS)]


@pytest.mark.parametrize("skill, error, message", [
    (SkillCoordinatedSet("s", D2), NotImplementedError,
     "ONNX inference for SkillCoordinatedSet is not yet implemented. Skill: s"),
    (SkillCoordinatedPopulation("s", D2), NotImplementedError,
     "ONNX inference for SkillCoordinatedPopulation is not yet implemented. Skill: s"),
    (OddSkill(), ValueError, "Unsupported skill type for ONNX inference: OddSkill. Skill: s"),
    (OddSkill(controller=KeyError("asked")), KeyError, "'asked'"),
], ids=["coordinated set", "coordinated population", "no skill class", "is_controller fails"])
def test_unsupported_kinds_are_refused_without_logging(fakes, logs, skill, error, message):
    with pytest.raises(error) as err:
        run(molvend.create_dremun(context(skill)))
    assert type(err.value) is error and str(err.value) == message
    assert logs() == []
    assert fakes["skill"].instances == fakes["selector"].instances == []


@pytest.mark.parametrize("fail_in, failure", [
    ("init", FileNotFoundError("ONNX model not found at: ckpt/s.onnx")),
    ("constructor", ValueError("bad context")),
])
def test_a_failed_build_is_logged_and_wrapped(fakes, logs, fail_in, failure):
    fakes["skill"].fail_in, fakes["skill"].failure = fail_in, failure
    with pytest.raises(RuntimeError) as err:
        run(molvend.create_dremun(context(Skill("s", D2))))
    assert type(err.value) is RuntimeError
    assert str(err.value) == f"Failed to create ONNX skill processor for s: {failure}"
    assert err.value.__cause__ is failure
    assert logs() == [("INFO", "Creating ONNXSkillProcessor for skill: s"),
                      ("ERROR", f"Failed to create skill processor for s: {failure}")]


class Stop(BaseException):
    pass


@pytest.mark.parametrize("how", ["cancelled", "non-ordinary exception"])
def test_cancellation_and_non_ordinary_exceptions_pass_unwrapped(fakes, logs, how):
    started = []
    stop = Stop()

    async def init(self):
        started.append(self)
        if how == "cancelled":
            await asyncio.Event().wait()
        raise stop

    fakes["skill"].init = init

    async def main():
        task = asyncio.ensure_future(molvend.create_dremun(context(Skill("s", D2))))
        while not started:
            await asyncio.sleep(0)
        if how == "cancelled":
            task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError if how == "cancelled" else Stop) as err:
        run(main())
    if how != "cancelled":
        assert err.value is stop
    assert logs() == [("INFO", "Creating ONNXSkillProcessor for skill: s")]


def test_real_processors_are_new_on_each_call_and_the_class_is_looked_up_each_time(
        tmp_path, monkeypatch, logs):
    mlp(tmp_path / "s.onnx", obs_dim=2, n_out=2, hidden=())
    skill = Skill("s", D2, checkpoint_uri=str(tmp_path))
    agent = Agent([Sensor("x", shape=(2,))], [skill])
    ctx = SkillProcessorContext(agent, skill, None)

    first = run(molvend.create_dremun(ctx))
    second = run(molvend.create_dremun(context=ctx))
    assert first is not second
    for proc in (first, second):
        assert type(proc) is dremun.ONNXSkillProcessor and proc.context is ctx
        assert proc._is_initialized is True and proc.onnx_engine is not None
    assert run(first._execute(np.zeros(2))) in (0, 1)

    class Replacement:
        def __init__(self, context):
            self.context = context

        async def init(self):
            pass

    monkeypatch.setattr(dremun, "ONNXSkillProcessor", Replacement)
    assert type(run(molvend.create_dremun(ctx))) is Replacement


def test_a_failed_build_holds_on_to_nothing(fakes):
    import gc
    import weakref
    class DiskError(OSError):  # weak-referenceable, unlike the built-in
        pass

    fakes["skill"].fail_in, fakes["skill"].failure = "init", DiskError("disk")
    with pytest.raises(RuntimeError) as err:
        run(molvend.create_dremun(context(Skill("s", D2))))
    processor = weakref.ref(fakes["skill"].instances.pop())
    cause = weakref.ref(err.value.__cause__)
    fakes["skill"].failure = None
    assert err.value.__context__ is err.value.__cause__ and err.value.__suppress_context__
    del err
    gc.collect()
    assert processor() is None and cause() is None


def test_module_function_argument_errors_count_no_self():
    with pytest.raises(TypeError, match=r"create_dremun\(\) takes 1 positional argument but 2 were given"):
        molvend.create_dremun(1, 2)

"""The step trace and flight recorder (InferenceEngine.start_trace/stop_trace,
kavio_inference.trace) and the kavio-trace command."""
import asyncio
import inspect
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill, SkillSelector
from kavio_core.agent.skill.skill_teacher import SkillController, SkillTeacher
from kavio_inference import sorvat, trace
from kavio_inference.kestin import InferenceEngine
from onnx_models import mlp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Observations of the one sensor x (unbounded: fed to the models as it is).
# The selector's model is the identity, so the largest entry picks the child:
# gear, push, hold.
STEPS = [[3.0, 0.5, -1.0], [0.2, 2.0, 0.1], [0.0, 0.3, 4.0], [1.5, -0.5, 0.2], [-1.0, 0.4, 0.3]]


class GearTeacher(SkillTeacher):
    """Answers the same array object every step (the test changes it in
    place), and raises `fail` when it is set."""
    mask = np.array([1, 1, 1], np.int8)
    fail = None

    async def compute_action_mask(self, obs, previous_action):
        if GearTeacher.fail is not None:
            raise GearTeacher.fail
        return GearTeacher.mask


class Hold(SkillController):
    async def compute_action(self, obs, previous_action):
        return 1


@pytest.fixture(autouse=True)
def fresh_teacher():
    GearTeacher.mask = np.array([1, 1, 1], np.int8)
    GearTeacher.fail = None
    yield
    GearTeacher.fail = None


def write_models(folder):
    os.makedirs(folder, exist_ok=True)
    mlp(os.path.join(folder, "pick.onnx"), obs_dim=3, n_out=3, hidden=(),
        weights=[(np.eye(3), np.zeros(3))])
    mlp(os.path.join(folder, "gear.onnx"), obs_dim=3, n_out=3, hidden=(6,), seed=1)
    mlp(os.path.join(folder, "push.onnx"), obs_dim=3, n_out=4, hidden=(6,), seed=2)


def make_agent(folder, top):
    """A selector `pick` over a Discrete(3) skill with a masking teacher
    (`gear`), a Box(2) skill (`push`) and a controller (`hold`); `top` is the
    skill packaged."""
    skills = [
        SkillSelector("pick", children=["gear", "push", "hold"], checkpoint_uri=folder),
        Skill("gear", S.Discrete(3), teacher=GearTeacher, checkpoint_uri=folder),
        Skill("push", S.Box(-2.0, 2.0, shape=(2,)), checkpoint_uri=folder),
        Skill("hold", S.Discrete(2), controller=Hold),
    ]
    return Agent([Sensor("x", shape=(3,))], skills, top, id="trial")


async def packaged(folder, top):
    engine = InferenceEngine()
    await engine.load_agent(make_agent(folder, top))
    await engine.package()
    return engine


def processors(engine):
    out, todo = {}, [engine.skill_processor]
    while todo:
        p = todo.pop()
        out[p.get_skill_name()] = p
        todo += getattr(p, "child_skill_processors", [])
    return out


def run(coro):
    return asyncio.run(coro)


def equal(a, b):
    """Same value and the same kind of container (arrays by value and dtype)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and np.array_equal(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(equal(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(equal, a, b))
    return a == b and (a is None) == (b is None)


# -------------------------------------------------------------- the records

@pytest.mark.parametrize("top, visited", [
    ("gear", [["gear"]] * 5),
    ("hold", [["hold"]] * 5),
    ("pick", [["pick", "gear"], ["pick", "push"], ["pick", "hold"], ["pick", "gear"], ["pick", "push"]]),
])
def test_each_record_is_what_the_models_saw_and_gave_and_changes_no_action(tmp_path, monkeypatch,
                                                                           top, visited):
    write_models(tmp_path)
    runs = []  # every model run: (engine, observation, mask, output), copied by the spy
    original = sorvat.ONNXInferenceEngine.get_action_dist_inputs

    def spy(self, observation, action_mask=None):
        output = original(self, observation, action_mask)
        runs.append((self, np.array(observation), None if action_mask is None else np.array(action_mask),
                     np.array(output)))
        return output

    async def steps():
        plain, traced = await packaged(tmp_path, top), await packaged(tmp_path, top)
        monkeypatch.setattr(sorvat.ONNXInferenceEngine, "get_action_dist_inputs", spy)
        traced.start_trace()
        per_step = []
        for i, x in enumerate(STEPS):
            GearTeacher.mask = np.array([1, int(i % 2 == 0), 1], np.int8)
            plain_action = await plain.execute({"x": np.array(x, np.float32)})
            runs.clear()  # the traced engine's runs only
            action = await traced.execute({"x": np.array(x, np.float32)})
            per_step.append((action, plain_action, list(runs)))
        return traced.stop_trace(), processors(traced), per_step

    recorded, by_name, per_step = run(steps())
    assert len(recorded) == len(STEPS) and recorded.meta["steps"] == len(STEPS)
    for i, (record, (action, plain_action, model_runs)) in enumerate(zip(recorded, per_step)):
        assert record["step"] == i and record["error"] is None
        assert equal(action, plain_action)  # tracing changes no action
        assert equal(record["action"], action)
        assert [s["skill"] for s in record["skills"]] == visited[i]
        for skill, child in zip(record["skills"], visited[i][1:] + [None]):
            assert skill["choice"] == (child if skill["skill"] == "pick" else None)
            assert equal(skill["action"], action)  # a selector hands on its child's action
            assert skill["ns"] > 0
        learned = [s for s in record["skills"] if s["skill"] != "hold"]
        assert len(learned) == len(model_runs)
        for skill, (engine, observation, mask, output) in zip(learned, model_runs):
            assert engine is by_name[skill["skill"]].onnx_engine
            assert equal(skill["observation"], observation) and observation.dtype == np.float32
            assert equal(skill["mask"], mask)
            assert equal(skill["output"], output)
        for skill in record["skills"]:
            if skill["skill"] == "hold":
                assert skill["observation"] is skill["mask"] is skill["output"] is None
    # The teacher's mask reached the gear model as fed: its middle entry
    # forbidden on every odd step.
    gear_masks = [s["mask"].tolist() for r in recorded for s in r["skills"] if s["skill"] == "gear"]
    if top == "gear":
        assert gear_masks == [[1, 1, 1], [1, 0, 1], [1, 1, 1], [1, 0, 1], [1, 1, 1]]


def test_records_are_copies_nothing_later_changes(tmp_path):
    """The host changing a returned action or its observation, the teacher
    changing its mask array in place and later steps leave the records as
    they were when taken."""
    write_models(tmp_path)

    def copied(record):
        return {**record, "action": trace._copy_action(record["action"]),
                "skills": [{k: trace._copy_action(v) for k, v in s.items()} for s in record["skills"]]}

    async def steps():
        engine = await packaged(tmp_path, "pick")
        engine.start_trace()
        x = np.array(STEPS[0], np.float32)  # picks gear, its teacher's mask all allowed
        await engine.execute({"x": x})
        pushed = await engine.execute({"x": np.array(STEPS[1], np.float32)})  # a Box action
        kept = [copied(r) for r in engine._kavio_trace.trace()]
        pushed += 100.0          # the host changes the action it was given
        x[:] = 7.0               # and the array it observed
        GearTeacher.mask[:] = 0  # the teacher changes its mask array in place
        for obs in STEPS:
            await engine.execute({"x": np.array(obs, np.float32)})
        return engine.stop_trace(), kept

    recorded, kept = run(steps())
    for record, before in zip(recorded, kept):
        assert equal(record, before)
    gear = [s for r in recorded for s in r["skills"] if s["skill"] == "gear"]
    assert gear[0]["mask"].tolist() == [1, 1, 1] and gear[-1]["mask"].tolist() == [0, 0, 0]
    # Every field of a record is its own object, though a selector and its
    # child returned the same action: changing one changes no other.
    record = recorded[1]
    record["action"] += 1.0
    pick, push = record["skills"]
    assert equal(pick["action"], push["action"]) and not equal(record["action"], push["action"])


def test_the_ring_keeps_the_last_steps_and_counts_all(tmp_path):
    write_models(tmp_path)

    async def steps():
        engine = await packaged(tmp_path, "gear")
        engine.start_trace(capacity=3)
        for i in range(10):
            await engine.execute({"x": np.array(STEPS[i % 5], np.float32)})
        return engine.stop_trace()

    recorded = run(steps())
    assert len(recorded) == 3 and [r["step"] for r in recorded] == [7, 8, 9]
    assert recorded.meta["steps"] == 10 and recorded.meta["capacity"] == 3


def test_off_leaves_nothing_behind_and_stop_restores_what_was_there(tmp_path):
    """No trace: no instance attribute anywhere and the trace module not even
    imported; after stop_trace the instances hold what they held before,
    including a shadow the host had put there itself."""
    write_models(tmp_path)
    script = textwrap.dedent(f"""
        import asyncio, sys
        sys.path.insert(0, {os.path.join(ROOT, 'standin')!r})
        import numpy as np
        from kavio_core import spaces
        from kavio_core.agent.agent import Agent, Sensor
        from kavio_core.agent.skill.skill import Skill
        from kavio_inference.kestin import InferenceEngine
        async def main():
            engine = InferenceEngine()
            await engine.load_agent(Agent([Sensor("x", shape=(3,))],
                                          [Skill("gear", spaces.Discrete(3), checkpoint_uri={str(tmp_path)!r})]))
            await engine.package()
            for _ in range(3):
                await engine.execute({{"x": np.ones(3, np.float32)}})
            assert not {{"execute", "_kavio_trace"}} & set(vars(engine))
            assert "_execute" not in vars(engine.skill_processor)
            assert "get_action_dist_inputs" not in vars(engine.skill_processor.onnx_engine)
            assert "kavio_inference.trace" not in sys.modules
        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr

    async def steps():
        engine = await packaged(tmp_path, "pick")
        tree = processors(engine)
        objects = [engine, *tree.values(), *(p.onnx_engine for p in tree.values() if p.onnx_engine)]
        own = tree["push"].onnx_engine.get_action_dist_inputs  # the host's own shadow
        tree["push"].onnx_engine.get_action_dist_inputs = own
        for x in STEPS:  # every processor has stepped: the attributes stepping adds are there
            await engine.execute({"x": np.array(x, np.float32)})
        before = [dict(vars(o)) for o in objects]
        engine.start_trace()
        assert "_execute" in vars(tree["gear"]) and "execute" in vars(engine)
        for x in STEPS:
            await engine.execute({"x": np.array(x, np.float32)})
        recorded = engine.stop_trace()
        after = [dict(vars(o)) for o in objects]
        return before, after, recorded

    before, after, recorded = run(steps())
    assert [sorted(v) for v in after] == [sorted(v) for v in before]
    shadowed = {"execute", "_execute", "get_action_dist_inputs"}
    assert all(a[k] is b[k] for a, b in zip(after, before) for k in shadowed & set(a))
    # The host's shadow was called through, and push's runs were recorded.
    assert any(s["skill"] == "push" and s["output"] is not None for r in recorded for s in r["skills"])


def test_a_new_package_is_followed_at_the_next_step(tmp_path):
    write_models(tmp_path)

    async def steps():
        engine = await packaged(tmp_path, "gear")
        engine.start_trace()
        await engine.execute({"x": np.array(STEPS[0], np.float32)})
        old = engine.skill_processor
        await engine.package(skill="pick")
        await engine.execute({"x": np.array(STEPS[1], np.float32)})
        recorded = engine.stop_trace()
        return recorded, old, processors(engine)

    recorded, old, tree = run(steps())
    assert [[s["skill"] for s in r["skills"]] for r in recorded] == [["gear"], ["pick", "push"]]
    assert "_execute" not in vars(old) and not any("_execute" in vars(p) for p in tree.values())
    assert recorded.meta["top_skill"] == "pick"


@pytest.mark.parametrize("call, error", [
    (lambda e: e.stop_trace(), "no trace is running"),
    (lambda e: (e.start_trace(), e.start_trace()), "already running"),
    (lambda e: e.start_trace(capacity=0), "positive int"),
    (lambda e: e.start_trace(capacity=True), "positive int"),
    (lambda e: e.start_trace(capacity=2.5), "positive int"),
])
def test_misuse_is_refused(call, error):
    engine = InferenceEngine()
    with pytest.raises((RuntimeError, ValueError), match=error):
        call(engine)


def test_the_operations_are_the_engines_own_and_documented():
    assert str(inspect.signature(InferenceEngine.start_trace)) == "(self, /, capacity=10000, on_error=None)"
    assert str(inspect.signature(InferenceEngine.stop_trace)) == "(self, /)"
    assert "ring of the last `capacity` steps" in InferenceEngine.start_trace.__doc__
    assert "Trace" in InferenceEngine.stop_trace.__doc__
    # The default capacity is the one the signature shows.
    engine = InferenceEngine()
    engine.start_trace()
    assert engine.stop_trace().meta["capacity"] == 10000


# --------------------------------------------------------- flight recorder

def test_a_failing_step_writes_the_ring_with_itself_and_raises_unchanged(tmp_path):
    write_models(tmp_path)
    crash = tmp_path / "crash.trace"  # no .npz suffix: written where asked
    failure = ValueError("teacher lost its sensor")

    async def steps():
        engine = await packaged(tmp_path, "pick")
        engine.start_trace(capacity=3, on_error=crash)
        for x in STEPS[:4]:
            await engine.execute({"x": np.array(x, np.float32)})
        GearTeacher.fail = failure
        with pytest.raises(ValueError) as raised:
            await engine.execute({"x": np.array(STEPS[0], np.float32)})  # picks gear
        return raised.value, engine

    raised, engine = run(steps())
    assert raised is failure
    assert os.path.exists(crash) and not os.path.exists(str(crash) + ".npz")
    with np.load(crash, allow_pickle=False) as f:
        assert set(f["step"].tolist()) == {2, 3, 4}
    written = trace.Trace.load(crash)
    last = written[-1]
    assert [r["step"] for r in written] == [2, 3, 4]
    assert last["error"] == {"type": "ValueError", "message": "teacher lost its sensor"}
    assert last["action"] is None
    pick, gear = last["skills"]
    assert (pick["skill"], pick["choice"], gear["skill"]) == ("pick", "gear", "gear")
    assert pick["output"] is not None and gear["output"] is None and gear["action"] is None
    # The trace goes on after the failure, the failing step in it.
    GearTeacher.fail = None
    assert engine.stop_trace()[-1]["error"]["type"] == "ValueError"


def test_a_flight_recorder_that_cannot_be_written_leaves_the_error_alone(tmp_path, caplog):
    write_models(tmp_path)
    failure = RuntimeError("boom")

    async def steps():
        engine = await packaged(tmp_path, "gear")
        engine.start_trace(on_error=tmp_path / "no" / "such" / "dir" / "crash.npz")
        GearTeacher.fail = failure
        with pytest.raises(RuntimeError) as raised:
            await engine.execute({"x": np.array(STEPS[0], np.float32)})
        return raised.value

    assert run(steps()) is failure
    assert "Could not write the flight recorder" in caplog.text


# ---------------------------------------------------------------- the file

class Composite(SkillController):
    action = {"gear": 2, "steer": np.array([0.25, -0.5], np.float32), "pair": (1, np.array([0, 1]))}

    async def compute_action(self, obs, previous_action):
        return Composite.action


FILE_SPACES = [
    ("Discrete", lambda: S.Discrete(3)),
    ("Box", lambda: S.Box(-2.0, 2.0, shape=(2,))),
    ("Dict", lambda: S.Dict({"gear": S.Discrete(3), "steer": S.Box(-1.0, 1.0, shape=(2,)),
                             "pair": S.Tuple([S.Discrete(2), S.MultiDiscrete([2, 3])])})),
]


def record_steps(tmp_path, top):
    write_models(tmp_path)

    async def steps():
        engine = await packaged(tmp_path, top)
        engine.start_trace()
        for x in STEPS:
            await engine.execute({"x": np.array(x, np.float32)})
        return engine.stop_trace()
    return run(steps())


@pytest.mark.parametrize("top", ["pick", "gear", "hold"])
def test_save_and_load_give_the_records_back(tmp_path, top):
    recorded = record_steps(tmp_path, top)
    path = tmp_path / "run.npz"
    recorded.save(path)
    loaded = trace.Trace.load(path)
    assert len(loaded) == len(recorded) and loaded.meta == json.loads(json.dumps(recorded.meta))
    for a, b in zip(recorded, loaded):
        assert equal(a, b)


def test_a_structured_action_round_trips_by_its_action_space(tmp_path):
    agent = Agent([Sensor("x", shape=(3,))],
                  [Skill("arm", FILE_SPACES[2][1](), controller=Composite)], "arm")

    async def steps():
        engine = InferenceEngine()
        await engine.load_agent(agent)
        await engine.package()
        engine.start_trace()
        await engine.execute({"x": np.zeros(3, np.float32)})
        return engine.stop_trace()

    recorded = run(steps())
    recorded.save(tmp_path / "arm.npz")
    loaded = trace.Trace.load(tmp_path / "arm.npz")
    assert equal(loaded[0]["action"], Composite.action)
    with np.load(tmp_path / "arm.npz", allow_pickle=False) as f:
        assert json.loads(str(f["action"][0])) == {"gear": 2, "steer": [0.25, -0.5], "pair": [1, [0, 1]]}


def test_the_file_reads_without_pickling_into_numpy_and_pandas(tmp_path):
    recorded = record_steps(tmp_path, "pick")
    recorded.save(tmp_path / "run.npz")
    with np.load(tmp_path / "run.npz", allow_pickle=False) as f:
        data = {name: f[name] for name in f.files}
    rows = {k: v for k, v in data.items() if v.ndim == 1}
    assert {len(v) for v in rows.values()} == {2 * len(STEPS)}  # a selector and a child per step
    assert not any(v.dtype == object for v in data.values())
    assert data["observation"].shape == (10, 3) and data["mask"].shape[0] == 10
    # The vectors of a row are the record's.
    i = 3  # step 1, its second skill (push)
    assert (rows["step"][i], rows["depth"][i], rows["skill"][i]) == (1, 1, "push")
    shape = json.loads(str(rows["output_shape"][i]))
    np.testing.assert_array_equal(data["output"][i, :int(np.prod(shape))].reshape(shape),
                                  recorded[1]["skills"][1]["output"])
    assert json.loads(str(data["meta"]))["skills"]["push"]["action_space"] == {
        "type": "Box", "low": [-2.0, -2.0], "high": [2.0, 2.0], "shape": [2], "dtype": "float32"}


def test_the_row_fields_make_a_pandas_data_frame(tmp_path):
    pandas = pytest.importorskip("pandas")
    record_steps(tmp_path, "pick").save(tmp_path / "run.npz")
    with np.load(tmp_path / "run.npz", allow_pickle=False) as f:
        frame = pandas.DataFrame({k: f[k] for k in f.files if f[k].ndim == 1})
    assert list(frame.groupby("skill").size().items()) == [("gear", 2), ("hold", 1), ("pick", 5),
                                                            ("push", 2)]
    assert frame[frame.skill == "pick"].choice.tolist() == ["gear", "push", "hold", "gear", "push"]


# ---------------------------------------------------------------- memory

def test_memory_stays_flat_over_many_traced_steps():
    """200,000 steps of the benchmark's plain skill with the null core
    library, traced into a ring of 100: resident memory after the ring has
    filled and at the end differ by less than 2 MB. (One run by hand of
    1,000,000 steps: bench/run.py --memory --trace.)"""
    script = textwrap.dedent(f"""
        import asyncio, gc, os, sys, tempfile
        sys.path[:0] = [{os.path.join(ROOT, 'standin', 'kavio_core_null')!r}, {os.path.join(ROOT, 'bench')!r}]
        import numpy as np
        import scenarios
        from kavio_inference.kestin import InferenceEngine

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        async def main():
            agent, _, _ = scenarios.build("discrete8", tempfile.mkdtemp())
            engine = InferenceEngine()
            await engine.load_agent(agent)
            await engine.package()
            obs = {{"obs": np.linspace(-1, 1, scenarios.OBS_DIM).astype(np.float32)}}
            engine.start_trace(capacity=100)
            execute = engine.execute
            for _ in range(20_000):
                await execute(obs)
            gc.collect()
            start = rss()
            for _ in range(200_000):
                await execute(obs)
            gc.collect()
            recorded = engine.stop_trace()
            print(len(recorded), recorded.meta["steps"], (rss() - start) / 2**20)
        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    kept, steps, growth_mb = done.stdout.split()
    assert (int(kept), int(steps)) == (100, 220_000)
    assert float(growth_mb) < 2.0, growth_mb


# -------------------------------------------------------------- kavio-trace

def gear_trace(outputs_and_masks, model=None):
    """A hand-made trace of the skill `gear` (Discrete(3)): one step per
    (output, mask)."""
    records = [{"step": i, "action": int(np.argmax(np.where(np.asarray(m) > 0, o, -np.inf))),
                "error": None,
                "skills": [{"skill": "gear", "observation": np.zeros(3, np.float32),
                            "mask": np.asarray(m, np.float64), "output": np.asarray([o], np.float32),
                            "choice": None, "action": 0, "ns": 1000 * (i + 1)}]}
               for i, (o, m) in enumerate(outputs_and_masks)]
    meta = {"format": trace.FORMAT, "version": trace.VERSION, "agent": "a", "top_skill": "gear",
            "capacity": 10, "steps": len(records),
            "skills": {"gear": {"kind": "skill", "children": [],
                                "action_space": {"type": "Discrete", "n": 3}, "model": model}}}
    return trace.Trace(records, meta)


@pytest.mark.parametrize("space, output, mask, changed", [
    # one categorical block: the mask forbids the best value, or another one
    ({"type": "Discrete", "n": 3}, [0.1, 0.9, 0.4], [1, 0, 1], True),
    ({"type": "Discrete", "n": 3}, [0.1, 0.9, 0.4], [0, 1, 1], False),
    ({"type": "Discrete", "n": 3}, [0.1, 0.9, 0.4], [0, 0, 0], True),   # all forbidden: the first
    # each part of a MultiDiscrete on its own
    ({"type": "MultiDiscrete", "nvec": [2, 3]}, [0, 1, 5, 0, 0], [1, 1, 0, 1, 1], True),
    ({"type": "MultiDiscrete", "nvec": [2, 3]}, [0, 1, 5, 0, 0], [1, 1, 1, 0, 1], False),
    # MultiBinary: a forbidden entry is 0
    ({"type": "MultiBinary", "n": [2]}, [0.5, -0.5], [0, 1], True),
    ({"type": "MultiBinary", "n": [2]}, [-0.5, 0.5], [0, 1], False),
    # a box has one mask entry for two values: nothing to compare
    ({"type": "Box", "low": [-1], "high": [1], "shape": [1], "dtype": "float32"}, [0.3, 0.0], [0], None),
    # Dict of a Discrete and a Box: the runtime masks nothing (lengths differ),
    # so the recorded output decides; the Discrete block is compared
    ({"type": "Dict", "spaces": {"g": {"type": "Discrete", "n": 2},
                                 "b": {"type": "Box", "low": [-1], "high": [1], "shape": [1],
                                       "dtype": "float32"}}}, [0.0, 1.0, 0.2, 0.0], [1, 0, 1], False),
])
def test_when_a_mask_changed_the_outcome(space, output, mask, changed):
    blocks = trace._layout(space)
    assert trace._mask_changed(blocks, np.array([output], np.float32), np.array(mask, np.float64),
                               np.array([output], np.float32)) is changed


def test_a_model_that_masks_inside_its_graph_is_run_again_unmasked(tmp_path):
    """The recorded output of such a model is already masked: the summary
    runs the model file again with every entry allowed (when its content is
    the one traced) to see what the mask changed; otherwise it says it could
    not."""
    path = mlp(tmp_path / "gear.onnx", obs_dim=3, n_out=3, hidden=(), mask=3,
               weights=[(np.eye(3), np.zeros(3))])
    engine = sorvat.ONNXInferenceEngine(path)
    fed = [([0.1, 0.9, 0.4], [1, 0, 1]), ([0.1, 0.9, 0.4], [0, 1, 1]), ([0.9, 0.1, 0.4], [1, 1, 1])]
    outputs = [engine.get_action_dist_inputs(np.array(o, np.float32), np.array(m, np.float64))[0]
               for o, m in fed]
    recorded = gear_trace(list(zip(outputs, [m for _, m in fed])),
                          model={"path": path, "sha256": trace._file_digest(path)})
    for entry, (o, _) in zip((r["skills"][0] for r in recorded), fed):
        entry["observation"] = np.array(o, np.float32)
    summary = trace.summarize(recorded)
    assert summary["masks"]["gear"] == {"compared": 3, "changed": 1, "steps": [0]}
    assert summary["masks_as_recorded"] == {}

    recorded.meta["skills"]["gear"]["model"]["sha256"] = "0" * 64  # the file is not the one traced
    summary = trace.summarize(recorded)
    assert summary["masks"]["gear"]["changed"] == 0
    assert summary["masks_as_recorded"] == {"gear": "its model file has changed since"}
    assert "gear: the action in 0 of 3 steps (0.0%) [its model file has changed since: compared " \
           "with the output as recorded" in trace.format_summary(summary, "t")


def kavio_trace(*args):
    script = os.path.join(os.path.dirname(sys.executable), "kavio-trace")
    return subprocess.run([script, *map(str, args)], capture_output=True, text=True, timeout=120)


def test_kavio_trace_prints_the_summary_and_draws_the_picture(tmp_path):
    recorded = record_steps(tmp_path, "pick")
    recorded.save(tmp_path / "run.npz")
    done = kavio_trace(tmp_path / "run.npz", "--png", tmp_path / "run.png")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "agent 'trial', top skill 'pick'" in out
    assert "5 recorded (steps 0 to 4 of 5 run), 0 failed" in out
    assert "by pick: gear 2 (40%), push 2 (40%), hold 1 (20%)" in out
    assert "pick: the choice in 0 of 5 steps" in out
    lines = out.splitlines()
    first = lines.index(next(line for line in lines if line.startswith("time per skill"))) + 1
    assert {line.split()[0] for line in lines[first:first + 4]} == {"pick", "gear", "push", "hold"}
    assert lines[-1] == f"picture:       {tmp_path / 'run.png'}"
    with open(tmp_path / "run.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert os.path.getsize(tmp_path / "run.png") > 10_000


def test_kavio_trace_counts_the_steps_a_mask_changed_and_the_time(capsys, tmp_path):
    recorded = gear_trace([([0.1, 0.9, 0.4], [1, 0, 1]), ([0.1, 0.9, 0.4], [1, 1, 1]),
                           ([0.7, 0.9, 0.4], [0, 0, 1]), ([0.1, 0.9, 0.4], [1, 1, 0])])
    recorded.save(tmp_path / "gear.npz")
    assert trace.main([str(tmp_path / "gear.npz")]) == 0
    out = capsys.readouterr().out
    assert "gear: the action in 2 of 4 steps (50.0%)" in out
    median, p99 = (float(x) for x in next(line for line in out.splitlines()
                                          if line.strip().startswith("gear ")).split()[1:3])
    assert (median, p99) == (2.5, 4.0)


def test_kavio_trace_says_plainly_when_matplotlib_is_missing(monkeypatch, capsys, tmp_path):
    gear_trace([([0.1, 0.9, 0.4], [1, 1, 1])]).save(tmp_path / "gear.npz")
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    assert trace.main([str(tmp_path / "gear.npz"), "--png", str(tmp_path / "gear.png")]) == 1
    out, err = capsys.readouterr()
    assert "steps:" in out  # the summary is still printed
    assert "--png needs matplotlib, which is not installed" in err
    assert not os.path.exists(tmp_path / "gear.png")


def test_kavio_trace_refuses_a_file_that_is_not_a_trace(tmp_path):
    np.savez(tmp_path / "other.npz", meta=np.asarray(json.dumps({"format": "x"})))
    done = kavio_trace(tmp_path / "other.npz")
    assert done.returncode == 1 and "is not a trace" in done.stderr

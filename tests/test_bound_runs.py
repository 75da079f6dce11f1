"""Model runs through an I/O binding: the same outputs as the session's own
`run`, fresh arrays every time, and the plain `run` (seen by whoever replaced
it) wherever anything about the engine or its arguments differs."""
import logging
import threading

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import onnx_models
from doubles import CountingRun, SessionProxy
from kavio_inference import sorvat

Engine = sorvat.ONNXInferenceEngine


@pytest.fixture
def masked(tmp_path):
    return onnx_models.mlp(tmp_path / "masked.onnx", obs_dim=4, n_out=3, mask=3)


@pytest.fixture
def binds(monkeypatch):
    """Counts the bound runs of engines opened after it is set up (at the
    runtime's own session class, which every way of running on a binding
    reaches). Meanwhile no C API session stands in for the binding
    (tests/test_capi_run.py covers those)."""
    calls = []
    runtime_session = ort.capi.onnxruntime_pybind11_state.InferenceSession
    original = runtime_session.run_with_iobinding

    def spy(self, *args, **kwargs):
        calls.append(self)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(runtime_session, "run_with_iobinding", spy)
    available = sorvat._set_capi_available(False)
    yield calls
    sorvat._set_capi_available(available)


def bare(path, obs, mask):
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    feed = {"observation": np.asarray(obs, np.float32).reshape(1, -1)}
    feed["action_mask"] = (np.ones((1, 3)) if mask is None
                           else np.asarray(mask, np.float64).reshape(1, 3))
    return sess.run(None, feed)


def test_bound_runs_answer_as_the_session_does_with_fresh_arrays(masked, binds):
    engine = Engine(masked)
    rng = np.random.default_rng(3)
    results = []
    for i in range(50):
        obs = rng.normal(size=4).astype([np.float32, np.float64, np.int64][i % 3])
        mask = [None, rng.integers(0, 2, 3), rng.integers(0, 2, (1, 3)).astype(bool)][i % 3]
        out = engine.infer(obs, mask)
        want = bare(masked, obs, mask)
        assert list(out) == engine.output_names
        for got, exp in zip(out.values(), want):
            assert got.dtype == exp.dtype and got.shape == exp.shape
            np.testing.assert_array_equal(got, exp)
        results.append(out)
    assert len(binds) == 50
    # Nothing handed back shares memory with another run's results.
    first = results[0]["action_dist_inputs"]
    assert not any(np.shares_memory(first, r["action_dist_inputs"]) for r in results[1:])
    first[...] = 99
    assert not (results[1]["action_dist_inputs"] == 99).any()


def replace_session(engine, monkeypatch):
    proxy = SessionProxy(engine.session)
    engine.session = proxy
    return lambda: proxy.runs


def patch_instance_run(engine, monkeypatch):
    counting = CountingRun(engine.session.run)
    engine.session.run = counting
    return lambda: counting.calls


def patch_class_run(engine, monkeypatch):
    counting = CountingRun(ort.InferenceSession.run)
    monkeypatch.setattr(ort.InferenceSession, "run",
                        lambda self, *a, **k: counting(self, *a, **k))
    return lambda: counting.calls


def replace_output_names(engine, monkeypatch):
    engine.output_names = list(reversed(engine.output_names))
    counting = CountingRun(engine.session.run)
    engine.session.run = counting  # also counted, to show the run saw the new order
    return lambda: counting.calls


def replace_lock(engine, monkeypatch):
    engine.model_lock = threading.Lock()
    counting = CountingRun(ort.InferenceSession.run)
    monkeypatch.setattr(ort.InferenceSession, "run",
                        lambda self, *a, **k: counting(self, *a, **k))
    return lambda: counting.calls


@pytest.mark.parametrize("change", [replace_session, patch_instance_run, patch_class_run,
                                    replace_output_names, replace_lock])
def test_every_guard_falls_back_to_the_plain_run(masked, binds, monkeypatch, change):
    engine = Engine(masked)
    engine.infer(np.zeros(4))  # bound first, then changed
    wants = [bare(masked, np.full(4, i), [1, 0, 1]) for i in range(3)]
    before = len(binds)
    seen = change(engine, monkeypatch)
    for i, want in enumerate(wants):
        out = engine.infer(np.full(4, i, np.float32), np.array([1, 0, 1]))
        assert sorted(out) == sorted(engine.output_names)
        for name, exp in zip(["action_dist_inputs", "vf_preds"], want):
            np.testing.assert_array_equal(out[name], exp)
    assert seen() == 3 and len(binds) == before


@pytest.mark.parametrize("obs,mask", [
    (np.zeros((1, 1, 4)), None),                  # wrong shape: the plain path's ValueError
    (np.zeros(4), np.ones(5)),                    # mask that cannot be reshaped
    (np.zeros(4), np.ones((3, 1))),               # 2-D mask of another shape
    (np.zeros(4).view(np.recarray), None),        # not a plain array
], ids=["obs shape", "mask size", "mask shape", "array subclass"])
def test_arguments_the_bound_run_does_not_take_get_the_plain_answer(masked, binds, obs, mask):
    engine = Engine(masked)
    engine.infer(np.zeros(4))
    plain = Engine(masked)
    plain.session.run = CountingRun(plain.session.run)  # never binds
    try:
        want = plain.infer(obs, mask)
    except Exception as e:  # noqa: BLE001 - the plain path's own answer, whatever it is
        with pytest.raises(type(e)) as got:
            engine.infer(obs, mask)
        assert str(got.value) == str(e)
    else:
        for name, arr in engine.infer(obs, mask).items():
            np.testing.assert_array_equal(arr, want[name])
    assert len(binds) == 1


def test_a_failing_bound_run_reports_the_runtimes_own_error(tmp_path, binds, caplog):
    path = onnx_models.gather_model(tmp_path / "gather.onnx")
    engine = Engine(path)
    assert engine.infer(np.array([2, 0, 0, 0]))["action_dist_inputs"].tolist() == [[3.0]]
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    with pytest.raises(Exception) as bare_error:
        sess.run(None, {"observation": np.full((1, 4), 7, np.float32),
                        "action_mask": np.ones((1, 1))})
    caplog.set_level(logging.ERROR, logger="kavio_inference.sorvat")
    with pytest.raises(type(bare_error.value)) as err:
        engine.infer(np.full(4, 7.0))
    assert str(err.value) == str(bare_error.value)
    assert [r.getMessage() for r in caplog.records if r.name == "kavio_inference.sorvat"] == [
        f"Error during inference: {err.value}"]
    assert len(binds) == 2  # the bound run failed, then `run` answered


# The bound run calls ONNX Runtime's private objects behind the binding, so it
# is made only on the releases the suite has passed on; this one among them (a
# newer runtime fails here until the suite has passed on it and it is added).
MISSING = object()
MAJOR, MINOR = ort.__version__.split(".")[:2]
RELEASES = [
    # the runtime's __version__ as the module sees it, whether runs are bound
    (ort.__version__, True),
    (f"{MAJOR}.{MINOR}", True),
    (f"{MAJOR}.{MINOR}.99", True),
    (f"{MAJOR}.{MINOR}.0.dev20990101", True),
    (f"{MAJOR}.{int(MINOR) + 1}.0", False),
    (f"{MAJOR}.{int(MINOR) - 1}.9", False),
    (f"{int(MAJOR) + 1}.{MINOR}.0", False),
    (f"{MAJOR}.{MINOR}0.0", False),
    (f"1{MAJOR}.{MINOR}.0", False),
    (f"{MAJOR}{MINOR}", False),
    ("", False),
    (None, False),
    (MISSING, False),
]


@pytest.mark.parametrize("version, bound", RELEASES,
                         ids=[repr(v) if v is not MISSING else "no __version__" for v, _ in RELEASES])
def test_only_a_tested_runtime_release_is_bound(masked, binds, monkeypatch, version, bound):
    wants = [bare(masked, np.full(4, i), [1, 0, 1]) for i in range(3)]
    public_run = CountingRun(ort.InferenceSession.run)
    monkeypatch.setattr(ort.InferenceSession, "run", lambda self, *a, **k: public_run(self, *a, **k))
    public_bound = CountingRun(ort.InferenceSession.run_with_iobinding)
    monkeypatch.setattr(ort.InferenceSession, "run_with_iobinding",
                        lambda self, *a, **k: public_bound(self, *a, **k))
    if version is MISSING:
        monkeypatch.delattr(ort, "__version__")
    else:
        monkeypatch.setattr(ort, "__version__", version)
    engine = Engine(masked)  # opened with the counting `run` as its class's own
    for i, want in enumerate(wants):
        out = engine.infer(np.full(4, i, np.float32), np.array([1, 0, 1]))
        for got, exp in zip(out.values(), want):
            np.testing.assert_array_equal(got, exp)
    # bound: the runtime's own call on the binding, neither public entry;
    # otherwise the public `run` alone
    assert (len(binds), public_bound.calls, public_run.calls) == ((3, 0, 0) if bound else (0, 0, 3))

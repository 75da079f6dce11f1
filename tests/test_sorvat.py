"""ONNXInferenceEngine: loading, single-observation runs, masks, output
look-ups, failures with their log lines, and sharing one engine between threads."""
import gc
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref
from unittest import mock

import numpy as np
import onnx
import onnxruntime as ort
import pytest

import onnx_models
from kavio_inference import sorvat

Engine = sorvat.ONNXInferenceEngine
LOGGER = "kavio_inference.sorvat"


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def logged(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


@pytest.fixture
def masked(tmp_path):
    """obs [1, 4] -> 3 logits, mask input action_mask [1, 3]."""
    return onnx_models.mlp(tmp_path / "masked.onnx", obs_dim=4, n_out=3, mask=3)


@pytest.fixture
def plain(tmp_path):
    """obs [1, 4] -> 3 logits, no mask input."""
    return onnx_models.mlp(tmp_path / "plain.onnx", obs_dim=4, n_out=3)


OBS = np.array([0.5, -1.0, 2.0, 0.25])


# ------------------------------------------------------------------ loading

def test_construction_loads_session_names_and_logs(masked, caplog):
    engine = Engine(masked)

    assert list(vars(engine)) == ["model_path", "model_lock", "session", "input_names",
                                  "output_names"]
    assert engine.model_path is masked
    assert isinstance(engine.session, ort.InferenceSession)
    assert engine.session.get_providers() == ["CPUExecutionProvider"]
    assert engine.input_names == ["observation", "action_mask"]
    assert engine.output_names == ["action_dist_inputs", "vf_preds"]
    assert all(type(n) is str for n in engine.input_names + engine.output_names)
    lock = engine.model_lock
    assert lock.acquire(blocking=False) and not lock.acquire(blocking=False)  # not re-entrant
    lock.release()
    assert logged(caplog) == [
        ("INFO", f"Successfully loaded ONNX model from: {masked}"),
        ("DEBUG", "Input names: ['observation', 'action_mask'], "
                  "Output names: ['action_dist_inputs', 'vf_preds']"),
    ]


def test_session_gets_full_optimisation_and_nothing_else(plain):
    made = []
    real = ort.InferenceSession

    def spy(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    with mock.patch.object(sorvat.ort, "InferenceSession", spy):
        Engine(plain, ["CPUExecutionProvider"])
        Engine(plain)
    defaults = ort.SessionOptions()
    for (path, opts), kwargs in made:
        assert path == plain and kwargs == {"providers": ["CPUExecutionProvider"]}
        assert opts.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        for field in ("intra_op_num_threads", "inter_op_num_threads", "execution_mode",
                      "enable_cpu_mem_arena", "enable_mem_pattern", "log_severity_level"):
            assert getattr(opts, field) == getattr(defaults, field), field


class Text(str):
    pass


@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'model_path' has incorrect type (expected str, got NoneType)"),
    ((Text("m.onnx"),), "Argument 'model_path' has incorrect type (expected str, got Text)"),
    ((pathlib.Path("m.onnx"),),
     "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
    (("m.onnx", ("CPUExecutionProvider",)),
     "Argument 'providers' has incorrect type (expected list, got tuple)"),
    (("m.onnx", "CPUExecutionProvider"),
     "Argument 'providers' has incorrect type (expected list, got str)"),
])
def test_constructor_refuses_wrong_argument_types(args, message, caplog):
    with pytest.raises(TypeError) as err:
        Engine(*args)
    assert str(err.value) == message
    assert logged(caplog) == []


@pytest.mark.parametrize("providers", [None, ("CPUExecutionProvider",)])
def test_load_model_requires_a_list(plain, providers, caplog):
    engine = Engine(plain)
    caplog.clear()
    with pytest.raises(TypeError) as err:
        engine._load_model(providers)
    assert str(err.value) == ("Argument 'providers' has incorrect type "
                              f"(expected list, got {type(providers).__name__})")
    assert logged(caplog) == []


def test_missing_model_file(tmp_path, caplog):
    path = str(tmp_path / "absent.onnx")
    with pytest.raises(FileNotFoundError) as err:
        Engine(path)
    assert str(err.value) == f"ONNX model not found at: {path}"
    assert logged(caplog) == []


@pytest.mark.parametrize("make", [
    lambda d: (d / "corrupt.onnx").write_bytes(b"not a model") and str(d / "corrupt.onnx"),
    lambda d: str(d),  # a directory exists but is no model
])
def test_runtime_load_failure_is_logged_and_reraised_unchanged(tmp_path, make, caplog):
    path = make(tmp_path)
    with pytest.raises(Exception) as err:
        Engine(path)
    assert logged(caplog) == [("ERROR", f"Error loading ONNX model from {path}: {err.value}")]


def test_load_failure_keeps_earlier_attributes(plain, tmp_path, caplog):
    engine = Engine(plain)
    session = engine.session
    engine.model_path = str(tmp_path / "gone.onnx")
    with pytest.raises(Exception) as err:
        engine._load_model(["CPUExecutionProvider"])
    assert engine.session is session and engine.input_names == ["observation"]
    assert logged(caplog, "ERROR") == [
        ("ERROR", f"Error loading ONNX model from {engine.model_path}: {err.value}")]


# --------------------------------------------------------------------- runs

class Sub(np.ndarray):
    """An array subclass: converted through its own reshape/astype."""


@pytest.mark.parametrize("obs", [
    OBS,
    OBS.reshape(1, 4),
    OBS.astype(np.float32),
    np.array([1, 2, 3, 4]),
    np.array([[True, False, True, True]]),
    OBS.astype(np.float16),
    np.repeat(OBS, 2)[::2],                      # strided view
    np.asfortranarray(np.stack([OBS, OBS]))[:1],  # non C-ordered rows
    OBS.view(Sub),
], ids=["1d", "row", "f32", "int", "bool", "half", "strided", "fortran", "subclass"])
def test_infer_runs_one_observation_as_float32(plain, obs):
    engine = Engine(plain)
    before = np.array(obs, copy=True)
    out = engine.infer(obs)
    assert list(out) == ["action_dist_inputs", "vf_preds"]
    expected = onnx_models.reference_logits(plain, np.asarray(obs).astype(np.float32))
    assert out["action_dist_inputs"].shape == (1, 3)
    np.testing.assert_array_equal(out["action_dist_inputs"], expected)
    np.testing.assert_array_equal(obs, before)


@pytest.mark.parametrize("mask", [
    np.array([1, 0, 1]),
    np.array([1.0, 0.0, 1.0]),
    np.array([[1.0, 0.0, 1.0]]),
    np.array([True, False, True]),
    np.array([1, 9, 0, 9, 1, 9])[::2],
], ids=["1d-int", "1d-f64", "2d", "bool", "strided"])
def test_given_mask_is_shaped_and_fed_as_float64(tmp_path, mask):
    path = onnx_models.mask_echo(tmp_path / "echo.onnx", masks=(("action_mask", 3),))
    out = Engine(path).infer(OBS, mask)
    assert out["echo_0"].dtype == np.float64 and out["echo_0"].shape == (1, 3)
    np.testing.assert_array_equal(out["echo_0"], [[1.0, 0.0, 1.0]])
    np.testing.assert_array_equal(out["action_dist_inputs"], 2 * OBS.reshape(1, 4))


def test_given_mask_masks_the_logits(masked):
    engine = Engine(masked)
    free = engine.get_action_dist_inputs(OBS)
    np.testing.assert_array_equal(free, onnx_models.reference_logits(masked, OBS))
    blocked = engine.get_action_dist_inputs(OBS, action_mask=np.array([1, 0, 1]))
    assert blocked[0, 1] < -1e8
    np.testing.assert_array_equal(blocked[0, [0, 2]], free[0, [0, 2]])


def test_every_mask_named_input_gets_all_ones_by_default(tmp_path):
    path = onnx_models.mask_echo(
        tmp_path / "echo.onnx", masks=(("action_mask", 3), ("Action_Mask_1", 2)))
    engine = Engine(path)
    for _ in range(2):
        out = engine.infer(OBS)
        for key, width in (("echo_0", 3), ("echo_1", 2)):
            assert out[key].dtype == np.float64
            np.testing.assert_array_equal(out[key], np.ones((1, width)))


def test_mask_for_a_model_without_mask_input_is_ignored(plain):
    engine = Engine(plain)
    np.testing.assert_array_equal(engine.infer(OBS, np.zeros(7))["action_dist_inputs"],
                                  engine.infer(OBS)["action_dist_inputs"])


@pytest.mark.parametrize("obs_name", ["state", "Observation", "obs_observation_0"])
def test_observation_input_is_chosen_by_name(tmp_path, obs_name):
    path = onnx_models.mlp(tmp_path / "m.onnx", mask=3, obs_name=obs_name)
    engine = Engine(path)
    out = engine.get_action_dist_inputs(OBS, np.array([0, 1, 1]))
    expected = onnx_models.reference_logits(path, OBS, np.array([0, 1, 1]))
    np.testing.assert_array_equal(out, expected)


def test_observation_named_input_need_not_come_first(tmp_path):
    # The mask input comes first; the observation still goes to the input
    # named for it (widths are equal, as the first input's shape is checked).
    path = tmp_path / "swapped.onnx"
    onnx_models.mask_echo(path, obs_dim=3, masks=(("action_mask", 3),))
    model = onnx.load(str(path))
    first, second = list(model.graph.input)
    del model.graph.input[:]
    model.graph.input.extend([second, first])
    onnx.save(model, str(path))
    engine = Engine(str(path))
    assert engine.input_names == ["action_mask", "observation"]
    out = engine.infer(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(out["action_dist_inputs"], [[2.0, 4.0, 6.0]])
    np.testing.assert_array_equal(out["echo_0"], [[1.0, 1.0, 1.0]])


@pytest.mark.parametrize("outputs, dist, vf", [
    (("action_dist_inputs", "vf_preds"), "action_dist_inputs", "vf_preds"),
    (("vf_preds", "action_dist_inputs"), "action_dist_inputs", "vf_preds"),
    (("pi", "value"), "value", None),  # the last output stands in
    (("pi",), "pi", None),
])
def test_output_lookups(tmp_path, outputs, dist, vf):
    path = onnx_models.mlp(tmp_path / "m.onnx", outputs=outputs)
    engine = Engine(path)
    full = engine.infer(OBS)
    assert list(full) == list(outputs)
    np.testing.assert_array_equal(engine.get_action_dist_inputs(OBS), full[dist])
    if vf is None:
        assert engine.get_vf_preds(OBS) is None
    else:
        np.testing.assert_array_equal(engine.get_vf_preds(observation=OBS), full[vf])


def test_each_run_hands_back_fresh_arrays(masked):
    engine = Engine(masked)
    obs = OBS.astype(np.float32).reshape(1, 4)
    first = engine.infer(obs)
    second = engine.infer(obs)
    for key in first:
        assert not np.shares_memory(first[key], second[key])
        assert not np.shares_memory(first[key], obs)
    kept = second["action_dist_inputs"].copy()
    first["action_dist_inputs"][:] = 0
    np.testing.assert_array_equal(engine.infer(obs)["action_dist_inputs"], kept)


def test_replaced_session_is_used_with_its_own_shapes(plain, tmp_path):
    wide = onnx_models.mlp(tmp_path / "wide.onnx", obs_dim=6, n_out=2, mask=2)
    engine = Engine(plain)
    engine.infer(OBS)
    other = Engine(wide)
    engine.session, engine.input_names, engine.output_names = (
        other.session, other.input_names, other.output_names)
    obs6 = np.arange(6.0)
    np.testing.assert_array_equal(engine.get_action_dist_inputs(obs6, np.array([1, 0])),
                                  other.get_action_dist_inputs(obs6, np.array([1, 0])))
    with pytest.raises(ValueError, match=r"\(1, 4\), expected: \[1, 6\]"):
        engine.infer(OBS)


def test_engine_releases_its_session_when_dropped(masked):
    engine = Engine(masked)
    engine.infer(OBS)
    engine.infer(OBS, np.ones(3))
    session = weakref.ref(engine.session)
    del engine
    gc.collect()
    assert session() is None


# ----------------------------------------------------------------- failures

@pytest.mark.parametrize("obs, mask, error, message", [
    (np.zeros((2, 4)), None, ValueError,
     "Observation has too many dimensions: (2, 4), expected: [1, 4]. "
     "Batch inference is not supported."),
    (np.zeros((1, 1, 4)), None, ValueError,
     "Observation has too many dimensions: (1, 1, 4), expected: [1, 4]. "
     "Batch inference is not supported."),
    (np.zeros(5), None, ValueError,
     "Observation has too many dimensions: (1, 5), expected: [1, 4]. "
     "Batch inference is not supported."),
    (np.float64(1.0), None, ValueError,
     "Observation has too many dimensions: (), expected: [1, 4]. "
     "Batch inference is not supported."),
    ([0.0, 1.0, 2.0, 3.0], None, AttributeError, "'list' object has no attribute 'ndim'"),
    (OBS, np.ones(5), ValueError, "cannot reshape array of size 5 into shape (1,3)"),
    (OBS, np.ones((3, 1)), ValueError, "Action mask has incorrect shape: (3, 1), expected: [1, 3]"),
    (OBS, np.ones((1, 1, 3)), ValueError,
     "Action mask has incorrect shape: (1, 1, 3), expected: [1, 3]"),
    (OBS, np.array([["a", "b", "c"]]), ValueError, None),  # the array library's own text
])
def test_run_failures_are_logged_and_leave_the_engine_usable(masked, obs, mask, error,
                                                             message, caplog):
    engine = Engine(masked)
    caplog.clear()
    with pytest.raises(error) as err:
        engine.infer(obs, mask)
    if message is not None:
        assert str(err.value) == message
    assert logged(caplog) == [("ERROR", f"Error during inference: {err.value}")]
    assert not engine.model_lock.locked()
    np.testing.assert_array_equal(engine.get_action_dist_inputs(OBS),
                                  onnx_models.reference_logits(masked, OBS))


def test_runtime_rejecting_the_feed_is_logged_and_reraised(tmp_path, caplog):
    # A mask input whose name does not say so is never fed.
    path = onnx_models.mlp(tmp_path / "m.onnx", mask=3, mask_name="legal")
    engine = Engine(path)
    caplog.clear()
    with pytest.raises(Exception) as err:
        engine.get_vf_preds(OBS, np.ones(3))
    assert "legal" in str(err.value)
    assert logged(caplog) == [("ERROR", f"Error during inference: {err.value}")]
    assert not engine.model_lock.locked()


def test_run_without_session(plain, caplog):
    engine = Engine(plain)
    engine.session = None
    caplog.clear()
    for op in (engine.infer, engine.get_action_dist_inputs, engine.get_vf_preds):
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            op(OBS)
    assert logged(caplog) == []
    assert not engine.model_lock.locked()


@pytest.mark.parametrize("batch, obs, shown", [
    ("batch", np.zeros(4), "(1, 4), expected: ['batch', 4]"),
    ("batch", np.zeros((1, 4)), "(1, 4), expected: ['batch', 4]"),
    ("batch", np.zeros((3, 4)), "(3, 4), expected: ['batch', 4]"),
    (None, np.zeros(4), "(1, 4), expected: [4]"),
])
def test_models_without_fixed_input_shape_refuse_every_observation(tmp_path, batch, obs,
                                                                   shown, caplog):
    engine = Engine(onnx_models.mlp(tmp_path / "m.onnx", batch=batch, mask=3))
    with pytest.raises(ValueError) as err:
        engine.infer(obs)
    assert str(err.value) == (f"Observation has too many dimensions: {shown}. "
                              "Batch inference is not supported.")
    assert logged(caplog, "ERROR") == [("ERROR", f"Error during inference: {err.value}")]


# ------------------------------------------------------------------ threads
#
# Thread tests run in a child process: a waiting thread that kept the
# interpreter lock would hang the whole process (the holder's run lets go of
# that lock and then needs it back), which only a timeout from outside can turn
# into a failure instead of a stalled suite.

SHARED_ENGINE = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import onnx_models
    from kavio_inference.sorvat import ONNXInferenceEngine

    def in_threads(work, n):
        threads = [threading.Thread(target=work, args=(k,)) for k in range(n)]
        for t in threads: t.start()
        for t in threads: t.join()

    # Two threads, many real runs on one engine, every result checked.
    path = onnx_models.mlp(sys.argv[1], obs_dim=32, n_out=8, hidden=(256, 256), mask=8)
    engine = ONNXInferenceEngine(path)
    rng = np.random.default_rng(1)
    cases = [(rng.normal(size=32), (rng.random(8) > 0.3).astype(np.int8)) for _ in range(8)]
    expected = [onnx_models.reference_logits(path, o, m) for o, m in cases]
    bad = []

    def check(k):
        for i in range(400):
            j = (i + k) % len(cases)
            got = engine.get_action_dist_inputs(cases[j][0], cases[j][1])
            if not np.array_equal(got, expected[j]):
                bad.append((k, i))

    in_threads(check, 2)

    # Runs that linger inside the session never overlap.
    class Watched:
        def __init__(self, session):
            self.session, self.inside, self.overlapped = session, 0, False
        def get_inputs(self):
            return self.session.get_inputs()
        def run(self, names, feed):
            self.inside += 1
            self.overlapped |= self.inside > 1
            time.sleep(0.0005)
            try:
                return self.session.run(names, feed)
            finally:
                self.inside -= 1

    watched = engine.session = Watched(engine.session)
    in_threads(lambda k: [engine.infer(cases[0][0]) for _ in range(50)], 3)
    print("bad", len(bad), "overlapped", watched.overlapped, "locked", engine.model_lock.locked())
""")


def test_threads_share_one_engine(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", SHARED_ENGINE, str(tmp_path / "big.onnx")],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "bad 0 overlapped False locked False"

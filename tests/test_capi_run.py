"""Model runs through a second session made with ONNX Runtime's C API: bit for
bit the session's own `run` on fuzzed observations and masks, which way each
run went, the threads the second session starts, and every condition under
which runs keep to the I/O binding or to the session's `run`."""
import contextlib
import logging
import os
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
WAYS = ("capi", "bound", "session_run")


@pytest.fixture(autouse=True)
def capi_settings():
    """Every test starts with the C API available at the module's size limit,
    and leaves it so."""
    available = sorvat._set_capi_available(True)
    limit = sorvat._set_capi_size_limit(0)
    sorvat._set_capi_size_limit(limit)
    yield
    sorvat._set_capi_available(available)
    sorvat._set_capi_size_limit(limit)


@pytest.fixture
def ways():
    """How many runs went each way since the call before (or the fixture)."""
    last = [sorvat._run_paths()]

    def since():
        now = sorvat._run_paths()
        counted = {way: now[way] - last[0][way] for way in WAYS}
        last[0] = now
        return counted

    return since


def only(way, n):
    return {w: (n if w == way else 0) for w in WAYS}


def session_feed(engine, obs, mask):
    """What the engine's general path feeds the session: the observation as one
    float32 row, every mask input the mask (or all ones) as float64."""
    inputs = engine.session.get_inputs()
    feed = {inputs[0].name: np.asarray(obs).reshape(1, -1).astype(np.float32)}
    for meta in inputs[1:]:
        feed[meta.name] = (np.ones(meta.shape) if mask is None
                           else np.asarray(mask).reshape(meta.shape).astype(np.float64))
    return feed


def assert_as_the_session_runs(engine, obs, mask, got):
    """`got` holds, name for name and bit for bit, what the engine's session
    answers to the same feed (NaN where it has NaN, the same zeros' signs)."""
    names = [meta.name for meta in engine.session.get_outputs()]
    want = dict(zip(names, engine.session.run(None, session_feed(engine, obs, mask))))
    assert sorted(got) == sorted(engine.output_names)
    for name, value in got.items():
        assert value.dtype == want[name].dtype and value.shape == want[name].shape, name
        assert np.array_equal(value, want[name], equal_nan=True), name
        assert value.tobytes() == want[name].tobytes(), name


SPECIALS = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 3e38, -1e-40], np.float32)


def fuzzed(seed, obs_dim, mask_width, count):
    """Observations (now and then holding NaN, infinities, signed zeros,
    huge and subnormal values; as float32 or float64, flat or one row) and
    masks (none, 0/1 integers, booleans, fractions; flat or one row)."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        obs = rng.normal(0.0, 3.0, obs_dim).astype(np.float32)
        if i % 3 == 0:
            hit = rng.random(obs_dim) < 0.3
            obs[hit] = rng.choice(SPECIALS, int(hit.sum()))
        obs = [obs, obs.astype(np.float64), obs.reshape(1, -1)][i % 3]
        mask = None
        if mask_width and i % 4:
            mask = [rng.integers(0, 2, mask_width),
                    rng.integers(0, 2, (1, mask_width)).astype(bool),
                    rng.random(mask_width)][i % 4 - 1]
        yield obs, mask


def constant_output_model(path):
    """Logits (the observation squared), a constant output, the mask passed on."""
    nodes = [helper.make_node("Mul", ["observation", "observation"], ["action_dist_inputs"]),
             helper.make_node("Constant", [], ["table"], value=numpy_helper.from_array(
                 np.array([[1.5, -2.0, np.nan]], np.float32))),
             helper.make_node("Identity", ["action_mask"], ["mask_seen"])]
    graph = helper.make_graph(
        nodes, "constant_output",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 3]),
         helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, 3])],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 3]),
         helper.make_tensor_value_info("table", TensorProto.FLOAT, [1, 3]),
         helper.make_tensor_value_info("mask_seen", TensorProto.DOUBLE, [1, 3])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


# id, the model, its observation size, its mask width (None: no mask input)
MODELS = [
    ("discrete", lambda d: onnx_models.mlp(d / "m.onnx", obs_dim=8, n_out=5,
                                           outputs=("action_dist_inputs",)), 8, None),
    ("box means and log stds", lambda d: onnx_models.mlp(d / "m.onnx", obs_dim=6, n_out=6,
                                                         hidden=(16, 16), seed=1), 6, None),
    ("mask input, two outputs", lambda d: onnx_models.mlp(d / "m.onnx", obs_dim=8, n_out=5,
                                                          mask=5, seed=2), 8, 5),
    ("float64 outputs", lambda d: onnx_models.mask_echo(d / "m.onnx", obs_dim=4,
                                                        masks=(("action_mask", 3),)), 4, 3),
    ("constant output", lambda d: constant_output_model(d / "m.onnx"), 3, 3),
]


@pytest.mark.parametrize("make, obs_dim, mask_width", [m[1:] for m in MODELS],
                         ids=[m[0] for m in MODELS])
def test_capi_runs_give_the_sessions_own_outputs_bit_for_bit(tmp_path, ways, make, obs_dim,
                                                             mask_width):
    engine = Engine(make(tmp_path))
    for i, (obs, mask) in enumerate(fuzzed(obs_dim, obs_dim, mask_width, 300)):
        got = engine.infer(obs, mask)
        assert ways() == only("capi", 1), i
        assert_as_the_session_runs(engine, obs, mask, got)


def test_capi_results_are_fresh_arrays(tmp_path, ways):
    engine = Engine(onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=3, mask=3))
    results = [engine.infer(np.full(4, i, np.float32))["action_dist_inputs"] for i in range(3)]
    assert ways() == only("capi", 3)
    assert not any(np.shares_memory(results[0], r) for r in results[1:])
    results[0][...] = 99
    assert not (results[1] == 99).any()


def threads():
    return len(os.listdir("/proc/self/task"))


def test_the_capi_session_starts_no_thread(tmp_path, ways):
    engine = Engine(onnx_models.mlp(tmp_path / "m.onnx", obs_dim=32, n_out=8, hidden=(64, 64)))
    before = threads()
    engine.infer(np.zeros(32, np.float32))  # opens the C API session
    assert ways() == only("capi", 1)
    assert threads() == before


def test_one_thread_gives_the_bits_of_the_sessions_pool_on_a_large_model(tmp_path, ways):
    # About 21 MB of weights: matrix products large enough for the runtime to
    # split them over the engine's session's intra-op pool (as many threads as
    # cores), which the C API session, on one thread, does not.
    path = onnx_models.mlp(tmp_path / "big.onnx", obs_dim=32, n_out=8, hidden=(2304, 2304),
                           mask=8)
    assert os.path.getsize(path) > 20 * 2**20
    sorvat._set_capi_size_limit(64 * 2**20)
    engine = Engine(path)
    assert engine.session.get_session_options().intra_op_num_threads == 0  # the default pool
    for obs, mask in fuzzed(5, 32, 8, 60):
        got = engine.infer(obs, mask)
        assert_as_the_session_runs(engine, obs, mask, got)
    assert ways() == only("capi", 60)


# ------------------------------------------------------------------ guards
#
# Each change below, made before or after the engine's first run, keeps its
# runs off the C API session; they then go the way given, with the same
# outputs as the session's own `run`.

def ran_once(path):
    engine = Engine(path)
    engine.infer(np.zeros(4, np.float32))  # the C API session is made here
    return engine


def capi_unavailable(path, monkeypatch):
    sorvat._set_capi_available(False)
    return Engine(path)


def capi_switched_off_later(path, monkeypatch):
    engine = ran_once(path)
    sorvat._set_capi_available(False)
    return engine


@contextlib.contextmanager
def debug_log():
    """The messages the module logs meanwhile, down to its debug lines."""
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append(record.getMessage())
    logger = logging.getLogger("kavio_inference.sorvat")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def over_the_size_limit(path, monkeypatch):
    limit = os.path.getsize(path) - 1
    sorvat._set_capi_size_limit(limit)
    with debug_log() as records:
        engine = Engine(path)
    assert f"ONNX model at {path} is larger than {limit} bytes: no C API session for it" \
        in records
    return engine


def at_the_size_limit(path, monkeypatch):
    sorvat._set_capi_size_limit(os.path.getsize(path))
    return Engine(path)


def patched_instance_run(path, monkeypatch):
    engine = ran_once(path)
    engine.session.run = CountingRun(engine.session.run)
    return engine


def patched_class_run(path, monkeypatch):
    engine = ran_once(path)
    counting = CountingRun(ort.InferenceSession.run)
    monkeypatch.setattr(ort.InferenceSession, "run", lambda self, *a, **k: counting(self, *a, **k))
    return engine


def replaced_lock(path, monkeypatch):
    engine = ran_once(path)
    engine.model_lock = threading.Lock()
    return engine


def reordered_output_names(path, monkeypatch):
    engine = ran_once(path)
    engine.output_names = list(reversed(engine.output_names))
    return engine


def copied_output_names(path, monkeypatch):
    engine = ran_once(path)
    engine.output_names = list(engine.output_names)  # equal, but another list
    return engine


def replaced_session(path, monkeypatch):
    engine = ran_once(path)
    engine.session = SessionProxy(engine.session)
    return engine


def provider_with_options(path, monkeypatch):
    return Engine(path, [("CPUExecutionProvider", {})])


def session_subclass(path, monkeypatch):
    class Session(ort.InferenceSession):
        pass
    monkeypatch.setattr(ort, "InferenceSession", Session)
    return Engine(path)


def session_made_as_a_subclass(path, monkeypatch):
    # The module's class stays the runtime's own; what it makes is another class.
    class Session(ort.InferenceSession):
        pass
    original = ort.InferenceSession.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        self.__class__ = Session

    monkeypatch.setattr(ort.InferenceSession, "__init__", init)
    engine = Engine(path)
    assert type(engine.session) is Session
    return engine


def other_session_options(path, monkeypatch):
    original = ort.InferenceSession.__init__

    def init(self, model_path, options=None, *args, **kwargs):
        options.enable_mem_pattern = False
        original(self, model_path, options, *args, **kwargs)

    monkeypatch.setattr(ort.InferenceSession, "__init__", init)
    return Engine(path)


def file_rewritten_while_opened(path, monkeypatch):
    # The bytes read before the session opens the file are another model's
    # than the one the session reads.
    original = ort.InferenceSession.__init__
    before = onnx_models.reference_logits(path, np.ones(4), np.ones(3))

    def init(self, model_path, *args, **kwargs):
        onnx_models.mlp(model_path, obs_dim=4, n_out=3, mask=3, seed=7)
        original(self, model_path, *args, **kwargs)

    monkeypatch.setattr(ort.InferenceSession, "__init__", init)
    engine = Engine(path)
    assert not np.array_equal(engine.infer(np.ones(4))["action_dist_inputs"], before)
    return engine


def external(save, path, monkeypatch):
    """Saves the model with `save(path, seed)`, and another one's data files
    (same names, other values) in the working directory, where a session made
    from the model's bytes alone would look for them. The module says why it
    makes no C API session for it."""
    here = os.path.dirname(path)
    elsewhere = os.path.join(here, "elsewhere")
    os.mkdir(elsewhere)
    save(os.path.join(elsewhere, "m.onnx"), 8)
    save(path, 0)
    monkeypatch.chdir(elsewhere)
    with debug_log() as records:
        engine = Engine(path)
    assert f"ONNX model at {path} keeps tensor data in another file, or is no ONNX model the " \
           "module can read: no C API session for it" in records
    return engine


def weights_in_an_external_file(path, monkeypatch):
    def save(to, seed):
        model = onnx.load(onnx_models.mlp(to, obs_dim=4, n_out=3, mask=3, seed=seed))
        onnx.save_model(model, to, save_as_external_data=True, location="weights.bin",
                        size_threshold=64)  # the weight matrices; shape inference reads the rest
    return external(save, path, monkeypatch)


def constant_in_an_external_file(path, monkeypatch):
    def save(to, seed):
        # The only tensor in another file: a Constant node's value.
        value = np.random.default_rng(seed).normal(size=(1, 3)).astype(np.float32)
        graph = helper.make_graph(
            [helper.make_node("Constant", [], ["w"], value=numpy_helper.from_array(value, "w")),
             helper.make_node("Slice", ["observation", "starts", "ends", "axes"], ["o3"]),
             helper.make_node("Cast", ["action_mask"], ["m"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["o3", "w"], ["s"]),
             helper.make_node("Add", ["s", "m"], ["action_dist_inputs"])],
            "constant",
            [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 4]),
             helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, 3])],
            [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 3])],
            [numpy_helper.from_array(np.array([v], np.int64), n)
             for n, v in (("starts", 0), ("ends", 3), ("axes", 1))])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        onnx.external_data_helper.convert_model_to_external_data(
            model, location="constant.bin", size_threshold=0, convert_attribute=True)
        for init in model.graph.initializer:  # these stay in the model file
            del init.external_data[:]
            init.data_location = TensorProto.DEFAULT
        onnx.save_model(model, to)
        kept = onnx.load(to, load_external_data=False)
        assert kept.graph.node[0].attribute[0].t.data_location == TensorProto.EXTERNAL
        assert all(t.data_location != TensorProto.EXTERNAL for t in kept.graph.initializer)
    return external(save, path, monkeypatch)


def configuration_from_the_model(path, monkeypatch):
    monkeypatch.setenv("ORT_LOAD_CONFIG_FROM_MODEL", "1")
    return Engine(path)


def untested_runtime_release(path, monkeypatch):
    # No binding on this release; the C API session stands in all the same.
    monkeypatch.setattr(ort, "__version__", "1.999.0")
    return Engine(path)


def untested_release_without_capi(path, monkeypatch):
    monkeypatch.setattr(ort, "__version__", "1.999.0")
    sorvat._set_capi_available(False)
    return Engine(path)


GUARDS = [
    (capi_unavailable, "bound"),
    (capi_switched_off_later, "bound"),
    (over_the_size_limit, "bound"),
    (at_the_size_limit, "capi"),
    (patched_instance_run, "session_run"),
    (patched_class_run, "session_run"),
    (replaced_lock, "session_run"),
    (reordered_output_names, "session_run"),
    (copied_output_names, "session_run"),
    (replaced_session, "session_run"),
    (provider_with_options, "bound"),
    (session_subclass, "bound"),
    (session_made_as_a_subclass, "bound"),
    (other_session_options, "bound"),
    (file_rewritten_while_opened, "bound"),
    (weights_in_an_external_file, "bound"),
    (constant_in_an_external_file, "bound"),
    (configuration_from_the_model, "bound"),
    (untested_runtime_release, "capi"),
    (untested_release_without_capi, "session_run"),
]


@pytest.mark.parametrize("change, way", GUARDS, ids=[g[0].__name__ for g in GUARDS])
def test_each_guard_sends_runs_its_way_with_the_same_outputs(tmp_path, monkeypatch, ways,
                                                             change, way):
    path = onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=3, mask=3)
    engine = change(path, monkeypatch)
    ways()
    for obs, mask in fuzzed(11, 4, 3, 12):
        got = engine.infer(obs, mask)
        assert_as_the_session_runs(engine, obs, mask, got)
    assert ways() == only(way, 12)


def input_as_output_model(path):
    """One output is the observation input itself, passed through no node."""
    graph = helper.make_graph(
        [helper.make_node("Mul", ["observation", "observation"], ["action_dist_inputs"])],
        "input_as_output",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


@pytest.mark.parametrize("available", [True, False], ids=["capi", "binding"])
def test_an_output_that_is_an_input_is_left_to_the_sessions_run(tmp_path, ways, available):
    # The runtime hands such an output back as the input's value and never
    # writes it into an output buffer.
    sorvat._set_capi_available(available)
    engine = Engine(input_as_output_model(tmp_path / "m.onnx"))
    for i in range(3):
        obs = np.arange(4, dtype=np.float32) + i
        got = engine.infer(obs)
        assert_as_the_session_runs(engine, obs, None, got)
        np.testing.assert_array_equal(got["observation"], obs.reshape(1, 4))
    assert ways() == only("session_run", 3)


def test_a_failing_capi_run_reports_the_runtimes_own_error(tmp_path, ways, caplog):
    path = onnx_models.gather_model(tmp_path / "gather.onnx")
    engine = Engine(path)
    assert engine.infer(np.array([2, 0, 0, 0]))["action_dist_inputs"].tolist() == [[3.0]]
    assert ways() == only("capi", 1)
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
    assert ways() == only("session_run", 1)  # the C API run failed, then `run` answered
    assert engine.infer(np.array([1, 0, 0, 0]))["action_dist_inputs"].tolist() == [[2.0]]
    assert ways() == only("capi", 1)


@pytest.mark.parametrize("limit", ["1", 1.0, None])
def test_the_size_limit_is_an_integer(limit):
    with pytest.raises(TypeError, match="Argument 'limit' has incorrect type"):
        sorvat._set_capi_size_limit(limit)

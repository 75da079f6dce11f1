"""Cost of one ONNXInferenceEngine run against a bare ONNX Runtime run.

A small MLP (observation 32, two hidden layers of 64, 8 outputs) run through
`engine.get_action_dist_inputs(obs)` and through `sess.run(None, {name: obs})`
on a session of the same model with the same feed, in one process. Each figure
is the median of single calls timed with perf_counter_ns after a warm-up; the
two are measured in alternating blocks so drift affects both alike. A second
pair does the same for a model with an action-mask input (the engine feeds its
all-ones mask, the bare run is given one).

    PYTHONPATH=<package dir>:standin python bench/measure_sorvat.py
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import onnxruntime as ort

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import onnx_models  # noqa: E402
from kavio_inference.sorvat import ONNXInferenceEngine  # noqa: E402

RUNS = 20_000
WARMUP = 2_000
BLOCK = 500


def timed(fn, n, out):
    clock = time.perf_counter_ns
    for _ in range(n):
        t0 = clock()
        fn()
        out.append(clock() - t0)


def compare(engine_call, bare_call):
    for f in (engine_call, bare_call):
        timed(f, WARMUP, [])
    mine, bare = [], []
    for _ in range(RUNS // BLOCK):
        timed(engine_call, BLOCK, mine)
        timed(bare_call, BLOCK, bare)
    return statistics.median(mine), statistics.median(bare)


def session_of(path):
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


def main():
    obs = np.random.default_rng(0).normal(size=(1, 32)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        rows = []
        for label, mask in (("observation only", None), ("with action mask", 8)):
            path = onnx_models.mlp(os.path.join(tmp, f"m{mask}.onnx"), obs_dim=32, n_out=8,
                                   hidden=(64, 64), mask=mask)
            engine = ONNXInferenceEngine(path)
            sess = session_of(path)
            feed = {sess.get_inputs()[0].name: obs}
            if mask:
                feed["action_mask"] = np.ones((1, mask))
            assert np.array_equal(engine.get_action_dist_inputs(obs), sess.run(None, feed)[0])
            mine, bare = compare(lambda: engine.get_action_dist_inputs(obs),
                                 lambda: sess.run(None, feed))
            rows.append((label, mine, bare))
    print(f"median of {RUNS} single runs (ns)")
    print(f"{'model':<18}{'engine':>10}{'bare run':>10}{'ratio':>8}")
    for label, mine, bare in rows:
        print(f"{label:<18}{mine:>10.0f}{bare:>10.0f}{mine / bare:>8.2f}")


if __name__ == "__main__":
    main()

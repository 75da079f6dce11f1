"""Fits the rover agent's three policies and exports them as ONNX models.

Each policy is a small tanh MLP fitted by behaviour cloning of a hand-written
expert controller (full-batch Adam on states sampled from the track), then
written with onnx.helper to rover/checkpoints/<skill>.onnx:

- rover (selector): observation -> 2 logits, cruise or dock;
- cruise (Discrete(3) gears): observation and a 3-entry action mask -> 3
  logits, forbidden gears pushed down inside the model as exported RL
  policies do;
- dock (Box(1) force): observation -> [mean, log std] of the force in the
  model's [-1, 1] range; the log std is the log of the residual spread.

rover and dock are exported without a mask input: the runtime adds one when it
opens them.  Everything is seeded, so the files come out byte for byte the
same on every run.

    python examples/make_models.py [OUT_DIR]
"""
import os
import sys
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROVER_DIR = os.path.join(HERE, "rover")
CHECKPOINTS = os.path.join(ROVER_DIR, "checkpoints")
SKILLS = ("rover", "cruise", "dock")
sys.path.insert(0, ROVER_DIR)

import sim  # noqa: E402

# Sensor bounds from agent.json: the runtime scales them to [-1, 1].
OFFSET_RANGE = 10.0
VELOCITY_RANGE = 3.0

# The experts.
CRUISE_SPEED = 2.5     # m/s, above the speed limit the cruise teacher enforces
BRAKE = 0.5            # m/s^2, planned deceleration towards the goal
DOCK_KP, DOCK_KD = 1.0, 1.4
NEAR, SLOW = 1.5, 1.2  # dock when closer than NEAR m and slower than SLOW m/s


def cruise_expert(d, v):
    """Gear 0/1/2 (back/coast/forward) tracking a speed profile that brakes
    in time to arrive at the goal."""
    wanted = np.sign(d) * np.minimum(CRUISE_SPEED, np.sqrt(2 * BRAKE * np.abs(d)))
    return np.where(v < wanted - 0.1, 2, np.where(v > wanted + 0.1, 0, 1))


def dock_expert(d, v):
    """A PD force, as a fraction of the dock skill's force bound."""
    return np.clip(DOCK_KP * d - DOCK_KD * v, -sim.MAX_FORCE, sim.MAX_FORCE) / sim.MAX_FORCE


def selector_expert(d, v):
    """Child 1 (dock) when near and slow, else child 0 (cruise)."""
    return ((np.abs(d) < NEAR) & (np.abs(v) < SLOW)).astype(np.int64)


def normalise(d, v):
    return np.stack([d / OFFSET_RANGE, v / VELOCITY_RANGE], axis=1)


# ---------------------------------------------------------------- the MLP

def init_mlp(rng, sizes):
    return [(rng.normal(0, 1 / np.sqrt(m), (m, n)), np.zeros(n)) for m, n in zip(sizes, sizes[1:])]


def forward(params, x):
    """Output and hidden activations (for the backward pass)."""
    acts = [x]
    for w, b in params[:-1]:
        acts.append(np.tanh(acts[-1] @ w + b))
    w, b = params[-1]
    return acts[-1] @ w + b, acts


def fit(params, x, y, kind, steps=500, lr=0.02):
    """Full-batch Adam on cross-entropy (kind "ce", y class labels) or mean
    squared error (kind "mse", y targets)."""
    m = [(np.zeros_like(w), np.zeros_like(b)) for w, b in params]
    s = [(np.zeros_like(w), np.zeros_like(b)) for w, b in params]
    beta1, beta2, eps = 0.9, 0.999, 1e-8
    for t in range(1, steps + 1):
        out, acts = forward(params, x)
        if kind == "ce":
            p = np.exp(out - out.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            p[np.arange(len(y)), y] -= 1.0
            grad = p / len(y)
        else:
            grad = 2.0 * (out - y) / y.size
        for i in range(len(params) - 1, -1, -1):
            w, b = params[i]
            gw, gb = acts[i].T @ grad, grad.sum(axis=0)
            if i:
                grad = (grad @ w.T) * (1.0 - acts[i] ** 2)
            (mw, mb), (sw, sb) = m[i], s[i]
            for p_, g, m_, s_ in ((w, gw, mw, sw), (b, gb, mb, sb)):
                m_ *= beta1
                m_ += (1 - beta1) * g
                s_ *= beta2
                s_ += (1 - beta2) * g * g
                p_ -= lr * (m_ / (1 - beta1 ** t)) / (np.sqrt(s_ / (1 - beta2 ** t)) + eps)
    return params


# ---------------------------------------------------------------- data

def selector_data(rng, n=2000):
    # Half over the whole track, half around the docking zone where the
    # decision boundary lies.
    d = np.concatenate([rng.uniform(-9.5, 9.5, n // 2), rng.uniform(-3, 3, n // 2)])
    v = rng.uniform(-2.5, 2.5, n)
    return normalise(d, v), selector_expert(d, v)


def cruise_data(rng, n=2000):
    # Half uniform, half close to the speed profile where the gear changes.
    d = rng.uniform(-9.5, 9.5, n)
    wanted = np.sign(d) * np.minimum(CRUISE_SPEED, np.sqrt(2 * BRAKE * np.abs(d)))
    v = np.concatenate([rng.uniform(-2.5, 2.5, n // 2), wanted[n // 2:] + rng.normal(0, 0.3, n - n // 2)])
    return normalise(d, v), cruise_expert(d, v)


def dock_data(rng, n=1500):
    d = rng.uniform(-2.5, 2.5, n)
    v = rng.uniform(-2.0, 2.0, n)
    return normalise(d, v), dock_expert(d, v)[:, None]


def train(seed=0):
    """The fitted policies as {skill: (params, extra)}, and fit metrics."""
    rng = np.random.default_rng(seed)
    report = {}

    x, y = selector_data(rng)
    rover = fit(init_mlp(rng, [2, 16, 16, 2]), x, y, "ce")
    report["rover"] = f"accuracy {np.mean(forward(rover, x)[0].argmax(1) == y):.1%}"

    x, y = cruise_data(rng)
    cruise = fit(init_mlp(rng, [2, 16, 16, 3]), x, y, "ce")
    report["cruise"] = f"accuracy {np.mean(forward(cruise, x)[0].argmax(1) == y):.1%}"

    x, y = dock_data(rng)
    dock = fit(init_mlp(rng, [2, 16, 16, 1]), x, y, "mse")
    residual = forward(dock, x)[0] - y
    spread = float(np.sqrt(np.mean(residual ** 2)))
    report["dock"] = f"rms error {spread:.3f}"
    # Second output: the log std of the force, the spread the fit left.
    w, b = dock[-1]
    dock[-1] = (np.concatenate([w, np.zeros_like(w)], axis=1), np.concatenate([b, [np.log(spread)]]))
    return {"rover": rover, "cruise": cruise, "dock": dock}, report


# ---------------------------------------------------------------- export

def to_onnx(params, n_obs, mask_width=None):
    """A [1, n_obs] float32 "observation" -> [1, k] "action_dist_inputs"
    graph; with mask_width, a float64 [1, mask_width] "action_mask" input
    whose zeros push their logits down by 1e9."""
    nodes, inits = [], []
    x = "observation"
    for i, (w, b) in enumerate(params):
        inits += [numpy_helper.from_array(w.astype(np.float32), f"W{i}"),
                  numpy_helper.from_array(b.astype(np.float32), f"b{i}")]
        nodes += [helper.make_node("MatMul", [x, f"W{i}"], [f"z{i}"]),
                  helper.make_node("Add", [f"z{i}", f"b{i}"], [f"a{i}"])]
        x = f"a{i}"
        if i < len(params) - 1:
            nodes.append(helper.make_node("Tanh", [x], [f"h{i}"]))
            x = f"h{i}"
    n_out = params[-1][1].shape[0]
    inputs = [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, n_obs])]
    if mask_width is not None:
        inputs.append(helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, mask_width]))
        inits += [numpy_helper.from_array(np.array(1.0, np.float32), "one"),
                  numpy_helper.from_array(np.array(1e9, np.float32), "big")]
        nodes += [helper.make_node("Cast", ["action_mask"], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("Sub", ["mask_f", "one"], ["mask_off"]),
                  helper.make_node("Mul", ["mask_off", "big"], ["penalty"]),
                  helper.make_node("Add", [x, "penalty"], ["masked"])]
        x = "masked"
    nodes.append(helper.make_node("Identity", [x], ["action_dist_inputs"]))
    outputs = [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, n_out])]
    graph = helper.make_graph(nodes, "policy", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="kavio-rover-example")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def build(out_dir=CHECKPOINTS, seed=0, quiet=False):
    """Fits and writes <out_dir>/<skill>.onnx for every skill; returns the
    fitted parameters."""
    start = time.perf_counter()
    policies, report = train(seed)
    os.makedirs(out_dir, exist_ok=True)
    for skill, params in policies.items():
        model = to_onnx(params, 2, mask_width=3 if skill == "cruise" else None)
        path = os.path.join(out_dir, f"{skill}.onnx")
        # Written beside and moved in place, so a reader never sees half a file.
        tmp = f"{path}.{os.getpid()}.tmp"
        onnx.save(model, tmp)
        os.replace(tmp, path)
    if not quiet:
        fits = ", ".join(f"{skill} {text}" for skill, text in report.items())
        print(f"fitted and exported {len(policies)} models in {time.perf_counter() - start:.1f} s ({fits})")
    return policies


def models_stale(out_dir=CHECKPOINTS):
    """True when a model is missing or older than this script or the simulator."""
    sources = max(os.path.getmtime(__file__), os.path.getmtime(sim.__file__))
    for skill in SKILLS:
        path = os.path.join(out_dir, f"{skill}.onnx")
        if not os.path.exists(path) or os.path.getmtime(path) < sources:
            return True
    return False


if __name__ == "__main__":
    build(sys.argv[1] if len(sys.argv) > 1 else CHECKPOINTS)

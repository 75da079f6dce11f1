"""kavio-prepare and kavio-check on exports shaped like a training library's:
a dynamic batch axis, exporter-named output dimensions and outputs, weights in
an external data file, Gemm/Relu layers at opset 17, a value output beside
the policy, and mask inputs of another name and type. Each goes through both
tools and then gives, through the engine, the actions computed with NumPy
from the export's own weights; the export itself is never touched."""
import asyncio
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from kavio_inference import check, prepare
from kavio_inference.kestin import InferenceEngine

OBS = 5
STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standin")

DISCRETE = {"type": "Discrete", "n": 4}
MULTI_DISCRETE = {"type": "MultiDiscrete", "nvec": [3, 2]}
MULTI_BINARY = {"type": "MultiBinary", "n": 3}
BOX_ENV = {"type": "Box", "low": [-2.0, 0.0], "high": [2.0, 10.0], "shape": [2]}
BOX_UNIT = {"type": "Box", "low": -3.0, "high": 1.0, "shape": [2]}
TUPLE = {"type": "Tuple", "spaces": [{"type": "Discrete", "n": 2},
                                     {"type": "Box", "low": -1.0, "high": 3.0, "shape": [1]}]}
DICT = {"type": "Dict", "spaces": {"gear": {"type": "Discrete", "n": 3},
                                   "steer": {"type": "Box", "low": -0.5, "high": 0.5,
                                             "shape": [2]}}}


def export(path, n_out, *, outputs=("logits", "values"), mask=None, squash=False,
           out_type=TensorProto.FLOAT, seed=0):
    """Writes a policy as torch exports it and returns its weights: input
    "obs" [batch, OBS]; Gemm -> Relu -> Gemm gives the policy head (tanh'd
    with `squash`), a value head beside it; a mask input "mask" of the given
    (type, width) adds -1e9 to the logits it forbids; weights in
    `path`.data."""
    rng = np.random.default_rng(seed)
    w1, b1 = rng.normal(0, 0.7, (8, OBS)).astype(np.float32), rng.normal(0, 0.1, 8).astype(np.float32)
    w2, b2 = rng.normal(0, 0.7, (n_out, 8)).astype(np.float32), rng.normal(0, 0.3, n_out).astype(np.float32)
    wv = rng.normal(0, 0.5, (1, 8)).astype(np.float32)
    inits = [numpy_helper.from_array(a, n) for a, n in
             ((w1, "fc1.weight"), (b1, "fc1.bias"), (w2, "pi.weight"), (b2, "pi.bias"),
              (wv, "vf.weight"))]
    nodes = [helper.make_node("Gemm", ["obs", "fc1.weight", "fc1.bias"], ["h0"], transB=1),
             helper.make_node("Relu", ["h0"], ["h"]),
             helper.make_node("Gemm", ["h", "pi.weight", "pi.bias"], ["head"], transB=1),
             helper.make_node("Gemm", ["h", "vf.weight"], [outputs[1]], transB=1)]
    head = "head"
    if squash:
        nodes.append(helper.make_node("Tanh", [head], ["squashed"]))
        head = "squashed"
    inputs = [helper.make_tensor_value_info("obs", TensorProto.FLOAT, ["batch", OBS])]
    if mask is not None:
        mask_type, width = mask
        inputs.append(helper.make_tensor_value_info("mask", mask_type, ["batch", width]))
        inits += [numpy_helper.from_array(np.array(1e9, np.float32), "big"),
                  numpy_helper.from_array(np.array(1.0, np.float32), "one")]
        nodes += [helper.make_node("Cast", ["mask"], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("Sub", ["one", "mask_f"], ["forbidden"]),
                  helper.make_node("Mul", ["forbidden", "big"], ["penalty"]),
                  helper.make_node("Sub", [head, "penalty"], ["masked"])]
        head = "masked"
    if out_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("ArgMax", [head], ["chosen"], axis=1, keepdims=0))
        head = "chosen"
    nodes.append(helper.make_node("Identity", [head], [outputs[0]]))
    out_shape = ["Gemm_3_dim_0"] if out_type != TensorProto.FLOAT else ["Identity_7_dim_0", n_out]
    graph = helper.make_graph(
        nodes, "main_graph", inputs,
        [helper.make_tensor_value_info(outputs[0], out_type, out_shape),
         helper.make_tensor_value_info(outputs[1], TensorProto.FLOAT, ["Gemm_4_dim_0", 1])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="pytorch")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path), save_as_external_data=True, all_tensors_to_one_file=True,
              location=os.path.basename(path) + ".data", size_threshold=0)

    def policy(x):
        out = np.maximum(x @ w1.T + b1, 0) @ w2.T + b2
        return np.tanh(out) if squash else out
    return policy


def write_agent(tmp_path, space, name="s"):
    (tmp_path / "agent.json").write_text(json.dumps({
        "sensors": [{"name": "x", "size": OBS}],
        "skills": [{"name": name, "action_space": space, "checkpoint": "ckpt"}]}))
    return str(tmp_path / "agent.json")


def snapshot(directory):
    return {p: (open(os.path.join(directory, p), "rb").read(),
                os.stat(os.path.join(directory, p)).st_mtime_ns)
            for p in os.listdir(directory)}


def steps(agent, observations, masks=None):
    async def main():
        engine = InferenceEngine()
        await engine.load_agent(agent)
        await engine.package()
        try:
            return [await engine.execute({"x": obs}, sim_action_mask=mask)
                    for obs, mask in zip(observations, masks or [None] * len(observations))]
        finally:
            await engine.close()
    return asyncio.run(main())


def to_bounds(unit, low, high):
    return low + (np.clip(unit, -1, 1) + 1) / 2 * (high - low)


def expected_action(space, vector, means):
    """The action the runtime's layout gives for `vector` (the export's own
    output, means in `means` units)."""
    kind = space["type"]
    if kind == "Discrete":
        return int(np.argmax(vector[:space["n"]])), space["n"]
    if kind == "MultiDiscrete":
        out, at = [], 0
        for k in space["nvec"]:
            out.append(int(np.argmax(vector[at:at + k])))
            at += k
        return np.array(out), at
    if kind == "MultiBinary":
        return (vector[:space["n"]] > 0).astype(np.int8), space["n"]
    if kind == "Box":
        size = space["shape"][0]
        low = np.broadcast_to(np.asarray(space["low"], np.float64), size)
        high = np.broadcast_to(np.asarray(space["high"], np.float64), size)
        m = vector[:size].astype(np.float64)
        unit = (m - (high + low) / 2) / ((high - low) / 2) if means == "env" else m
        return to_bounds(unit, low, high), size  # means alone in these exports
    parts = space["spaces"] if kind == "Tuple" else list(space["spaces"].values())
    out, at = [], 0
    for sub in parts:
        action, used = expected_action(sub, vector[at:], means)
        out.append(action)
        at += used
    if kind == "Dict":
        return dict(zip(space["spaces"], out)), at
    return tuple(out), at


def assert_action(got, want):
    if isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_action(got[k], want[k])
    elif isinstance(want, tuple):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_action(g, w)
    elif isinstance(want, int):
        assert got == want
    else:
        np.testing.assert_allclose(np.asarray(got, np.float64), want, atol=1e-4)


def flat_len(space):
    return expected_action(space, np.zeros(64), "normalised")[1]


# (id, action space, export keyword arguments, --box-means, extra arguments)
EXPORTS = [
    ("discrete, float32 mask", DISCRETE, {"mask": (TensorProto.FLOAT, 4)}, None, []),
    ("discrete, bool mask", DISCRETE, {"mask": (TensorProto.BOOL, 4),
                                       "outputs": ("linear_4", "value")}, None, []),
    ("multi-discrete", MULTI_DISCRETE, {"mask": (TensorProto.FLOAT, 5)}, None, []),
    ("multi-binary", MULTI_BINARY, {}, None, []),
    ("box, means in the action's units", BOX_ENV, {"outputs": ("actions", "values")}, "env", []),
    ("box, tanh-squashed means", BOX_UNIT, {"squash": True, "outputs": ("actions", "values")},
     "normalised", []),
    ("tuple holding a box", TUPLE, {}, "env", []),
    ("dict holding a box", DICT, {"outputs": ("output_0", "output_1")}, "env", []),
]


@pytest.mark.parametrize("space, kwargs, means, extra", [c[1:] for c in EXPORTS],
                         ids=[c[0] for c in EXPORTS])
def test_an_export_runs_after_prepare_and_check(tmp_path, capsys, space, kwargs, means, extra):
    agent = write_agent(tmp_path, space)
    (tmp_path / "export").mkdir()
    path = str(tmp_path / "export" / "policy.onnx")
    policy = export(path, flat_len(space), **kwargs)
    before = snapshot(tmp_path / "export")

    args = [agent, "s", "--from", path, *extra] + (["--box-means", means] if means else [])
    assert prepare.main(args) == 0, capsys.readouterr().err
    printed = capsys.readouterr().out
    assert "fixed the batch dimension of input obs" in printed
    assert "took the weights from the export's external data file" in printed
    target = tmp_path / "ckpt" / "s.onnx"
    assert printed.rstrip().endswith(f"wrote {target}")
    assert os.listdir(tmp_path / "ckpt") == ["s.onnx"]  # runs without the .data file

    assert check.main([agent, "--json"]) == 0, capsys.readouterr().out
    report = json.loads(capsys.readouterr().out)
    assert [f for f in report["skills"][0]["findings"] if f["severity"] in ("error", "warning")] == []

    rng = np.random.default_rng(1)
    observations = [rng.normal(0, 2, OBS) for _ in range(20)]
    prepared_bytes = target.read_bytes()
    actions = steps(agent, observations)
    assert target.read_bytes() == prepared_bytes  # no rewrite at first load
    for obs, got in zip(observations, actions):
        vector = policy(obs.astype(np.float32)[None])[0]
        assert_action(got, expected_action(space, vector, means)[0])
    assert snapshot(tmp_path / "export") == before


@pytest.mark.parametrize("mask_type", [TensorProto.FLOAT, TensorProto.BOOL])
def test_a_mask_input_of_another_name_and_type_takes_the_runtimes_mask(tmp_path, capsys,
                                                                      mask_type):
    agent = write_agent(tmp_path, DISCRETE)
    path = str(tmp_path / "policy.onnx")
    policy = export(path, 4, mask=(mask_type, 4))
    assert prepare.main([agent, "s", "--from", path]) == 0
    assert "made the mask input mask" in capsys.readouterr().out
    inputs = onnx.load(str(tmp_path / "ckpt" / "s.onnx")).graph.input
    assert [(i.name, i.type.tensor_type.elem_type) for i in inputs] == [
        ("obs", TensorProto.FLOAT), ("action_mask", TensorProto.DOUBLE)]

    obs = np.random.default_rng(2).normal(0, 2, OBS)
    best = int(np.argmax(policy(obs.astype(np.float32)[None])[0]))
    mask = np.ones(4)
    mask[best] = 0
    [free, masked] = steps(agent, [obs, obs], [None, mask])
    assert free == best and masked != best


REFUSED = [
    ("an export that outputs the chosen action", DISCRETE,
     {"out_type": TensorProto.INT64, "outputs": ("actions", "values")}, [],
     "hold the already chosen action"),
    ("a box without --box-means", BOX_ENV, {"outputs": ("actions", "values")}, [],
     "--box-means env"),
    ("an observation of another width", {"type": "Discrete", "n": 4}, {}, [],
     None),
    ("infinite bounds with env", {"type": "Box", "low": -1.0, "high": float("inf"), "shape": [2]},
     {"outputs": ("actions", "values")}, ["--box-means", "env"], "infinite bounds"),
    ("a mask of the wrong length", DISCRETE, {"mask": (TensorProto.FLOAT, 3)}, [],
     "the engine feeds 4"),
]


@pytest.mark.parametrize("space, kwargs, extra, reason", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_what_cannot_fit_is_refused_with_a_reason(tmp_path, capsys, space, kwargs, extra, reason):
    agent = write_agent(tmp_path, space)
    path = str(tmp_path / "policy.onnx")
    n_out = 4 if space["type"] == "Discrete" else 2
    export(path, n_out, **kwargs)
    if reason is None:  # the agent's sensors give one value more than the export takes
        data = json.loads(open(agent).read())
        data["sensors"][0]["size"] = OBS + 1
        open(agent, "w").write(json.dumps(data))
        reason = f"takes {OBS} values; the agent's sensors give skill s {OBS + 1}"
    assert prepare.main([agent, "s", "--from", path, *extra]) == 1
    err = capsys.readouterr().err
    assert err.startswith("kavio-prepare: ") and reason in err, err
    assert not (tmp_path / "ckpt" / "s.onnx").exists()


def test_several_fitting_outputs_are_listed_and_output_picks_one(tmp_path, capsys):
    space = {"type": "Box", "low": -1.0, "high": 1.0, "shape": [1]}
    agent = write_agent(tmp_path, space)
    path = str(tmp_path / "policy.onnx")
    policy = export(path, 1, squash=True, outputs=("actions", "values"))
    assert prepare.main([agent, "s", "--from", path, "--box-means", "normalised"]) == 1
    err = capsys.readouterr().err
    assert "several outputs fit" in err and "actions float" in err and "values float" in err
    assert prepare.main([agent, "s", "--from", path, "--box-means", "normalised",
                         "--output", "actions"]) == 0
    obs = np.full(OBS, 0.3)
    [action] = steps(agent, [obs])
    np.testing.assert_allclose(action, policy(obs.astype(np.float32)[None])[0], atol=1e-5)


def test_an_existing_model_is_kept_unless_forced_and_the_export_never_written(tmp_path, capsys):
    agent = write_agent(tmp_path, DISCRETE)
    path = str(tmp_path / "policy.onnx")
    export(path, 4)
    assert prepare.main([agent, "s", "--from", path]) == 0
    assert prepare.main([agent, "s", "--from", path]) == 0  # the same model: left as it is
    assert "already this model" in capsys.readouterr().out
    export(path, 4, seed=5)
    assert prepare.main([agent, "s", "--from", path]) == 1
    assert "--force replaces it" in capsys.readouterr().err
    assert prepare.main([agent, "s", "--from", path, "--force"]) == 0

    target = str(tmp_path / "ckpt" / "s.onnx")
    assert prepare.main([agent, "s", "--from", target, "--force"]) == 1
    assert "never writes to the export" in capsys.readouterr().err


def test_box_means_in_the_actions_units_fail_the_check_with_the_command(tmp_path, capsys):
    """Unprepared, with a dynamic batch axis, the check still samples the
    means, names each dimension's own bounds and the command; that command
    then fixes the agent."""
    agent = write_agent(tmp_path, BOX_ENV)
    (tmp_path / "ckpt").mkdir()
    model = str(tmp_path / "ckpt" / "s.onnx")
    policy = export(model, 2, outputs=("action_dist_inputs", "values"), seed=3)
    # means only, in the action's units: scale the policy head well past 1
    m = onnx.load(model)
    for t in m.graph.initializer:
        if t.name in ("pi.weight", "pi.bias"):
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t) * 8, t.name))
    onnx.save(m, model)
    assert check.main([agent, "--json"]) == 1
    report = json.loads(capsys.readouterr().out)
    found = {f["check"]: f for f in report["skills"][0]["findings"] if f["severity"] == "error"}
    assert set(found) >= {"dimensions", "box means"}
    message = found["box means"]["message"]
    assert "(bounds [-2, 2])" in message and "(bounds [0, 10])" in message
    aside = str(tmp_path / "ckpt" / "s.export.onnx")
    command = found["box means"]["fix"]
    assert command == (f"mv {model} {aside} && kavio-prepare {agent} s --from {aside} "
                       f"--box-means env")
    assert found["dimensions"]["fix"] == command

    done = subprocess.run(command, shell=True, capture_output=True, text=True, env={
        **os.environ, "PYTHONPATH": STANDIN,
        "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]})
    assert done.returncode == 0, done.stderr
    assert check.main([agent]) == 0
    capsys.readouterr()


def test_the_tools_are_installed_as_console_scripts():
    bin_dir = os.path.dirname(sys.executable)
    for tool in ("kavio-prepare", "kavio-check"):
        done = subprocess.run([os.path.join(bin_dir, tool), "--help"], capture_output=True,
                              text=True)
        assert done.returncode == 0 and tool in done.stdout

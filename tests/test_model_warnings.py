"""Warnings about a model that would decode silently wrong or refuse every run:
each is written once per model, at warning level, and changes no result."""
import asyncio
import gc
import json
import logging
import weakref

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import onnx_models
from kavio_inference.kestin import InferenceEngine
from kavio_inference.sorvat import ONNXInferenceEngine

GUIDE = "docs/model_guide.md"


@pytest.fixture
def caplog(caplog):
    caplog.set_level(logging.DEBUG, logger="kavio_inference")
    return caplog


def warnings(caplog, module):
    return [r.getMessage() for r in caplog.records
            if r.name == f"kavio_inference.{module}" and r.levelno == logging.WARNING]


def identity(n_obs, n_out):
    """Weights that make the logits the first n_out observation values."""
    return [(np.eye(n_obs, n_out), np.zeros(n_out))]


def run_agent(tmp_path, skills, models, observations, metadata=None):
    """Writes an agent (one box sensor "x" of 5 unbounded values) with the
    given skills and models (name: (output length, output names[, width of a
    mask input]); `metadata`: props every model records), packages its first
    skill and steps it once per observation; returns the actions."""
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir(exist_ok=True)
    for name, (n_out, outputs, *mask_width) in models.items():
        path = onnx_models.mlp(ckpt / f"{name}.onnx", obs_dim=5, n_out=n_out, hidden=(),
                               weights=identity(5, n_out), outputs=outputs)
        if mask_width or metadata:
            model = onnx.load(path)
            if mask_width:  # a mask input of its own (unused), as wide as the engine's mask
                model.graph.input.append(helper.make_tensor_value_info(
                    "action_mask", TensorProto.DOUBLE, [1, mask_width[0]]))
            if metadata:
                helper.set_model_props(model, metadata)
            onnx.save(model, path)
    for skill in skills:
        skill.setdefault("checkpoint", "ckpt")
    (tmp_path / "agent.json").write_text(json.dumps(
        {"sensors": [{"name": "x", "size": 5}], "skills": skills}))

    async def main():
        engine = InferenceEngine()
        await engine.load_agent(str(tmp_path / "agent.json"))
        await engine.package()
        try:
            return [await engine.execute({"x": np.asarray(obs, np.float64)})
                    for obs in observations]
        finally:
            await engine.close()
    return asyncio.run(main())


OBS = [[0.1, 0.9, 0.4, 0.0, 2.0], [0.8, 0.1, 0.3, 5.0, 0.0]]


# ------------------------------------------------------- output length

@pytest.mark.parametrize("n_out, actions, message", [
    (3, [1, 0], None),
    # Two values more than Discrete(3) takes: never read, although the 4th
    # and 5th observation values are the largest.
    (5, [1, 0], "ONNX model for skill s gives 5 action-distribution values, but its action "
                "space Discrete(3) takes 3: the last 2 are ignored (see docs/model_guide.md)"),
    # One value fewer: the choice is made among the two there are.
    (2, [1, 0], "ONNX model for skill s gives 2 action-distribution values, but its action "
                "space Discrete(3) takes 3: the action is decoded from too few values "
                "(see docs/model_guide.md)"),
])
def test_output_length_against_the_action_space_is_warned_once(tmp_path, caplog, n_out,
                                                                actions, message):
    got = run_agent(tmp_path, [{"name": "s", "action_space": {"type": "Discrete", "n": 3}}],
                    {"s": (n_out, ("action_dist_inputs",))}, OBS)
    assert got == actions
    assert warnings(caplog, "dremun") == ([message] if message else [])


@pytest.mark.parametrize("space, n_out, taken, mask_width", [
    ({"type": "Box", "low": -1, "high": 1, "shape": [2]}, 2, 4, 1),          # means only
    ({"type": "Tuple", "spaces": [{"type": "Discrete", "n": 2},
                                  {"type": "MultiDiscrete", "nvec": [2, 2]}]}, 5, 6, 6),
    ({"type": "Dict", "spaces": {"a": {"type": "MultiBinary", "n": 2},
                                 "b": {"type": "Box", "low": 0, "high": 1, "shape": [1]}}}, 3, 4, 3),
])
def test_composite_layouts_count_every_block(tmp_path, caplog, space, n_out, taken, mask_width):
    """A box with its means only, or a composite one value short: the step
    still decodes, and the warning names the layout's full length."""
    run_agent(tmp_path, [{"name": "s", "action_space": space}],
              {"s": (n_out, ("action_dist_inputs",), mask_width)}, OBS[:1])
    [message] = warnings(caplog, "dremun")
    assert message.startswith(f"ONNX model for skill s gives {n_out} action-distribution "
                              f"values, but its action space ")
    assert f" takes {taken}: the action is decoded from too few values" in message


def test_a_decoding_that_fails_on_a_short_output_is_named_first(tmp_path, caplog):
    with pytest.raises(ValueError, match="cannot reshape"):
        run_agent(tmp_path, [{"name": "s", "action_space": {
            "type": "Box", "low": -1, "high": 1, "shape": [3]}}],
            {"s": (2, ("action_dist_inputs",))}, OBS[:1])
    assert warnings(caplog, "dremun") == [
        "ONNX model for skill s gives 2 action-distribution values, but its action space "
        "Box(-1.0, 1.0, (3,), float32) takes 6: the action is decoded from too few values "
        "(see docs/model_guide.md)"]


# ------------------------------------------------- the last output stands in

def test_missing_action_dist_inputs_output_is_warned_once_per_model(tmp_path, caplog):
    """The library-style export (actions, values, log-probabilities): the last
    output, of length 1, is decoded into action 0 at every step."""
    got = run_agent(tmp_path, [{"name": "s", "action_space": {"type": "Discrete", "n": 3}}],
                    {"s": (3, ("actions", "log_prob"))}, OBS)
    assert got == [0, 0]
    path = tmp_path / "ckpt" / "s.onnx"
    assert warnings(caplog, "sorvat") == [
        f"ONNX model at {path} has no output named 'action_dist_inputs'; its last output "
        f"'log_prob' is decoded as the action-distribution inputs instead (outputs: "
        f"['actions', 'log_prob']; see {GUIDE})"]
    assert len(warnings(caplog, "dremun")) == 1  # and one value is too few for Discrete(3)

    # Another engine on the same file is another model: told again, once.
    caplog.clear()
    engine = ONNXInferenceEngine(str(path))
    for _ in range(3):
        out = engine.get_action_dist_inputs(np.zeros(5))
        np.testing.assert_array_equal(out, engine.infer(np.zeros(5))["log_prob"])
    assert len(warnings(caplog, "sorvat")) == 1


def test_models_with_action_dist_inputs_warn_nothing(tmp_path, caplog):
    path = onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=3)
    engine = ONNXInferenceEngine(path)
    engine.get_action_dist_inputs(np.zeros(4))
    engine.get_vf_preds(np.zeros(4))
    assert warnings(caplog, "sorvat") == []


# ------------------------------------------------------ selector logits

@pytest.mark.parametrize("n_logits, tail", [
    (2, None),
    (3, "a choice past the last child fails the step"),
    (1, "the children past the logits are never chosen"),
])
def test_selector_logits_against_its_children(tmp_path, caplog, n_logits, tail):
    skills = [{"name": "top", "kind": "selector", "children": ["a", "b"]},
              {"name": "a", "action_space": {"type": "Discrete", "n": 2}},
              {"name": "b", "action_space": {"type": "Discrete", "n": 2}}]
    models = {"top": (n_logits, ("action_dist_inputs",)), "a": (2, ("action_dist_inputs",)),
              "b": (2, ("action_dist_inputs",))}
    # The first observation picks child 0 whatever the logit count.
    got = run_agent(tmp_path, skills, models, [[0.9, 0.1, 0.0, 0.3, 0.0]] * 2)
    assert got == [0, 0]
    expected = [] if tail is None else [
        f"ONNX model for selector skill top gives {n_logits} logits, but the selector has 2 "
        f"children: its mask is not applied and {tail} (see {GUIDE})"]
    assert warnings(caplog, "tilmar") == expected


# ------------------------------------------------ box means in the action's units

BOUNDED = {"type": "Box", "low": [-2, 0], "high": [2, 10], "shape": [2]}
BOUNDED_REPR = "Box([-2.,  0.], [ 2., 10.], (2,), float32)"
IN_UNITS = [1.8, 7.0, 0, 0, 0]  # means as the action itself: 1.8 in [-2, 2], 7 in [0, 10]
NORMALISED = [0.9, -1.05, 0, 0, 0]


def box_means_warning(steps, dims, name="s"):
    return (f"ONNX model for skill {name} gives box means that look like the action's own "
            f"units: in its first {steps} steps, more than a quarter of the means lie outside "
            f"[-1.1, 1.1] in {dims}. The engine reads box means in [-1, 1] (clipped, then "
            f"mapped onto the bounds), so these actions are wrong. Prepare the export with: "
            f"kavio-prepare AGENT.json {name} --from EXPORT --box-means env (see {GUIDE})")


BOTH_DIMS = (f"dimension 0 of {BOUNDED_REPR} (bounds [-2, 2]); "
             f"dimension 1 of {BOUNDED_REPR} (bounds [0, 10])")


@pytest.mark.parametrize("observations, metadata, expected", [
    ([IN_UNITS] * 40, None, box_means_warning(26, BOTH_DIMS)),
    ([NORMALISED] * 150, None, None),
    # A recorded choice is taken at its word, whatever the means look like.
    ([IN_UNITS] * 40, {"kavio_inference.box_means": "env"}, None),
    ([IN_UNITS] * 40, {"kavio_inference.box_means": "normalised"}, None),
    ([IN_UNITS] * 40, {"kavio_inference.box_means": "other"}, box_means_warning(26, BOTH_DIMS)),
    # Only the second dimension is out of range, and NaN counts as out.
    ([[0.5, 7.0, 0, 0, 0]] * 30, None,
     box_means_warning(26, f"dimension 1 of {BOUNDED_REPR} (bounds [0, 10])")),
    ([[float("nan")] * 5] * 30, None, box_means_warning(26, BOTH_DIMS)),
    # 26 of the first 100 steps are too many; 25 are not, nor are any after the 100th.
    ([NORMALISED] * 74 + [IN_UNITS] * 26, None, box_means_warning(100, BOTH_DIMS)),
    ([NORMALISED] * 75 + [IN_UNITS] * 60, None, None),
], ids=["units", "normalised", "recorded-env", "recorded-normalised", "recorded-other",
        "one-dimension", "nan", "26-of-100", "25-of-100-then-more"])
def test_box_means_in_the_actions_units_are_warned_once(tmp_path, caplog, observations,
                                                       metadata, expected):
    got = run_agent(tmp_path, [{"name": "s", "action_space": BOUNDED}],
                    {"s": (4, ("action_dist_inputs",))}, observations, metadata)
    assert warnings(caplog, "dremun") == ([expected] if expected else [])
    # The watch reads only: each action is its clipped means mapped onto the bounds.
    low, high = np.array([-2.0, 0.0]), np.array([2.0, 10.0])
    for obs, action in zip(observations, got):
        means = np.clip(np.asarray(obs[:2]), -1, 1)
        np.testing.assert_allclose(action, (high + low) / 2 + means * (high - low) / 2,
                                   rtol=1e-6)


def test_box_means_are_read_where_each_box_lies(tmp_path, caplog):
    """In a composite, the box's means follow the other blocks: large logits of
    the discrete part before it are no box means."""
    space = {"type": "Dict", "spaces": {"d": {"type": "Discrete", "n": 2},
                                        "b": {"type": "Box", "low": -1, "high": 1, "shape": [1]},
                                        "c": {"type": "Box", "low": -3, "high": 3, "shape": [1]}}}
    # d: logits 0-1, b: mean 2 and log std 3, c: mean 4 and log std 5
    run_agent(tmp_path, [{"name": "s", "action_space": space}],
              {"s": (6, ("action_dist_inputs",), 4)}, [[9.0, 9.0, 0.5, 9.0, 2.5]] * 30)
    assert warnings(caplog, "dremun") == [box_means_warning(
        26, "dimension 0 of Box(-3.0, 3.0, (1,), float32) (bounds [-3, 3])")]


def test_a_watched_engine_is_not_kept_alive(tmp_path):
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    onnx_models.mlp(ckpt / "s.onnx", obs_dim=5, n_out=4, hidden=())
    (tmp_path / "agent.json").write_text(json.dumps(
        {"sensors": [{"name": "x", "size": 5}],
         "skills": [{"name": "s", "action_space": BOUNDED, "checkpoint": "ckpt"}]}))

    async def main():
        engine = InferenceEngine()
        await engine.load_agent(str(tmp_path / "agent.json"))
        await engine.package()
        await engine.execute({"x": np.zeros(5)})  # watched from here on
        watched = weakref.ref(engine.skill_processor.onnx_engine)
        await engine.close()
        return watched
    watched = asyncio.run(main())
    gc.collect()
    assert watched() is None


# ------------------------------------------------- dimensions that are not fixed

def unfixed_model(path, first_dim, second_dim=4):
    """observation [first_dim, second_dim] -> action_dist_inputs, a dimension
    symbolic (a text), unset (None) or fixed (an int)."""
    dims = [first_dim, second_dim]
    graph = helper.make_graph(
        [helper.make_node("Identity", ["observation"], ["action_dist_inputs"])], "g",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, dims)],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, dims)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


@pytest.mark.parametrize("declared, shown", [
    (["batch", 4], "'batch' in input observation ['batch', 4]"),
    ([None, 4], "None in input observation [None, 4]"),
    # every dimension that is not fixed is named, not only the first
    (["batch", "n"], "'batch' in input observation ['batch', 'n'], "
                     "'n' in input observation ['batch', 'n']"),
    ([1, "n"], "'n' in input observation [1, 'n']"),
])
def test_unfixed_dimensions_are_named_at_load_and_runs_still_refused(tmp_path, caplog,
                                                                     declared, shown):
    path = unfixed_model(tmp_path / "m.onnx", *declared)
    engine = ONNXInferenceEngine(path)
    assert warnings(caplog, "sorvat") == [
        f"ONNX model at {path} has input dimensions that are not fixed: {shown}. A model "
        f"runs on a batch of exactly one, so every observation will be refused; fix each "
        f"such dimension to its size (a batch dimension to 1): kavio-prepare AGENT.json "
        f"SKILL --from EXPORT does it (see {GUIDE})"]
    caplog.clear()
    for _ in range(2):
        with pytest.raises(ValueError) as err:
            engine.infer(np.zeros(4))
        assert str(err.value) == (f"Observation has too many dimensions: (1, 4), expected: "
                                  f"{declared}. Batch inference is not supported.")
    assert warnings(caplog, "sorvat") == []


def test_the_added_mask_input_is_named_too(tmp_path, caplog):
    """The mask input the runtime adds copies the observation's batch
    dimension, so both are named."""
    from kavio_inference.pavline import ensure_onnx_model_has_action_mask
    path = unfixed_model(tmp_path / "m.onnx", "batch")
    assert ensure_onnx_model_has_action_mask(path) is True
    ONNXInferenceEngine(path)
    [message] = warnings(caplog, "sorvat")
    assert ("'batch' in input observation ['batch', 4], 'batch' in input action_mask "
            "['batch', 4]. ") in message

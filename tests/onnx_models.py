"""Small ONNX models built in the tests with onnx.helper."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _dims(batch, size):
    return [batch, size] if batch is not None else [size]


def mlp(path, obs_dim=4, n_out=3, hidden=(8,), *, obs_name="observation", batch=1,
        mask=None, mask_name="action_mask", outputs=("action_dist_inputs", "vf_preds"),
        seed=0, weights=None):
    """Writes a tanh MLP `obs -> logits` to `path` and returns the path.

    batch: 1, a symbolic name such as "batch", or None (no batch dimension).
    mask: None (no mask input) or its width; a mask input of width n_out is
    added to the logits as log(mask) would be, i.e. forbidden entries get -1e9.
    outputs: names of the outputs; the first is the logits, a second one gets
    a value estimate (the sum of the logits).
    weights: optional list of (W, b) arrays replacing the random ones.
    """
    rng = np.random.default_rng(seed)
    sizes = [obs_dim, *hidden, n_out]
    nodes, inits = [], []
    x = obs_name
    for i in range(len(sizes) - 1):
        if weights is not None:
            w, b = weights[i]
        else:
            w = rng.normal(0, 1 / np.sqrt(sizes[i]), (sizes[i], sizes[i + 1]))
            b = rng.normal(0, 0.1, sizes[i + 1])
        inits += [numpy_helper.from_array(np.asarray(w, np.float32), f"W{i}"),
                  numpy_helper.from_array(np.asarray(b, np.float32), f"b{i}")]
        nodes.append(helper.make_node("MatMul", [x, f"W{i}"], [f"m{i}"]))
        last = i == len(sizes) - 2
        nodes.append(helper.make_node("Add", [f"m{i}", f"b{i}"], ["logits" if last else f"a{i}"]))
        if not last:
            nodes.append(helper.make_node("Tanh", [f"a{i}"], [f"h{i}"]))
            x = f"h{i}"
    inputs = [helper.make_tensor_value_info(obs_name, TensorProto.FLOAT, _dims(batch, obs_dim))]
    logits = "logits"
    if mask is not None:
        inputs.append(helper.make_tensor_value_info(mask_name, TensorProto.DOUBLE, _dims(batch, mask)))
        inits.append(numpy_helper.from_array(np.array(1e9, np.float32), "big"))
        inits.append(numpy_helper.from_array(np.array(1.0, np.float32), "one"))
        nodes += [
            helper.make_node("Cast", [mask_name], ["mask_f"], to=TensorProto.FLOAT),
            helper.make_node("Sub", ["mask_f", "one"], ["mask_m1"]),
            helper.make_node("Mul", ["mask_m1", "big"], ["penalty"]),
            helper.make_node("Add", ["logits", "penalty"], ["masked_logits"]),
        ]
        logits = "masked_logits"
    outs = []
    nodes.append(helper.make_node("Identity", [logits], [outputs[0]]))
    outs.append(helper.make_tensor_value_info(outputs[0], TensorProto.FLOAT, _dims(batch, n_out)))
    if len(outputs) > 1:
        nodes.append(helper.make_node("ReduceSum", [logits, "axes"], [outputs[1]], keepdims=1))
        inits.append(numpy_helper.from_array(np.array([-1], np.int64), "axes"))
        outs.append(helper.make_tensor_value_info(outputs[1], TensorProto.FLOAT, _dims(batch, 1)))
    graph = helper.make_graph(nodes, "policy", inputs, outs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def reference_logits(path, obs, mask=None):
    """Runs the model with a bare ONNX Runtime session (the expected output)."""
    import onnxruntime as ort
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    feed = {sess.get_inputs()[0].name: np.asarray(obs, np.float32).reshape(1, -1)}
    for inp in sess.get_inputs()[1:]:
        if "action_mask" in inp.name.lower():
            shape = [d if isinstance(d, int) else 1 for d in inp.shape]
            m = np.ones(shape) if mask is None else np.asarray(mask, np.float64).reshape(shape)
            feed[inp.name] = m
    return sess.run(None, feed)[0]


def mask_echo(path, obs_dim=4, masks=(("action_mask", 3), ("Action_Mask_1", 2)), *,
              obs_name="observation", batch=1):
    """Writes a model whose outputs show what it was fed and returns the path.

    Inputs: the observation (float32) and one float64 input per (name, width)
    in `masks`. Outputs: `action_dist_inputs` (the observation times two), then
    `echo_<i>`, the i-th mask input unchanged.
    """
    nodes = [helper.make_node("Add", [obs_name, obs_name], ["action_dist_inputs"])]
    inputs = [helper.make_tensor_value_info(obs_name, TensorProto.FLOAT, _dims(batch, obs_dim))]
    outs = [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT,
                                          _dims(batch, obs_dim))]
    for i, (name, width) in enumerate(masks):
        inputs.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, _dims(batch, width)))
        nodes.append(helper.make_node("Identity", [name], [f"echo_{i}"]))
        outs.append(helper.make_tensor_value_info(f"echo_{i}", TensorProto.DOUBLE,
                                                  _dims(batch, width)))
    graph = helper.make_graph(nodes, "echo", inputs, outs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def gather_model(path):
    """Uses the observation's first value as an index into a table of 3:
    runs fail from 3 on, with the runtime's own error."""
    nodes = [helper.make_node("Cast", ["observation"], ["obs_i"], to=TensorProto.INT64),
             helper.make_node("Slice", ["obs_i", "zero", "one", "one"], ["idx"]),
             helper.make_node("Reshape", ["idx", "flat"], ["idx1"]),
             helper.make_node("Gather", ["table", "idx1"], ["g"], axis=1),
             helper.make_node("Cast", ["action_mask"], ["m"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["g", "m"], ["action_dist_inputs"])]
    inits = [numpy_helper.from_array(np.arange(3, dtype=np.float32).reshape(1, 3), "table"),
             numpy_helper.from_array(np.array([0], np.int64), "zero"),
             numpy_helper.from_array(np.array([1], np.int64), "one"),
             numpy_helper.from_array(np.array([1], np.int64), "flat")]
    graph = helper.make_graph(
        nodes, "gather",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, 1])],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 1])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)

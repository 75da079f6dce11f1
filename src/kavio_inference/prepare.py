"""kavio-prepare: turns a policy as a training library exported it into the
model a skill of an agent runs.

    kavio-prepare AGENT.json SKILL --from EXPORT [--output NAME]
                  [--mask-input NAME] [--box-means env|normalised] [--force]

It writes the skill's model where the agent looks for it first
(<checkpoint>/<skill>.onnx), never writes to EXPORT, and prints each change
it made. It fixes the batch dimension (and other dimensions shape inference
resolves) to what one observation needs, carries weights kept in an external
data file into the model, puts the observation input first and checks its
length against the skill's sensors, exposes the output to decode as
action_dist_inputs in the runtime's layout (appending log standard deviations
to means given alone, and with --box-means env mapping box means from the
action's own bounds into [-1, 1]), and makes a mask input the runtime's
float64 action_mask. The result is loaded with onnx and run as the engine
runs it before it replaces anything. Exit status 1 with a plain reason where
the export cannot be made to fit.
"""
import argparse
import asyncio
import json
import os
import sys
import tempfile

import numpy as np

from kavio_inference import _tooling as T
from kavio_inference._tooling import ToolError

EXPORT_HOW = ("export the distribution's inputs instead: the logits of discrete parts, the "
              "means (and log standard deviations) of box parts; see 'Exporting from a "
              f"training library' in {T.GUIDE}")


def _elem_name(elem_type):
    import onnx
    return onnx.TensorProto.DataType.Name(elem_type).lower()


def _np_type(elem_type):
    from onnx import helper
    return helper.tensor_dtype_to_np_dtype(elem_type)


def _float_type(elem_type):
    import onnx
    return elem_type in (onnx.TensorProto.FLOAT, onnx.TensorProto.DOUBLE, onnx.TensorProto.FLOAT16)


def _side_model(model, nodes, inputs, outputs, initializers, name):
    """A small graph in the export's own opsets and IR version, to compose
    with it."""
    from onnx import helper
    side = helper.make_model(helper.make_graph(nodes, name, inputs, outputs, initializers),
                             opset_imports=list(model.opset_import))
    side.ir_version = model.ir_version
    return side


def _length(value_info):
    """The vector length of an output the runtime reads: its only dimension,
    or the second of [1, k]; None for any other shape."""
    dims = T.dims_of(value_info)
    if len(dims) == 1 and isinstance(dims[0], int):
        return dims[0]
    if len(dims) == 2 and dims[0] == 1 and isinstance(dims[1], int):
        return dims[1]
    return None


# ------------------------------------------------------------ the output

def _means_only_length(blocks):
    return sum(n // 2 if kind == "Box" else n for kind, _, n, _ in blocks)


def choose_output(model, wanted, blocks, length):
    """(output, laid out fully?): the output to decode, by name, else by
    --output, else the only one whose length fits the layout (or, for
    boxes, the means alone)."""
    outputs = list(model.graph.output)
    fits = {length: True}
    if any(kind == "Box" for kind, *_ in blocks):
        fits.setdefault(_means_only_length(blocks), False)
    what = (f"{length} values (the full layout)" +
            (f" or {_means_only_length(blocks)} (box means alone)" if len(fits) > 1 else ""))

    def described(o):
        return f"{o.name} {_elem_name(o.type.tensor_type.elem_type)} {T.shape_text(T.dims_of(o))}"

    def judged(o, why):
        if not _float_type(o.type.tensor_type.elem_type):
            raise ToolError(f"output {described(o)} holds the already chosen action, not the "
                            f"distribution's inputs the runtime decodes: {EXPORT_HOW}")
        n = _length(o)
        if n not in fits:
            raise ToolError(f"output {described(o)} ({why}) does not fit: the action space takes "
                            f"{what}")
        return o, fits[n]

    if wanted is not None:
        named = [o for o in outputs if o.name == wanted]
        if not named:
            raise ToolError(f"the export has no output {wanted!r} (outputs: "
                            f"{', '.join(described(o) for o in outputs)})")
        return judged(named[0], "--output")
    named = [o for o in outputs if o.name == "action_dist_inputs"]
    if named:
        return judged(named[0], "named action_dist_inputs")
    candidates = [o for o in outputs
                  if _float_type(o.type.tensor_type.elem_type) and _length(o) in fits]
    if len(candidates) == 1:
        return candidates[0], fits[_length(candidates[0])]
    listed = ", ".join(described(o) for o in (candidates or outputs))
    if candidates:
        raise ToolError(f"several outputs fit the action space ({what}): {listed}; name the one "
                        f"to decode with --output NAME")
    if any(not _float_type(o.type.tensor_type.elem_type) for o in outputs):
        raise ToolError(f"no output holds the distribution's inputs, {what}; the integer "
                        f"outputs hold the already chosen action (outputs: {listed}): "
                        f"{EXPORT_HOW}")
    raise ToolError(f"no output fits the action space, which takes {what} (outputs: {listed}); "
                    f"name one with --output NAME if it is the one")


def box_bounds(space):
    low = np.broadcast_to(np.asarray(space.low, np.float64), space.shape).reshape(-1)
    high = np.broadcast_to(np.asarray(space.high, np.float64), space.shape).reshape(-1)
    return low, high


def laid_out(blocks, full, box_means):
    """(indices, scale, shift, pads): the runtime's layout built from the
    export's vector: entry i of the result is vector[indices[i]] * scale[i]
    + shift[i], where the index one past the vector's end reads a zero (the
    log standard deviations appended to means given alone)."""
    indices, scale, shift = [], [], []
    source = 0
    pad_at = _means_only_length(blocks) if not full else None
    for kind, _, n, space in blocks:
        if kind != "Box":
            indices += range(source, source + n)
            scale += [1.0] * n
            shift += [0.0] * n
            source += n
            continue
        size = n // 2
        if box_means == "env":
            low, high = box_bounds(space)
            bad = [i for i in range(size) if not (np.isfinite(low[i]) and np.isfinite(high[i]))]
            if bad:
                raise ToolError(f"--box-means env maps means from the bounds into [-1, 1], but "
                                f"{space!r} has infinite bounds in dimension "
                                f"{', '.join(map(str, bad))}; give normalised means and "
                                f"--box-means normalised")
            mid, half = (high + low) / 2, (high - low) / 2
            scale += list(1.0 / half)
            shift += list(-mid / half)
        else:
            scale += [1.0] * size
            shift += [0.0] * size
        indices += range(source, source + size)
        source += size
        if full:
            indices += range(source, source + size)
            source += size
        else:
            indices += [pad_at] * size
        scale += [1.0] * size
        shift += [0.0] * size
    return indices, np.asarray(scale), np.asarray(shift), not full


def expose_output(model, out, blocks, full, box_means, changes):
    """The model with `action_dist_inputs` as its only output, laid out as the
    runtime reads it, composed after the export with onnx.compose."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    indices, scale, shift, pad = laid_out(blocks, full, box_means)
    identity = (indices == list(range(len(indices))) and np.all(scale == 1.0)
                and np.all(shift == 0.0))
    if identity and out.name == "action_dist_inputs":
        kept = [o.name for o in model.graph.output]
        if kept != ["action_dist_inputs"]:
            changes.append(f"dropped the outputs the runtime never reads: "
                           f"{', '.join(n for n in kept if n != 'action_dist_inputs')}")
        return _keep_only(model, "action_dist_inputs")

    if out.name == "action_dist_inputs" or any(
            "action_dist_inputs" in node.output for node in model.graph.node):
        model = onnx.compose.add_prefix(model, "export/", rename_nodes=False, rename_edges=False,
                                        rename_inputs=False, rename_outputs=True,
                                        rename_initializers=False, rename_value_infos=False,
                                        rename_functions=False)
        out = next(o for o in model.graph.output if o.name == "export/" + out.name)

    elem = out.type.tensor_type.elem_type
    dtype = _np_type(elem)
    dims = T.dims_of(out)
    axis = len(dims) - 1
    nodes, inits = [], []
    x = "kavio/export_output"
    if pad:
        inits.append(numpy_helper.from_array(np.zeros([1] * len(dims), dtype), "kavio/zero"))
        nodes.append(helper.make_node("Concat", [x, "kavio/zero"], ["kavio/padded"], axis=axis))
        x = "kavio/padded"
    if not identity:
        inits.append(numpy_helper.from_array(np.asarray(indices, np.int64), "kavio/layout"))
        nodes.append(helper.make_node("Gather", [x, "kavio/layout"], ["kavio/laid_out"],
                                      axis=axis))
        x = "kavio/laid_out"
    if not (np.all(scale == 1.0) and np.all(shift == 0.0)):
        inits += [numpy_helper.from_array(scale.astype(dtype), "kavio/scale"),
                  numpy_helper.from_array(shift.astype(dtype), "kavio/shift")]
        nodes += [helper.make_node("Mul", [x, "kavio/scale"], ["kavio/scaled"]),
                  helper.make_node("Add", ["kavio/scaled", "kavio/shift"], ["kavio/shifted"])]
        x = "kavio/shifted"
    nodes.append(helper.make_node("Identity", [x], ["action_dist_inputs"]))
    out_dims = dims[:-1] + [len(indices)]
    post = _side_model(
        model, nodes, [helper.make_tensor_value_info("kavio/export_output", elem, dims)],
        [helper.make_tensor_value_info("action_dist_inputs", elem, out_dims)], inits, "layout")
    merged = onnx.compose.merge_models(model, post, io_map=[(out.name, "kavio/export_output")])
    _carry_model_fields(model, merged)

    shown = out.name.removeprefix("export/")
    if pad:
        changes.append(f"appended zero log standard deviations to the box means of {shown}")
    if box_means == "env":
        changes.append("mapped the box means from the action's own bounds into [-1, 1] "
                       "(--box-means env)")
    changes.append(f"exposed {shown} {T.shape_text(dims)} as action_dist_inputs "
                   f"{T.shape_text(out_dims)}")
    dropped = [o.name.removeprefix("export/") for o in model.graph.output if o.name != out.name]
    if dropped:
        changes.append(f"dropped the outputs the runtime never reads: {', '.join(dropped)}")
    return _keep_only(merged, "action_dist_inputs")


def _carry_model_fields(source, target):
    """What composing drops but a model keeps: producer and metadata."""
    target.producer_name, target.producer_version = source.producer_name, source.producer_version
    del target.metadata_props[:]
    target.metadata_props.extend(source.metadata_props)


def _keep_only(model, output):
    """The model pruned to what computes `output` (onnx.utils.Extractor)."""
    import onnx
    extracted = onnx.utils.Extractor(model).extract_model([i.name for i in model.graph.input],
                                                          [output])
    _carry_model_fields(model, extracted)
    extracted.ir_version = model.ir_version
    return extracted


# ------------------------------------------------------------ the inputs

def choose_inputs(model, mask_name):
    """(observation input, mask input or None)."""
    inputs = list(model.graph.input)
    names = [i.name for i in inputs]
    if mask_name is not None:
        if mask_name not in names:
            raise ToolError(f"the export has no input {mask_name!r} (inputs: {', '.join(names)})")
        mask = inputs[names.index(mask_name)]
    else:
        masks = [i for i in inputs if "mask" in i.name.lower()]
        if len(masks) > 1:
            raise ToolError(f"several inputs may be the mask ({', '.join(i.name for i in masks)}); "
                            f"name it with --mask-input NAME")
        mask = masks[0] if masks else None
    others = [i for i in inputs if mask is None or i.name != mask.name]
    if len(others) != 1:
        raise ToolError(f"the runtime feeds one observation and one mask; the export's inputs "
                        f"{', '.join(names)} leave {len(others)} observation inputs"
                        + ("" if mask is not None or len(others) < 2 else
                           "; name the mask input with --mask-input NAME if one is the mask"))
    return others[0], mask


def adopt_mask(model, mask, mask_length, changes):
    """The export's mask input made the runtime's: named action_mask, float64
    [1, m], cast inside the graph to the type the export takes."""
    import onnx
    from onnx import TensorProto, helper

    dims = T.dims_of(mask)
    size = int(np.prod(dims[1:])) if len(dims) > 1 else dims[0] if dims else 1
    if mask_length is not None and size != mask_length:
        raise ToolError(f"the mask input {mask.name} {T.shape_text(dims)} takes {size} entries; "
                        f"the engine feeds {mask_length} for this skill")
    elem = mask.type.tensor_type.elem_type
    if mask.name == "action_mask" and elem == TensorProto.DOUBLE:
        return model
    if "action_mask" in [n for node in model.graph.node for n in node.output] or \
            mask.name == "action_mask":
        model = onnx.compose.add_prefix(model, "export/", rename_nodes=False, rename_edges=False,
                                        rename_inputs=True, rename_outputs=False,
                                        rename_initializers=False, rename_value_infos=False,
                                        rename_functions=False)
        mask = next(i for i in model.graph.input if i.name == "export/" + mask.name)
    pre = _side_model(
        model, [helper.make_node("Cast", ["action_mask"], ["kavio/mask"], to=elem)],
        [helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, dims)],
        [helper.make_tensor_value_info("kavio/mask", elem, dims)], [], "mask")
    merged = onnx.compose.merge_models(pre, model, io_map=[("kavio/mask", mask.name)])
    _carry_model_fields(model, merged)
    shown = mask.name.removeprefix("export/")
    cast = "" if elem == TensorProto.DOUBLE else f", cast inside the graph to {_elem_name(elem)}"
    changes.append(f"made the mask input {shown} {_elem_name(elem)} the runtime's action_mask "
                   f"float64 {T.shape_text(dims)}{cast}")
    return merged


def observation_first(model, obs_name, changes):
    inputs = list(model.graph.input)
    names = [i.name for i in inputs]
    if names[0] == obs_name:
        return
    ordered = [inputs[names.index(obs_name)]] + [i for i in inputs if i.name != obs_name]
    del model.graph.input[:]
    model.graph.input.extend(ordered)
    changes.append(f"put the observation input {obs_name.removeprefix('export/')} first")


# ------------------------------------------------------------ the whole

async def _view(agent_path, skill_name):
    T.core_library()
    try:
        agent = T.load_agent(agent_path)
    except Exception as e:
        raise ToolError(f"the agent {agent_path} does not load: {type(e).__name__}: {e}") from None
    if not agent.is_initialized:
        await agent.init()
    try:
        skill = agent.get_node_by_name(skill_name)
    except Exception:
        skill = None
    if skill is None:
        raise ToolError(f"the agent has no skill {skill_name!r}")
    view = await T.view_skill(agent, skill)
    if view.controller and not view.selector:
        raise ToolError(f"skill {skill_name} is a controller: it runs no model")
    if view.error:
        raise ToolError(f"skill {skill_name}: {view.error}")
    return view


def prepare(agent_path, skill_name, export, output=None, mask_input=None, box_means=None,
            force=False, out=None):
    """Writes the skill's runtime-ready model and returns its path."""
    import onnx

    out = out or sys.stdout
    with T.quiet_runtime():
        view = asyncio.run(_view(agent_path, skill_name))
    blocks, length = view.layout()
    if length is None:
        raise ToolError(f"the action space {view.action_space!r} ends in a space the runtime "
                        f"hands the rest of the vector to; there is no layout to fit")
    has_box = any(kind == "Box" for kind, *_ in blocks)
    if has_box and box_means is None:
        raise ToolError(f"the action space {view.action_space!r} holds a box: say whether the "
                        f"export gives its means in the action's own units (--box-means env) or "
                        f"already in [-1, 1] (--box-means normalised)")
    if not has_box:
        box_means = None

    candidates = T.model_candidates(view.skill, view.selector)
    if not candidates:
        raise ToolError(f"skill {skill_name} has no checkpoint: the agent looks for no model")
    target = candidates[0]
    if not os.path.isfile(export):
        raise ToolError(f"no export at {export}")
    if os.path.exists(target) and os.path.samefile(target, export):
        raise ToolError(f"the export is the file the agent opens ({target}), and kavio-prepare "
                        f"never writes to the export: move it aside first (mv {target} "
                        f"{_aside(target)}) and prepare from there")
    try:
        # The file is read once; external data, wherever it sits, comes in after.
        model = onnx.load(export, load_external_data=False)
        from_file = any(t.data_location == onnx.TensorProto.EXTERNAL
                        for t in model.graph.initializer)
        onnx.external_data_helper.load_external_data_for_model(
            model, os.path.dirname(os.path.abspath(export)))
    except Exception as e:
        raise ToolError(f"{export} is not an ONNX model: {e}") from None

    changes = []
    if from_file:
        changes.append("took the weights from the export's external data file into the model")
    fixed, unresolved = T.fix_dimensions(model)
    changes += fixed
    if unresolved:
        raise ToolError("dimensions that stay unknown after shape inference: " +
                        "; ".join(unresolved) + " (a model runs on one observation of fixed size)")

    obs, mask = choose_inputs(model, mask_input)
    width = view.observation_width
    obs_dims = T.dims_of(obs)
    if len(obs_dims) != 2 or obs_dims[0] != 1:
        raise ToolError(f"the observation input {obs.name} is {T.shape_text(obs_dims)}; the "
                        f"runtime feeds one flat observation [1, n]")
    if width is not None and obs_dims[1] != width:
        raise ToolError(f"the observation input {obs.name} takes {obs_dims[1]} values; the "
                        f"agent's sensors give skill {skill_name} {width}")
    if obs.type.tensor_type.elem_type != onnx.TensorProto.FLOAT:
        raise ToolError(f"the observation input {obs.name} is "
                        f"{_elem_name(obs.type.tensor_type.elem_type)}; the runtime feeds float32")

    chosen, full = choose_output(model, output, blocks, length)
    model = expose_output(model, chosen, blocks, full, box_means, changes)
    mask_length = None if not view.initialised else int(np.asarray(view.default_mask()).size)
    if mask is not None:
        model = adopt_mask(model, mask, mask_length, changes)
    obs_name = next(i.name for i in model.graph.input
                    if i.name in (obs.name, "export/" + obs.name))
    observation_first(model, obs_name, changes)

    record = {"tool": "kavio-prepare", "from": os.path.abspath(export), "changes": changes}
    if box_means is not None:
        record["box_means"] = box_means
        _set_meta(model, T.BOX_MEANS_KEY, box_means)
    _set_meta(model, T.PREPARED_KEY, json.dumps(record))
    onnx.checker.check_model(model)

    written = _write_verified(model, target, view, mask is None, force)
    for change in changes:
        print(f"  {change}", file=out)
    if mask is None:
        print("  added the action_mask input the runtime feeds (float64)", file=out)
    if written:
        print(f"wrote {target}", file=out)
    else:
        print(f"{target} is already this model; left as it is", file=out)
    return target


def _aside(path):
    stem, ext = os.path.splitext(path)
    return f"{stem}.export{ext}"


def _set_meta(model, key, value):
    kept = [p for p in model.metadata_props if p.key != key]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    entry = model.metadata_props.add()
    entry.key, entry.value = key, value


def _write_verified(model, target, view, add_mask, force):
    """Writes `model` beside `target` and, once it loads with onnx and runs
    as the engine runs it, renames it over `target`. False when `target`
    already holds exactly this model."""
    import onnx
    from kavio_inference.pavline import ensure_onnx_model_has_action_mask

    directory = os.path.dirname(os.path.abspath(target))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".onnx",
                               dir=directory)
    os.close(fd)
    try:
        onnx.save(model, tmp)
        if add_mask:
            with T.quiet_runtime():
                if not ensure_onnx_model_has_action_mask(tmp, action_space=view.action_space,
                                                         skill=view.skill):
                    raise ToolError("the action_mask input could not be added (see the log of "
                                    "kavio_inference.pavline)")
        onnx.checker.check_model(onnx.load(tmp), full_check=True)
        _run_as_engine(tmp, view)
        with open(tmp, "rb") as f:
            new = f.read()
        if os.path.exists(target):
            with open(target, "rb") as f:
                if f.read() == new:
                    return False
            if not force:
                raise ToolError(f"{target} exists and holds another model; --force replaces it")
        os.chmod(tmp, 0o644 & ~_umask())
        os.replace(tmp, target)
        tmp = None
        return True
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.remove(tmp)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _run_as_engine(path, view):
    """Opens `path` as the engine does and runs one observation through it
    with the mask the engine feeds; the vector must be as long as the layout."""
    from kavio_inference.sorvat import ONNXInferenceEngine
    try:
        engine = ONNXInferenceEngine(path)
        width = engine.session.get_inputs()[0].shape[-1]
        mask = view.default_mask() if view.initialised else None
        vector = np.asarray(engine.get_action_dist_inputs(np.zeros(width, np.float32), mask))
    except Exception as e:
        raise ToolError(f"the prepared model does not run as the engine runs it: "
                        f"{type(e).__name__}: {e}") from None
    _, length = view.layout()
    got = vector.reshape(-1).shape[0]
    if got != length:
        raise ToolError(f"the prepared model gives {got} values; the layout takes {length}")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kavio-prepare", description=__doc__.split("\n\n")[0].strip())
    parser.add_argument("agent", help="the agent file (JSON)")
    parser.add_argument("skill", help="the skill whose model this is")
    parser.add_argument("--from", dest="export", required=True,
                        help="the model as exported (never written to)")
    parser.add_argument("--output", help="the export's output to decode, where several fit")
    parser.add_argument("--mask-input", help="the export's mask input, where its name does not "
                                             "say 'mask'")
    parser.add_argument("--box-means", choices=T.BOX_MEANS_CHOICES,
                        help="for an action space holding a box: the export's means are in the "
                             "action's own units (env) or already in [-1, 1] (normalised)")
    parser.add_argument("--force", action="store_true",
                        help="replace an existing model file that differs")
    args = parser.parse_args(argv)
    try:
        prepare(args.agent, args.skill, args.export, args.output, args.mask_input,
                args.box_means, args.force)
    except ToolError as e:
        print(f"kavio-prepare: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

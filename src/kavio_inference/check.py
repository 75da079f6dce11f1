"""kavio-check: checks an agent before it runs, and changes no file.

    kavio-check AGENT.json [--skill NAME] [--samples N] [--json] [--strict]

For the skill the engine would package (the agent's top skill, or --skill)
and every skill below it, the check reports which model file the engine will
open (and which candidates it tried), the model's inputs and outputs with
their shapes and element types, its action-mask input (or the one the first
load will add, rewriting the file), the output the engine will decode against
the length the action space takes, dimensions that are not fixed, the
skill's sensors as they reach the model (order, normalisation, encoding) and
whether the teacher, controller and perceptor classes load.

It reads the agent through the core library, builds each skill's processor
only as far as its sensors and masks (never its model), reads models with
onnx.load and ONNX Runtime sessions, and runs each model on a few sampled
observations the way the engine feeds it. Nothing is written: no model is
prepared, and no byte-code cache is left beside the agent's modules.

Exit status: 0 when every checked skill would run and decode as its action
space says, 1 when anything would fail or decode wrongly, 2 for a usage
error. --strict makes warnings fail too. The model contract is explained in
docs/model_guide.md; where a model can be made to fit, the finding gives the
kavio-prepare command that does it.
"""
import argparse
import asyncio
import importlib
import importlib.util
import json
import os
import sys
import tempfile

import numpy as np

from kavio_inference import _tooling as T
from kavio_inference import prepare as prepare_mod
from kavio_inference._tooling import ToolError, sample

ERROR, WARNING, NOTE, OK = "error", "warning", "note", "ok"
ORT_TYPES = {"float": "float32", "double": "float64", "float16": "float16"}


# ----------------------------------------------------------------- helpers

class Findings(list):
    def add(self, severity, check, message):
        self.append({"severity": severity, "check": check, "message": message})


def dim_text(d):
    return repr(d) if isinstance(d, str) or d is None else str(d)


def shape_text(shape):
    return "[" + ", ".join(dim_text(d) for d in shape) + "]"


def is_fixed(shape):
    return all(isinstance(d, int) and d >= 0 for d in shape)


def elem_type(ort_type):
    """"tensor(float)" -> "float32", "tensor(int64)" -> "int64"."""
    inner = ort_type[7:-1] if ort_type.startswith("tensor(") else ort_type
    return ORT_TYPES.get(inner, inner)


def resolve(ref, base_dir):
    """Loads "module:Class" as agent files do (a module file beside the agent
    wins over an importable module), for diagnosing an agent that does not
    load; raises what the import raises."""
    module_name, sep, qualname = ref.partition(":")
    if not sep or not module_name or not qualname:
        raise ValueError(f"not of the form 'module:Class': {ref!r}")
    file = os.path.join(base_dir, *module_name.split(".")) + ".py"
    if os.path.isfile(file):
        spec = importlib.util.spec_from_file_location(f"_check_agent_{abs(hash(file))}", file)
        obj = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(obj)
    else:
        obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def class_refs(desc):
    """(owner, role, "module:Class") for every class the agent file names."""
    refs = []
    for s in desc.get("skills") or []:
        for role in ("teacher", "controller"):
            if s.get(role):
                refs.append((s.get("name"), role, s[role]))
    for p in desc.get("perceptors") or []:
        if p.get("perceptor"):
            refs.append((p.get("name"), "perceptor", p["perceptor"]))
    return refs


def subtree(agent, top):
    """The skill names the engine builds processors for when it packages
    `top`, parents before children."""
    order, todo = [], [top]
    while todo:
        name = todo.pop(0)
        if name in order:
            continue
        order.append(name)
        todo += list(agent.get_node_by_name(name).get_children())
    return order


# ----------------------------------------------------------------- models

def read_model(path, findings):
    """The model as onnx.load reads it (external data not followed) and an
    ONNX Runtime session on it; None for either that fails."""
    import onnx
    import onnxruntime as ort
    proto = session = None
    try:
        proto = onnx.load(path, load_external_data=False)
    except Exception as e:
        findings.add(ERROR, "model file", f"{path} is not an ONNX model: {e}")
        return None, None
    try:
        session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    except Exception as e:
        findings.add(ERROR, "model file", f"ONNX Runtime cannot open {path}: {e}")
    return proto, session


def external_data(proto):
    from onnx import TensorProto
    files = set()
    for t in proto.graph.initializer:
        if t.data_location == TensorProto.EXTERNAL:
            files.update(e.value for e in t.external_data if e.key == "location")
    return sorted(files)


# ----------------------------------------------------------------- sensors

def sensor_rows(agent, proc):
    """What each observed sensor becomes in the observation vector."""
    rows, offset = [], 0
    space = proc.filtered_plenvar_sensor_space
    agent_sensors = {s.name: s for s in agent.sensors or []}
    for name, sub in space.spaces.items():
        width = int(np.prod(sub.flatten().shape))
        kind = type(sub).__name__
        sensor = agent_sensors.get(name)
        row = {"name": name, "space": repr(sub), "offset": offset, "width": width,
               "source": "agent sensor" if sensor is not None else "perceptor"}
        if sensor is None:
            row["normalisation"] = "none (perceptor outputs are not normalised)"
        else:
            row["normalisation"] = normalisation(sensor, sub)
        if kind == "Discrete":
            row["encoding"] = f"one-hot, {width} values"
        elif kind == "MultiDiscrete":
            row["encoding"] = f"one-hot per component, {width} values"
        elif kind == "Box":
            row["encoding"] = "flattened in row-major order" if len(sub.shape) > 1 else "as is"
        else:
            row["encoding"] = "flattened"
        rows.append(row)
        offset += width
    return rows, offset


def normalisation(sensor, space):
    """The sensor's normalize_sample, probed on its bounds (or on a sample)."""
    try:
        if type(space).__name__ == "Box":
            low = np.asarray(space.low, np.float64)
            high = np.asarray(space.high, np.float64)
            if np.all(np.isfinite(low)) and np.all(np.isfinite(high)):
                n_low = np.asarray(sensor.normalize_sample(low.astype(space.dtype)), np.float64)
                n_high = np.asarray(sensor.normalize_sample(high.astype(space.dtype)), np.float64)
                lo, hi = low.reshape(-1), high.reshape(-1)
                bounds = (f"[{lo[0]:g}, {hi[0]:g}]" if np.all(lo == lo[0]) and np.all(hi == hi[0])
                          else f"[{lo.tolist()}, {hi.tolist()}]")
                if np.allclose(n_low, -1, atol=1e-5) and np.allclose(n_high, 1, atol=1e-5):
                    return f"linear from {bounds} to [-1, 1] (not clipped)"
                if np.array_equal(n_low, low) and np.array_equal(n_high, high):
                    return f"none (bounds {bounds})"
                return (f"the core library's own: low -> {n_low.reshape(-1).tolist()}, "
                        f"high -> {n_high.reshape(-1).tolist()}")
        value = sample(space, np.random.default_rng(0))
        same = np.array_equal(np.asarray(sensor.normalize_sample(value), np.float64),
                              np.asarray(value, np.float64))
        return "none" if same else "the core library's own"
    except Exception as e:
        return f"unknown ({type(e).__name__}: {e})"


# ----------------------------------------------------------------- a skill

# ----------------------------------------------------------------- a skill

class Fixes:
    """Findings that kavio-prepare can mend; each gets the exact command once
    the check knows all it needs for it (the box-means choice)."""

    def __init__(self, agent_path, skill, path, first_candidate):
        self.agent_path, self.skill, self.path = agent_path, skill, path
        self.first = first_candidate
        self.pending = []
        self.box_means = None   # "env" or "normalised" once the samples tell
        self.has_box = False
        self.mask_input = None

    def add(self, findings, severity, check, message):
        entry = {"severity": severity, "check": check, "message": message}
        findings.append(entry)
        self.pending.append(entry)

    def command(self):
        prepare = f"kavio-prepare {self.agent_path} {self.skill}"
        extra = ""
        if self.mask_input:
            extra += f" --mask-input {self.mask_input}"
        if self.has_box:
            extra += f" --box-means {self.box_means or 'env|normalised'}"
        if os.path.abspath(self.path) == os.path.abspath(self.first):
            aside = prepare_mod._aside(self.path)
            return f"mv {self.path} {aside} && {prepare} --from {aside}{extra}"
        return f"{prepare} --from {self.path}{extra}"

    def finish(self):
        if not self.pending:
            return
        command = self.command()
        for entry in self.pending:
            entry["message"] += f"; fixed by: {command}"
            entry["fix"] = command


async def check_skill(agent_path, agent, skill, refs, samples, rng):
    name = skill.get_name()
    findings = Findings()
    view = await T.view_skill(agent, skill)
    selector, controller = view.selector, view.controller
    rec = {"name": name, "kind": "selector" if selector else "controller" if controller else "skill",
           "remote": bool(skill.is_remote()), "children": list(skill.get_children()),
           "findings": findings}
    impl = skill.get_impl_cls()
    role = "controller" if controller else "teacher"
    ref = refs.get((name, role)) or (None if impl is None else f"{impl.__module__}:{impl.__qualname__}")
    rec["classes"] = [] if impl is None else [{"role": role, "class": ref}]

    kind_name = type(skill).__name__
    if not selector and not controller and kind_name in ("SkillCoordinatedSet", "SkillCoordinatedPopulation"):
        findings.add(ERROR, "skill kind", f"ONNX inference for {kind_name} is not implemented: "
                                          f"packaging fails")
        return rec

    # The processor, built as the engine builds it but initialised only as
    # far as the base class goes: teacher or controller, perceptors, spaces.
    # The concrete init, which prepares and opens the model, is not run.
    if view.processor is None:
        findings.add(ERROR, "processor", view.error)
        return rec
    proc = view.processor
    action_space = view.action_space
    rec["action_space"] = repr(action_space)
    if view.remote:
        findings.add(NOTE, "classes", "remote teacher, controller or perceptor: not constructed "
                                      "here; the observation width and the mask are not checked")
    elif view.error:
        findings.add(ERROR, "classes", view.error)
    elif impl is not None:
        rec["classes"][0]["constructed"] = True
        findings.add(OK, "classes", f"{role} {rec['classes'][0]['class']} loads and constructs")
    if controller and not selector:
        if proc.controller is not None and not callable(getattr(proc.controller, "compute_action", None)):
            findings.add(ERROR, "controller", "the controller has no compute_action")
        findings.add(NOTE, "model", "a controller: no model is opened, the controller computes "
                                    "the action")
        return rec

    # Sensors and the observation the model receives.
    width = None
    if view.initialised:
        rec["sensors"], width = sensor_rows(agent, proc)
        rec["observation_width"] = width

    # Which file the engine opens.
    try:
        candidates = T.model_candidates(skill, selector)
    except ValueError as e:
        findings.add(ERROR, "model file", f"{e}: loading the skill fails")
        return rec
    if candidates is None:
        findings.add(ERROR, "model file", "no checkpoint: no model is opened and every step fails "
                                          "with 'ONNX model not loaded'")
        return rec
    tried = [{"path": c, "exists": os.path.exists(c)} for c in candidates]
    path = next((c["path"] for c in tried if c["exists"]), None)
    rec["model"] = model = {"candidates": tried, "path": path}
    if path is None:
        findings.add(ERROR, "model file", "no model file at " + ", ".join(candidates) +
                     ": every step fails with 'ONNX model not loaded'")
        return rec
    findings.add(OK, "model file", f"{path} (candidate {candidates.index(path) + 1} of {len(candidates)})")

    proto, session = read_model(path, findings)
    if proto is None or session is None:
        return rec
    model["inputs"] = [{"name": m.name, "shape": list(m.shape), "type": elem_type(m.type)}
                       for m in session.get_inputs()]
    model["outputs"] = [{"name": m.name, "shape": list(m.shape), "type": elem_type(m.type)}
                        for m in session.get_outputs()]
    inputs, outputs = model["inputs"], model["outputs"]
    findings.add(OK, "inputs", "; ".join(f"{i['name']} {i['type']} {shape_text(i['shape'])}" for i in inputs))
    findings.add(OK, "outputs", "; ".join(f"{o['name']} {o['type']} {shape_text(o['shape'])}" for o in outputs))
    choice = T.box_means_choice(proto)
    prepared = any(p.key == T.PREPARED_KEY for p in proto.metadata_props)
    model["prepared"] = prepared
    model["box_means"] = choice
    blocks, needed = view.layout()
    fixes = Fixes(agent_path, name, path, candidates[0])
    fixes.has_box = any(kind == "Box" for kind, *_ in blocks)

    # Dimensions that are not fixed.
    unfixed = [f"{dim_text(d)} in input {i['name']}" for i in inputs for d in i["shape"]
               if not (isinstance(d, int) and d >= 0)]
    if unfixed:
        fixes.add(findings, ERROR, "dimensions",
                  f"not fixed: {', '.join(unfixed)}. A model runs on a batch of exactly one and "
                  f"every observation is refused")
    out_unfixed = [f"{dim_text(d)} in output {o['name']}" for o in outputs for d in o["shape"]
                   if not (isinstance(d, int) and d >= 0)]
    if out_unfixed:
        findings.add(NOTE, "dimensions", f"outputs not fixed (harmless): {', '.join(out_unfixed)}")

    # The observation input.
    names = [i["name"] for i in inputs]
    obs_at = next((k for k, n in enumerate(names) if "observation" in n.lower()), 0)
    obs_in = inputs[obs_at]
    if "observation" not in obs_in["name"].lower():
        findings.add(NOTE, "observation", f"no input name holds 'observation': the first input, "
                                          f"{obs_in['name']}, takes it")
    elif obs_at != 0:
        fixes.add(findings, WARNING, "observation", f"the observation goes to {obs_in['name']}, "
                  f"but its shape is checked against the first input, {inputs[0]['name']}: put "
                  f"it first")
    if obs_in["type"] != "float32":
        findings.add(ERROR, "observation", f"input {obs_in['name']} is {obs_in['type']}; the "
                                           f"engine feeds float32")
    obs_shape = [1 if k == 0 and not isinstance(d, int) else d
                 for k, d in enumerate(inputs[0]["shape"])]
    if width is not None and is_fixed(obs_shape):
        if obs_shape != [1, width]:
            findings.add(ERROR, "observation", f"the engine feeds an observation of shape (1, {width}) "
                         f"(the sensors below); the model declares {shape_text(inputs[0]['shape'])}")
        else:
            findings.add(OK, "observation", f"(1, {width}): the sensors below, in that order")

    # The mask input: present, or added (and the file rewritten) at first load.
    masks = [k for k, n in enumerate(names) if "action_mask" in n.lower()]
    others = [k for k, n in enumerate(names) if k != obs_at and k not in masks and "mask" in n.lower()]
    ext = external_data(proto)
    model["external_data"] = ext
    if masks:
        mask_in = inputs[masks[0]]
        mask_shape = mask_in["shape"]
        model["mask_input"] = {"present": True, "name": mask_in["name"], "shape": mask_shape,
                               "type": mask_in["type"]}
        if mask_in["type"] != "float64":
            fixes.add(findings, ERROR, "mask input", f"{mask_in['name']} is {mask_in['type']}; "
                      f"the engine feeds float64 masks")
        if len(masks) > 1:
            findings.add(ERROR, "mask input", f"{len(masks)} mask-named inputs "
                         f"({', '.join(names[k] for k in masks)}): only the first is fed a mask, "
                         f"the others nothing, and the run fails")
    else:
        mask_shape = T.mask_shape_to_add(proto, action_space, skill)
        model["mask_input"] = {"present": False, "added_shape": mask_shape, "type": "float64"}
        if others:
            fixes.mask_input = names[others[0]] if len(others) == 1 else None
            fixes.add(findings, ERROR, "mask input",
                      f"{', '.join(names[k] for k in others)}: the engine feeds masks only to an "
                      f"input whose name holds 'action_mask', so the first load adds a second "
                      f"mask input {shape_text(mask_shape)} and {names[others[0]]} is never fed")
        else:
            extra = (f"; its external weights ({', '.join(ext)}) stay in their files, untouched"
                     if ext else "")
            findings.add(NOTE, "mask input", f"none: the first load adds action_mask float64 "
                         f"{shape_text(mask_shape)} and rewrites {path} in place{extra}; copy the "
                         f"file first to keep the original")
    fed = [k for k in range(len(names)) if k == obs_at or k in masks[:1]]
    for k, n in enumerate(names):
        if k not in fed and "action_mask" not in n.lower() and k not in others:
            findings.add(ERROR, "inputs", f"input {n} is never fed: every run fails")

    # The output the engine decodes.
    out_names = [o["name"] for o in outputs]
    decoded = "action_dist_inputs" if "action_dist_inputs" in out_names else out_names[-1]
    dec = outputs[out_names.index(decoded)]
    model["decoded_output"] = {"name": decoded, "shape": dec["shape"], "type": dec["type"],
                               "fallback": decoded != "action_dist_inputs"}
    if decoded != "action_dist_inputs":
        fixes.add(findings, WARNING, "decoded output", f"no output named action_dist_inputs: the "
                  f"last output, {decoded}, is decoded instead (outputs: {', '.join(out_names)})")
    if dec["type"] not in ("float32", "float64"):
        findings.add(ERROR, "decoded output", f"{decoded} is {dec['type']}: the engine decodes "
                     f"logits, means and log stds, not actions or indices ({prepare_mod.EXPORT_HOW})")
    if len(dec["shape"]) > 2 or (len(dec["shape"]) == 2 and dec["shape"][0] not in (1, None)
                                 and isinstance(dec["shape"][0], int)):
        findings.add(ERROR, "decoded output", f"{decoded} is {shape_text(dec['shape'])}: the "
                     f"engine takes [1, k] (or [k])")

    # The layout the action space takes.
    if selector:
        rec["layout"] = f"[0:{needed}] logits, one per child ({', '.join(skill.get_children())})"
    else:
        rec["layout"] = layout_text(blocks)
    rec["layout_length"] = needed

    # Sample runs, on the model with its dimensions fixed in memory where
    # the file leaves them open.
    if not any(f["severity"] == ERROR and f["check"] in ("observation", "inputs")
               for f in findings):
        await probe(rec, findings, view, path, proto if unfixed else None, blocks, needed,
                    mask_shape, choice, fixes, samples, rng)
    fixes.finish()
    return rec


def layout_text(blocks):
    parts = []
    for kind, offset, n, sub in blocks:
        if n is None:
            parts.append(f"[{offset}:] {kind}: everything left")
        elif kind == "Box":
            half = n // 2
            parts.append(f"[{offset}:{offset + half}] means, [{offset + half}:{offset + n}] "
                         f"log stds of {sub!r}")
        else:
            parts.append(f"[{offset}:{offset + n}] {'logits' if kind != 'MultiBinary' else 'logits (> 0 is 1)'} "
                         f"of {sub!r}")
    return "; ".join(parts)


def open_engine(path, unfixed_proto):
    """The engine the runtime would open on the model; a model with open
    dimensions is fixed in memory (a temporary copy) first."""
    from kavio_inference.sorvat import ONNXInferenceEngine
    if unfixed_proto is None:
        return ONNXInferenceEngine(path), None
    import onnx
    model = onnx.load(path)
    T.fix_dimensions(model)
    fd, tmp = tempfile.mkstemp(suffix=".onnx")
    os.close(fd)
    onnx.save(model, tmp)
    return ONNXInferenceEngine(tmp), tmp


async def probe(rec, findings, view, path, unfixed_proto, blocks, needed, mask_shape, choice,
                fixes, samples, rng):
    """Feeds the model sampled observations, each turned into the model input
    by the skill's own sensor processing, through the engine's own session."""
    selector = view.selector
    try:
        if view.initialised:
            inputs = await view.fed(samples, rng)
        else:
            inputs = None
    except Exception as e:
        findings.add(WARNING, "sensors", f"sensor processing fails on a sampled observation "
                     f"({type(e).__name__}: {e}); the model was not run")
        return
    tmp = None
    try:
        try:
            engine, tmp = open_engine(path, unfixed_proto)
        except Exception as e:
            findings.add(ERROR, "run", f"the engine cannot open the model: {type(e).__name__}: {e}")
            return
        if inputs is None:
            width = engine.session.get_inputs()[0].shape[-1]
            inputs = [(np.zeros(width, np.float32), view.default_mask())]
        mask_len = int(np.asarray(inputs[0][1]).size)
        rec["mask_length"] = mask_len
        what = "one per child" if selector else "the skill's mask, flattened"
        fixed_mask = [1 if k == 0 and not isinstance(d, int) else d for k, d in enumerate(mask_shape)]
        if is_fixed(fixed_mask) and int(np.prod(fixed_mask)) != mask_len:
            findings.add(ERROR, "mask", f"the engine feeds {mask_len} mask entries ({what}); the mask "
                         f"input {shape_text(mask_shape)} takes {int(np.prod(fixed_mask))}: every step "
                         f"fails. Give the model an action_mask input of shape [1, {mask_len}]")
            return
        findings.add(OK, "mask", f"{mask_len} {'entry' if mask_len == 1 else 'entries'} ({what}); "
                                 f"entries are truncated to integers, so 0.5 forbids")
        feed_mask = rec["model"]["mask_input"].get("type", "float64") == "float64"
        try:
            vectors = [np.asarray(engine.get_action_dist_inputs(obs, mask if feed_mask else None))
                       for obs, mask in inputs]
        except Exception as e:
            findings.add(ERROR, "run", f"the model fails on an observation fed as the engine feeds "
                                       f"it: {type(e).__name__}: {e}")
            return
    finally:
        if tmp is not None:
            os.remove(tmp)
    decoded = rec["model"]["decoded_output"]["name"]
    vectors = [v[0] if v.ndim > 1 else v for v in vectors]
    length = int(vectors[0].shape[0])
    rec["model"]["decoded_output"]["length"] = length
    kind = "logits" if selector else "values"
    means_only = sum(n // 2 if k == "Box" else n for k, _, n, _ in blocks) if needed else None
    if needed is None:
        findings.add(NOTE, "output length", f"{length} values; {blocks[-1][3]!r} takes all that "
                                            f"is left")
    elif length != needed:
        if selector:
            wanted = f"the selector has {needed} children"
            effect = ("the mask is not applied and a choice past the last child fails the step"
                      if length > needed else
                      "the mask is not applied and the children past the logits are never chosen")
        else:
            wanted = f"{view.action_space!r} takes {needed}"
            effect = (f"the last {length - needed} are never read" if length > needed
                      else "the action is decoded from too few values")
        message = (f"{decoded} holds {length} {kind}, {wanted}: {effect}. "
                   f"Layout: {rec['layout']}")
        if fixes.has_box and length == means_only:
            fixes.add(findings, ERROR, "output length", message + " (the box means alone)")
            _judge_box_means(findings, view, blocks, vectors, choice, fixes, means_only=True)
        else:
            findings.add(ERROR, "output length", message)
        return
    else:
        findings.add(OK, "output length", f"{length} {kind}: {rec['layout']}")
    if not selector:
        _judge_box_means(findings, view, blocks, vectors, choice, fixes, means_only=False)


def _judge_box_means(findings, view, blocks, vectors, choice, fixes, means_only):
    """Box means are read in [-1, 1]: the engine clips them there and maps
    that onto the bounds. A policy that saturates a little past 1 loses
    nothing; means well outside on many observations are those of a model
    giving them in the action's own units, which decodes wrongly. A model
    prepared with a --box-means choice is judged by that choice."""
    source = 0
    worst, outside_any = [], False
    for kind, _, n, sub in blocks:
        size = n // 2 if kind == "Box" else n
        if kind != "Box":
            source += n
            continue
        means = np.stack([v[source:source + size] for v in vectors]).astype(np.float64)
        source += size if means_only else n
        outside = ~(np.abs(means) <= T.MEANS_SLACK)
        share = outside.mean(axis=0)
        outside_any = outside_any or bool(share.any())
        low, high = prepare_mod.box_bounds(sub)
        for i in np.flatnonzero(share > 0):
            worst.append((float(share[i]), f"dimension {i} of {sub!r} (bounds [{low[i]:g}, "
                          f"{high[i]:g}]): outside on {share[i]:.0%}, seen "
                          f"{np.nanmin(means[:, i]):.3g} .. {np.nanmax(means[:, i]):.3g}"))
    if not outside_any:
        if fixes.has_box and fixes.box_means is None:
            fixes.box_means = "normalised"
        return
    units = any(share > 0.25 for share, _ in worst)
    if fixes.box_means is None:
        fixes.box_means = "env" if units else "normalised"
    listed = "; ".join(text for _, text in worst)
    head = (f"the box means lie outside [-{T.MEANS_SLACK:g}, {T.MEANS_SLACK:g}] on the "
            f"{len(vectors)} sampled observations: {listed}. The engine clips them to [-1, 1] "
            f"and maps that onto each dimension's bounds")
    if choice is not None:
        findings.add(NOTE, "box means", f"{head}; the model was prepared with --box-means "
                                        f"{choice}, so these are taken as a policy asking past "
                                        f"its bounds")
    elif units:
        fixes.add(findings, ERROR, "box means", f"{head}: more than a quarter outside in a "
                  f"dimension, as means in the action's own units are, which decode wrongly")
    else:
        findings.add(WARNING, "box means", f"{head}; means in the action's own units must be "
                                           f"rescaled to [-1, 1] ({T.GUIDE})")


# ----------------------------------------------------------------- report

def check(path, skill_name=None, samples=64, seed=0):
    """The report on the agent at `path` (a dictionary, as --json prints it)."""
    with T.quiet_runtime():
        return asyncio.run(check_agent(path, skill_name, samples, seed))


async def check_agent(path, skill_name, samples, seed):
    report = {"agent": os.path.abspath(path), "core_library": T.core_library(),
              "findings": Findings(), "skills": []}
    findings = report["findings"]
    from kavio_core.agent.agent import Agent
    try:
        with open(path, encoding="utf-8") as f:
            desc = json.load(f)
    except (OSError, ValueError) as e:
        findings.add(ERROR, "agent file", f"cannot read {path}: {e}")
        return report
    try:
        agent = Agent.load(path)
    except Exception as e:
        findings.add(ERROR, "agent file", f"the agent does not load: {type(e).__name__}: {e}")
        base = os.path.dirname(os.path.abspath(path))
        for owner, role, ref in class_refs(desc):
            try:
                resolve(ref, base)
            except Exception as err:
                findings.add(ERROR, "classes", f"{role} {ref} of {owner} does not load: "
                                               f"{type(err).__name__}: {err}")
        return report
    if not agent.is_initialized:
        await agent.init()
    report["id"] = agent.id
    refs = {(owner, role): ref for owner, role, ref in class_refs(desc)}
    for owner, role, ref in class_refs(desc):
        if role == "perceptor":
            findings.add(OK, "classes", f"perceptor {ref} of {owner} loads")
    top = skill_name or (agent.get_top_skill().get_name() if agent.get_top_skill() else None)
    if top is None:
        findings.add(ERROR, "agent file", "the agent has no skills")
        return report
    try:
        names = subtree(agent, top)
    except Exception as e:
        findings.add(ERROR, "agent file", f"skill {top}: {type(e).__name__}: {e}")
        return report
    report["packaged"] = top
    report["unchecked"] = [n for n in agent.skills if n not in names] if hasattr(agent, "skills") else []
    rng = np.random.default_rng(seed)
    for name in names:
        report["skills"].append(await check_skill(path, agent, agent.get_node_by_name(name), refs,
                                                  samples, rng))
    return report


def failed(report, strict=False):
    every = list(report["findings"]) + [f for s in report["skills"] for f in s["findings"]]
    return any(f["severity"] == ERROR or (strict and f["severity"] == WARNING) for f in every)


def print_table(report, out=None):
    out = out or sys.stdout
    w = out.write
    core = report["core_library"]
    w(f"agent {report.get('id', '?')}: {report['agent']}\n")
    w(f"core library: kavio_core imported from {core['path']}\n")
    if "packaged" in report:
        w(f"packaged skill: {report['packaged']}; checked: "
          f"{', '.join(s['name'] for s in report['skills'])}")
        w(f"; not in its tree: {', '.join(report['unchecked'])}\n" if report["unchecked"] else "\n")

    def rows(findings, indent):
        for f in findings:
            w(f"{indent}{f['severity'].upper():8} {f['check']:15} {f['message']}\n")

    rows(report["findings"], "")
    for s in report["skills"]:
        head = f"\nskill {s['name']} ({s['kind']}"
        if s["children"]:
            head += f" over {', '.join(s['children'])}"
        if "action_space" in s and s["kind"] != "selector":
            head += f", {s['action_space']}"
        w(head + ")\n")
        rows(s["findings"], "  ")
        if s.get("sensors"):
            w(f"  sensors, in observation order ({s['observation_width']} values):\n")
            table = [("values", "name", "space", "normalisation", "encoding")] + [
                (f"[{r['offset']}:{r['offset'] + r['width']}]", r["name"], r["space"],
                 r["normalisation"], r["encoding"]) for r in s["sensors"]]
            widths = [max(len(row[i]) for row in table) for i in range(4)]
            for row in table:
                w("    " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(row[:4])) +
                  f"  {row[4]}\n")
    verdict = "OK" if report["ok"] else "FAILED: the agent would not run as its models expect"
    w(f"\n{verdict} (the model contract: {T.GUIDE})\n")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kavio-check", description=__doc__.split("\n\n")[0].strip())
    parser.add_argument("agent", help="the agent file (JSON)")
    parser.add_argument("--skill", help="the skill to package (default: the agent's top skill)")
    parser.add_argument("--samples", type=int, default=64,
                        help="sampled observations per model (default 64)")
    parser.add_argument("--strict", action="store_true",
                        help="fail on warnings too (a missing action_dist_inputs output, box "
                             "means outside [-1, 1], ...)")
    parser.add_argument("--json", action="store_true", help="one JSON document on stdout")
    args = parser.parse_args(argv)
    try:
        report = check(args.agent, args.skill, max(1, args.samples))
    except ToolError as e:
        print(f"kavio-check: {e}", file=sys.stderr)
        return 1
    report["ok"] = not failed(report, args.strict)
    if args.json:
        json.dump(report, sys.stdout, indent=2, default=str)
        sys.stdout.write("\n")
    else:
        print_table(report)
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())

"""Step trace and flight recorder of an InferenceEngine, and `kavio-trace`.

``engine.start_trace(capacity=10_000, on_error=None)`` starts recording and
``engine.stop_trace()`` ends it and returns a `Trace`. While a trace runs,
each ``await engine.execute(...)`` appends one record::

    {"step": 41,                        # steps counted from start_trace, from 0
     "action": ...,                     # what execute returned (a copy)
     "error": None,                     # or {"type": ..., "message": ...}
     "skills": [                        # the skills visited, from the top down
         {"skill": "rover", "observation": float32 array, "mask": float64 array,
          "output": array, "choice": "cruise", "action": ..., "ns": 52100},
         {"skill": "cruise", ..., "choice": None, ...}]}

``observation`` and ``mask`` are what was fed to the skill's model (None for a
controller, which runs no model, and ``mask`` None when none was fed),
``output`` the model's ``action_dist_inputs`` as it returned them, ``choice``
the name of the child a selector ran (None for other skills), ``action``
what the skill's ``_execute`` returned and ``ns`` the wall time of that
``_execute`` in nanoseconds, the skills it ran included. Every value is a
copy taken when it was produced.

The records form a ring of the last `capacity` steps: older ones are dropped,
so memory stays bounded however long the run. With `on_error` a path, a step
that raises (an ``Exception``) writes the ring, that step included with the
exception's type and message and the skills that ran, to the path before
the exception goes on to the caller, unchanged.

How it works: while a trace runs, the engine's ``execute``, each processor's
``_execute`` and each processor's model engine's ``get_action_dist_inputs``
are shadowed by instance attributes that record and call the originals with
the arguments as given (the model's shadow is compiled:
``kavio_inference.kestin._trace_model``). The runtime takes the ordinary call
wherever an instance attribute shadows one of its operations; ``stop_trace``
removes the attributes, which gives it back its direct paths. Nothing is
installed while no trace runs, and the actions are the same traced or not.
A step is one run of the packaged skill's ``_execute`` (which ``execute``
awaits); a step that fails before it (nothing packaged) is not recorded.
After a new ``package()`` the trace follows the new tree at the next step.
Record one step at a time per engine: steps of one engine overlapping on the
event loop may mix their skills.

The file (`Trace.save`) is a NumPy ``.npz`` archive, written without pickling
(read it with ``np.load(path, allow_pickle=False)``), one row per (step,
skill). Row fields are 1-D arrays (``pandas.DataFrame({k: f[k] for k in
f.files if f[k].ndim == 1})``):

    step, depth              int64 / int16: the step and the skill's place in
                             it (0 = top; -1: a step that ran no skill)
    skill, choice            str ("" for none)
    action, step_action      JSON text: the skill's action, the step's action
    ns                       int64
    error_type, error_message str ("" for none), the same on every row of a step
    observation_shape, mask_shape, output_shape   JSON text ("null" for None)

and the vectors are 2-D arrays with one row per (step, skill), padded with
NaN to the longest (``observation`` float32, ``mask`` float64, ``output``
the outputs' type; a row's values are ``f["output"][i, :prod(shape)]``).
``meta`` is a 0-d string holding JSON: the agent, the capacity, the steps
run, and per skill its kind, children, action space (with its bounds) and
model file.
"""
import argparse
import collections
import functools
import hashlib
import json
import logging
import math
import os
import sys
import tempfile
import time

import numpy as np

__all__ = ["Trace", "start", "stop", "summarize", "plot", "main"]

logger = logging.getLogger("kavio_inference.trace")

FORMAT = "kavio-trace"
VERSION = 1

_MISSING = object()

# ------------------------------------------------------------------ copies

_IMMUTABLE = (int, float, bool, str, bytes, complex, type(None), np.generic)


def _copy_action(value):
    """A copy of an action that no later change of `value` reaches."""
    kind = type(value)
    if kind is np.ndarray:
        return value.copy()
    if kind is int or kind is float or value is None or isinstance(value, _IMMUTABLE):
        return value
    if isinstance(value, dict):
        return {k: _copy_action(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(_copy_action(v) for v in value)
    if isinstance(value, list):
        return [_copy_action(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.copy()
    import copy
    return copy.deepcopy(value)


# ------------------------------------------------------------ descriptions

def _describe_space(space):
    """A JSON-ready description of a space (the agent file's form, bounds
    included), by the class name as the runtime's decoding reads it."""
    if space is None:
        return None
    kind = type(space).__name__
    try:
        if kind == "Discrete":
            return {"type": kind, "n": int(space.n)}
        if kind == "Box":
            shape = [int(s) for s in space.shape]
            return {"type": kind,
                    "low": np.broadcast_to(np.asarray(space.low, np.float64), shape).tolist(),
                    "high": np.broadcast_to(np.asarray(space.high, np.float64), shape).tolist(),
                    "shape": shape, "dtype": np.dtype(space.dtype).name}
        if kind == "MultiDiscrete":
            return {"type": kind, "nvec": np.asarray(space.nvec, np.int64).tolist()}
        if kind == "MultiBinary":
            return {"type": kind, "n": [int(s) for s in np.atleast_1d(space.shape)]}
        if kind == "Tuple":
            return {"type": kind, "spaces": [_describe_space(s) for s in space.spaces]}
        if kind == "Dict":
            return {"type": kind, "spaces": {str(k): _describe_space(s) for k, s in space.spaces.items()}}
    except (AttributeError, TypeError, ValueError):
        pass
    return {"type": kind}


def _file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _processors(root):
    """The processors of the tree under `root`, top down (depth first)."""
    out, seen = [], set()

    def walk(processor):
        if processor is None or id(processor) in seen:
            return
        seen.add(id(processor))
        out.append(processor)
        for child in getattr(processor, "child_skill_processors", None) or ():
            walk(child)

    walk(root)
    return out


def _skill_name(processor):
    try:
        return str(processor.get_skill_name())
    except Exception:  # noqa: BLE001 - a processor without a skill still gets a name
        return type(processor).__name__


def _describe_processor(processor):
    children = getattr(processor, "child_skill_processors", None)
    if children is not None:
        kind = "selector"
    else:
        kind = "skill"
        try:
            if processor.context.skill.is_controller():
                kind = "controller"
        except Exception:  # noqa: BLE001 - no skill to ask: a plain skill
            pass
    model = None
    engine = getattr(processor, "onnx_engine", None)
    path = getattr(engine, "model_path", None)
    if isinstance(path, str):
        model = {"path": os.path.abspath(path)}
        try:
            model["sha256"] = _file_digest(path)
        except OSError:
            pass
    return {"kind": kind, "children": [_skill_name(c) for c in children or ()],
            "action_space": _describe_space(getattr(processor, "action_space", None)),
            "model": model}


# --------------------------------------------------------------- recording
#
# A step is one run of the packaged (top) skill's _execute, which the
# engine's execute awaits. While it runs, `recorder.current` is the list of
# its skill entries, in the order the skills began: a selector runs its model
# and then its child, so the skill whose model runs is always the last entry.
# An entry is [name, observation, mask, output, action, ns, id of the action
# object]; the model's shadow (kestin._trace_model) fills items 1 to 3.
#
# The shadows of the engine's execute and of the processors' _execute are
# made from the sources below for the callable each stands in for. When that
# callable has the parameters of our own operation (listed with the source),
# the shadow takes the same parameters and hands them on as they are, which
# costs far less per call than collecting and spreading *args and **kwargs;
# for any other signature (a subclass's own operation, say) it takes and
# hands on *args and **kwargs.

_EXECUTE_PARAMS = "obs, sim_action_mask=None, explore=False, previous_action=None"
# Not a coroutine function itself (marked as one): it only follows a new
# package() and returns the original's coroutine.
_EXECUTE_SOURCE = """
def execute({params}):
    if engine.skill_processor is not recorder.root:
        recorder.track_tree()
    return original({args})
"""

_SKILL_PARAMS = ("sim_sensors, sim_action_mask=None, explore=False, is_coordinated=False, "
                 "previous_action=None, return_as_teacher_dict=False")
# The top skill's: a step.
_TOP_SKILL_SOURCE = """
async def _execute({params}):
    _kv_entry = [name, None, None, None, None, 0, 0]
    _kv_entries = [_kv_entry]
    _kv_outer = recorder.current
    recorder.current = _kv_entries
    _kv_start = clock()
    try:
        _kv_action = await original({args})
    except Exception as _kv_exc:
        _kv_entry[5] = clock() - _kv_start
        recorder.current = _kv_outer
        recorder.failed(_kv_entries, _kv_exc)
        raise
    finally:
        recorder.current = _kv_outer
    _kv_entry[5] = clock() - _kv_start
    _kv_entry[6] = id(_kv_action)
    _kv_entry[4] = _kv_copy = copy_action(_kv_action)
    recorder.count += 1
    ring_append((_kv_entries, _kv_copy, None))
    return _kv_action
"""
# Any other skill's: an entry of the running step (none outside a step).
_SKILL_SOURCE = """
async def _execute({params}):
    _kv_entries = recorder.current
    if _kv_entries is None:
        return await original({args})
    _kv_entry = [name, None, None, None, None, 0, 0]
    _kv_next = len(_kv_entries) + 1
    _kv_entries.append(_kv_entry)
    _kv_start = clock()
    try:
        _kv_action = await original({args})
    finally:
        _kv_entry[5] = clock() - _kv_start
    # A selector hands on its child's action: the child's copy serves. (That
    # action is alive here, so an equal id is the same object.)
    _kv_entry[6] = _kv_id = id(_kv_action)
    if len(_kv_entries) > _kv_next and _kv_entries[_kv_next][6] == _kv_id:
        _kv_entry[4] = _kv_entries[_kv_next][4]
    else:
        _kv_entry[4] = copy_action(_kv_action)
    return _kv_action
"""


def _make_wrapper(source, original, params, **names):
    """The function `source` defines, for `original` (see above)."""
    import inspect
    try:
        own = str(inspect.signature(original)) == f"({params})"
    except (TypeError, ValueError):
        own = False
    if own:
        args = ", ".join(p.split("=")[0] for p in params.split(", "))
    else:
        params = args = "*args, **kwargs"
    namespace = dict(names, original=original, copy_action=_copy_action, clock=time.perf_counter_ns)
    code = source.format(params=params, args=args)
    where = f"<kavio_inference.trace: {getattr(original, '__qualname__', type(original).__name__)}>"
    exec(compile(code, where, "exec"), namespace)  # noqa: S102 - our source, with parameter lists
    return namespace[source.split("def ", 1)[1].split("(", 1)[0]]


class _Recorder:
    """One engine's trace while it runs: the ring and the installed wrappers."""

    def __init__(self, engine, capacity, on_error):
        self.engine = engine
        self.on_error = on_error
        self.ring = collections.deque(maxlen=capacity)  # (entries, action, error) per step
        self.count = 0                # steps recorded since the start, dropped ones included
        self.current = None           # the entries of the step being recorded
        self.root = _MISSING          # the processor tree the wrappers are on
        self.installed = []           # (object, name, previous instance attribute, wrapper)
        self.tree = []                # the same, for the processor tree
        self.meta = {"format": FORMAT, "version": VERSION, "agent": "", "top_skill": "",
                     "capacity": capacity, "skills": {}, "started": time.time()}

    # Wrappers ------------------------------------------------------------

    @staticmethod
    def _install(obj, name, make, into):
        previous = vars(obj).get(name, _MISSING)
        original = getattr(obj, name)
        wrapper = functools.update_wrapper(make(original), original)
        setattr(obj, name, wrapper)
        into.append((obj, name, previous, wrapper))

    @staticmethod
    def _remove(entries):
        for obj, name, previous, wrapper in reversed(entries):
            if vars(obj).get(name) is not wrapper:
                continue  # replaced since: not ours to undo
            if previous is _MISSING:
                delattr(obj, name)
            else:
                setattr(obj, name, previous)
        entries.clear()

    def install(self):
        self._install(self.engine, "execute", self.wrap_execute, self.installed)
        self.track_tree()

    def remove(self):
        self._remove(self.tree)
        self._remove(self.installed)

    def track_tree(self):
        """Puts the wrappers on the engine's current processor tree (again
        after a new `package()`), and describes its skills."""
        self._remove(self.tree)
        root = getattr(self.engine, "skill_processor", None)
        self.root = root
        engines = set()
        for processor in _processors(root):
            name = _skill_name(processor)
            if processor is root:
                self.meta["top_skill"] = name
            self.meta["skills"][name] = _describe_processor(processor)
            self._install(processor, "_execute",
                          functools.partial(self.wrap_skill, name, processor is root), self.tree)
            engine = getattr(processor, "onnx_engine", None)
            if engine is not None and id(engine) not in engines and hasattr(engine, "__dict__"):
                engines.add(id(engine))
                self._install(engine, "get_action_dist_inputs", self.wrap_model, self.tree)
        agent = getattr(self.engine, "agent", None)
        if agent is not None:
            self.meta["agent"] = str(getattr(agent, "id", ""))

    def wrap_execute(self, original):
        import inspect
        return inspect.markcoroutinefunction(
            _make_wrapper(_EXECUTE_SOURCE, original, _EXECUTE_PARAMS, recorder=self,
                          engine=self.engine))

    def wrap_skill(self, name, top, original):
        if top:
            return _make_wrapper(_TOP_SKILL_SOURCE, original, _SKILL_PARAMS, recorder=self,
                                 name=name, ring_append=self.ring.append)
        return _make_wrapper(_SKILL_SOURCE, original, _SKILL_PARAMS, recorder=self, name=name)

    def wrap_model(self, original):
        from kavio_inference.kestin import _trace_model
        return functools.partial(_trace_model, (self, original))

    # Results -------------------------------------------------------------

    def failed(self, entries, exc):
        """A step raised `exc`: its record goes into the ring and, with
        `on_error`, the ring to the file. Never raises."""
        self.count += 1
        self.ring.append((entries, None, _error_of(exc)))
        if self.on_error is None:
            return
        try:
            self.trace().save(self.on_error)
        except Exception as error:  # noqa: BLE001 - the step's own exception goes on regardless
            logger.error("Could not write the flight recorder to %s: %s", self.on_error, error)
        else:
            logger.error("Step failed (%s): flight recorder written to %s", type(exc).__name__,
                         self.on_error)

    def trace(self):
        meta = dict(self.meta, steps=self.count)
        kinds = {name: s["kind"] for name, s in meta["skills"].items()}
        first = self.count - len(self.ring)
        return Trace([_record(first + i, step, kinds) for i, step in enumerate(self.ring)], meta)


def _error_of(exc):
    kind = type(exc)
    name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
    return {"type": name, "message": str(exc)}


def _record(index, step, kinds):
    """The record of a step as `Trace` hands it out. While recording, a
    selector's entry shares its child's copy of the action they both returned
    (and the step the top skill's); here each field gets its own."""
    entries, action, error = step
    used = set()

    def own(value):
        if not isinstance(value, (np.ndarray, dict, list, tuple)):
            return value
        if id(value) in used:
            return _copy_action(value)
        used.add(id(value))
        return value

    skills = []
    for i, (name, observation, mask, output, skill_action, ns, _) in enumerate(entries):
        choice = None
        if kinds.get(name) == "selector" and i + 1 < len(entries):
            choice = entries[i + 1][0]
        skills.append({"skill": name, "observation": observation, "mask": mask, "output": output,
                       "choice": choice, "action": own(skill_action), "ns": ns})
    return {"step": index, "action": own(action), "skills": skills, "error": error}


def _recorder_of(engine):
    return vars(engine).get("_kavio_trace")


def start(engine, capacity, on_error):
    """InferenceEngine.start_trace: records each step of `engine` into a ring
    of the last `capacity` steps (see the module's documentation)."""
    if isinstance(capacity, bool) or not isinstance(capacity, int) or capacity < 1:
        raise ValueError(f"capacity must be a positive int, got {capacity!r}")
    if on_error is not None:
        on_error = os.fspath(on_error)
    if _recorder_of(engine) is not None:
        raise RuntimeError("a trace is already running on this engine: call stop_trace() first")
    recorder = _Recorder(engine, capacity, on_error)
    recorder.install()
    engine._kavio_trace = recorder


def stop(engine):
    """InferenceEngine.stop_trace: removes the recording and returns the Trace."""
    recorder = _recorder_of(engine)
    if recorder is None:
        raise RuntimeError("no trace is running on this engine: call start_trace() first")
    recorder.remove()
    del engine._kavio_trace
    return recorder.trace()


# ------------------------------------------------------------------ values

def _jsonable(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    return value


def _to_json(value):
    return json.dumps(_jsonable(value), default=repr)


def _restore(value, space):
    """A JSON value back in the form its action space gives actions."""
    if value is None or not isinstance(space, dict):
        return value
    kind = space.get("type")
    try:
        if kind == "Discrete" and isinstance(value, (int, float)):
            return int(value)
        if kind == "Box":
            return np.asarray(value, dtype=space["dtype"]).reshape(space["shape"])
        if kind == "MultiDiscrete":
            return np.asarray(value, np.int64).reshape(np.shape(space["nvec"]))
        if kind == "MultiBinary":
            return np.asarray(value, np.int8).reshape(space["n"])
        if kind == "Tuple" and isinstance(value, list) and len(value) == len(space["spaces"]):
            return tuple(_restore(v, s) for v, s in zip(value, space["spaces"]))
        if kind == "Dict" and isinstance(value, dict):
            return {k: _restore(v, space["spaces"].get(k)) for k, v in value.items()}
    except (TypeError, ValueError, KeyError):
        pass
    return value


def _padded(vectors, dtype):
    width = max((v.size for v in vectors if v is not None), default=0)
    out = np.full((len(vectors), width), np.nan, dtype=dtype)
    for i, v in enumerate(vectors):
        if v is not None and v.size:
            out[i, :v.size] = v.reshape(-1)
    return out


def _shape_text(v):
    return "null" if v is None else json.dumps(list(v.shape))


def _unpad(row, shape_text, dtype):
    shape = json.loads(shape_text)
    if shape is None:
        return None
    return np.array(row[:math.prod(shape)], dtype=dtype).reshape(shape)


class Trace:
    """The records of a trace: ``len(trace)``, ``trace[i]`` (a dict, see the
    module's documentation), iteration, ``trace.meta`` (the agent, capacity,
    steps run and the skills' kinds, children, action spaces and models),
    ``save(path)`` and ``Trace.load(path)``."""

    def __init__(self, records, meta):
        self._records = list(records)
        self.meta = meta

    def __len__(self):
        return len(self._records)

    def __getitem__(self, index):
        return self._records[index]

    def __iter__(self):
        return iter(self._records)

    def __repr__(self):
        return (f"<Trace of agent {self.meta.get('agent')!r}: {len(self)} steps recorded, "
                f"{self.meta.get('steps', len(self))} run>")

    # Saving ---------------------------------------------------------------

    def columns(self):
        """The arrays the file holds, by name (see the module's documentation)."""
        rows = {name: [] for name in ("step", "depth", "skill", "choice", "action", "step_action",
                                      "ns", "error_type", "error_message")}
        vectors = {"observation": [], "mask": [], "output": []}
        for record in self._records:
            error = record.get("error") or {}
            step_action = _to_json(record.get("action"))
            skills = record["skills"] or [None]
            for depth, skill in enumerate(skills):
                skill = skill or {}
                rows["step"].append(record["step"])
                rows["depth"].append(depth if skill else -1)
                rows["skill"].append(skill.get("skill") or "")
                rows["choice"].append(skill.get("choice") or "")
                rows["action"].append(_to_json(skill.get("action")))
                rows["step_action"].append(step_action)
                rows["ns"].append(skill.get("ns", 0))
                rows["error_type"].append(error.get("type", ""))
                rows["error_message"].append(error.get("message", ""))
                for name, values in vectors.items():
                    v = skill.get(name)
                    values.append(None if v is None else np.asarray(v))
        out = {"step": np.asarray(rows["step"], np.int64),
               "depth": np.asarray(rows["depth"], np.int16),
               "ns": np.asarray(rows["ns"], np.int64)}
        for name in ("skill", "choice", "action", "step_action", "error_type", "error_message"):
            out[name] = np.asarray(rows[name], dtype=str)
        output_type = np.result_type(np.float32, *[v.dtype for v in vectors["output"] if v is not None])
        for name, dtype in (("observation", np.float32), ("mask", np.float64),
                            ("output", output_type)):
            out[name + "_shape"] = np.asarray([_shape_text(v) for v in vectors[name]], dtype=str)
            out[name] = _padded(vectors[name], dtype)
        out["meta"] = np.asarray(json.dumps(self.meta))
        return out

    def save(self, path):
        """Writes the trace to `path` (a NumPy .npz archive, whatever the
        name), through a temporary file beside it and a rename."""
        path = os.fspath(path)
        arrays = self.columns()
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                np.savez(f, **arrays)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    # Loading --------------------------------------------------------------

    @classmethod
    def load(cls, path):
        """The trace saved at `path`."""
        with np.load(os.fspath(path), allow_pickle=False) as f:
            data = {name: f[name] for name in f.files}
        meta = json.loads(str(data["meta"]))
        if meta.get("format") != FORMAT:
            raise ValueError(f"{path} is not a trace written by kavio_inference.trace")
        spaces = {name: s.get("action_space") for name, s in meta.get("skills", {}).items()}
        kinds = {name: s.get("kind") for name, s in meta.get("skills", {}).items()}
        records = []
        n = len(data["step"])
        i = 0
        while i < n:
            j = i
            while j < n and data["step"][j] == data["step"][i]:
                j += 1
            rows = range(i, j) if data["depth"][i] >= 0 else range(0)
            # Every action of a step is the one its deepest skill produced:
            # that skill's action space gives its form.
            leaf = [str(data["skill"][k]) for k in rows if kinds.get(str(data["skill"][k])) != "selector"]
            space = spaces.get(leaf[-1]) if leaf else None
            skills = []
            for k in rows:
                skills.append({
                    "skill": str(data["skill"][k]),
                    "observation": _unpad(data["observation"][k], str(data["observation_shape"][k]),
                                          data["observation"].dtype),
                    "mask": _unpad(data["mask"][k], str(data["mask_shape"][k]), data["mask"].dtype),
                    "output": _unpad(data["output"][k], str(data["output_shape"][k]),
                                     data["output"].dtype),
                    "choice": str(data["choice"][k]) or None,
                    "action": _restore(json.loads(str(data["action"][k])), space),
                    "ns": int(data["ns"][k])})
            error = None
            if str(data["error_type"][i]):
                error = {"type": str(data["error_type"][i]), "message": str(data["error_message"][i])}
            records.append({"step": int(data["step"][i]),
                            "action": _restore(json.loads(str(data["step_action"][i])), space),
                            "skills": skills, "error": error})
            i = j
        return cls(records, meta)


# ---------------------------------------------------------------- analysis

def _layout(space):
    """The blocks of a space's action-distribution inputs, in the decoding's
    order: (kind, values, mask entries, groups) with kind "argmax" (groups:
    the lengths of its categorical parts), "sign" (MultiBinary) or "box";
    None for a space whose layout is not known."""
    if not isinstance(space, dict):
        return None
    kind = space.get("type")
    if kind == "Discrete":
        return [("argmax", space["n"], space["n"], [space["n"]])]
    if kind == "MultiDiscrete":
        nvec = [int(n) for n in np.ravel(space["nvec"])]
        return [("argmax", sum(nvec), sum(nvec), nvec)]
    if kind == "MultiBinary":
        n = math.prod(space["n"])
        return [("sign", n, n, None)]
    if kind == "Box":
        return [("box", 2 * math.prod(space["shape"]), 1, None)]
    if kind in ("Tuple", "Dict"):
        parts = space["spaces"].values() if kind == "Dict" else space["spaces"]
        blocks = []
        for part in parts:
            inner = _layout(part)
            if inner is None:
                return None
            blocks += inner
        return blocks
    return None


def _mask_changed(blocks, output, mask, unmasked):
    """Whether the mask changed the outcome of one skill's step: in a block
    where the mask has one entry per value, the largest value (per
    categorical part; for MultiBinary, which values are positive) of the
    masked output differs from that of the unmasked one. The masked output is
    the model's output with the runtime's masking applied (when the mask has
    one entry per output value, as the runtime requires); the unmasked one
    is the model's output for an all-allowing mask. None: no block to compare."""
    out = np.asarray(output, np.float64).reshape(-1)
    flat_mask = np.asarray(mask, np.float64).reshape(-1)
    if sum(b[1] for b in blocks) != out.size or sum(b[2] for b in blocks) != flat_mask.size:
        return None
    allowed = flat_mask.astype(np.float32) > 0
    masked = np.where(allowed, out, -np.inf) if flat_mask.size == out.size else out
    free = np.asarray(unmasked, np.float64).reshape(-1)
    compared = changed = False
    o = m = 0
    for kind, values, entries, groups in blocks:
        if kind == "argmax":
            compared = True
            g0 = o
            for g in groups:
                if np.argmax(masked[g0:g0 + g]) != np.argmax(free[g0:g0 + g]):
                    changed = True
                g0 += g
        elif kind == "sign":
            compared = True
            if np.any((masked[o:o + values] > 0) != (free[o:o + values] > 0)):
                changed = True
        o += values
        m += entries
    return changed if compared else None


class _Unmasked:
    """The model outputs for an all-allowing mask, from each skill's model
    file as recorded in the trace (its content checked against the digest
    taken when the trace started), run by the runtime's own engine class;
    where that cannot be done the recorded output stands in, and `missing`
    says why, by skill."""

    def __init__(self, meta):
        self.meta = meta
        self.engines = {}
        self.missing = {}

    def engine(self, skill):
        if skill in self.engines:
            return self.engines[skill]
        engine = None
        model = (self.meta.get("skills", {}).get(skill) or {}).get("model") or {}
        path = model.get("path")
        if not path or not os.path.exists(path):
            self.missing[skill] = "its model file is gone"
        elif model.get("sha256") != _file_digest(path):
            self.missing[skill] = "its model file has changed since"
        else:
            try:
                from kavio_inference.sorvat import ONNXInferenceEngine
                engine = ONNXInferenceEngine(path)
            except Exception as exc:  # noqa: BLE001 - fall back to the recorded output
                self.missing[skill] = f"its model cannot be run here ({type(exc).__name__}: {exc})"
        self.engines[skill] = engine
        return engine

    def output(self, skill, entry):
        engine = self.engine(skill)
        if engine is None:
            return entry["output"]
        return engine.get_action_dist_inputs(entry["observation"], np.ones_like(entry["mask"]))


def _percentiles_us(values):
    if not values:
        return None, None
    median, p99 = np.percentile(np.asarray(values, np.float64), [50, 99]) / 1000.0
    return float(median), float(p99)


def summarize(trace, rerun=True):
    """The figures `kavio-trace` prints, as a dict: steps, failures, the
    choices of each selector, the mask's effect per skill (steps compared,
    steps changed and which) and the time per skill."""
    meta = trace.meta
    skills_meta = meta.get("skills", {})
    failures = [r for r in trace if r.get("error")]
    choices = {}
    visits = collections.Counter()
    times = collections.defaultdict(list)
    masks = {}
    unmasked = _Unmasked(meta) if rerun else None
    layouts = {name: _layout(s.get("action_space")) for name, s in skills_meta.items()}
    for record in trace:
        for entry in record["skills"]:
            name = entry["skill"]
            visits[name] += 1
            times[name].append(entry["ns"])
            if entry["choice"] is not None:
                choices.setdefault(name, collections.Counter())[entry["choice"]] += 1
            effect = masks.setdefault(name, {"compared": 0, "changed": 0, "steps": []})
            blocks = layouts.get(name)
            if entry["mask"] is None or entry["output"] is None or blocks is None:
                continue
            allowed = np.asarray(entry["mask"], np.float64).reshape(-1).astype(np.float32) > 0
            if allowed.all():
                free = entry["output"]  # nothing forbidden: nothing to change
            elif unmasked is not None:
                free = unmasked.output(name, entry)
            else:
                free = entry["output"]
            changed = _mask_changed(blocks, entry["output"], entry["mask"], free)
            if changed is None:
                continue
            effect["compared"] += 1
            if changed:
                effect["changed"] += 1
                effect["steps"].append(record["step"])
    steps = [r["step"] for r in trace]
    return {
        "agent": meta.get("agent", ""), "top_skill": meta.get("top_skill", ""),
        "recorded": len(trace), "run": meta.get("steps", len(trace)),
        "first": steps[0] if steps else None, "last": steps[-1] if steps else None,
        "failed": len(failures), "last_error": (failures[-1]["step"], failures[-1]["error"]) if failures else None,
        "choices": {k: dict(v.most_common()) for k, v in choices.items()},
        "visits": dict(visits),
        "masks": masks, "masks_as_recorded": dict(sorted(unmasked.missing.items())) if unmasked else {},
        "kinds": {name: s.get("kind") for name, s in skills_meta.items()},
        "time_us": {name: _percentiles_us(v) for name, v in times.items()},
    }


def format_summary(s, label):
    lines = [f"trace {label}: agent {s['agent']!r}, top skill {s['top_skill']!r}"]
    if s["recorded"]:
        dropped = s["first"]
        lines.append(f"steps:         {s['recorded']} recorded (steps {s['first']} to {s['last']} of "
                     f"{s['run']} run{f'; the first {dropped} dropped by the ring' if dropped else ''}), "
                     f"{s['failed']} failed")
    else:
        lines.append(f"steps:         none recorded ({s['run']} run)")
    if s["last_error"]:
        step, error = s["last_error"]
        lines.append(f"last failure:  step {step}: {error['type']}: {error['message']}")
    label = "chosen:"
    for selector, counts in s["choices"].items():
        total = sum(counts.values())
        lines.append(f"{label:<15}by {selector}: " + ", ".join(
            f"{child} {n} ({n / total:.0%})" for child, n in counts.items()))
        label = ""
    label = "mask changed:"
    for name, effect in s["masks"].items():
        what = "choice" if s["kinds"].get(name) == "selector" else "action"
        if effect["compared"]:
            text = (f"the {what} in {effect['changed']} of {effect['compared']} steps "
                    f"({effect['changed'] / effect['compared']:.1%})")
            if name in s["masks_as_recorded"]:
                text += (f" [{s['masks_as_recorded'][name]}: compared with the output as recorded, "
                         "which a model that masks inside its graph has already masked]")
        else:
            text = "not compared (no mask fed, or no block with one mask entry per value)"
        lines.append(f"{label:<15}{name}: {text}")
        label = ""
    if s["time_us"]:
        width = max(len(n) for n in s["time_us"])
        lines.append(f"{'time per skill':<15}{'':<{width}}  median us    p99 us  (its children included)")
        for name, (median, p99) in s["time_us"].items():
            lines.append(f"{'':<15}{name:<{width}}  {median:>9.1f} {p99:>9.1f}")
    return "\n".join(lines)


# ----------------------------------------------------------------- picture

def _dimensions(space, label):
    """(label, low, high) per scalar of an action of `space`, in the order
    _flat_action gives its values; None when the space is not known."""
    if not isinstance(space, dict):
        return None
    kind = space.get("type")
    if kind == "Discrete":
        return [(label, 0, space["n"] - 1)]
    if kind == "Box":
        low, high = np.asarray(space["low"]).reshape(-1), np.asarray(space["high"]).reshape(-1)
        n = low.size
        return [(label if n == 1 else f"{label}[{i}]", low[i], high[i]) for i in range(n)]
    if kind == "MultiDiscrete":
        nvec = np.ravel(space["nvec"])
        return [(f"{label}[{i}]", 0, int(n) - 1) for i, n in enumerate(nvec)]
    if kind == "MultiBinary":
        n = math.prod(space["n"])
        return [(label if n == 1 else f"{label}[{i}]", 0, 1) for i in range(n)]
    if kind in ("Tuple", "Dict"):
        items = space["spaces"].items() if kind == "Dict" else enumerate(space["spaces"])
        out = []
        for key, part in items:
            inner = _dimensions(part, f"{label}.{key}")
            if inner is None:
                return None
            out += inner
        return out
    return None


def _flat_action(action, space):
    if isinstance(space, dict) and space.get("type") == "Dict" and isinstance(action, dict):
        return [x for k, part in space["spaces"].items() for x in _flat_action(action.get(k), part)]
    if isinstance(space, dict) and space.get("type") == "Tuple" and isinstance(action, (tuple, list)):
        return [x for a, part in zip(action, space["spaces"]) for x in _flat_action(a, part)]
    try:
        return [float(x) for x in np.asarray(action, np.float64).reshape(-1)]
    except (TypeError, ValueError):
        return []


MAX_ACTION_PANELS = 8


def plot(trace, path, summary=None):
    """Writes the picture of a trace to `path` (matplotlib): the skill each
    step ran, each action dimension of each skill over the steps with its
    bounds, and the steps where a mask changed a choice or an action."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    summary = summary or summarize(trace)
    skills_meta = trace.meta.get("skills", {})
    leaves = [n for n, s in skills_meta.items() if s.get("kind") != "selector"]
    ran = [n for n in leaves if summary["visits"].get(n)]
    panels = []  # (skill, dimension index, label, low, high)
    for name in ran:
        dims = _dimensions(skills_meta[name].get("action_space"), name) or []
        for i, (label, low, high) in enumerate(dims):
            panels.append((name, i, label, low, high))
    hidden = max(0, len(panels) - MAX_ACTION_PANELS)
    panels = panels[:MAX_ACTION_PANELS]

    fig, axes = plt.subplots(1 + len(panels), 1, sharex=True, squeeze=False,
                             figsize=(11, 2.2 + 1.7 * len(panels)),
                             gridspec_kw={"height_ratios": [1.3] + [1] * len(panels)})
    axes = axes[:, 0]
    steps = {name: [] for name in ran}
    values = {name: [] for name in ran}
    chosen_x, chosen_y, failed = [], [], []
    for record in trace:
        if record.get("error"):
            failed.append(record["step"])
        names = [e["skill"] for e in record["skills"]]
        leaf = next((n for n in reversed(names) if n in ran), None)
        if leaf is not None:
            chosen_x.append(record["step"])
            chosen_y.append(ran.index(leaf))
        for entry in record["skills"]:
            if entry["skill"] in steps and entry["action"] is not None:
                steps[entry["skill"]].append(record["step"])
                values[entry["skill"]].append(
                    _flat_action(entry["action"], skills_meta[entry["skill"]].get("action_space")))

    size = float(np.clip(4000 / max(1, len(trace)), 5, 30))  # dots: bigger when few
    ax = axes[0]
    ax.scatter(chosen_x, chosen_y, s=size, marker="s", color="tab:blue", linewidths=0)
    ax.set_yticks(range(len(ran)), ran)
    ax.set_ylim(-0.7, len(ran) - 0.3)
    ax.set_ylabel("skill run")
    selector_changes = sorted(s for name, e in summary["masks"].items()
                              if summary["kinds"].get(name) == "selector" for s in e["steps"])
    if selector_changes:
        ax.scatter(selector_changes, [len(ran) - 0.45] * len(selector_changes), marker="v", s=18,
                   color="tab:red",
                   label=f"a selector's mask changed its choice ({len(selector_changes)} steps)")
    if failed:
        ax.scatter(failed, [-0.5] * len(failed), marker="x", s=30, color="black",
                   label=f"step failed ({len(failed)})")
    if selector_changes or failed:
        ax.legend(loc="upper right", fontsize=8)
    ax.set_title(f"agent {summary['agent']!r}: {summary['recorded']} steps"
                 + (f" ({hidden} more action dimensions not shown)" if hidden else ""))

    for ax, (name, i, label, low, high) in zip(axes[1:], panels):
        xs = [x for x, v in zip(steps[name], values[name]) if i < len(v)]
        ys = [v[i] for v in values[name] if i < len(v)]
        ax.scatter(xs, ys, s=size, color="tab:green", linewidths=0)
        for bound in (low, high):
            if np.isfinite(bound):
                ax.axhline(bound, color="grey", linestyle="--", linewidth=0.8)
        changed = set(summary["masks"].get(name, {}).get("steps", []))
        if changed:
            cx = [x for x in xs if x in changed]
            cy = [y for x, y in zip(xs, ys) if x in changed]
            ax.scatter(cx, cy, marker="x", s=22, color="tab:red",
                       label=f"the mask changed the action ({len(cx)} steps)")
            ax.legend(loc="upper right", fontsize=8)
        ax.set_ylabel(label)
        if np.isfinite(low) and np.isfinite(high) and high > low:
            pad = 0.08 * (high - low)
            ax.set_ylim(low - pad, high + pad)
    axes[-1].set_xlabel("step (dashed: the action space's bounds)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# ----------------------------------------------------------------- command

def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kavio-trace",
        description="Summarise a trace written by InferenceEngine.stop_trace().save() or by the "
                    "flight recorder: steps, each selector's choices, how often a mask changed a "
                    "choice or an action, and the time per skill; --png draws it.")
    parser.add_argument("file", help="the trace (.npz)")
    parser.add_argument("--png", metavar="OUT", help="also draw the trace into this PNG file")
    args = parser.parse_args(argv)
    try:
        trace = Trace.load(args.file)
    except (OSError, ValueError, KeyError) as exc:
        print(f"kavio-trace: cannot read {args.file}: {exc}", file=sys.stderr)
        return 1
    summary = summarize(trace)
    print(format_summary(summary, args.file))
    if args.png:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("kavio-trace: --png needs matplotlib, which is not installed here "
                  "(pip install matplotlib); the summary above is complete without it",
                  file=sys.stderr)
            return 1
        plot(trace, args.png, summary)
        print(f"picture:       {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

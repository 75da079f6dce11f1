"""What the command-line tools (kavio-prepare, kavio-check) share: the core
library, the agent's view of one skill, and the model's declared dimensions.

The rules themselves belong to the compiled modules: the layout of the
action-distribution inputs (dremun), where a skill's model lies (dremun and
tilmar), the mask input a first load adds (pavline) and how a model is fed
(sorvat's ONNXInferenceEngine). This module asks them.
"""
import contextlib
import logging
import os
import sys
from dataclasses import dataclass, field

import numpy as np

GUIDE = "docs/model_guide.md"
# Metadata a prepared model carries (kavio-prepare writes it, the engine and
# kavio-check read it).
BOX_MEANS_KEY = "kavio_inference.box_means"
PREPARED_KEY = "kavio_inference.prepared"
BOX_MEANS_CHOICES = ("env", "normalised")
MEANS_SLACK = 1.1  # box means up to this far out count as a saturating policy


class ToolError(Exception):
    """A plain reason the tool stops for (exit status 1)."""


def core_library():
    """The importable core library and where it was imported from."""
    try:
        import kavio_core
    except ImportError as e:
        raise ToolError(f"the core library kavio_core is not importable ({e}); install it in "
                        f"this environment") from None
    return {"module": "kavio_core", "path": os.path.dirname(os.path.abspath(kavio_core.__file__))}


def load_agent(path):
    from kavio_core.agent.agent import Agent
    return Agent.load(path)


# ------------------------------------------------------------ rules we ask for

def action_layout(action_space):
    """(blocks, length) as the decoding reads the vector: blocks are (kind,
    offset, length, space); length None for a space taking what remains."""
    from kavio_inference.dremun import _action_layout
    return _action_layout(action_space)


def model_candidates(skill, selector):
    """The model files the skill's processor tries, in order (None without a
    checkpoint); a name leading out of the checkpoint raises ValueError."""
    if selector:
        from kavio_inference.tilmar import _model_candidates
    else:
        from kavio_inference.dremun import _model_candidates
    return _model_candidates(skill)


def mask_shape_to_add(model, action_space, skill):
    """The action_mask input a first load adds to `model` (None: it has one)."""
    from kavio_inference.pavline import _mask_shape_to_add
    return _mask_shape_to_add(model, action_space=action_space, skill=skill)


def box_means_choice(model):
    """The --box-means choice a prepared model records, or None."""
    for prop in model.metadata_props:
        if prop.key == BOX_MEANS_KEY and prop.value in BOX_MEANS_CHOICES:
            return prop.value
    return None


# ------------------------------------------------------------ dimensions

def dim_of(d):
    """A dimension message as the runtime reports it: int, name or None."""
    if d.HasField("dim_value"):
        return d.dim_value
    if d.HasField("dim_param"):
        return d.dim_param
    return None


def dims_of(value_info):
    return [dim_of(d) for d in value_info.type.tensor_type.shape.dim]


def shape_text(shape):
    return "[" + ", ".join(repr(d) if isinstance(d, str) or d is None else str(d)
                           for d in shape) + "]"


def fix_dimensions(model):
    """Fixes, in place, every dimension a run of one observation needs fixed:
    the first (batch) dimension of each input and output to 1, whatever the
    exporter named it, and other symbolic output dimensions to what shape
    inference (with data propagation) resolves. Returns (changes, unresolved):
    what was fixed and, named, what is still unknown."""
    import onnx
    from onnxruntime.tools.onnx_model_utils import make_dim_param_fixed

    graph = model.graph
    changes, unresolved = [], []

    def fix_first(value_info, where):
        dims = value_info.type.tensor_type.shape.dim
        if not dims or dims[0].HasField("dim_value"):
            return
        before = shape_text(dims_of(value_info))
        if dims[0].HasField("dim_param"):
            make_dim_param_fixed(graph, dims[0].dim_param, 1)
        else:
            dims[0].dim_value = 1
        changes.append(f"fixed the batch dimension of {where} {value_info.name}: "
                       f"{before} -> {shape_text(dims_of(value_info))}")

    for value_info in graph.input:
        fix_first(value_info, "input")
    for value_info in graph.output:
        fix_first(value_info, "output")

    def open_dims(value_info):
        return [i for i, d in enumerate(value_info.type.tensor_type.shape.dim)
                if not d.HasField("dim_value")]

    if any(open_dims(o) for o in graph.output):
        inferred = onnx.shape_inference.infer_shapes(model, data_prop=True)
        by_name = {o.name: o for o in inferred.graph.output}
        for out in graph.output:
            for i in open_dims(out):
                dims = out.type.tensor_type.shape.dim
                got = by_name.get(out.name)
                got_dims = got.type.tensor_type.shape.dim if got is not None else []
                if i < len(got_dims) and got_dims[i].HasField("dim_value"):
                    before = shape_text(dims_of(out))
                    if dims[i].HasField("dim_param"):
                        make_dim_param_fixed(graph, dims[i].dim_param, got_dims[i].dim_value)
                    else:
                        dims[i].dim_value = got_dims[i].dim_value
                    changes.append(f"fixed dimension {i} of output {out.name} to what shape "
                                   f"inference resolves: {before} -> "
                                   f"{shape_text(dims_of(out))}")
    for kind, values in (("input", graph.input), ("output", graph.output)):
        for value_info in values:
            for i in open_dims(value_info):
                unresolved.append(f"dimension {i} of {kind} {value_info.name} "
                                  f"{shape_text(dims_of(value_info))}")
    return changes, unresolved


# ------------------------------------------------------------ a skill

def sample(space, rng):
    """A random value of a sensor space (bounded boxes uniformly, unbounded
    ones from a standard normal)."""
    kind = type(space).__name__
    if kind == "Box":
        low = np.broadcast_to(space.low, space.shape).astype(np.float64)
        high = np.broadcast_to(space.high, space.shape).astype(np.float64)
        bounded = np.isfinite(low) & np.isfinite(high)
        value = np.where(bounded, low + rng.random(space.shape) * np.where(bounded, high - low, 0),
                         rng.standard_normal(space.shape))
        return value.astype(space.dtype)
    if kind == "Discrete":
        return np.array(rng.integers(space.n))
    if kind == "MultiDiscrete":
        return rng.integers(space.nvec).astype(np.int64)
    if kind == "MultiBinary":
        return rng.integers(0, 2, space.shape).astype(np.int8)
    if kind == "Tuple":
        return tuple(sample(s, rng) for s in space.spaces)
    if kind == "Dict":
        return {k: sample(s, rng) for k, s in space.spaces.items()}
    raise TypeError(f"cannot sample the sensor space {space!r}")


@dataclass
class SkillView:
    """A skill as the engine would package it, its processor initialised only
    as far as the base class goes (teacher or controller, perceptors,
    spaces): the model is neither prepared nor opened."""
    skill: object
    name: str
    selector: bool
    controller: bool
    processor: object = None
    action_space: object = None
    initialised: bool = False
    remote: bool = False
    error: str = None       # why the processor could not be built or initialised
    extras: dict = field(default_factory=dict)

    @property
    def observation_width(self):
        """The length of the observation vector the engine feeds."""
        if not self.initialised:
            return None
        return int(np.prod(self.processor.filtered_plenvar_sensor_space.flatten().shape))

    def layout(self):
        """(blocks, length) of the action-distribution inputs; a selector has
        one logit per child."""
        if self.selector:
            n = len(self.skill.get_children())
            return [("Discrete", 0, n, None)], n
        return action_layout(self.action_space)

    async def fed(self, count, rng):
        """(observation, mask) pairs as the engine feeds them, from sampled
        sim sensors through the skill's own sensor processing."""
        from kavio_inference.corvel import BaseSkillProcessor
        out = []
        for _ in range(count):
            filtered, _ = await self.processor.process_sim_sensors(
                sample(self.processor.sim_sensor_space, rng))
            out.append((filtered["observation"],
                        BaseSkillProcessor._format_action_mask_for_onnx(filtered["action_mask"])))
        return out

    def default_mask(self):
        """The mask the engine feeds when nothing restricts the skill."""
        from kavio_core.utils import space_utils
        from kavio_inference.corvel import BaseSkillProcessor
        mask = (space_utils.compute_selector_action_mask(self.skill, None) if self.selector
                else self.processor.no_action_mask)
        return BaseSkillProcessor._format_action_mask_for_onnx(mask)


async def view_skill(agent, skill):
    from kavio_core.agent.skill.skill import SkillSelector
    from kavio_core.networking.config.skill_processor_context import SkillProcessorContext
    from kavio_inference.corvel import BaseSkillProcessor
    from kavio_inference.dremun import ONNXSkillProcessor
    from kavio_inference.tilmar import ONNXSelectorProcessor

    selector = isinstance(skill, SkillSelector)
    view = SkillView(skill, skill.get_name(), selector, bool(skill.is_controller()))
    view.remote = bool(skill.is_remote()) or any(p.is_remote() for p in agent.perceptors or [])
    try:
        cls = ONNXSelectorProcessor if selector else ONNXSkillProcessor
        view.processor = cls(SkillProcessorContext(agent, skill, None, False, False, False))
    except Exception as e:
        view.error = f"the processor cannot be constructed: {e}"
        return view
    view.action_space = view.processor.action_space
    if view.remote:
        return view
    try:
        await BaseSkillProcessor.init(view.processor)
        view.initialised = True
    except Exception as e:
        view.error = f"initialising the skill fails: {type(e).__name__}: {e}"
    return view


@contextlib.contextmanager
def quiet_runtime():
    """Context for the tools: the runtime's own log lines would only repeat
    their findings, and importing an agent's modules must leave no byte-code
    cache beside them."""
    logger = logging.getLogger("kavio_inference")
    saved = sys.dont_write_bytecode, logger.level
    sys.dont_write_bytecode = True
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        sys.dont_write_bytecode = saved[0]
        logger.setLevel(saved[1])

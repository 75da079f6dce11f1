"""The rules the command-line tools ask the modules for: the action layout,
where a skill's model is looked for, and the mask input a model is given.
Each must answer what the module's own operation does."""
import os
import types

import numpy as np
import onnx
import pytest

from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext
from kavio_core.networking.network_mgr import NetworkMgr
from kavio_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Tuple

import onnx_models
from kavio_inference import dremun, pavline, tilmar


# ------------------------------------------------------------ action layout

class Wide(Box):
    """A box under a class name of its own: the decoding gives it the rest."""


BOX23 = Box(-1, 1, (2, 3))
D3, MD, MB = Discrete(3), MultiDiscrete([2, 3]), MultiBinary((2, 2))
INNER_BOX = Box(0, 5, (2,))
NESTED = Tuple([Discrete(2), Dict({"m": MB, "t": Tuple([INNER_BOX, D3])})])
WIDE = Wide(-1, 1, (2,))


@pytest.mark.parametrize("space, blocks, total", [
    (D3, [("Discrete", 0, 3, D3)], 3),
    (BOX23, [("Box", 0, 12, BOX23)], 12),              # 6 means, then 6 log stds
    (MD, [("MultiDiscrete", 0, 5, MD)], 5),
    (MB, [("MultiBinary", 0, 4, MB)], 4),
    (NESTED, [("Discrete", 0, 2, NESTED.spaces[0]), ("MultiBinary", 2, 4, MB),
              ("Box", 6, 4, INNER_BOX), ("Discrete", 10, 3, D3)], 13),
    # The dictionary's own order, not sorted keys.
    (Dict({"z": D3, "a": MB}), [("Discrete", 0, 3, D3), ("MultiBinary", 3, 4, MB)], 7),
    # Open end: the unknown class takes whatever remains, so the walk stops there.
    (Tuple([D3, WIDE, Discrete(2)]), [("Discrete", 0, 3, D3), ("Wide", 3, None, WIDE)], None),
    (Tuple([D3, WIDE]), [("Discrete", 0, 3, D3), ("Wide", 3, None, WIDE)], None),
], ids=["discrete", "box", "multi-discrete", "multi-binary", "nested", "dict-order", "open-middle",
       "open-end"])
def test_action_layout_agrees_with_the_decoding(space, blocks, total):
    got_blocks, got_total = dremun._action_layout(space)
    assert [b[:3] for b in got_blocks] == [b[:3] for b in blocks]
    assert all(g[3] is b[3] for g, b in zip(got_blocks, blocks))
    assert got_total == total
    if total is not None:  # the decoding reads a closed layout exactly to its end
        proc = dremun.ONNXSkillProcessor.__new__(dremun.ONNXSkillProcessor)
        _, consumed = proc._decode_action_dist_inputs(np.zeros(total, np.float32), space)
        assert consumed == total


def test_layout_follows_the_decodings_dispatch(monkeypatch):
    """Whatever the module's namer calls a space, both sides treat it alike."""
    monkeypatch.setattr(dremun, "_space_type_name",
                        lambda s: "Other" if isinstance(s, MultiBinary) else type(s).__name__)
    space = Tuple([D3, MB])
    assert dremun._action_layout(space) == ([("Discrete", 0, 3, D3), ("Other", 3, None, MB)], None)


# ---------------------------------------------------------- model candidates

class FakeSkill:
    def __init__(self, name, checkpoint):
        self.name, self.checkpoint = name, checkpoint

    def get_name(self):
        return self.name

    def get_checkpoint_uri(self):
        return self.checkpoint


@pytest.mark.parametrize("module, tails", [
    (dremun, [("nav.onnx",), ("nav", "nav.onnx"), ("checkpoint", "nav.onnx")]),
    (tilmar, [("nav.onnx",), ("nav", "nav.onnx")]),
], ids=["dremun", "tilmar"])
def test_model_candidates_in_loading_order(module, tails):
    assert module._model_candidates(FakeSkill("nav", "/ck")) == [
        os.path.join("/ck", *tail) for tail in tails]
    assert module._model_candidates(FakeSkill("nav", None)) is None


@pytest.mark.parametrize("module", [dremun, tilmar], ids=["dremun", "tilmar"])
@pytest.mark.parametrize("name", ["../x", "/abs/x", "a/../../x"])
def test_model_candidates_refuse_names_leading_out(module, name):
    with pytest.raises(ValueError, match="leads out of its checkpoint directory"):
        module._model_candidates(FakeSkill(name, "/ck"))


def test_the_plain_skill_loader_looks_exactly_at_the_candidates(tmp_path, monkeypatch):
    looked = []
    monkeypatch.setattr(dremun, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        join=os.path.join, exists=lambda p: looked.append(p) or False)))
    skill = Skill("nav", Discrete(2), checkpoint_uri=str(tmp_path))
    proc = dremun.ONNXSkillProcessor(SkillProcessorContext(
        Agent([Sensor("x", shape=(2,))], [skill]), skill, NetworkMgr({})))
    proc._ONNXSkillProcessor__load_onnx_model()
    assert looked == dremun._model_candidates(skill) and len(looked) == 3


# ------------------------------------------------------------ mask to add

def added_mask_dims(path):
    [mask] = [i for i in onnx.load(path).graph.input if i.name == "action_mask"]
    return [d.dim_param if d.HasField("dim_param") else d.dim_value
            for d in mask.type.tensor_type.shape.dim]


class OnlySkill:
    def __init__(self, space):
        self.space = space

    def get_action_space(self):
        return self.space


@pytest.mark.parametrize("space, via, batch, expected", [
    (Discrete(3), "space", 1, [1, 3]),
    (Box(-1, 1, (2, 3)), "space", 1, [1, 1]),
    (MultiDiscrete([2, 3]), "space", 1, [1, 5]),
    (Tuple([Discrete(2), Box(0, 1, (3,))]), "space", 1, [1, 3]),  # flattened masks: 2 + 1
    (Discrete(4), "space", "batch", ["batch", 4]),
    (MultiDiscrete([2, 2]), "skill", 1, [1, 4]),
    (None, None, 1, [1, 6]),                                       # the output's length
], ids=["discrete", "box", "multi-discrete", "tuple-box", "symbolic-batch", "skill", "outputs"])
def test_mask_shape_is_what_the_preparation_writes(tmp_path, space, via, batch, expected):
    path = onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=6, hidden=(), batch=batch)
    kwargs = {"space": {"action_space": space}, "skill": {"skill": OnlySkill(space)},
              None: {}}[via]
    assert pavline._mask_shape_to_add(onnx.load(path), **kwargs) == expected
    assert pavline.ensure_onnx_model_has_action_mask(path, **kwargs) is True
    assert added_mask_dims(path) == expected


@pytest.mark.parametrize("mask_name", ["action_mask", "Action_Mask_1"])
def test_no_mask_shape_for_a_model_with_a_mask(tmp_path, mask_name):
    path = onnx_models.mlp(tmp_path / "m.onnx", mask=3, mask_name=mask_name)
    assert pavline._mask_shape_to_add(onnx.load(path), action_space=Discrete(3)) is None
    assert pavline.ensure_onnx_model_has_action_mask(path, action_space=Discrete(3)) is False

"""tools/check_agent.py: the rover agent passes; each trap of a broken agent
is found; and no file is changed, whatever the agent."""
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import onnx_models

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "check_agent.py")
ROVER = os.path.join(ROOT, "examples", "rover")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import check_agent  # noqa: E402
import make_models  # noqa: E402


def snapshot(directory):
    """Every file under `directory`: its bytes and modification time."""
    files = {}
    for parent, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                files[path] = (f.read(), os.stat(path).st_mtime_ns)
    return files


def run_tool(*args):
    done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=120, cwd=ROOT)
    assert done.returncode in (0, 1), done.stderr
    return done


def findings(report, skill=None):
    """(severity, check, message) of the agent's findings, or of one skill's."""
    if skill is None:
        found = report["findings"]
    else:
        [found] = [s["findings"] for s in report["skills"] if s["name"] == skill]
    return [(f["severity"], f["check"], f["message"]) for f in found]


def problems(report):
    return [(s["name"], f["severity"], f["check"], f["message"]) for s in report["skills"]
            for f in s["findings"] if f["severity"] in ("error", "warning")] + [
        ("", f["severity"], f["check"], f["message"]) for f in report["findings"]
        if f["severity"] in ("error", "warning")]


# ------------------------------------------------------------ the rover agent

def test_rover_agent_is_clean_and_left_as_it_was():
    if make_models.models_stale():
        make_models.build(quiet=True)  # as the example host does
    before = snapshot(ROVER)
    done = run_tool(os.path.join(ROVER, "agent.json"), "--json")
    assert snapshot(ROVER) == before  # no model prepared, no byte-code cache
    report = json.loads(done.stdout)
    assert done.returncode == 0 and report["ok"] is True
    assert problems(report) == []
    assert [s["name"] for s in report["skills"]] == ["rover", "cruise", "dock"]

    rover, cruise, dock = report["skills"]
    assert rover["model"]["path"] == os.path.join(ROVER, "checkpoints", "rover.onnx")
    assert [c["exists"] for c in rover["model"]["candidates"]] == [True, False]
    assert len(cruise["model"]["candidates"]) == 3  # plain skills look in one more place
    assert cruise["model"]["mask_input"] == {"present": True, "name": "action_mask",
                                             "shape": [1, 3], "type": "float64"}
    assert cruise["model"]["decoded_output"] == {"name": "action_dist_inputs", "shape": [1, 3],
                                                 "type": "float32", "fallback": False, "length": 3}
    assert dock["layout_length"] == 2 and dock["mask_length"] == 1
    assert [(r["name"], r["offset"], r["width"], r["normalisation"]) for r in dock["sensors"]] == [
        ("offset", 0, 1, "linear from [-10, 10] to [-1, 1] (not clipped)"),
        ("velocity", 1, 1, "linear from [-3, 3] to [-1, 1] (not clipped)")]
    assert ("ok", "classes", "teacher teachers:CruiseTeacher loads and constructs") in \
        findings(report, "cruise")

    table = run_tool(os.path.join(ROVER, "agent.json"))
    assert table.returncode == 0
    assert "skill cruise (skill, Discrete(3))" in table.stdout
    core = os.path.join(ROOT, "standin", "kavio_core")
    assert f"core library: kavio_core imported from {core}\n" in table.stdout
    assert table.stdout.rstrip().endswith("OK (the model contract: docs/model_guide.md)")
    assert snapshot(ROVER) == before


# ------------------------------------------------------------ broken agents

def write_agent(tmp_path, skills, sensors=None, **top):
    agent = {"sensors": sensors or [{"name": "x", "size": 4, "low": -1.0, "high": 1.0}],
             "skills": skills, **top}
    (tmp_path / "agent.json").write_text(json.dumps(agent))
    (tmp_path / "ckpt").mkdir(exist_ok=True)
    return str(tmp_path / "agent.json")


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def box_in_action_units(path, bound=2.0):
    """Box(1) in [-bound, bound]: mean = bound * x0, in the action's units."""
    w = np.zeros((4, 2), np.float32)
    w[0, 0] = bound
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["observation", "W"], ["action_dist_inputs"])], "g",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 2])],
        [numpy_helper.from_array(w, "W")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def library_export(path, n=2):
    """As training libraries' export examples show: input "input"; outputs
    the actions, the values and the log-probability of the action."""
    nodes = [helper.make_node("MatMul", ["input", "W"], ["logits"]),
             helper.make_node("ArgMax", ["logits"], ["actions"], axis=1, keepdims=0),
             helper.make_node("ReduceSum", ["logits"], ["values"], keepdims=1),
             helper.make_node("LogSoftmax", ["logits"], ["logp"], axis=1),
             helper.make_node("ReduceMax", ["logp"], ["log_prob"], keepdims=1)]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("actions", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("values", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("log_prob", TensorProto.FLOAT, [1, 1])],
        [numpy_helper.from_array(np.eye(4, n, dtype=np.float32), "W")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def external_weights(path):
    onnx_models.mlp(path, obs_dim=4, n_out=3, outputs=("action_dist_inputs",))
    onnx.save(onnx.load(str(path)), str(path), save_as_external_data=True,
              all_tensors_to_one_file=True, location="s.weights", size_threshold=0)


def selector_agent(tmp_path, logits):
    onnx_models.mlp(tmp_path / "ckpt" / "top.onnx", obs_dim=4, n_out=logits,
                    outputs=("action_dist_inputs",))
    for child in ("a", "b"):
        onnx_models.mlp(tmp_path / "ckpt" / f"{child}.onnx", obs_dim=4, n_out=2)


DISCRETE3 = {"type": "Discrete", "n": 3}
BOX = {"type": "Box", "low": -2.0, "high": 2.0, "shape": [1]}

# (id, agent skills, how to write the models into ckpt/, expected findings as
#  (skill, severity, check, a piece of the message), exit status)
BROKEN = [
    ("box means in action units", [{"name": "s", "action_space": BOX}],
     lambda d: box_in_action_units(d / "s.onnx"),
     [("s", "error", "box means", "dimension 0 of Box(-2.0, 2.0, (1,), float32) (bounds [-2, 2])"),
      ("s", "error", "box means", "--box-means env")], 1),
    ("box means saturating a little", [{"name": "s", "action_space": BOX}],
     lambda d: box_in_action_units(d / "s.onnx", bound=1.2),
     [("s", "warning", "box means", "lie outside [-1.1, 1.1]")], 0),
    ("a mask input of another name", [{"name": "s", "action_space": DISCRETE3}],
     lambda d: onnx_models.mlp(d / "s.onnx", obs_dim=4, n_out=3, mask=3, mask_name="mask"),
     [("s", "error", "mask input", "fixed by: mv ")], 1),
    ("library-style export", [{"name": "s", "action_space": {"type": "Discrete", "n": 2}}],
     lambda d: library_export(d / "s.onnx"),
     [("s", "warning", "decoded output", "the last output, log_prob, is decoded instead"),
      ("s", "error", "output length", "log_prob holds 1 values, Discrete(2) takes 2")], 1),
    ("dynamic batch axis", [{"name": "s", "action_space": DISCRETE3}],
     lambda d: onnx_models.mlp(d / "s.onnx", obs_dim=4, n_out=3, batch="batch"),
     [("s", "error", "dimensions", "not fixed: 'batch' in input observation"),
      ("s", "ok", "output length", "3 values")], 1),
    ("output longer than the space", [{"name": "s", "action_space": DISCRETE3}],
     lambda d: onnx_models.mlp(d / "s.onnx", obs_dim=4, n_out=5),
     [("s", "error", "output length", "the last 2 are never read")], 1),
    ("box with its means only", [{"name": "s", "action_space": {
        "type": "Box", "low": -1, "high": 1, "shape": [2]}}],
     lambda d: onnx_models.mlp(d / "s.onnx", obs_dim=4, n_out=2, hidden=(), weights=[
         (np.eye(4, 2) * 0.5, np.zeros(2))]),
     [("s", "error", "output length", "decoded from too few values")], 1),
    ("float32 mask input", [{"name": "s", "action_space": DISCRETE3}],
     lambda d: save_float32_mask(d / "s.onnx"),
     [("s", "error", "mask input", "is float32; the engine feeds float64 masks")], 1),
    ("observation of the wrong width", [{"name": "s", "action_space": DISCRETE3}],
     lambda d: onnx_models.mlp(d / "s.onnx", obs_dim=6, n_out=3),
     [("s", "error", "observation", "feeds an observation of shape (1, 4)")], 1),
    ("no model file", [{"name": "s", "action_space": DISCRETE3}], lambda d: None,
     [("s", "error", "model file", "no model file at ")], 1),
    ("no checkpoint", [{"name": "s", "action_space": DISCRETE3, "checkpoint": None}],
     lambda d: None, [("s", "error", "model file", "no checkpoint")], 1),
    ("selector with too many logits", [
        {"name": "top", "kind": "selector", "children": ["a", "b"]},
        {"name": "a", "action_space": {"type": "Discrete", "n": 2}},
        {"name": "b", "action_space": {"type": "Discrete", "n": 2}}],
     lambda d: selector_agent(d.parent, 3),
     [("top", "error", "output length", "3 logits, the selector has 2 children: the mask is "
                                        "not applied and a choice past the last child fails")], 1),
    ("a teacher that does not load", [{"name": "s", "action_space": DISCRETE3,
                                       "teacher": "plugins:Missing"}],
     lambda d: (d.parent / "plugins.py").write_text("class Present:\n    pass\n"),
     [("", "error", "agent file", "the agent does not load"),
      ("", "error", "classes", "teacher plugins:Missing of s does not load")], 1),
]


def save_float32_mask(path):
    onnx_models.mlp(path, obs_dim=4, n_out=3)
    model = onnx.load(str(path))
    model.graph.input.append(helper.make_tensor_value_info("action_mask", TensorProto.FLOAT, [1, 3]))
    onnx.save(model, str(path))


@pytest.mark.parametrize("skills, write, expected, status",
                         [case[1:] for case in BROKEN], ids=[case[0] for case in BROKEN])
def test_each_trap_is_found_and_nothing_is_changed(tmp_path, capsys, skills, write, expected,
                                                   status):
    for skill in skills:
        skill.setdefault("checkpoint", "ckpt")
        if skill["checkpoint"] is None:
            del skill["checkpoint"]
    path = write_agent(tmp_path, skills)
    write(tmp_path / "ckpt")
    before = snapshot(tmp_path)
    assert check_agent.main([path, "--json"]) == status
    report = json.loads(capsys.readouterr().out)
    assert snapshot(tmp_path) == before
    found = problems(report)
    for skill, severity, check, piece in expected:
        every = found + [(skill, *f) for f in findings(report, skill or None)] if skill else found
        assert any(f[:3] == (skill, severity, check) and piece in f[3] for f in every), found
    if status == 0:
        assert check_agent.main([path, "--strict"]) == 1  # a warning fails a strict check
        assert snapshot(tmp_path) == before


def test_the_rewrite_at_first_load_is_announced_and_not_made(tmp_path):
    """A model without a mask input and with its weights in a file of their
    own: the check says what the first load will do to it, and does none of it."""
    path = write_agent(tmp_path, [{"name": "s", "action_space": DISCRETE3, "checkpoint": "ckpt"}])
    external_weights(tmp_path / "ckpt" / "s.onnx")
    before = snapshot(tmp_path)
    done = run_tool(path, "--json")
    assert snapshot(tmp_path) == before
    report = json.loads(done.stdout)
    assert done.returncode == 0 and problems(report) == []
    model = report["skills"][0]["model"]
    assert model["mask_input"] == {"present": False, "added_shape": [1, 3], "type": "float64"}
    assert model["external_data"] == ["s.weights"]
    model_path = tmp_path / "ckpt" / "s.onnx"
    assert ("note", "mask input",
            f"none: the first load adds action_mask float64 [1, 3] and rewrites {model_path} in "
            f"place; its external weights (s.weights) stay in their files, untouched; copy the file "
            f"first to keep the original") in findings(report, "s")


def test_sensors_are_shown_as_the_model_sees_them(tmp_path, capsys):
    """Order (the teacher's filter), normalisation of bounded boxes only,
    one-hot discrete sensors, and the width they add up to."""
    (tmp_path / "plugins.py").write_text(
        "from kavio_core.agent.skill.skill_teacher import SkillTeacher\n"
        "class Filter(SkillTeacher):\n"
        "    async def filtered_sensor_space(self):\n"
        "        return ['mode', 'speed', 'heading']\n")
    sensors = [{"name": "speed", "size": 1, "low": 0.0, "high": 5.0},
               {"name": "heading", "size": 2},
               {"name": "ignored", "size": 3, "low": -1.0, "high": 1.0},
               {"name": "mode", "space": {"type": "Discrete", "n": 3}}]
    path = write_agent(tmp_path, [{"name": "s", "action_space": DISCRETE3, "checkpoint": "ckpt",
                                   "teacher": "plugins:Filter"}], sensors=sensors)
    onnx_models.mlp(tmp_path / "ckpt" / "s.onnx", obs_dim=6, n_out=3)
    assert check_agent.main([path, "--json"]) == 0
    [skill] = json.loads(capsys.readouterr().out)["skills"]
    assert skill["observation_width"] == 6
    assert [(r["name"], r["offset"], r["width"], r["normalisation"], r["encoding"])
            for r in skill["sensors"]] == [
        ("mode", 0, 3, "none", "one-hot, 3 values"),
        ("speed", 3, 1, "linear from [0, 5] to [-1, 1] (not clipped)", "as is"),
        ("heading", 4, 2, "none", "as is")]
    assert check_agent.main([path]) == 0
    table = capsys.readouterr().out
    assert "sensors, in observation order (6 values):" in table
    assert "[3:4]   speed" in table

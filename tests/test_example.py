"""The example host program and its model script, run as a user runs them."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
HOST = os.path.join(EXAMPLES, "host.py")
sys.path.insert(0, EXAMPLES)

import make_models  # noqa: E402


def run_host(*args):
    done = subprocess.run([sys.executable, HOST, *args], capture_output=True, text=True,
                          timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def field(report, label):
    line = next(line for line in report.splitlines() if line.startswith(label))
    return line[len(label):].strip()


def test_rover_agent_beats_random_policy_within_its_masks():
    report = run_host("--episodes", "2", "--steps", "150", "--seed", "3")
    assert "2 episodes x 150 steps = 300 steps" in report
    returns = field(report, "episode return:")
    agent, rand = (float(x) for x in
                   re.fullmatch(r"agent (\S+) \(worst \S+\), random policy (\S+) \(worst \S+\)", returns).groups())
    assert agent > rand + 50, report
    assert "the agent beats the random policy" in report
    # Both children ran, and their counts add up to the steps.
    choices = dict(re.findall(r"(\w+) (\d+) \(", field(report, "skill choices:")))
    assert set(choices) == {"cruise", "dock"} and all(int(n) > 0 for n in choices.values())
    assert sum(int(n) for n in choices.values()) == 300
    # The cruise teacher's mask holds the speed limit (one step of gear past
    # 2.0 m/s at most) although the fitted policy would go faster, and the
    # simulator's wall mask keeps the agent off the walls.
    speed = float(field(report, "top speed:").split()[0])
    assert speed <= 2.0 + 0.1 + 1e-6
    assert re.fullmatch(r"agent 0, random policy \d+", field(report, "wall bumps:"))
    median, p99 = (float(x) for x in re.fullmatch(r"median (\S+) us, p99 (\S+) us",
                                                  field(report, "execute latency:")).groups())
    assert 0 < median <= p99


def test_foreign_agent_gets_random_observations(tmp_path):
    """An agent that does not read the simulator's sensors: random
    observations from its sensor spaces, latency only."""
    rng = np.random.default_rng(0)
    params = make_models.init_mlp(rng, [5, 8, 4])
    os.makedirs(tmp_path / "ckpt")
    make_models.onnx.save(make_models.to_onnx(params, 5), str(tmp_path / "ckpt" / "arm.onnx"))
    agent = {
        "id": "arm",
        "sensors": [{"name": "joints", "shape": [3], "low": -1.5, "high": 1.5},
                    {"name": "grip", "space": {"type": "Discrete", "n": 2}}],
        "skills": [{"name": "arm", "action_space": {"type": "Discrete", "n": 4}, "checkpoint": "ckpt"}],
    }
    (tmp_path / "agent.json").write_text(json.dumps(agent))
    report = run_host("--agent", str(tmp_path / "agent.json"), "--episodes", "2", "--steps", "10")
    assert "2 episodes x 10 steps = 20 steps" in report
    assert "episode return:" not in report
    assert re.fullmatch(r"\d+", field(report, "last action:"))
    assert "median" in field(report, "execute latency:")


def test_model_script_is_deterministic_and_its_models_run_in_the_runtime(tmp_path):
    from kavio_inference.pavline import ensure_onnx_model_has_action_mask
    from kavio_inference.sorvat import ONNXInferenceEngine
    from kavio_core import spaces

    policies = make_models.build(str(tmp_path / "a"), quiet=True)
    make_models.build(str(tmp_path / "b"), quiet=True)
    obs = np.array([0.31, -0.42], np.float32)
    for skill, action_space, mask_width in [("rover", spaces.Discrete(2), 2),
                                            ("cruise", spaces.Discrete(3), 3),
                                            ("dock", spaces.Box(-0.5, 0.5, shape=(1,)), 1)]:
        path = str(tmp_path / "a" / f"{skill}.onnx")
        assert open(path, "rb").read() == open(tmp_path / "b" / f"{skill}.onnx", "rb").read()
        # Only cruise ships its mask input; the runtime adds the others'.
        assert ensure_onnx_model_has_action_mask(path, action_space=action_space) is (skill != "cruise")
        engine = ONNXInferenceEngine(path)
        expected = make_models.forward(policies[skill], obs[None].astype(np.float64))[0][0]
        got = engine.get_action_dist_inputs(obs, np.ones(mask_width))
        np.testing.assert_allclose(got.reshape(-1), expected, rtol=1e-4, atol=1e-5)
        if skill == "cruise":
            masked = engine.get_action_dist_inputs(obs, np.array([1.0, 1.0, 0.0])).reshape(-1)
            assert masked[2] < -1e8 and np.allclose(masked[:2], expected[:2], atol=1e-5)

"""Cost of BaseSkillProcessor.compute_action_mask against the same steps
written with NumPy in Python.

One teacher mask and one simulator mask of 16 entries each; every timing is
the median over repeated batches of calls, in one run of this script.

    PYTHONPATH=<package dir>:standin python bench/measure_masks.py
"""
import asyncio
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))

from kavio_core import spaces  # noqa: E402
from kavio_core.agent.agent import Agent, Sensor  # noqa: E402
from kavio_core.agent.skill.skill import Skill  # noqa: E402
from kavio_core.agent.skill.skill_teacher import SkillTeacher  # noqa: E402
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext  # noqa: E402
from kavio_core.networking.network_mgr import NetworkMgr  # noqa: E402
from kavio_core.utils import space_utils  # noqa: E402

from kavio_inference.corvel import BaseSkillProcessor  # noqa: E402

N = 16
TEACHER_MASK = np.array([1, 0] * (N // 2), dtype=np.int8)
SIM_MASK = np.array([1.0, 1.0, 0.0, 1.0] * (N // 4))
BATCH = 2000
REPEATS = 31


class Teacher(SkillTeacher):
    async def compute_action_mask(self, obs, previous_action):
        return TEACHER_MASK


# ---- the same steps in Python with NumPy

def format_for_onnx(mask):
    if mask is None:
        return None
    if isinstance(mask, np.ndarray):
        return mask.astype(np.float64, copy=False)
    if isinstance(mask, dict):
        parts = [format_for_onnx(v) for v in mask.values()]
    elif isinstance(mask, (list, tuple)):
        parts = [format_for_onnx(v) for v in mask]
    else:
        return np.atleast_1d(np.asarray(mask, dtype=np.float64))
    if not parts:
        return np.zeros(0, dtype=np.float64)
    return np.concatenate(parts, axis=0).astype(np.float64, copy=False)


def format_for_combine(mask):
    formatted = format_for_onnx(mask)
    if formatted is None:
        return np.zeros(0, dtype=np.int8)
    return formatted.astype(np.int8).reshape(-1)


def align_mask_length(mask, target_size):
    if mask.size == target_size:
        return mask
    if mask.size > target_size:
        return mask[:target_size]
    return np.concatenate([mask, np.ones(target_size - mask.size, dtype=np.int8)])


async def python_compute_action_mask(self, kavio_obs, sim_action_mask, previous_action):
    teacher_mask = None
    if self.teacher is not None:
        teacher_mask = await self.teacher.compute_action_mask(kavio_obs, previous_action)
    if self.context.skill.has_custom_action_space():
        sim_action_mask = self.no_action_mask
    if teacher_mask is None:
        teacher_mask = self.no_action_mask
    if sim_action_mask is None:
        sim_action_mask = self.no_action_mask
    teacher_mask = format_for_combine(teacher_mask)
    sim_action_mask = format_for_combine(sim_action_mask)
    if teacher_mask.size != sim_action_mask.size:
        target_size = max(teacher_mask.size, sim_action_mask.size)
        teacher_mask = align_mask_length(teacher_mask, target_size)
        sim_action_mask = align_mask_length(sim_action_mask, target_size)
    total = space_utils.combine_masks(teacher_mask, sim_action_mask)
    return format_for_onnx(total)


# ---- measurement

def drive(coro):
    """Runs a coroutine that never suspends, without an event loop's overhead."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the mask computation suspended")


def per_call_us(call):
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        for _ in range(BATCH):
            call()
        samples.append((time.perf_counter_ns() - start) / BATCH / 1000.0)
    return statistics.median(samples)


def main():
    skill = Skill("pick", spaces.Discrete(N), teacher=Teacher)
    agent = Agent([Sensor("a")], [skill], "pick")
    proc = BaseSkillProcessor(SkillProcessorContext(agent, skill, NetworkMgr({})))
    asyncio.run(proc.init())
    obs = {"a": np.zeros(1)}

    native = drive(proc.compute_action_mask(obs, SIM_MASK, None))
    python = drive(python_compute_action_mask(proc, obs, SIM_MASK, None))
    assert native.dtype == python.dtype and np.array_equal(native, python)

    t_native = per_call_us(lambda: drive(proc.compute_action_mask(obs, SIM_MASK, None)))
    t_python = per_call_us(lambda: drive(python_compute_action_mask(proc, obs, SIM_MASK, None)))
    print(f"compute_action_mask, {N}-entry teacher and simulator masks "
          f"(median of {REPEATS} x {BATCH} calls)")
    print(f"  native:        {t_native:8.2f} us/call")
    print(f"  NumPy/Python:  {t_python:8.2f} us/call")
    print(f"  ratio (Python / native): {t_python / t_native:.2f}")

    # Most of a call is shared with the Python version (the teacher's coroutine,
    # combine_masks, driving the coroutine); the formatting steps alone:
    combined = space_utils.combine_masks(TEACHER_MASK, SIM_MASK.astype(np.int8))
    fmt = BaseSkillProcessor

    def native_steps():
        fmt._format_action_mask_for_combine(TEACHER_MASK)
        fmt._format_action_mask_for_combine(SIM_MASK)
        return fmt._format_action_mask_for_onnx(combined)

    def python_steps():
        format_for_combine(TEACHER_MASK)
        format_for_combine(SIM_MASK)
        return format_for_onnx(combined)

    s_native = per_call_us(native_steps)
    s_python = per_call_us(python_steps)
    print("formatting steps only (two masks for combining, the result for the model)")
    print(f"  native:        {s_native:8.2f} us/call")
    print(f"  NumPy/Python:  {s_python:8.2f} us/call")
    print(f"  ratio (Python / native): {s_python / s_native:.2f}")


if __name__ == "__main__":
    main()

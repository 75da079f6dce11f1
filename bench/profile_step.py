"""Where a plain skill's step goes: each part of the step timed on its own.

    python bench/profile_step.py [--core null|standin|installed] [--steps N] [--kind discrete8|box4|dict]

Times, each as a median over --steps calls after a warm-up, the calls one step
of an ONNXSkillProcessor makes (sensor processing, the mask, the model run
through the session wrapper, decoding, action processing), the whole step at
each layer (processor `_execute`, engine `execute`), the bare ONNX Runtime run
it is compared with, and every core-library call of the step on its own.
The parts overlap (sensor processing includes the mask); the figures are
meant for finding what to make cheaper, not to be added up.
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import CORES  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--core", default="null", choices=list(CORES))
    p.add_argument("--steps", type=int, default=20000)
    p.add_argument("--kind", default="discrete8", choices=["discrete8", "box4", "dict"])
    args = p.parse_args()
    if CORES[args.core] is not None:
        sys.path.insert(0, CORES[args.core])

    import numpy as np
    import scenarios
    from kavio_core.utils import space_utils
    from kavio_inference.corvel import BaseSkillProcessor
    from kavio_inference.kestin import InferenceEngine

    clock = time.perf_counter_ns
    n = args.steps
    warm = max(200, n // 10)

    def timed(fn):
        for _ in range(warm):
            fn()
        out = []
        for _ in range(n):
            t0 = clock()
            fn()
            out.append(clock() - t0)
        return statistics.median(out) / 1000.0

    async def atimed(coro_fn):
        for _ in range(warm):
            await coro_fn()
        out = []
        for _ in range(n):
            t0 = clock()
            await coro_fn()
            out.append(clock() - t0)
        return statistics.median(out) / 1000.0

    rows = []

    async def run(tmp):
        agent, top, _ = scenarios.build(args.kind, tmp)
        engine = InferenceEngine()
        await engine.load_agent(agent)
        await engine.package()
        proc = engine.skill_processor
        obs = np.random.default_rng(7).uniform(-1, 1, scenarios.OBS_DIM).astype(np.float32)
        sim = {"obs": obs}
        sensor = agent.sensors[0]
        hand = scenarios.HandLoop(top, sensor.normalize_sample(obs))
        sess = hand._top[0]
        onnx_engine = proc.onnx_engine
        feed_obs = np.asarray(sensor.normalize_sample(obs), np.float32)
        mask_np = np.ones((1, top.mask_width))
        out_names = list(onnx_engine.output_names)

        sf, kavio_obs = await proc.process_sim_sensors(sim, None, None)
        mask = sf["action_mask"]
        onnx_mask = BaseSkillProcessor._format_action_mask_for_onnx(mask)
        logits = onnx_engine.get_action_dist_inputs(sf["observation"], onnx_mask)
        flat = np.asarray(logits[0], np.float64)
        raw, _ = proc._decode_action_dist_inputs(flat, proc.action_space)

        def add(label, value):
            rows.append((label, value))

        add("engine.execute (whole step)", await atimed(lambda: engine.execute(sim)))
        add("processor._execute", await atimed(lambda: proc._execute(sim)))
        add("bare sess.run(None) + decoding (reference)", timed(hand))
        add("bare sess.run(None)", timed(lambda: sess.run(None, {"observation": feed_obs.reshape(1, -1),
                                                                  "action_mask": mask_np})))
        add("bare sess.run(output names)", timed(lambda: sess.run(out_names, {
            "observation": feed_obs.reshape(1, -1), "action_mask": mask_np})))
        add("ONNXInferenceEngine.get_action_dist_inputs", timed(
            lambda: onnx_engine.get_action_dist_inputs(sf["observation"], onnx_mask)))
        add("ONNXInferenceEngine.infer", timed(lambda: onnx_engine.infer(sf["observation"], onnx_mask)))
        add("process_sim_sensors (incl. mask)", await atimed(
            lambda: proc.process_sim_sensors(sim, None, None)))
        add("compute_action_mask", await atimed(lambda: proc.compute_action_mask(kavio_obs, None, None)))
        add("_format_action_mask_for_onnx", timed(lambda: BaseSkillProcessor._format_action_mask_for_onnx(mask)))
        add("_decode_action_dist_inputs", timed(lambda: proc._decode_action_dist_inputs(flat, proc.action_space)))
        add("process_action (unsquash)", await atimed(
            lambda: proc.process_action(sim, kavio_obs, raw, None, unsquash_action=True)))

        # The core library's calls of one step, each alone.
        su = space_utils
        add("core: convert_sim_sensors_to_kavio_sensors", await atimed(
            lambda: su.convert_sim_sensors_to_kavio_sensors(sim, proc.sim_sensor_space, agent.sensors,
                                                            proc.perceptors,
                                                            proc.skill_group_skill_processors)))
        add("core: filter_sample", timed(lambda: su.filter_sample(kavio_obs, proc.filter_keys)))
        add("core: Sensor.normalize_sample", timed(lambda: sensor.normalize_sample(obs)))
        filtered = {"obs": sensor.normalize_sample(obs)}
        add("core: flatten_sample", timed(lambda: proc.filtered_plenvar_sensor_space.flatten_sample(filtered)))
        nam = proc.no_action_mask
        add("core: combine_masks", timed(lambda: su.combine_masks(nam, nam)))
        add("core: unsquash_action", timed(lambda: su.unsquash_action(raw, proc.action_space)))
        add("core: make_np_array", timed(lambda: su.make_np_array(flat)))

        async def nothing():
            return None
        add("host: await of an empty coroutine", await atimed(nothing))
        await engine.close()

    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(run(tmp))
    width = max(len(r[0]) for r in rows)
    print(f"{args.kind} skill, {args.core} core, medians over {n} calls")
    for label, us in rows:
        print(f"  {label:<{width}}  {us:8.2f} us")


if __name__ == "__main__":
    main()

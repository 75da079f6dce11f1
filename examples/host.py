"""Example host program: runs an agent through InferenceEngine.

By default it drives the rover agent of examples/rover/ on its simulator: a
selector ("rover") picks per step between a discrete skill ("cruise", three
gears, with a teacher mask for the speed limit and the simulator's mask for
the walls) and a continuous one ("dock", a force).  It fits and exports the
models first when they are missing or older than examples/make_models.py,
steps several episodes, plays the same episodes with a random policy and
reports returns, skill choices and the latency of each engine.execute.

    python examples/host.py [--agent PATH] [--steps N] [--episodes N] [--seed N]

--agent may name any agent file.  An agent that reads the simulator's sensors
("offset" and "velocity") is driven by the simulator; any other agent gets
random observations drawn from its sensor spaces, and only the latency is
reported.
"""
import argparse
import asyncio
import logging
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROVER_AGENT = os.path.join(HERE, "rover", "agent.json")
sys.path.insert(0, os.path.join(HERE, "rover"))
sys.path.insert(0, HERE)
try:
    import kavio_core  # noqa: F401
except ImportError:
    # No core library installed: use this repository's stand-in.
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standin"))

from tqdm import tqdm  # noqa: E402

from kavio_inference.kestin import InferenceEngine  # noqa: E402

import sim  # noqa: E402
from teachers import SPEED_LIMIT  # noqa: E402

SIM_SENSORS = ["offset", "velocity"]


def percentiles_us(latencies_ns):
    median, p99 = np.percentile(np.asarray(latencies_ns, np.float64), [50, 99]) / 1000.0
    return median, p99


async def drive_simulator(engine, args):
    """The agent and then a random policy on the same episodes."""
    processor = engine.skill_processor
    top = engine.agent.get_top_skill()
    tally = getattr(top.get_impl_cls(), "choices", None)
    if tally is not None:
        tally.clear()
    rover = sim.RoverSim(args.seed)
    starts, agent_returns, latencies = [], [], []
    top_speed = 0.0
    with tqdm(total=args.episodes * args.steps, unit="step", desc="agent") as bar:
        for _ in range(args.episodes):
            sensors, mask = rover.reset()
            starts.append(rover.state())
            # A new episode: the teachers and perceptors of the whole tree start afresh.
            await processor.reset()
            total = 0.0
            for _ in range(args.steps):
                t0 = time.perf_counter_ns()
                action = await engine.execute(sensors, sim_action_mask=mask)
                latencies.append(time.perf_counter_ns() - t0)
                sensors, mask, reward = rover.step(action)
                total += reward
                top_speed = max(top_speed, abs(rover.v))
                bar.update()
            agent_returns.append(total)
            bar.set_postfix(last_return=f"{total:+.1f}")

    agent_bumps = rover.bumps
    rng = np.random.default_rng(args.seed + 1)
    random_returns = []
    for start in starts:
        sensors, mask = rover.set_state(*start)
        total = 0.0
        for _ in range(args.steps):
            sensors, mask, reward = rover.step(sim.random_action(rng, mask))
            total += reward
        random_returns.append(total)

    children = top.get_children()
    choices = {children[i]: n for i, n in sorted((tally or {}).items())}
    return {"agent_returns": agent_returns, "random_returns": random_returns,
            "latencies_ns": latencies, "choices": choices, "top_speed": top_speed,
            "agent_bumps": agent_bumps, "random_bumps": rover.bumps - agent_bumps}


def sample(space, rng):
    """A random value of a sensor space (bounded boxes uniformly, unbounded
    ones from a standard normal)."""
    kind = type(space).__name__
    if kind == "Box":
        low = np.broadcast_to(space.low, space.shape).astype(np.float64)
        high = np.broadcast_to(space.high, space.shape).astype(np.float64)
        value = rng.standard_normal(space.shape)
        bounded = np.isfinite(low) & np.isfinite(high)
        value = np.where(bounded, low + rng.random(space.shape) * (high - low), value)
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
    raise TypeError(f"Cannot sample sensor space {space!r}")


async def drive_random_observations(engine, args):
    """For an agent without a simulator here: random observations, no mask."""
    space = engine.agent.get_top_skill().get_sim_sensor_space()
    rng = np.random.default_rng(args.seed)
    latencies, last = [], None
    with tqdm(total=args.episodes * args.steps, unit="step", desc="agent") as bar:
        for _ in range(args.episodes):
            await engine.skill_processor.reset()
            for _ in range(args.steps):
                obs = sample(space, rng)
                t0 = time.perf_counter_ns()
                last = await engine.execute(obs)
                latencies.append(time.perf_counter_ns() - t0)
                bar.update()
    return {"latencies_ns": latencies, "last_action": last}


def print_report(args, result, seconds):
    steps = len(result["latencies_ns"])
    median, p99 = percentiles_us(result["latencies_ns"])
    print(f"{args.episodes} episodes x {args.steps} steps = {steps} steps in {seconds:.1f} s")
    if "agent_returns" in result:
        agent, rand = np.mean(result["agent_returns"]), np.mean(result["random_returns"])
        if result["choices"]:
            print("skill choices:    " + ", ".join(
                f"{name} {n} ({n / steps:.0%})" for name, n in result["choices"].items()))
        print(f"episode return:   agent {agent:+.1f} (worst {min(result['agent_returns']):+.1f}), "
              f"random policy {rand:+.1f} (worst {min(result['random_returns']):+.1f})")
        verdict = "beats" if agent > rand else "does NOT beat"
        print(f"result:           the agent {verdict} the random policy "
              f"({agent - rand:+.1f} per episode)")
        print(f"top speed:        {result['top_speed']:.2f} m/s (the cruise teacher's limit: "
              f"{SPEED_LIMIT} m/s)")
        print(f"wall bumps:       agent {result['agent_bumps']}, random policy {result['random_bumps']}")
    else:
        print(f"last action:      {result['last_action']!r}")
    print(f"execute latency:  median {median:.0f} us, p99 {p99:.0f} us")


async def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=ROVER_AGENT, help="agent file (default: the rover example)")
    parser.add_argument("--steps", type=int, default=200, help="steps per episode (default 200)")
    parser.add_argument("--episodes", type=int, default=10, help="episodes (default 10)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the episodes (default 0)")
    args = parser.parse_args(argv)
    if args.steps < 1 or args.episodes < 1:
        parser.error("--steps and --episodes must be at least 1")
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    sys.stdout.reconfigure(line_buffering=True)  # the report and the progress bar (stderr) in order

    if os.path.abspath(args.agent) == ROVER_AGENT:
        import make_models
        if make_models.models_stale():
            make_models.build()

    engine = InferenceEngine()
    try:
        await engine.load_agent(args.agent)
        await engine.package()
        sensors = [s.name for s in engine.agent.sensors]
        top = engine.agent.get_top_skill()
        shown = os.path.relpath(args.agent)
        shown = args.agent if shown.startswith("..") else shown
        print(f"agent {engine.agent.id!r} from {shown}: top skill {top.get_name()!r} "
              f"({type(engine.skill_processor).__name__}), sensors {sensors}", flush=True)
        start = time.perf_counter()
        if sensors == SIM_SENSORS:
            result = await drive_simulator(engine, args)
        else:
            result = await drive_random_observations(engine, args)
        print_report(args, result, time.perf_counter() - start)
    finally:
        await engine.close()
    return result


if __name__ == "__main__":
    asyncio.run(main())

"""Example host program: runs an agent through InferenceEngine.

By default it drives the rover agent of examples/rover/ on its simulator: a
selector ("rover") picks per step between a discrete skill ("cruise", three
gears, with a teacher mask for the speed limit and the simulator's mask for
the walls) and a continuous one ("dock", a force).  It fits and exports the
models first when they are missing or older than examples/make_models.py,
steps several episodes, plays the same episodes with a random policy and
reports returns, skill choices and the latency of each engine.execute.

    python examples/host.py [--agent PATH] [--steps N] [--episodes N] [--seed N]
                            [--trace PATH | --no-trace]

The agent's steps are traced (engine.start_trace()): the trace is written to
examples/results/<agent id>-trace.npz (or --trace PATH), its summary printed
after the report and its picture written beside it (<name>.png, with
matplotlib); `kavio-trace PATH` shows it again.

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
RESULTS = os.path.join(HERE, "results")
MAX_TRACED_STEPS = 100_000  # the trace keeps the last ones of a longer run
sys.path.insert(0, os.path.join(HERE, "rover"))
sys.path.insert(0, HERE)
try:
    import kavio_core  # noqa: F401
except ImportError:
    # No core library installed: use this repository's stand-in.
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standin"))

from kavio_inference.kestin import InferenceEngine  # noqa: E402

SIM_SENSORS = ["offset", "velocity"]


def percentiles_us(latencies_ns):
    median, p99 = np.percentile(np.asarray(latencies_ns, np.float64), [50, 99]) / 1000.0
    return median, p99


def choice_tally(engine):
    """The tally of the top skill's choices (child position -> steps) when its
    teacher keeps one on its class, as the rover's does; else None."""
    return getattr(engine.agent.get_top_skill().get_impl_cls(), "choices", None)


def named_choices(engine, tally):
    """A tally keyed by the names of the top skill's children."""
    if not tally:
        return {}
    children = engine.agent.get_top_skill().get_children()
    return {children[i]: n for i, n in sorted(tally.items())}


async def run_episode(engine, sensors, mask, step, steps, latencies, on_step=None):
    """Drives the agent for `steps` steps from the first observation of an
    episode (sensors, mask); `step(action)` advances the simulator and answers
    (sensors, mask, reward).  Appends the latency of every engine.execute (ns)
    to `latencies` and returns the episode's return."""
    # A new episode: the teachers and perceptors of the whole tree start afresh.
    await engine.skill_processor.reset()
    total = 0.0
    for _ in range(steps):
        t0 = time.perf_counter_ns()
        action = await engine.execute(sensors, sim_action_mask=mask)
        latencies.append(time.perf_counter_ns() - t0)
        sensors, mask, reward = step(action)
        total += reward
        if on_step is not None:
            on_step()
    return total


async def rover_episode(engine, rover, steps, latencies, on_step=None):
    """One episode of the agent on the rover simulator from its next start:
    the start state, the return, the top speed and the wall hits."""
    sensors, mask = rover.reset()
    start, bumps, top_speed = rover.state(), rover.bumps, 0.0

    def step(action):
        nonlocal top_speed
        result = rover.step(action)
        top_speed = max(top_speed, abs(rover.v))
        return result

    total = await run_episode(engine, sensors, mask, step, steps, latencies, on_step)
    return {"start": start, "return": total, "top_speed": top_speed, "bumps": rover.bumps - bumps}


def random_episode(rover, start, steps, rng, random_action):
    """The random policy on the episode that began at `start`: its return and
    wall hits."""
    sensors, mask = rover.set_state(*start)
    bumps, total = rover.bumps, 0.0
    for _ in range(steps):
        sensors, mask, reward = rover.step(random_action(rng, mask))
        total += reward
    return total, rover.bumps - bumps


def summarize(episodes, latencies, choices):
    """The report's figures from per-episode records (rover_episode's, with
    the random policy's return and wall hits added, or a simulator's return
    and counters)."""
    result = {"agent_returns": [e["return"] for e in episodes], "latencies_ns": latencies,
              "choices": choices}
    if episodes and all("random_return" in e for e in episodes):
        result.update(random_returns=[e["random_return"] for e in episodes],
                      top_speed=max(e["top_speed"] for e in episodes),
                      agent_bumps=sum(e["bumps"] for e in episodes),
                      random_bumps=sum(e["random_bumps"] for e in episodes))
    else:
        counters = {}
        for e in episodes:
            for name, n in e.get("counters", {}).items():
                counters[name] = counters.get(name, 0) + n
        result["counters"] = counters
    return result


async def drive_simulator(engine, args):
    """The agent and then a random policy on the same episodes."""
    import sim
    from tqdm import tqdm

    tally = choice_tally(engine)
    if tally is not None:
        tally.clear()
    rover = sim.RoverSim(args.seed)
    episodes, latencies = [], []
    with tqdm(total=args.episodes * args.steps, unit="step", desc="agent") as bar:
        for _ in range(args.episodes):
            episode = await rover_episode(engine, rover, args.steps, latencies, bar.update)
            episodes.append(episode)
            bar.set_postfix(last_return=f"{episode['return']:+.1f}")

    rng = np.random.default_rng(args.seed + 1)
    for episode in episodes:
        episode["random_return"], episode["random_bumps"] = random_episode(
            rover, episode["start"], args.steps, rng, sim.random_action)
    return summarize(episodes, latencies, named_choices(engine, tally))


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
    from tqdm import tqdm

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


def shown_path(path):
    """A path as the report shows it: relative to here when below it."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def write_trace(recorded, path):
    """Saves the trace, prints its summary and draws its picture beside it."""
    from kavio_inference import trace

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    recorded.save(path)
    summary = trace.summarize(recorded)
    print("\nthe agent's steps were traced (their latency above included):")
    print(trace.format_summary(summary, shown_path(path)))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("picture:       none (matplotlib is not installed)")
        return
    picture = os.path.splitext(path)[0] + ".png"
    trace.plot(recorded, picture, summary)
    print(f"picture:       {shown_path(picture)}")


def print_report(args, result, seconds):
    steps = len(result["latencies_ns"])
    median, p99 = percentiles_us(result["latencies_ns"])
    print(f"{args.episodes} episodes x {args.steps} steps = {steps} steps in {seconds:.1f} s")
    if "agent_returns" in result:
        agent = np.mean(result["agent_returns"])
        if result["choices"]:
            print("skill choices:    " + ", ".join(
                f"{name} {n} ({n / steps:.0%})" for name, n in result["choices"].items()))
        if "random_returns" in result:
            from teachers import SPEED_LIMIT

            rand = np.mean(result["random_returns"])
            print(f"episode return:   agent {agent:+.1f} (worst {min(result['agent_returns']):+.1f}), "
                  f"random policy {rand:+.1f} (worst {min(result['random_returns']):+.1f})")
            verdict = "beats" if agent > rand else "does NOT beat"
            print(f"result:           the agent {verdict} the random policy "
                  f"({agent - rand:+.1f} per episode)")
            print(f"top speed:        {result['top_speed']:.2f} m/s (the cruise teacher's limit: "
                  f"{SPEED_LIMIT} m/s)")
            print(f"wall bumps:       agent {result['agent_bumps']}, random policy {result['random_bumps']}")
        else:
            print(f"episode return:   agent {agent:+.1f} (worst {min(result['agent_returns']):+.1f}, "
                  f"best {max(result['agent_returns']):+.1f})")
            for name, n in result["counters"].items():
                print(f"{name + ':':<18}{n}")
    else:
        print(f"last action:      {result['last_action']!r}")
    print(f"execute latency:  median {median:.0f} us, p99 {p99:.0f} us")


async def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=ROVER_AGENT, help="agent file (default: the rover example)")
    parser.add_argument("--steps", type=int, default=200, help="steps per episode (default 200)")
    parser.add_argument("--episodes", type=int, default=10, help="episodes (default 10)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the episodes (default 0)")
    parser.add_argument("--trace", metavar="PATH",
                        help="where to write the trace of the agent's steps "
                             "(default examples/results/<agent id>-trace.npz)")
    parser.add_argument("--no-trace", action="store_true", help="do not trace the agent's steps")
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
        print(f"agent {engine.agent.id!r} from {shown_path(args.agent)}: top skill {top.get_name()!r} "
              f"({type(engine.skill_processor).__name__}), sensors {sensors}", flush=True)
        if not args.no_trace:
            engine.start_trace(capacity=min(args.episodes * args.steps, MAX_TRACED_STEPS))
        start = time.perf_counter()
        if sensors == SIM_SENSORS:
            result = await drive_simulator(engine, args)
        else:
            result = await drive_random_observations(engine, args)
        seconds = time.perf_counter() - start
        recorded = None if args.no_trace else engine.stop_trace()
        print_report(args, result, seconds)
        if recorded is not None:
            write_trace(recorded, args.trace or os.path.join(RESULTS, f"{engine.agent.id}-trace.npz"))
    finally:
        await engine.close()
    return result


if __name__ == "__main__":
    asyncio.run(main())

"""Evaluates an agent over many episodes spread over Ray actors.

Each actor takes one CPU of the Ray cluster and owns one InferenceEngine
(the agent loaded and packaged once, in the actor) and one simulator; it runs
whole episodes on request.  The driver hands out one seed per episode, drawn
from --seed, so episode i is the same episode whichever actor runs it and
however many there are: the figures do not depend on --workers.  The driver
shows a progress bar over the episodes, then the report of examples/host.py
(returns, skill choices, wall hits or the simulator's counters, the latency of
engine.execute over all actors) and the throughput, in total and per actor.

    python examples/ray_eval.py [--agent PATH] [--sim MODULE:CALLABLE]
        [--episodes N] [--steps N] [--workers W] [--seed N] [--address ADDR] [--pin]

Without --address a local Ray starts with the machine's cores; with it the
driver joins that cluster (ray.init(address=...)), after asking it once
whether it answers and takes this driver's token: a refused token or an
address where nothing answers ends the run at once, with what to set.  The
agent's directory is the job's working directory: Ray packs it and unpacks it
on every node that runs an actor, so models, teachers and the simulator
module travel with it.

Standard output holds the report alone: while Ray runs, whatever else this
process would print there (Ray's own notices, such as a dead worker's, and
the actors' forwarded output) goes to standard error.

The rover agent of examples/rover/ runs on its simulator, with the random
policy played on the same episodes as in host.py.  Any other agent needs its
simulator: --sim names a callable (a module file in the agent's directory, or
an importable module) that each actor calls once, without arguments, and whose
result offers reset(seed) -> (sensors, mask) and step(action) -> (sensors,
mask, reward); an optional counters() -> {name: number} is counted per episode
(the difference over the episode) and summed in the report.

An actor that dies during an episode (its process killed, its node lost) is
replaced and its unfinished episodes are run again on the next free actor;
the report lists them.  An agent that cannot be loaded in an actor stops the
run at once with that actor's error; Ctrl-C stops the actors.
"""
import argparse
import asyncio
import collections
import contextlib
import importlib
import importlib.util
import logging
import os
import re
import socket
import sys
import time

# Before Ray is imported: no usage reports leave the machine, and a Ray started
# here for this machine alone listens on the loopback interface only (Ray
# would otherwise pick the machine's outward address). Joining a cluster
# (--address, or RAY_ADDRESS) keeps Ray's own choice.
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
if not any(a.startswith("--address") for a in sys.argv[1:]) and not os.environ.get("RAY_ADDRESS"):
    os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import numpy as np  # noqa: E402
import ray  # noqa: E402
from ray.exceptions import RayActorError, RayTaskError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import host  # noqa: E402  (also puts the stand-in core library on the path when none is installed)
from kavio_inference.kestin import InferenceEngine  # noqa: E402

ROVER_SIM = "sim:RoverSim"
ROVER_RANDOM_ACTION = "sim:random_action"
IN_FLIGHT = 2        # episodes queued per actor, so that none waits for the driver between two
MAX_ATTEMPTS = 3     # an episode whose actor dies this many times fails the run


class EvaluationError(RuntimeError):
    """The evaluation cannot go on (an actor could not load the agent, an
    episode failed, or episodes keep losing their actors)."""


class ClusterError(RuntimeError):
    """The cluster named by --address cannot be joined: nothing answers
    there, or it refuses this driver's authentication."""


# ---------------------------------------------------------------------------
# Inside an actor (or in one process, as the serial reference)

def load_callable(spec, base_dir):
    """'module:callable' resolved as the agent's own classes are: the file
    <base_dir>/module.py first, else the module imported by name.  base_dir
    goes on the module path, as the working directory does in an actor, so
    the module can import its neighbours."""
    module_name, sep, name = spec.partition(":")
    if not sep or not module_name or not name:
        raise ValueError(f"a simulator must be given as 'module:callable', got {spec!r}")
    if base_dir not in sys.path:
        sys.path.insert(0, base_dir)
    file = os.path.join(base_dir, *module_name.split(".")) + ".py"
    if os.path.isfile(file):
        unique = "_ray_eval_" + re.sub(r"\W", "_", os.path.abspath(file))
        module = sys.modules.get(unique)
        if module is None:
            module_spec = importlib.util.spec_from_file_location(unique, file)
            module = importlib.util.module_from_spec(module_spec)
            module_spec.loader.exec_module(module)
            sys.modules[unique] = module
    else:
        module = importlib.import_module(module_name)
    obj = module
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def _threads():
    """This process's threads: id -> (CPU seconds, allowed CPUs), from /proc
    (empty where there is none)."""
    out = {}
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return out
    tick = os.sysconf("SC_CLK_TCK")
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/self/task/{tid}/status") as f:
                allowed = next(line.split()[1] for line in f if line.startswith("Cpus_allowed_list"))
        except (OSError, StopIteration):
            continue  # the thread ended meanwhile
        out[int(tid)] = ((int(fields[11]) + int(fields[12])) / tick, allowed)
    return out


def _rss_mb():
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024
    except (OSError, StopIteration):
        return None


class EpisodeRunner:
    """One engine and one simulator, loaded once; runs whole episodes on
    request.  Ray runs it as an actor; used directly it runs the same
    episodes in this process."""

    def __init__(self):
        self.loop = None
        self.engine = None

    def hello(self):
        """Where this runner lives: process, node and usable CPUs."""
        node = None
        if ray.is_initialized():
            node = ray.get_runtime_context().get_node_id()
        return {"pid": os.getpid(), "node": node, "host": os.uname().nodename,
                "cpus": sorted(os.sched_getaffinity(0))}

    def load(self, agent_file, sim=None, cpu=None):
        """Loads and packages the agent and builds the simulator.  With `cpu`
        the process is first bound to that core, before any session exists."""
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        before = _threads()
        agent_file = os.path.abspath(agent_file)
        base_dir = os.path.dirname(agent_file)
        self.loop = asyncio.new_event_loop()
        self.engine = InferenceEngine()
        self.loop.run_until_complete(self.engine.load_agent(agent_file))
        self.loop.run_until_complete(self.engine.package())
        sensors = [s.name for s in self.engine.agent.sensors]
        self.rover = self.sim = None
        if sim is None:
            if sensors != host.SIM_SENSORS:
                raise ValueError(f"agent {self.engine.agent.id!r} reads the sensors {sensors}, not the "
                                 f"rover's {host.SIM_SENSORS}: name its simulator (module:callable)")
            self.rover = load_callable(ROVER_SIM, base_dir)()
            self.random_action = load_callable(ROVER_RANDOM_ACTION, base_dir)
        else:
            self.sim = load_callable(sim, base_dir)()
        self.tally = host.choice_tally(self.engine)
        # The runtime's own threads: those that appeared while the sessions were made.
        self.new_threads = sorted(set(_threads()) - set(before))
        top = self.engine.agent.get_top_skill()
        return {**self.hello(), "agent": self.engine.agent.id, "top": top.get_name(),
                "processor": type(self.engine.skill_processor).__name__, "sensors": sensors,
                "cpu": cpu, "threads_before": len(before), "threads_added": len(self.new_threads),
                "rss_mb": _rss_mb()}

    def run(self, index, seed, steps):
        """Episode `index` from `seed`: its record (return, skill choices,
        wall hits or counters, latencies in ns, seconds)."""
        t0 = time.perf_counter()
        latencies = []
        if self.tally is not None:
            self.tally.clear()
        if self.rover is not None:
            # The rover draws its starts from its own generator: one generator
            # per episode seed makes episode i the same wherever it runs.
            self.rover.rng = np.random.default_rng(seed)
            record = self.loop.run_until_complete(
                host.rover_episode(self.engine, self.rover, steps, latencies))
            record["random_return"], record["random_bumps"] = host.random_episode(
                self.rover, record["start"], steps, np.random.default_rng([1, seed]), self.random_action)
        else:
            sensors, mask = self.sim.reset(seed)
            before = self._counters()
            total = self.loop.run_until_complete(
                host.run_episode(self.engine, sensors, mask, self.sim.step, steps, latencies))
            after = self._counters()
            record = {"return": total,
                      "counters": {name: n - before.get(name, 0) for name, n in after.items()}}
        record.update(index=index, seed=seed, steps=steps, pid=os.getpid(),
                      choices=host.named_choices(self.engine, self.tally),
                      latencies_ns=np.asarray(latencies, np.int64),
                      seconds=time.perf_counter() - t0)
        return record

    def _counters(self):
        counters = getattr(self.sim, "counters", None)
        return dict(counters()) if counters is not None else {}

    def usage(self):
        """What this runner costs now: threads, resident memory, CPU time of
        the runtime's threads and of the whole process."""
        threads = _threads()
        mine = [threads[t] for t in self.new_threads if t in threads]
        return {"threads": len(threads), "rss_mb": _rss_mb(),
                "runtime_threads_cpu_s": sum(cpu for cpu, _ in mine),
                "runtime_threads_cpus": sorted({allowed for _, allowed in mine}),
                "process_cpu_s": sum(os.times()[:2])}

    def close(self):
        if self.engine is not None:
            self.loop.run_until_complete(self.engine.close())
            self.loop.close()
            self.engine = None


# ---------------------------------------------------------------------------
# The driver

def episode_seeds(seed, episodes):
    """One seed per episode, the same for episode i whatever the number of
    episodes or actors."""
    return [int(s) for s in np.random.SeedSequence(seed).generate_state(episodes)]


def prepare(agent_file, sim=None):
    """Loads and packages the agent here, once, before its directory is
    shipped: a broken agent fails here first, and the models the runtime
    prepares (an action-mask input added in place) travel prepared, so the
    actors, which share one unpacked copy of the directory per node, never
    rewrite a file another one is reading.  Returns the agent's header."""
    runner = EpisodeRunner()
    try:
        return runner.load(agent_file, sim)
    finally:
        runner.close()


def _token_source():
    """Where Ray would take this process's token from, in Ray's order, or None."""
    if os.environ.get("RAY_AUTH_TOKEN"):
        return "RAY_AUTH_TOKEN"
    path = os.environ.get("RAY_AUTH_TOKEN_PATH")
    if path:
        return f"RAY_AUTH_TOKEN_PATH ({path})"
    path = os.path.join(os.path.expanduser("~"), ".ray", "auth_token")
    return path if os.path.isfile(path) else None


def _auth_hint(address, token_mode, source):
    """What to set when the cluster at `address` refuses this driver."""
    token = ("the cluster's token in RAY_AUTH_TOKEN or ~/.ray/auth_token (`ray get-auth-token` on the "
             "head prints it; it is the head's ~/.ray/auth_token)")
    if not token_mode:
        here = f"; this machine has one in {source}" if source else ""
        return (f"the Ray cluster at {address} refused this driver: it requires token authentication, "
                f"and RAY_AUTH_MODE is not 'token' here. Run with RAY_AUTH_MODE=token:\n"
                f"    RAY_AUTH_MODE=token python {os.path.relpath(os.path.abspath(sys.argv[0]))} "
                f"--address {address} ...\nwith {token}{here}.")
    if source is None:
        return (f"RAY_AUTH_MODE=token is set, but this machine has no token for the cluster at {address}: "
                f"give it {token}.")
    return (f"the Ray cluster at {address} refused the token from {source}: it is not the cluster's. "
            f"Give {token}.")


def check_cluster(address, timeout=10.0):
    """Asks the cluster at `address` (HOST:PORT) once, before ray.init,
    whether it answers and takes this driver's authentication, as `ray
    status` does.  ray.init would instead retry a refused token for about
    20 s, and an address where nothing answers for many minutes.  Raises
    ClusterError with what to do.  Any other form of address is left to
    ray.init."""
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        return
    host = host.strip("[]")
    try:
        socket.create_connection((host, int(port)), timeout=timeout).close()
    except OSError as e:
        raise ClusterError(
            f"nothing answers at {address} ({e.strerror or e}): start the head there with "
            f"`ray start --head --port {port}`, or open that port between this machine and the head") from e
    from ray._raylet import AuthenticationMode, AuthenticationTokenLoader, GcsClient, get_authentication_mode

    token_mode = get_authentication_mode() == AuthenticationMode.TOKEN
    if token_mode and not AuthenticationTokenLoader.instance().has_token(ignore_auth_mode=True):
        # Ray aborts the process when it looks for a token that is not there.
        raise ClusterError(_auth_hint(address, True, None))
    try:
        GcsClient(address=address)
    except ray.exceptions.AuthenticationError as e:
        raise ClusterError(_auth_hint(address, token_mode, _token_source())) from e


@contextlib.contextmanager
def report_on_stdout():
    """Yields the stream of the report: this process's standard output.
    Until it closes, everything else written to standard output, by Python
    code (Ray's notices, such as a dead worker's, and the actors' output
    that Ray forwards) or below it (the processes a local Ray starts here
    inherit the descriptor), goes to standard error instead."""
    sys.stdout.flush()
    saved = os.dup(1)
    report_stream = open(saved, "w", buffering=1, encoding=sys.stdout.encoding,
                         errors=sys.stdout.errors, closefd=False)
    previous = sys.stdout
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    try:
        yield report_stream
    finally:
        report_stream.flush()
        sys.stdout = previous
        os.dup2(saved, 1)
        report_stream.close()
        os.close(saved)


def start_ray(workdir, address=None, num_cpus=None):
    """Joins the cluster at `address`, or starts a local Ray with `num_cpus`
    (default: the machine's cores), with `workdir` as the job's working
    directory.  The two example modules travel too, and so does the
    repository's stand-in core library when that is the one in use."""
    import kavio_core

    py_modules = [host.__file__, os.path.abspath(__file__)]
    core_dir = os.path.dirname(os.path.abspath(kavio_core.__file__))
    if os.path.dirname(core_dir) == os.path.join(os.path.dirname(HERE), "standin"):
        py_modules.append(core_dir)
    # The agent's directory travels whole, models included even when its
    # .gitignore lists them.
    os.environ.setdefault("RAY_RUNTIME_ENV_IGNORE_GITIGNORE", "1")
    runtime_env = {"working_dir": workdir, "py_modules": py_modules, "excludes": ["__pycache__"]}
    if address is None:
        return ray.init(address="local", num_cpus=num_cpus or os.cpu_count(), include_dashboard=False,
                        runtime_env=runtime_env, logging_level=logging.WARNING)
    return ray.init(address=address, runtime_env=runtime_env, logging_level=logging.WARNING)


class _Slot:
    """One actor of the pool and what it has done."""

    def __init__(self, number, actor):
        self.number, self.actor = number, actor
        self.hello = self.info = self.cpu = self.usage = None
        self.in_flight = []
        self.episodes = self.steps = 0
        self.busy = 0.0


def evaluate(agent_file, workdir=None, episodes=64, steps=200, workers=None, seed=0, sim=None,
             pin=False, progress=True, max_attempts=MAX_ATTEMPTS):
    """Runs `episodes` episodes of `steps` steps over `workers` actors (default:
    every CPU of the cluster) of the running Ray, whose working directory is
    `workdir` (default: the agent file's directory).  Returns the episode
    records in episode order, the actors, the re-runs and the timings.  The
    actors are stopped on every way out, Ctrl-C included."""
    workdir = os.path.abspath(workdir or os.path.dirname(os.path.abspath(agent_file)))
    shipped = os.path.relpath(os.path.abspath(agent_file), workdir)
    if shipped.startswith(".."):
        raise ValueError(f"the agent file {agent_file} is not inside the working directory {workdir}")
    cpus = int(ray.cluster_resources().get("CPU", 0))
    workers = workers or cpus
    if workers > cpus:
        raise ValueError(f"{workers} actors need {workers} CPUs; the Ray cluster has {cpus}")
    seeds = episode_seeds(seed, episodes)
    remote_runner = ray.remote(EpisodeRunner).options(
        num_cpus=1, max_restarts=0, max_task_retries=0, scheduling_strategy="SPREAD")

    slots, retired, reruns = [], [], []
    loading = {}        # ref of hello or load -> slot
    running = {}        # ref of run -> (slot, episode)
    pending = collections.deque(range(episodes))
    attempts = collections.Counter()
    records = [None] * episodes
    numbers = iter(range(1 << 30))
    bar = None

    def start_actor():
        slot = _Slot(next(numbers), remote_runner.remote())
        slots.append(slot)
        loading[slot.actor.hello.remote()] = slot

    def free_cpu(slot):
        """A core of the slot's node that no other actor of the pool is bound to."""
        taken = {s.cpu for s in slots if s is not slot and s.cpu is not None
                 and s.hello["node"] == slot.hello["node"]}
        free = [c for c in slot.hello["cpus"] if c not in taken]
        return (free or slot.hello["cpus"])[0]

    def lose(slot, episode, error):
        """The slot's actor is gone: its unfinished episodes go back to the
        front of the queue and a new actor takes its place."""
        lost = sorted([episode] + [running.pop(ref)[1] for ref in slot.in_flight])
        for e in lost:
            attempts[e] += 1
            if attempts[e] >= max_attempts:
                raise EvaluationError(f"episode {e} lost its actor {attempts[e]} times; "
                                      f"the last time:\n{error}") from error
        pending.extendleft(reversed(lost))
        reruns.append({"actor": slot.number, "pid": slot.hello["pid"], "episodes": lost,
                       "error": type(error).__name__})
        slots.remove(slot)
        retired.append(slot)
        ray.kill(slot.actor, no_restart=True)
        start_actor()

    t_start = time.perf_counter()
    t_run = None
    try:
        for _ in range(workers):
            start_actor()
        while pending or running or t_run is None:
            if t_run is not None:
                for slot in slots:
                    while slot.info is not None and pending and len(slot.in_flight) < IN_FLIGHT:
                        episode = pending.popleft()
                        ref = slot.actor.run.remote(episode, seeds[episode], steps)
                        slot.in_flight.append(ref)
                        running[ref] = (slot, episode)
            ready, _ = ray.wait(list(loading) + list(running), num_returns=1)
            ref = ready[0]
            if ref in loading:
                slot = loading.pop(ref)
                try:
                    answer = ray.get(ref)
                except RayTaskError as e:
                    raise EvaluationError(f"an actor could not load the agent:\n{e}") from e.cause
                except RayActorError as e:
                    raise EvaluationError(f"an actor died while starting or loading the agent:\n{e}") from e
                if slot.hello is None:
                    slot.hello = answer
                    slot.cpu = free_cpu(slot) if pin else None
                    loading[slot.actor.load.remote(shipped, sim, slot.cpu)] = slot
                else:
                    slot.info = answer
                    if t_run is None and all(s.info is not None for s in slots):
                        # Every actor is ready: the episodes start on all at once.
                        t_run = time.perf_counter()
                        if progress:
                            from tqdm import tqdm
                            bar = tqdm(total=episodes, unit="episode", desc="episodes")
                continue
            slot, episode = running.pop(ref)
            slot.in_flight.remove(ref)
            try:
                record = ray.get(ref)
            except RayActorError as e:
                lose(slot, episode, e)
                continue
            except RayTaskError as e:
                raise EvaluationError(f"episode {episode} (seed {seeds[episode]}) failed:\n{e}") from e.cause
            record["actor"] = slot.number
            records[episode] = record
            slot.episodes += 1
            slot.steps += record["steps"]
            slot.busy += record["seconds"]
            if bar is not None:
                bar.update()
        t_end = time.perf_counter()
        if bar is not None:
            bar.close()
        ready = [s for s in slots if s.info is not None]
        for slot, usage in zip(ready, ray.get([s.actor.usage.remote() for s in ready])):
            slot.usage = usage
        ray.get([s.actor.close.remote() for s in ready])
    finally:
        if bar is not None:
            bar.close()
        for slot in slots:
            ray.kill(slot.actor, no_restart=True)
    return {"episodes": records, "seeds": seeds, "steps": steps,
            "actors": [{"number": s.number, **(s.hello or {}), **(s.info or {}), "episodes": s.episodes,
                        "steps": s.steps, "busy_s": s.busy, "usage": s.usage, "replaced": s in retired}
                       for s in sorted(slots + retired, key=lambda s: s.number)],
            "reruns": reruns, "setup_s": t_run - t_start, "run_s": t_end - t_run}


def report(args, evaluation):
    """host.py's report over all episodes, then throughput, actors and re-runs."""
    records = evaluation["episodes"]
    latencies = np.concatenate([r["latencies_ns"] for r in records])
    choices = collections.Counter()
    for r in records:
        choices.update(r["choices"])
    host.print_report(args, host.summarize(records, latencies, dict(choices)), evaluation["run_s"])
    steps = sum(r["steps"] for r in records)
    live = [a for a in evaluation["actors"] if not a["replaced"]]
    nodes = {a["node"] for a in evaluation["actors"] if a.get("node")}
    print(f"throughput:       {steps / evaluation['run_s']:.0f} steps/s over {_count(len(live), 'actor')} "
          f"(setup {evaluation['setup_s']:.1f} s: actors started, agent loaded and packaged in each)")
    for a in evaluation["actors"]:
        label = f"{'actor ' + str(a['number']) + ':':<18}"
        if a["replaced"]:
            where = f" (node {a['node'][:8]})" if len(nodes) > 1 and a.get("node") else ""
            print(f"{label}pid {a.get('pid')}{where}, died after {_count(a['episodes'], 'episode')}; "
                  "replaced")
            continue
        if "threads_added" not in a:
            # A replacement that had not loaded the agent when the last episode ended.
            print(f"{label}started in place of a dead actor; every episode was done before it was ready")
            continue
        rate = a["steps"] / a["busy_s"] if a["busy_s"] else 0.0
        u = a["usage"] or {}
        where = f"cpu {a['cpu']}" if a.get("cpu") is not None else f"cpus {_ranges(a['cpus'])}"
        if len(nodes) > 1:
            where = f"node {a['node'][:8]}, {where}"
        print(f"{label}pid {a['pid']} on {a['host']} ({where}): {a['episodes']} episodes, "
              f"{rate:.0f} steps/s while busy; {u.get('threads', 0)} threads ({a['threads_added']} "
              f"started by loading the agent, {u.get('runtime_threads_cpu_s', 0):.2f} s CPU of the "
              f"process's {u.get('process_cpu_s', 0):.1f} s), {u.get('rss_mb') or 0:.0f} MB resident")
    if evaluation["reruns"]:
        for r in evaluation["reruns"]:
            lost = ", ".join(map(str, r["episodes"]))
            print(f"re-run:           episode{'s' if len(r['episodes']) != 1 else ''} {lost}, lost with "
                  f"actor {r['actor']} (pid {r['pid']}, {r['error']}), run again from the start")
    else:
        print("re-run:           none (no actor died)")


def _ranges(cpus):
    return ",".join(str(c) for c in cpus) if len(cpus) < 3 else f"{cpus[0]}-{cpus[-1]}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=host.ROVER_AGENT, help="agent file (default: the rover example)")
    parser.add_argument("--sim", default=None,
                        help="the agent's simulator factory as module:callable (default: the rover's)")
    parser.add_argument("--episodes", type=int, default=64, help="episodes (default 64)")
    parser.add_argument("--steps", type=int, default=200, help="steps per episode (default 200)")
    parser.add_argument("--workers", type=int, default=None,
                        help="actors, one CPU each (default: every CPU of the cluster)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the episode seeds (default 0)")
    parser.add_argument("--address", default=None,
                        help="address of a running Ray cluster (default: start a local one)")
    parser.add_argument("--pin", action="store_true",
                        help="bind each actor to a core of its node of its own before it loads the agent")
    args = parser.parse_args(argv)
    if args.steps < 1 or args.episodes < 1 or (args.workers is not None and args.workers < 1):
        parser.error("--steps, --episodes and --workers must be at least 1")
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")

    with report_on_stdout() as out:
        return _run(args, out)


def _run(args, out):
    """The run of main(): the report goes to `out`, every message to stderr."""
    if args.address:
        try:
            check_cluster(args.address)
        except ClusterError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    agent_file = os.path.abspath(args.agent)
    if agent_file == host.ROVER_AGENT and args.sim is None:
        import make_models
        if make_models.models_stale():
            make_models.build()
    header = prepare(agent_file, args.sim)
    shown = os.path.relpath(args.agent)
    shown = args.agent if shown.startswith("..") else shown
    print(f"agent {header['agent']!r} from {shown}: top skill {header['top']!r} "
          f"({header['processor']}), sensors {header['sensors']}", file=out)
    context = start_ray(os.path.dirname(agent_file), args.address)
    try:
        cpus = int(ray.cluster_resources().get("CPU", 0))
        nodes = len([n for n in ray.nodes() if n.get("Alive")])
        workers = args.workers or cpus
        where = (f"cluster at {args.address}" if args.address else "local Ray") + \
            f" ({context.address_info.get('address')})"
        print(f"ray:              {where}, {_count(nodes, 'node')}, {_count(cpus, 'CPU')}; "
              f"{_count(workers, 'actor')}, one engine and one simulator each", file=out)
        evaluation = evaluate(agent_file, episodes=args.episodes, steps=args.steps, workers=args.workers,
                              seed=args.seed, sim=args.sim, pin=args.pin)
    except EvaluationError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted: the actors were stopped", file=sys.stderr)
        return 130
    finally:
        # Ray prints nothing more once it is shut down.
        ray.shutdown()
    with contextlib.redirect_stdout(out):
        report(args, evaluation)
    return 0


def _count(n, noun):
    return f"{n} {noun}{'s' if n != 1 else ''}"


if __name__ == "__main__":
    sys.exit(main())

"""Evaluation over Ray actors (examples/ray_eval.py).

In this process, one local Ray of 2 CPUs for the module; its working
directory is a copy of the rover agent's directory (its .gitignore, which
lists the models, included) with a few extra files: a simulator that kills
its own process once, and an agent whose teacher module exists nowhere.

As a user runs it, the command on its own local Ray and on a cluster of two
nodes started on this machine with `ray start` as the README says (token
authentication, loopback addresses only), each started and ended by the
tests themselves.  KAVIO_SKIP_RAY_CLUSTER=1 skips the cluster's tests where
`ray start` cannot run; CI (CI=true) always runs them.
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

import make_models  # noqa: E402
import ray_eval  # noqa: E402  (first: it sets Ray up to stay on this machine)
import ray  # noqa: E402

STEPS = 60
# What an episode's result is made of (not where or how fast it ran).
RESULT_KEYS = ("index", "seed", "steps", "return", "choices", "random_return", "top_speed", "bumps",
               "random_bumps", "counters")

KILLER = '''
import os
import signal

import numpy as np

import sim

KILL_SEED = {seed}
MARKER = {marker!r}


class KillerRover:
    """The rover on the seeded protocol; the first process to reach step 30
    of the episode seeded KILL_SEED is killed there."""

    def __init__(self):
        self.rover = sim.RoverSim()

    def reset(self, seed):
        self.seed, self.t = seed, 0
        self.rover.rng = np.random.default_rng(seed)
        return self.rover.reset()

    def step(self, action):
        self.t += 1
        if self.seed == KILL_SEED and self.t == 30 and not os.path.exists(MARKER):
            open(MARKER, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return self.rover.step(action)

    def counters(self):
        return {{"wall bumps": self.rover.bumps, "steps": self.t}}
'''


@pytest.fixture(scope="module")
def rover_dir(tmp_path_factory):
    """The rover agent's directory with its models built: copy it to use it."""
    workdir = tmp_path_factory.mktemp("rover")
    shutil.copytree(os.path.join(EXAMPLES, "rover"), workdir, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    assert "checkpoints/" in (workdir / ".gitignore").read_text()
    make_models.build(str(workdir / "checkpoints"), quiet=True)
    return workdir


def killer_agent(rover_dir, workdir, seed=5, episodes=8):
    """A copy of the rover agent in `workdir` with the simulator killer:KillerRover,
    which kills the first process to run episode 3 of (seed, episodes);
    returns the file that marks the kill."""
    shutil.copytree(rover_dir, workdir, dirs_exist_ok=True)
    marker = workdir.parent / (workdir.name + "-killed")
    kill_seed = ray_eval.episode_seeds(seed, episodes)[3]
    (workdir / "killer.py").write_text(KILLER.format(seed=kill_seed, marker=str(marker)))
    return marker


@pytest.fixture(scope="module")
def cluster(rover_dir, tmp_path_factory):
    workdir = tmp_path_factory.mktemp("agent")
    marker = killer_agent(rover_dir, workdir)
    broken = json.loads((workdir / "agent.json").read_text())
    broken["skills"][0]["teacher"] = "teachers_nowhere:RoverTeacher"
    (workdir / "broken.json").write_text(json.dumps(broken))
    agent = str(workdir / "agent.json")
    ray_eval.prepare(agent)
    ray_eval.start_ray(str(workdir), num_cpus=2)
    try:
        yield {"dir": workdir, "agent": agent, "marker": marker}
    finally:
        ray.shutdown()


def serial(agent, seeds, sim=None):
    """The same seeds, one after another, in this process."""
    runner = ray_eval.EpisodeRunner()
    runner.load(agent, sim)
    try:
        return [runner.run(i, seed, STEPS) for i, seed in enumerate(seeds)]
    finally:
        runner.close()


def results(records):
    return [{k: r[k] for k in RESULT_KEYS if k in r} for r in records]


def wait_for_free_cpus(n, timeout=20):
    """The actors of a finished run give their CPUs back."""
    deadline = time.monotonic() + timeout
    while ray.available_resources().get("CPU", 0) < n:
        assert time.monotonic() < deadline, ray.available_resources()
        time.sleep(0.1)


def test_two_actors_give_the_serial_results_and_the_host_report(cluster, capsys):
    evaluation = ray_eval.evaluate(cluster["agent"], episodes=8, steps=STEPS, workers=2, seed=5,
                                   progress=False)
    records = evaluation["episodes"]
    assert len({r["pid"] for r in records}) == 2 and os.getpid() not in {r["pid"] for r in records}
    assert results(records) == results(serial(cluster["agent"], evaluation["seeds"]))
    assert len(set(evaluation["seeds"])) == 8 and evaluation["reruns"] == []
    # The actors have left and given their CPUs back.
    wait_for_free_cpus(2)

    class Args:
        episodes, steps = 8, STEPS
    ray_eval.report(Args, evaluation)
    out = capsys.readouterr().out
    for line in (f"8 episodes x {STEPS} steps = {8 * STEPS} steps", "skill choices:", "episode return:",
                 "wall bumps:", "execute latency:", "throughput:", "actor 0:", "actor 1:",
                 "re-run:           none"):
        assert line in out, out


def test_a_killed_actor_has_its_episodes_run_again_with_the_same_totals(cluster):
    evaluation = ray_eval.evaluate(cluster["agent"], episodes=8, steps=STEPS, workers=2, seed=5,
                                   sim="killer:KillerRover", progress=False)
    assert cluster["marker"].exists(), "no actor was killed"
    [rerun] = evaluation["reruns"]
    assert 3 in rerun["episodes"] and rerun["error"] == "ActorDiedError"
    replaced = [a for a in evaluation["actors"] if a["replaced"]]
    assert [a["pid"] for a in replaced] == [rerun["pid"]]
    assert len(evaluation["actors"]) == 3  # the two, and the one that took the dead one's place
    # The marker now exists: this run is not killed.
    expected = serial(cluster["agent"], evaluation["seeds"], sim="killer:KillerRover")
    assert results(evaluation["episodes"]) == results(expected)
    assert all(r["counters"]["steps"] == STEPS for r in evaluation["episodes"])
    wait_for_free_cpus(2)


def test_an_agent_that_cannot_load_in_the_actors_fails_the_run_at_once(cluster):
    outcome = {}

    def run():
        try:
            ray_eval.evaluate(str(cluster["dir"] / "broken.json"), workdir=str(cluster["dir"]),
                              episodes=4, steps=STEPS, workers=2, progress=False)
        except BaseException as e:
            outcome["error"] = e

    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    runner.join(60)
    assert not runner.is_alive(), "the run hangs"
    failure = outcome["error"]
    assert isinstance(failure, ray_eval.EvaluationError) and "could not load the agent" in str(failure)
    # The actor's own error, with its traceback.
    assert "No module named 'teachers_nowhere'" in str(failure)
    assert isinstance(failure.__cause__, ModuleNotFoundError)
    wait_for_free_cpus(2)


def test_one_actor_per_cpu_by_default_and_never_more_actors_than_cpus(cluster):
    # More actors than CPUs would wait for a CPU forever.
    with pytest.raises(ValueError, match="3 actors need 3 CPUs; the Ray cluster has 2"):
        ray_eval.evaluate(cluster["agent"], episodes=2, steps=5, workers=3, progress=False)
    evaluation = ray_eval.evaluate(cluster["agent"], episodes=2, steps=5, progress=False)
    assert len(evaluation["actors"]) == 2
    wait_for_free_cpus(2)


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="walks /proc for the Ray processes")
def test_the_command_runs_episodes_and_ctrl_c_stops_its_actors():
    """As a user runs it, with no terminal: its own local Ray, episodes
    running, then Ctrl-C."""
    env = dict(os.environ, CI="true")
    child = subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, "ray_eval.py"), "--episodes", "100000", "--steps", "20",
         "--workers", "2"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, cwd=ROOT, env=env)
    try:
        seen = ""
        deadline = time.monotonic() + 120
        # Until the progress bar shows episodes done.
        while max(map(int, re.findall(r"(\d+)/100000", seen)), default=0) < 2:
            assert time.monotonic() < deadline and child.poll() is None, seen
            if select.select([child.stderr], [], [], 1.0)[0]:
                seen += os.read(child.stderr.fileno(), 4096).decode(errors="replace")
        ray_processes = _descendants(child.pid)
        assert ray_processes
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130, err
    assert "interrupted: the actors were stopped" in err
    assert "episodes x" not in out  # no report of a run cut short
    deadline = time.monotonic() + 30
    while any(_alive(p) for p in ray_processes):
        assert time.monotonic() < deadline, [p for p in ray_processes if _alive(p)]
        time.sleep(0.2)


# ---------------------------------------------------------------------------
# The command as a user runs it: its report on standard output, and a cluster
# started as the README says, on this machine

RAY = os.path.join(os.path.dirname(sys.executable), "ray")
# The head's address. Ray replaces 127.0.0.1 by the machine's outward address,
# but keeps any other loopback address as given, so the cluster stays on this
# machine; the second node takes 127.0.0.1, its own address as seen from there.
HEAD_IP = "127.0.0.2"
RUN = ["--sim", "killer:KillerRover", "--episodes", "16", "--steps", "60", "--seed", "5"]
REPORT_LABELS = ("agent ", "ray:", "skill choices:", "episode return:", "wall bumps:", "steps:",
                 "execute latency:", "throughput:", "actor ", "re-run:")
# The report's lines that add up the episodes' results (not where or how fast they ran).
TOTALS = ("skill choices:", "episode return:", "wall bumps:", "steps:")

cluster_test = pytest.mark.skipif(
    os.environ.get("KAVIO_SKIP_RAY_CLUSTER") == "1" and os.environ.get("CI") != "true",
    reason="KAVIO_SKIP_RAY_CLUSTER=1: no Ray cluster can start on this machine (never skipped in CI)")


def ray_env(home, **settings):
    """This environment without Ray's settings, with its own home (where Ray
    keeps its token) and `settings`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAY_")}
    env.update(HOME=str(home), RAY_USAGE_STATS_ENABLED="0", **settings)
    return env


def run_eval(args, env, timeout=120):
    """examples/ray_eval.py run as a user runs it; its result and seconds."""
    t0 = time.monotonic()
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "ray_eval.py"), *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, cwd=ROOT,
                          timeout=timeout)
    return done, time.monotonic() - t0


def report_lines(out):
    """The report's lines, each checked to be one of the report's own."""
    lines = out.splitlines()
    strays = [line for line in lines
              if not (line.startswith(REPORT_LABELS) or re.match(r"\d+ episodes x ", line))]
    assert not strays, f"not the report's: {strays}\n{out}"
    return lines


def totals(out):
    lines = report_lines(out)
    return [re.sub(r" in [\d.]+ s$", "", line) for line in lines
            if line.startswith(TOTALS) or re.match(r"\d+ episodes x ", line)]


@pytest.fixture(scope="module")
def local_run(rover_dir, tmp_path_factory):
    """The command on its own local Ray, an actor killed in episode 3."""
    workdir = tmp_path_factory.mktemp("local")
    marker = killer_agent(rover_dir, workdir, episodes=16)
    done, seconds = run_eval(["--agent", str(workdir / "agent.json"), *RUN],
                             ray_env(tmp_path_factory.mktemp("home")))
    return {"done": done, "seconds": seconds, "marker": marker}


def test_the_report_on_stdout_holds_no_ray_message_when_a_worker_dies(local_run):
    done = local_run["done"]
    assert done.returncode == 0, done.stderr
    assert local_run["marker"].exists(), "no actor was killed"
    lines = report_lines(done.stdout)
    assert any(re.match(r"re-run: +episodes? (\d+, )*3(, \d+)*, lost with actor", line) for line in lines), \
        done.stdout
    assert "16 episodes x 60 steps = 960 steps" in done.stdout
    # Ray's notice of the dead worker, when it comes before the run ends, is on stderr.
    assert "(raylet)" not in done.stdout and "worker died" not in done.stdout.lower()


def _start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def start_node(command, env, log):
    """`ray start ... --block` in the background, once it says Ray runs."""
    with open(log, "w") as out:
        node = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=env)
    deadline = time.monotonic() + 90
    while "Ray runtime started" not in log.read_text():
        if node.poll() is not None or time.monotonic() > deadline:
            stop_node(node)
            raise AssertionError(f"{' '.join(command[1:])} did not start:\n{log.read_text()[-3000:]}")
        time.sleep(0.2)
    return node


def stop_node(node):
    """Ends a `ray start --block` and every process it started, by their ids
    (`ray stop` would end every Ray process of the machine)."""
    family = [(pid, _start_time(pid)) for pid in _descendants(node.pid)]
    node.terminate()
    try:
        node.wait(timeout=45)
    except subprocess.TimeoutExpired:
        node.kill()
        node.wait()
    deadline = time.monotonic() + 10
    while True:
        left = [pid for pid, started in family if started is not None and _alive(pid)
                and _start_time(pid) == started]
        if not left:
            return
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            return
        time.sleep(0.2)


def _free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="class")
def ray_cluster(tmp_path_factory):
    """The README's steps on this machine: a token made on the head and
    copied to the other node, a head, one more node, each of one CPU."""
    home, other_home = tmp_path_factory.mktemp("head-home"), tmp_path_factory.mktemp("node-home")
    # Short: Ray's socket paths are made under it.
    temp = tempfile.mkdtemp(prefix="kvr-", dir="/tmp")
    address = f"{HEAD_IP}:{_free_port()}"
    nodes = []
    try:
        subprocess.run([RAY, "get-auth-token", "--generate"], env=ray_env(home), capture_output=True,
                       timeout=60, check=True)
        token = home / ".ray" / "auth_token"
        (other_home / ".ray").mkdir()
        shutil.copy(token, other_home / ".ray" / "auth_token")
        nodes.append(start_node(
            [RAY, "start", "--head", "--node-ip-address", HEAD_IP, "--port", address.split(":")[1],
             "--num-cpus", "1", "--temp-dir", temp, "--block"],
            ray_env(home, RAY_AUTH_MODE="token"), tmp_path_factory.getbasetemp() / "head.log"))
        nodes.append(start_node([RAY, "start", "--address", address, "--num-cpus", "1", "--block"],
                                ray_env(other_home, RAY_AUTH_MODE="token"),
                                tmp_path_factory.getbasetemp() / "node.log"))
        yield {"address": address, "home": home}
    finally:
        for node in reversed(nodes):
            stop_node(node)
        shutil.rmtree(temp, ignore_errors=True)


# How a driver fails to join the cluster: the case, whose home it has (the
# head's holds the cluster's token), its settings, and what it must be told.
JOIN_FAILURES = [
    ("no RAY_AUTH_MODE, the head's token at hand", "head", {},
     "RAY_AUTH_MODE is not 'token' here. Run with RAY_AUTH_MODE=token"),
    ("a wrong token", "head", {"RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": "0" * 32},
     "refused the token from RAY_AUTH_TOKEN: it is not the cluster's"),
    ("no token at all", "empty", {"RAY_AUTH_MODE": "token"}, "this machine has no token"),
    ("nothing at the address", "head", {"RAY_AUTH_MODE": "token"}, "nothing answers at"),
]


@cluster_test
class TestCluster:
    @pytest.mark.parametrize("case, home, settings, hint", JOIN_FAILURES, ids=[c[0] for c in JOIN_FAILURES])
    def test_a_cluster_that_cannot_be_joined_ends_the_run_at_once_saying_what_to_set(
            self, ray_cluster, tmp_path, case, home, settings, hint):
        address = ray_cluster["address"] if case != "nothing at the address" else f"{HEAD_IP}:{_free_port()}"
        env = ray_env(ray_cluster["home"] if home == "head" else tmp_path, **settings)
        done, seconds = run_eval(["--address", address], env, timeout=60)
        # ray.init would retry a refused token for about 20 s, and an address
        # where nothing answers for many minutes.
        assert seconds < 12, f"{case}: {seconds:.1f} s"
        assert done.returncode == 1 and done.stdout == "", (done.stdout, done.stderr)
        assert hint in done.stderr and "Traceback" not in done.stderr, done.stderr
        if case != "nothing at the address":
            assert "`ray get-auth-token` on the head prints it" in done.stderr, done.stderr

    def test_the_readme_steps_give_the_totals_of_a_local_run(self, ray_cluster, rover_dir, local_run,
                                                              tmp_path):
        marker = killer_agent(rover_dir, tmp_path / "agent", episodes=16)
        done, _ = run_eval(["--address", ray_cluster["address"], "--agent",
                            str(tmp_path / "agent" / "agent.json"), *RUN],
                           ray_env(ray_cluster["home"], RAY_AUTH_MODE="token"))
        assert done.returncode == 0, done.stderr
        assert f"cluster at {ray_cluster['address']}" in done.stdout
        assert "2 nodes, 2 CPUs; 2 actors" in done.stdout
        # One actor on each node (each has one CPU), and the agent's directory reached both.
        assert len(set(re.findall(r"^actor \d+: .*\(node (\w+)[,)]", done.stdout, re.M))) == 2, done.stdout
        assert marker.exists(), "no actor was killed"
        assert totals(done.stdout) == totals(local_run["done"].stdout)

"""How the Ray evaluation (examples/ray_eval.py) scales with its actors.

    python bench/ray_scaling.py [--episodes N] [--steps N] [--reps N] [--workers 1,2] [--no-pin]
        [--address HOST:PORT]

Starts one local Ray with the machine's cores (or joins the cluster at
--address, as examples/ray_eval.py does) and evaluates the rover agent
at each number of actors, in alternating rounds so that a change in the
machine's load hits every setting alike; then again with each actor bound to
a core of its own (--pin).  Prints the steps per second of every round (the
episodes only, not the actors' start), their medians, the ratio to one actor
(target: 1.6x or more for two actors on two cores), and what an actor costs:
its threads, where the threads of its sessions may run, their CPU time and
the actor's resident memory.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

import ray_eval  # noqa: E402  (first: it sets Ray up to stay on this machine)
import ray  # noqa: E402

import host  # noqa: E402

TARGET = 1.6   # two actors against one, on two cores


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--episodes", type=int, default=128, help="episodes per round (default 128)")
    p.add_argument("--steps", type=int, default=200, help="steps per episode (default 200)")
    p.add_argument("--reps", type=int, default=3, help="rounds per setting (default 3)")
    p.add_argument("--workers", default="1,2", help="actor counts, comma-separated (default 1,2)")
    p.add_argument("--no-pin", action="store_true", help="skip the rounds with pinned actors")
    p.add_argument("--address", default=None,
                   help="address of a running Ray cluster (default: start a local one)")
    args = p.parse_args(argv)
    counts = [int(w) for w in args.workers.split(",")]
    if args.address:
        try:
            ray_eval.check_cluster(args.address)
        except ray_eval.ClusterError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1

    import make_models
    if make_models.models_stale():
        make_models.build(quiet=True)
    ray_eval.prepare(host.ROVER_AGENT)
    settings = [(w, False) for w in counts]
    if not args.no_pin:
        settings += [(w, True) for w in counts if w > 1]
    load_before = os.getloadavg()
    ray_eval.start_ray(os.path.dirname(host.ROVER_AGENT), args.address)
    rates = {s: [] for s in settings}
    actors = {}
    try:
        cpus = int(ray.cluster_resources()["CPU"])
        where = f"cluster at {args.address}" if args.address else "local Ray"
        print(f"{where}, {cpus} CPUs; rover agent, {args.episodes} episodes x {args.steps} steps "
              f"per round, {args.reps} rounds per setting")
        for rep in range(args.reps):
            order = settings if rep % 2 == 0 else settings[::-1]
            for workers, pin in order:
                if workers > cpus:
                    continue
                evaluation = ray_eval.evaluate(host.ROVER_AGENT, episodes=args.episodes, steps=args.steps,
                                               workers=workers, seed=rep, pin=pin, progress=False)
                steps = sum(r["steps"] for r in evaluation["episodes"])
                rates[(workers, pin)].append(steps / evaluation["run_s"])
                actors[(workers, pin)] = evaluation["actors"]
                print(f"  round {rep + 1}: {workers} actor(s){' pinned' if pin else '':<8} "
                      f"{rates[(workers, pin)][-1]:8.0f} steps/s  (setup {evaluation['setup_s']:.1f} s)",
                      flush=True)
    finally:
        ray.shutdown()
    load_after = os.getloadavg()

    base = statistics.median(rates[(1, False)]) if rates.get((1, False)) else None
    print()
    print(f"{'setting':<22}{'median steps/s':>15}{'best':>10}{'ratio (median)':>16}{'ratio (best)':>14}  target")
    print("-" * 86)
    for (workers, pin), got in rates.items():
        if not got:
            continue
        median, best = statistics.median(got), max(got)
        label = f"{workers} actor{'s' if workers > 1 else ''}{', pinned' if pin else ''}"
        ratio = f"{median / base:.2f}x" if base else ""
        best_ratio = f"{best / max(rates[(1, False)]):.2f}x" if base else ""
        target = f">= {TARGET}x" if workers == 2 and not args.address else ""
        print(f"{label:<22}{median:>15.0f}{best:>10.0f}{ratio:>16}{best_ratio:>14}  {target}")
    print(f"\nload average (1 min) {load_before[0]:.1f} before, {load_after[0]:.1f} after, on "
          f"{os.cpu_count()} cores: other processes share this machine")

    print("\nper actor (last round of each setting):")
    for (workers, pin), last in actors.items():
        for a in last:
            u = a["usage"] or {}
            print(f"  {workers} actor(s){', pinned' if pin else '':<9} actor {a['number']}: "
                  f"{'cpu ' + str(a['cpu']) if a['cpu'] is not None else 'cpus ' + ','.join(map(str, a['cpus']))}; "
                  f"{u.get('threads')} threads, {a['threads_added']} started by loading the agent "
                  f"(allowed on cpus {' / '.join(u.get('runtime_threads_cpus', []))}; "
                  f"{u.get('runtime_threads_cpu_s', 0):.2f} s CPU of {u.get('process_cpu_s', 0):.1f} s); "
                  f"{a['rss_mb']:.0f} MB resident after loading")
    return 0


if __name__ == "__main__":
    t0 = time.perf_counter()
    code = main()
    print(f"\n({time.perf_counter() - t0:.0f} s)")
    sys.exit(code)

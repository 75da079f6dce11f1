"""Cost of one await inside a bridge coroutine, against the same loop in Python.

    python tests/bridge/measure_await.py [--awaits N] [--runs R]

Both loops await a trivial Python coroutine N times, driven directly with
send() so that no event loop overhead is counted; prints the median over R runs
in nanoseconds per await. Uses the probe from KAVIO_PROBE_DIR (default
build/probe).
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("KAVIO_PROBE_DIR") or os.path.join(ROOT, "build", "probe"))

import _bridge_probe  # noqa: E402


async def f():
    return 1


def python_loop(n):
    async def loop():
        r = None
        for _ in range(n):
            r = await f()
        return r
    return loop()


def bridge_loop(n):
    return _bridge_probe.repeat(f, n)


def time_one(make, n):
    coro = make(n)
    start = time.perf_counter_ns()
    try:
        coro.send(None)
    except StopIteration as stop:
        elapsed = time.perf_counter_ns() - start
        assert stop.value == 1
        return elapsed
    raise AssertionError("the loop suspended")


def median_ns_per_await(make, n, runs):
    time_one(make, n)  # warm-up
    return statistics.median(time_one(make, n) for _ in range(runs)) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--awaits", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    bridge = median_ns_per_await(bridge_loop, args.awaits, args.runs)
    python = median_ns_per_await(python_loop, args.awaits, args.runs)
    print(f"bridge coroutine: {bridge:8.1f} ns/await")
    print(f"python coroutine: {python:8.1f} ns/await")
    print(f"ratio bridge/python: {bridge / python:.2f}")


if __name__ == "__main__":
    main()

"""One packaging measurement in a process of its own (used by run.py).

    python bench/package_once.py CORE_DIR ROOT system|bare

Prints the milliseconds taken to package the 32-model agent whose models lie
under ROOT, or to open its 32 sessions one after another with onnxruntime.
A fresh process per measurement keeps the tear-down of earlier sessions (ONNX
Runtime joins each session's worker threads) out of the figure.
"""
import asyncio
import os
import sys
import time


def main():
    core_dir, root, kind = sys.argv[1:4]
    if core_dir != "-":
        sys.path.insert(0, core_dir)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import scenarios
    from kavio_inference.kestin import InferenceEngine

    agent, _, paths = scenarios.build("package32", root)
    scenarios.session(paths[0])  # ONNX Runtime's one-time set-up, outside the figure
    if kind == "bare":
        t0 = time.perf_counter_ns()
        sessions = [scenarios.session(p) for p in paths]
        elapsed = time.perf_counter_ns() - t0
    else:
        async def package():
            engine = InferenceEngine()
            await engine.load_agent(agent)
            t0 = time.perf_counter_ns()
            await engine.package()
            return time.perf_counter_ns() - t0, engine
        elapsed, engine = asyncio.run(package())
    print(elapsed / 1e6, flush=True)
    os._exit(0)  # skip tearing the sessions down


if __name__ == "__main__":
    main()

"""The runtime's benchmark: step latency, memory over a long run, packaging.

    python bench/run.py [--quick] [--steps N] [--core null,standin] [--memory]

Each core library runs in a process of its own (the package `kavio_core` is
chosen by what comes first on the module path): `null` is
standin/kavio_core_null, whose per-step conversions cost almost nothing, so
its figures are the runtime's own cost; `standin` is the repository's
stand-in core; `installed` is whatever `kavio_core` the interpreter finds.
Prints one table and writes bench/results/: a latency plot per scenario,
summary.txt and the raw samples. See bench/README.md for the columns.
"""
import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORES = {
    "null": os.path.join(ROOT, "standin", "kavio_core_null"),
    "standin": os.path.join(ROOT, "standin"),
    "installed": None,
}
RESULTS = os.path.join(HERE, "results")

# Targets, reported beside the figures (never asserted).
TARGET_STEP = 1.0       # a plain skill's step against its bare run
TARGET_LEVEL = 1.0      # each selector level against one bare run of its model
TARGET_RSS_MB = 2.0     # growth over the memory run
TARGET_PACKAGE = 1.3    # packaging against opening the sessions one after another
TARGET_TRACE = 1.3      # a step with the trace on against the same step with it off

# name, agent kind, label, selector levels above the plain skill
SCENARIOS = [
    ("discrete8", "discrete8", "skill, Discrete(8)", 0),
    ("box4", "box4", "skill, Box(4)", 0),
    ("dict", "dict", "skill, Dict(Discrete(5), Box(3))", 0),
    ("selector", "selector", "selector over 4 skills (depth 2)", 1),
    ("chain", "chain", "3 selectors in a chain over a skill", 3),
]
SYNC = ("discrete8-sync", "skill, Discrete(8), processor.execute (sync)")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--core", default="null,standin",
                   help="comma-separated core libraries to run: null, standin, installed "
                        "(default: null,standin)")
    p.add_argument("--steps", type=int, default=None,
                   help="measured steps per scenario and per reference (default 20000)")
    p.add_argument("--warmup", type=int, default=None,
                   help="unmeasured steps before measuring (default 2000)")
    p.add_argument("--block", type=int, default=500,
                   help="steps per measurement block; blocks of system and reference alternate")
    p.add_argument("--quick", action="store_true", help="about 2000 steps per scenario")
    p.add_argument("--memory", action="store_true",
                   help="also measure resident memory over --memory-steps steps (null core)")
    p.add_argument("--memory-steps", type=int, default=1_000_000)
    p.add_argument("--package-reps", type=int, default=None,
                   help="packagings of the 32-model agent (default 7)")
    p.add_argument("--only", default=None,
                   help="comma-separated scenarios to run (" +
                        ", ".join([s[0] for s in SCENARIOS] + [SYNC[0], "package", "memory"]) + ")")
    p.add_argument("--results", default=RESULTS, help="output directory (default bench/results)")
    p.add_argument("--no-plots", action="store_true")
    p.add_argument("--no-teachers", dest="teachers", action="store_false",
                   help="agents without teachers (by default every learned skill has one "
                        "that answers a mask)")
    p.add_argument("--trace", action="store_true",
                   help="also step a second engine of each agent with its trace on "
                        "(engine.start_trace(), default capacity) in the same blocks")
    p.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.steps is None:
        args.steps = 2000 if args.quick else 20000
    if args.warmup is None:
        args.warmup = 300 if args.quick else 2000
    if args.package_reps is None:
        args.package_reps = 3 if args.quick else 7
    args.block = max(1, min(args.block, args.steps))
    args.cores = [c.strip() for c in args.core.split(",") if c.strip()]
    for c in args.cores:
        if c not in CORES:
            p.error(f"unknown core {c!r} (choose from {', '.join(CORES)})")
    args.only = None if args.only is None else {s.strip() for s in args.only.split(",")}
    return args


def wanted(args, name):
    return args.only is None or name in args.only


# ==================================================================== worker
#
# Runs in a process whose module path starts with the chosen core library.

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def figures(samples):
    return {"median_us": statistics.median(samples) / 1000.0,
            "p99_us": percentile(samples, 99) / 1000.0,
            "n": len(samples)}


def same_action(a, b):
    import numpy as np
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_action(a[k], b[k]) for k in a)
    return bool(np.allclose(np.asarray(a, np.float64), np.asarray(b, np.float64), atol=1e-5))


async def measure_async(args, series):
    """Interleaved blocks of every series; each is (name, coroutine function
    or None, plain function or None). Returns name -> samples in ns."""
    clock = time.perf_counter_ns
    out = {name: [] for name, _, _ in series}

    async def block(name, coro_fn, fn, n, keep):
        samples = out[name] if keep else []
        append = samples.append
        if coro_fn is not None:
            for _ in range(n):
                t0 = clock()
                await coro_fn()
                append(clock() - t0)
        else:
            for _ in range(n):
                t0 = clock()
                fn()
                append(clock() - t0)

    for name, coro_fn, fn in series:
        await block(name, coro_fn, fn, args.warmup, False)
    gc.collect()
    done = 0
    while done < args.steps:
        n = min(args.block, args.steps - done)
        for name, coro_fn, fn in series:
            await block(name, coro_fn, fn, n, True)
        done += n
    return out


def measure_sync(args, series):
    """As measure_async for plain functions, outside any event loop (name, function)."""
    clock = time.perf_counter_ns
    out = {name: [] for name, _ in series}

    def block(fn, n, samples):
        append = samples.append
        for _ in range(n):
            t0 = clock()
            fn()
            append(clock() - t0)

    for name, fn in series:
        block(fn, args.warmup, [])
    gc.collect()
    done = 0
    while done < args.steps:
        n = min(args.block, args.steps - done)
        for name, fn in series:
            block(fn, n, out[name])
        done += n
    return out


def save_samples(args, core, name, samples):
    import numpy as np
    folder = os.path.join(args.results, "samples")
    os.makedirs(folder, exist_ok=True)
    for series, values in samples.items():
        np.save(os.path.join(folder, f"{core}-{name}-{series}.npy"), np.asarray(values, np.int64))


def worker(args):
    core = args.worker
    if CORES[core] is not None:
        sys.path.insert(0, CORES[core])
    sys.path.insert(0, HERE)
    import numpy as np
    import kavio_core
    import scenarios
    from kavio_inference.kestin import InferenceEngine

    report = {"core": core, "core_path": os.path.dirname(kavio_core.__file__),
              "steps": args.steps, "warmup": args.warmup, "scenarios": {}}
    rng = np.random.default_rng(7)
    obs = rng.uniform(-1.0, 1.0, scenarios.OBS_DIM).astype(np.float32)
    sim_sensors = {"obs": obs}

    async def packaged(kind, root):
        agent, top, paths = scenarios.build(kind, root, teachers=args.teachers)
        engine = InferenceEngine()
        await engine.load_agent(agent)
        await engine.package()
        # The model sees the sensor normalised by the core: so does the hand loop.
        ref_obs = agent.sensors[0].normalize_sample(obs)
        return engine, scenarios.HandLoop(top, ref_obs), paths

    with tempfile.TemporaryDirectory(prefix="kavio-bench-") as tmp:
        async def steps():
            for name, kind, label, levels in SCENARIOS:
                if not wanted(args, name):
                    continue
                engine, hand, _ = await packaged(kind, os.path.join(tmp, name))
                action = await engine.execute(sim_sensors)
                consistent = same_action(action, hand())
                series = [("system", lambda: engine.execute(sim_sensors), None),
                          ("ref", None, hand)]
                leaf = None
                if levels:
                    series.append(("ref_top", None, hand.top_only))
                    # A plain skill's step in the same blocks: what a level
                    # adds is the tree's step minus this, measured alike.
                    leaf, _, _ = await packaged("discrete8", os.path.join(tmp, name + "-leaf"))
                    series.append(("leaf", lambda: leaf.execute(sim_sensors), None))
                traced = None
                if args.trace:
                    # The same agent in an engine of its own, traced from its
                    # first step to the last measured one.
                    traced, _, _ = await packaged(kind, os.path.join(tmp, name + "-traced"))
                    traced.start_trace()
                    consistent = consistent and same_action(await traced.execute(sim_sensors), action)
                    series.append(("traced", lambda: traced.execute(sim_sensors), None))
                samples = await measure_async(args, series)
                if traced is not None:
                    trace = traced.stop_trace()
                    report.setdefault("traces", {})[name] = {"recorded": len(trace),
                                                             "run": trace.meta["steps"]}
                    await traced.close()
                save_samples(args, core, name, samples)
                entry = {"label": label, "levels": levels, "same_action": consistent}
                entry.update({k: figures(v) for k, v in samples.items()})
                report["scenarios"][name] = entry
                print(f"  [{core}] {label}: {entry['system']['median_us']:.1f} us", file=sys.stderr)
                await engine.close()
                if leaf is not None:
                    await leaf.close()

        asyncio.run(steps())

        if wanted(args, SYNC[0]):
            async def setup():
                return await packaged("discrete8", os.path.join(tmp, "sync"))
            engine, hand, _ = asyncio.run(setup())
            processor = engine.skill_processor
            consistent = same_action(processor.execute(sim_sensors), hand())
            samples = measure_sync(args, [("system", lambda: processor.execute(sim_sensors)),
                                          ("ref", hand)])
            save_samples(args, core, SYNC[0], samples)
            entry = {"label": SYNC[1], "levels": 0, "same_action": consistent}
            entry.update({k: figures(v) for k, v in samples.items()})
            report["scenarios"][SYNC[0]] = entry
            print(f"  [{core}] {SYNC[1]}: {entry['system']['median_us']:.1f} us", file=sys.stderr)

        if wanted(args, "package"):
            report["package"] = measure_packaging(args, tmp, scenarios, InferenceEngine)
            print(f"  [{core}] packaging: {report['package']['system_ms']:.1f} ms", file=sys.stderr)

        if args.memory and core == "null" and wanted(args, "memory"):
            report["memory"] = measure_memory(args, tmp, packaged, sim_sensors)
            print(f"  [{core}] memory: {report['memory']['growth_mb']:+.2f} MB", file=sys.stderr)
            if args.trace:
                report["memory_traced"] = measure_memory(args, tmp, packaged, sim_sensors, traced=True)
                print(f"  [{core}] memory, trace on: {report['memory_traced']['growth_mb']:+.2f} MB",
                      file=sys.stderr)

    path = os.path.join(args.results, f"{core}.json")
    with open(path, "w") as f:
        json.dump(report, f, indent=1)


def measure_packaging(args, tmp, scenarios, InferenceEngine):
    """Packaging an agent of 32 models against opening its 32 sessions one
    after another, each repetition in fresh processes (alternating), after
    one unmeasured round."""
    root = os.path.join(tmp, "package32")
    _, _, paths = scenarios.build("package32", root)
    core_dir = CORES[args.worker] or "-"
    once = os.path.join(HERE, "package_once.py")

    def measure(kind):
        done = subprocess.run([sys.executable, once, core_dir, root, kind],
                              capture_output=True, text=True, check=True)
        return float(done.stdout.strip().splitlines()[-1])

    system, bare = [], []
    for rep in range(args.package_reps + 1):
        s, b = measure("system"), measure("bare")
        if rep:
            system.append(s)
            bare.append(b)
    return {"models": len(paths), "reps": len(system),
            "system_ms": statistics.median(system), "bare_ms": statistics.median(bare),
            "system_all_ms": system, "bare_all_ms": bare}


TRACE_MEMORY_CAPACITY = 1000


def measure_memory(args, tmp, packaged, sim_sensors, traced=False):
    """Resident memory over a long run of the plain skill's step (traced:
    with engine.start_trace(capacity=TRACE_MEMORY_CAPACITY) from before the
    warm-up, so the ring is full when measuring starts)."""
    total = args.memory_steps
    warm = min(20_000, max(1, total // 10))
    every = max(1, total // 100)

    async def run():
        engine, _, _ = await packaged("discrete8", os.path.join(tmp, "memory-traced" if traced else "memory"))
        if traced:
            engine.start_trace(capacity=TRACE_MEMORY_CAPACITY)
        execute = engine.execute
        for _ in range(warm):
            await execute(sim_sensors)
        gc.collect()
        start = rss_bytes()
        curve = [(0, start)]
        t0 = time.perf_counter()
        for i in range(1, total + 1):
            await execute(sim_sensors)
            if i % every == 0:
                curve.append((i, rss_bytes()))
        seconds = time.perf_counter() - t0
        gc.collect()
        end = rss_bytes()
        if traced:
            recorded = engine.stop_trace()
            assert len(recorded) == TRACE_MEMORY_CAPACITY and recorded.meta["steps"] == warm + total
        await engine.close()
        return start, end, curve, seconds

    start, end, curve, seconds = asyncio.run(run())
    return {"steps": total, "warmup": warm, "start_mb": start / 2**20, "end_mb": end / 2**20,
            "growth_mb": (end - start) / 2**20, "peak_mb": max(r for _, r in curve) / 2**20,
            "seconds": seconds, "curve": curve, "traced": traced}


# ==================================================================== parent

def run_worker(args, core):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", core,
           "--steps", str(args.steps), "--warmup", str(args.warmup), "--block", str(args.block),
           "--package-reps", str(args.package_reps), "--memory-steps", str(args.memory_steps),
           "--results", args.results]
    if args.memory:
        cmd.append("--memory")
    if not args.teachers:
        cmd.append("--no-teachers")
    if args.only is not None:
        cmd += ["--only", ",".join(sorted(args.only))]
    if args.trace:
        cmd.append("--trace")
    print(f"core {core}: running", file=sys.stderr)
    done = subprocess.run(cmd)
    if done.returncode != 0:
        print(f"core {core}: the benchmark process failed (exit {done.returncode})", file=sys.stderr)
        return None
    with open(os.path.join(args.results, f"{core}.json")) as f:
        return json.load(f)


def fmt_ratio(x):
    return f"{x:.2f}x"


def table(args, reports):
    lines = []
    head = (f"{'core':<9}{'scenario':<46}{'median us':>10}{'p99 us':>9}"
            f"{'bare med':>10}{'bare p99':>10}{'over us':>9}{'ratio':>8}  target")
    lines.append(head)
    lines.append("-" * len(head))
    for rep in reports:
        core = rep["core"]
        sc = rep["scenarios"]
        plain = sc.get("discrete8")
        for name, entry in sc.items():
            s, r = entry["system"], entry["ref"]
            ratio = s["median_us"] / r["median_us"]
            target = f"<= {TARGET_STEP}x" if name in ("discrete8", "box4", "dict") else ""
            if name == SYNC[0]:
                target = "(new event loop per call)"
            flag = "" if entry["same_action"] else "  [action differs from hand loop]"
            over = s["median_us"] - r["median_us"]
            lines.append(f"{core:<9}{entry['label']:<46}{s['median_us']:>10.1f}{s['p99_us']:>9.1f}"
                         f"{r['median_us']:>10.1f}{r['p99_us']:>10.1f}{over:>+9.1f}{fmt_ratio(ratio):>8}"
                         f"  {target}{flag}")
            if "traced" in entry:
                t = entry["traced"]
                label = "  trace on (same agent, its own engine)"
                lines.append(f"{'':<9}{label:<46}{t['median_us']:>10.1f}{t['p99_us']:>9.1f}"
                             f"{s['median_us']:>10.1f}{s['p99_us']:>10.1f}"
                             f"{t['median_us'] - s['median_us']:>+9.1f}"
                             f"{fmt_ratio(t['median_us'] / s['median_us']):>8}  <= {TARGET_TRACE}x"
                             f" of the step with the trace off")
            skill_step = entry.get("leaf") or (plain and plain["system"])
            if entry["levels"] and skill_step:
                per_level = (s["median_us"] - skill_step["median_us"]) / entry["levels"]
                top = entry["ref_top"]["median_us"]
                label = "  each selector level (minus the skill step)"
                lines.append(f"{'':<9}{label:<46}{per_level:>10.1f}{'':>9}"
                             f"{top:>10.1f}{entry['ref_top']['p99_us']:>10.1f}{per_level - top:>+9.1f}"
                             f"{fmt_ratio(per_level / top):>8}  <= {TARGET_LEVEL}x")
        pk = rep.get("package")
        if pk:
            label = f"package {pk['models']} models (ms, {pk['reps']} reps)"
            lines.append(f"{core:<9}{label:<46}{pk['system_ms']:>10.1f}{'':>9}{pk['bare_ms']:>10.1f}"
                         f"{'':>10}{pk['system_ms'] - pk['bare_ms']:>+9.1f}"
                         f"{fmt_ratio(pk['system_ms'] / pk['bare_ms']):>8}  <= {TARGET_PACKAGE}x")
        for mem in (rep.get("memory"), rep.get("memory_traced")):
            if not mem:
                continue
            label = f"RSS growth over {mem['steps']:,} steps (MB)"
            if mem.get("traced"):
                label = f"  trace on (capacity {TRACE_MEMORY_CAPACITY})"
            lines.append(f"{core:<9}{label:<46}{mem['growth_mb']:>+10.2f}{'':>9}{'':>10}{'':>10}"
                         f"{'':>9}{'':>8}  < {TARGET_RSS_MB} MB  ({mem['start_mb']:.1f} -> {mem['end_mb']:.1f} MB,"
                         f" {mem['seconds'] / mem['steps'] * 1e6:.1f} us/step)")
    by_core = {rep["core"]: rep["scenarios"] for rep in reports}
    others = [c for c in by_core if c != "null"]
    if "null" in by_core and others:
        lines.append("")
        head = (f"{'where a step goes (medians, us)':<55}{'bare':>8}{'runtime':>9}"
                + "".join(f"{'+' + c:>10}" for c in others))
        lines.append(head)
        lines.append("-" * len(head))
        for name, entry in by_core["null"].items():
            if any(name not in by_core[c] for c in others):
                continue
            bare = entry["ref"]["median_us"]
            runtime = entry["system"]["median_us"] - bare
            # Each process against its own bare runs, so that a change in the
            # machine's load between the processes cancels.
            extra = "".join(
                f"{by_core[c][name]['system']['median_us'] - by_core[c][name]['ref']['median_us'] - runtime:>+10.1f}"
                for c in others)
            lines.append(f"{entry['label']:<55}{bare:>8.1f}{runtime:>+9.1f}{extra}")
    lines.append("")
    lines.append(f"medians and 99th percentiles over {args.steps} steps each after {args.warmup} "
                 f"warm-up steps; bare = the same models run by hand with onnxruntime "
                 f"(session.run(None, feed), then argmax or clip); over = median - bare median; "
                 f"teachers {'answering a mask on every learned skill' if args.teachers else 'off'}"
                 + ("; trace on: a second engine of the same agent stepped with "
                    "engine.start_trace() (capacity 10000) in the same blocks, against the "
                    "step with the trace off (its bare columns)" if args.trace else ""))
    return "\n".join(lines)


def plots(args, reports):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
    except ImportError:
        print("matplotlib is not installed: no plots written", file=sys.stderr)
        return []
    folder = os.path.join(args.results, "samples")
    written = []
    names = [s[0] for s in SCENARIOS] + [SYNC[0]]
    labels = {s[0]: s[2] for s in SCENARIOS}
    labels[SYNC[0]] = SYNC[1]
    for name in names:
        curves = []
        for rep in reports:
            if name not in rep["scenarios"]:
                continue
            core = rep["core"]
            curves.append((f"system, {core} core", np.load(os.path.join(folder, f"{core}-{name}-system.npy"))))
            if "traced" in rep["scenarios"][name]:
                curves.append((f"trace on, {core} core",
                               np.load(os.path.join(folder, f"{core}-{name}-traced.npy"))))
            if rep is reports[0] or len(reports) == 1:
                curves.append(("bare onnxruntime", np.load(os.path.join(folder, f"{core}-{name}-ref.npy"))))
        if not curves:
            continue
        us = [(label, values / 1000.0) for label, values in curves]
        lo = min(float(v.min()) for _, v in us)
        hi = max(float(v.max()) for _, v in us)
        bins = np.geomspace(lo, hi * 1.0001, 160)
        fig, ax = plt.subplots(figsize=(9, 4.5))
        for label, values in us:
            med = np.median(values)
            p99 = np.percentile(values, 99)
            line = ax.hist(values, bins=bins, histtype="step", linewidth=1.3,
                           label=f"{label}: median {med:.1f} us, p99 {p99:.1f} us")[2][0]
            ax.axvline(med, color=line.get_edgecolor(), linestyle="-", linewidth=0.8, alpha=0.6)
            ax.axvline(p99, color=line.get_edgecolor(), linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("latency of one step (us, log scale); lines: median (solid) and 99th percentile (dotted)")
        ax.set_ylabel("steps")
        ax.set_title(labels[name])
        ax.legend(fontsize=8)
        fig.tight_layout()
        path = os.path.join(args.results, f"latency-{name}.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    for rep in reports:
        mem = rep.get("memory")
        if not mem:
            continue
        fig, ax = plt.subplots(figsize=(9, 4))
        for run, label in ((mem, "trace off"), (rep.get("memory_traced"), "trace on")):
            if run:
                steps, rss = zip(*run["curve"])
                ax.plot(np.asarray(steps), (np.asarray(rss) - rss[0]) / 2**20, label=label)
        if rep.get("memory_traced"):
            ax.legend()
        ax.set_xlabel("steps after warm-up")
        ax.set_ylabel("RSS growth (MB)")
        ax.set_title(f"resident memory, plain skill, {rep['core']} core")
        fig.tight_layout()
        path = os.path.join(args.results, f"memory-{rep['core']}.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    return written


def main(argv=None):
    args = parse_args(argv)
    args.results = os.path.abspath(args.results)
    os.makedirs(args.results, exist_ok=True)
    if args.worker:
        worker(args)
        return 0
    reports = [r for r in (run_worker(args, core) for core in args.cores) if r is not None]
    if not reports:
        return 1
    text = table(args, reports)
    print(text)
    with open(os.path.join(args.results, "summary.txt"), "w") as f:
        f.write(text + "\n")
    if not args.no_plots:
        for path in plots(args, reports):
            print(f"wrote {os.path.relpath(path)}")
    return 0 if len(reports) == len(args.cores) else 1


if __name__ == "__main__":
    sys.exit(main())

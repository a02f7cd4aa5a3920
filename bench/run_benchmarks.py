#!/usr/bin/env python3
"""Times velmorand against its peers and prints medians, ratios and the performance targets.

    bash scripts/bench            # sets up both environments, then runs this (~20 min, 16 cores)
    bash scripts/bench --quick    # smoke run of about a minute
    python bench/run_benchmarks.py --peer-python .venv-peers/bin/python [--quick] [--json OUT]

Each library runs in processes of its own, one after another (never two timings at once), through
bench/peers/worker.py: velmorand under this interpreter, the peers (librosa, nnAudio, audioFlux,
essentia) under the Python 3.13 environment that bench/peers/setup.sh makes (nnAudio under its
Python 3.11 one, --peer-torch-python, which the CPU-only torch needs). A peer that is not
installed is listed as missing with the reason. Ratios are peer time / velmorand time, so a
ratio above 1 means velmorand is faster.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
WORKER = BENCH_DIR / "peers" / "worker.py"
sys.path.insert(0, str(BENCH_DIR / "peers"))
import adapters  # noqa: E402

VELMORAND = "velmorand"
# The setting the targets name: 22050 Hz, hop 512.
TARGET_SR, TARGET_HOP = 22050, 512
MEMORY_PARALLEL = 4
LEFT_OUT = "left out by --peers"


@dataclass(frozen=True)
class Plan:
    name: str
    durations: list[float]
    cqt_settings: list[tuple[int, int]]
    chroma_settings: list[tuple[int, int]]
    # "3 minutes" and "10 minutes" of the targets; the quick run uses shorter stand-ins.
    main_seconds: float
    long_seconds: float
    memory_cases: list[tuple[str, int, int]]
    n_first_later: int
    thread_reps: int
    worker_timeout_s: float
    reps: dict[float, tuple[int, int, float]] = field(default_factory=dict)


FULL = Plan(
    name="full",
    durations=[1, 30, 180, 600],
    cqt_settings=[(22050, 512), (22050, 256), (44100, 512), (44100, 256)],
    chroma_settings=[(22050, 512), (44100, 512)],
    main_seconds=180,
    long_seconds=600,
    memory_cases=[("cqt", 22050, 512), ("cqt", 44100, 256), ("chroma", 22050, 512)],
    n_first_later=20,
    thread_reps=5,
    worker_timeout_s=1800,
    # seconds of signal -> (at least, at most, stop after this many seconds of calls)
    reps={1: (5, 50, 0.5), 30: (3, 15, 1.5), 180: (5, 15, 4.0), 600: (1, 5, 4.0)},
)

QUICK = Plan(
    name="quick",
    durations=[1, 30],
    cqt_settings=[(22050, 512), (44100, 256)],
    chroma_settings=[(22050, 512)],
    main_seconds=30,
    long_seconds=30,
    memory_cases=[("cqt", 22050, 512)],
    n_first_later=10,
    thread_reps=3,
    worker_timeout_s=300,
    reps={1: (3, 10, 0.2), 30: (3, 5, 0.5)},
)


def log(message: str) -> None:
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def core_count() -> int:
    return len(os.sched_getaffinity(0))


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def duration_label(seconds: float) -> str:
    if seconds >= 60 and seconds % 60 == 0:
        return f"{seconds // 60:.0f} min"
    return f"{seconds:g} s"


def ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    value = seconds * 1000.0
    return f"{value:.0f} ms" if value >= 100 else f"{value:.3g} ms"


def ratio_text(ratio: float) -> str:
    return f"{ratio:.1f}x" if ratio >= 10 else f"{ratio:.2f}x"


def mib(n_bytes: float) -> str:
    return f"{n_bytes / 2**20:.1f} MiB"


# ----------------------------------------------------------------------------------------------
# Running the workers


class Runner:
    def __init__(self, plan: Plan, peer_python: str | None, workdir: Path, torch_python: str | None = None):
        self.plan = plan
        self.peer_python = peer_python
        # The peers that need torch live in an environment of their own (bench/peers/setup.sh).
        self.torch_python = torch_python
        self.workdir = workdir
        self.n_runs = 0

    def python_for(self, library: str) -> str:
        if library == VELMORAND:
            return sys.executable
        return self.torch_python if library in adapters.TORCH_PEERS else self.peer_python

    def environment(self, library: str) -> dict[str, str]:
        env = dict(os.environ)
        if library != VELMORAND:
            # The peers' interpreter must not pick up this environment's packages.
            env.pop("PYTHONPATH", None)
            env.pop("PYTHONHOME", None)
        return env

    def run(self, library: str, ops: list[dict]) -> list[dict]:
        """Runs `ops` in one fresh process for `library`; returns one record per op."""
        self.n_runs += 1
        stem = self.workdir / f"{self.n_runs:03d}-{library}"
        ops_path, out_path, log_path = (stem.with_suffix(s) for s in (".ops.json", ".out.json", ".log"))
        ops_path.write_text(json.dumps(ops))
        command = [
            self.python_for(library),
            str(WORKER),
            "--library",
            library,
            "--ops",
            str(ops_path),
            "--out",
            str(out_path),
        ]
        failure = None
        with open(log_path, "w") as log_file:
            try:
                completed = subprocess.run(
                    command,
                    stdout=log_file,
                    stderr=subprocess.STDOUT,
                    env=self.environment(library),
                    timeout=self.plan.worker_timeout_s,
                )
                if completed.returncode != 0:
                    failure = f"worker exited with status {completed.returncode}"
            except subprocess.TimeoutExpired:
                failure = f"worker timed out after {self.plan.worker_timeout_s:.0f} s"
        records = json.loads(out_path.read_text()) if out_path.exists() else []
        if failure:
            tail = log_path.read_text().strip().splitlines()[-6:]
            log(f"{library}: {failure}; last lines of {log_path}:")
            for line in tail:
                log(f"    {line}")
        # Ops that never ran (a crash or a time-out) are reported as such, not left out.
        for op in ops[len(records) :]:
            records.append({"op": op, "error": failure or "not run"})
        return records

    def probe(self) -> dict[str, dict]:
        found = {}
        targets = [(VELMORAND, sys.executable, [VELMORAND])]
        plain = [n for n in adapters.PEER_NAMES if n not in adapters.TORCH_PEERS]
        if self.peer_python:
            targets.append(("peers", self.peer_python, plain))
        if self.torch_python:
            targets.append(("peers-torch", self.torch_python, list(adapters.TORCH_PEERS)))
        for label, python, names in targets:
            out_path = self.workdir / f"probe-{label}.json"
            subprocess.run(
                [python, str(WORKER), "--probe", *names, "--out", str(out_path)],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                env=self.environment(names[0]),
                timeout=600,
            )
            if out_path.exists():
                found.update(json.loads(out_path.read_text()))
            else:
                found.update({n: {"present": False, "reason": f"probe under {python} failed"} for n in names})
        for name in adapters.PEER_NAMES:
            found.setdefault(
                name,
                {"present": False, "reason": "no peer environment given (Python 3.13; 3.11 for the torch peers)"},
            )
        return found


def install_failures(*peer_pythons: str | None) -> dict[str, str]:
    """What bench/peers/setup.sh recorded for distributions it could not install."""
    failures = {}
    for peer_python in peer_pythons:
        if not peer_python:
            continue
        # The venv's bin/python is a symlink to the base interpreter: do not resolve it.
        missing = Path(peer_python).absolute().parent.parent / "missing.tsv"
        if missing.exists():
            for line in missing.read_text().splitlines():
                name, _, reason = line.partition("\t")
                if name:
                    failures[name.lower()] = reason.strip()
    return failures


# ----------------------------------------------------------------------------------------------
# What each library runs


def time_ops(plan: Plan, library: adapters.Library) -> list[dict]:
    ops = [
        {
            "op": "first_call",
            "kind": "cqt",
            "sr": TARGET_SR,
            "hop": TARGET_HOP,
            "seconds": 1,
            "n_later": plan.n_first_later,
        }
    ]
    kinds = [("cqt", plan.cqt_settings)]
    if library.make_chroma is not None:
        kinds.append(("chroma", plan.chroma_settings))
    for kind, settings in kinds:
        for sr, hop in settings:
            # Shortest first, so that only a setting's 1-second case pays for its kernels.
            for seconds in plan.durations:
                min_reps, max_reps, budget_s = plan.reps[seconds]
                ops.append(
                    {
                        "op": "time",
                        "kind": kind,
                        "sr": sr,
                        "hop": hop,
                        "seconds": seconds,
                        "min_reps": min_reps,
                        "max_reps": max_reps,
                        "budget_s": budget_s,
                    }
                )
    return ops


def collect(runner: Runner, present: list[str]) -> dict:
    plan = runner.plan
    results = {"time": {}, "first": {}, "memory": {}, "env_threads": None, "py_threads": None}
    results["load_at_start"] = os.getloadavg()[0]
    for name in present:
        library = adapters.LIBRARIES[name]
        started = time.perf_counter()
        log(f"{name}: timing")
        for record in runner.run(name, time_ops(plan, library)):
            op = record["op"]
            key = (op["kind"], op["sr"], op["hop"]) + ((op["seconds"],) if op["op"] == "time" else ())
            results["time" if op["op"] == "time" else "first"][(name,) + key] = record
        if library.make_chroma is not None:
            op = {
                "op": "first_call",
                "kind": "chroma",
                "sr": TARGET_SR,
                "hop": TARGET_HOP,
                "seconds": 1,
                "n_later": plan.n_first_later,
            }
            (record,) = runner.run(name, [op])
            results["first"][(name, "chroma", TARGET_SR, TARGET_HOP)] = record
        if name == VELMORAND:
            n_cores = core_count()
            counts = sorted({1, 2, 4, n_cores} & set(range(1, n_cores + 1)))
            log(f"{name}: VELMORAND_THREADS {counts}")
            (results["env_threads"],) = runner.run(
                name,
                [
                    {
                        "op": "env_threads",
                        "kind": "cqt",
                        "sr": TARGET_SR,
                        "hop": TARGET_HOP,
                        "seconds": plan.long_seconds,
                        "counts": counts,
                        "reps": plan.thread_reps,
                    }
                ],
            )
            py_counts = sorted({c for c in (1, 2, 4, 8) if c <= n_cores} | {min(8, n_cores)})
            log(f"{name}: Python threads {py_counts}")
            (results["py_threads"],) = runner.run(
                name,
                [
                    {
                        "op": "py_threads",
                        "kind": "cqt",
                        "sr": TARGET_SR,
                        "hop": TARGET_HOP,
                        "seconds": plan.main_seconds,
                        "counts": py_counts,
                        "reps": plan.thread_reps,
                        # One engine thread per transform, so the Python threads are what scales.
                        "engine_threads": 1,
                    }
                ],
            )
        log(f"{name}: done in {time.perf_counter() - started:.0f} s")

    memory_jobs = []
    for name in present:
        library = adapters.LIBRARIES[name]
        for kind, sr, hop in plan.memory_cases:
            if kind == "chroma" and library.make_chroma is None:
                continue
            op = {"op": "memory", "kind": kind, "sr": sr, "hop": hop, "seconds": plan.long_seconds}
            memory_jobs.append((name, op))
    log(f"memory: {len(memory_jobs)} one-call processes, {MEMORY_PARALLEL} at a time")
    # Peak resident size is per process, so these may share the machine; no timing runs now.
    with ThreadPoolExecutor(MEMORY_PARALLEL) as pool:
        futures = [(name, op, pool.submit(runner.run, name, [op])) for name, op in memory_jobs]
        for name, op, future in futures:
            (record,) = future.result()
            results["memory"][(name, op["kind"], op["sr"], op["hop"])] = record
    return results


# ----------------------------------------------------------------------------------------------
# Tables


def result_of(record: dict | None) -> dict | None:
    return None if record is None or "error" in record else record["result"]


def print_table(headers: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(row[i])) for row in [headers] + rows) for i in range(len(headers))]
    print("  ".join(h.ljust(w) if i < 3 else h.rjust(w) for i, (h, w) in enumerate(zip(headers, widths))))
    for row in rows:
        print("  ".join(c.ljust(w) if i < 3 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))


def time_table(results: dict, plan: Plan, kind: str, columns: list[str]) -> None:
    settings = plan.cqt_settings if kind == "cqt" else plan.chroma_settings
    headers = ["signal", "sr", "hop"] + columns
    rows = []
    for sr, hop in sorted(settings):
        for seconds in plan.durations:
            base = result_of(results["time"].get((VELMORAND, kind, sr, hop, seconds)))
            row = [duration_label(seconds), str(sr), str(hop)]
            for name in columns:
                record = results["time"].get((name, kind, sr, hop, seconds))
                mine = result_of(record)
                if record is None:
                    row.append("-")
                elif mine is None:
                    row.append("error")
                elif name == VELMORAND or base is None:
                    row.append(ms(mine["median_s"]))
                else:
                    ratio = mine["median_s"] / base["median_s"]
                    row.append(f"{ms(mine['median_s'])} ({ratio_text(ratio)})")
            rows.append(row)
    print_table(headers, rows)


def first_call_rows(results: dict, present: list[str]) -> list[list[str]]:
    rows = []
    for (name, kind, sr, hop), record in sorted(results["first"].items(), key=lambda kv: (kv[0][1], present.index(kv[0][0]))):
        mine = result_of(record)
        if mine is None:
            rows.append([name, kind, f"{sr}/{hop}", "error", "-", "-"])
            continue
        rows.append(
            [
                name,
                kind,
                f"{sr}/{hop}",
                ms(mine["first_s"]),
                ms(mine["median_s"]),
                f"{mine['first_s'] / mine['median_s']:.1f}",
            ]
        )
    return rows


@dataclass
class Target:
    description: str
    measured: str
    wanted: str
    passed: bool | None  # None: could not be measured


def targets(results: dict, plan: Plan, present: list[str], n_cores: int) -> list[Target]:
    found = []
    main = plan.main_seconds
    main_label = duration_label(main) + (" (quick stand-in for 3 min)" if plan is QUICK else "")

    def ratio(kind: str, peer: str) -> float | None:
        base = result_of(results["time"].get((VELMORAND, kind, TARGET_SR, TARGET_HOP, main)))
        other = result_of(results["time"].get((peer, kind, TARGET_SR, TARGET_HOP, main)))
        if base is None or other is None:
            return None
        return other["median_s"] / base["median_s"]

    for peer in adapters.PEER_NAMES:
        wanted = 30.0 if peer == "librosa" else 5.0
        value = ratio("cqt", peer) if peer in present else None
        found.append(
            Target(
                f"cqt_magnitude {main_label}, 22050 Hz, hop 512, later calls vs {peer}",
                "peer missing" if peer not in present else (ratio_text(value) if value else "n/a"),
                f">= {wanted:g}x",
                None if value is None else value >= wanted,
            )
        )
    value = ratio("chroma", "librosa") if "librosa" in present else None
    found.append(
        Target(
            f"chroma_cqt 36/oct x 7 oct {main_label}, 22050 Hz, hop 512 vs librosa",
            "peer missing" if "librosa" not in present else (ratio_text(value) if value else "n/a"),
            ">= 30x",
            None if value is None else value >= 30.0,
        )
    )
    for kind in ("cqt", "chroma"):
        mine = result_of(results["first"].get((VELMORAND, kind, TARGET_SR, TARGET_HOP)))
        if mine is None:
            found.append(Target(f"first call, {kind}, 1 s", "n/a", "<= 2 x later + 5 ms", None))
            continue
        limit = 2.0 * mine["median_s"] + 0.005
        found.append(
            Target(
                f"first call in a process, {'cqt_magnitude' if kind == 'cqt' else 'chroma_cqt'}, 1 s",
                f"{ms(mine['first_s'])} (later {ms(mine['median_s'])})",
                f"<= {ms(limit)}",
                mine["first_s"] <= limit,
            )
        )
    threads = result_of(results["py_threads"])
    if threads:
        rows = {row["threads"]: row for row in threads["rows"]}
        n = max(rows)
        scale = rows[n]["signals_per_s"] / rows[1]["signals_per_s"]
        found.append(
            Target(
                f"{n} Python threads ({n_cores} cores), {duration_label(main)} each, throughput vs 1",
                f"{scale:.2f}x",
                f">= {0.85 * n:.2f}x (0.85 x {n})",
                scale >= 0.85 * n,
            )
        )
    else:
        found.append(Target("Python threads throughput", "n/a", ">= 0.85 x n", None))
    memory = {
        name: result_of(results["memory"].get((name, "cqt", TARGET_SR, TARGET_HOP)))
        for name in present
    }
    mine = memory.get(VELMORAND)
    long_label = duration_label(plan.long_seconds) + (" (quick stand-in for 10 min)" if plan is QUICK else "")
    if mine:
        size = mine["input_bytes"] + mine["output_bytes"]
        found.append(
            Target(
                f"peak memory of one cqt_magnitude call, {long_label}, 22050 Hz, hop 512",
                f"{mib(mine['peak_above_before'])} = {mine['peak_above_before'] / size:.2f} x (in+out {mib(size)})",
                "<= 4 x (input + output)",
                mine["peak_above_before"] <= 4 * size,
            )
        )
        for peer in adapters.PEER_NAMES:
            theirs = memory.get(peer)
            found.append(
                Target(
                    f"  ... below {peer}'s",
                    "peer missing" if peer not in present else (
                        f"{mib(theirs['peak_above_before'])}" if theirs else "n/a"
                    ),
                    f"> {mib(mine['peak_above_before'])}",
                    None if not theirs else mine["peak_above_before"] < theirs["peak_above_before"],
                )
            )
    else:
        found.append(Target("peak memory of one call", "n/a", "<= 4 x (input + output)", None))
    return found


def report(results: dict, plan: Plan, found: dict, present: list[str], failures: dict, elapsed: float) -> int:
    n_cores = core_count()
    print(f"velmorand benchmark ({plan.name} run), {n_cores} cores: {cpu_model()}")
    print(f"velmorand under Python {platform.python_version()} ({sys.executable})")
    threads_env = os.environ.get("VELMORAND_THREADS")
    print(f"VELMORAND_THREADS: {threads_env if threads_env else 'unset (engine default)'}; peers use their own default threading")
    print("signals: white noise at -20 dBFS, float32; times are medians of later calls (kernels built)")
    print(
        "load average (1 min) at start {:.2f}, at end {:.2f}: other work on the machine skews the "
        "multi-threaded figures".format(results["load_at_start"], os.getloadavg()[0])
    )
    print()
    print("libraries:")
    for name in [VELMORAND] + adapters.PEER_NAMES:
        info = found.get(name, {})
        if info.get("present"):
            print(f"  {name:<13} {info['version']:<40} {adapters.LIBRARIES[name].timed}")
        elif info.get("reason") == LEFT_OUT:
            print(f"  {name:<13} not run ({LEFT_OUT})")
        else:
            reasons = [failures[d.lower()] for d in adapters.DISTRIBUTIONS[name] if d.lower() in failures]
            reasons += [failures["all"]] if "all" in failures else []
            print(f"  {name:<13} MISSING: {'; '.join(reasons) or info.get('reason', 'unknown')}")
    print()

    cqt_columns = [n for n in [VELMORAND] + adapters.PEER_NAMES if n in present]
    chroma_columns = [n for n in cqt_columns if adapters.LIBRARIES[n].make_chroma is not None]
    print("CQT magnitude, 84 bins, 12 per octave, from C1 (ratio = peer time / velmorand time;")
    print("above 1x velmorand is faster)")
    time_table(results, plan, "cqt", cqt_columns)
    print("  librosa's cqt is complex: its column times np.abs(librosa.cqt(...)); audioFlux's likewise.")
    print()
    print("Chroma, 36 bins per octave over 7 octaves, 12 classes (ratio = peer / velmorand)")
    time_table(results, plan, "chroma", chroma_columns)
    skipped = [f"{n}: {adapters.LIBRARIES[n].why_no_chroma}" for n in cqt_columns if n not in chroma_columns]
    if skipped:
        print("  not in this table: " + "; ".join(skipped))
    print()
    print("First call in a fresh process (transform made, kernels built) vs later calls, 1 s signal")
    print_table(["library", "kind", "sr/hop", "first", "later", "first/later"], first_call_rows(results, present))
    print()
    env_threads = result_of(results["env_threads"])
    if env_threads:
        print(f"velmorand cqt_magnitude, {duration_label(plan.long_seconds)}, 22050 Hz, hop 512, by VELMORAND_THREADS")
        one = env_threads["rows"][0]["median_s"]
        print_table(
            ["threads", "", "", "median", "speed-up"],
            [[str(r["threads"]), "", "", ms(r["median_s"]), f"{one / r['median_s']:.2f}x"] for r in env_threads["rows"]],
        )
        print()
    py_threads = result_of(results["py_threads"])
    if py_threads:
        print(f"velmorand cqt_magnitude from n Python threads, each its own {duration_label(plan.main_seconds)} signal, VELMORAND_THREADS=1")
        one = py_threads["rows"][0]["signals_per_s"]
        print_table(
            ["threads", "", "", "wall", "signals/s", "vs 1 thread"],
            [
                [str(r["threads"]), "", "", ms(r["wall_s"]), f"{r['signals_per_s']:.2f}", f"{r['signals_per_s'] / one:.2f}x"]
                for r in py_threads["rows"]
            ],
        )
        print()
    print(f"Peak memory of one call, {duration_label(plan.long_seconds)} signal: ru_maxrss after the call minus the")
    print("resident size just before it (kernels already built by a 1 s call); '<=' marks a call that")
    print("stayed under an earlier high-water mark, so only the bound is known")
    rows = []
    for (name, kind, sr, hop), record in sorted(results["memory"].items(), key=lambda kv: (kv[0][1:], cqt_columns.index(kv[0][0]))):
        mine = result_of(record)
        if mine is None:
            rows.append([name, kind, f"{sr}/{hop}", "error", "-", "-"])
            continue
        size = mine["input_bytes"] + mine["output_bytes"]
        bound = "<= " if mine["bounded_only"] else ""
        rows.append(
            [name, kind, f"{sr}/{hop}", bound + mib(mine["peak_above_before"]), mib(size), f"{mine['peak_above_before'] / size:.2f}"]
        )
    print_table(["library", "kind", "sr/hop", "peak above before", "input+output", "ratio"], rows)
    print()
    print("Targets")
    found_targets = targets(results, plan, present, n_cores)
    width = max(len(t.description) for t in found_targets)
    for t in found_targets:
        verdict = "n/a" if t.passed is None else ("PASS" if t.passed else "MISS")
        print(f"  {verdict:<4}  {t.description:<{width}}  {t.measured}  (target {t.wanted})")
    errors = [
        (key, record["error"])
        for table in ("time", "first", "memory")
        for key, record in results[table].items()
        if "error" in record
    ]
    if errors:
        print()
        print("Errors")
        for key, error in errors:
            print(f"  {key}: {error}")
    print()
    print(f"whole run: {elapsed / 60:.1f} min")
    return 1 if errors or VELMORAND not in present else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run of about a minute")
    parser.add_argument("--peer-python", default="", help="the peers' Python 3.13 (empty: no peers)")
    parser.add_argument("--peer-torch-python", default=os.environ.get("PEER_TORCH_PYTHON", ""),
                        help="the Python 3.11 of the peers that need torch (nnAudio; empty: missing)")
    parser.add_argument("--peers", default="", help="comma-separated subset of peers to run")
    parser.add_argument("--json", default="", help="also write the raw results to this file")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    started = time.perf_counter()
    peer_python = args.peer_python or None
    if peer_python and not Path(peer_python).exists():
        log(f"peer interpreter {peer_python} does not exist: every peer is reported missing")
        peer_python = None
    torch_python = args.peer_torch_python or None
    if torch_python and not Path(torch_python).exists():
        log(f"peer interpreter {torch_python} does not exist: the torch peers are reported missing")
        torch_python = None
    with tempfile.TemporaryDirectory(prefix="velmorand-bench-") as workdir:
        runner = Runner(plan, peer_python, Path(workdir), torch_python)
        found = runner.probe()
        wanted = set(args.peers.split(",")) if args.peers else set(adapters.PEER_NAMES)
        unknown = wanted - set(adapters.PEER_NAMES)
        if unknown:
            parser.error(f"unknown peers {sorted(unknown)}; known: {adapters.PEER_NAMES}")
        for name in set(adapters.PEER_NAMES) - wanted:
            found[name] = {"present": False, "reason": LEFT_OUT}
        present = [n for n in [VELMORAND] + adapters.PEER_NAMES if found[n].get("present")]
        if VELMORAND not in present:
            log(f"velmorand cannot be imported ({found[VELMORAND].get('reason')}); timing the peers alone")
        results = collect(runner, present)
    if args.json:
        flat = {
            table: [{"key": list(k), **v} for k, v in results[table].items()]
            for table in ("time", "first", "memory")
        }
        flat.update(env_threads=results["env_threads"], py_threads=results["py_threads"], libraries=found)
        Path(args.json).write_text(json.dumps(flat, indent=1))
    return report(results, plan, found, present, install_failures(args.peer_python, args.peer_torch_python), time.perf_counter() - started)


if __name__ == "__main__":
    sys.exit(main())

"""One benchmark process: runs a list of operations for one library and writes JSON results.

bench/run_benchmarks.py starts this script with the interpreter that has the library (velmorand's
Python 3.13 environment or the peers' 3.11 one), so each library runs in a process of its own and
the first operation of a fresh process sees the library exactly as a new user program would.

    python worker.py --library NAME --ops OPS.json --out RESULTS.json
    python worker.py --probe --out RESULTS.json

Operations (a JSON list, run in order; results are rewritten after each, so a crash keeps what
came before it):
  first_call   time making the transform plus its first call, then later calls (fresh process)
  time         repeated calls on one signal; the transform for a setting is made once
  memory       peak resident memory of one call above what the process held just before it
  env_threads  velmorand only: the same call under several VELMORAND_THREADS values
  py_threads   n Python threads each transforming its own signal, for several n
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import statistics
import sys
import threading
import time
import traceback
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adapters  # noqa: E402

SIGNAL_CHUNK = 1 << 20

# Peers warn about short signals in their lowest octaves; that is noise in a timing run.
warnings.filterwarnings("ignore", category=UserWarning)


def make_signal(seconds: float, sr: int, seed: int = 7) -> np.ndarray:
    """White noise at -20 dBFS RMS, float32, filled in chunks.

    Filling in place keeps the process's peak memory at the signal's own size, which the memory
    operation relies on: a float64 temporary would raise the high-water mark before the call.
    """
    n = int(round(seconds * sr))
    y = np.empty(n, dtype=np.float32)
    rng = np.random.default_rng(seed)
    for start in range(0, n, SIGNAL_CHUNK):
        part = y[start : start + SIGNAL_CHUNK]
        rng.standard_normal(out=part, dtype=np.float32)
        part *= np.float32(0.1)
    return y


def make_transform(library: adapters.Library, kind: str, sr: int, hop: int):
    maker = library.make_cqt if kind == "cqt" else library.make_chroma
    if maker is None:
        raise LookupError(f"{library.name} has no {kind} transform")
    return maker(sr, hop)


def current_rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def max_rss_bytes() -> int:
    # Linux reports ru_maxrss in KiB.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def timed_calls(transform, y, min_reps: int, max_reps: int, budget_s: float):
    """Calls `transform(y)` at least `min_reps` and at most `max_reps` times, stopping once
    `budget_s` seconds have gone by; returns the seconds of each call and the last result."""
    seconds = []
    result = None
    gc.collect()
    gc.disable()
    try:
        started = time.perf_counter()
        while len(seconds) < max_reps and (
            len(seconds) < min_reps or time.perf_counter() - started < budget_s
        ):
            result = None
            t0 = time.perf_counter()
            result = transform(y)
            seconds.append(time.perf_counter() - t0)
    finally:
        gc.enable()
    return seconds, result


def summary(seconds):
    return {
        "median_s": statistics.median(seconds),
        "min_s": min(seconds),
        "n_calls": len(seconds),
    }


class Worker:
    def __init__(self, library: adapters.Library):
        self.library = library
        # Importing is not calling: the first call is timed with the library already imported.
        self.version = library.version()
        self.transforms = {}

    def transform(self, kind, sr, hop):
        """The transform for one setting and, if this call made it, the seconds that took
        (None when it was made before)."""
        key = (kind, sr, hop)
        if key in self.transforms:
            return self.transforms[key], None
        t0 = time.perf_counter()
        transform = make_transform(self.library, kind, sr, hop)
        made_s = time.perf_counter() - t0
        self.transforms[key] = transform
        return transform, made_s

    def first_call(self, op):
        y = make_signal(op["seconds"], op["sr"])
        t0 = time.perf_counter()
        transform, _ = self.transform(op["kind"], op["sr"], op["hop"])
        result = transform(y)
        first_s = time.perf_counter() - t0
        later, _ = timed_calls(transform, y, op["n_later"], op["n_later"], 0.0)
        return {"first_s": first_s, "shape": list(result.shape), **summary(later)}

    def time(self, op):
        y = make_signal(op["seconds"], op["sr"])
        transform, made_s = self.transform(op["kind"], op["sr"], op["hop"])
        warmup_s = None
        if made_s is not None:
            # The setting's first call builds kernels: it is not a later call.
            t0 = time.perf_counter()
            transform(y)
            warmup_s = made_s + time.perf_counter() - t0
        seconds, result = timed_calls(
            transform, y, op["min_reps"], op["max_reps"], op["budget_s"]
        )
        return {
            "warmup_s": warmup_s,
            "shape": list(result.shape),
            "input_bytes": y.nbytes,
            "output_bytes": result.nbytes,
            **summary(seconds),
        }

    def memory(self, op):
        transform, _ = self.transform(op["kind"], op["sr"], op["hop"])
        # Kernels and lazy imports belong to the setting, not to the call being measured.
        transform(make_signal(1.0, op["sr"]))
        y = make_signal(op["seconds"], op["sr"])
        gc.collect()
        rss_before = current_rss_bytes()
        max_before = max_rss_bytes()
        result = transform(y)
        max_after = max_rss_bytes()
        return {
            "rss_before": rss_before,
            "max_rss_before": max_before,
            "max_rss_after": max_after,
            # The kernel's resident counters are approximate by a few hundred KiB, so a call
            # that allocates nothing can come out slightly negative: that is zero.
            "peak_above_before": max(0, max_after - rss_before),
            # If the call never rose above an earlier high-water mark, the peak is only bounded.
            "bounded_only": max_after <= max_before,
            "input_bytes": y.nbytes,
            "output_bytes": result.nbytes,
            "shape": list(result.shape),
        }

    def env_threads(self, op):
        y = make_signal(op["seconds"], op["sr"])
        transform, _ = self.transform(op["kind"], op["sr"], op["hop"])
        transform(y)
        rows = []
        saved = os.environ.get("VELMORAND_THREADS")
        try:
            for count in op["counts"]:
                # The engine reads the variable each time it spreads a long octave.
                os.environ["VELMORAND_THREADS"] = str(count)
                seconds, _ = timed_calls(transform, y, op["reps"], op["reps"], 0.0)
                rows.append({"threads": count, **summary(seconds)})
        finally:
            if saved is None:
                os.environ.pop("VELMORAND_THREADS", None)
            else:
                os.environ["VELMORAND_THREADS"] = saved
        return {"rows": rows}

    def py_threads(self, op):
        if op.get("engine_threads") is not None:
            os.environ["VELMORAND_THREADS"] = str(op["engine_threads"])
        transform, _ = self.transform(op["kind"], op["sr"], op["hop"])
        signals = [
            make_signal(op["seconds"], op["sr"], seed=100 + i) for i in range(max(op["counts"]))
        ]
        transform(signals[0])
        rows = []
        for count in op["counts"]:
            walls = []
            for _ in range(op["reps"]):
                barrier = threading.Barrier(count + 1)
                errors = []

                def run(signal):
                    try:
                        barrier.wait()
                        transform(signal)
                    except BaseException as error:  # reported by the main thread below
                        errors.append(error)

                threads = [threading.Thread(target=run, args=(signals[i],)) for i in range(count)]
                for thread in threads:
                    thread.start()
                barrier.wait()
                t0 = time.perf_counter()
                for thread in threads:
                    thread.join()
                walls.append(time.perf_counter() - t0)
                if errors:
                    raise errors[0]
            wall = statistics.median(walls)
            rows.append(
                {
                    "threads": count,
                    "wall_s": wall,
                    "signals_per_s": count / wall,
                    "n_rounds": len(walls),
                }
            )
        return {"rows": rows}


def probe(names):
    found = {}
    for name in names:
        try:
            found[name] = {"present": True, "version": adapters.LIBRARIES[name].version()}
        except Exception as error:
            found[name] = {"present": False, "reason": f"{type(error).__name__}: {error}"}
    return found


def write(path, payload):
    with open(path + ".tmp", "w") as out:
        json.dump(payload, out)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library")
    parser.add_argument("--ops")
    parser.add_argument("--probe", nargs="*")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.probe is not None:
        write(args.out, probe(args.probe or list(adapters.LIBRARIES)))
        return 0
    try:
        worker = Worker(adapters.LIBRARIES[args.library])
    except Exception as error:
        traceback.print_exc()
        write(args.out, [{"op": None, "error": f"{type(error).__name__}: {error}"}])
        return 1
    with open(args.ops) as ops_file:
        ops = json.load(ops_file)
    results = []
    status = 0
    for op in ops:
        try:
            results.append(
                {"op": op, "version": worker.version, "result": getattr(worker, op["op"])(op)}
            )
        except Exception as error:
            traceback.print_exc()
            results.append({"op": op, "error": f"{type(error).__name__}: {error}"})
            status = 1
        write(args.out, results)
    return status


if __name__ == "__main__":
    sys.exit(main())

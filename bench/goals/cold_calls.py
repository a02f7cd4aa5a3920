"""Goals of calls that follow other work (cold calls) and of one core, beside librosa.

3 minutes of noise at 22050 Hz, hop 512, 84 bins from C1, magnitude, as a pipeline makes them:
each cold call is preceded by 100 ms of other work on this thread that streams through 256 MiB
(so the pool's workers have parked and the caches hold someone else's data); warm calls follow
one another. Medians; the calls of each kind run in turn with the others, so that a change in the
machine's load weighs on all alike. Goals:

  a cold call within 1.5x a warm call on all cores;
  speed-up of cold calls (one thread / all cores, both cold) >= 0.5 x cores;
  one core >= 20x librosa (np.abs of librosa.cqt with tuning=0 and res_type='soxr_hq').

The warm speed-ups (>= 0.6 x cores on 3 minutes, >= 0.4 x cores on 50 s) are stream_pool.py's.

    python bench/goals/cold_calls.py --peer-python PATH [--quick]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

SR = 22050
HOP = 512
N_BINS = 84

# The same librosa call and timing as the pool goals (a sibling script in this folder).
from stream_pool import peer_time  # noqa: E402


def line(ok: bool, goal: str, figures: str) -> None:
    print(f"{'PASS' if ok else 'MISS'}  {goal}: {figures}", flush=True)


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.1f} (5 min {five:.1f})"


class OtherWork:
    """100 ms of work that streams through 256 MiB, as decoding or a model would between calls."""

    def __init__(self) -> None:
        self.buffer = np.ones(256 * 2**20 // 8)

    def __call__(self, seconds: float = 0.1) -> None:
        end = time.perf_counter() + seconds
        while True:
            # In slices, so that the 100 ms end close to on time; every slice writes its memory.
            for start in range(0, self.buffer.size, self.buffer.size // 16):
                part = self.buffer[start:start + self.buffer.size // 16]
                np.multiply(part, 1.0000001, out=part)
                if time.perf_counter() >= end:
                    return


def busy(seconds: float) -> None:
    """Work on this thread that touches almost no memory."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    rounds = 7 if args.quick else 31
    cores = os.cpu_count() or 1

    import velmorand

    y = (0.1 * np.random.default_rng(7).standard_normal(180 * SR)).astype(np.float32)
    other = OtherWork()
    previous = velmorand.get_num_threads()

    times: dict[str, list[float]] = {k: [] for k in ("warm all", "parked all", "cold all", "warm one", "cold one")}
    try:
        for threads in (1, None):
            velmorand.set_num_threads(threads)
            velmorand.cqt_magnitude(y, sr=SR, hop_length=HOP, n_bins=N_BINS)  # kernels, pool
        for _ in range(rounds):
            for label, threads in (("all", None), ("one", 1)):
                velmorand.set_num_threads(threads)
                run = lambda: velmorand.cqt_magnitude(y, sr=SR, hop_length=HOP, n_bins=N_BINS)
                run()
                times[f"warm {label}"].append(min(timed(run) for _ in range(3)))
                other()
                times[f"cold {label}"].append(timed(run))
                if label == "all":
                    # The same pause without the memory traffic: what the wake-up of the parked
                    # workers costs alone; the rest of a cold call's extra is the caches'.
                    busy(0.1)
                    times["parked all"].append(timed(run))
    finally:
        velmorand.set_num_threads(previous)
    m = {k: statistics.median(v) for k, v in times.items()}
    at = load()
    print(f"velmorand {velmorand.__version__}, {cores} cores, 3 min at {SR} Hz, hop {HOP}, {N_BINS} bins, magnitude; "
          f"medians of {rounds} ({at})", flush=True)
    print(f"  all cores: warm {m['warm all'] * 1e3:.2f} ms, after 100 ms without memory traffic (workers "
          f"parked, caches kept) {m['parked all'] * 1e3:.2f} ms, cold {m['cold all'] * 1e3:.2f} ms; "
          f"one thread: warm {m['warm one'] * 1e3:.2f} ms, cold {m['cold one'] * 1e3:.2f} ms", flush=True)
    print(f"  a cold call's extra on all cores: {(m['parked all'] - m['warm all']) * 1e6:.0f} us for waking the "
          f"parked workers, {(m['cold all'] - m['parked all']) * 1e6:.0f} us for the caches", flush=True)
    ratio = m["cold all"] / m["warm all"]
    line(ratio <= 1.5, "a cold call within 1.5x a warm call on all cores",
         f"{m['cold all'] * 1e3:.2f} ms vs {m['warm all'] * 1e3:.2f} ms ({ratio:.2f}x; a cold call costs "
         f"{(m['cold all'] - m['warm all']) * 1e6:.0f} us more; one thread: "
         f"{(m['cold one'] - m['warm one']) * 1e6:.0f} us more), {at}")
    speedup = m["cold one"] / m["cold all"]
    warm_speedup = m["warm one"] / m["warm all"]
    line(speedup >= 0.5 * cores, f"speed-up of cold calls >= 0.5 x {cores} cores",
         f"{m['cold one'] * 1e3:.2f} / {m['cold all'] * 1e3:.2f} ms = {speedup:.1f} (goal {0.5 * cores:.1f}; "
         f"warm {warm_speedup:.1f}), {at}")
    if speedup < 0.5 * cores:
        print(f"      in the way: the warm speed-up itself ({warm_speedup:.1f}; it needs cores free of other "
              f"work), and the cold call's extra above", flush=True)

    peer, note = peer_time(args.peer_python, 180, 3 if args.quick else 5, one_thread=True, timeout=1200)
    if peer is None:
        line(False, "one core >= 20x librosa", f"peer missing: {note}")
    else:
        velmorand.set_num_threads(1)
        try:
            mine = statistics.median(timed(one_call) for one_call in
                                     [lambda: velmorand.cqt_magnitude(y, sr=SR, hop_length=HOP, n_bins=N_BINS)] * 9)
        finally:
            velmorand.set_num_threads(previous)
        line(peer / mine >= 20, "one core >= 20x librosa",
             f"{mine * 1e3:.2f} ms vs {peer * 1e3:.0f} ms ({note}): {peer / mine:.1f}x, {load()}")
        if peer / mine < 20:
            print(f"      in the way: {mine * 1e3:.2f} ms must fall to {peer / 20 * 1e3:.2f} ms; on one core the "
                  "halvings between octaves take about 45 % and the FFTs 40 % (bench/cqt_stages_bench). The "
                  "FFT is pruned to the kernels' columns, which spares part of its last step only: each earlier "
                  "pass feeds every kept bin, and the bits must stay those of the whole transform.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

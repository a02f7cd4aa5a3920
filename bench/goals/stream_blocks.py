"""Goal of streams fed short blocks, on one thread (a stream is its caller's thread's work).

3 minutes of noise at 22050 Hz, hop 512, 84 bins from C1, magnitude: a stream fed 512-sample
blocks (an audio callback's) against the same stream fed 1-second blocks, each run whole
(process every block, flush, join the outputs), medians of runs taken in turn:

  512-sample blocks at most 2x the cost per sample of 1-second blocks.

Printed twice: with frames returned as soon as they are complete (the default, frame_group=1:
the slowest octave transforms one frame per call in a batch of eight), and with
frame_group=16 (frames held until a group of 16 is complete, so that every batch is full).

    python bench/goals/stream_blocks.py [--peer-python PATH] [--quick]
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
C1 = 32.70319566257483


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} cores"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=None, help="unused: this goal has no peer")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    reps = 3 if args.quick else 9

    import velmorand

    y = (0.1 * np.random.default_rng(7).standard_normal(180 * SR)).astype(np.float32)
    previous = velmorand.set_num_threads(1)
    try:
        for group in (1, 16):
            def run(block: int, group: int = group) -> None:
                s = velmorand.CqtStream(sr=SR, hop_length=HOP, fmin=C1, n_bins=N_BINS, bins_per_octave=12,
                                        kind="magnitude", frame_group=group)
                parts = [s.process(y[i:i + block]) for i in range(0, len(y), block)]
                parts.append(s.flush())
                np.concatenate(parts, axis=-1)

            small, second = [], []
            run(512)
            run(SR)
            for _ in range(reps):
                for block, times in ((512, small), (SR, second)):
                    start = time.perf_counter()
                    run(block)
                    times.append(time.perf_counter() - start)
            t_small, t_second = statistics.median(small), statistics.median(second)
            ratio = t_small / t_second
            latency = velmorand.CqtStream(sr=SR, hop_length=HOP, fmin=C1, n_bins=N_BINS,
                                          frame_group=group).latency
            print(f"{'PASS' if ratio <= 2.0 else 'MISS'}  stream in 512-sample blocks at most 2x the cost "
                  f"per sample of 1-second blocks (frame_group={group}): {t_small * 1e3:.1f} ms vs "
                  f"{t_second * 1e3:.1f} ms for 3 minutes ({ratio:.2f}x), latency {latency} samples "
                  f"({latency / SR:.2f} s); {load()}", flush=True)
    finally:
        velmorand.set_num_threads(previous)
    return 0


if __name__ == "__main__":
    sys.exit(main())

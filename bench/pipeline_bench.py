"""Figures of the block pipeline, velmorand alone: the whole call on one thread and on all,
streams in blocks of one second and of 512 samples against the whole call, the peak memory of
a whole 10-minute call above its output, and the resident growth of an hour streamed in
one-second blocks. 22050 Hz, hop 512, 84 bins, magnitude.

    python bench/pipeline_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

SR = 22050


def _best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def _child(code: str, threads: str | None = None) -> str:
    env = dict(os.environ)
    if threads is not None:
        env["VELMORAND_THREADS"] = threads
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def speed(seconds: int, repeat: int) -> None:
    code = f"""
        import time, numpy as np, velmorand
        y = np.random.default_rng(0).standard_normal({SR} * {seconds}, dtype=np.float32)
        velmorand.cqt_magnitude(y[:{SR}])
        def stream(block):
            s = velmorand.CqtStream(kind="magnitude")
            for i in range(0, y.shape[0], block):
                s.process(y[i:i + block])
            s.flush()
        def best(f):
            out = []
            for _ in range({repeat}):
                t = time.perf_counter(); f(); out.append(time.perf_counter() - t)
            return min(out)
        print(best(lambda: velmorand.cqt_magnitude(y)), best(lambda: stream({SR})), best(lambda: stream(512)))
    """
    one = [float(v) for v in _child(code, "1").split()]
    every = [float(v) for v in _child(code).split()]
    print(f"{seconds:4d} s: whole call 1 thread {one[0] * 1e3:7.2f} ms ({one[0] / seconds * 1e6:5.1f} us per s), "
          f"all threads {every[0] * 1e3:7.2f} ms (speed-up {one[0] / every[0]:4.1f} on {os.cpu_count()}); "
          f"stream 1 s blocks {one[1] * 1e3:7.2f} ms ({one[1] / one[0]:4.2f} x whole on 1 thread), "
          f"512-sample blocks {one[2] * 1e3:7.2f} ms ({one[2] / one[0]:4.2f} x)")


def memory() -> None:
    whole = _child(f"""
        import resource, numpy as np, _velmorand
        y = np.random.default_rng(0).standard_normal({SR} * 600, dtype=np.float32)
        _velmorand.cqt_magnitude(y[:{SR}], {SR}.0, 512, 0.0, 84, 12)
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out = _velmorand.cqt_magnitude(y, {SR}.0, 512, 0.0, 84, 12)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(out.nbytes / 2**20, (peak - base) / 1024)
    """)
    output, peak = (float(v) for v in whole.split())
    print(f"10-minute whole call: output {output:.1f} MiB, peak {peak:.1f} MiB above the start "
          f"({peak - output:+.1f} MiB beyond the output)")
    grown = _child(f"""
        import numpy as np, velmorand
        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * 4096
        blocks = [np.random.default_rng(i).standard_normal({SR}, dtype=np.float32) for i in range(7)]
        s = velmorand.CqtStream(kind="magnitude")
        for second in range(3600):
            s.process(blocks[second % 7])
            if second == 60:
                start = rss()
        s.flush()
        print((rss() - start) / 2**20)
    """)
    print(f"an hour streamed in 1 s blocks: resident memory grew {float(grown):.2f} MiB after the first minute")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer lengths and repeats")
    args = parser.parse_args()
    for seconds in ((50, 180) if args.quick else (10, 50, 180, 600)):
        speed(seconds, 3 if args.quick else 5)
    memory()


if __name__ == "__main__":
    main()

"""Per-core speed of the SIMD paths, measured side by side in one run.

    python bench/goals/simd.py --peer-python PATH [--quick]

The engine's stages on each SIMD path this machine runs (portable, avx2, avx512), from the C++
stage benchmark (built here into build/goals-simd when missing: the Python package has no way
to force a path), for 3 minutes at 22050 Hz, hop 512, 84 bins, magnitude, one thread; and the
same whole call through _velmorand on the automatic path, one thread pinned to one core, beside
librosa on the same core under the peers' Python. Goals:

  - each kernel with an AVX-512 build (decimation, FFT) is faster on avx512 than on avx2, and so
    is the whole call (the engine keeps an AVX-512 build only where it is);
  - one core at least 12 times librosa (the per-core goal of the stream issue; the pipeline and
    the pool contribute to it too, so a MISS here names what is left).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SR, HOP, BINS, PER_OCTAVE = 22050, 512, 84, 12
C1_HZ = 32.70319566257483
PATHS = ("portable", "avx2", "avx512")
STAGES = {
    "decimation": r"^decimation, early and between octaves.*?\s([0-9.]+)\s+[0-9.]+%$",
    # The batch named on the line differs by path ("fft_real_batch (8 frames)", "real batch (16 ...)").
    "fft": r"^FFT, .*?, 1 thread\s+([0-9.]+)\s",
    "whole": r"^compute_cqt_magnitude \(100 %\)\s+([0-9.]+)\s",
}


def stage_bench() -> pathlib.Path:
    build = ROOT / "build" / "goals-simd"
    binary = build / "bench" / "cqt_stages_bench"
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DVELMORAND_BUILD_BENCH=ON"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "-j6", "--target", "cqt_stages_bench"], check=True, stdout=subprocess.DEVNULL
    )
    return binary


def run_stages(binary: pathlib.Path, path: str, seconds: float, reps: int, cpu: int) -> dict[str, float] | str:
    env = dict(os.environ, VELMORAND_THREADS="1")
    command = ["taskset", "-c", str(cpu), str(binary), "--simd", path, "--seconds", str(seconds), "--reps", str(reps)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return (done.stderr.strip().splitlines() or ["failed"])[-1]
    found = {}
    for name, pattern in STAGES.items():
        match = re.search(pattern, done.stdout, re.MULTILINE)
        if match is None:
            return f"no '{name}' line in the stage benchmark's output"
        found[name] = float(match.group(1))
    return found


def test_signal(n: int):
    import numpy as np

    rng = np.random.default_rng(0)
    t = np.arange(n) / SR
    y = 0.3 * np.sin(2 * np.pi * 220.0 * t) + 0.2 * np.sin(2 * np.pi * 1234.5 * t) + 0.05 * rng.standard_normal(n)
    return y.astype(np.float32)


def time_velmorand(seconds: float, reps: int) -> float:
    import _velmorand

    y = test_signal(int(seconds * SR))
    _velmorand.cqt_magnitude(y, float(SR), HOP, C1_HZ, BINS, PER_OCTAVE)  # kernels and FFT setups
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        _velmorand.cqt_magnitude(y, float(SR), HOP, C1_HZ, BINS, PER_OCTAVE)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


PEER = textwrap.dedent(
    """
    import json, os, statistics, sys, time
    os.sched_setaffinity(0, {CPU})
    import numpy as np, librosa
    sys.path.insert(0, {GOALS!r})
    from simd import test_signal
    y = test_signal(int({SECONDS} * {SR}))
    def run():
        return np.abs(librosa.cqt(y, sr={SR}, hop_length={HOP}, fmin={C1}, n_bins={BINS},
                                  bins_per_octave={PER}, tuning=0.0, res_type="soxr_hq"))
    run()
    times = []
    for _ in range({REPS}):
        start = time.perf_counter(); run(); times.append(time.perf_counter() - start)
    print(json.dumps({{"median_s": statistics.median(times), "version": librosa.__version__}}))
    """
)


def time_librosa(peer_python: str, seconds: float, reps: int, cpu: int) -> dict | str:
    code = PEER.format(
        CPU={cpu}, GOALS=str(ROOT / "bench" / "goals"), SECONDS=seconds, SR=SR, HOP=HOP, C1=C1_HZ, BINS=BINS,
        PER=PER_OCTAVE, REPS=reps,
    )
    one_thread = {k: "1" for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS")}
    try:
        done = subprocess.run([peer_python, "-c", code], env=dict(os.environ, **one_thread), capture_output=True,
                              text=True, timeout=1800)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"peer missing: {error}"
    if done.returncode != 0:
        return "peer missing: " + ((done.stderr.strip().splitlines() or ["failed"])[-1])
    return json.loads(done.stdout.strip().splitlines()[-1])


def verdict(passed: bool) -> str:
    return "PASS" if passed else "MISS"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    seconds, reps, rounds = (20.0, 3, 1) if args.quick else (180.0, 7, 3)
    label = "20 s (quick stand-in for 3 min)" if args.quick else "3 min"
    cpu = sorted(os.sched_getaffinity(0))[-1]

    binary = stage_bench()
    # Rounds interleave the paths, so that a burst of load on this shared machine hits them
    # alike; each figure is the best round's median.
    per_path: dict[str, dict[str, float]] = {}
    errors: dict[str, str] = {}
    for _ in range(rounds):
        for path in PATHS:
            result = run_stages(binary, path, seconds, reps, cpu)
            if isinstance(result, str):
                errors[path] = result
                continue
            best = per_path.setdefault(path, result)
            for stage, value in result.items():
                best[stage] = min(best[stage], value)
    print(f"stages on one thread, {label}, {SR} Hz, hop {HOP}, {BINS} bins, magnitude (ms, best of {rounds}; "
          f"load {os.getloadavg()[0]:.1f}):")
    for path in PATHS:
        if path in per_path:
            figures = per_path[path]
            print(f"  {path:<9} decimation {figures['decimation']:7.2f}  FFT {figures['fft']:7.2f}  "
                  f"whole {figures['whole']:7.2f}")
        else:
            print(f"  {path:<9} not run: {errors.get(path, 'unknown')}")
    for stage, what in (("decimation", "decimation"), ("fft", "FFT (fft_real_batch)"), ("whole", "whole call")):
        if "avx2" in per_path and "avx512" in per_path:
            a, b = per_path["avx2"][stage], per_path["avx512"][stage]
            print(f"{verdict(b < a)}  {what} on avx512 faster than on avx2: {b:.2f} ms vs {a:.2f} ms, "
                  f"{a / b:.2f}x")
        else:
            print(f"MISS  {what} on avx512 faster than on avx2: not measurable here "
                  f"({errors.get('avx512', 'no AVX-512 on this processor')})")

    os.environ["VELMORAND_THREADS"] = "1"
    os.sched_setaffinity(0, {cpu})
    peer = time_librosa(args.peer_python, seconds, max(3, reps // 2), cpu)
    mine = time_velmorand(seconds, reps)
    if isinstance(peer, str):
        print(f"MISS  one core at least 12x librosa, {label}: velmorand {mine * 1e3:.1f} ms ({peer})")
    else:
        ratio = peer["median_s"] / mine
        note = "" if ratio >= 12 else "; the rest must come from the block pipeline's cache reuse"
        print(f"{verdict(ratio >= 12)}  one core at least 12x librosa {peer['version']}, {label}: "
              f"velmorand {mine * 1e3:.1f} ms, librosa {peer['median_s'] * 1e3:.1f} ms, {ratio:.1f}x{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

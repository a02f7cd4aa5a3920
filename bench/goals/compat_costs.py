"""Fixed costs of the librosa-compatible entry points, side by side with librosa.

    python bench/goals/compat_costs.py --peer-python PATH [--quick]

Two calls whose cost is mostly per call rather than per sample: estimate_tuning on a
four-second clip (goal: at least 10 times faster than librosa's) and chroma_cqt of a
precomputed constant-Q magnitude, 7 octaves at 36 bins, four seconds (goal: no slower than
librosa's). librosa runs as a black box in the peer's Python on the same arrays; every figure
is the best of many repetitions after a warm-up, and the load average is printed beside it.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import textwrap
import time

import numpy as np

SR = 22050
SECONDS = 4.0

PEER_SCRIPT = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import librosa
    y = np.load(sys.argv[1])
    C = np.load(sys.argv[2])
    sr, repeats = int(sys.argv[3]), int(sys.argv[4])

    def best(fn):
        fn()
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter(); fn(); times.append(time.perf_counter() - t0)
        return min(times)

    print(json.dumps({
        "version": librosa.__version__,
        "estimate_tuning": best(lambda: librosa.estimate_tuning(y=y, sr=sr)),
        "chroma_cqt_C": best(lambda: librosa.feature.chroma_cqt(C=C, sr=sr)),
    }))
    """
)


def clip(seconds: float) -> np.ndarray:
    """A chord (A3, C#4, E4) 20 cents sharp, six partials each, with a little noise."""
    rng = np.random.default_rng(3)
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for midi in (57, 61, 64):
        f0 = 440.0 * 2.0 ** ((midi - 69 + 0.2) / 12.0)
        for h in range(1, 7):
            y += np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h
    y += 0.01 * rng.standard_normal(t.size)
    return (y / np.abs(y).max()).astype(np.float32)


def best(fn, repeats: int) -> float:
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}/{five:.1f} on {os.cpu_count()} CPUs"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    import velmorand

    repeats = 30 if args.quick else 200
    y = clip(SECONDS)
    C = velmorand.cqt_magnitude(y, sr=SR, n_bins=7 * 36, bins_per_octave=36)
    ours = {
        "estimate_tuning": best(lambda: velmorand.estimate_tuning(y=y, sr=SR), repeats),
        "chroma_cqt_C": best(lambda: velmorand.chroma_cqt(C=C, sr=SR), repeats),
    }

    peer, reason = None, None
    if not args.peer_python:
        reason = "no --peer-python and PEER_PYTHON unset"
    else:
        with tempfile.TemporaryDirectory() as tmp:
            y_path, c_path = os.path.join(tmp, "y.npy"), os.path.join(tmp, "C.npy")
            np.save(y_path, y)
            np.save(c_path, C)
            run = subprocess.run(
                [args.peer_python, "-c", PEER_SCRIPT, y_path, c_path, str(SR), str(repeats)],
                capture_output=True, text=True,
            )
            if run.returncode != 0:
                reason = "peer failed: " + (run.stderr.strip().splitlines() or ["?"])[-1]
            else:
                peer = json.loads(run.stdout.strip().splitlines()[-1])

    goals = (
        ("estimate_tuning", f"estimate_tuning, {SECONDS:g} s clip, at least 10x librosa's speed", 10.0),
        ("chroma_cqt_C", f"chroma_cqt(C=...), {C.shape[0]} bins x {C.shape[1]} frames, no slower than librosa", 1.0),
    )
    status = 0
    for key, label, factor in goals:
        mine = ours[key] * 1e3
        if peer is None:
            print(f"MISS {label} (peer missing: {reason}); ours {mine:.3f} ms; {load()}")
            status = 1
            continue
        theirs = peer[key] * 1e3
        ratio = theirs / mine
        verdict = "PASS" if ratio >= factor else "MISS"
        status |= verdict == "MISS"
        print(f"{verdict} {label}: ours {mine:.3f} ms, librosa {peer['version']} {theirs:.3f} ms, "
              f"{ratio:.1f}x; {load()}")
    return status


if __name__ == "__main__":
    raise SystemExit(main())

"""Goals of the analysis options: velmorand's vqt and cqt with a non-default window at least
10 times as fast as librosa's on 3 minutes of audio, measured side by side in one run.

    python bench/goals/options.py --peer-python PATH [--quick]

librosa runs in a subprocess under the peers' Python (PATH); each side is timed on the same
signal after one warm-up call (which builds velmorand's kernels and librosa's filters the
first time), as the best of several calls (the least disturbed by other work on the machine). --quick uses 30 s of audio and fewer repeats.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SR = 22050
GOAL = 10.0

# (name, function, keyword arguments shared by both libraries)
CASES = [
    ("cqt defaults (reference, no goal)", "cqt", {}),
    ("vqt (gamma=None, ERB)", "vqt", {}),
    ("cqt window='hamming'", "cqt", {"window": "hamming"}),
    ("cqt window=('kaiser', 8.0)", "cqt", {"window": ["kaiser", 8.0]}),
]

PEER_SCRIPT = r"""
import json, sys, time, warnings
import numpy as np
import librosa
warnings.filterwarnings("ignore")
y = np.load(sys.argv[1])
cases, repeats = json.loads(sys.argv[2]), int(sys.argv[3])
out = {"version": librosa.__version__}
for name, function, kw in cases:
    if isinstance(kw.get("window"), list):
        kw["window"] = tuple(kw["window"])
    f = getattr(librosa, function)
    f(y, sr=22050, **kw)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f(y, sr=22050, **kw)
        times.append(time.perf_counter() - t0)
    out[name] = min(times)
print(json.dumps(out))
"""


def make_signal(seconds: float) -> np.ndarray:
    rng = np.random.default_rng(11)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    tones = sum(0.2 * np.sin(2 * np.pi * f * t) for f in (110.0, 220.0, 329.6, 440.0, 659.3))
    return (tones + 0.05 * rng.standard_normal(n)).astype(np.float32)


def time_velmorand(y: np.ndarray, repeats: int) -> dict[str, float]:
    import velmorand

    out = {}
    for name, function, kw in CASES:
        kw = dict(kw)
        if isinstance(kw.get("window"), list):
            kw["window"] = tuple(kw["window"])
        f = getattr(velmorand, function)
        f(y, sr=SR, **kw)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            f(y, sr=SR, **kw)
            times.append(time.perf_counter() - t0)
        out[name] = min(times)
    return out


def time_peer(peer_python: str | None, y: np.ndarray, repeats: int) -> tuple[dict | None, str]:
    if not peer_python or not os.path.exists(peer_python):
        return None, f"no peer Python at {peer_python!r}"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "y.npy")
        np.save(path, y)
        done = subprocess.run(
            [peer_python, "-c", PEER_SCRIPT, path, json.dumps(CASES), str(repeats)],
            capture_output=True, text=True,
        )
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["unknown error"])[-1]
        return None, f"librosa failed: {last}"
    return json.loads(done.stdout), ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    seconds, repeats = (30.0, 3) if args.quick else (180.0, 7)
    y = make_signal(seconds)
    ours = time_velmorand(y, repeats)
    theirs, why = time_peer(args.peer_python, y, repeats)
    threads = os.environ.get("VELMORAND_THREADS", "default")
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"options goals: load average {load:.1f} on {os.cpu_count()} processors, {seconds:g} s of audio at {SR} Hz, best of {repeats} calls after a "
          f"warm-up, VELMORAND_THREADS={threads}"
          + (f", librosa {theirs['version']}" if theirs else ""))
    for name, _, _ in CASES:
        if theirs is None:
            print(f"MISS {name}: velmorand {ours[name] * 1e3:.1f} ms (peer missing: {why})")
            continue
        ratio = theirs[name] / ours[name]
        verdict = "INFO" if "no goal" in name else ("PASS" if ratio >= GOAL else "MISS")
        print(f"{verdict} {name}: velmorand {ours[name] * 1e3:.1f} ms, librosa "
              f"{theirs[name] * 1e3:.1f} ms, {ratio:.1f}x (goal {GOAL:g}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

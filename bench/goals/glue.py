"""Goals where the merged pieces meet: the approximate transforms with the exact transform's
filter options, side by side with librosa, and streams with analysis options against the
whole call.

    python bench/goals/glue.py --peer-python PATH [--quick]

pseudo_cqt and hybrid_cqt with a Hamming window, L2-normalised filters and reflected edges on
three minutes (30 s with --quick) of a noisy chord sequence at 22050 Hz: inner frames within
1e-3 of librosa's peak, at least 10 times librosa's speed. CqtStream (magnitude, the same
options) and ChromaStream (L2 norm, threshold) in one-second blocks: within 1.2 times the
whole call's time on one thread (a stream runs on its caller's thread).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SR = 22050
OPTIONS = dict(window="hamming", norm=2, pad_mode="reflect")

PEER_SCRIPT = r"""
import sys, time, warnings
import numpy as np
import librosa
warnings.simplefilter("ignore")
y = np.load(sys.argv[1])
sr = int(sys.argv[2])
out = sys.argv[3]
opts = dict(window="hamming", norm=2, pad_mode="reflect")
for name in ("pseudo_cqt", "hybrid_cqt"):
    fn = getattr(librosa, name)
    fn(y[: 4 * sr], sr=sr, **opts)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        C = fn(y, sr=sr, **opts)
        best = min(best, time.perf_counter() - t0)
    np.save(out + "_" + name + ".npy", np.abs(C).astype(np.float32))
    print(name, best)
"""


def signal(seconds: float, seed: int = 3) -> np.ndarray:
    """Chords changing every half second over noise 20 dB down."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    y = np.zeros(n)
    step = SR // 2
    for start in range(0, n, step):
        root = int(rng.integers(40, 64))
        seg = slice(start, min(n, start + step))
        for midi in (root, root + 4, root + 7):
            f = 440.0 * 2 ** ((midi - 69) / 12)
            y[seg] += np.sin(2 * np.pi * f * t[seg])
    y += 0.1 * rng.standard_normal(n) * np.std(y)
    return (y / np.abs(y).max()).astype(np.float32)


def best_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def streamed(make, y: np.ndarray) -> np.ndarray:
    stream = make()
    parts = [stream.process(y[i : i + SR]) for i in range(0, y.size, SR)]
    parts.append(stream.flush())
    return np.concatenate(parts, axis=-1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    import velmorand

    seconds = 30.0 if args.quick else 180.0
    y = signal(seconds)
    repeats = 3 if args.quick else 5

    ours = {}
    for name in ("pseudo_cqt", "hybrid_cqt"):
        fn = getattr(velmorand, name)
        fn(y[: 4 * SR], sr=SR, **OPTIONS)
        ours[name] = (best_time(lambda fn=fn: fn(y, sr=SR, **OPTIONS), repeats), fn(y, sr=SR, **OPTIONS))

    peer, reason = {}, None
    if not args.peer_python:
        reason = "no --peer-python and PEER_PYTHON unset"
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "y.npy")
            np.save(path, y)
            run = subprocess.run([args.peer_python, "-c", PEER_SCRIPT, path, str(SR), os.path.join(tmp, "C")],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                reason = "peer failed: " + (run.stderr.strip().splitlines() or ["?"])[-1]
            else:
                for line in run.stdout.strip().splitlines():
                    name, seconds_taken = line.split()
                    peer[name] = (float(seconds_taken), np.load(os.path.join(tmp, f"C_{name}.npy")))

    print(f"glue: {seconds:g} s at {SR} Hz, options {OPTIONS}")
    for name, (our_t, C) in ours.items():
        if name not in peer:
            print(f"MISS {name} with options within 1e-3 of librosa's peak and 10x its speed "
                  f"(peer missing: {reason}); ours {our_t * 1e3:.1f} ms")
            continue
        their_t, D = peer[name]
        n = min(C.shape[1], D.shape[1])
        err = float(np.abs(C[:, 8 : n - 8] - D[:, 8 : n - 8]).max() / np.abs(D).max())
        print(f"{'PASS' if err <= 1e-3 else 'MISS'} {name} with options, inner frames vs librosa: "
              f"max error {err:.2e} of the peak (goal <= 1e-3)")
        ratio = their_t / our_t
        print(f"{'PASS' if ratio >= 10 else 'MISS'} {name} with options speed: velmorand {our_t * 1e3:.1f} ms, "
              f"librosa {their_t * 1e3:.1f} ms, ratio {ratio:.1f} (goal >= 10)")

    rows = [
        # The stream's own cost without options, for comparison: the options add nothing to it.
        ("CqtStream magnitude, defaults",
         lambda: velmorand.CqtStream(sr=SR, kind="magnitude"),
         lambda: velmorand.cqt_magnitude(y, sr=SR)),
        ("CqtStream magnitude with options",
         lambda: velmorand.CqtStream(sr=SR, kind="magnitude", **OPTIONS),
         lambda: velmorand.cqt_magnitude(y, sr=SR, **OPTIONS)),
        ("ChromaStream defaults (folded in the engine)",
         lambda: velmorand.ChromaStream(sr=SR),
         lambda: velmorand.chroma_cqt(y, sr=SR)),
        ("ChromaStream norm=2, threshold=0.1 (folded in Python)",
         lambda: velmorand.ChromaStream(sr=SR, norm=2, threshold=0.1),
         lambda: velmorand.chroma_cqt(y, sr=SR, norm=2, threshold=0.1)),
    ]
    for label, make, whole in rows:
        same = np.array_equal(streamed(make, y), whole())
        t_stream = best_time(lambda make=make: streamed(make, y), repeats)
        # A stream is one thread's work (its blocks are too short to share), so it is held to
        # the whole call on one thread, as in stream_pool.py; the all-cores call is shown beside.
        previous = velmorand.set_num_threads(1)
        try:
            t_whole = best_time(whole, repeats)
        finally:
            velmorand.set_num_threads(previous)
        t_all = best_time(whole, repeats)
        ratio = t_stream / t_whole
        print(f"{'PASS' if ratio <= 1.2 and same else 'MISS'} {label} in 1 s blocks: {t_stream * 1e3:.1f} ms, "
              f"whole call on one thread {t_whole * 1e3:.1f} ms, ratio {ratio:.2f} (goal <= 1.2), "
              f"{'bit-identical' if same else 'NOT bit-identical'}; all cores {t_all * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

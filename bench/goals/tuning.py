"""Goals of tuning estimation and the approximate transforms, side by side with librosa.

    python bench/goals/tuning.py --peer-python PATH [--quick]

Tuning: harmonic notes and chords detuned by known amounts in [-45, 45] cents, with noise, go
to velmorand.estimate_tuning here and librosa.estimate_tuning in the peer's Python; the
errors in cents (median, worst) and the time on three minutes of audio are compared.
Approximate transforms: pseudo_cqt and hybrid_cqt on the same three minutes, inner frames
compared with librosa's to the peak, and timed.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

SR = 22050
SECONDS = 180.0

# Chord shapes in semitones above the root.
CHORDS = ((0, 4, 7), (0, 3, 7), (0, 4, 7, 10), (0, 3, 7, 10), (0, 4, 7, 11), (0, 5, 7))


def detuned_cases(n_cases: int, seconds: float, seed: int = 7) -> list[tuple[np.ndarray, float]]:
    """(signal, detune in cents) pairs: every other one a single harmonic note, the rest
    chords; eight partials of amplitude 1/h with random phases, a gentle decay, white noise
    20 dB below the signal."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    cases = []
    for i in range(n_cases):
        cents = float(rng.uniform(-45.0, 45.0))
        if i % 2 == 0:
            notes = [int(rng.integers(45, 77))]
        else:
            root = int(rng.integers(40, 65))
            notes = [root + step for step in CHORDS[int(rng.integers(len(CHORDS)))]]
        y = np.zeros_like(t)
        for midi in notes:
            f0 = 440.0 * 2.0 ** ((midi - 69 + cents / 100.0) / 12.0)
            for h in range(1, 9):
                if h * f0 >= 0.45 * SR:
                    break
                y += np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h
        y *= np.exp(-t / (2.0 * seconds))
        noise = rng.standard_normal(t.size)
        y += noise * (np.std(y) / np.std(noise)) * 10 ** (-20 / 20)
        cases.append(((y / np.max(np.abs(y))).astype(np.float32), cents))
    return cases


def hard_cases(n_cases: int, seconds: float, seed: int = 11) -> list[tuple[np.ndarray, float, str]]:
    """Beyond the goal's set, for information: piano-like stretched partials (f_h = h f0
    sqrt(1 + 3e-4 h^2)) and notes with 6 Hz vibrato of +-20 cents."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    depth = 2 ** (20 / 1200) - 1
    cases = []
    for i in range(n_cases):
        cents = float(rng.uniform(-45.0, 45.0))
        f0 = 440.0 * 2.0 ** ((int(rng.integers(45, 70)) - 69 + cents / 100.0) / 12.0)
        kind = "stretched partials" if i % 2 == 0 else "vibrato"
        y = np.zeros_like(t)
        for h in range(1, 10):
            if kind == "vibrato":
                phase = 2 * np.pi * h * f0 * t + h * f0 * depth / 6.0 * np.sin(2 * np.pi * 6.0 * t)
            else:
                phase = 2 * np.pi * h * f0 * np.sqrt(1 + 3e-4 * h * h) * t
            y += np.sin(phase + rng.uniform(0, 2 * np.pi)) / h
        y += 0.02 * rng.standard_normal(t.size) * np.std(y)
        cases.append(((y / np.abs(y).max()).astype(np.float32), cents, kind))
    return cases


def long_signal(seconds: float, seed: int = 3) -> np.ndarray:
    """Three minutes of changing chords with noise: the timing signal."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    y = np.zeros(n)
    segment = SR * 2
    for start in range(0, n, segment):
        t = np.arange(min(segment, n - start)) / SR
        root = int(rng.integers(40, 65))
        for step in CHORDS[int(rng.integers(len(CHORDS)))]:
            f0 = 440.0 * 2.0 ** ((root + step - 69 + 0.2) / 12.0)
            for h in range(1, 7):
                y[start : start + t.size] += np.sin(2 * np.pi * h * f0 * t) / h
    y += 0.1 * rng.standard_normal(n)
    return (y / np.max(np.abs(y))).astype(np.float32)


def cents_error(estimate_bins: float, truth_cents: float) -> float:
    diff = estimate_bins * 100.0 - truth_cents
    return abs((diff + 50.0) % 100.0 - 50.0)


PEER_SCRIPT = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import librosa
    data = np.load(sys.argv[1])
    long_y = np.load(sys.argv[2])
    sr = int(sys.argv[3])
    out = {"tuning": [float(librosa.estimate_tuning(y=data[i], sr=sr)) for i in range(len(data))]}
    hard = np.load(sys.argv[5])
    out["hard"] = [float(librosa.estimate_tuning(y=hard[i], sr=sr)) for i in range(len(hard))]
    librosa.estimate_tuning(y=long_y[:sr], sr=sr)
    t0 = time.perf_counter(); librosa.estimate_tuning(y=long_y, sr=sr); out["tuning_time"] = time.perf_counter() - t0
    for name in ("pseudo_cqt", "hybrid_cqt"):
        fn = getattr(librosa, name)
        fn(long_y[: 4 * sr], sr=sr)
        t0 = time.perf_counter(); C = fn(long_y, sr=sr); out[name + "_time"] = time.perf_counter() - t0
        np.save(sys.argv[4] + "_" + name + ".npy", np.abs(C).astype(np.float32))
    for name, fn in (("chroma_cqt_tuned", lambda y: librosa.feature.chroma_cqt(y=y, sr=sr)),
                     ("chroma_cens", lambda y: librosa.feature.chroma_cens(y=y, sr=sr, tuning=0))):
        fn(long_y[: 4 * sr])
        t0 = time.perf_counter(); fn(long_y); out[name + "_time"] = time.perf_counter() - t0
    print(json.dumps(out))
    """
)


def best_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    import velmorand

    n_cases = 20 if args.quick else 60
    case_seconds = 3.0 if args.quick else 5.0
    cases = detuned_cases(n_cases, case_seconds)
    hard = hard_cases(8 if args.quick else 20, case_seconds)
    our_hard = [velmorand.estimate_tuning(y=y, sr=SR) for y, _, _ in hard]
    long_y = long_signal(SECONDS)

    ours = [velmorand.estimate_tuning(y=y, sr=SR) for y, _ in cases]
    our_errors = [cents_error(e, c) for e, (_, c) in zip(ours, cases)]
    velmorand.estimate_tuning(y=long_y[:SR], sr=SR)
    our_time = best_time(lambda: velmorand.estimate_tuning(y=long_y, sr=SR), 5)
    approx = {}
    for name in ("pseudo_cqt", "hybrid_cqt"):
        fn = getattr(velmorand, name, None)
        if fn is not None:
            fn(long_y[: 4 * SR], sr=SR)
            approx[name] = (best_time(lambda fn=fn: fn(long_y, sr=SR), 3), fn(long_y, sr=SR))

    chroma_rows = {
        "chroma_cqt_tuned": ("chroma_cqt(tuning=None)", lambda: velmorand.chroma_cqt(long_y, sr=SR, tuning=None)),
        # tuning=0 on both sides, as the peer's call: the same work, whatever the default.
        "chroma_cens": ("chroma_cens", lambda: velmorand.chroma_cens(long_y, sr=SR, tuning=0.0)),
    }
    chroma_times = {key: best_time(fn, 3) for key, (_, fn) in chroma_rows.items()}

    peer, reason = None, None
    if not args.peer_python:
        reason = "no --peer-python and PEER_PYTHON unset"
    else:
        with tempfile.TemporaryDirectory() as tmp:
            cases_path = os.path.join(tmp, "cases.npy")
            long_path = os.path.join(tmp, "long.npy")
            np.save(cases_path, np.stack([y for y, _ in cases]))
            np.save(long_path, long_y)
            hard_path = os.path.join(tmp, "hard.npy")
            np.save(hard_path, np.stack([y for y, _, _ in hard]))
            run = subprocess.run(
                [args.peer_python, "-c", PEER_SCRIPT, cases_path, long_path, str(SR), os.path.join(tmp, "C"),
                 hard_path],
                capture_output=True, text=True,
            )
            if run.returncode != 0:
                reason = "peer failed: " + (run.stderr.strip().splitlines() or ["?"])[-1]
            else:
                peer = json.loads(run.stdout.strip().splitlines()[-1])
                for name in approx:
                    peer[name] = np.load(os.path.join(tmp, "C_" + name + ".npy"))

    our_median, our_worst = statistics.median(our_errors), max(our_errors)
    print(f"tuning: {len(cases)} cases of {case_seconds:g} s; velmorand median {our_median:.2f} cents, "
          f"worst {our_worst:.2f}; 3 min in {our_time * 1e3:.1f} ms")
    if peer is None:
        print(f"MISS tuning median error <= 1 cent and <= librosa's (peer missing: {reason}); ours {our_median:.2f}")
        print(f"MISS tuning worst error <= 3 cents (peer missing: {reason}); ours {our_worst:.2f}")
        print(f"MISS tuning 10x librosa's speed (peer missing: {reason})")
        for name in approx:
            print(f"MISS {name} within 1e-3 of peak and 10x speed (peer missing: {reason})")
        for key, (label, _) in chroma_rows.items():
            print(f"MISS {label} 10x librosa's speed (peer missing: {reason}); ours {chroma_times[key] * 1e3:.1f} ms")
        return 0
    peer_errors = [cents_error(e, c) for e, (_, c) in zip(peer["tuning"], cases)]
    peer_median, peer_worst = statistics.median(peer_errors), max(peer_errors)
    ok = our_median <= 1.0 and our_median <= peer_median
    print(f"{'PASS' if ok else 'MISS'} tuning median error: velmorand {our_median:.2f} cents, "
          f"librosa {peer_median:.2f} (goal <= 1 and <= librosa's)")
    print(f"{'PASS' if our_worst <= 3.0 else 'MISS'} tuning worst error: velmorand {our_worst:.2f} cents, "
          f"librosa {peer_worst:.2f} (goal <= 3)")
    for kind in ("stretched partials", "vibrato"):
        ours_k = [cents_error(e, c) for e, (_, c, k) in zip(our_hard, hard) if k == kind]
        theirs_k = [cents_error(e, c) for e, (_, c, k) in zip(peer["hard"], hard) if k == kind]
        print(f"info tuning on {kind} (not a goal): velmorand median {statistics.median(ours_k):.2f} "
              f"worst {max(ours_k):.2f} cents; librosa median {statistics.median(theirs_k):.2f} worst {max(theirs_k):.2f}")
    ratio = peer["tuning_time"] / our_time
    print(f"{'PASS' if ratio >= 10 else 'MISS'} tuning speed on 3 min: velmorand {our_time * 1e3:.1f} ms, "
          f"librosa {peer['tuning_time'] * 1e3:.1f} ms, ratio {ratio:.1f}x (goal >= 10x)")
    for name in ("pseudo_cqt", "hybrid_cqt"):
        if name not in approx:
            print(f"MISS {name}: not available in this velmorand")
            continue
        our_t, ours_c = approx[name]
        theirs = peer[name]
        frames = min(ours_c.shape[-1], theirs.shape[-1])
        inner = slice(8, frames - 8)
        err = float(np.max(np.abs(ours_c[:, inner] - theirs[:, inner])) / np.max(np.abs(theirs[:, inner])))
        print(f"{'PASS' if err <= 1e-3 else 'MISS'} {name} inner frames vs librosa: max error {err:.2e} of the peak (goal <= 1e-3)")
        ratio = peer[name + "_time"] / our_t
        note = ""
        if name == "hybrid_cqt" and ratio < 10:
            # What stands in the way: the exact transform of the lower bins, the engine's own.
            from velmorand._approx import _hybrid_pseudo_bins

            n_full = 84 - _hybrid_pseudo_bins(SR, 512, None, 84, 12)
            exact = best_time(lambda: velmorand.cqt_magnitude(long_y, sr=SR, n_bins=n_full), 3)
            note = f"; of it the exact transform of the lower {n_full} bins takes {exact * 1e3:.1f} ms"
        print(f"{'PASS' if ratio >= 10 else 'MISS'} {name} speed on 3 min: velmorand {our_t * 1e3:.1f} ms, "
              f"librosa {peer[name + '_time'] * 1e3:.1f} ms, ratio {ratio:.1f}x (goal >= 10x){note}")
    for key, (label, _) in chroma_rows.items():
        ratio = peer[key + "_time"] / chroma_times[key]
        print(f"{'PASS' if ratio >= 10 else 'MISS'} {label} speed on 3 min: velmorand {chroma_times[key] * 1e3:.1f} ms, "
              f"librosa {peer[key + '_time'] * 1e3:.1f} ms, ratio {ratio:.1f}x (goal >= 10x)")
    print("MISS chroma_vqt speed: not measured here (needs velmorand.vqt)" if not hasattr(velmorand, "vqt")
          else "chroma_vqt speed: see the vqt rows (the fold is a sum over octaves)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

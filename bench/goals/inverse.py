"""Goals of the inverse transform and phase recovery, side by side with librosa in one run.

    python bench/goals/inverse.py --peer-python PATH [--quick]

Signals: 8 s at 22050 Hz whose content lies between 80 and 1000 Hz (a chord of eight tones,
and noise band-limited to that range in the frequency domain), each faded in and out over
50 ms so that its ends do not reach outside the band either. Transform: 84 bins from C1, 12
per octave, hop 128. Each library inverts its own transform of the same signal.

Goals (one line each, PASS or MISS):
  icqt SNR       at least 60 dB and at least librosa's + 3 dB, per signal
  icqt speed     at least 10 times librosa's speed for the same call, per signal
  griffinlim     after 32 iterations a spectral convergence || |CQT(y_hat)| - C || / ||C||
                 no worse than librosa's (each with its own CQT, mean over the same seeds),
                 and at least 10 times its speed
Times are the best of repeated calls; the machine should be otherwise idle.
Lines marked "info" show cases without a goal (hop 512, signals without fades).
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
HOP = 128
N_BINS = 84
BPO = 12

PEER_SCRIPT = r"""
import json, sys, time, warnings
import numpy as np
warnings.filterwarnings("ignore")
import librosa
folder, repeats, gl_repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
spec = json.load(open(folder + "/spec.json"))
out = {"version": librosa.__version__, "icqt": {}, "griffinlim": {}}
for name in spec["icqt"]:
    y = np.load(folder + "/" + name + ".npy")
    hop = spec["hops"][name]
    C = librosa.cqt(y, sr=spec["sr"], hop_length=hop, n_bins=spec["n_bins"], bins_per_octave=spec["bpo"])
    kw = dict(sr=spec["sr"], hop_length=hop, bins_per_octave=spec["bpo"], length=len(y))
    y_hat = librosa.icqt(C, **kw)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter(); librosa.icqt(C, **kw); times.append(time.perf_counter() - t0)
    err = np.sum((y.astype(np.float64) - y_hat) ** 2)
    out["icqt"][name] = {"snr": float(10 * np.log10(np.sum(y.astype(np.float64) ** 2) / err)), "times": times}
for name in spec["griffinlim"]:
    y = np.load(folder + "/" + name + ".npy")
    M = np.abs(librosa.cqt(y, sr=spec["sr"], hop_length=spec["hop"], n_bins=spec["n_bins"], bins_per_octave=spec["bpo"]))
    kw = dict(sr=spec["sr"], hop_length=spec["hop"], bins_per_octave=spec["bpo"], length=len(y), n_iter=32)
    times, scs = [], []
    for i in range(gl_repeats):
        t0 = time.perf_counter(); y_hat = librosa.griffinlim_cqt(M, random_state=i, **kw); times.append(time.perf_counter() - t0)
        R = np.abs(librosa.cqt(y_hat, sr=spec["sr"], hop_length=spec["hop"], n_bins=spec["n_bins"], bins_per_octave=spec["bpo"]))
        scs.append(float(np.linalg.norm(R - M) / np.linalg.norm(M)))
    out["griffinlim"][name] = {"sc": float(np.mean(scs)), "times": times}
json.dump(out, open(folder + "/peer.json", "w"))
"""


def make_signals(seconds: float = 8.0, seed: int = 0) -> dict[str, np.ndarray]:
    n = int(round(seconds * SR))
    rng = np.random.default_rng(seed)
    t = np.arange(n) / SR
    fade = int(0.05 * SR)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    envelope = np.ones(n)
    envelope[:fade] = ramp
    envelope[n - fade :] = ramp[::-1]
    tones = (110.0, 138.59, 164.81, 220.0, 277.18, 440.0, 659.26, 880.0)
    chord = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f in tones)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1 / SR)
    spectrum[(freqs < 80) | (freqs > 1000)] = 0
    noise = np.fft.irfft(spectrum, n)
    out = {}
    for name, raw in (("chord", chord), ("noise", noise)):
        out[name] = (0.5 * raw * envelope / np.abs(raw * envelope).max()).astype(np.float32)
        out[name + "_abrupt"] = (0.5 * raw / np.abs(raw).max()).astype(np.float32)
    return out


def snr_db(y: np.ndarray, y_hat: np.ndarray) -> float:
    y = y.astype(np.float64)
    return float(10 * np.log10(np.sum(y**2) / np.sum((y - y_hat) ** 2)))


def best(times: list[float]) -> float:
    # The fastest of the repeats, as timeit reports: on a shared machine the other calls
    # measure the neighbours' load as much as the code.
    return min(times)


def run_peer(peer_python: str, signals: dict[str, np.ndarray], spec: dict, repeats: int, gl_repeats: int):
    with tempfile.TemporaryDirectory() as folder:
        for name, y in signals.items():
            np.save(os.path.join(folder, name + ".npy"), y)
        with open(os.path.join(folder, "spec.json"), "w") as f:
            json.dump(spec, f)
        with open(os.path.join(folder, "peer.py"), "w") as f:
            f.write(PEER_SCRIPT)
        proc = subprocess.run(
            [peer_python, os.path.join(folder, "peer.py"), folder, str(repeats), str(gl_repeats)],
            capture_output=True, text=True,
        )  # fmt: skip
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "peer failed")
        with open(os.path.join(folder, "peer.json")) as f:
            return json.load(f)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON", ""))
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()

    import velmorand

    repeats = 3 if args.quick else 10
    gl_repeats = 1 if args.quick else 3
    signals = make_signals()
    cases = {name: HOP for name in signals}
    cases.update({"chord_hop512": 512, "noise_hop512": 512})
    inputs = dict(signals)
    inputs["chord_hop512"] = signals["chord"]
    inputs["noise_hop512"] = signals["noise"]
    spec = {
        "sr": SR, "hop": HOP, "n_bins": N_BINS, "bpo": BPO, "hops": cases,
        "icqt": list(cases), "griffinlim": ["chord", "noise"],
    }  # fmt: skip

    ours_icqt = {}
    for name, hop in cases.items():
        y = inputs[name]
        C = velmorand.cqt(y, sr=SR, hop_length=hop, n_bins=N_BINS, bins_per_octave=BPO)
        kw = dict(sr=SR, hop_length=hop, bins_per_octave=BPO, length=len(y))
        y_hat = velmorand.icqt(C, **kw)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            velmorand.icqt(C, **kw)
            times.append(time.perf_counter() - t0)
        ours_icqt[name] = {"snr": snr_db(y, y_hat), "time": best(times)}

    ours_gl = {}
    for name in spec["griffinlim"]:
        y = signals[name]
        M = np.abs(velmorand.cqt(y, sr=SR, hop_length=HOP, n_bins=N_BINS, bins_per_octave=BPO))
        kw = dict(sr=SR, hop_length=HOP, bins_per_octave=BPO, length=len(y), n_iter=32)
        times, scs = [], []
        for i in range(gl_repeats):
            t0 = time.perf_counter()
            y_hat = velmorand.griffinlim_cqt(M, random_state=i, **kw)
            times.append(time.perf_counter() - t0)
            R = np.abs(velmorand.cqt(y_hat, sr=SR, hop_length=HOP, n_bins=N_BINS, bins_per_octave=BPO))
            scs.append(float(np.linalg.norm(R - M) / np.linalg.norm(M)))
        ours_gl[name] = {"sc": float(np.mean(scs)), "time": best(times)}

    peer = None
    reason = ""
    if not args.peer_python:
        reason = "no --peer-python given"
    else:
        try:
            peer = run_peer(args.peer_python, inputs, spec, repeats, gl_repeats)
        except (OSError, RuntimeError) as err:
            reason = str(err)

    # The engine on one thread, for a figure that a busy machine distorts less.
    y = signals["noise"]
    C = velmorand.cqt(y, sr=SR, hop_length=HOP, n_bins=N_BINS, bins_per_octave=BPO)
    saved = os.environ.get("VELMORAND_THREADS")
    os.environ["VELMORAND_THREADS"] = "1"
    try:
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            velmorand.icqt(C, sr=SR, hop_length=HOP, bins_per_octave=BPO, length=len(y))
            times.append(time.perf_counter() - t0)
        one_thread = best(times)
    finally:
        if saved is None:
            del os.environ["VELMORAND_THREADS"]
        else:
            os.environ["VELMORAND_THREADS"] = saved

    print(f"velmorand {velmorand.__version__} vs librosa {peer['version'] if peer else '(missing)'}; "
          f"8 s signals, 84 bins from C1, hop {HOP}, sr {SR}; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    ok = True

    def line(status: str, text: str) -> None:
        nonlocal ok
        if status == "MISS":
            ok = False
        print(f"{status:4}  {text}")

    for name in ("chord", "noise"):
        ours = ours_icqt[name]
        if peer is None:
            line("MISS", f"icqt SNR {name}: {ours['snr']:.1f} dB (peer missing: {reason})")
            line("MISS", f"icqt speed {name}: {ours['time'] * 1e3:.1f} ms (peer missing: {reason})")
            continue
        theirs = peer["icqt"][name]
        need = max(60.0, theirs["snr"] + 3.0)
        line("PASS" if ours["snr"] >= need else "MISS",
             f"icqt SNR {name}: {ours['snr']:.1f} dB vs librosa {theirs['snr']:.1f} dB (goal >= {need:.1f} dB)")
        ratio = best(theirs["times"]) / ours["time"]
        line("PASS" if ratio >= 10 else "MISS",
             f"icqt speed {name}: {ours['time'] * 1e3:.1f} ms vs librosa {best(theirs['times']) * 1e3:.1f} ms, "
             f"{ratio:.1f}x (goal >= 10x)")
    for name in spec["griffinlim"]:
        ours = ours_gl[name]
        if peer is None:
            line("MISS", f"griffinlim {name}: SC {ours['sc']:.4f}, {ours['time']:.2f} s (peer missing: {reason})")
            continue
        theirs = peer["griffinlim"][name]
        line("PASS" if ours["sc"] <= theirs["sc"] else "MISS",
             f"griffinlim SC {name}: {ours['sc']:.4f} vs librosa {theirs['sc']:.4f} after 32 iterations (goal <=)")
        ratio = best(theirs["times"]) / ours["time"]
        line("PASS" if ratio >= 10 else "MISS",
             f"griffinlim speed {name}: {ours['time'] * 1e3:.0f} ms vs librosa {best(theirs['times']) * 1e3:.0f} ms, "
             f"{ratio:.1f}x (goal >= 10x)")
    if peer is not None:
        theirs = best(peer["icqt"]["noise"]["times"])
        print(f"info  icqt speed noise on one engine thread: {one_thread * 1e3:.1f} ms, "
              f"{theirs / one_thread:.1f}x librosa")
    for name in ("chord_abrupt", "noise_abrupt", "chord_hop512", "noise_hop512"):
        ours = ours_icqt[name]
        theirs = f"librosa {peer['icqt'][name]['snr']:.1f} dB" if peer else "librosa missing"
        print(f"info  icqt SNR {name} (hop {cases[name]}): {ours['snr']:.1f} dB vs {theirs}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

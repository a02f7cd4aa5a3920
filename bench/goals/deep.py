"""Goals of the deep-learning operators, side by side with nnAudio (run as a black box in the
peers' environment) and librosa in one run.

    python bench/goals/deep.py --peer-python PATH --peer-torch-python PATH [--quick]

Batch: 32 clips of 5 s at 22050 Hz (tones over noise), hop 512, 84 bins from C1, 12 per
octave, all cores. Each line prints PASS or MISS with its figures and the load average:
  forward          velmorand.torch.cqt_magnitude at least 20 times as fast as nnAudio's
                   CQT1992v2 and CQT2010v2 (each in inference mode on the same batch)
  forward+backward at least 10 times as fast as nnAudio's (sum of magnitudes, backward to y)
  accuracy         max |velmorand - librosa| in the inner frames at most 2e-4 of librosa's
                   peak (nnAudio's figures beside it)
  hcqt             6 harmonics (0.5 .. 5; 60 bins, so that harmonic 5 stays below Nyquist)
                   at most 3 times one cqt call of the same n_bins
  overhead         the PyTorch operator at most 10 % slower than the NumPy call on the batch
Times are the best of repeated calls.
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

SR, HOP, N_BINS, BPO, FMIN = 22050, 512, 84, 12, 32.70319566257483
HARMONICS = (0.5, 1, 2, 3, 4, 5)
HCQT_BINS = 60

# librosa 1.1 and nnAudio live in environments of their own (librosa 1.1 needs Python 3.13,
# the CPU build of torch that nnAudio takes is for 3.11): one script each.
LIBROSA_SCRIPT = r"""
import json, sys, warnings
import numpy as np
warnings.filterwarnings("ignore")
import librosa
folder = sys.argv[1]
spec = json.load(open(folder + "/spec.json"))
y = np.load(folder + "/batch.npy")
ref = np.abs(librosa.cqt(y[: spec["n_ref"]], sr=spec["sr"], hop_length=spec["hop"], fmin=spec["fmin"],
                         n_bins=spec["n_bins"], bins_per_octave=spec["bpo"]))
np.save(folder + "/librosa.npy", ref)
print(json.dumps({"librosa": librosa.__version__}))
"""

NNAUDIO_SCRIPT = r"""
import json, sys, time, warnings
import numpy as np
warnings.filterwarnings("ignore")
import torch
import nnAudio.features as features
folder, repeats = sys.argv[1], int(sys.argv[2])
spec = json.load(open(folder + "/spec.json"))
y = np.load(folder + "/batch.npy")
out = {"torch": torch.__version__, "threads": torch.get_num_threads()}
for name in ("CQT1992v2", "CQT2010v2"):
    layer = getattr(features, name)(sr=spec["sr"], hop_length=spec["hop"], fmin=spec["fmin"],
                                    n_bins=spec["n_bins"], bins_per_octave=spec["bpo"],
                                    output_format="Magnitude", verbose=False)
    x = torch.from_numpy(y)
    fwd, both = [], []
    for _ in range(repeats):
        with torch.inference_mode():
            t0 = time.perf_counter(); M = layer(x); fwd.append(time.perf_counter() - t0)
    np.save(folder + "/" + name + ".npy", M[: spec["n_ref"]].numpy())
    for _ in range(repeats):
        xg = x.clone().requires_grad_()
        t0 = time.perf_counter(); layer(xg).sum().backward(); both.append(time.perf_counter() - t0)
    out[name] = {"forward": min(fwd), "both": min(both)}
print(json.dumps(out))
"""


def run_peer(python: str, script: str, *args: str) -> dict | None:
    """The peer script's JSON line, or None (said as a MISS) when it cannot run."""
    if not python:
        return None
    run = subprocess.run([python, "-c", script, *args], capture_output=True, text=True)
    if run.returncode != 0:
        print("MISS  peer failed to run (" + python + "): " + (run.stderr.strip().splitlines() or ["?"])[-1])
        return None
    return json.loads(run.stdout.strip().splitlines()[-1])


def load() -> str:
    return "load %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count() or 1,))


def best(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_in_turn(functions, repeats):
    """The best time of each function, the calls made in turn (one of each per round), so
    that neither gets the quieter moments or the heap the other one warmed."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for own, f in zip(times, functions):
            t0 = time.perf_counter()
            f()
            own.append(time.perf_counter() - t0)
    return [min(own) for own in times]


def batch(n_clips: int, seconds: float) -> np.ndarray:
    rng = np.random.default_rng(0)
    t = np.arange(int(SR * seconds)) / SR
    clips = []
    for _ in range(n_clips):
        f0 = 55.0 * 2 ** rng.uniform(0, 5)
        tones = sum(np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.3)) / h for h in (1, 2, 3, 5))
        clips.append(tones + 0.1 * rng.standard_normal(t.size))
    return np.asarray(clips, dtype=np.float32)


def inner_error(values: np.ndarray, reference: np.ndarray) -> float:
    """max |values - reference| over frames whose longest filter lies inside the clip, relative
    to the reference's peak there."""
    n = min(values.shape[-1], reference.shape[-1])
    longest = 1.0 / (2 ** (1 / BPO) - 1) * SR / FMIN  # C1's filter length, samples
    edge = int(np.ceil(longest / 2 / HOP))
    a = values[..., edge : n - edge]
    b = reference[..., edge : n - edge]
    return float(np.abs(a - b).max() / np.abs(b).max())


def line(ok: bool, text: str) -> bool:
    print(f"{'PASS' if ok else 'MISS'}  {text}  [{load()}]")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-python", default="", help="the Python of librosa 1.1's environment")
    parser.add_argument("--peer-torch-python", default=os.environ.get("PEER_TORCH_PYTHON", ""),
                        help="the Python of nnAudio's environment (default: $PEER_TORCH_PYTHON)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 2 if args.quick else 5
    y = batch(32, 5.0)

    import torch

    import velmorand
    import velmorand.torch as vt

    x = torch.from_numpy(y)
    op = vt.CQT(magnitude=True, sr=SR, hop_length=HOP, fmin=FMIN, n_bins=N_BINS, bins_per_octave=BPO)
    kw = dict(sr=SR, hop_length=HOP, fmin=FMIN, n_bins=N_BINS, bins_per_octave=BPO)
    def torch_forward():
        with torch.inference_mode():
            op(x)

    def numpy_forward():
        velmorand.cqt_magnitude(y, **kw)

    torch_forward()  # kernels built outside the timing, as for the peers' layers
    numpy_forward()
    t_torch, t_numpy = best_in_turn([torch_forward, numpy_forward], 4 * repeats)

    def forward_backward():
        xg = x.clone().requires_grad_()
        op(xg).sum().backward()

    forward_backward()
    t_both = best(forward_backward, repeats)
    hkw = dict(sr=SR, hop_length=HOP, fmin=FMIN, n_bins=HCQT_BINS, bins_per_octave=BPO)
    velmorand.hcqt(y, harmonics=HARMONICS, **hkw)
    t_hcqt = best(lambda: velmorand.hcqt(y, harmonics=HARMONICS, **hkw), repeats)
    t_cqt = best(lambda: velmorand.cqt(y, **hkw), repeats)
    print(f"info  velmorand {velmorand.__version__}, torch {torch.__version__}, "
          f"{velmorand.get_num_threads()} threads; batch 32 x 5 s, hop {HOP}, {N_BINS} bins")
    print(f"info  velmorand.torch forward {t_torch * 1e3:.2f} ms, forward+backward {t_both * 1e3:.2f} ms, "
          f"NumPy cqt_magnitude {t_numpy * 1e3:.2f} ms")

    ok = True
    peers = None
    with tempfile.TemporaryDirectory() as folder:
        n_ref = 4
        np.save(os.path.join(folder, "batch.npy"), y)
        spec = dict(sr=SR, hop=HOP, fmin=FMIN, n_bins=N_BINS, bins_per_octave=BPO, bpo=BPO, n_ref=n_ref)
        with open(os.path.join(folder, "spec.json"), "w") as fh:
            json.dump(spec, fh)
        librosa_out = run_peer(args.peer_python, LIBROSA_SCRIPT, folder)
        peers = run_peer(args.peer_torch_python, NNAUDIO_SCRIPT, folder, str(repeats))
        if not args.peer_python or not args.peer_torch_python:
            print("MISS  no peer Python given (--peer-python for librosa, --peer-torch-python or "
                  "PEER_TORCH_PYTHON for nnAudio): those comparisons are left out")
        ok &= librosa_out is not None and peers is not None
        ours = velmorand.cqt_magnitude(y[:n_ref], **kw)
        theirs = {}
        if peers is not None:
            theirs = {n: np.load(os.path.join(folder, n + ".npy")) for n in ("CQT1992v2", "CQT2010v2")}
            print(f"info  nnAudio on torch {peers['torch']} ({peers['threads']} threads)")
            for name in ("CQT1992v2", "CQT2010v2"):
                f, b = peers[name]["forward"], peers[name]["both"]
                ok &= line(f / t_torch >= 20, f"forward vs nnAudio {name}: {f / t_torch:.1f}x "
                           f"({f * 1e3:.1f} ms vs {t_torch * 1e3:.2f} ms; goal 20x)")
                ok &= line(b / t_both >= 10, f"forward+backward vs nnAudio {name}: {b / t_both:.1f}x "
                           f"({b * 1e3:.1f} ms vs {t_both * 1e3:.2f} ms; goal 10x)")
        if librosa_out is not None:
            reference = np.load(os.path.join(folder, "librosa.npy"))
            err = inner_error(ours, reference)
            others = ", ".join(f"nnAudio {n} {inner_error(v, reference):.2e}" for n, v in theirs.items())
            ok &= line(err <= 2e-4, f"accuracy vs librosa {librosa_out['librosa']}: {err:.2e} of the peak "
                       f"in inner frames (goal 2e-4{'; ' + others if others else ''})")
    ok &= line(t_hcqt <= 3 * t_cqt, f"hcqt 6 harmonics / one cqt ({HCQT_BINS} bins): {t_hcqt / t_cqt:.2f}x "
               f"({t_hcqt * 1e3:.2f} ms vs {t_cqt * 1e3:.2f} ms; goal 3x)")
    overhead = t_torch / t_numpy - 1
    ok &= line(overhead <= 0.10, f"PyTorch wrapper overhead over the NumPy call: {overhead * 100:+.1f} % "
               f"({t_torch * 1e3:.2f} ms vs {t_numpy * 1e3:.2f} ms; goal 10 %)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

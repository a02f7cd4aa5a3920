"""Goals of the file pipeline: files on disk in, feature files out, each timing a fresh
process as a user runs it, beside librosa (a black box in the peers' environment) and beside
the floor of merely decoding the same files.

    python bench/goals/files.py --peer-python PATH [--quick]

30 minutes of 44.1 kHz stereo 16-bit noise plus tones (3 minutes with --quick), as WAV and
as FLAC, written into a temporary folder:
- ``velmorand cqt FILE.wav --out DIR`` at least 12 times faster than librosa's load + cqt +
  savez, and within 3 times a process that reads the file as int16;
- the same as FLAC within 1.3 times that decode floor, and at least 3 times librosa;
- ``velmorand.load`` at least 5 times ``librosa.load`` on the WAV, and within 1.2 times the
  decode floor on compressed files (the FLAC, and the longest OGG and MP3 of the corpus).
A batch of 48 files (WAV, FLAC, OGG and MP3 in turn; 22.05, 44.1 and 48 kHz; 30 s to 10 min;
12 files of 10 s to 1 min with --quick), ``velmorand batch cqt`` on all cores:
- at least 0.5 x cores times the throughput of one job on one thread (``--jobs 1`` with
  VELMORAND_THREADS=1: with --jobs 1 alone a file's stages already use the machine);
- within 1.2 times decoding the same files (soundfile, int16) on all cores;
- at least 2.2 times librosa's load + cqt + savez in a ``joblib.Parallel(n_jobs=-1)`` loop.
Each figure is the best of a few runs; the load average is printed beside it. Without the
peer, the librosa goals say so and the others are printed all the same.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import soundfile

CORES = os.cpu_count() or 1
KINDS = (("wav", "WAV", "PCM_16"), ("flac", "FLAC", "PCM_16"), ("ogg", "OGG", "VORBIS"), ("mp3", "MP3", "MPEG_LAYER_III"))
RATES = (22050, 44100, 48000)

PEER_CQT = r"""
import sys, warnings
import numpy as np
import librosa
warnings.simplefilter("ignore")
y, sr = librosa.load(sys.argv[1])
np.savez(sys.argv[2], cqt=np.abs(librosa.cqt(y, sr=sr)))
"""

PEER_LOAD = r"""
import sys, warnings
import librosa
warnings.simplefilter("ignore")
librosa.load(sys.argv[1])
"""

PEER_BATCH = r"""
import os, sys, warnings
import numpy as np
import librosa
from joblib import Parallel, delayed
warnings.simplefilter("ignore")

def one(path, out):
    warnings.simplefilter("ignore")
    y, sr = librosa.load(path)
    np.savez(os.path.join(out, os.path.basename(path) + ".npz"), cqt=np.abs(librosa.cqt(y, sr=sr)))

folder, out = sys.argv[1], sys.argv[2]
paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
Parallel(n_jobs=-1)(delayed(one)(p, out) for p in paths)
"""

READ_INT16 = r"""
import sys
import soundfile
soundfile.read(sys.argv[1], dtype="int16")
"""

READ_ALL_INT16 = r"""
import os, sys
from concurrent.futures import ProcessPoolExecutor
import soundfile

def read(path):
    return soundfile.read(path, dtype="int16")[0].shape[0]

folder = sys.argv[1]
paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
with ProcessPoolExecutor(os.cpu_count()) as pool:
    list(pool.map(read, paths))
"""

VELMORAND_LOAD = r"""
import sys
import velmorand
velmorand.load(sys.argv[1])
"""


def noise_and_tones(start: int, n: int, rate: int, seed: int) -> np.ndarray:
    """Frames ``start`` to ``start + n`` of a (frames, 2) int16 signal: a tone per channel
    (which ones depends on the seed) over noise."""
    rng = np.random.default_rng([seed, start])
    t = (start + np.arange(n)) / rate
    out = np.empty((n, 2), dtype=np.int16)
    for c, freq in enumerate((220.0 * (1 + seed % 5), 329.6 * (1 + seed % 3))):
        y = 0.25 * np.sin(2 * np.pi * freq * t) + 0.1 * rng.standard_normal(n)
        out[:, c] = np.clip(y * 32767, -32768, 32767)
    return out


def write_signal(paths: list[tuple[str, str, str]], seconds: float, rate: int, seed: int) -> None:
    """Writes the signal into each (path, format, subtype) a minute at a time, so that the
    generator stays small whatever the length."""
    sinks = [soundfile.SoundFile(p, "w", rate, 2, subtype, format=fmt) for p, fmt, subtype in paths]
    try:
        total, step = int(seconds * rate), 60 * rate
        for start in range(0, total, step):
            block = noise_and_tones(start, min(step, total - start), rate, seed)
            for sink in sinks:
                # libsndfile's Vorbis encoder crashes on large writes: a few thousand
                # frames at a time.
                for at in range(0, block.shape[0], 8192):
                    sink.write(block[at : at + 8192])
    finally:
        for sink in sinks:
            sink.close()


def _write(spec: tuple[str, float, int, str, str, int]) -> str:
    path, seconds, rate, fmt, subtype, seed = spec
    write_signal([(path, fmt, subtype)], seconds, rate, seed)
    return path


def corpus_specs(folder: str, quick: bool) -> list[tuple[str, float, int, str, str, int]]:
    n, shortest, longest = (12, 10.0, 60.0) if quick else (48, 30.0, 600.0)
    # Lengths spread evenly on a log scale, dealt to the formats in turn, so each format gets
    # short and long files alike.
    lengths = np.geomspace(shortest, longest, n)
    order = np.random.default_rng(5).permutation(n)
    specs = []
    for i in range(n):
        suffix, fmt, subtype = KINDS[i % 4]
        rate = RATES[(i // 4) % 3]
        specs.append((os.path.join(folder, f"f{i:02d}.{suffix}"), float(lengths[order[i]]), rate, fmt, subtype, i))
    return specs


def wall(argv: list[str], repeats: int, env: dict[str, str] | None = None) -> float:
    """Best wall time of a fresh process; raises with its last error line if it fails."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        done = subprocess.run(argv, capture_output=True, text=True, env=env)
        elapsed = time.perf_counter() - t0
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["?"])[-1]
            raise RuntimeError(f"{' '.join(argv[:3])} ... failed: {last}")
        best = min(best, elapsed)
    return best


def load_text() -> str:
    return "load %.1f %.1f %.1f" % os.getloadavg()


def verdict(ok: bool) -> str:
    return "PASS" if ok else "MISS"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true", help="3 minutes and a 12-file corpus")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    minutes = 3 if args.quick else 30
    py = sys.executable

    peer, reason = args.peer_python, None
    if not peer:
        reason = "no --peer-python and PEER_PYTHON unset"
    else:
        probe = subprocess.run([peer, "-c", "import librosa, joblib; print(librosa.__version__)"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            reason = "librosa or joblib not importable in the peers' environment"
        else:
            print(f"librosa {probe.stdout.strip()} (peers' environment)")
    if reason:
        print(f"librosa is absent ({reason}): its goals are printed as MISS (peer missing)")

    with tempfile.TemporaryDirectory(prefix="velmorand-files-") as tmp:
        long_wav, long_flac = os.path.join(tmp, "long.wav"), os.path.join(tmp, "long.flac")
        write_signal([(long_wav, "WAV", "PCM_16"), (long_flac, "FLAC", "PCM_16")], minutes * 60.0, 44100, 1)
        folder = os.path.join(tmp, "corpus")
        os.mkdir(folder)
        specs = corpus_specs(folder, args.quick)
        with ProcessPoolExecutor(CORES) as pool:
            # The longest first, so the encoders finish together.
            list(pool.map(_write, sorted(specs, key=lambda s: -s[1])))
        total_minutes = sum(s[1] for s in specs) / 60
        print(f"files: {minutes} min of 44.1 kHz stereo int16 as WAV and FLAC; a corpus of {len(specs)} "
              f"files, {total_minutes:.0f} min; {CORES} cores; {load_text()}")

        out = os.path.join(tmp, "out")
        ours_cli = [py, "-m", "velmorand", "cqt", "--force", "--no-progress", "--out", out]

        def peer_time(script: str, *argv: str, runs: int = repeats) -> float | None:
            if reason:
                return None
            return wall([peer, "-c", script, *argv], runs)

        # One long file, through the command line.
        for label, path, floor_goal, peer_goal in (("WAV", long_wav, 3.0, 12.0), ("FLAC", long_flac, 1.3, 3.0)):
            ours = wall([*ours_cli, path], repeats)
            floor = wall([py, "-c", READ_INT16, path], repeats)
            theirs = peer_time(PEER_CQT, path, os.path.join(tmp, "peer.npz"))
            ratio = ours / floor
            print(f"{verdict(ratio <= floor_goal)} velmorand cqt {label} ({minutes} min) within {floor_goal:g}x "
                  f"the int16 read: {ours:.2f} s against {floor:.2f} s = {ratio:.2f}x; {load_text()}")
            if theirs is None:
                print(f"MISS velmorand cqt {label} at least {peer_goal:g}x librosa (peer missing: {reason}); "
                      f"ours {ours:.2f} s")
            else:
                print(f"{verdict(theirs / ours >= peer_goal)} velmorand cqt {label} at least {peer_goal:g}x "
                      f"librosa's load + cqt + savez: {ours:.2f} s against {theirs:.2f} s = {theirs / ours:.1f}x; "
                      f"{load_text()}")

        # load: against librosa on the WAV, against the decode floor on compressed files.
        ours = wall([py, "-c", VELMORAND_LOAD, long_wav], repeats)
        theirs = peer_time(PEER_LOAD, long_wav)
        if theirs is None:
            print(f"MISS velmorand.load WAV at least 5x librosa.load (peer missing: {reason}); ours {ours:.2f} s")
        else:
            print(f"{verdict(theirs / ours >= 5)} velmorand.load WAV at least 5x librosa.load: {ours:.2f} s "
                  f"against {theirs:.2f} s = {theirs / ours:.1f}x; {load_text()}")
        longest = {}
        for spec in specs:
            suffix = spec[0].rsplit(".", 1)[1]
            if suffix in ("ogg", "mp3") and spec[1] > longest.get(suffix, (None, 0.0))[1]:
                longest[suffix] = (spec[0], spec[1])
        for label, path in (("FLAC", long_flac), ("OGG", longest["ogg"][0]), ("MP3", longest["mp3"][0])):
            ours = wall([py, "-c", VELMORAND_LOAD, path], repeats)
            floor = wall([py, "-c", READ_INT16, path], repeats)
            seconds = minutes * 60 if label == "FLAC" else [s[1] for s in specs if s[0] == path][0]
            print(f"{verdict(ours / floor <= 1.2)} velmorand.load {label} ({seconds / 60:.1f} min) within 1.2x "
                  f"the int16 read: {ours:.2f} s against {floor:.2f} s = {ours / floor:.2f}x; {load_text()}")

        # The batch.
        batch = [py, "-m", "velmorand", "batch", "cqt", folder, "--force", "--no-progress", "--out", out]
        # The speed-up is over one job on one thread: with --jobs 1 alone a file's pipeline
        # already spreads over the machine (printed too, for the record).
        one_thread = {**os.environ, "VELMORAND_THREADS": "1"}
        one_job = wall([*batch, "--jobs", "1"], 1, env=one_thread)
        one_job_all_threads = wall([*batch, "--jobs", "1"], 1)
        all_cores = wall(batch, repeats)
        decode_all = wall([py, "-c", READ_ALL_INT16, folder], repeats)
        speedup = one_job / all_cores
        print(f"{verdict(speedup >= 0.5 * CORES)} batch of {len(specs)} on all cores at least "
              f"{0.5 * CORES:.1f}x one job on one thread: {all_cores:.2f} s against {one_job:.2f} s = "
              f"{speedup:.1f}x (--jobs 1 on all threads: {one_job_all_threads:.2f} s); {load_text()}")
        print(f"{verdict(all_cores / decode_all <= 1.2)} batch within 1.2x decoding the same files on all cores: "
              f"{all_cores:.2f} s against {decode_all:.2f} s = {all_cores / decode_all:.2f}x; {load_text()}")
        peer_out = os.path.join(tmp, "peer-out")
        os.mkdir(peer_out)
        theirs = peer_time(PEER_BATCH, folder, peer_out, runs=1)
        if theirs is None:
            print(f"MISS batch at least 2.2x librosa's joblib loop (peer missing: {reason}); ours {all_cores:.2f} s")
        else:
            print(f"{verdict(theirs / all_cores >= 2.2)} batch at least 2.2x librosa's joblib loop: "
                  f"{all_cores:.2f} s against {theirs:.2f} s = {theirs / all_cores:.1f}x; {load_text()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

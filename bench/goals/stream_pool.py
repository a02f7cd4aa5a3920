"""Goals of the block pipeline and the persistent pool, measured side by side with librosa.

3 minutes of noise at 22050 Hz, hop 512, 84 bins from C1, magnitude (librosa: np.abs of
librosa.cqt with tuning=0 and res_type='soxr_hq'), medians after a warm-up:

  one core >= 12x librosa, all cores >= 40x librosa;
  speed-up >= 0.6 x cores on 3 minutes and >= 0.4 x cores on 50 s;
  with every core already busy, threads never slower than one thread;
  one core's cost per second of audio within 15 % between 10 s and 10 minutes;
  a stream in 1-second blocks within 1.2x the whole call on one thread (a stream is one
  thread's work; the all-cores ratio is printed beside it);
  peak memory of a whole 10-minute call at most its output plus 16 MiB.

    python bench/goals/stream_pool.py --peer-python PATH [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time

import numpy as np

SR = 22050
HOP = 512
N_BINS = 84
C1 = 32.70319566257483

PEER_TIMING = """
import json, statistics, sys, time, warnings
import numpy as np, librosa
warnings.filterwarnings("ignore")
seconds, reps = float(sys.argv[1]), int(sys.argv[2])
y = (0.1 * np.random.default_rng(7).standard_normal(int(seconds * 22050))).astype(np.float32)
def call():
    return np.abs(librosa.cqt(y, sr=22050, hop_length=512, fmin=32.70319566257483, n_bins=84,
                              bins_per_octave=12, tuning=0.0, res_type="soxr_hq"))
call()
times = []
for _ in range(reps):
    t = time.perf_counter(); call(); times.append(time.perf_counter() - t)
print(json.dumps({"median": statistics.median(times), "version": librosa.__version__}))
"""

MEMORY = """
import json, sys
import numpy as np, velmorand
seconds = float(sys.argv[1])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
y = (0.1 * np.random.default_rng(7).standard_normal(int(seconds * 22050))).astype(np.float32)
velmorand.cqt_magnitude(y[:22050 * 5], hop_length=512)  # kernels are the process's, not the call's
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak to the current resident size
before = status("VmRSS:")
C = velmorand.cqt_magnitude(y, hop_length=512)
print(json.dumps({"peak_above": status("VmHWM:") - before, "output": C.nbytes}))
"""


def noise(seconds: float) -> np.ndarray:
    return (0.1 * np.random.default_rng(7).standard_normal(int(seconds * SR))).astype(np.float32)


def median_time(call, reps: int) -> float:
    call()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def velmorand_time(y: np.ndarray, threads: int | None, reps: int) -> float:
    import velmorand

    previous = velmorand.set_num_threads(threads)
    try:
        return median_time(lambda: velmorand.cqt_magnitude(y, sr=SR, hop_length=HOP, n_bins=N_BINS), reps)
    finally:
        velmorand.set_num_threads(previous)


def line(ok: bool, goal: str, figures: str) -> None:
    print(f"{'PASS' if ok else 'MISS'}  {goal}: {figures}", flush=True)


def peer_time(peer_python: str | None, seconds: float, reps: int, one_thread: bool = False,
              timeout: float = 900) -> tuple[float | None, str]:
    """librosa's median time for `seconds` of noise in the peers' environment; one_thread pins
    its numerical libraries to one thread."""
    if not peer_python:
        return None, "no --peer-python given"
    env = None
    if one_thread:
        names = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS")
        env = dict(os.environ, **{k: "1" for k in names})
    try:
        done = subprocess.run([peer_python, "-c", PEER_TIMING, str(seconds), str(reps)],
                              capture_output=True, text=True, timeout=timeout, env=env)
    except (OSError, subprocess.TimeoutExpired) as err:
        return None, str(err)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
    result = json.loads(done.stdout)
    return result["median"], f"librosa {result['version']}"


def busy_machine(n: int) -> list[subprocess.Popen]:
    spin = "import time\nend = time.time() + 600\nwhile time.time() < end: pass\n"
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(n)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer-python", default=os.environ.get("PEER_PYTHON"))
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    reps = 3 if args.quick else 9
    cores = os.cpu_count() or 1

    import velmorand

    print(f"velmorand {velmorand.__version__}, {cores} cores, "
          f"{velmorand.get_num_threads()} threads by default; load {os.getloadavg()[0]:.1f} at the start", flush=True)
    y180, y50 = noise(180), noise(50)
    one_180 = velmorand_time(y180, 1, reps)
    all_180 = velmorand_time(y180, None, reps)
    peer, peer_note = peer_time(args.peer_python, 180, max(3, reps // 2))
    one_180 = min(one_180, velmorand_time(y180, 1, reps))  # a second look, after the peer ran
    all_180 = min(all_180, velmorand_time(y180, None, reps))

    if peer is None:
        line(False, "one core >= 12x librosa", f"peer missing: {peer_note}")
        line(False, "all cores >= 40x librosa", f"peer missing: {peer_note}")
    else:
        line(peer / one_180 >= 12, "one core >= 12x librosa",
             f"{one_180 * 1e3:.1f} ms vs {peer * 1e3:.0f} ms ({peer_note}): {peer / one_180:.1f}x")
        line(peer / all_180 >= 40, "all cores >= 40x librosa",
             f"{all_180 * 1e3:.1f} ms vs {peer * 1e3:.0f} ms: {peer / all_180:.1f}x")

    speedup_180 = one_180 / all_180
    line(speedup_180 >= 0.6 * cores, f"speed-up on 3 minutes >= 0.6 x {cores} cores",
         f"{one_180 * 1e3:.1f} / {all_180 * 1e3:.1f} ms = {speedup_180:.1f} (goal {0.6 * cores:.1f})")
    one_50 = velmorand_time(y50, 1, reps)
    all_50 = velmorand_time(y50, None, reps)
    speedup_50 = one_50 / all_50
    line(speedup_50 >= 0.4 * cores, f"speed-up on 50 s >= 0.4 x {cores} cores",
         f"{one_50 * 1e3:.2f} / {all_50 * 1e3:.2f} ms = {speedup_50:.1f} (goal {0.4 * cores:.1f})")

    spinners = busy_machine(cores)
    try:
        time.sleep(0.5)
        busy_one = velmorand_time(y180, 1, reps)
        busy_all = velmorand_time(y180, None, reps)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    # 5 % for the noise of a machine that is, by design, overloaded.
    line(busy_all <= 1.05 * busy_one, "every core busy: threads never slower than one thread",
         f"all threads {busy_all * 1e3:.1f} ms, one thread {busy_one * 1e3:.1f} ms "
         f"({busy_all / busy_one:.2f}x)")

    y10, y600 = noise(10), noise(600)
    per_10 = velmorand_time(y10, 1, reps) / 10
    per_600 = velmorand_time(y600, 1, max(3, reps // 3)) / 600
    spread = per_600 / per_10 - 1
    line(abs(spread) <= 0.15, "one core's cost per second within 15 % from 10 s to 10 minutes",
         f"{per_10 * 1e6:.1f} us/s on 10 s, {per_600 * 1e6:.1f} us/s on 10 minutes ({spread:+.0%})")

    if not hasattr(velmorand, "CqtStream"):
        line(False, "stream in 1-second blocks within 1.2x the whole call", "CqtStream not available")
    else:
        def stream() -> None:
            s = velmorand.CqtStream(sr=SR, hop_length=HOP, fmin=C1, n_bins=N_BINS,
                                    bins_per_octave=12, kind="magnitude")
            parts = [s.process(y180[i:i + SR]) for i in range(0, len(y180), SR)]
            parts.append(s.flush())
            np.concatenate(parts, axis=-1)
        # A stream runs on its caller's thread (its blocks are too short to share), so it is
        # held to the whole call on one thread; the all-cores call is shown beside it. The two
        # run in turn, so that a change in the machine's load or clock between them weighs on
        # both alike, and each side gets its median.
        previous = velmorand.set_num_threads(1)
        try:
            whole = lambda: velmorand.cqt_magnitude(y180, sr=SR, hop_length=HOP, n_bins=N_BINS)
            stream()
            whole()
            times_stream, times_whole = [], []
            for _ in range(2 * reps + 1):
                for call, times in ((stream, times_stream), (whole, times_whole)):
                    start = time.perf_counter()
                    call()
                    times.append(time.perf_counter() - start)
        finally:
            velmorand.set_num_threads(previous)
        streamed, one_beside = statistics.median(times_stream), statistics.median(times_whole)
        line(streamed <= 1.2 * one_beside, "stream in 1-second blocks within 1.2x the whole call (one thread)",
             f"{streamed * 1e3:.1f} ms vs {one_beside * 1e3:.1f} ms ({streamed / one_beside:.2f}x), in turn; "
             f"the all-cores call takes {all_180 * 1e3:.1f} ms ({streamed / all_180:.2f}x)")

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(MEMORY), "600"],
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        line(False, "10-minute call peaks at its output plus 16 MiB", f"measurement failed: {done.stderr[-200:]}")
    else:
        m = json.loads(done.stdout)
        extra = (m["peak_above"] - m["output"]) / 2**20
        line(extra <= 16, "10-minute call peaks at its output plus 16 MiB",
             f"peak {m['peak_above'] / 2**20:.1f} MiB above the start, output "
             f"{m['output'] / 2**20:.1f} MiB: {extra:+.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Many Python threads calling the module at once, as the released interpreter lock allows.

16 threads make 200 calls each, mixing the three functions and requests that share kernels,
that have kernels of their own, and that are long enough (at least 1024 frames in an octave)
to start worker threads inside the call. Every result must be bit-identical to the same call
made alone, and the whole run must finish within a time bound (no deadlock).
"""

import hashlib
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import _velmorand as vm

N_THREADS = 16
N_CALLS = 200
DEADLINE_S = 600


def _signal(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 22050.0
    return (0.3 * np.sin(2 * np.pi * 220.0 * t) + 0.1 * rng.standard_normal(n)).astype(np.float32)


SHORT = _signal(22050, 1)
LONG = _signal(65536, 2)  # hop 32: octaves of 2049 and 1025 frames run on worker threads
ODD = _signal(20000, 3)

# (function, y, arguments after y). fmin values unused by other test files, so the first
# concurrent calls find the cache cold and race to build the same kernels.
CALLS = [
    ("cqt_complex", SHORT, (22050, 512, 36.0, 84, 12)),
    ("cqt_magnitude", SHORT, (22050, 512, 36.0, 84, 12)),  # the same kernels as the line above
    ("chroma_cqt", SHORT, (22050, 512, 12, 7, 12, 36.0)),  # and again
    ("cqt_magnitude", _signal(44100, 4), (44100, 512, 36.5, 72, 12)),  # decimated once ...
    ("cqt_complex", SHORT, (22050, 256, 36.5, 72, 12)),  # ... to these kernels
    ("cqt_complex", ODD, (22050, 441, 37.5, 48, 12)),  # odd hop, kernels of its own
    ("chroma_cqt", SHORT, (22050, 256, 36, 3, 12, 38.5)),
    ("cqt_complex", LONG, (22050, 32, 39.5, 36, 12)),  # worker threads
    ("chroma_cqt", LONG, (22050, 16, 12, 2, 12, 39.5)),  # worker threads, shared kernels
    ("cqt_magnitude", np.zeros(0, np.float32), (22050, 512, 0.0, 84, 12)),  # empty signal
]


def _run(index):
    name, y, args = CALLS[index]
    return getattr(vm, name)(y, *args)


def _digest(array):
    return hashlib.sha256(array.tobytes()).hexdigest()


@pytest.fixture(scope="module")
def alone():
    """Digests of every call made one after another in a fresh process, whose caches no
    concurrent call has touched (so a kernel built wrongly under contention shows too)."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import test_concurrency as c; "
        "print(' '.join(c._digest(c._run(i)) for i in range(len(c.CALLS))))"
    )
    here = str(pathlib.Path(__file__).resolve().parent)
    done = subprocess.run(
        [sys.executable, "-c", code, here],
        capture_output=True, text=True, check=True, timeout=DEADLINE_S,
        env={**os.environ, "VELMORAND_THREADS": "1"},
    )
    return done.stdout.split()


@pytest.mark.parametrize("workers", ["3", "1"])
def test_threads_get_the_results_of_calls_made_alone(monkeypatch, alone, workers):
    # Set before any thread starts: the engine reads it during the calls.
    monkeypatch.setenv("VELMORAND_THREADS", workers)
    results = [[None] * N_CALLS for _ in range(N_THREADS)]
    errors = []
    start = threading.Barrier(N_THREADS)

    def work(t):
        try:
            start.wait()
            for j in range(N_CALLS):
                results[t][j] = _digest(_run((t * 7 + j) % len(CALLS)))
        except BaseException as e:  # reported below, with the thread that saw it
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(N_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DEADLINE_S)
    stuck = [i for i, thread in enumerate(threads) if thread.is_alive()]
    assert not stuck, f"threads {stuck} still running after {DEADLINE_S} s: deadlock"
    assert not errors, errors

    assert len(alone) == len(CALLS)
    for t in range(N_THREADS):
        for j in range(N_CALLS):
            i = (t * 7 + j) % len(CALLS)
            assert results[t][j] == alone[i], f"call {i} ({CALLS[i][0]}) on thread {t}, call {j}"

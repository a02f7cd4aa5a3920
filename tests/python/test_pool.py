"""The engine's persistent pool and the calls around it, as a Python program meets them: thread
controls (set_num_threads, threadpoolctl, VELMORAND_THREADS written by other threads),
batches that share the engine's threads, fork while other threads are inside the engine, exit
while daemon threads are inside it, and Ctrl-C in the middle of a call.

Whatever depends on the process's threads or signals runs in a fresh interpreter of its own.
"""

import hashlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _velmorand
import velmorand

DEADLINE_S = 300


def _run(code, env=None, timeout=DEADLINE_S):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.pop("VELMORAND_THREADS", None)
    full_env.update(env or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


def _signal(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def _digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


# Counting the process's threads: the pool starts its threads on first need and keeps them,
# so the growth of the count over a call shows how many engine threads the call used.
THREAD_COUNT = """
import os
def n_threads():
    return len(os.listdir("/proc/self/task"))
"""


# ---------------------------------------------------------------------------------------------
# Thread controls.


@pytest.mark.parametrize(
    ("value", "error"),
    [(0, ValueError), (-3, ValueError), (2.0, TypeError), ("4", TypeError), (True, TypeError)],
)
def test_set_num_threads_refuses_what_is_not_a_count(value, error):
    with pytest.raises(error, match="n must"):
        velmorand.set_num_threads(value)


def test_set_num_threads_wins_over_the_environment_until_removed():
    code = """
    import os, velmorand
    os.environ["VELMORAND_THREADS"] = "3"
    print(velmorand.get_num_threads())
    print(velmorand.set_num_threads(5), velmorand.get_num_threads())
    print(velmorand.set_num_threads(None), velmorand.get_num_threads())
    os.environ["VELMORAND_THREADS"] = "0"
    print(velmorand.get_num_threads())  # not a usable count: still at least one thread
    """
    rc, out, err = _run(code)
    assert rc == 0, err
    assert out.split("\n")[:4] == ["3", "None 5", "5 3", "1"]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_thread_limits_reach_both_modules():
    # threadpool_limits(1) and set_num_threads(1) each keep a long call on its calling thread,
    # for velmorand and for the bare module alike; without a limit the pool starts threads.
    code = THREAD_COUNT + textwrap.dedent("""
    import numpy as np, threadpoolctl, _velmorand, velmorand
    y = np.random.default_rng(0).standard_normal(22050 * 60).astype(np.float32)
    info = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "velmorand"]
    print(len(info), info[0]["num_threads"] == velmorand.get_num_threads())
    before = n_threads()
    with threadpoolctl.threadpool_limits(1):
        print(velmorand.get_num_threads())
        velmorand.cqt_magnitude(y, hop_length=64)
        _velmorand.cqt_complex(y, 22050.0, 64, 0.0, 84, 12)
    print(n_threads() - before)
    velmorand.set_num_threads(1)
    _velmorand.chroma_cqt(y, 22050.0, 64, 12, 7, 12, 0.0)
    print(n_threads() - before)
    velmorand.set_num_threads(None)
    velmorand.cqt_magnitude(y, hop_length=64)
    print(n_threads() - before)
    """)
    rc, out, err = _run(code, env={"VELMORAND_THREADS": "6"})
    assert rc == 0, err
    lines = out.split("\n")
    assert lines[:4] == ["1 True", "1", "0", "0"]
    # The limit removed: VELMORAND_THREADS applies again, six threads at work, the calling
    # thread among them.
    assert int(lines[4]) == 5


@pytest.mark.parametrize("first", ["_velmorand", "velmorand"])
def test_both_modules_reach_one_engine(first):
    # One pool and one kernel cache, whichever module is imported first: the workers and the
    # kernels the bare module's calls start and build are the package's, and the package's
    # same request builds nothing more.
    code = f"import {first}\n" + textwrap.dedent("""
    import numpy as np, _velmorand, velmorand
    from velmorand import _core
    y = np.random.default_rng(0).standard_normal(22050 * 20).astype(np.float32)
    velmorand.set_num_threads(1)
    _velmorand.cqt_magnitude(y, 22050.0, 64, 0.0, 84, 12)
    print(_core.pool_thread_count(), velmorand.kernel_cache_info()["builds"])
    velmorand.set_num_threads(4)
    _velmorand.cqt_magnitude(y, 22050.0, 64, 0.0, 84, 12)
    print(_core.pool_thread_count(), velmorand.kernel_cache_info()["builds"])
    bare = _velmorand.cqt_complex(y, 22050.0, 64, 0.0, 84, 12)
    package = velmorand.cqt(y, sr=22050, hop_length=64, n_bins=84, bins_per_octave=12)
    info = velmorand.kernel_cache_info()
    print(_core.pool_thread_count(), info["builds"], info["entries"])
    print(np.array_equal(bare, package))
    """)
    rc, out, err = _run(code)
    assert rc == 0, err
    # The limit of 1 keeps the bare call on its own thread; 4 starts three workers.
    assert out.split("\n")[:4] == ["0 7", "3 7", "3 7 7", "True"]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
# pool_threads: the workers started; the calling thread is the budget's last one, so a batch
# never starts more threads than the budget whatever its signals and n_jobs.
@pytest.mark.parametrize(("n_signals", "budget", "n_jobs", "pool_threads"), [
    (8, 4, None, 3),  # more signals than threads: a signal for each thread at a time
    (2, 8, None, 7),  # fewer: ranges of frames of both signals on every thread
    (3, 8, 1, 7),     # one at a time, with the whole budget
])
def test_batches_share_the_engine_budget(n_signals, budget, n_jobs, pool_threads):
    code = THREAD_COUNT + textwrap.dedent(f"""
    import numpy as np, velmorand
    velmorand.set_num_threads({budget})
    y = np.random.default_rng(0).standard_normal(({n_signals}, 22050 * 60)).astype(np.float32)
    before = n_threads()
    C = velmorand.cqt_magnitude(y, hop_length=64, n_jobs={n_jobs})
    print(n_threads() - before)
    ok = all((C[i] == velmorand.cqt_magnitude(y[i], hop_length=64)).all() for i in range(len(y)))
    print(ok)
    """)
    rc, out, err = _run(code)
    assert rc == 0, err
    assert out.split("\n")[:2] == [str(pool_threads), "True"]


def test_environment_written_by_another_thread_during_calls():
    # One thread rewrites VELMORAND_THREADS as fast as it can while eight others run
    # transforms, single signals and batches: every result equals the reference.
    y = _signal(22050 * 8, 4)
    batch = np.stack([y, y[::-1].copy()])
    reference = velmorand.cqt(y, hop_length=32)
    reference_batch = velmorand.cqt_magnitude(batch, hop_length=64)
    stop = threading.Event()

    def writer():
        values = ["1", "2", "7", "16", "abc", "", "-1", "24"]
        i = 0
        while not stop.is_set():
            os.environ["VELMORAND_THREADS"] = values[i % len(values)]
            i += 1
        del os.environ["VELMORAND_THREADS"]

    def caller(k):
        for _ in range(6):
            if k % 2:
                assert (velmorand.cqt(y, hop_length=32) == reference).all()
            else:
                assert (velmorand.cqt_magnitude(batch, hop_length=64) == reference_batch).all()

    saved = os.environ.get("VELMORAND_THREADS")
    w = threading.Thread(target=writer)
    w.start()
    try:
        with ThreadPoolExecutor(8) as pool:
            for f in [pool.submit(caller, k) for k in range(8)]:
                f.result(timeout=DEADLINE_S)
    finally:
        stop.set()
        w.join()
        if saved is not None:
            os.environ["VELMORAND_THREADS"] = saved


# ---------------------------------------------------------------------------------------------
# fork, exit and Ctrl-C.


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="GCC's AddressSanitizer allocator can stay locked in a child forked while other threads allocate")
def test_fork_children_finish_while_threads_are_inside_the_engine():
    code = """
    import hashlib, multiprocessing, threading, warnings
    import numpy as np, _velmorand, velmorand
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads: the point here

    y = np.random.default_rng(1).standard_normal(22050 * 20).astype(np.float32)
    stop = threading.Event()
    def busy(k):
        i = 0
        while not stop.is_set():
            # fresh kernels now and then: builds are in progress at some forks
            _velmorand.cqt_complex(y, 22050.0, 16 if k % 2 else 256, 30.0 + 0.01 * (k * 100 + i % 40), 60, 12)
            i += 1
    threads = [threading.Thread(target=busy, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()

    def child(queue):
        queue.put(hashlib.sha256(velmorand.cqt_magnitude(y, hop_length=32, fmin=35.5).tobytes()).hexdigest())

    expected = hashlib.sha256(velmorand.cqt_magnitude(y, hop_length=32, fmin=35.5).tobytes()).hexdigest()
    context = multiprocessing.get_context("fork")
    results = []
    for k in range(12):
        queue = context.Queue()
        p = context.Process(target=child, args=(queue,))
        p.start()
        p.join(60)
        if p.is_alive():
            p.kill()
            results.append("hung")
        else:
            results.append(queue.get() == expected if p.exitcode == 0 else f"exit {p.exitcode}")
    # A plain fork whose child ends the normal way, through the interpreter's exit: it must
    # not wait for the calls its parent's threads had in flight.
    import os, sys, time
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        velmorand.cqt_magnitude(y[:22050], hop_length=512)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    results.append(os.waitstatus_to_exitcode(status) == 0 and time.perf_counter() - start < 5)
    stop.set()
    for t in threads:
        t.join()
    print(results)
    """
    rc, out, err = _run(code)
    assert rc == 0, err
    assert out.strip() == str([True] * 13)


def test_exit_is_clean_while_daemon_threads_are_inside_the_engine():
    code = """
    import threading, time
    import numpy as np, _velmorand, velmorand
    y = np.random.default_rng(0).standard_normal(22050 * 60).astype(np.float32)
    calls = [
        lambda: _velmorand.cqt_magnitude(y, 22050.0, 64, 0.0, 84, 12),
        lambda: _velmorand.cqt_complex(y[: 22050 * 5], 22050.0, 512, 0.0, 84, 12),
        lambda: velmorand.chroma_cqt(y, hop_length=128),
        lambda: velmorand.cqt(y, hop_length=256, fmin=100.0, n_bins=1200, bins_per_octave=240),
    ]
    def work(call):
        while True:
            call()
    for call in calls:
        threading.Thread(target=work, args=(call,), daemon=True).start()
    time.sleep(0.3)
    """
    # Twenty runs, five at a time.
    outcomes = []
    for _ in range(4):
        procs = [
            subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(5)
        ]
        for p in procs:
            _, err = p.communicate(timeout=DEADLINE_S)
            outcomes.append((p.returncode, err.strip()[-200:]))
    assert outcomes == [(0, "")] * 20


INTERRUPTED_CALL = """
import sys, time, hashlib
import numpy as np, _velmorand, velmorand
y = np.random.default_rng(2).standard_normal(22050 * 30).astype(np.float32)
# Long kernels (1200 bins per octave, fmin 100 Hz): a cold call takes seconds.
args = dict(sr=22050, hop_length=512, fmin=100.0, n_bins=7200, bins_per_octave=1200)
def call(y):
    if sys.argv[1] == "bare":
        return _velmorand.cqt_magnitude(y, 22050.0, 512, 100.0, 7200, 1200)
    if sys.argv[1] == "batch":  # signals on worker threads, the interrupt in the caller
        return velmorand.cqt_magnitude(np.stack([y, y[::-1]]), **args, n_jobs=2)[0]
    return velmorand.cqt_magnitude(y, **args)
if sys.argv[2] == "fresh":
    print(hashlib.sha256(call(y[:22050 * 3]).tobytes()).hexdigest())
    sys.exit()
print("ready", flush=True)
start = time.perf_counter()
try:
    call(y)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# Whatever the interrupted call left in the caches gives the same numbers as a fresh process.
print(hashlib.sha256(call(y[:22050 * 3]).tobytes()).hexdigest(), flush=True)
"""


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("module", ["bare", "package", "batch"])
def test_ctrl_c_stops_a_call_and_raises_keyboard_interrupt(module, threads):
    env = dict(os.environ, VELMORAND_THREADS=threads)
    p = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CALL, module, "interrupt"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        assert p.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # well inside the call's kernel builds
        sent = time.perf_counter()
        p.send_signal(signal.SIGINT)
        outcome = p.stdout.readline().strip()
        latency = time.perf_counter() - sent
        after, err = p.communicate(timeout=DEADLINE_S)
    finally:
        p.kill()
    assert (outcome, p.returncode) == ("interrupted", 0), err
    # Half a second is the aim; the bound leaves a loaded machine room and stays far below the
    # seconds the call would have run.
    assert latency < 2.0, f"KeyboardInterrupt came {latency:.3f} s after SIGINT"
    fresh = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CALL, module, "fresh"],
        capture_output=True, text=True, env=env, timeout=DEADLINE_S,
    )
    assert fresh.returncode == 0, fresh.stderr
    assert after.strip() == fresh.stdout.strip()


def test_every_binding_releases_the_lock_through_run_engine():
    # Releasing the interpreter lock any other way brings back the abort at exit and the
    # Ctrl-C that waits for the engine: every entry point of both modules goes through
    # run_engine (src/bindings/engine_call.h).
    root = pathlib.Path(__file__).resolve().parents[2] / "src" / "bindings"
    if not root.is_dir():
        pytest.skip("needs the source tree")
    offenders = [
        str(path.relative_to(root))
        for path in sorted(root.rglob("*.cpp"))
        if path.name != "engine_call.cpp"
        and any(word in path.read_text() for word in ("gil_scoped_release", "Py_BEGIN_ALLOW_THREADS", "PyEval_SaveThread"))
    ]
    assert offenders == []


def test_waking_ahead_starts_no_thread_and_changes_no_result():
    # The package wakes parked workers before a transform's checks: the wake alone starts no
    # thread (none before the first fan-out, no more than the pool holds after it), reads
    # nonsense counts as nothing to wake, and the transform that follows at once, or after the
    # woken workers have parked again, gives the same values.
    rc, out, err = _run("""
    import time
    import numpy as np, velmorand
    from velmorand import _core
    y = np.random.default_rng(1).standard_normal(22050 * 20).astype(np.float32)
    _core.wake_threads(1, y.size, 64)
    for counts in ((0, 0, 0), (-1, -5, -7), (3, 2**62, 1), (1, 100, 10**9)):
        _core.wake_threads(*counts)
    print(_core.pool_thread_count())
    velmorand.set_num_threads(3)
    first = velmorand.cqt(y, hop_length=64)
    velmorand.set_num_threads(8)
    _core.wake_threads(1, y.size, 64)
    print(_core.pool_thread_count())
    same = [np.array_equal(first, velmorand.cqt(y, hop_length=64))]
    time.sleep(0.01)
    _core.wake_threads(4, y.size, 64)
    time.sleep(0.01)
    same.append(np.array_equal(first, velmorand.cqt(y, hop_length=64)))
    print(same)
    """)
    assert rc == 0, err
    assert out.split("\n")[:3] == ["0", "2", "[True, True]"]

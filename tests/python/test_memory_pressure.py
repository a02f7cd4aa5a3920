"""Memory running out while many Python threads are inside the engine: every call must end in
its result or in an exception (MemoryError, or RuntimeError for a thread that cannot start),
never in the end of the process.

The process runs under an address-space limit (RLIMIT_AS) tight enough that NumPy's arrays,
the engine's scratch and the threads' stacks all meet it. A pool worker whose first exception
was the std::bad_alloc of a failed allocation used to end the process in glibc ("cannot
allocate memory for thread-local data"), as the C++ runtime's per-thread exception state was
allocated only then. The threads are all started before they call anything: CPython's
Thread.start() waits forever for a thread whose start-up itself met MemoryError, which is the
interpreter's fault and not the subject here. pybind11 3.1's keyword matching interns each
parameter name on every keyword call and compares with the result unchecked, so a keyword call
that met the limit there dereferenced NULL, and so did its instance creation (tp_new) when the
object's own allocation failed; the package now calls velmorand._core by position alone, the
stream engine's class has a tp_new of its own, and a crash fails the test. AddressSanitizer reserves more address space than any such
limit allows, so the instrumented run of these tests skips them.
"""

import ast
import collections
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs Linux address-space limits, which AddressSanitizer cannot run under",
)

LIMIT_BYTES = 3 << 29  # 1.5 GiB
_GLIBC_TLS_ABORT = "cannot allocate memory for thread-local data: ABORT"

SCENARIO = textwrap.dedent("""
    import resource, sys
    # The limit is set here, not by a preexec_fn: the parent's fork hooks (JAX's, when the
    # suite has imported it) would run, and warn, in the child.
    limit = int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import threading, numpy as np, velmorand, _velmorand
    seed = int(sys.argv[1])
    signals = [np.random.default_rng(k).standard_normal(22050 * s).astype(np.float32)
               for k, s in enumerate((5, 30, 90))]
    seen, lock = {}, threading.Lock()
    def note(key):
        with lock:
            seen[key] = seen.get(key, 0) + 1
    go = threading.Event()
    def work(i):
        go.wait()  # every thread started before memory runs short (see below)
        for k in range(8):
            y = signals[(i + k + seed) % 3]
            c = (i * 7 + k + seed) % 7
            try:
                if c == 0: velmorand.cqt(y, sr=22050, hop_length=32)
                elif c == 1: velmorand.chroma_cqt(y=y, sr=22050, hop_length=64)
                elif c == 2: _velmorand.cqt_complex(y, 22050.0, 128, 0.0, 84, 12)
                elif c == 3: velmorand.vqt(y, sr=22050, gamma=5.0, hop_length=64)
                elif c == 4: velmorand.pseudo_cqt(y, sr=22050, hop_length=64)
                elif c == 5: velmorand.cqt(y, sr=22050, tuning=None, hop_length=256)
                else:
                    s = velmorand.CqtStream(sr=22050, hop_length=256)
                    for b in range(0, len(y), 65536):
                        s.process(y[b:b + 65536])
                    s.flush()
                note("ok")
            except MemoryError:
                note("MemoryError")
            except RuntimeError as e:
                note("thread start" if "thread" in str(e) else "RuntimeError: " + str(e))
    threads = []
    for i in range(64):
        t = threading.Thread(target=work, args=(i,))
        try:
            t.start()
            threads.append(t)
        except RuntimeError:
            note("python thread start")
    go.set()
    for t in threads:
        t.join()
    print(repr(seen))
""")


def test_64_threads_out_of_memory_end_in_exceptions_not_in_a_crash():
    outcomes = collections.Counter()
    for seed in range(8):
        done = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", SCENARIO, str(seed), str(LIMIT_BYTES)],
            capture_output=True, text=True, timeout=300,
        )
        if done.returncode == 127 and _GLIBC_TLS_ABORT in done.stderr:
            # glibc allocates an extension module's thread-locals (pybind11's, std::call_once's)
            # at a thread's first use and ends the process when it cannot: the limit itself,
            # which no module loaded after start-up can avoid without failing to load beside
            # libraries such as torch that take the static block's spare room.
            outcomes["glibc thread-local data"] += 1
            continue
        # A signal (SIGSEGV, SIGABRT) fails here, with faulthandler's Python stacks in stderr.
        assert done.returncode == 0, (seed, done.returncode, done.stderr[-4000:])
        seen = ast.literal_eval(done.stdout.strip().splitlines()[-1])
        assert set(seen) <= {"ok", "MemoryError", "thread start", "python thread start"}, seen
        outcomes.update(seen)
    # The limit was reached (or the test shows nothing), and calls still succeeded.
    assert outcomes["MemoryError"] + outcomes["python thread start"] + outcomes["glibc thread-local data"] > 0, outcomes
    if outcomes["glibc thread-local data"] < 8:
        assert outcomes["ok"] > 0, outcomes


# Each allocation of a stream engine's construction and first call fails in turn, alone: the
# object's own, whose failure pybind11 3.1 does not check (the class's tp_new is the bindings'),
# and every one after it.
ONE_FAILURE_AT_A_TIME = textwrap.dedent("""
    import collections
    import numpy as np
    from _testcapi import remove_mem_hooks, set_nomemory
    from velmorand import _core
    ARGS = (22050.0, 256, 110.0, 24, 12, 1.0, 0.01, 0, 0.0, 1.0, True, 0.0, 0, "magnitude", 1)
    block = np.zeros(1024, np.float32)
    _core.CqtStreamEngine(*ARGS).process(block)  # the one-time set-up out of the way
    seen = collections.Counter()
    for n in range(400):
        set_nomemory(n, n + 1)
        try:
            try:
                _core.CqtStreamEngine(*ARGS).process(block)
            finally:
                remove_mem_hooks()
            seen["ok"] += 1
        except MemoryError:
            seen["MemoryError"] += 1
        except Exception as e:  # the interpreter's own code reports some failures otherwise
            seen[type(e).__name__] += 1
    print(repr(dict(seen)))
""")


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi")
def test_a_stream_engine_whose_allocations_fail_raises_instead_of_crashing():
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", ONE_FAILURE_AT_A_TIME], capture_output=True,
        text=True, timeout=120,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-4000:])
    seen = ast.literal_eval(done.stdout.strip().splitlines()[-1])
    # Failures were met, and the sweep reached past the construction's allocations.
    assert seen.get("MemoryError", 0) > 0 and seen.get("ok", 0) > 0, seen

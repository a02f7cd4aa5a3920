"""Fuzzed use of the inverses, icqt and griffinlim_cqt: coefficients of every floating-point
dtype at the edges of their range (huge, tiny, subnormal, zero, NaN, infinite), any shape and
memory layout, and transform parameters that differ from those of the forward call that
made C.

Every call runs in a worker process under an address-space limit and a deadline, so that a
crash or a hang is a failing example rather than a lost test run. A call must return a finite
array of the promised shape and dtype, or raise TypeError, ValueError or MemoryError with a
message. VELMORAND_FUZZ_EXAMPLES sets the examples per test (default 300, a third of them for
the slower Griffin-Lim).
"""

from __future__ import annotations

import os
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st

N_EXAMPLES = int(os.environ.get("VELMORAND_FUZZ_EXAMPLES", "300"))
CALL_DEADLINE_S = 60.0
MEMORY_LIMIT = 4 << 30

WORKER = textwrap.dedent(
    """
    import os, pickle, struct, sys, warnings
    warnings.simplefilter("ignore")
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1])))
    import numpy as np
    import velmorand
    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = requests.read(8)
        if len(header) < 8:
            break
        name, C, forward, kwargs = pickle.loads(requests.read(struct.unpack("<Q", header)[0]))
        try:
            if forward is not None:
                y = np.random.default_rng(0).standard_normal(forward.pop("n")).astype(np.float32)
                C = velmorand.cqt(y, **forward)
                if name == "griffinlim_cqt":
                    C = np.abs(C)
            reply = ("ok", getattr(velmorand, name)(C, **kwargs), C.shape[:-1] + (C.shape[-1],))
        except BaseException as e:
            reply = ("raised", type(e).__name__, str(e))
        data = pickle.dumps(reply)
        replies.write(struct.pack("<Q", len(data)) + data)
        replies.flush()
    """
)


class Worker:
    def __init__(self) -> None:
        self.process: subprocess.Popen | None = None

    def call(self, name, C, forward, kwargs):
        if self.process is None or self.process.poll() is not None:
            self._drop()
            self.process = subprocess.Popen(
                [sys.executable, "-c", WORKER, str(MEMORY_LIMIT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            )  # fmt: skip
        data = pickle.dumps((name, C, forward, kwargs))
        self.process.stdin.write(struct.pack("<Q", len(data)) + data)
        self.process.stdin.flush()
        import select

        ready, _, _ = select.select([self.process.stdout], [], [], CALL_DEADLINE_S)
        if not ready:
            self.process.kill()
            self._drop()
            raise AssertionError(f"{name} did not return within {CALL_DEADLINE_S} s")
        header = self.process.stdout.read(8)
        if len(header) < 8:
            code = self.process.wait()
            self._drop()
            raise AssertionError(f"{name} killed its process (exit status {code})")
        return pickle.loads(self.process.stdout.read(struct.unpack("<Q", header)[0]))

    def _drop(self) -> None:
        if self.process is not None:
            for pipe in (self.process.stdin, self.process.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass  # a pipe to a process that died
            self.process.wait(timeout=30)
        self.process = None

    def close(self) -> None:
        self._drop()


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()


FLOAT_TYPES = [np.float16, np.float32, np.float64, np.complex64, np.complex128]


@st.composite
def coefficient_arrays(draw, magnitude: bool):
    """C of a floating dtype (or a few that must be refused), any small shape, values at the
    edges of the dtype's range, C-ordered, Fortran-ordered or strided."""
    refused = draw(st.integers(0, 9)) == 0
    dtype = np.dtype(draw(st.sampled_from([np.int16, np.bool_] if refused else FLOAT_TYPES)))
    lead = tuple(draw(st.lists(st.integers(0, 2), max_size=2)))
    n_bins = draw(st.one_of(st.integers(0, 1), st.integers(2, 30), st.integers(2, 30)))
    n_frames = draw(st.integers(0, 10))
    shape = lead + (n_bins, n_frames)
    if dtype.kind not in "fc":
        return np.zeros(shape, dtype)
    info = np.finfo(dtype)
    scale = draw(st.sampled_from([1.0, float(info.max) / 4, float(info.tiny), float(info.tiny) * 2**-3, 0.0, 1e-3]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = rng.standard_normal(shape) * scale
    if dtype.kind == "c":
        values = values + 1j * rng.standard_normal(shape) * scale
    if magnitude and draw(st.booleans()):
        values = np.abs(values)
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        array = values.astype(dtype)
    if array.size and draw(st.integers(0, 9)) == 0:
        array.flat[draw(st.integers(0, array.size - 1))] = draw(st.sampled_from([np.nan, np.inf, -np.inf]))
    layout = draw(st.sampled_from(["C", "F", "strided"]))
    if layout == "F":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim and array.shape[-1]:
        wide = np.zeros(shape[:-1] + (2 * shape[-1],), dtype)
        wide[..., ::2] = array
        array = wide[..., ::2]
    return array


@st.composite
def inverse_parameters(draw, name: str):
    """Parameters of an inverse, usually sound (so the engine is reached), sometimes not."""
    kw = {}
    if draw(st.booleans()):
        kw["sr"] = draw(st.sampled_from([8000.0, 16000.0, 22050.0, 44100.0, 0.0, -1.0]))
    kw["hop_length"] = draw(st.sampled_from([1, 32, 64, 100, 128, 441, 512, 0]))
    if draw(st.booleans()):
        kw["fmin"] = draw(st.sampled_from([None, 27.5, 55.0, 110.0, 440.0, "A1", 0.0, -5.0, float("nan")]))
    if draw(st.booleans()):
        kw["bins_per_octave"] = draw(st.sampled_from([1, 3, 12, 24, 36]))
    if draw(st.booleans()):
        kw["tuning"] = draw(st.sampled_from([0.0, 0.25, -0.5, float("inf")]))
    if draw(st.booleans()):
        kw["filter_scale"] = draw(st.sampled_from([0.5, 1.0, 1.5, 0.01, 0.0]))
    if draw(st.booleans()):
        kw["norm"] = draw(st.sampled_from([1, 2, np.inf, None, -1]))
    if draw(st.booleans()):
        kw["window"] = draw(st.sampled_from(["hann", "hamming", ("kaiser", 6.0), "flattop", "no-such-window"]))
    if draw(st.booleans()):
        kw["length"] = draw(st.sampled_from([None, 0, 1, 777, 3000, -1]))
    if draw(st.booleans()):
        kw["dtype"] = draw(st.sampled_from([None, np.float32, np.float64, np.int32, np.complex64]))
    if draw(st.booleans()):
        kw["res_type"] = draw(st.sampled_from(["soxr_hq", "polyphase", None, "best"]))
    if name == "icqt":
        kw["n_iter"] = draw(st.integers(1, 3))
        if draw(st.booleans()):
            kw["tol"] = draw(st.sampled_from([0.0, 1e-6, 1e-2, -1.0]))
    else:
        kw["n_iter"] = draw(st.integers(1, 2))
        kw["rng"] = draw(st.sampled_from([0, 1, None]))
        if draw(st.booleans()):
            kw["momentum"] = draw(st.sampled_from([0.0, 0.5, 0.99, -1.0]))
        if draw(st.booleans()):
            kw["init"] = draw(st.sampled_from(["random", None, "zeros"]))
    return kw


def _check_reply(name, C_shape, kwargs, reply):
    note(f"{name} C shape {C_shape} {kwargs} -> {reply[0]} {reply[1] if reply[0] == 'raised' else ''}")
    if reply[0] == "raised":
        _, error, message = reply
        event(f"{error}: {message.split(',')[0][:40]}")
        assert error in {"TypeError", "ValueError", "MemoryError"}, (error, message)
        assert message, error
        return
    _, result, shape = reply
    event("returned")
    hop = kwargs["hop_length"]
    length = kwargs.get("length")
    expected = (shape[-1] - 1) * hop if length is None else length
    assert result.shape == tuple(shape[:-2]) + (expected,), (result.shape, shape, kwargs)
    wanted = kwargs.get("dtype") or np.float64
    assert result.dtype == np.dtype(wanted)
    assert np.isfinite(result).all()


FUZZ = dict(deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@pytest.mark.parametrize("name", ["icqt", "griffinlim_cqt"])
def test_inverse_of_any_array_returns_or_refuses_cleanly(worker, name):
    magnitude = name == "griffinlim_cqt"

    @settings(max_examples=N_EXAMPLES if not magnitude else max(1, N_EXAMPLES // 3), **FUZZ)
    @given(C=coefficient_arrays(magnitude), kwargs=inverse_parameters(name))
    def run(C, kwargs):
        _check_reply(name, C.shape, kwargs, worker.call(name, C, None, kwargs))

    run()


@st.composite
def forward_parameters(draw):
    kw = dict(n=draw(st.sampled_from([0, 1, 2000, 8192])))
    kw["hop_length"] = draw(st.sampled_from([64, 128, 441, 512]))
    kw["fmin"] = draw(st.sampled_from([None, 55.0, 110.0]))
    kw["bins_per_octave"] = draw(st.sampled_from([12, 24]))
    kw["n_bins"] = draw(st.integers(2, 48))
    if draw(st.booleans()):
        kw["window"] = draw(st.sampled_from(["hamming", ("kaiser", 8.0)]))
    return kw


@pytest.mark.parametrize("name", ["icqt", "griffinlim_cqt"])
def test_inverse_with_parameters_unlike_the_forward_call(worker, name):
    # C from one request, inverted as if from another (another hop, fmin, resolution, window):
    # a least-squares answer to a different question, but finite, of the promised shape.
    @settings(max_examples=max(1, N_EXAMPLES // 3), **FUZZ)
    @given(forward=forward_parameters(), kwargs=inverse_parameters(name))
    def run(forward, kwargs):
        reply = worker.call(name, None, dict(forward), kwargs)
        if reply[0] == "ok":
            _check_reply(name, reply[2], kwargs, reply)
        else:
            _check_reply(name, None, kwargs, reply)

    run()

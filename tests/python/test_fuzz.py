"""Fuzzed arguments: every function called with values of every type and size near every limit.

Each call must return an array of the shape and dtype the frame-count rule gives, equal to the
call with the same arguments converted by hand, or raise TypeError, ValueError or MemoryError
with a message. The calls run in a worker process with a deadline, so a crash or a hang is
reported as a failing example instead of taking the test run down.

VELMORAND_FUZZ_EXAMPLES sets the examples per test (default 1000: about 30 s for the three;
the long run is VELMORAND_FUZZ_EXAMPLES=100000).
"""

import math
import os
import pickle
import select
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

DEFAULT_FMIN = 32.70319566257483
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)
N_EXAMPLES = int(os.environ.get("VELMORAND_FUZZ_EXAMPLES", "1000"))
CALL_DEADLINE_S = 120.0  # generous: sanitizer builds are slow; a fast build takes milliseconds
WORKER_CALLS = 4000  # calls before a fresh worker, so the kernel cache stays small
# Work above this (rows x FFT size summed over octaves, plus frames x FFT size) is skipped: the
# engine accepts such requests, but they take seconds and gigabytes, not a test's milliseconds.
WORK_BUDGET = 2.0e7

# --- the worker process ---------------------------------------------------------------------

WORKER_SOURCE = textwrap.dedent(
    """
    import os, pickle, struct, sys, warnings
    warnings.simplefilter("ignore")  # complex-to-real casts and the like warn; not under test
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        import resource
        # A request the engine accepts may still want more memory than the machine has: make
        # it fail as MemoryError instead of bringing in the out-of-memory killer.
        limit = 8 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import _velmorand
    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = requests.read(8)
        if len(header) < 8:
            break
        name, args, kwargs = pickle.loads(requests.read(struct.unpack("<Q", header)[0]))
        try:
            result = getattr(_velmorand, name)(*args, **kwargs)
            # Ownership does not survive pickling: report the flags as seen here.
            flags = getattr(result, "flags", None)
            owns = bool(flags is not None and flags.c_contiguous and flags.owndata and flags.writeable)
            reply = ("ok", result, owns)
        except BaseException as e:
            reply = ("raised", type(e).__name__, str(e))
        data = pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL)
        replies.write(struct.pack("<Q", len(data)) + data)
        replies.flush()
    """
)


class WorkerDied(Exception):
    pass


class Worker:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER_SOURCE], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self.n_calls = 0

    def call(self, name, args, kwargs):
        """("ok", array) or ("raised", type name, message); raises WorkerDied or TimeoutError."""
        data = pickle.dumps((name, args, kwargs), protocol=pickle.HIGHEST_PROTOCOL)
        self.n_calls += 1
        try:
            self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise WorkerDied(self._death()) from None
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], CALL_DEADLINE_S)
        if not ready:
            self.proc.kill()
            self.close()
            raise TimeoutError(f"{name} still running after {CALL_DEADLINE_S} s")
        header = self.proc.stdout.read(8)
        if len(header) < 8:
            raise WorkerDied(self._death())
        return pickle.loads(self.proc.stdout.read(struct.unpack("<Q", header)[0]))

    def _death(self):
        code = self.proc.wait()
        self.close()
        return f"worker died with exit code {code}" + (f" (signal {-code})" if code < 0 else "")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if not pipe.closed:
                pipe.close()


@pytest.fixture(scope="module")
def worker_pool():
    holder = {"worker": Worker()}
    yield holder
    holder["worker"].close()


def run(pool, name, args, kwargs=None):
    worker = pool["worker"]
    if worker.n_calls >= WORKER_CALLS or worker.proc.poll() is not None:
        worker.close()
        worker = pool["worker"] = Worker()
    try:
        return worker.call(name, args, kwargs or {})
    except (WorkerDied, TimeoutError):
        pool["worker"] = Worker()  # the next example gets a live worker
        raise


# --- what a clean call must give ------------------------------------------------------------

CLEAN, REJECT, UNSURE = "clean", "reject", "unsure"


def classify_int(v):
    """How the binding converts v for an int parameter: (CLEAN, int), (REJECT, None), or
    (UNSURE, the value int() gives or None) where its conversion is NumPy's business."""
    if isinstance(v, bool):
        return CLEAN, int(v)
    if isinstance(v, (int, np.integer)):
        i = int(v)
        return (CLEAN, i) if INT32_MIN <= i <= INT32_MAX else (REJECT, None)
    if isinstance(v, (float, str, bytes, type(None), list, tuple, dict, complex)):
        # Never an int: floats (even 512.0, and NumPy's float64, a float), strings, None, containers.
        return REJECT, None
    try:
        i = int(v)  # NumPy scalars and 0-d arrays: convertible through __int__ perhaps
    except (TypeError, ValueError, OverflowError):
        return UNSURE, None
    return UNSURE, (i if INT32_MIN <= i <= INT32_MAX else None)


def classify_float(v):
    if isinstance(v, (bool, int, float, np.integer, np.floating)) and not isinstance(v, np.bool_):
        try:
            return CLEAN, float(v)
        except OverflowError:
            return REJECT, None  # an int too large for a double
    if isinstance(v, (str, bytes, type(None), list, tuple, dict, complex)):
        return REJECT, None
    try:
        return UNSURE, float(v)
    except (TypeError, ValueError, OverflowError):
        return UNSURE, None


def clean_signal(y):
    """The float32 signal the binding makes of y: (CLEAN, array), or (UNSURE, what NumPy's
    own forced cast makes of it, or None) for objects whose conversion is NumPy's business."""
    if isinstance(y, np.ndarray) and y.dtype.kind in "biuf":
        return CLEAN, np.ascontiguousarray(y.astype(np.float32, casting="unsafe")).reshape(-1)
    if isinstance(y, (float, int, bool)) or (isinstance(y, list) and all(isinstance(v, float) for v in y)):
        return CLEAN, np.asarray(y, dtype=np.float32).reshape(-1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return UNSURE, np.array(y, dtype=np.float32).reshape(-1)
        except Exception:
            return UNSURE, None


def design(sr, hop, fmin, n_bins, bpo, n_samples):
    """The engine's design arithmetic, in the same double operations, for a request whose
    simple limits hold: ("invalid", reason), ("skip", reason) or ("ok", n_frames, work)."""
    f0 = fmin if fmin > 0 else DEFAULT_FMIN
    r = 1.0 / bpo
    try:
        f_top = math.exp2((n_bins - 1) * r) * f0
    except OverflowError:
        return ("invalid", "top frequency overflows")
    if not (math.isfinite(f_top) and f_top > 0):
        return ("invalid", "top frequency")
    if n_bins > 4096:
        return ("skip", "too many bins to model quickly")
    freqs = [math.exp2(k * r) * f0 for k in range(n_bins)]
    if not all(math.isfinite(f) and f > 0 for f in freqs):
        return ("invalid", "a centre frequency")
    logs = [math.log2(f) for f in freqs]

    def alpha(b):
        try:
            e = math.exp2(2.0 / b)
        except (OverflowError, ZeroDivisionError):
            return math.nan
        return (e - 1.0) / (e + 1.0)

    try:
        local = [1.0 / (logs[1] - logs[0])]
        local += [2.0 / (logs[k + 1] - logs[k - 1]) for k in range(1, n_bins - 1)]
        local.append(1.0 / (logs[-1] - logs[-2]))
    except ZeroDivisionError:
        return ("unsure", "equal neighbouring frequencies")
    alphas = [alpha(b) for b in local]
    if not all(math.isfinite(a) and a > 0 for a in alphas):
        return ("invalid", "a bandwidth")
    cutoff = max(((a * 0.750091552734375) * 1.0 + 1.0) * f for a, f in zip(alphas, freqs))
    if not (math.isfinite(cutoff) and cutoff > 0):
        return ("invalid", "cutoff")
    n_octaves = math.ceil(n_bins / bpo)
    ratio = 0.5 * sr / cutoff
    if math.isinf(ratio):
        c1 = math.inf  # the engine's c1 is a double: infinite, so c2 decides
    else:
        c1 = max(math.ceil(math.log2(ratio)), 2) - 2 if ratio > 0 else 0
    tz = (hop & -hop).bit_length() - 1 if hop > 0 and hop % 2 == 0 else 0
    c2 = max(0, tz - n_octaves + 1)
    n_early = min(c1, c2)
    base_sr, h, length = sr, hop, n_samples
    for _ in range(n_early):
        base_sr, h, length = base_sr * 0.5, h // 2, (length + 1) // 2
    lengths = [(1.0 * base_sr) / (f * a) for f, a in zip(freqs, alphas)]
    if not all(math.isfinite(L) and L > 0 for L in lengths):
        return ("invalid", "a filter length")
    # The final scaling's float(1 / sqrt(L)) must exist in single precision.
    if any(1.0 / math.sqrt(L) > FLOAT32_MAX for L in lengths):
        return ("invalid", "a filter too short to scale")
    n_frames = length // h + 1
    width = min(n_bins, bpo)
    octave_sr, work = base_sr, 0.0
    for o in range(n_octaves):
        lo, hi = max(0, n_bins - (o + 1) * width), n_bins - o * width
        if math.isinf(1.0 / octave_sr):
            return ("invalid", "a rate too low to take its reciprocal")
        octave_lengths = [(1.0 * octave_sr) / (freqs[k] * alphas[k]) for k in range(lo, hi)]
        # A filter under two samples at its octave's rate would read 0 whatever the signal.
        shortest = min(octave_lengths)
        if shortest < 2.0 * (1 + 1e-12):
            return ("invalid" if shortest < 2.0 * (1 - 1e-12) else "unsure", "a filter under two samples")
        longest = max(octave_lengths)
        if longest > 2.0**30 * (1 - 1e-12):
            return ("invalid" if longest > 2.0**30 * (1 + 1e-12) else "unsure", "an FFT above 2^30")
        n_fft = 1 << max(0, math.ceil(longest) - 1).bit_length()
        work += (hi - lo) * n_fft * max(1, n_fft.bit_length()) + (length // h + 1) * n_fft
        if h % 2 == 0:
            h, octave_sr, length = h // 2, octave_sr * 0.5, (length + 1) // 2
    if work > WORK_BUDGET:
        return ("skip", f"work {work:.3g}")
    return ("ok", n_frames, work)


def simple_limits(sr, hop, n_bins, bpo):
    """The first simple limit a clean request breaks, or None."""
    if n_bins < 0:
        return "vector"
    if n_bins < 2:
        return "n_bins"
    if bpo < 1:
        return "bins_per_octave"
    if hop < 1:
        return "hop"
    if not (math.isfinite(sr) and sr > 0):
        return "sr"
    return None


# --- strategies ---------------------------------------------------------------------------

SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 1e-300, 1e300, -1e300, -1.0]
SR_VALUES = [1e-3, 1.0, 2.0, 100.0, 8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 1e6]
FMIN_VALUES = [1e-3, 0.5, 1.0, 10.0, 27.5, DEFAULT_FMIN, 55.0, 100.0, 440.0, 1000.0, 4000.0, 11025.0, 1e5]
# Integer parameters: (usual values, values at and past the limits).
HOP_VALUES = ([1, 2, 3, 4, 6, 7, 8, 64, 256, 441, 512, 1000, 4096], [INT32_MIN, -512, -1, 0, INT32_MAX])
NBINS_VALUES = ([2, 3, 5, 7, 11, 12, 13, 24, 36, 48, 84, 108], [INT32_MIN, -13, -1, 0, 1, 1000, INT32_MAX])
BPO_VALUES = ([1, 2, 3, 5, 12, 24, 36, 60], [INT32_MIN, -12, -1, 0, 1000, INT32_MAX])
NOCT_VALUES = ([1, 2, 3, 4, 7], [INT32_MIN, -3, -1, 0, 2**16, INT32_MAX])
NCHROMA_VALUES = ([1, 2, 3, 4, 6, 11, 12, 13, 24, 36], [INT32_MIN, -1, 0, 37, INT32_MAX])
NOT_NUMBERS = [None, "512", b"1", [512], (1,), {"v": 1}, 1j, np.array([1.0, 2.0])]
OUT_OF_INT32 = [2**31, -(2**31) - 1, 2**63, -(2**63), 2**100]


def int_argument(values, odd):
    """An int parameter: a plain int, three times in four a usual one, else one at or past the
    limits (or a bool); with odd=True a value of another type: NumPy integers and bools, ints
    beyond 32 bits, floats, non-numbers."""
    usual, limits = values
    if not odd:
        return st.one_of(st.sampled_from(usual), st.sampled_from(usual), st.sampled_from(usual),
                         st.sampled_from(limits + [True, False]))
    return st.one_of(
        st.sampled_from(usual + limits).map(np.int64),
        st.sampled_from([np.int8(3), np.uint8(12), np.int16(-1), np.uint16(512), np.int32(84),
                         np.uint32(12), np.uint64(2**40), np.int64(2**40), np.bool_(True)]),
        st.sampled_from(OUT_OF_INT32),
        st.sampled_from([512.0, 12.5, math.nan, math.inf, np.float32(12.0), np.float64(84.0)]),
        st.sampled_from(NOT_NUMBERS),
        st.sampled_from([np.array(12), np.array(12.0), np.array([12])]),
    )


def float_argument(values, odd):
    """A float parameter: plain floats and ints (mostly the usual ones, sometimes the special
    values), or with odd=True NumPy scalars of every kind, huge ints and non-numbers."""
    clean_values = values + SPECIAL_FLOATS
    if not odd:
        return st.one_of(st.sampled_from(values), st.sampled_from(values),
                         st.sampled_from(SPECIAL_FLOATS), st.sampled_from([22050, 44100, 0, -1, True]))
    with np.errstate(over="ignore"):  # 1e300 as float32 is meant to overflow to inf
        float32_values = [np.float32(v) for v in clean_values]
    return st.one_of(
        st.sampled_from(float32_values),
        st.sampled_from(clean_values).map(np.float64),
        st.sampled_from([np.int64(22050), np.uint16(8000), np.float16(1000.0), np.longdouble(22050.0),
                         np.bool_(True), 10**400]),
        st.sampled_from(NOT_NUMBERS),
        st.sampled_from([np.array(22050.0), np.array([22050.0])]),
    )


NUMERIC_DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g",
                  ">f4", "<f8", ">i4"]
OTHER_DTYPES = ["c8", "c16", "U3", "S3", "O", "M8[s]", "m8[s]"]


@st.composite
def arrays_of(draw, dtypes):
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=40))
    if dtype.kind == "f":
        width = min(64, 8 * dtype.itemsize)
        big = [float(np.finfo(np.float32).max)] if width >= 32 else [65504.0]
        # Mostly moderate values; sometimes NaN, infinities and values past what a sum holds.
        elements = st.floats(-1e4, 1e4, width=width) | st.sampled_from([0.0, math.nan, math.inf, -math.inf] + big)
        y = draw(hnp.arrays(dtype, shape, elements=elements))
    elif dtype.kind == "c":
        y = draw(hnp.arrays(dtype, shape, elements=st.complex_numbers(max_magnitude=1e4, width=8 * dtype.itemsize)))
    elif dtype.kind == "O":
        y = draw(hnp.arrays(dtype, shape, elements=st.sampled_from([1.0, 2, None, "x", np.float32(3.0)])))
    else:
        y = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["c", "strided", "fortran", "readonly"]))
    if layout == "strided" and y.ndim >= 1 and y.shape[-1] > 1:
        y = y[..., ::2]  # a non-contiguous view
    elif layout == "fortran" and y.ndim >= 2:
        y = np.asfortranarray(y)
    elif layout == "readonly":
        y.flags.writeable = False
    return y


def signals(odd):
    """y: numeric arrays of every shape and layout, float lists, scalars, and long signals (for
    octaves with worker threads); with odd=True other dtypes and things that are no signal."""
    if not odd:
        return st.one_of(
            arrays_of(NUMERIC_DTYPES),
            arrays_of(NUMERIC_DTYPES),
            st.integers(0, 3000).map(lambda n: [((i * 37) % 101) / 101.0 - 0.5 for i in range(n)]),
            st.sampled_from([0.5, 1, True, np.array(0.75, dtype=np.float32)]),
            st.sampled_from([np.zeros(70000, np.float32), np.linspace(-1, 1, 50001),
                             np.ones((3, 4000), np.float32), np.zeros((0, 5), np.float32)]),
        )
    return st.one_of(
        arrays_of(OTHER_DTYPES),
        st.sampled_from([None, "signal", "1.5", b"\x00\x01", {"y": 1}, [[1.0, 2.0], [3.0]],
                         [1.0, "x"], np.float32(0.25), (0.5, 0.25)]),
    )


# --- the properties -------------------------------------------------------------------------

ALLOWED = {"TypeError", "ValueError", "MemoryError"}


class Expectation:
    """What one call may do. status: "typeerror", "valueerror", "ok" (an array, or MemoryError
    when the worker's memory runs out) or "any" (a conversion this test cannot predict: an
    allowed error, or an array equal to the hand-converted call)."""

    def __init__(self, status, clean_args=None, n_rows=None, n_frames=None, y_clean=None):
        self.status, self.clean_args = status, clean_args
        self.n_rows, self.n_frames, self.y_clean = n_rows, n_frames, y_clean
        self.may_raise_typeerror = False


def expect_request(y_class, classes, make_clean, validity):
    """Shared steps of both kinds of function: the type classification first, then the
    limits that validity(clean_args) judges. Where a conversion is NumPy's to decide, the
    call may also raise TypeError, but if it returns, it must agree with the clean call."""
    kinds = [y_class[0]] + [c[0] for c in classes]
    if REJECT in kinds:
        return Expectation("typeerror")
    if y_class[1] is None or any(c[1] is None for c in classes):
        return Expectation("any")
    expected = validity(make_clean([c[1] for c in classes]))
    if UNSURE in kinds:
        expected.may_raise_typeerror = True
    return expected


def finite_input(y_clean):
    return y_clean is not None and bool(np.all(np.abs(y_clean) <= 1e6))


def check_outcome(pool, name, args, kwargs, expected):
    reply = run(pool, name, args, kwargs)
    if reply[0] == "raised":
        # The first word of a ValueError names the parameter (or design value) refused.
        detail = f" ({reply[2].split(' ')[0]})" if reply[1] == "ValueError" else ""
        event(f"expected {expected.status}, got {reply[1]}{detail}")
    else:
        event(f"expected {expected.status}, got an array")
    note(f"expected {expected.status}; reply {reply[0]} {reply[1:] if reply[0] == 'raised' else ''}")
    if reply[0] == "raised":
        kind, message = reply[1], reply[2]
        assert kind in ALLOWED, f"{name} raised {kind}: {message}"
        assert message.strip(), f"{name} raised {kind} without a message"
        wanted = {"typeerror": "TypeError", "valueerror": "ValueError", "ok": "MemoryError"}
        if expected.status in wanted and not (kind == "TypeError" and expected.may_raise_typeerror):
            assert kind == wanted[expected.status], f"expected {expected.status}, got {kind}: {message}"
        return None
    out = reply[1]
    assert expected.status in ("ok", "any"), f"expected {expected.status}, got an array"
    assert isinstance(out, np.ndarray)
    assert out.dtype == (np.complex64 if name == "cqt_complex" else np.float32)
    assert reply[2], "the result is not a new writable C-contiguous array that owns its data"
    assert out.ndim == 2
    if expected.n_rows is not None:
        assert out.shape[0] == expected.n_rows
    if expected.n_frames is not None:
        assert out.shape[1] == expected.n_frames, "frame count differs from len // hop + 1"
    if expected.clean_args is not None:
        # The same request with the arguments converted by hand gives the same bits.
        clean = run(pool, name, expected.clean_args)
        assert clean[0] == "ok", f"the hand-converted call raised {clean[1:]}"
        assert out.shape == clean[1].shape and out.tobytes() == clean[1].tobytes()
    if finite_input(expected.y_clean):
        assert np.all(np.isfinite(out)), "finite input gave a non-finite result"
    return out


def cqt_validity(args):
    y_clean, sr, hop, fmin, n_bins, bpo = args
    if simple_limits(sr, hop, n_bins, bpo):
        return Expectation("valueerror", args)
    d = design(sr, hop, fmin, n_bins, bpo, y_clean.size)
    if d[0] == "skip":
        assume(False)
    if d[0] == "invalid":
        return Expectation("valueerror", args)
    if d[0] == "unsure":
        return Expectation("any", args, n_rows=n_bins, y_clean=y_clean)
    return Expectation("ok", args, n_rows=n_bins, n_frames=d[1], y_clean=y_clean)


def chroma_validity(args):
    y_clean, sr, hop, bpo, n_octaves, n_chroma, fmin = args
    product = bpo * n_octaves
    if n_octaves == 0 or not (INT32_MIN <= product <= INT32_MAX):
        return Expectation("valueerror", args)
    if simple_limits(sr, hop, product, bpo):
        return Expectation("valueerror", args)
    d = design(sr, hop, fmin if fmin > 0 else DEFAULT_FMIN, product, bpo, y_clean.size)
    if d[0] == "skip":
        assume(False)
    if d[0] == "invalid" or not (1 <= n_chroma <= bpo):
        return Expectation("valueerror", args)
    if d[0] == "unsure":
        return Expectation("any", args, n_rows=n_chroma, y_clean=y_clean)
    return Expectation("ok", args, n_rows=n_chroma, n_frames=d[1], y_clean=y_clean)


def maybe_keywords(draw, names, values):
    """The values as positional arguments, keywords in a drawn order, or a mix."""
    if draw(st.booleans()):
        return tuple(values), {}
    n_positional = draw(st.integers(0, len(values)))
    items = list(zip(names[n_positional:], values[n_positional:]))
    order = draw(st.permutations(range(len(items)))) if items else []
    return tuple(values[:n_positional]), {items[i][0]: items[i][1] for i in order}


CQT_NAMES = ("y", "sr", "hop", "fmin", "n_bins", "bins_per_octave")
CHROMA_NAMES = ("y", "sr", "hop", "bins_per_octave", "n_octaves", "n_chroma", "fmin")


def odd_arguments(names):
    """Which arguments get a value of an unusual type: none in half the examples, so that most
    calls get as far as the engine; else one, sometimes several."""
    return st.one_of(
        st.just(frozenset()),
        st.just(frozenset()),
        st.sampled_from(names).map(lambda n: frozenset([n])),
        st.sets(st.sampled_from(names), min_size=2).map(frozenset),
    )
SETTINGS = settings(
    max_examples=N_EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
)


@pytest.mark.parametrize("name", ["cqt_complex", "cqt_magnitude"])
@SETTINGS
@given(data=st.data())
def test_cqt_functions_accept_or_refuse_cleanly(worker_pool, name, data):
    odd = data.draw(odd_arguments(CQT_NAMES), label="of unusual type")
    y = data.draw(signals("y" in odd), label="y")
    sr = data.draw(float_argument(SR_VALUES, "sr" in odd), label="sr")
    hop = data.draw(int_argument(HOP_VALUES, "hop" in odd), label="hop")
    fmin = data.draw(float_argument(FMIN_VALUES, "fmin" in odd), label="fmin")
    n_bins = data.draw(int_argument(NBINS_VALUES, "n_bins" in odd), label="n_bins")
    bpo = data.draw(int_argument(BPO_VALUES, "bins_per_octave" in odd), label="bins_per_octave")
    y_class = clean_signal(y)
    classes = [classify_float(sr), classify_int(hop), classify_float(fmin), classify_int(n_bins),
               classify_int(bpo)]
    expected = expect_request(y_class, classes, lambda c: (y_class[1], *c), cqt_validity)
    args, kwargs = maybe_keywords(data.draw, CQT_NAMES, [y, sr, hop, fmin, n_bins, bpo])
    check_outcome(worker_pool, name, args, kwargs, expected)


@SETTINGS
@given(data=st.data())
def test_chroma_accepts_or_refuses_cleanly(worker_pool, data):
    odd = data.draw(odd_arguments(CHROMA_NAMES), label="of unusual type")
    y = data.draw(signals("y" in odd), label="y")
    sr = data.draw(float_argument(SR_VALUES, "sr" in odd), label="sr")
    hop = data.draw(int_argument(HOP_VALUES, "hop" in odd), label="hop")
    bpo = data.draw(int_argument(BPO_VALUES, "bins_per_octave" in odd), label="bins_per_octave")
    n_octaves = data.draw(int_argument(NOCT_VALUES, "n_octaves" in odd), label="n_octaves")
    n_chroma = data.draw(int_argument(NCHROMA_VALUES, "n_chroma" in odd), label="n_chroma")
    fmin = data.draw(float_argument(FMIN_VALUES, "fmin" in odd), label="fmin")
    y_class = clean_signal(y)
    classes = [classify_float(sr), classify_int(hop), classify_int(bpo), classify_int(n_octaves),
               classify_int(n_chroma), classify_float(fmin)]
    expected = expect_request(y_class, classes, lambda c: (y_class[1], *c), chroma_validity)
    args, kwargs = maybe_keywords(data.draw, CHROMA_NAMES, [y, sr, hop, bpo, n_octaves, n_chroma, fmin])
    out = check_outcome(worker_pool, "chroma_cqt", args, kwargs, expected)
    if out is not None and finite_input(expected.y_clean):
        # Frame-normalised: every class between 0 and 1 (the largest 1 within a rounding).
        assert np.all((out >= 0) & (out <= np.float32(1) + np.float32(1e-6)))

"""Fuzzed use of the streams: blocks of every dtype, layout and size, bad blocks (NaN, wrong
shape or type) mixed in, interrupts between calls and inside them.

Whatever the blocks, the frames returned, put together, are the whole call's bit for bit; a
refused block changes nothing; an interrupt outside a call changes nothing; a call cancelled
while it runs either completes (its frames then continue the signal) or raises
KeyboardInterrupt, and then every later call raises RuntimeError.

The signals hold integers of at most 2048 in magnitude, which every dtype drawn (down to
float16 and int16) holds exactly, so each block converts to the float32 samples the whole call
reads. VELMORAND_FUZZ_EXAMPLES sets the examples (default 300; the streams take a fifth).
"""

import os
import signal
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st

import velmorand
from velmorand import _core

N_EXAMPLES = max(10, int(os.environ.get("VELMORAND_FUZZ_EXAMPLES", "300")) // 5)
SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

DTYPES = ["float32", ">f4", "float64", "<f8", "float16", "int16", "int32", ">i4", "int64", "uint16"]
# (stream factory, whole call) pairs from keywords: short filters, so that examples are quick.
REQUESTS = st.one_of(
    st.fixed_dictionaries(
        dict(
            kind=st.sampled_from(["complex", "magnitude"]),
            hop_length=st.sampled_from([1, 6, 64, 128, 441, 512]),
            n_bins=st.integers(2, 48),
            bins_per_octave=st.sampled_from([12, 24]),
            fmin=st.sampled_from([None, 110.0, 500.0]),
            pad_mode=st.sampled_from(["constant", "edge", "reflect"]),
            scale=st.booleans(),
        )
    ).map(lambda kw: ("cqt", kw)),
    st.fixed_dictionaries(
        dict(
            hop_length=st.sampled_from([64, 333, 512]),
            n_octaves=st.integers(1, 4),
            fmin=st.sampled_from([None, 110.0]),
            norm=st.sampled_from([np.inf, 2, None]),
            threshold=st.sampled_from([0.0, 0.1]),
        )
    ).map(lambda kw: ("chroma", kw)),
)


def _open(request_):
    family, kw = request_
    return velmorand.CqtStream(**kw) if family == "cqt" else velmorand.ChromaStream(**kw)


def _whole(request_, y):
    family, kw = request_
    if family == "chroma":
        # A stream keeps tuning 0.0, where chroma_cqt's default estimates it.
        return velmorand.chroma_cqt(y, tuning=0.0, **kw)
    kw = dict(kw)
    call = velmorand.cqt if kw.pop("kind") == "complex" else velmorand.cqt_magnitude
    return call(y, **kw)


def _same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


class _Samples(np.ndarray):
    pass


def _laid_out(values, dtype, layout):
    """values (float32 integers) as a block of the dtype and layout drawn."""
    block = values.astype(dtype)
    if layout == "strided":
        wide = np.zeros(2 * block.shape[0], dtype)
        wide[::2] = block
        return wide[::2]
    if layout == "reversed twice":
        return block[::-1].copy()[::-1]
    if layout == "read-only":
        block.flags.writeable = False
        return block
    if layout == "subclass":
        return block.view(_Samples)
    if layout == "list":
        return block.tolist()
    return block


BAD_BLOCKS = [
    (lambda: np.array([0.0, np.nan, 1.0], np.float32), ValueError, "finite"),
    (lambda: np.concatenate([np.zeros(40000), [np.inf]]), ValueError, "finite"),
    (lambda: np.zeros((3, 2), np.float32), ValueError, "one-dimensional"),
    (lambda: np.zeros(5, np.complex64), TypeError, "real"),
    (lambda: np.array([1e39, 0.0]), ValueError, "finite"),
]


@st.composite
def streamed(draw):
    """A request, a signal, and the calls that push it: blocks cut from the signal with a
    dtype and a layout each, bad blocks and interrupts between them."""
    request_ = draw(REQUESTS)
    n = draw(st.sampled_from([0, 1, 100, 2000, 9000, 50000]))
    seed = draw(st.integers(0, 2**32 - 1))
    y = np.random.default_rng(seed).integers(-2048, 2049, n).astype(np.float32)
    calls, at = [], 0
    while at < n or draw(st.integers(0, 4)) == 4:  # empty blocks may come after the end too
        size = draw(st.sampled_from([n, 0, 1, 7, 511, 512, 4096, 40000]))
        size = min(size, n - at)
        dtype = "float32" if y[at : at + size].size == 0 else draw(st.sampled_from(DTYPES))
        if dtype == "uint16":  # unsigned: shift into range and back is not the same block
            dtype = "int16"
        layout = draw(st.sampled_from(["contiguous", "strided", "reversed twice", "read-only", "subclass", "list"]))
        calls.append(("block", at, size, dtype, layout))
        at += size
        extra = draw(st.integers(0, 9))
        if extra == 8:
            calls.append(("bad", draw(st.integers(0, len(BAD_BLOCKS) - 1))))
        elif extra == 9:
            calls.append(("signal between calls",))
    return request_, y, calls


@settings(max_examples=N_EXAMPLES, **SETTINGS)
@given(case=streamed())
def test_fuzzed_blocks_give_the_whole_call(case):
    request_, y, calls = case
    note(f"{request_}, {y.shape[0]} samples, {calls}")
    stream = _open(request_)
    parts, pushed = [], 0
    for call in calls:
        if call[0] == "block":
            _, at, size, dtype, layout = call
            part = stream.process(_laid_out(y[at : at + size], dtype, layout))
            assert part.ndim == 2 and type(part) is np.ndarray
            parts.append(part)
            pushed += size
        elif call[0] == "bad":
            make, error, words = BAD_BLOCKS[call[1]]
            with pytest.raises(error, match=words):
                stream.process(make())
        else:  # Ctrl-C that lands between two calls: the stream never saw it
            with pytest.raises(KeyboardInterrupt):
                signal.raise_signal(signal.SIGINT)
        assert stream.samples_seen == pushed
    parts.append(stream.flush())
    got = np.concatenate(parts, axis=-1)
    assert stream.frames_returned == got.shape[-1]
    assert _same_bits(got, _whole(request_, y[:pushed]))


@settings(max_examples=max(5, N_EXAMPLES // 6), **SETTINGS)
@given(
    request_=REQUESTS,
    head=st.sampled_from([0, 1, 3000]),
    seconds=st.sampled_from([20, 60]),
    spin=st.integers(0, 20000),
)
def test_a_call_cancelled_while_it_runs_completes_or_ends_the_stream(request_, head, seconds, spin):
    # The stream's call runs on a worker thread and the main thread cancels it as soon as it is
    # in flight (after some spinning, so that it lands at different points of the block): the
    # call's outcome is delivered on the worker, where no other interrupt can take it away.
    family, kw = request_
    if family == "cqt":
        kw = dict(kw, hop_length=max(kw["hop_length"], 64))  # a long block of few frames
    request_ = (family, kw)
    y = np.random.default_rng(spin).integers(-2048, 2049, 22050 * seconds).astype(np.float32)
    stream = _open(request_)
    first = stream.process(y[:head])
    outcome = []

    def work():
        try:
            outcome.append(stream.process(y[head:]))
        except KeyboardInterrupt:
            outcome.append("interrupted")

    worker = threading.Thread(target=work)
    worker.start()
    cancelled = 0
    while worker.is_alive() and not cancelled:
        for _ in range(spin):
            pass
        cancelled = _core.cancel_calls_of_threads([worker.ident])
    worker.join()
    event("interrupted" if isinstance(outcome[0], str) else "completed")
    if isinstance(outcome[0], str):
        assert cancelled
        for later in (lambda: stream.process(np.zeros(10, np.float32)), stream.flush):
            with pytest.raises(RuntimeError, match="interrupted"):
                later()
    else:
        got = np.concatenate([first, outcome[0], stream.flush()], axis=-1)
        assert _same_bits(got, _whole(request_, y))

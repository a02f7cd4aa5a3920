"""Streams against the whole call: every split of the input into blocks gives the whole call's
frames bit for bit, for the three kinds and requests that exercise every part of the pipeline;
bad blocks leave a stream intact; memory stays bounded over an hour of audio."""

from __future__ import annotations

import copy
import math
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import velmorand
from _fixtures.audio import noisy_mix

# (name, whole-call keywords): early decimation, odd hops, one-bin octaves, one octave.
REQUESTS = [
    ("default", dict(sr=22050, hop_length=512)),
    ("four early halvings", dict(sr=22050, hop_length=512, n_bins=36)),
    ("odd hop", dict(sr=22050, hop_length=441, n_bins=48)),
    ("hop 6 then 3", dict(sr=22050, hop_length=6, n_bins=36)),
    ("one-bin octave", dict(sr=22050, hop_length=256, n_bins=25, bins_per_octave=24)),
    ("one octave at 44.1 kHz", dict(sr=44100, hop_length=128, fmin=1000.0, n_bins=10)),
]
CHROMA_REQUESTS = [
    ("default", dict(sr=22050, hop_length=512)),
    ("24 bins per octave, 6 classes, odd hop", dict(sr=22050, hop_length=333, bins_per_octave=24, n_chroma=6, n_octaves=5)),
]
LENGTHS = [0, 1, 777, 30011]


def _splits(n: int, rng: np.random.Generator):
    """Block boundaries: one block, a first empty one, tiny odd ones, random, huge."""
    yield [n]
    yield [0, n]
    yield [1, 2, 3, 1000, n]
    cuts = np.sort(rng.integers(0, n + 1, size=12))
    yield list(cuts) + [n]
    yield [n // 2, n // 2, n]


def _run(stream, y: np.ndarray, cuts) -> np.ndarray:
    """Pushes y cut at the given positions (then the rest), flushes, joins the outputs."""
    parts, at = [], 0
    for cut in cuts:
        cut = max(at, min(int(cut), y.shape[0]))
        parts.append(stream.process(y[at:cut]))
        at = cut
    parts.append(stream.process(y[at:]))
    parts.append(stream.flush())
    for part in parts:
        assert part.ndim == 2 and part.shape[0] == parts[0].shape[0]
    return np.concatenate(parts, axis=-1)


def _same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("kind", ["complex", "magnitude"])
@pytest.mark.parametrize("name,request_", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_every_split_gives_the_whole_call(kind, name, request_):
    whole_call = velmorand.cqt if kind == "complex" else velmorand.cqt_magnitude
    rng = np.random.default_rng(11)
    for n in LENGTHS:
        y = noisy_mix(request_["sr"], n / request_["sr"])[:n]
        whole = whole_call(y, **request_)
        for cuts in _splits(n, rng):
            got = _run(velmorand.CqtStream(kind=kind, **request_), y, cuts)
            assert _same_bits(got, whole), f"{name}, {n} samples, cuts {cuts}"


@pytest.mark.parametrize("kind", ["complex", "magnitude"])
@pytest.mark.parametrize("block", [1, 97, 512, 700, 2048, 5000])
def test_steady_short_blocks_give_the_whole_call(kind, block):
    # Blocks of a hop or less, for seconds: the slowest octave transforms a frame or two per
    # call in a batch of its own, the octaves just ahead of it fill the batches they must run,
    # and each call's moduli come from its own coefficients; a whole call takes full batches.
    whole_call = velmorand.cqt if kind == "complex" else velmorand.cqt_magnitude
    y = noisy_mix(22050, 3.0)
    stream = velmorand.CqtStream(kind=kind)
    got = _run(stream, y, range(block, y.shape[0], block))
    assert _same_bits(got, whole_call(y)), f"blocks of {block}"


@pytest.mark.parametrize("name,request_", CHROMA_REQUESTS, ids=[r[0] for r in CHROMA_REQUESTS])
def test_chroma_stream_gives_the_whole_call(name, request_):
    rng = np.random.default_rng(12)
    for n in LENGTHS:
        y = noisy_mix(request_["sr"], n / request_["sr"])[:n]
        whole = velmorand.chroma_cqt(y, **{"tuning": 0.0, **request_})  # a stream's default
        for cuts in _splits(n, rng):
            assert _same_bits(_run(velmorand.ChromaStream(**request_), y, cuts), whole), cuts


@pytest.mark.parametrize("pad_mode", ["edge", "reflect"])
def test_pad_modes_stream_as_they_are_computed_whole(pad_mode):
    y = noisy_mix(22050, 2.0)
    whole = _run(velmorand.CqtStream(pad_mode=pad_mode), y, [y.shape[0]])
    split = _run(velmorand.CqtStream(pad_mode=pad_mode), y, [5, 4096, 30000])
    assert _same_bits(split, whole)
    constant = velmorand.cqt(y)
    # Only the frames whose filters reach past an end differ from zero padding.
    assert not np.array_equal(whole[:, 0], constant[:, 0])
    assert np.array_equal(whole[:, 20:-20], constant[:, 20:-20])


def test_block_types_are_converted_like_the_whole_call():
    y = (noisy_mix(22050, 1.0) * 20000).astype(np.int16)
    whole = velmorand.cqt_magnitude(y)
    stream = velmorand.CqtStream(kind="magnitude")
    parts = [stream.process(y[:1000].astype(np.float64)), stream.process(list(y[1000:2000]))]
    parts += [stream.process(y[2000:]), stream.flush()]
    assert _same_bits(np.concatenate(parts, axis=-1), whole)


class _Samples(np.ndarray):
    """An ndarray subclass, which a stream reads as its plain array."""


def test_block_layouts_give_the_whole_call():
    # Views, strides, byte order, read-only memory and subclasses: each block is read as the
    # float32 samples it holds, with or without a conversion; the last block is long enough to
    # go through the engine in several steps.
    y = noisy_mix(22050, 4.0)
    whole = velmorand.cqt_magnitude(y)
    wide = np.repeat(y, 2)
    frozen = y[6000:9000].copy()
    frozen.flags.writeable = False
    blocks = [
        y[:2000],                          # a view into y
        wide[4000:8000:2],                 # every other sample of a wider array
        y[4000:6000].astype(">f4"),        # big-endian
        frozen,
        y[9000:12000].view(_Samples),
        np.asfortranarray(y[12000:13000]),
        y[13000:],
    ]
    stream = velmorand.CqtStream(kind="magnitude")
    got = np.concatenate([stream.process(b) for b in blocks] + [stream.flush()], axis=-1)
    assert _same_bits(got, whole)
    assert type(got) is np.ndarray and got.flags.c_contiguous


def test_usual_blocks_taken_at_once_give_the_bits_of_the_converting_path():
    # A one-dimensional float32 array goes from the engine's process() straight to the stream;
    # the same samples as an ndarray subclass take the general path. Call by call, with empty
    # blocks and a refused NaN block among them, both streams return the same bits and refuse
    # alike, and the refusal leaves them as they were.
    y = noisy_mix(22050, 2.0)
    fast, general = velmorand.CqtStream(kind="magnitude"), velmorand.CqtStream(kind="magnitude")
    nan = np.array([0.5, np.nan, 0.25], np.float32)
    at = 0
    for size in [0, 1, 511, 512, 0, 3000, None, 512, 7000]:
        if size is None:
            for stream, block in ((fast, nan), (general, nan.view(_Samples))):
                with pytest.raises(ValueError, match="block must be finite"):
                    stream.process(block)
            continue
        block = y[at:at + size]
        at += size
        a, b = fast.process(block), general.process(block.view(_Samples))
        assert _same_bits(a, b) and type(a) is np.ndarray
    assert fast.samples_seen == general.samples_seen == at
    assert _same_bits(fast.flush(), general.flush())


def test_calls_the_engine_does_not_take_at_once_fail_as_before():
    # Keywords and wrong counts of arguments reach the bound method's own refusal.
    engine = velmorand.CqtStream(kind="magnitude")._engine
    block = np.zeros(8, np.float32)
    for call in (lambda: engine.process(), lambda: engine.process(block, block),
                 lambda: engine.process(block=block)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    assert engine.samples_seen == 0
    assert engine.process(block).shape == (84, 0) and engine.samples_seen == 8


BAD_BLOCKS = [
    (np.zeros((10, 2), np.float32), ValueError, "one-dimensional"),
    (np.float32(1.0), ValueError, "one-dimensional"),
    (np.array(1.0, np.float32), ValueError, "one-dimensional"),
    (np.array([1.0, np.nan], np.float32), ValueError, "finite"),
    # Long enough to go through the engine in steps: the NaN is in the last one.
    (np.concatenate([np.zeros(40000, np.float32), [np.nan]]).astype(np.float32), ValueError, "finite"),
    (np.array([np.inf, 1.0], ">f4"), ValueError, "finite"),
    (np.array([1e39, 0.0]), ValueError, "finite"),
    (np.zeros(4, np.complex64), TypeError, "real"),
    (np.array(["a", "b"]), TypeError, "real"),
    ([object()], TypeError, "real"),
]


@pytest.mark.parametrize("block,error,words", BAD_BLOCKS, ids=[repr(b[0])[:30] for b in BAD_BLOCKS])
def test_bad_block_is_refused_and_the_stream_goes_on(block, error, words):
    y = noisy_mix(22050, 1.0)
    stream = velmorand.CqtStream()
    first = stream.process(y[:5000])
    with pytest.raises(error, match=words):
        stream.process(block)
    rest = [stream.process(y[5000:]), stream.flush()]
    assert _same_bits(np.concatenate([first] + rest, axis=-1), velmorand.cqt(y))


def test_process_after_flush_raises():
    stream = velmorand.CqtStream()
    assert stream.flush().shape == (84, 1)  # an empty signal has one frame
    with pytest.raises(ValueError, match="flush"):
        stream.process(np.zeros(10, np.float32))
    with pytest.raises(ValueError, match="flush"):
        stream.flush()


BAD_STREAMS = [
    (dict(pad_mode="wrap"), ValueError, "wrap"),
    (dict(pad_mode="mirror"), ValueError, "pad_mode"),
    (dict(kind="chroma"), ValueError, "kind"),
    (dict(tuning=None), ValueError, "tuning"),
    (dict(hop_length=0), ValueError, "hop_length"),
    (dict(hop_length=1.5), TypeError, "hop_length"),
    (dict(n_bins=120), ValueError, "Nyquist"),
    (dict(window="triangle"), ValueError, "window"),
    (dict(norm=3), ValueError, "norm"),
    (dict(sparsity=1.0), ValueError, "sparsity"),
]


@pytest.mark.parametrize("kwargs,error,words", BAD_STREAMS, ids=[str(b[0]) for b in BAD_STREAMS])
def test_bad_requests_name_the_parameter(kwargs, error, words):
    with pytest.raises(error, match=words):
        velmorand.CqtStream(**kwargs)


# Requests the whole call refuses: the stream refuses them with the same error and message.
REFUSED_ALIKE = [
    dict(hop_length=0),
    dict(sr=0),
    dict(fmin="H2"),
    dict(fmin=True),
    dict(n_bins=2.5),
    dict(n_bins=120),
    dict(bins_per_octave=12.0),
    dict(filter_scale=0),
    dict(norm=3),
    dict(norm="l2"),
    dict(sparsity=1.0),
    dict(window="triangle"),
    dict(window="kaiser"),
    dict(window=("tukey", 1.5)),
    dict(window=np.hanning),
    dict(scale=1),
    dict(pad_mode="mirror"),
    dict(dtype=np.int16),
    dict(tuning=math.inf),
    dict(gamma=-1.0),
    dict(intervals=[1.0, 2.5]),
    dict(intervals="ji11"),
]


@pytest.mark.parametrize("kwargs", REFUSED_ALIKE, ids=[str(k) for k in REFUSED_ALIKE])
def test_stream_refuses_what_the_whole_call_refuses_with_its_message(kwargs):
    whole_call = velmorand.vqt if "gamma" in kwargs or "intervals" in kwargs else velmorand.cqt
    with pytest.raises((TypeError, ValueError)) as whole:
        whole_call(np.zeros(2048, np.float32), **kwargs)
    with pytest.raises(whole.type) as streamed:
        velmorand.CqtStream(**kwargs)
    assert str(streamed.value) == str(whole.value)


BAD_CHROMA_STREAMS = [
    dict(n_chroma=40),
    dict(n_chroma=5),  # does not divide 36
    dict(norm=-1),
    dict(norm="l2"),
    dict(threshold=math.nan),
    dict(threshold="0"),
    dict(fmin="H2"),
    dict(n_octaves=9),
    dict(tuning=None),
]


@pytest.mark.parametrize("kwargs", BAD_CHROMA_STREAMS, ids=[str(b) for b in BAD_CHROMA_STREAMS])
def test_bad_chroma_requests_fail_as_the_whole_call_fails(kwargs):
    y = np.zeros(2048, np.float32)
    if kwargs.get("tuning", 0) is None:
        with pytest.raises(ValueError, match="tuning"):
            velmorand.ChromaStream(**kwargs)
        return
    with pytest.raises((TypeError, ValueError)) as whole:
        velmorand.chroma_cqt(y, **kwargs)
    with pytest.raises(whole.type) as streamed:
        velmorand.ChromaStream(**kwargs)
    assert str(streamed.value) == str(whole.value)


# Analysis options, each with random splits against the whole call of the same options.
OPTION_SETS = [
    ("window hamming, norm 2", dict(window="hamming", norm=2, n_bins=60)),
    ("kaiser, no norm, unscaled", dict(window=("kaiser", 8.0), norm=None, scale=False, n_bins=48)),
    ("tukey alias, norm inf", dict(window="tuk", norm=np.inf, hop_length=441, n_bins=48)),
    ("filter_scale, sparsity 0", dict(filter_scale=0.7, sparsity=0.0, n_bins=36, bins_per_octave=12)),
    ("note-name fmin, tuning", dict(fmin="A1+25", tuning=-0.3, n_bins=48, bins_per_octave=24)),
    ("edge padding, blackman", dict(pad_mode="edge", window="blackman", n_bins=40)),
    ("reflect padding, odd hop", dict(pad_mode="reflect", hop_length=333, n_bins=36)),
    ("variable-Q gamma", dict(gamma=20.0, n_bins=60)),
    ("n_bins None, flattop", dict(n_bins=None, fmin=200.0, window="flattop", hop_length=256)),
    ("one bin", dict(n_bins=1, fmin=440.0)),
]
VQT_SETS = [
    ("ERB gamma", dict(gamma=None, n_bins=48)),
    ("intervals and gamma", dict(intervals=[1.0, 1.2, 1.25, 1.5, 1.6, 1.875], bins_per_octave=6, gamma=5.0, n_bins=30)),
    # An array of intervals is the octave whatever bins_per_octave says.
    ("intervals not bins_per_octave long", dict(intervals=[1.0, 1.25, 1.5], bins_per_octave=12, gamma=0.0, n_bins=20)),
    ("named intervals", dict(intervals="ji5", bins_per_octave=12, gamma=None, n_bins=40)),
]


@pytest.mark.parametrize("kind", ["complex", "magnitude"])
@pytest.mark.parametrize("name,options", OPTION_SETS + VQT_SETS, ids=[o[0] for o in OPTION_SETS + VQT_SETS])
def test_streams_with_options_give_the_whole_call(kind, name, options):
    variable_q = "gamma" in options or "intervals" in options
    if kind == "complex":
        whole_call = velmorand.vqt if variable_q else velmorand.cqt
    elif variable_q:
        # No package function returns the variable-Q magnitude itself; the engine's magnitude
        # and NumPy's abs of the complex frames may round differently in the last bit.
        def whole_call(y, **o):
            return np.abs(velmorand.vqt(y, **o))
    else:
        whole_call = velmorand.cqt_magnitude
    rng = np.random.default_rng(len(name))
    for n in (0, 777, 30011):
        y = noisy_mix(22050, n / 22050)[:n]
        whole = whole_call(y, **options)
        for cuts in list(_splits(n, rng))[2:]:
            got = _run(velmorand.CqtStream(kind=kind, **options), y, cuts)
            if kind == "magnitude" and variable_q:
                np.testing.assert_allclose(got, whole, rtol=1e-6, atol=1e-6 * max(1.0, whole.max()))
            else:
                assert _same_bits(got, whole), f"{name}, {n} samples, cuts {cuts}"


def test_stream_dtype_widens_as_the_whole_call():
    y = noisy_mix(22050, 1.0)
    for kind, whole in (("complex", velmorand.cqt(y, dtype=np.complex128)),
                        ("magnitude", velmorand.cqt_magnitude(y, dtype=np.float64))):
        assert _same_bits(_run(velmorand.CqtStream(kind=kind, dtype=whole.dtype), y, [3000, 9001]), whole)


CHROMA_OPTION_SETS = [
    ("L2 norm", dict(norm=2)),
    ("threshold then L1", dict(threshold=0.3, norm=1)),
    ("no norm, odd hop", dict(norm=None, hop_length=333, n_octaves=5)),
    ("-inf and 0 norms", dict(norm=-np.inf, n_chroma=12, bins_per_octave=24)),
    ("count norm", dict(norm=0, threshold=0.5)),
    ("p norm, note-name fmin", dict(norm=3.5, fmin="A0", n_octaves=6)),
    ("tuning moves the bins, not the classes", dict(tuning=0.45, n_octaves=6)),
    ("bins_per_octave None", dict(bins_per_octave=None, n_chroma=12, norm=2)),
]


@pytest.mark.parametrize("name,options", CHROMA_OPTION_SETS, ids=[o[0] for o in CHROMA_OPTION_SETS])
def test_chroma_stream_with_options_gives_the_whole_call(name, options):
    rng = np.random.default_rng(len(name) + 100)
    for n in (1, 777, 30011):
        y = noisy_mix(22050, n / 22050)[:n]
        whole = velmorand.chroma_cqt(y, **{"tuning": 0.0, **options})  # a stream's default
        # Single-sample blocks past the latency make one-frame calls, whose normalisation
        # NumPy would sum in another order.
        for cuts in list(_splits(n, rng))[1:] + [list(range(0, n, 512))]:
            assert _same_bits(_run(velmorand.ChromaStream(**options), y, cuts), whole), (name, n, cuts)


@pytest.mark.parametrize("request_", [dict(), dict(hop_length=441, n_bins=48), dict(hop_length=6, n_bins=36)])
def test_latency_says_when_each_frame_comes(request_):
    stream = velmorand.CqtStream(**request_)
    hop, latency = stream.hop_length, stream.latency
    y = noisy_mix(22050, 0.1 + (latency + 3 * hop) / 22050)
    returned = 0
    for n in range(1, y.shape[0] + 1):
        returned += stream.process(y[n - 1 : n]).shape[1]
        due = (n - latency - 1) // hop + 1 if n > latency else 0
        assert returned == due, f"{n} samples in"
        assert stream.samples_seen == n and stream.frames_returned == returned


@pytest.mark.parametrize("make,request_", [
    (velmorand.CqtStream, dict(kind="magnitude")),
    (velmorand.CqtStream, dict(kind="complex", hop_length=441, n_bins=48, pad_mode="reflect")),
    (velmorand.ChromaStream, dict(hop_length=333, bins_per_octave=24, n_chroma=6, n_octaves=5)),
    (velmorand.ChromaStream, dict(norm=2, threshold=0.1)),
])
def test_frame_groups_come_whole_with_the_whole_calls_bits(make, request_):
    y = noisy_mix(22050, 3.0)
    grouped = make(frame_group=16, **request_)
    plain = make(**request_)
    hop = grouped.hop_length
    # The first frame of a group waits for its last; reflect's frame 0 may wait longer still.
    frames_wait = make(**{k: v for k, v in request_.items() if k != "pad_mode"}).latency
    assert grouped.latency == max(plain.latency, frames_wait + 15 * hop)
    parts, plain_count = [], 0
    for block in np.array_split(y, 150):  # blocks of about a hop
        parts.append(grouped.process(block))
        plain_count += plain.process(block).shape[1]
        assert grouped.frames_returned == plain_count // 16 * 16
    parts.append(grouped.flush())
    if make is velmorand.CqtStream:
        whole_call = velmorand.cqt if request_["kind"] == "complex" else velmorand.cqt_magnitude
        whole = whole_call(y, **{k: v for k, v in request_.items() if k != "kind"})
    else:
        whole = velmorand.chroma_cqt(y, tuning=0.0, **request_)
    assert _same_bits(np.concatenate(parts, axis=-1), whole)
    for bad, error in ((0, ValueError), (4097, ValueError), (2.5, TypeError)):
        with pytest.raises(error, match="frame_group"):
            make(frame_group=bad)


def test_reflect_latency_is_exact():
    # Frame 0 of a reflected octave also waits for the sample its left edge mirrors: the
    # stream's latency is that wait, and frame 0 comes with exactly the sample that passes it;
    # later frames come at t * hop past the frames' own latency (that of zero padding).
    checked = 0
    for request_ in [dict(), dict(hop_length=256, n_bins=25, bins_per_octave=24), dict(hop_length=6, n_bins=36)]:
        stream = velmorand.CqtStream(pad_mode="reflect", **request_)
        hop, latency = stream.hop_length, stream.latency
        frame_latency = velmorand.CqtStream(**request_).latency
        assert latency >= frame_latency
        checked += latency > frame_latency
        y = noisy_mix(22050, (latency + 3 * hop) / 22050)
        returned = 0
        for n in range(1, y.shape[0] + 1):
            returned += stream.process(y[n - 1 : n]).shape[1]
            due = (n - frame_latency - 1) // hop + 1 if n > latency else 0
            assert returned == due, f"{request_}, {n} samples in"
    assert checked > 0, "no request whose frame 0 waits for its reflection"


@pytest.mark.parametrize("make", [velmorand.CqtStream, velmorand.ChromaStream])
def test_copies_and_pickles_are_refused(make):
    y = noisy_mix(22050, 1.0)
    stream = make()
    first = stream.process(y[:9000])
    for attempt in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            attempt(stream)
    got = np.concatenate([first, stream.process(y[9000:]), stream.flush()], axis=-1)
    whole = velmorand.cqt(y) if make is velmorand.CqtStream else velmorand.chroma_cqt(y, tuning=0.0)
    assert _same_bits(got, whole)


# Long filters at a short hop: a block of four minutes takes seconds in one call.
SLOW_STREAM = dict(hop_length=32, bins_per_octave=36, n_bins=252, filter_scale=8, kind="magnitude")


def _assert_refuses_after_an_interrupt(stream):
    for later in (lambda: stream.process(np.zeros(100, np.float32)), stream.flush):
        with pytest.raises(RuntimeError, match="interrupted"):
            later()


def test_ctrl_c_stops_a_long_block_and_the_stream_refuses_to_go_on():
    y = np.random.default_rng(4).standard_normal(22050 * 240).astype(np.float32)
    stream = velmorand.CqtStream(**SLOW_STREAM)
    stream.process(y[:5000])
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.perf_counter())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    start = time.perf_counter()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        stream.process(y[5000:])
    stopped = time.perf_counter()
    timer.join()
    # Half a second is the aim; the bound leaves a loaded machine room, far below the block's
    # own time (checked below, on a fresh stream).
    assert stopped - sent[0] < 2.0, f"KeyboardInterrupt came {stopped - sent[0]:.2f} s after SIGINT"
    _assert_refuses_after_an_interrupt(stream)
    fresh = velmorand.CqtStream(**SLOW_STREAM)
    begin = time.perf_counter()
    fresh.process(y[:5000])
    fresh.process(y[5000:])
    assert time.perf_counter() - begin > 4 * (stopped - start), "the block is too short to show an early stop"


def test_a_call_cancelled_from_another_thread_interrupts_the_stream():
    # The cancellation a batch's interrupt sends to its workers' calls, sent to a stream's:
    # the call raises KeyboardInterrupt and the stream refuses later calls.
    from velmorand import _core

    y = np.random.default_rng(5).standard_normal(22050 * 240).astype(np.float32)
    for make in (lambda: velmorand.CqtStream(**SLOW_STREAM), lambda: velmorand.ChromaStream(hop_length=32)):
        stream = make()
        outcome = []

        def work():
            try:
                stream.process(y)
                outcome.append("finished")
            except KeyboardInterrupt:
                outcome.append("interrupted")

        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive() and not _core.cancel_calls_of_threads([worker.ident]):
            time.sleep(0.001)
        worker.join()
        assert outcome == ["interrupted"]
        _assert_refuses_after_an_interrupt(stream)


def test_streams_run_in_parallel_threads():
    y = noisy_mix(22050, 4.0)
    whole = velmorand.cqt_magnitude(y)
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(i):
        stream = velmorand.CqtStream(kind="magnitude")
        barrier.wait()
        parts = [stream.process(block) for block in np.array_split(y, 17 + i)]
        results[i] = np.concatenate(parts + [stream.flush()], axis=-1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert _same_bits(r, whole)


def test_a_second_thread_entering_a_stream_in_use_is_refused():
    # While one thread pushes a long block (the engine releases the interpreter lock), another
    # keeps entering the same stream with empty blocks: some of those find it busy and are
    # refused with RuntimeError, and none of them changes what the stream returns.
    y = noisy_mix(22050, 300.0)
    stream = velmorand.CqtStream(kind="magnitude")
    parts, empty = [], np.zeros(0, np.float32)
    worker = threading.Thread(target=lambda: parts.append(stream.process(y)))
    refused = 0
    worker.start()
    while worker.is_alive():
        try:
            assert stream.process(empty).shape == (84, 0)
        except RuntimeError as err:
            assert "in use" in str(err)
            refused += 1
    worker.join()
    assert refused > 0
    got = np.concatenate(parts + [stream.flush()], axis=-1)
    assert _same_bits(got, velmorand.cqt_magnitude(y))


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.slow
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's quarantine keeps freed memory"
)
def test_an_hour_in_one_second_blocks_keeps_memory_bounded():
    sr = 22050
    rng = np.random.default_rng(3)
    blocks = [rng.standard_normal(sr, dtype=np.float32) for _ in range(7)]
    stream = velmorand.CqtStream(sr=sr, kind="magnitude")
    n_frames = 0
    for second in range(3600):
        n_frames += stream.process(blocks[second % 7]).shape[1]
        if second == 60:
            start = _resident_bytes()
    n_frames += stream.flush().shape[1]
    grown = _resident_bytes() - start
    assert n_frames == 3600 * sr // 512 + 1
    assert grown < 64 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's shadow memory does not fit an address-space limit")
def test_a_block_whose_frames_cannot_fit_is_refused_and_the_stream_goes_on():
    # In a child limited to 4 GiB of address space (threads' stacks and malloc arenas reserve
    # much of it unused): 5e7 samples at hop 1 would complete 5e7 frames of 84 bins (67 GB);
    # the refusal comes before the stream changes.
    code = textwrap.dedent(
        """
        import resource, numpy as np
        resource.setrlimit(resource.RLIMIT_AS, (1 << 32, 1 << 32))
        import velmorand
        stream = velmorand.CqtStream(hop_length=1, kind="magnitude")
        try:
            stream.process(np.zeros(50_000_000, np.float32))
        except MemoryError as err:
            print("MemoryError", "push it in parts" in str(err))
        y = np.random.default_rng(1).standard_normal(3000).astype(np.float32)
        got = np.concatenate([stream.process(y), stream.flush()], axis=-1)
        print(bool((got == velmorand.cqt_magnitude(y, hop_length=1)).all()))
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "True", "True"]

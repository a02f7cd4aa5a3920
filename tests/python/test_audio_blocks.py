"""The engine's per-block calls of the file pipeline: to_mono against NumPy's mean of the
float read (every raw type, one and two channels, signed zeros, NaN and infinities, the
integers' extremes, lengths around the vector widths), read_mono against soundfile's own
reads and seeks (same samples, same position after, same errors), and keep_frames against
NumPy's copy and isfinite count."""

import numpy as np
import pytest
import soundfile

import velmorand._audio
from _fixtures.audio import noisy_mix, write
from velmorand import _core

INT24_SCALE, INT32_SCALE, INT16_SCALE = 2.0**-31, 2.0**-31, 2.0**-15
LENGTHS = (0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 1001)


def _awkward(raw, n, channels, rng):
    """n frames of raw type whose first rows are the values a mix most easily gets wrong."""
    if raw == "int24":  # PCM_24 as libsndfile's int read gives it: the top 24 of 32 bits
        values = rng.integers(-(2**23), 2**23, size=(n, channels)).astype(np.int32) * 256
        special = [-(2**31), 2**31 - 256, 0, 256, -256, 2**30]
        return _with_rows(values, special, channels)
    raw = np.dtype(raw)
    if raw.kind == "i":
        info = np.iinfo(raw)
        values = rng.integers(info.min, info.max, size=(n, channels), endpoint=True).astype(raw)
        # int32: neighbours of float32's rounding points, beyond its 24 bits of mantissa.
        special = [info.min, info.max, 0, 1, -1, info.max - 1, info.min + 1]
        if raw.itemsize == 4:
            special += [2**24 + 1, -(2**24) - 1, 2**31 - 65, 2**31 - 64, 2**25 + 3]
        return _with_rows(values, special, channels)
    values = rng.standard_normal((n, channels)).astype(raw)
    tiny = np.finfo(raw).smallest_subnormal
    special = [-0.0, 0.0, np.nan, np.inf, -np.inf, np.finfo(raw).max, -np.finfo(raw).max, tiny, -tiny, 1e-30]
    return _with_rows(values, special, channels)


def _with_rows(values, special, channels):
    # Each special value against each other one (the second channel rolled), as far as n allows.
    rows = np.array([[a, special[(i + j) % len(special)]][:channels] for i, a in enumerate(special)
                     for j in range(len(special))], dtype=values.dtype)
    k = min(len(rows), len(values))
    values[:k] = rows[:k]
    return values


def _float_read_mean(frames, raw, kind):
    """What libsndfile's float read averaged by NumPy's mean gives: each integer rounded to the
    float type and scaled, the channels' mean in that type."""
    kind = np.dtype(kind)
    if np.dtype(frames.dtype).kind == "i":
        scale = INT16_SCALE if frames.dtype == np.int16 else INT32_SCALE
        floats = frames.astype(kind) * kind.type(scale)
    else:
        floats = frames.astype(kind)
    with np.errstate(invalid="ignore", over="ignore"):
        # Plus +0.0: the mean of a pair whose sum is the smallest negative subnormal halves to
        # -0.0, where the mix has always added its +0.0 after the halving (and nothing else
        # changes by it).
        return floats.mean(axis=1, dtype=kind) + kind.type(0.0)


def _same_bits(got, expected):
    # NaN payloads aside (which of two NaNs an add keeps is the processor's), every bit: the
    # signs of zeros, the subnormals, the infinities.
    assert got.dtype == expected.dtype and got.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint8), expected[~nan].view(np.uint8))


RAW_KINDS = [
    ("int16", np.float32), ("int16", np.float64),
    ("int24", np.float32), ("int24", np.float64),
    ("int32", np.float32), ("int32", np.float64),
    ("float32", np.float32), ("float32", np.float64),
    ("float64", np.float64),
]


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize(("raw", "kind"), RAW_KINDS)
def test_to_mono_is_numpys_mean_of_the_float_read(raw, kind, channels):
    rng = np.random.default_rng([channels, len(raw)])
    for n in LENGTHS + (5000,):
        frames = _awkward(raw, n, channels, rng)
        scale = 1.0 if frames.dtype.kind == "f" else (INT16_SCALE if frames.dtype == np.int16 else INT32_SCALE)
        got = _core.to_mono(frames, scale, np.dtype(kind) == np.float64)
        _same_bits(got, _float_read_mean(frames, raw, kind))


def test_to_mono_turns_negative_zero_positive_as_the_mean_does():
    for kind in (np.float32, np.float64):
        frames = np.full((9, 2), -0.0, dtype=kind)
        for channels in (1, 2):
            got = _core.to_mono(np.ascontiguousarray(frames[:, :channels]), 1.0, kind == np.float64)
            assert not np.signbit(got).any(), (kind, channels)
    # An integer 0 is +0.0 too; and -1 + 1 sums to +0.0 before the scale.
    got = _core.to_mono(np.array([[0, 0], [-1, 1]], dtype=np.int16), INT16_SCALE, False)
    assert not np.signbit(got).any()


@pytest.mark.parametrize(
    ("frames", "scale", "double", "error", "words"),
    [
        (np.zeros((4, 3), np.int16), INT16_SCALE, False, ValueError, "1 or 2 channels"),
        (np.zeros((4, 0), np.int16), INT16_SCALE, False, ValueError, "1 or 2 channels"),
        (np.zeros(4, np.int16), INT16_SCALE, False, ValueError, "two-dimensional"),
        (np.zeros((4, 2), np.int16)[::2], INT16_SCALE, False, ValueError, "C-contiguous"),
        (np.zeros((4, 2), np.uint8), 1.0, False, TypeError, "int16, int32, float32 or float64"),
        (np.zeros((4, 2), np.float64), 1.0, False, TypeError, "not narrowed"),
        (np.zeros((4, 2), np.float32), 0.5, False, ValueError, "scale must be 1.0"),
    ],
)
def test_to_mono_refuses_what_it_cannot_mix(frames, scale, double, error, words):
    with pytest.raises(error, match=words):
        _core.to_mono(frames, scale, double)


def test_the_package_downmix_mixes_a_non_contiguous_block_as_its_copy():
    frames = np.arange(40, dtype=np.int16).reshape(10, 4)[:, 1:3]
    reading = velmorand._audio._Reading(np.dtype(np.int16), np.dtype(np.float32), INT16_SCALE, True, 1024, 2, "WAV")
    np.testing.assert_array_equal(
        velmorand._audio._downmix(frames, reading), _core.to_mono(np.ascontiguousarray(frames), INT16_SCALE, False)
    )


# ---------------------------------------------------------------------------------------------
# read_mono: soundfile's reads, made by the engine.

FILES = [
    ("a.wav", "PCM_16", 2), ("b.wav", "PCM_24", 2), ("c.wav", "PCM_32", 1), ("d.wav", "FLOAT", 2),
    ("e.wav", "DOUBLE", 1), ("f.flac", "PCM_16", 1), ("g.flac", "PCM_24", 2), ("h.ogg", None, 2),
    ("i.mp3", None, 2), ("j.wav", "PCM_16", 3),
]


def _file(tmp_path, name, subtype, channels, rate=22050, seconds=1.3):
    columns = [noisy_mix(rate, seconds, seed=c) for c in range(channels)]
    return write(tmp_path / name, np.stack(columns, axis=1), rate, subtype)


@pytest.mark.parametrize(("name", "subtype", "channels"), FILES)
def test_read_mono_reads_what_soundfile_reads_and_leaves_the_file_where_it_does(tmp_path, name, subtype, channels):
    path = _file(tmp_path, name, subtype, channels)
    with soundfile.SoundFile(path) as probe:
        kind = np.dtype(np.float32)
        reading = velmorand._audio._reading(probe, kind, None)
    # Odd block sizes, a seek into the middle, and reads past the end (a short last block).
    plan = [(1000, -1), (4097, -1), (333, 7000), (20000, -1), (20000, -1), (5, -1)]
    ours, theirs = soundfile.SoundFile(path), soundfile.SoundFile(path)
    try:
        buffer = np.empty((20000, channels), reading.raw)
        expected_buffer = np.empty_like(buffer)
        for count, seek_to in plan:
            got, mixed = velmorand._audio._read_mono(ours, buffer, count, reading, seek_to)
            if seek_to >= 0:
                theirs.seek(seek_to)
            read = theirs.read(count, out=expected_buffer[:count])
            assert got == read.shape[0]
            assert ours.tell() == theirs.tell()
            np.testing.assert_array_equal(buffer[:got], read)  # the raw frames too
            _same_bits(mixed, _float_read_mean(read, name, reading.kind))
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize(("name", "subtype", "channels"), [FILES[0], FILES[3], FILES[7], FILES[8], FILES[9]])
def test_a_long_read_is_soundfiles_loop_of_reads_of_the_buffers_size(tmp_path, name, subtype, channels):
    # The MPEG decoder's samples follow how its reads are split: one call of many pieces must
    # be the reads one by one, each of the buffer's frames, the short last one included.
    path = _file(tmp_path, name, subtype, channels)
    with soundfile.SoundFile(path) as theirs:
        reading = velmorand._audio._reading(theirs, np.dtype(np.float32), None)
        theirs.seek(1234)
        pieces = []
        while True:
            piece = theirs.read(1000, dtype=reading.raw.name, always_2d=True)
            pieces.append(piece)
            if piece.shape[0] < 1000:
                break
        expected = np.concatenate(pieces)
        position = theirs.tell()
    with soundfile.SoundFile(path) as ours:
        got, mixed = velmorand._audio._read_mono(ours, np.empty((1000, channels), reading.raw), 10**6, reading, 1234)
        assert got == expected.shape[0] and ours.tell() == position
    _same_bits(mixed, _float_read_mean(expected, name, np.float32))


def test_read_mono_takes_every_call_from_the_engine_when_soundfile_exposes_them():
    # Without the addresses every block would go through soundfile's five calls again.
    assert velmorand._audio._SNDFILE_CALLS is not None and all(velmorand._audio._SNDFILE_CALLS)


def test_a_libsndfile_error_is_soundfiles_own(tmp_path):
    path = _file(tmp_path, "a.wav", "PCM_16", 2)
    with soundfile.SoundFile(path) as sound:
        reading = velmorand._audio._reading(sound, np.dtype(np.float32), None)
        buffer = np.empty((100, 2), reading.raw)
        # A seek past the end: libsndfile's error, raised as soundfile raises it.
        with pytest.raises(soundfile.LibsndfileError) as ours:
            velmorand._audio._read_mono(sound, buffer, 100, reading, sound.frames + 10)
    with soundfile.SoundFile(path) as sound, pytest.raises(soundfile.LibsndfileError) as theirs:
        sound.seek(sound.frames + 10)
    assert ours.value.code == theirs.value.code and str(ours.value) == str(theirs.value)


def test_read_mono_refuses_a_buffer_it_cannot_fill(tmp_path):
    path = _file(tmp_path, "a.wav", "PCM_16", 2)
    calls = velmorand._audio._SNDFILE_CALLS
    with soundfile.SoundFile(path) as sound:
        handle = int(soundfile._ffi.cast("uintptr_t", sound._file))
        frames = np.empty((10, 2), np.int16)
        for buffer, count, into, at, error in [
            (np.empty((10, 3), np.int16), 11, None, 0, ValueError),  # unmixed: more than it holds
            (frames, -1, None, 0, ValueError),
            (np.empty((10, 2), np.uint8), 5, None, 0, TypeError),
            (np.empty((10, 4), np.int16)[:, :2], 5, None, 0, ValueError),  # not contiguous
            (frames, 5, np.empty(8, np.float32), 4, ValueError),  # the mix would not fit
            (frames, 5, np.empty(8, np.float32), -1, ValueError),
            (frames, 5, np.empty(8, np.float64), 0, TypeError),  # not the mix's type
            (frames, 5, np.empty(16, np.float32)[::2], 0, ValueError),
        ]:
            with pytest.raises(error):
                _core.read_mono(calls, handle, buffer, count, -1, True, INT16_SCALE, False, into, at)
        with pytest.raises(ValueError):
            _core.read_mono(calls, 0, frames, 5, -1, True, INT16_SCALE, False, None, 0)
        assert sound.tell() == 0  # nothing was read


@pytest.mark.parametrize(("name", "subtype", "channels"), [("a.wav", "PCM_16", 2), ("h.ogg", None, 1), ("j.wav", "PCM_16", 3)])
def test_read_mono_into_an_array_mixes_each_read_at_its_place(tmp_path, name, subtype, channels):
    path = _file(tmp_path, name, subtype, channels)
    with soundfile.SoundFile(path) as sound:
        reading = velmorand._audio._reading(sound, np.dtype(np.float32), None)
        buffer = np.empty((3000, channels), reading.raw)
        into = np.full(sound.frames + 3000, 9.0, np.float32)  # room for a whole last read
        at = 0
        while True:
            got, mixed = velmorand._audio._read_mono(sound, buffer, 3000, reading, -1, into, at)
            assert mixed is None
            at += got
            if got < 3000:
                break
    with soundfile.SoundFile(path) as sound:
        whole = sound.read(dtype=reading.raw.name, always_2d=True)
    assert at == whole.shape[0]
    _same_bits(into[:at], _float_read_mean(whole, name, np.float32))
    assert (into[at:] == 9.0).all()  # nothing past the frames read


# ---------------------------------------------------------------------------------------------
# keep_frames: the copy into the features and the non-finite count in one pass.


@pytest.mark.parametrize("kind", [np.float32, np.complex64])
def test_keep_frames_copies_into_the_columns_and_counts_as_isfinite(kind):
    rng = np.random.default_rng(3)
    rows, columns = 5, 300
    out = np.full((rows, columns), 7, dtype=kind)
    expected = out.copy()
    filled = bad = 0
    for k in (0, 1, 17, 64, 100, 3):
        frames = (rng.standard_normal((rows, k)) + (1j if kind == np.complex64 else 0)).astype(kind)
        if k > 2:
            frames[1, 2] = np.nan
            frames[4, k - 1] = -np.inf
            if kind == np.complex64:
                frames[0, 0] = complex(1.0, np.inf)  # the imaginary part alone counts once
                frames[2, 1] = complex(np.nan, np.inf)  # both parts: still one value
        bad_now = _core.keep_frames(out, filled, frames)
        assert bad_now == frames.size - np.count_nonzero(np.isfinite(frames))
        expected[:, filled : filled + k] = frames
        filled += k
        bad += bad_now
        np.testing.assert_array_equal(out.view(np.uint8), expected.view(np.uint8))
    assert bad == 4 * (4 if kind == np.complex64 else 2)  # four blocks of more than two frames


def test_keep_frames_takes_a_view_as_its_copy():
    base = np.arange(60, dtype=np.float32).reshape(6, 10)
    frames = base[:, ::2]  # not contiguous
    out = np.zeros((6, 8), np.float32)
    assert _core.keep_frames(out, 3, frames) == 0
    np.testing.assert_array_equal(out[:, 3:8], frames)
    assert not out[:, :3].any()


@pytest.mark.parametrize(
    ("out", "filled", "frames", "error"),
    [
        (np.zeros((2, 5), np.float32), 3, np.zeros((2, 3), np.float32), ValueError),  # past the end
        (np.zeros((2, 5), np.float32), -1, np.zeros((2, 1), np.float32), ValueError),
        (np.zeros((2, 5), np.float32), 0, np.zeros((3, 1), np.float32), ValueError),  # rows
        (np.zeros((2, 5), np.float32), 0, np.zeros((2, 1), np.float64), TypeError),
        (np.zeros((2, 5), np.float64), 0, np.zeros((2, 1), np.float64), TypeError),
        (np.zeros((2, 10), np.float32)[:, ::2], 0, np.zeros((2, 1), np.float32), ValueError),
        (np.zeros(5, np.float32), 0, np.zeros(1, np.float32), ValueError),
    ],
)
def test_keep_frames_refuses_frames_that_do_not_fit(out, filled, frames, error):
    before = out.copy()
    with pytest.raises(error):
        _core.keep_frames(out, filled, frames)
    np.testing.assert_array_equal(out, before)

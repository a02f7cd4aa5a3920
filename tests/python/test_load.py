"""velmorand.load on files the tests write: formats, channels, sample rates and bad files."""

import errno
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import velmorand
import velmorand._memory
from _fixtures.audio import dominant_frequency, tone, write, write_corrupt


def _pcm16(samples):
    """Samples exactly representable in 16-bit PCM, so a lossless round trip is exact."""
    return np.round(np.asarray(samples) * 32767) / 32768


@pytest.mark.parametrize(
    ("suffix", "subtype"),
    [(".wav", "PCM_16"), (".wav", "FLOAT"), (".flac", "PCM_16")],
)
def test_lossless_mono_round_trip(tmp_path, suffix, subtype):
    samples = _pcm16(tone(440.0, 16000, 0.3))
    path = write(tmp_path / f"mono{suffix}", samples, 16000, subtype)
    y, sr = velmorand.load(path, sr=None)
    assert sr == 16000 and isinstance(sr, int)  # the file's own rate, usable in slices
    assert y.dtype == np.float32 and y.flags.c_contiguous and y.shape == samples.shape
    np.testing.assert_array_equal(y, samples.astype(np.float32))


@pytest.mark.parametrize("suffix", [".wav", ".flac"])
def test_stereo_is_averaged_or_kept_in_channel_order(tmp_path, suffix):
    left = _pcm16(tone(300.0, 22050, 0.25))
    right = _pcm16(tone(1200.0, 22050, 0.25, 0.25))
    path = write(tmp_path / f"stereo{suffix}", np.stack([left, right], axis=1), 22050, "PCM_16")

    y, sr = velmorand.load(path)
    assert sr == 22050 and isinstance(sr, int) and y.shape == left.shape
    np.testing.assert_allclose(y, (left + right) / 2, atol=1e-7)

    channels, _ = velmorand.load(path, mono=False)
    assert channels.shape == (2,) + left.shape and channels.flags.c_contiguous
    np.testing.assert_array_equal(channels[0], left.astype(np.float32))
    np.testing.assert_array_equal(channels[1], right.astype(np.float32))


@pytest.mark.parametrize(("native", "target"), [(44100, 22050), (8000, 22050), (48000, 44100)])
def test_resampling_keeps_pitch_and_duration(tmp_path, native, target):
    path = write(tmp_path / "tone.flac", tone(440.0, native, 1.0), native, "PCM_24")
    y, sr = velmorand.load(path, sr=target)
    assert sr == float(target)
    assert abs(y.shape[0] - target) <= 1
    assert dominant_frequency(y, target) == pytest.approx(440.0, abs=1.5)


def test_stereo_at_another_rate_resamples_every_channel(tmp_path):
    frames = np.stack([tone(500.0, 44100, 0.5), tone(2000.0, 44100, 0.5)], axis=1)
    path = write(tmp_path / "stereo.wav", frames, 44100, "FLOAT")
    channels, sr = velmorand.load(path, mono=False)
    assert sr == 22050.0 and channels.shape[0] == 2 and abs(channels.shape[1] - 11025) <= 1
    assert dominant_frequency(channels[0], sr) == pytest.approx(500.0, abs=2.5)
    assert dominant_frequency(channels[1], sr) == pytest.approx(2000.0, abs=2.5)


def test_the_native_rate_is_not_resampled(tmp_path):
    samples = _pcm16(tone(440.0, 22050, 0.2))
    path = write(tmp_path / "native.wav", samples, 22050, "PCM_16")
    y, _ = velmorand.load(path, sr=22050)
    np.testing.assert_array_equal(y, samples.astype(np.float32))


@pytest.mark.parametrize(
    ("suffix", "fmt", "subtype"),
    [(".ogg", "OGG", "VORBIS"), (".mp3", "MP3", "MPEG_LAYER_III")],
)
def test_lossy_formats_decode(tmp_path, suffix, fmt, subtype):
    if fmt not in soundfile.available_formats():
        pytest.skip(f"this libsndfile has no {fmt}")
    path = write(tmp_path / f"tone{suffix}", tone(660.0, 44100, 1.0), 44100, subtype)
    y, sr = velmorand.load(path)
    assert sr == 22050.0
    # Encoders add a little padding at the ends; the length stays within a few frames.
    assert abs(y.shape[0] - 22050) < 3000
    assert dominant_frequency(y, sr) == pytest.approx(660.0, abs=2.0)


def test_an_empty_file_gives_no_samples(tmp_path):
    path = write(tmp_path / "empty.wav", np.zeros(0, np.float32), 44100, "PCM_16")
    y, sr = velmorand.load(path)
    assert y.shape == (0,) and y.dtype == np.float32 and sr == 22050.0


def test_bad_files_are_named_with_the_reason(tmp_path):
    broken = write_corrupt(tmp_path / "broken.wav")
    with pytest.raises(velmorand.AudioFileError, match=r"cannot decode '.*broken\.wav': \S"):
        velmorand.load(broken)
    text = tmp_path / "notes.flac"
    text.write_text("not audio at all\n")
    with pytest.raises(velmorand.AudioFileError, match="notes.flac"):
        velmorand.load(text)
    with pytest.raises(FileNotFoundError, match="missing.wav"):
        velmorand.load(tmp_path / "missing.wav")
    with pytest.raises(IsADirectoryError):
        velmorand.load(tmp_path)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [(dict(sr=0), ValueError), (dict(sr="fast"), TypeError), (dict(mono="yes"), TypeError)],
)
def test_bad_options(tmp_path, kwargs, error):
    path = write(tmp_path / "ok.wav", tone(440.0, 8000, 0.1), 8000)
    with pytest.raises(error):
        velmorand.load(path, **kwargs)


# --- parts of a file ---------------------------------------------------------------------------

PARTS = [
    ("from an offset", dict(offset=0.25), slice(4000, None)),
    ("a duration", dict(duration=0.5), slice(0, 8000)),
    ("both", dict(offset=0.1, duration=0.3), slice(1600, 1600 + 4800)),
    ("rounded to the nearest frame", dict(offset=0.10003, duration=0.29997), slice(1600, 1600 + 4800)),
    ("past the end", dict(offset=5.0), slice(0, 0)),
    ("running past the end", dict(offset=0.75, duration=10.0), slice(12000, None)),
    ("nothing", dict(duration=0.0), slice(0, 0)),
]


@pytest.mark.parametrize("suffix", [".wav", ".flac"])
@pytest.mark.parametrize(("kwargs", "part"), [c[1:] for c in PARTS], ids=[c[0] for c in PARTS])
def test_offset_and_duration_give_the_slice_of_the_whole(tmp_path, suffix, kwargs, part):
    frames = np.stack([_pcm16(tone(440.0, 16000, 1.0)), _pcm16(tone(880.0, 16000, 1.0, 0.3))], axis=1)
    path = write(tmp_path / f"two{suffix}", frames, 16000, "PCM_16")
    whole, _ = velmorand.load(path, sr=None, mono=False)
    y, sr = velmorand.load(path, sr=None, mono=False, **kwargs)
    assert sr == 16000
    np.testing.assert_array_equal(y, whole[:, part])
    # The mono mix and a resampled read of the part agree with the same steps on the slice.
    mono, _ = velmorand.load(path, sr=None, **kwargs)
    np.testing.assert_array_equal(mono, whole[:, part].mean(axis=0, dtype=np.float32))


def test_only_the_requested_frames_are_decoded(tmp_path, monkeypatch):
    path = write(tmp_path / "long.flac", _pcm16(tone(440.0, 8000, 30.0)), 8000, "PCM_16")
    asked = []
    real_read = velmorand._audio._read_mono  # every read of a file's frames goes through it

    def spy(sound, buffer, wanted, reading, seek_to=-1, *args):
        asked.append((sound.tell() if seek_to < 0 else seek_to, wanted))
        return real_read(sound, buffer, wanted, reading, seek_to, *args)

    monkeypatch.setattr(velmorand._audio, "_read_mono", spy)
    y, _ = velmorand.load(path, sr=None, offset=20.0, duration=2.0)
    assert asked == [(160000, 16000)] and y.shape == (16000,)


def test_float64_is_decoded_and_resampled_in_float64(tmp_path):
    samples = tone(440.0, 44100, 0.5)
    path = write(tmp_path / "f.wav", samples.astype(np.float64), 44100, "DOUBLE")
    y64, _ = velmorand.load(path, sr=None, dtype=np.float64)
    assert y64.dtype == np.float64
    np.testing.assert_array_equal(y64, samples.astype(np.float64))
    resampled, _ = velmorand.load(path, dtype="float64")
    assert resampled.dtype == np.float64 and abs(resampled.shape[0] - 11025) <= 1


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (dict(offset=-1.0), ValueError, "offset"),
        (dict(offset=math.nan), ValueError, "offset"),
        (dict(offset="1"), TypeError, "offset"),
        (dict(duration=-0.5), ValueError, "duration"),
        (dict(duration=math.inf), ValueError, "duration"),
        (dict(dtype=np.int16), ValueError, "dtype"),
        (dict(dtype="no such type"), TypeError, "dtype"),
    ],
)
def test_bad_parts_and_types_name_the_parameter(tmp_path, kwargs, error, message):
    path = write(tmp_path / "ok.wav", tone(440.0, 8000, 0.1), 8000)
    with pytest.raises(error, match=message):
        velmorand.load(path, **kwargs)


# --- hostile files ---------------------------------------------------------------------------


def _truncated(tmp_path, suffix, subtype, keep, rate=44100):
    path = write(tmp_path / f"cut{suffix}", tone(660.0, rate, 2.0), rate, subtype)
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * keep)])
    return path


TRUNCATED = [
    (".mp3", "MP3", "MPEG_LAYER_III", 0.6),
    (".mp3", "MP3", "MPEG_LAYER_III", 0.95),
    (".ogg", "OGG", "VORBIS", 0.6),
    (".ogg", "OGG", "OPUS", 0.7),
    (".wav", "WAV", "PCM_16", 0.5),
]


@pytest.mark.parametrize(("suffix", "fmt", "subtype", "keep"), TRUNCATED)
def test_a_truncated_file_is_an_error_unless_short_reads_are_allowed(tmp_path, suffix, fmt, subtype, keep):
    if fmt not in soundfile.available_formats() or subtype not in soundfile.available_subtypes(fmt):
        pytest.skip(f"this libsndfile has no {fmt}/{subtype}")
    rate = 48000 if subtype == "OPUS" else 44100
    whole = write(tmp_path / f"whole{suffix}", tone(660.0, rate, 2.0), rate, subtype)
    y, _ = velmorand.load(whole, sr=None)  # the whole file reads without complaint
    path = _truncated(tmp_path, suffix, subtype, keep, rate)
    with pytest.raises(velmorand.AudioFileError, match=r"cut.*truncated") as info:
        velmorand.load(path)
    assert info.value.reason.startswith("truncated")
    part, _ = velmorand.load(path, sr=None, allow_short=True)
    assert part.shape[0] < y.shape[0]


def test_a_named_pipe_is_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    # In a child with a deadline: a reader that blocks on the pipe must fail the test, not hang it.
    code = f"import velmorand\ntry:\n    velmorand.load({str(fifo)!r})\nexcept velmorand.AudioFileError as e:\n    print(e)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "pipe.wav" in done.stdout and "named pipe, not a regular file" in done.stdout


def test_a_symlink_loop_is_named_as_one(tmp_path):
    loop = tmp_path / "loop.wav"
    loop.symlink_to(loop)
    with pytest.raises(OSError, match="loop.wav") as info:
        velmorand.load(loop)
    assert info.value.errno == errno.ELOOP


def test_a_name_that_is_not_utf8_loads(tmp_path):
    samples = _pcm16(tone(440.0, 8000, 0.2))
    write(tmp_path / "plain.wav", samples, 8000, "PCM_16")
    latin1 = os.path.join(os.fsencode(tmp_path), "caf\xe9.wav".encode("latin-1"))
    os.rename(tmp_path / "plain.wav", latin1)
    for name in (latin1, os.fsdecode(latin1)):
        y, _ = velmorand.load(name, sr=None)
        np.testing.assert_array_equal(y, samples.astype(np.float32))


def test_a_file_claiming_a_tiny_rate_is_refused_before_resampling(tmp_path):
    # 100000 frames at 1 Hz would become 2.2 billion samples at 22050 Hz.
    path = write(tmp_path / "slow.wav", np.zeros(100000, np.float32), 1, "PCM_16")
    with pytest.raises(ValueError, match=r"slow\.wav.*more than the 2147483647"):
        velmorand.load(path)
    y, sr = velmorand.load(path, sr=None)
    assert sr == 1 and y.shape == (100000,)


def test_a_read_larger_than_the_memory_available_is_refused(tmp_path, monkeypatch):
    path = write(tmp_path / "big.wav", tone(440.0, 8000, 2.0), 8000, "PCM_16")
    monkeypatch.setattr(velmorand._memory, "available_memory", lambda: 100_000)
    with pytest.raises(MemoryError, match=r"big\.wav.*needs about .* is available"):
        velmorand.load(path, sr=None)
    y, _ = velmorand.load(path, sr=None, duration=0.5)  # a part that fits
    assert y.shape == (4000,)

"""velmorand.load on files the tests write: formats, channels, sample rates and bad files."""

import numpy as np
import pytest
import soundfile

import velmorand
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

"""Reading audio files: decoding through soundfile (WAV, FLAC, OGG, MP3 and the other formats
of libsndfile), downmixing to mono and resampling with soxr."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import soundfile
import soxr

from ._api import _check_sr

__all__ = ["AudioFileError", "load"]


class AudioFileError(OSError):
    """An audio file exists but cannot be decoded (corrupt, truncated or of an unknown format).

    ``reason`` holds libsndfile's explanation without the file name.
    """

    reason: str = ""


def load(
    path: str | os.PathLike[str], *, sr: float | None = 22050, mono: bool = True
) -> tuple[np.ndarray, float]:
    """Reads an audio file as float32 samples.

    Parameters
    ----------
    path : str or path-like
        A file in a format libsndfile decodes: WAV, FLAC, OGG (Vorbis, Opus), MP3, AIFF, ...
    sr : float or None, default 22050
        Sample rate to resample to, with soxr's high-quality filter. None keeps the file's
        own rate.
    mono : bool, default True
        Average the channels into one signal. With False every channel is kept.

    Returns
    -------
    y : numpy.ndarray of float32
        Shape (n_samples,) when ``mono`` is true, else (n_channels, n_samples), samples in
        [-1, 1] for integer-coded files.
    sr : float
        The sample rate of ``y``: the ``sr`` argument as given, or the file's own (an int)
        when ``sr`` is None.

    Raises
    ------
    FileNotFoundError
        If ``path`` does not exist.
    AudioFileError
        If the file cannot be decoded; the message names the file and gives libsndfile's reason.
    """
    target_sr = None if sr is None else _check_sr(sr)
    if not isinstance(mono, (bool, np.bool_)):
        raise TypeError(f"mono must be a bool, got {type(mono).__name__} {mono!r}")
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(2, "no such file", name)
    if os.path.isdir(name):
        raise IsADirectoryError(21, "is a folder, not an audio file", name)
    try:
        frames, native_sr = soundfile.read(name, dtype="float32", always_2d=True)
    except soundfile.SoundFileError as err:
        failure = AudioFileError(f"cannot decode {name!r}: {_reason(err)}")
        failure.reason = _reason(err)
        raise failure from err

    # Downmix before resampling: one channel is cheaper to resample than many.
    samples: np.ndarray = frames.mean(axis=1, dtype=np.float32) if mono else frames
    rate: float = native_sr
    if sr is not None and target_sr is not None and target_sr != native_sr:
        if samples.shape[0] > 0:
            samples = soxr.resample(samples, native_sr, target_sr, quality="HQ")
        else:
            samples = np.zeros((0,) + samples.shape[1:], dtype=np.float32)
        rate = sr  # as the caller gave it: an int stays usable in slices such as y[: sr * 10]
    if not mono:
        samples = samples.T
    return np.ascontiguousarray(samples, dtype=np.float32), rate


def _reason(err: Any) -> str:
    # libsndfile's text is the useful part; soundfile prefixes it with the file name already
    # given in our own message.
    text = str(getattr(err, "error_string", "") or err)
    return text.strip().rstrip(".") or type(err).__name__

"""Synthetic test signals and audio files: tones of known frequency, so a test can tell a
wrong rate, a swapped channel or a shifted bin from a right one."""

from __future__ import annotations

import pathlib

import numpy as np
import soundfile


def tone(freq: float, sr: float, seconds: float, amplitude: float = 0.5) -> np.ndarray:
    t = np.arange(round(sr * seconds)) / sr
    return (amplitude * np.sin(2.0 * np.pi * freq * t)).astype(np.float32)


def chord(midi_notes, sr: float, seconds: float) -> np.ndarray:
    """Sum of pure tones at the given MIDI notes, peak 0.5."""
    total = sum(tone(440.0 * 2.0 ** ((m - 69) / 12), sr, seconds) for m in midi_notes)
    return (0.5 * total / np.abs(total).max()).astype(np.float32)


def noisy_mix(sr: float, seconds: float, seed: int = 7) -> np.ndarray:
    """Tones across the range plus a little noise: every bin gets something to measure."""
    rng = np.random.default_rng(seed)
    y = tone(55.0, sr, seconds) + tone(440.0, sr, seconds, 0.3) + tone(1800.0, sr, seconds, 0.2)
    return (y + 0.01 * rng.standard_normal(y.shape[0])).astype(np.float32)


def write(path: pathlib.Path, samples: np.ndarray, sr: int, subtype: str | None = None) -> pathlib.Path:
    """Writes (n,) or (n, channels) samples; the format follows the suffix."""
    path.parent.mkdir(parents=True, exist_ok=True)
    soundfile.write(path, samples, sr, subtype=subtype)
    return path


def write_corrupt(path: pathlib.Path) -> pathlib.Path:
    """A file with an audio name whose bytes are no audio format: a RIFF header cut short."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(range(7)))
    return path


def dominant_frequency(samples: np.ndarray, sr: float) -> float:
    """Frequency of the largest peak of a Hann-windowed spectrum, to a bin of sr / n."""
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(samples.shape[0])))
    return float(np.argmax(spectrum) * sr / samples.shape[0])

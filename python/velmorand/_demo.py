"""The demonstration: a synthesised chord sequence, its chromagram, and a text summary that
a reader can check by ear and by eye (which pitch classes lead, second by second)."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TextIO

import numpy as np

from . import _api, _chroma, _pitch

SR = 22050
HOP_LENGTH = 512
SECONDS_PER_CHORD = 1.0
N_PARTIALS = 4  # harmonics 1..4 of every note, amplitude 1/p: a soft organ-like tone
FADE_SECONDS = 0.01  # raised-cosine fade at each chord change, so no click smears the chroma

# Shades of the text chromagram, from 0 to 1.
_SHADES = " .:-=+*#%@"


@dataclass(frozen=True)
class Chord:
    name: str
    midi_notes: tuple[int, ...]

    @property
    def pitch_classes(self) -> frozenset[int]:
        return frozenset(note % 12 for note in self.midi_notes)


# I - IV - V - vi in C major, in close voicings around middle C (C4 = MIDI 60).
CHORDS = (
    Chord("C major", (60, 64, 67)),
    Chord("F major", (53, 57, 60)),
    Chord("G major", (55, 59, 62)),
    Chord("A minor", (57, 60, 64)),
)


def chord_sequence(
    chords: tuple[Chord, ...] = CHORDS, *, sr: int = SR, seconds: float = SECONDS_PER_CHORD
) -> np.ndarray:
    """The chords one after another, each ``seconds`` long, as float32 samples in [-1, 1]."""
    n_samples = round(sr * seconds)
    t = np.arange(n_samples) / sr
    n_fade = max(1, round(sr * FADE_SECONDS))
    envelope = np.ones(n_samples)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(n_fade) / n_fade)
    envelope[:n_fade] = ramp
    envelope[n_samples - n_fade :] = ramp[::-1]
    pieces = []
    for chord in chords:
        tone = np.zeros(n_samples)
        for note in chord.midi_notes:
            f0 = 440.0 * 2.0 ** ((note - 69) / 12)
            for p in range(1, N_PARTIALS + 1):
                if p * f0 < 0.45 * sr:
                    tone += np.sin(2.0 * np.pi * p * f0 * t) / p
        pieces.append(tone * envelope)
    signal: np.ndarray = np.concatenate(pieces)
    peak = float(np.abs(signal).max())
    return (0.5 / peak * signal).astype(np.float32)


def leading_classes(chroma: np.ndarray, n: int) -> list[int]:
    """Indices of the ``n`` largest classes of a chroma vector, largest first."""
    return [int(k) for k in np.argsort(-chroma, kind="stable")[:n]]


def _segment_means(chroma: np.ndarray, times: np.ndarray, seconds: float, n_segments: int) -> np.ndarray:
    # The middle half of every segment: the long low-frequency filters smear a chord change
    # over the frames next to it.
    means = []
    for i in range(n_segments):
        start, stop = (i + 0.25) * seconds, (i + 0.75) * seconds
        inside = (times >= start) & (times < stop)
        means.append(chroma[:, inside].mean(axis=1))
    return np.array(means)


def text_chromagram(
    chroma: np.ndarray, times: np.ndarray, duration: float, *, columns_per_second: int = 8
) -> str:
    """The chromagram as text, B at the top and C at the bottom, one column per 1/8 s of a
    signal ``duration`` seconds long."""
    n_columns = max(1, math.ceil(duration * columns_per_second - 1e-9))
    column_of = np.minimum((times * columns_per_second).astype(int), n_columns - 1)
    cells = np.zeros((chroma.shape[0], n_columns))
    for c in range(n_columns):
        if np.any(column_of == c):
            cells[:, c] = chroma[:, column_of == c].mean(axis=1)
    lines = []
    for k in reversed(range(chroma.shape[0])):
        shades = "".join(_SHADES[min(len(_SHADES) - 1, int(v * len(_SHADES)))] for v in cells[k])
        lines.append(f"  {_pitch.PITCH_CLASSES[k]:<2} |{shades}|")
    # Labels on the column boundaries: the first sits under the opening bar.
    ruler = "".join(
        str(b // columns_per_second) if b % columns_per_second == 0 else " "
        for b in range(n_columns + 1)
    )
    lines.append(f"     {ruler}  seconds (shade {_SHADES[1]!r} low to {_SHADES[-1]!r} high)")
    return "\n".join(lines)


# Container formats the demo's audio can be saved in, by suffix, with the subtype of each
# (None: libsndfile's default, Vorbis for Ogg).
AUDIO_FORMATS = {".wav": ("WAV", "PCM_16"), ".flac": ("FLAC", "PCM_16"), ".ogg": ("OGG", None),
                 ".aif": ("AIFF", "PCM_16"), ".aiff": ("AIFF", "PCM_16")}


def write_audio(path: str, y: np.ndarray, sr: int) -> None:
    """Writes ``y`` in the format the suffix of ``path`` names. The file is opened here, so a
    path that cannot be written raises the system's OSError naming it."""
    import soundfile

    suffix = os.path.splitext(path)[1].lower()
    if suffix not in AUDIO_FORMATS:
        raise ValueError(f"cannot tell an audio format from the suffix of {path!r}")
    container, subtype = AUDIO_FORMATS[suffix]
    with open(path, "wb") as stream:
        soundfile.write(stream, y, sr, format=container, subtype=subtype)


def run_demo(stream: TextIO, *, plot: str | None = None, save_audio: str | None = None) -> int:
    """Prints the demonstration to ``stream``; 0 when every chord's three notes lead its
    second of chroma, else 1."""
    y = chord_sequence()
    chroma = _chroma.chroma_cqt(y, sr=SR, hop_length=HOP_LENGTH)
    times = _pitch.frames_to_time(np.arange(chroma.shape[1]), sr=SR, hop_length=HOP_LENGTH)
    names = _pitch.PITCH_CLASSES
    print(
        f"velmorand demo: chromagram of {len(CHORDS)} synthesised chords, "
        f"{SECONDS_PER_CHORD:g} s each (sine partials 1-{N_PARTIALS}),\n"
        f"sr {SR} Hz, hop {HOP_LENGTH}, 36 bins per octave over 7 octaves from C1, "
        f"{chroma.shape[1]} frames.\n",
        file=stream,
    )
    print(text_chromagram(chroma, times, y.shape[0] / SR), file=stream)
    print(file=stream)
    print("  second  chord     played      strongest classes (mean chroma)   check", file=stream)
    means = _segment_means(chroma, times, SECONDS_PER_CHORD, len(CHORDS))
    n_wrong = 0
    for i, (chord, mean) in enumerate(zip(CHORDS, means)):
        top = leading_classes(mean, 3)
        played = " ".join(names[n % 12] for n in chord.midi_notes)
        strongest = " ".join(f"{names[k]} {mean[k]:.2f}" for k in top)
        ok = set(top) == chord.pitch_classes
        n_wrong += not ok
        print(
            f"  {i}-{i + 1}     {chord.name:<9} {played:<11} {strongest:<33} "
            f"{'ok' if ok else 'MISMATCH'}",
            file=stream,
        )
    if save_audio:
        write_audio(save_audio, y, SR)
        print(f"\nwrote the audio to {save_audio}", file=stream)
    if plot:
        from . import plot as plotting

        figure, (ax_cqt, ax_chroma) = plotting.new_figure((8.0, 6.0), n_rows=2)
        C = _api.cqt_magnitude(y, sr=SR, hop_length=HOP_LENGTH)
        plotting.draw_cqt(ax_cqt, C, sr=SR, hop_length=HOP_LENGTH)
        ax_cqt.set_title("constant-Q transform (84 bins, 12 per octave)")
        plotting.draw_chroma(ax_chroma, chroma, sr=SR, hop_length=HOP_LENGTH)
        ax_chroma.set_title(" - ".join(chord.name for chord in CHORDS))
        folder = os.path.dirname(plot)
        if folder:
            os.makedirs(folder, exist_ok=True)
        figure.savefig(plot, dpi=80, format=os.path.splitext(plot)[1].lower().lstrip(".") or "png")
        print(f"\nwrote the plot to {plot}", file=stream)
    return 0 if n_wrong == 0 else 1

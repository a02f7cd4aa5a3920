"""
Constant-Q transform of a glissando and a chord
===============================================

A constant-Q transform spaces its bins like the keys of a piano: twelve per octave by
default, from C1 upwards. A tone that rises at a steady number of semitones per second is a
straight line on its note axis, and a chord is a stack of its notes and their harmonics.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand
from velmorand import plot

sr = 22050
t = np.arange(3 * sr) / sr

# %%
# Two seconds of a sine rising from A2 (110 Hz) by two octaves, then one second of a C major
# chord with three harmonics per note.
glide = np.sin(2 * np.pi * 110.0 * (4.0 ** (t[: 2 * sr] / 2) - 1) / (np.log(4.0) / 2))
midi = np.array([60, 64, 67])  # C4 E4 G4
f0 = 440.0 * 2.0 ** ((midi - 69) / 12)
tc = t[: sr]
chord = sum(np.sin(2 * np.pi * h * f * tc) / h for f in f0 for h in (1, 2, 3)) / 6
y = np.concatenate([glide, chord]).astype(np.float32)

C = velmorand.cqt(y, sr=sr)
print(C.shape, C.dtype)

# %%
# :func:`velmorand.plot.cqtshow` draws the transform in dB below its peak on a note axis.
# Like ``librosa.display.specshow`` it returns the QuadMesh, which the colour bar takes.
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
img = plot.cqtshow(C, sr=sr, ax=ax)
fig.colorbar(img, ax=ax, format="%+2.0f dB")
ax.set_title("84 bins, 12 per octave, from C1")

# %%
# The same bins labelled in Hz, at three bins per semitone: ``cqt_magnitude`` computes the
# modulus in the engine, and :func:`velmorand.plot.specshow` draws any matrix with librosa's
# axis names.
M = velmorand.cqt_magnitude(y, sr=sr, fmin=55.0, n_bins=180, bins_per_octave=36)
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
img = plot.specshow(
    plot.amplitude_to_db(M), x_axis="time", y_axis="cqt_hz", sr=sr, fmin=55.0,
    bins_per_octave=36, ax=ax,
)
fig.colorbar(img, ax=ax, format="%+2.0f dB")
ax.set_title("180 bins, 36 per octave, from 55 Hz")

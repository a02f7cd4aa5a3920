"""
Chromagram of a chord sequence
==============================

A chromagram folds the constant-Q magnitude of whole octaves into the twelve pitch classes,
so a chord shows its notes whatever their octave. Here: C major, F major, G major and
A minor, one second each, the demo of ``velmorand demo``.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand
from velmorand import plot

sr = 22050
chords = {"C": [60, 64, 67], "F": [53, 57, 60], "G": [55, 59, 62], "Am": [57, 60, 64]}
t = np.arange(sr) / sr
fade = np.minimum(1.0, np.minimum(t, t[::-1]) / 0.01)  # no click at the changes
pieces = []
for notes in chords.values():
    f0 = 440.0 * 2.0 ** ((np.array(notes) - 69) / 12)
    tone = sum(np.sin(2 * np.pi * p * f * t) / p for f in f0 for p in range(1, 5))
    pieces.append(fade * tone / 8)
y = np.concatenate(pieces).astype(np.float32)

chroma = velmorand.chroma_cqt(y, sr=sr)

# %%
# Row 0 is C. Each frame is scaled so that its strongest class is 1.
fig, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
img = plot.chromashow(chroma, sr=sr, ax=ax)
fig.colorbar(img, ax=ax)
ax.set_title(" - ".join(chords))

# %%
# The three strongest classes of each second are the chord's notes.
frames_per_second = chroma.shape[1] / 4
for i, name in enumerate(chords):
    middle = chroma[:, int((i + 0.25) * frames_per_second) : int((i + 0.75) * frames_per_second)]
    top = np.argsort(middle.mean(axis=1))[::-1][:3]
    print(name, sorted(velmorand.PITCH_CLASSES[k] for k in top))

# %%
# With 24 classes (quarter tones) the pitch-class labels stay on the semitones.
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
chroma24 = velmorand.chroma_cqt(y, sr=sr, n_chroma=24, bins_per_octave=72)
img = plot.chromashow(chroma24, sr=sr, ax=ax)
fig.colorbar(img, ax=ax)

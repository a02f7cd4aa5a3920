"""
Tuning: a chord played 30 cents sharp
=====================================

.. requires: estimate_tuning

Recordings are not always tuned to A440. :func:`velmorand.estimate_tuning` measures the
deviation in fractions of a bin (0.3 = 30 cents at 12 bins per octave), and
``chroma_cqt(..., tuning=None)`` estimates it and analyses at the estimated pitch. The default
``tuning=0.0`` keeps the analysis at A440, so that a signal always gives the same numbers.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand
from velmorand import plot

sr = 22050
t = np.arange(3 * sr) / sr
cents = 30.0
midi = np.array([57, 61, 64])  # A major: A3 C#4 E4
f0 = 440.0 * 2.0 ** ((midi - 69 + cents / 100) / 12)
rng = np.random.default_rng(1)
y = sum(np.sin(2 * np.pi * h * f * t + rng.uniform(0, 2 * np.pi)) / h for f in f0 for h in range(1, 6))
y = (y / 8 + 0.01 * rng.standard_normal(t.size)).astype(np.float32)

tuning = velmorand.estimate_tuning(y=y, sr=sr)
print(f"estimated tuning: {tuning:+.2f} of a semitone ({100 * tuning:+.0f} cents)")

# %%
# At 36 bins per octave, 30 cents sharp lies almost a whole bin above A440 and spreads the
# chord's classes; estimated at semitone resolution, the tuning moves the analysis back onto
# the notes.
at_a440 = velmorand.chroma_cqt(y, sr=sr)
estimated = velmorand.chroma_cqt(y, sr=sr, tuning=None)
fig, axes = plt.subplots(2, 1, figsize=(8, 5), sharex=True, layout="constrained")
for ax, chroma, title in ((axes[0], at_a440, "tuning=0.0 (A440)"), (axes[1], estimated, "tuning=None")):
    img = plot.chromashow(chroma, sr=sr, ax=ax)
    ax.set_title(title)
fig.colorbar(img, ax=axes)
axes[0].set_xlabel("")  # the shared time axis is labelled once, below

for name, chroma in (("A440", at_a440), ("estimated", estimated)):
    mean = chroma.mean(axis=1)
    top = sorted(velmorand.PITCH_CLASSES[k] for k in np.argsort(mean)[::-1][:3])
    print(f"{name:>9}: strongest classes {top}, their share of the chroma {mean[np.argsort(mean)[-3:]].sum() / mean.sum():.2f}")

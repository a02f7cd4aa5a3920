"""
CENS: chroma that ignores dynamics
==================================

.. requires: chroma_cens

Chroma Energy Normalized features (:func:`velmorand.chroma_cens`) quantise each frame's
L1-normalised chroma to five levels and smooth it over about two seconds (41 frames), so that
loudness, articulation and short ornaments hardly change them: the features of audio matching
and cover-song retrieval.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand
from velmorand import plot

sr = 22050
rng = np.random.default_rng(2)
notes = [60, 64, 67, 72, 65, 69, 72, 77, 67, 71, 74, 79, 60, 64, 67, 72]  # arpeggios C F G C
step = sr // 4
t = np.arange(step) / sr
envelope = np.exp(-4 * t)
pieces = []
for i, m in enumerate(notes):
    f = 440.0 * 2.0 ** ((m - 69) / 12)
    loudness = 0.2 + 0.8 * rng.random()  # uneven dynamics, which CENS smooths away
    pieces.append(loudness * envelope * sum(np.sin(2 * np.pi * h * f * t) / h for h in range(1, 4)))
y = (np.concatenate(pieces) / 3).astype(np.float32)

chroma = velmorand.chroma_cqt(y, sr=sr)
cens = velmorand.chroma_cens(y, sr=sr)
print("CENS frames have unit Euclidean norm:", bool(np.allclose(np.linalg.norm(cens, axis=0), 1, atol=1e-5)))

# %%
fig, axes = plt.subplots(2, 1, figsize=(8, 5), sharex=True, layout="constrained")
img = plot.chromashow(chroma, sr=sr, ax=axes[0])
axes[0].set_title("chroma_cqt")
fig.colorbar(img, ax=axes[0])
img = plot.chromashow(cens, sr=sr, ax=axes[1])
axes[1].set_title("chroma_cens (win_len_smooth=41)")
axes[0].set_xlabel("")  # the shared time axis is labelled once, below
fig.colorbar(img, ax=axes[1])

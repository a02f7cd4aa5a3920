"""
A live stream, block by block
=============================

.. requires: CqtStream

A :class:`velmorand.CqtStream` takes audio as it arrives, in blocks of any size, and returns
the frames each block completes; :meth:`~velmorand.CqtStream.flush` returns the rest once the
signal has ended. Put together, the frames equal the transform of the whole signal, bit for
bit.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand
from velmorand import plot

sr = 22050
rng = np.random.default_rng(0)
t = np.arange(4 * sr) / sr
y = (np.sin(2 * np.pi * 220.0 * t * (1 + 0.1 * np.sin(2 * np.pi * 0.5 * t)))
     + 0.05 * rng.standard_normal(t.size)).astype(np.float32)

stream = velmorand.CqtStream(sr=sr, hop_length=512, kind="magnitude")
blocks = []
position = 0
while position < y.size:  # blocks of random length, as an audio callback might deliver
    size = int(rng.integers(1, 4096))
    blocks.append(stream.process(y[position : position + size]))
    position += size
blocks.append(stream.flush())
streamed = np.concatenate(blocks, axis=-1)

whole = velmorand.cqt_magnitude(y, sr=sr, hop_length=512)
print("frames:", streamed.shape[-1], "identical to the whole call:", np.array_equal(streamed, whole))

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
img = plot.cqtshow(streamed, sr=sr, ax=ax)
fig.colorbar(img, ax=ax, format="%+2.0f dB")
ax.set_title(f"{len(blocks)} blocks of random length")

"""
A live stream, block by block
=============================

.. requires: CqtStream

A :class:`velmorand.CqtStream` takes audio as it arrives, in blocks of any size, and returns
the frames each block completes; :meth:`~velmorand.CqtStream.flush` returns the rest once the
signal has ended. Put together, the frames equal the transform of the whole signal, bit for
bit, and the stream keeps only the history its filters need.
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
print(stream)
print(f"a frame is complete {stream.latency} samples ({stream.latency / sr:.2f} s) after its centre")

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
# Most blocks are shorter than a hop and complete no frame; the frames come out as soon as
# enough input has arrived past their centres.
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
img = plot.cqtshow(streamed, sr=sr, ax=ax)
fig.colorbar(img, ax=ax, format="%+2.0f dB")
ax.set_title(f"{len(blocks)} blocks of random length")

# %%
# A :class:`velmorand.ChromaStream` does the same for the chromagram of
# :func:`velmorand.chroma_cqt` at a given tuning (0.0: a stream cannot estimate the tuning from
# a signal it has not yet seen, where the whole call's default estimates it).
chroma_stream = velmorand.ChromaStream(sr=sr)
parts = [chroma_stream.process(block) for block in np.array_split(y, 50)]
parts.append(chroma_stream.flush())
chroma = np.concatenate(parts, axis=-1)
print("chroma identical to the whole call:", np.array_equal(chroma, velmorand.chroma_cqt(y, sr=sr, tuning=0.0)))

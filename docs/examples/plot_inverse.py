"""
Back from the constant-Q transform
==================================

.. requires: icqt

:func:`velmorand.icqt` turns a complex CQT back into a signal. Where the frames overlap every
filter that holds energy (here a hop of 128 samples for content between 80 and 1000 Hz), the
signal comes back to within single-precision rounding.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmorand

sr = 22050
t = np.arange(2 * sr) / sr
f0 = 440.0 * 2.0 ** ((np.array([57, 60, 64]) - 69) / 12)  # A minor
y = (sum(np.sin(2 * np.pi * f * t) for f in f0) / 3).astype(np.float32)

hop = 128
C = velmorand.cqt(y, sr=sr, hop_length=hop)
y_hat = velmorand.icqt(C, sr=sr, hop_length=hop, length=y.size)

inner = slice(sr // 4, -sr // 4)
error = y_hat[inner] - y[inner]
snr = 10 * np.log10(np.sum(y[inner] ** 2) / np.sum(error**2))
print(f"SNR away from the ends: {snr:.1f} dB")

# %%
fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 5), sharex=True, layout="constrained")
window = slice(sr, sr + 400)
top.plot(t[window], y[window], label="signal")
top.plot(t[window], y_hat[window], "--", label="icqt(cqt(signal))")
top.legend(loc="upper right")
bottom.plot(t[window], (y_hat - y)[window])
bottom.set_ylabel("difference")
bottom.set_xlabel("time (s)")

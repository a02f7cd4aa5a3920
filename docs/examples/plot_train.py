"""
Training through the CQT with PyTorch
=====================================

.. requires: hcqt

:mod:`velmorand.torch` makes the transform an operator of PyTorch's autograd: its backward
pass is the engine's exact adjoint, so a loss on CQT magnitudes trains whatever produced the
signal. Here a gain and a three-tap FIR filter are unknown; the only thing known is the CQT
magnitude of the filtered signal. Adam recovers them in about a hundred steps (a fraction of
a second). Needs the extra ``velmorand[torch]``.
"""

import matplotlib.pyplot as plt
import numpy as np
import torch

import velmorand.torch as vt

sr = 8000
rng = np.random.default_rng(5)
x = torch.from_numpy(rng.standard_normal(8192).astype(np.float32))
true_gain, true_taps = 0.6, torch.tensor([1.0, 0.5, -0.25])
# 72 bins from 60 Hz reach 3.7 kHz: the magnitudes see the filter's whole response.
cqt_mag = vt.CQT(magnitude=True, sr=sr, hop_length=128, n_bins=72, fmin=60.0)


def model(gain, taps):
    y = torch.nn.functional.conv1d(x[None, None], taps.flip(0)[None, None], padding=2)[0, 0, : x.numel()]
    return gain * y


target = cqt_mag(model(torch.tensor(true_gain), true_taps)).detach()
gain = torch.tensor(1.0, requires_grad=True)
taps = torch.tensor([1.0, 0.0, 0.0], requires_grad=True)
optimizer = torch.optim.Adam([gain, taps], lr=0.05)
losses = []
for step in range(120):
    optimizer.zero_grad()
    loss = ((cqt_mag(model(gain, taps)) - target) ** 2).mean()
    loss.backward()
    optimizer.step()
    losses.append(loss.item())

# The magnitude cannot tell (gain, taps) from (-gain, -taps): the product is what is fixed.
found = (gain * taps).detach().numpy()
print("recovered gain x taps:", np.round(found, 3), "true:", (true_gain * true_taps).numpy())

# %%
fig, axes = plt.subplots(1, 2, figsize=(9, 3.5), layout="constrained")
axes[0].semilogy(losses)
axes[0].set(xlabel="Adam step", ylabel="mean squared magnitude error", title="training")
freqs = 60.0 * 2 ** (np.arange(72) / 12)
axes[1].semilogx(freqs, target.mean(dim=-1), label="target", lw=3, alpha=0.5)
axes[1].semilogx(freqs, cqt_mag(model(gain, taps)).detach().mean(dim=-1), label="fitted", ls="--")
axes[1].set(xlabel="Hz", ylabel="mean CQT magnitude", title="the filter's response, seen by the CQT")
axes[1].legend()
plt.show()

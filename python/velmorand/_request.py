"""One transform request resolved once into the engine's options, for the callers that apply
the same request many times and need its adjoint too: the harmonic CQT and the PyTorch and JAX
operators. The resolution follows the NumPy API's own checks step by step (the same checkers,
in the same order), so that an operator's forward pass gives the NumPy call's bits."""

from __future__ import annotations

import itertools
import math
import threading
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _checks, _core, _tuning
from ._parallel import _map_signals


@dataclass(frozen=True)
class Request:
    """The engine's options of one transform, checked; ``forward`` and ``adjoint`` take them."""

    options: dict[str, Any]  # keyword arguments of _core.cqt, without magnitude/precision
    n_jobs: int | None

    @property
    def n_bins(self) -> int:
        return int(self.options["n_bins"])

    @property
    def differentiable(self) -> bool:
        # The engine's adjoint is that of the zero-padded transform.
        return self.options["pad_mode"] == "constant"

    def forward(self, signals: np.ndarray, lead_shape: tuple[int, ...], *, magnitude: bool = False,
                double: bool = False) -> np.ndarray:
        """The transform of float32 signals (n_signals, n_samples), shaped lead + (bins, frames)."""
        def compute(signal: np.ndarray) -> np.ndarray:
            return _core.cqt(signal, magnitude=magnitude, double_precision=double,
                             check_finite=True, **self.options)

        return _map_signals(compute, signals, lead_shape, self.n_jobs)

    def adjoint(self, coefficients: np.ndarray, n_samples: int) -> np.ndarray:
        """A* C for complex C (n_signals, n_bins, n_frames): float32 (n_signals, n_samples)."""
        o = self.options
        return _core.cqt_adjoint(
            np.ascontiguousarray(coefficients, dtype=np.complex64), n_samples=n_samples,
            sr=o["sr"], hop=o["hop"], fmin=o["fmin"], bins_per_octave=o["bins_per_octave"],
            filter_scale=o["filter_scale"], sparsity=o["sparsity"], gamma=o["gamma"],
            erb_gamma=o["erb_gamma"], freqs=o["freqs"], window=o["window"],
            window_param=o["window_param"], norm=o["norm"], scale=o["scale"],
        )  # fmt: skip


    def magnitude_adjoint(self, grad: np.ndarray, signals: np.ndarray, magnitudes: np.ndarray) -> np.ndarray:
        """The gradient of sum(grad * |A y|) in y for float32 signals (n_signals, n_samples):
        A* (grad * C / |C|), with C = A y recomputed and 0 where |C| is 0 (the modulus has no
        gradient there). One pass over the coefficients in NumPy, then the adjoint."""
        C = self.forward(signals, (signals.shape[0],))
        mags = np.asarray(magnitudes, dtype=np.float32).reshape(C.shape)
        g = np.asarray(grad, dtype=np.float32).reshape(C.shape)
        weight = np.zeros(C.shape, np.float32)
        np.divide(g, mags, out=weight, where=mags > 0)
        C *= weight
        return self.adjoint(C, signals.shape[1])


def resolve(
    *, sr: Any = 22050, hop_length: Any = 512, fmin: Any = None, n_bins: Any = 84,
    bins_per_octave: Any = 12, tuning: Any = 0.0, filter_scale: Any = 1, norm: Any = 1,
    sparsity: Any = 0.01, window: Any = "hann", scale: Any = True, pad_mode: Any = "constant",
    res_type: Any = None, n_jobs: Any = None, intervals: Any = "equal", gamma: Any = 0.0,
    erb_gamma: bool = False, y: Any = None,
) -> Request:  # fmt: skip
    """The request of cqt (gamma 0) or vqt (gamma None is erb_gamma), checked as they check it.
    tuning None is estimated from y, which is then required."""
    rate = _checks._check_sr(sr)
    hop = _checks._check_int(hop_length, "hop_length", 1)
    bins_per_octave = _checks._check_int(bins_per_octave, "bins_per_octave", 1)
    base_fmin = _checks._effective_fmin(fmin)
    scale_ = _checks._check_positive(filter_scale, "filter_scale")
    norm_ = _checks._check_norm(norm)
    sparsity_ = _checks._check_sparsity(sparsity)
    window_name, window_param = _checks._window_spec(window)
    scale_output = _checks._check_bool(scale, "scale")
    pad = _checks._check_pad_mode(pad_mode)
    _checks._check_res_type(res_type)
    gamma_ = 0.0 if gamma is None else _checks._check_real(gamma, "gamma")
    if gamma_ < 0.0:
        raise ValueError(f"gamma must be at least 0, got {gamma_!r}")
    ratios = _checks._check_intervals(intervals, bins_per_octave)
    jobs = _checks._check_n_jobs(n_jobs)
    if tuning is None and y is None:
        raise ValueError("tuning=None estimates the tuning from the signal: pass a number here")
    tuning_ = _tuning._resolve_tuning(tuning, y, rate, bins_per_octave)
    fmin_ = _checks._tuned_fmin(base_fmin, tuning_, bins_per_octave)
    if n_bins is None:
        n = _checks._bins_below_nyquist(rate, fmin_, bins_per_octave, ratios)
        if n < 2:
            raise ValueError(
                f"n_bins=None finds {n} bins from fmin={fmin_:g} Hz below the Nyquist frequency "
                f"{0.5 * rate:g} Hz; at least 2 are needed"
            )
    else:
        n = _checks._check_int(n_bins, "n_bins", 2)
    freqs = None
    if ratios is not None:
        octaves, step = divmod(n - 1, ratios.size)
        try:
            top = math.ldexp(fmin_ * float(ratios[step]), octaves)
        except OverflowError:
            top = math.inf
        if not top < 0.5 * rate:
            raise ValueError(
                f"the highest bin (n_bins={n} of the intervals from fmin={fmin_:g} Hz) lies at "
                f"{top:.6g} Hz, not below the Nyquist frequency {0.5 * rate:g} Hz of "
                f"sr={rate:g}; use fewer bins, a lower fmin or a higher sr"
            )
        freqs = _checks._interval_bins(fmin_, ratios, n)
    else:
        _checks._check_below_nyquist(rate, fmin_, n, bins_per_octave)
    options = dict(
        sr=rate, hop=hop, fmin=fmin_, n_bins=n, bins_per_octave=bins_per_octave,
        filter_scale=scale_, sparsity=sparsity_, gamma=gamma_, erb_gamma=erb_gamma,
        freqs=freqs, window=window_name, window_param=window_param, norm=norm_,
        scale=scale_output, pad_mode=pad,
    )  # fmt: skip
    return Request(options=options, n_jobs=jobs)


# Requests by key, for the framework operators: their graphs carry plain numbers, so each
# checked request is registered once under an integer that a graph holds as a constant.
_REQUESTS: dict[int, Request] = {}
_KEYS: dict[tuple, int] = {}
_FRAMES: dict[tuple[int, int], int] = {}
_LOCK = threading.Lock()
_COUNTER = itertools.count()


def register(request: Request) -> int:
    """The key of request; equal requests share one."""
    items = ((k, tuple(v) if isinstance(v, list) else v) for k, v in request.options.items())
    identity = tuple(sorted(items)) + (("n_jobs", request.n_jobs),)
    with _LOCK:
        key = _KEYS.get(identity)
        if key is None:
            key = next(_COUNTER)
            _KEYS[identity] = key
            _REQUESTS[key] = request
        return key


def registered(key: int) -> Request:
    return _REQUESTS[key]


def frame_count(key: int, n_samples: int) -> int:
    """The registered request's frame count for n_samples, from one transform of silence, kept."""
    found = _FRAMES.get((key, n_samples))
    if found is None:
        probe = _REQUESTS[key].forward(np.zeros((1, n_samples), np.float32), (1,))
        found = _FRAMES[(key, n_samples)] = int(probe.shape[-1])
    return found

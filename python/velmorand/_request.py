"""The one reading of a transform request into the engine's options. ``parse_filters`` checks
the filter options in the transforms' order and ``place_bins`` and ``bank`` place the bins
below the Nyquist frequency; cqt, vqt, cqt_magnitude, pseudo_cqt, hybrid_cqt, icqt,
griffinlim_cqt, CqtStream and ``resolve`` (a request resolved once, for the callers that apply
it many times and need its adjoint too: the harmonic CQT and the PyTorch and JAX operators)
all go through them, so that a request fails alike and gives the same bits whichever entry
point reads it."""

from __future__ import annotations

import itertools
import math
import threading
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _checks, _core, _tuning


@dataclass(frozen=True)
class Filters:
    """The checked options of a request that do not depend on the tuning or the bin count."""

    sr: float
    hop: int
    bins_per_octave: int
    base_fmin: float
    filter_scale: float
    norm: float
    sparsity: float
    window: str
    window_param: float
    scale: bool
    pad_mode: Any  # as pad_check returned it
    gamma: float
    ratios: np.ndarray | None  # one octave's interval ratios; None for equal temperament
    double_precision: bool  # of the output; False where the dtype was left unchecked

    @property
    def period(self) -> int:
        """Bins per octave of the bank: an array of intervals is one octave, whatever
        bins_per_octave says."""
        return self.bins_per_octave if self.ratios is None else int(self.ratios.size)

    def engine_options(self, fmin: float, n_bins: int, freqs: list[float] | None, erb_gamma: bool) -> dict[str, Any]:
        """The engine's options for the bank from fmin, by name; ``cqt`` passes them in order."""
        return dict(
            sr=self.sr, hop=self.hop, fmin=fmin, n_bins=n_bins, bins_per_octave=self.period,
            filter_scale=self.filter_scale, sparsity=self.sparsity, gamma=self.gamma,
            erb_gamma=erb_gamma, freqs=freqs, window=self.window, window_param=self.window_param,
            norm=self.norm, scale=self.scale, pad_mode=self.pad_mode,
        )  # fmt: skip


# The compiled module takes arguments by position only (pybind11's keyword matching can crash
# when memory runs out, see bindings/core/core.h): the options of _core.cqt after the signal, and
# of _core.cqt_adjoint after the coefficients and n_samples, in the bindings' order.
CQT_OPTIONS = (
    "sr", "hop", "fmin", "n_bins", "bins_per_octave", "filter_scale", "sparsity", "gamma",
    "erb_gamma", "freqs", "window", "window_param", "norm", "scale", "pad_mode",
)  # fmt: skip
ADJOINT_OPTIONS = tuple(name for name in CQT_OPTIONS if name not in ("n_bins", "pad_mode"))


def cqt(signal: np.ndarray, options: dict[str, Any], magnitude: bool, double_precision: bool,
        check_finite: bool) -> np.ndarray:
    """_core.cqt of one signal with the options of ``Filters.engine_options``."""
    return _core.cqt(signal, *[options[name] for name in CQT_OPTIONS], magnitude, double_precision,
                     check_finite)


def wake_threads(y: Any, hop_length: Any) -> None:
    """Wakes the engine's parked workers for a transform of ``y`` at ``hop_length`` that is
    about to be checked and planned, so that their wake-up (tens of microseconds a level on a
    virtual machine) overlaps the checks instead of following them. Reads only a NumPy array
    and an int, and leaves anything else to the checks, which report it."""
    if type(y) is np.ndarray and y.ndim >= 1 and type(hop_length) is int and hop_length > 0:
        n_samples = y.shape[-1]
        _core.wake_threads(y.size // n_samples if n_samples else 0, n_samples, hop_length)


def transform_rows(options: dict[str, Any], signals: np.ndarray, lead_shape: tuple[int, ...],
                   n_jobs: int | None, magnitude: bool, double_precision: bool,
                   check_finite: bool) -> np.ndarray:
    """_core.cqt with ``options`` of every row of ``signals`` (n_signals, n_samples), shaped
    lead_shape + (bins, frames). The rows go to the engine in one call, which spreads ranges of
    (signal, frames) over its threads: a batch of short signals costs neither a Python thread
    nor a call per signal. ``n_jobs`` k takes k signals at a time, each group of them with the
    whole thread budget."""
    args = [options[name] for name in CQT_OPTIONS] + [magnitude, double_precision, check_finite]
    if not lead_shape:
        return _core.cqt(signals[0], *args)
    n_signals = signals.shape[0]
    if n_signals == 0:
        # The result's shape still needs the frame count; only the engine knows it.
        probe = _core.cqt(np.zeros(signals.shape[1], dtype=np.float32), *args)
        return np.empty(lead_shape + probe.shape, dtype=probe.dtype)
    group = n_signals if n_jobs is None else n_jobs
    if group >= n_signals:
        result = _core.cqt_rows(signals, *args)
    else:
        result = np.concatenate([_core.cqt_rows(signals[i : i + group], *args) for i in range(0, n_signals, group)])
    return result.reshape(lead_shape + result.shape[1:])


# The options of a transform with the engine's defaults, for callers that set only the bank.
DEFAULT_OPTIONS: dict[str, Any] = dict(
    filter_scale=1.0, sparsity=0.01, gamma=0.0, erb_gamma=False, freqs=None, window="hann",
    window_param=0.0, norm=1.0, scale=True, pad_mode="constant",
)


_UNCHECKED = object()


def parse_filters(
    *, sr: Any, hop_length: Any, bins_per_octave: Any, fmin: Any, filter_scale: Any, norm: Any,
    sparsity: Any, window: Any, scale: Any, pad_mode: Any = _UNCHECKED, res_type: Any = _UNCHECKED,
    dtype: Any = _UNCHECKED, complex_output: bool = True, dtype_counterparts: bool = True,
    gamma: Any = 0.0, intervals: Any = "equal", pad_check: Any = _checks._check_pad_mode,
    octave_of_intervals: bool = False,
) -> Filters:  # fmt: skip
    """The checks every transform request passes, in this order; a family that takes fewer
    parameters leaves the others out and keeps the order of the rest. pad_mode is read by
    pad_check (a stream refuses 'wrap', the inverses every mode but 'constant'); left out, it
    is 'constant', the transform whose adjoint the inverses run. res_type is checked unless
    left out, and so is dtype after it, for complex or real output (the other kind's types
    read as their counterparts unless dtype_counterparts is False). With octave_of_intervals
    an array of intervals must hold bins_per_octave ratios (the operators' octave), else it
    sets the octave itself. After these the callers read n_jobs, then the tuning, then the
    bin count (``place_bins``)."""
    rate = _checks._check_sr(sr)
    hop = _checks._check_int(hop_length, "hop_length", 1)
    bins_per_octave = _checks._check_int(bins_per_octave, "bins_per_octave", 1)
    base_fmin = _checks._effective_fmin(fmin)
    scale_ = _checks._check_positive(filter_scale, "filter_scale")
    norm_ = _checks._check_norm(norm)
    sparsity_ = _checks._check_sparsity(sparsity)
    window_name, window_param = _checks._window_spec(window)
    scale_output = _checks._check_bool(scale, "scale")
    pad = "constant" if pad_mode is _UNCHECKED else pad_check(pad_mode)
    if res_type is not _UNCHECKED:
        _checks._check_res_type(res_type)
    double = False
    if dtype is not _UNCHECKED:
        double = _checks._output_precision(dtype, complex_output, dtype_counterparts)
    gamma_ = 0.0 if gamma is None else _checks._check_real(gamma, "gamma")
    if gamma_ < 0.0:
        raise ValueError(f"gamma must be at least 0, got {gamma_!r}")
    if octave_of_intervals:
        ratios = _checks._check_intervals(intervals, bins_per_octave)
    else:
        ratios = _checks._interval_ratios(intervals, bins_per_octave)
        if ratios is not None and not (np.diff(ratios) > 0).all():
            raise ValueError("intervals must not repeat a ratio")
    return Filters(
        sr=rate, hop=hop, bins_per_octave=bins_per_octave, base_fmin=base_fmin,
        filter_scale=scale_, norm=norm_, sparsity=sparsity_, window=window_name,
        window_param=window_param, scale=scale_output, pad_mode=pad, gamma=gamma_, ratios=ratios,
        double_precision=double,
    )  # fmt: skip


def place_bins(filters: Filters, tuning: float, n_bins: Any) -> tuple[float, int, list[float] | None]:
    """(fmin, n, freqs) of the bank: fmin moved by the tuning (a number, already read), the
    bin count (n_bins, or None for as many as fit) and ``bank``'s frequencies, checked in
    this order once parse_filters has read the rest."""
    fmin = _checks._tuned_fmin(filters.base_fmin, tuning, filters.bins_per_octave)
    n = _checks._resolve_n_bins(n_bins, filters.sr, fmin, filters.bins_per_octave, filters.ratios)
    return fmin, n, bank(filters, fmin, n)


def bank(filters: Filters, fmin: float, n: int) -> list[float] | None:
    """Checks that n bins from fmin lie below the Nyquist frequency; returns the explicit
    frequencies of a bank of intervals (at least two bins, the engine's least), else None."""
    rate, ratios = filters.sr, filters.ratios
    if ratios is None:
        _checks._check_below_nyquist(rate, fmin, n, filters.bins_per_octave)
        return None
    # The top bin first, from its own formula, so that no list of bins is made for a request
    # that cannot fit below the Nyquist frequency.
    octaves, step = divmod(n - 1, ratios.size)
    try:
        top = math.ldexp(fmin * float(ratios[step]), octaves)
    except OverflowError:
        top = math.inf
    if not top < 0.5 * rate:
        raise ValueError(
            f"the highest bin (n_bins={n} of the intervals from fmin={fmin:g} Hz) lies at "
            f"{top:.6g} Hz, not below the Nyquist frequency {0.5 * rate:g} Hz of "
            f"sr={rate:g}; use fewer bins, a lower fmin or a higher sr"
        )
    return _checks._interval_bins(fmin, ratios, max(n, 2))


@dataclass(frozen=True)
class Request:
    """The engine's options of one transform, checked; ``forward`` and ``adjoint`` take them."""

    options: dict[str, Any]  # of _core.cqt by name (CQT_OPTIONS), without magnitude/precision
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
        return transform_rows(self.options, signals, lead_shape, self.n_jobs, magnitude, double, True)

    def adjoint(self, coefficients: np.ndarray, n_samples: int) -> np.ndarray:
        """A* C for complex C (n_signals, n_bins, n_frames): float32 (n_signals, n_samples)."""
        return _core.cqt_adjoint(
            np.ascontiguousarray(coefficients, dtype=np.complex64), n_samples,
            *[self.options[name] for name in ADJOINT_OPTIONS],
        )

    def forward_with_complex(self, signals: np.ndarray, double: bool = False) -> tuple[np.ndarray, np.ndarray]:
        """(C, |C|) of float32 signals (n_signals, n_samples) from one engine pass, for a
        gradient's forward pass: C complex64 (n_signals, bins, frames) as ``forward`` gives it,
        |C| the bits of ``forward(..., magnitude=True, double=double)``."""
        args = [self.options[name] for name in CQT_OPTIONS] + [double, True]
        n_signals = signals.shape[0]
        group = n_signals if self.n_jobs is None else self.n_jobs
        if group >= n_signals:
            return _core.cqt_rows_and_magnitude(signals, *args)
        parts = [_core.cqt_rows_and_magnitude(signals[i : i + group], *args) for i in range(0, n_signals, group)]
        return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])

    def modulus_adjoint(self, coefficients: np.ndarray, grad: np.ndarray, n_samples: int) -> np.ndarray:
        """The gradient of sum(grad * |C|) in the signals of n_samples samples whose transform
        C (n_signals, n_bins, n_frames) is: A* (grad * C / |C|), 0 where |C| is 0 (the modulus
        has no gradient there), float32 (n_signals, n_samples). grad is float32 or float64 of
        C's shape, any strides: one engine call weighs and applies the adjoint, signal by
        signal on the engine's threads."""
        return _core.cqt_modulus_adjoint(
            np.ascontiguousarray(coefficients, dtype=np.complex64), grad, n_samples,
            *[self.options[name] for name in ADJOINT_OPTIONS],
        )


def resolve(
    *, sr: Any = 22050, hop_length: Any = 512, fmin: Any = None, n_bins: Any = 84,
    bins_per_octave: Any = 12, tuning: Any = 0.0, filter_scale: Any = 1, norm: Any = 1,
    sparsity: Any = 0.01, window: Any = "hann", scale: Any = True, pad_mode: Any = "constant",
    res_type: Any = None, n_jobs: Any = None, intervals: Any = "equal", gamma: Any = 0.0,
    erb_gamma: bool = False, y: Any = None,
) -> Request:  # fmt: skip
    """The request of cqt (gamma 0) or vqt (gamma None is erb_gamma), checked as they check it.
    tuning None is estimated from y, which is then required."""
    filters = parse_filters(
        sr=sr, hop_length=hop_length, bins_per_octave=bins_per_octave, fmin=fmin,
        filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window, scale=scale,
        pad_mode=pad_mode, res_type=res_type, gamma=gamma, intervals=intervals,
        octave_of_intervals=True,
    )  # fmt: skip
    rate, bins_per_octave = filters.sr, filters.bins_per_octave
    jobs = _checks._check_n_jobs(n_jobs)
    if tuning is None and y is None:
        raise ValueError("tuning=None estimates the tuning from the signal: pass a number here")
    tuning_ = _tuning._resolve_tuning(tuning, y, rate, bins_per_octave)
    fmin_ = _checks._tuned_fmin(filters.base_fmin, tuning_, bins_per_octave)
    if n_bins is None:
        n = _checks._bins_below_nyquist(rate, fmin_, bins_per_octave, filters.ratios)
        if n < 2:
            raise ValueError(
                f"n_bins=None finds {n} bins from fmin={fmin_:g} Hz below the Nyquist frequency "
                f"{0.5 * rate:g} Hz; at least 2 are needed"
            )
    else:
        n = _checks._check_int(n_bins, "n_bins", 2)
    options = filters.engine_options(fmin_, n, bank(filters, fmin_, n), erb_gamma)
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

"""The approximate constant-Q magnitudes of librosa, ``pseudo_cqt`` and ``hybrid_cqt``,
computed in the compiled engine with its own kernels and FFT."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import (
    _PAD_MODES,
    _WINDOWS,
    _as_signals,
    _check_below_nyquist,
    _check_int,
    _check_n_jobs,
    _check_norm,
    _check_pad_mode,
    _check_positive,
    _check_real,
    _check_res_type,
    _check_sparsity,
    _check_sr,
    _effective_fmin,
    _first_bins,
    _resolve_n_bins,
    _window_spec,
)
from ._parallel import _map_signals
from ._tuning import estimate_tuning

__all__ = ["pseudo_cqt", "hybrid_cqt"]


def _request(sr, hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, norm, sparsity, window,
             scale, pad_mode, dtype, n_jobs):
    rate = _check_sr(sr)
    hop = _check_int(hop_length, "hop_length", 1)
    # None is resolved once the tuning, hence the lowest frequency, is known.
    bins = None if n_bins is None else _check_int(n_bins, "n_bins", 1)
    bpo = _check_int(bins_per_octave, "bins_per_octave", 1)
    scale_by = _check_positive(filter_scale, "filter_scale")
    drop = _check_sparsity(sparsity)
    # The filters' options are the exact transform's, read by the same checks.
    norm_code = _check_norm(norm)
    window_name, window_param = _window_spec(window)
    pad = _PAD_MODES.index(_check_pad_mode(pad_mode))
    if not isinstance(scale, (bool, np.bool_)):
        raise TypeError(f"scale must be a bool, got {scale!r}")
    out_dtype = np.dtype(np.float32 if dtype is None else dtype)
    if out_dtype not in (np.float32, np.float64):
        raise ValueError(f"dtype must be None, float32 or float64 (magnitudes), got {dtype!r}")
    jobs = _check_n_jobs(n_jobs)
    base = _effective_fmin(fmin)
    tuning_value = None if tuning is None else _check_real(tuning, "tuning")
    # pad_mode, window, window_param and norm: the last arguments of _core.pseudo_cqt and
    # hybrid_cqt, passed by position as every argument of _core is.
    filters = (pad, _WINDOWS.index(window_name), window_param, norm_code)
    return (rate, hop, base, bins, bpo, tuning_value, scale_by, drop, bool(scale), out_dtype, jobs, filters,
            (window_name, window_param))


def _run(kind, y, rate, hop, base, bins, bpo, tuning_value, scale_by, drop, scale, out_dtype, jobs, filters,
         window):
    signals, lead = _as_signals(y)
    if tuning_value is None:
        tuning_value = estimate_tuning(y=signals, sr=rate, bins_per_octave=bpo)
    fmin = base * 2.0 ** (tuning_value / bpo) if tuning_value != 0.0 else base
    bins = _resolve_n_bins(bins, rate, fmin, bpo, None)
    _check_below_nyquist(rate, fmin, bins, bpo)
    transform = getattr(_core, kind)
    # The engine's banks have two bins at least; one bin is the lower of two (see cqt).
    engine_bins = max(bins, 2)

    def compute(signal: np.ndarray) -> np.ndarray:
        result = transform(signal, rate, hop, fmin, engine_bins, bpo, scale_by, drop, scale, *filters)
        return result if out_dtype == np.float32 else result.astype(out_dtype)

    return _first_bins(_map_signals(compute, signals, lead, jobs), bins)


def pseudo_cqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | str | None = None,
    n_bins: int | None = 84,
    bins_per_octave: int = 12,
    tuning: float | None = 0.0,
    filter_scale: float = 1,
    norm: float | None = 1,
    sparsity: float = 0.01,
    window: Any = "hann",
    scale: bool = True,
    pad_mode: str = "constant",
    dtype: Any = None,
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Pseudo constant-Q transform: the magnitudes of one STFT seen through the CQT filters.

    One FFT size serves every bin: the smallest power of two at least as long as the longest
    filter and twice the hop. Each frame (Hann window of that length, centred on a multiple of
    the hop) has its magnitude spectrum weighted by the magnitudes of every bin's
    frequency-domain filter (the engine's kernel at the input rate, thinned by ``sparsity``)
    and summed. Cheaper than the exact transform for low bins, and phase-blind: two partials in
    one filter add in magnitude instead of interfering. Magnitudes only, as in librosa.

    Parameters
    ----------
    y : array_like, shape (..., n)
        Audio samples; every index of the leading axes is one signal.
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Samples between frames; frame ``t`` is centred on sample ``t * hop_length``.
    fmin : float, str or None, default None
        Lowest centre frequency in Hz (finite, above 0) or a note name; None selects C1
        (32.70 Hz).
    n_bins : int or None, default 84
        Number of bins, at least 1, the highest below ``sr / 2``. None takes as many as fit
        below ``sr / 2``, counted as for :func:`velmorand.cqt` (the highest bin's pass band
        must end below ``sr / 2``), as librosa does.
    bins_per_octave : int, default 12
        Bins per octave.
    tuning : float or None, default 0.0
        Deviation from A440 in fractions of a bin (``fmin`` times ``2 ** (tuning /
        bins_per_octave)``). None estimates it with :func:`velmorand.estimate_tuning` at
        ``bins_per_octave``.
    filter_scale : float, default 1
        Factor on every filter length.
    norm : {1, 2, numpy.inf, None}, default 1
        Norm of every filter's taps before its spectrum is taken, as for
        :func:`velmorand.cqt` (librosa's other norms are refused there too).
    sparsity : float in [0, 1), default 0.01
        Share of each filter's spectral magnitude that may be dropped.
    window : str, tuple or float, default 'hann'
        Window of the filters, as for :func:`velmorand.cqt`. The frames of the short-time
        Fourier transform keep their Hann window whatever the filters' window is.
    scale : bool, default True
        True divides by ``sqrt(n_fft)`` (the orthonormal FFT scale, librosa's); False
        multiplies bin ``k`` by ``sqrt(L_k / n_fft)`` instead, with ``L_k`` its filter length.
    pad_mode : {'constant', 'edge', 'reflect', 'wrap'}, default 'constant'
        How frames see the signal beyond its ends.
    dtype : None, float32 or float64
        Type of the result; None is float32 (the engine computes in single precision).
    n_jobs : int or None, default None
        Most signals transformed at once, sharing the engine's thread budget as for
        :func:`velmorand.cqt`.

    Returns
    -------
    numpy.ndarray, shape (..., n_bins, n // hop_length + 1)

    Raises
    ------
    TypeError, ValueError
        For a parameter of the wrong type or out of range, naming it.
    """
    request = _request(sr, hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, norm, sparsity,
                       window, scale, pad_mode, dtype, n_jobs)
    return _run("pseudo_cqt", y, *request)


def hybrid_cqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | str | None = None,
    n_bins: int | None = 84,
    bins_per_octave: int = 12,
    tuning: float | None = 0.0,
    filter_scale: float = 1,
    norm: float | None = 1,
    sparsity: float = 0.01,
    window: Any = "hann",
    scale: bool = True,
    pad_mode: str = "constant",
    res_type: str | None = "soxr_hq",
    dtype: Any = None,
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Hybrid constant-Q transform: exact magnitudes for long filters, pseudo ones for short.

    The bins whose filter length (at ``sr``, rounded up to a power of two) is shorter than
    twice the hop, where the exact transform's frames would hardly overlap, come from
    :func:`pseudo_cqt`; the bins below them are the exact transform's magnitudes
    (:func:`velmorand.cqt_magnitude` of those bins alone). The split is librosa's. The frame
    count is the smaller of the two parts'.

    Parameters
    ----------
    y, sr, hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, norm, sparsity, window, scale, dtype, n_jobs
        As for :func:`pseudo_cqt`; the exact part's filters take the same ``window``,
        ``norm``, ``filter_scale`` and ``sparsity``, so its rows are those of
        :func:`velmorand.cqt_magnitude` of the lower bins alone with these options.
    pad_mode : {'constant', 'edge', 'reflect', 'wrap'}, default 'constant'
        How frames see the signal beyond its ends, in both parts: the exact part pads each
        octave's frames as :func:`velmorand.cqt_magnitude` does, the pseudo part pads the
        signal at the input rate as :func:`pseudo_cqt` does.
    res_type : str or None, default 'soxr_hq'
        Accepted as for :func:`velmorand.cqt`: None or any resampler name librosa documents
        (librosa's default is ``'soxr_hq'``); the exact part is always halved with velmorand's
        own half-band filter, whichever is named. An unknown name raises ValueError.

    Returns
    -------
    numpy.ndarray, shape (..., n_bins, n_frames)

    Raises
    ------
    TypeError, ValueError
        For a parameter of the wrong type or out of range, naming it.
    """
    _check_res_type(res_type)
    request = _request(sr, hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, norm, sparsity,
                       window, scale, pad_mode, dtype, n_jobs)
    return _run("hybrid_cqt", y, *request)


def _hybrid_pseudo_bins(sr: float, hop_length: int, fmin: float | None, n_bins: int, bins_per_octave: int,
                        filter_scale: float = 1.0) -> int:
    """How many top bins :func:`hybrid_cqt` takes from the pseudo transform (for tests)."""
    return _core.hybrid_pseudo_bins(float(sr), hop_length, _effective_fmin(fmin), n_bins, bins_per_octave,
                                    float(filter_scale))

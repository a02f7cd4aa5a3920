"""The approximate constant-Q magnitudes of librosa, ``pseudo_cqt`` and ``hybrid_cqt``,
computed in the compiled engine with its own kernels and FFT."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core, _request
from ._checks import _PAD_MODES, _WINDOWS, _as_signals, _check_n_jobs, _effective_fmin, _first_bins
from ._parallel import _map_signals
from ._tuning import _resolve_tuning

__all__ = ["pseudo_cqt", "hybrid_cqt"]

# The options of _core.pseudo_cqt and _core.hybrid_cqt after the signal, in the bindings' order
# (by position, as every argument of _core); pad_mode and window by the engine's codes.
_APPROX_OPTIONS = (
    "sr", "hop", "fmin", "n_bins", "bins_per_octave", "filter_scale", "sparsity", "scale",
    "pad_mode", "window", "window_param", "norm",
)  # fmt: skip


def _transform(kind: str, y: Any, *, tuning: Any, n_bins: Any, dtype: Any, n_jobs: Any,
               **parameters: Any) -> np.ndarray:
    """_core's ``kind`` of y, the request read as cqt_magnitude reads its own, in its order:
    the filters' options are the exact transform's. Only magnitude types are taken for dtype."""
    filters = _request.parse_filters(dtype=dtype, complex_output=False, dtype_counterparts=False, **parameters)
    jobs = _check_n_jobs(n_jobs)
    signals, lead = _as_signals(y)
    tuning_ = _resolve_tuning(tuning, signals, filters.sr, filters.bins_per_octave)
    fmin, bins, _ = _request.place_bins(filters, tuning_, n_bins)
    # The engine's banks have two bins at least; one bin is the lower of two (see cqt).
    options = filters.engine_options(fmin, max(bins, 2), None, False)
    options.update(pad_mode=_PAD_MODES.index(options["pad_mode"]), window=_WINDOWS.index(options["window"]))
    arguments = [options[name] for name in _APPROX_OPTIONS]
    transform = getattr(_core, kind)
    double = filters.double_precision

    def compute(signal: np.ndarray) -> np.ndarray:
        result = transform(signal, *arguments)
        return result.astype(np.float64) if double else result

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
    return _transform(
        "pseudo_cqt", y, sr=sr, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
        bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, dtype=dtype, n_jobs=n_jobs,
    )  # fmt: skip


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
    return _transform(
        "hybrid_cqt", y, sr=sr, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
        bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, res_type=res_type,
        dtype=dtype, n_jobs=n_jobs,
    )  # fmt: skip


def _hybrid_pseudo_bins(sr: float, hop_length: int, fmin: float | None, n_bins: int, bins_per_octave: int,
                        filter_scale: float = 1.0) -> int:
    """How many top bins :func:`hybrid_cqt` takes from the pseudo transform (for tests)."""
    return _core.hybrid_pseudo_bins(float(sr), hop_length, _effective_fmin(fmin), n_bins, bins_per_octave,
                                    float(filter_scale))

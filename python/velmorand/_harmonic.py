"""The harmonic constant-Q transform: one CQT per harmonic h, starting at h * fmin, stacked on a
new axis, as pitch and multi-pitch models take it."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks, _core, _tuning, _request

__all__ = ["hcqt"]

DEFAULT_HARMONICS = (0.5, 1, 2, 3, 4, 5)


def _check_harmonics(harmonics: Any) -> tuple[float, ...]:
    try:
        values = tuple(harmonics)
    except TypeError:
        raise TypeError(f"harmonics must be a sequence of positive numbers, got {harmonics!r}") from None
    if not values:
        raise ValueError("harmonics must hold at least one harmonic")
    for h in values:
        if isinstance(h, (bool, np.bool_)) or not isinstance(h, numbers.Real):
            raise TypeError(f"harmonics must be positive numbers, got {h!r}")
        if not float(h) > 0.0 or not np.isfinite(float(h)):
            raise ValueError(f"harmonics must be positive and finite, got {h!r}")
    return tuple(float(h) for h in values)


def harmonic_requests(
    harmonics: Any, *, sr: Any, fmin: Any, n_bins: Any, bins_per_octave: Any, tuning: Any,
    hop_length: Any = 512, filter_scale: Any = 1, norm: Any = 1, sparsity: Any = 0.01,
    window: Any = "hann", scale: Any = True, pad_mode: Any = "constant", res_type: Any = None,
    n_jobs: Any = None, dtype: Any = None, y: Any = None, read_signal: Any = None,
) -> tuple[tuple[float, ...], list[_request.Request]]:  # fmt: skip
    """The checked harmonics and one request per harmonic: cqt's at fmin = h * fmin. After the harmonics, the parameters are read in the order
    of every transform's parse, ``read_signal()`` (if given) where cqt reads its signal, after
    n_jobs."""
    hs = _check_harmonics(harmonics)
    filters = _request.parse_filters(
        sr=sr, hop_length=hop_length, bins_per_octave=bins_per_octave, fmin=fmin,
        filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window, scale=scale,
        pad_mode=pad_mode, res_type=res_type, dtype=dtype,
    )  # fmt: skip
    rate, bpo = filters.sr, filters.bins_per_octave
    _checks._check_n_jobs(n_jobs)
    if read_signal is not None:
        read_signal()
    # The tuning is estimated once, from the signal, and then shared: stacked cqt calls with
    # tuning=None would each estimate the same value.
    tuning_ = _tuning._resolve_tuning(tuning, y, rate, bpo)
    if n_bins is None:
        # Every harmonic has the same bins: as many as fit below the Nyquist frequency in the
        # highest one, counted as cqt counts n_bins=None.
        top_h = max(hs)
        n = _checks._bins_below_nyquist(rate, _checks._tuned_fmin(top_h * filters.base_fmin, tuning_, bpo), bpo, None)
        if n < 2:
            raise ValueError(
                f"n_bins=None finds {n} bins from harmonic {top_h:g} (fmin={top_h * filters.base_fmin:g} Hz) "
                f"below the Nyquist frequency {0.5 * rate:g} Hz; at least 2 are needed: drop the "
                "harmonic, use a lower fmin or a higher sr"
            )
    else:
        n = _checks._check_int(n_bins, "n_bins", 2)
    requests = []
    for h in hs:
        fmin_h = _checks._tuned_fmin(h * filters.base_fmin, tuning_, bpo)
        top = _checks._top_frequency(fmin_h, n, bpo)
        if not top < 0.5 * rate:
            raise ValueError(
                f"harmonic {h:g} puts the highest bin (n_bins={n} from {fmin_h:g} Hz) at "
                f"{top:.6g} Hz, not below the Nyquist frequency {0.5 * rate:g} Hz; drop the "
                "harmonic, use fewer bins, a lower fmin or a higher sr"
            )
        requests.append(_request.resolve(
            sr=rate, fmin=h * filters.base_fmin, n_bins=n, bins_per_octave=bpo, tuning=tuning_,
            hop_length=filters.hop, filter_scale=filter_scale, norm=norm, sparsity=sparsity,
            window=window, scale=scale, pad_mode=pad_mode, res_type=res_type, n_jobs=n_jobs,
        ))  # fmt: skip
    return hs, requests


def hcqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    harmonics: Any = DEFAULT_HARMONICS,
    hop_length: int = 512,
    fmin: float | str | None = None,
    n_bins: int | None = None,
    bins_per_octave: int = 12,
    tuning: float | None = 0.0,
    filter_scale: float = 1,
    norm: float | None = 1,
    sparsity: float = 0.01,
    window: Any = "hann",
    scale: bool = True,
    pad_mode: str = "constant",
    res_type: str | None = None,
    dtype: Any = None,
    n_jobs: int | None = None,
) -> np.ndarray:
    """Harmonic constant-Q transform: ``cqt`` of ``y`` from ``h * fmin`` for every harmonic h.

    Harmonic ``i`` of the result is, bit for bit, ``velmorand.cqt(y, fmin=harmonics[i] *
    fmin, ...)`` with the other parameters as given: every harmonic's transform is the
    engine's own, so a model trained on stacked ``cqt`` calls sees the same numbers. The
    signal is converted to float32 and checked once for all harmonics, a ``tuning=None``
    estimate is made once and shared, and all the harmonics of all the signals are one engine
    call that spreads the signals over the whole thread budget (``n_jobs`` as
    :func:`velmorand.cqt` takes it).

    Why each harmonic is a transform of its own: a bin's value depends on the whole request,
    not only on its centre frequency. How often the signal is halved before the first octave
    and the rate that sets the filter-length scaling both follow from the highest bin, so the
    bins of ``cqt(fmin=f, n_bins=n + bins_per_octave)`` equal those of ``cqt(fmin=2 f,
    n_bins=n)`` but not, in general, those of ``cqt(fmin=f, n_bins=n)``: one wider transform
    cannot serve harmonics an octave apart without changing their numbers. What the
    harmonics do share is the signal halved octave by octave, the same signals whichever
    request reads them, and the frames' spectra: each signal is halved once, and the octaves
    of all harmonics that read one halving with one FFT size (the same frames) share each
    frame's FFT, every harmonic applying its own filters to that spectrum.

    Parameters
    ----------
    y : array_like, shape (..., n_samples)
        Real samples, as for :func:`velmorand.cqt`.
    sr : float, default 22050
        Sample rate in Hz.
    harmonics : sequence of positive floats, default (0.5, 1, 2, 3, 4, 5)
        The multiples of ``fmin`` at which each harmonic's bins start.
    hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, norm, sparsity, window, scale, pad_mode, res_type, dtype, n_jobs
        As for :func:`velmorand.cqt`, except the default ``n_bins=None``: every harmonic has
        the same bins, as many as fit below the Nyquist frequency in the highest harmonic
        (counted as ``cqt(n_bins=None)`` counts them from ``max(harmonics) * fmin``; 73 for
        the defaults at 22050 Hz). cqt's default of 84 bins from C1 would put harmonic 3's
        highest bin above the Nyquist frequency of 22050 Hz.

    Returns
    -------
    numpy.ndarray of complex64 (or complex128), shape (..., len(harmonics), n_bins, n_frames)
        When the harmonics' transforms differ in frame count (their early decimations halve
        the signal's length a different number of times, so the last frame may be lost in
        one), all are cut to the shortest; the frames kept are those of the stacked calls.

    Raises
    ------
    ValueError
        If a harmonic's highest bin reaches the Nyquist frequency (the message names the
        harmonic), or a parameter is out of range, as for :func:`velmorand.cqt`.
    TypeError
        As for :func:`velmorand.cqt`, and for harmonics that are not positive numbers.

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> y = np.sin(2 * np.pi * 220.0 * np.arange(22050) / 22050)
    >>> velmorand.hcqt(y, n_bins=60).shape
    (6, 60, 44)
    """
    # Without a tuning to estimate first, the engine's threads check that the samples are
    # finite as they halve them, instead of a pass of its own over the whole batch.
    engine_checks = tuning is not None
    read: list[tuple[np.ndarray, tuple[int, ...]]] = []
    _, requests = harmonic_requests(
        harmonics, y=y, sr=sr, fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave,
        tuning=tuning, hop_length=hop_length, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, res_type=res_type,
        n_jobs=n_jobs, dtype=dtype,
        read_signal=lambda: read.append(_checks._as_signals(y, check_finite=not engine_checks)),
    )  # fmt: skip
    signals, lead_shape = read[0]
    double = _checks._output_precision(dtype, complex_output=True)
    return transform_harmonics(requests, signals, lead_shape, double=double, check_finite=engine_checks)


# The options in which the harmonics' requests agree; fmin and freqs are each harmonic's own.
_SHARED_OPTIONS = ("sr", "hop", "n_bins", "bins_per_octave", "filter_scale", "sparsity", "gamma", "erb_gamma",
                   "window", "window_param", "norm", "scale", "pad_mode")


def transform_harmonics(
    requests: list[_request.Request], signals: np.ndarray, lead_shape: tuple[int, ...], *,
    double: bool = False, check_finite: bool = False,
) -> np.ndarray:  # fmt: skip
    """Every request's transform of the float32 signals (n_signals, n_samples), stacked: lead +
    (requests, bins, frames), cut to the fewest frames. The signals are halved once for all the
    requests (whose stages are the same signals), and every frame that several requests read
    alike is transformed once, each request applying its own kernels to it, straight into the
    stacked array. n_jobs k (the requests share it) takes k signals at a time. check_finite:
    the signals are not checked yet, and the engine refuses non-finite ones (ValueError)."""
    first = requests[0].options
    if signals.shape[0] == 0 or any(r.options[k] != first[k] for r in requests for k in _SHARED_OPTIONS):
        return stack_harmonics([r.forward(signals, lead_shape, double=double) for r in requests])
    shared = [first[k] for k in _SHARED_OPTIONS]
    fmins = [r.options["fmin"] for r in requests]
    freqs = [r.options["freqs"] for r in requests]
    n_signals = signals.shape[0]
    group = requests[0].n_jobs or n_signals

    def rows(part: np.ndarray) -> np.ndarray:
        # One array when the requests' frame counts agree, else one per request.
        result = _core.cqt_shared_rows(part, fmins, freqs, *shared, False, double, check_finite)
        return result if isinstance(result, np.ndarray) else stack_harmonics(result)

    parts = [rows(signals[i : i + group]) for i in range(0, n_signals, group)]
    stacked = parts[0] if len(parts) == 1 else np.concatenate(parts)
    return stacked.reshape(lead_shape + stacked.shape[1:])


def stack_harmonics(results: list[Any]) -> Any:
    """Stacks per-harmonic (..., n_bins, n_frames) arrays on axis -3, cut to the fewest frames."""
    n_frames = min(r.shape[-1] for r in results)
    return np.stack([r[..., :n_frames] for r in results], axis=-3)

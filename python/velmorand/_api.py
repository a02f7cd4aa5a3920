"""The transforms as Python users call them: cqt, vqt and cqt_magnitude with the defaults
music researchers expect, signals of shape (..., n) spread over threads around the compiled
engine, which computes every number. The checks live in _checks, the pitch helpers in _pitch."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _request
from ._checks import (
    DEFAULT_FMIN,
    _as_signals,
    _first_bins,
    _check_n_jobs,
)
from ._tuning import _resolve_tuning

__all__ = ["DEFAULT_FMIN", "cqt", "vqt", "cqt_magnitude"]


def _transform(
    y: Any, *, sr: Any, hop_length: Any, fmin: Any, n_bins: Any, bins_per_octave: Any,
    tuning: Any, filter_scale: Any, norm: Any, sparsity: Any, window: Any, scale: Any,
    pad_mode: Any, res_type: Any, dtype: Any, n_jobs: Any, intervals: Any, gamma: Any,
    erb_gamma: bool, magnitude: bool,
) -> np.ndarray:
    # An estimated tuning runs transforms of its own first, by which time the workers would
    # have parked again.
    if tuning is not None:
        _request.wake_threads(y, hop_length)
    filters = _request.parse_filters(
        sr=sr, hop_length=hop_length, bins_per_octave=bins_per_octave, fmin=fmin,
        filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window, scale=scale,
        pad_mode=pad_mode, res_type=res_type, dtype=dtype, complex_output=not magnitude, gamma=gamma,
        intervals=intervals,
    )  # fmt: skip
    rate, bins_per_octave = filters.sr, filters.bins_per_octave
    jobs = _check_n_jobs(n_jobs)
    # Without a tuning to estimate first, the transform's threads check that the samples are
    # finite as they read them, instead of a pass of its own over the whole signal.
    engine_checks = tuning is not None
    signals, lead_shape = _as_signals(y, check_finite=not engine_checks)
    tuning_ = _resolve_tuning(tuning, y, rate, bins_per_octave)
    fmin_, n, freqs = _request.place_bins(filters, tuning_, n_bins)
    options = filters.engine_options(fmin_, max(n, 2), freqs, erb_gamma)
    double = filters.double_precision

    return _first_bins(_request.transform_rows(options, signals, lead_shape, jobs, magnitude, double, engine_checks), n)


_SHARED_PARAMETERS = """\
    y : array_like, shape (..., n_samples)
        Real floating-point or integer samples. Every index of the leading axes is one
        signal; the signals are transformed independently, on up to ``n_jobs`` threads.
    sr : float, default 22050
        Sample rate of ``y`` in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples; frame ``t`` is centred on sample
        ``t * hop_length``.
    fmin : float, str or None, default None
        Centre frequency of bin 0 in Hz, or a note name (``'C1'``, ``'A#3'``, ``'Bb2'``,
        ``'C4+25'`` with cents; see :func:`note_to_hz`). None selects C1
        (32.70319566257483 Hz). A frequency must be finite and above 0 (ValueError otherwise,
        as in librosa).
    n_bins : int or None, default 84
        Number of bins, at least 1; the highest centre frequency must lie below ``sr / 2``.
        None takes as many bins as fit below ``sr / 2`` as librosa counts them: the most whose
        highest bin's pass band in librosa's default filters (its centre plus half its
        bandwidth, hann's 1.5 bins of ``alpha f``) ends below ``sr / 2``: 101 bins from C1 at
        22050 Hz and 12 per octave, 177 from C2 at 24 per octave. The count depends on the
        bins alone, not on ``window``, ``filter_scale`` or ``gamma``."""

_OPTION_PARAMETERS = """\
    tuning : float or None, default 0.0
        Tuning offset in fractions of a bin: ``fmin`` becomes
        ``fmin * 2**(tuning / bins_per_octave)``. velmorand's default is 0.0 as librosa's,
        and it stays the default on purpose: the same signal gives the same numbers whatever
        else the recording holds. None estimates the tuning from ``y`` with
        :func:`velmorand.estimate_tuning` at ``bins_per_octave``.
    filter_scale : float, default 1
        Factor on every filter length; below 1 shortens the filters for finer time resolution.
    norm : {1, 2, numpy.inf, None}, default 1
        Norm to which every filter's taps are scaled before the transform (the sum of their
        moduli, their Euclidean norm, their largest modulus, or no normalisation). librosa's
        other norms (``-inf``, ``0``, other powers) are refused.
    sparsity : float in [0, 1), default 0.01
        Share of each filter's spectral magnitude that may be dropped from its kernel; 0
        keeps everything.
    window : str, tuple or float, default 'hann'
        Window of every filter, periodic, as ``scipy.signal.get_window(window, N,
        fftbins=True)`` builds it: 'hann', 'hamming', 'blackman', 'blackmanharris',
        'nuttall', 'bartlett', 'boxcar', 'flattop', 'tukey' (alpha 0.5), ``('kaiser', beta)``,
        ``('tukey', alpha)``, or a number (kaiser's beta), with SciPy's short aliases. The
        window's equivalent noise bandwidth sets the bank's upper band edge, hence how often
        the signal is halved before the first octave. Functions and arrays are refused: the
        engine builds each filter's window itself.
    scale : bool, default True
        Divide every bin by the square root of its filter length (as librosa's ``scale=True``);
        False leaves the filters' L-scaled responses as they are.
    pad_mode : {'constant', 'edge', 'reflect', 'wrap'}, default 'constant'
        How each octave's frames see the signal beyond its ends.
    res_type : str or None, default 'soxr_hq'
        Accepted for librosa's scripts: None or any resampler name librosa documents
        (``'soxr_hq'``, librosa's default, ``'soxr_vhq'``, ``'soxr_mq'``, ``'soxr_lq'``,
        ``'soxr_qq'``, ``'kaiser_best'``, ``'kaiser_fast'``, ``'fft'``, ``'scipy'``,
        ``'polyphase'``, ``'linear'``, ``'zero_order_hold'``, ``'sinc_best'``,
        ``'sinc_medium'``, ``'sinc_fastest'``). Whatever is named, velmorand halves the signal
        between octaves with its own half-band filter (pass-band ripple below 1e-4, stop band
        below -82 dB), so the numbers do not depend on it; an unknown name raises ValueError.
    dtype : numpy dtype or None, default None
        ``complex64`` (None) or ``complex128`` output; ``float32``/``float64`` are read as
        their complex counterparts. The numbers are computed in single precision either way:
        ``complex128`` only widens them. (librosa infers the precision from ``y``; velmorand
        does not, since float64 input does not make the transform more precise.)
    n_jobs : int or None, default None
        Most signals of ``y`` transformed at once. The signals share the engine's thread
        budget (:func:`velmorand.set_num_threads`, ``VELMORAND_THREADS``, else one thread per
        processor) instead of each taking all of it: the engine spreads ranges of frames of
        the signals in flight over its threads, so a batch never uses threads times threads.
        None hands every signal to the engine at once (it works on no more signals at a time
        than it has threads); ``k`` takes ``k`` signals at a time, each group with the whole
        budget; a single signal has the whole budget to itself."""


def cqt(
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
) -> np.ndarray:
    return _transform(
        y, sr=sr, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
        bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, res_type=res_type,
        dtype=dtype, n_jobs=n_jobs, intervals="equal", gamma=0.0, erb_gamma=False,
        magnitude=False,
    )


cqt.__doc__ = f"""Complex constant-Q transform.

    The parameters, their order and defaults are librosa's (``librosa.cqt``), with
    velmorand's ``n_jobs`` last; the differences are stated below. With every option at its
    default the result is bit for bit that of the bare module's ``cqt_complex``.

    Parameters
    ----------
{_SHARED_PARAMETERS}
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
{_OPTION_PARAMETERS}

    Returns
    -------
    numpy.ndarray of complex64 (or complex128), shape (..., n_bins, n_frames)
        Bin ``k`` (0 is the lowest) has the centre frequency ``cqt_frequencies(...)[k]``.

    Raises
    ------
    TypeError
        If ``y`` is not real floating-point or integer data, or a parameter has the wrong type.
    ValueError
        If ``y`` is a scalar or holds NaN or infinity, or a parameter is out of range or
        unknown (the message names it).

    See Also
    --------
    vqt, cqt_magnitude, cqt_frequencies, frames_to_time

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> y = np.sin(2 * np.pi * 440.0 * np.arange(22050) / 22050)
    >>> C = velmorand.cqt(y)
    >>> C.shape, C.dtype
    ((84, 44), dtype('complex64'))
    >>> velmorand.cqt(y, fmin="A2", n_bins=48, window=("kaiser", 8.0), dtype=np.complex128).dtype
    dtype('complex128')
    """


def vqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | str | None = None,
    n_bins: int | None = 84,
    intervals: Any = "equal",
    gamma: float | None = None,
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
) -> np.ndarray:
    return _transform(
        y, sr=sr, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
        bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, res_type=res_type,
        dtype=dtype, n_jobs=n_jobs, intervals=intervals, gamma=gamma,
        erb_gamma=gamma is None, magnitude=False,
    )


vqt.__doc__ = f"""Complex variable-Q transform.

    Every filter's bandwidth is ``alpha_k * f_k + gamma`` instead of the constant-Q
    ``alpha_k * f_k`` (``alpha_k`` the bin's relative bandwidth from the spacing of its
    neighbours), so low bins get shorter filters and finer time resolution. The parameters,
    their order and defaults are librosa's (``librosa.vqt``), with velmorand's ``n_jobs``
    last. ``vqt(y, gamma=0)`` equals :func:`cqt` bit for bit.

    Parameters
    ----------
{_SHARED_PARAMETERS}
    intervals : str or array_like of float in [1, 2), default 'equal'
        The bins of one octave, as librosa's: 'equal' (equal temperament), 'pythagorean'
        (:func:`pythagorean_intervals`), 'ji3', 'ji5' or 'ji7' (3-, 5- and 7-limit just
        intonation, :func:`plimit_intervals`), each of ``bins_per_octave`` intervals; or an
        array of distinct ratios of any length ``B``, sorted, which then is the octave
        (``bins_per_octave`` is ignored for the bins, as librosa documents, and only sets the
        tuning's step), giving bin ``k`` the frequency ``fmin * intervals[k % B] * 2**(k // B)``.
    gamma : float or None, default None
        Bandwidth offset in Hz, at least 0; 0 gives the constant-Q transform. None, as in
        librosa, gives every bin ``gamma_k = 24.7 * alpha_k / 0.108``, which makes every
        bandwidth the same share ``alpha_k / 0.108`` of the equivalent rectangular bandwidth
        ``24.7 + 0.108 f`` at its frequency.
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
{_OPTION_PARAMETERS}

    Returns
    -------
    numpy.ndarray of complex64 (or complex128), shape (..., n_bins, n_frames)

    Raises
    ------
    TypeError, ValueError
        As for :func:`cqt`.

    See Also
    --------
    cqt, interval_frequencies
    """


def cqt_magnitude(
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
) -> np.ndarray:
    return _transform(
        y, sr=sr, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
        bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, norm=norm,
        sparsity=sparsity, window=window, scale=scale, pad_mode=pad_mode, res_type=res_type,
        dtype=dtype, n_jobs=n_jobs, intervals="equal", gamma=0.0, erb_gamma=False,
        magnitude=True,
    )


cqt_magnitude.__doc__ = f"""Magnitude of the constant-Q transform, ``abs(cqt(...))`` computed in the engine.

    Takes the parameters of :func:`cqt`; ``dtype`` is ``float32`` (None) or ``float64``
    (complex dtypes are read as their real counterparts). With every option at its default
    the result is bit for bit that of the bare module's ``cqt_magnitude``.

    Parameters
    ----------
{_SHARED_PARAMETERS}
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
{_OPTION_PARAMETERS}

    Returns
    -------
    numpy.ndarray of float32 (or float64), shape (..., n_bins, n_frames)

    Raises
    ------
    TypeError, ValueError
        As for :func:`cqt`.

    See Also
    --------
    cqt, chroma_cqt
    """

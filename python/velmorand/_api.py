"""The transforms as Python users call them: argument checks with clear messages, the
defaults music researchers expect, and signals of shape (..., n) spread over threads around
the three functions of the compiled engine, which computes every number."""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

import _velmorand

from ._parallel import _map_signals

__all__ = [
    "DEFAULT_FMIN",
    "PITCH_CLASSES",
    "cqt",
    "cqt_magnitude",
    "chroma_cqt",
    "cqt_frequencies",
    "frames_to_time",
]

#: Centre frequency of the lowest bin when ``fmin`` is None or not above 0: C1, in Hz.
DEFAULT_FMIN = 32.70319566257483

#: Names of the twelve pitch classes, row order of a 12-class chromagram.
PITCH_CLASSES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")

# The engine counts samples, bins and frames in 32-bit signed integers.
_INT32_MAX = 2**31 - 1


# ---------------------------------------------------------------------------------------------
# Argument checks. They run before any engine call, so a bad request fails at once and names
# the parameter instead of surfacing as an engine error from a worker thread.


def _check_int(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got the bool {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(
            f"{name} must be an integer, got {type(value).__name__} {value!r}"
        ) from None
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if number > _INT32_MAX:
        raise ValueError(f"{name} must be at most {_INT32_MAX}, got {number}")
    return number


def _check_real(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number!r}")
    return number


def _check_sr(sr: Any) -> float:
    rate = _check_real(sr, "sr")
    if rate <= 0.0:
        raise ValueError(f"sr must be greater than 0, got {rate!r}")
    return rate


def _effective_fmin(fmin: Any) -> float:
    # Mirrors the engine: None or a value not above 0 selects C1.
    if fmin is None:
        return DEFAULT_FMIN
    value = _check_real(fmin, "fmin")
    return value if value > 0.0 else DEFAULT_FMIN


def _check_n_jobs(n_jobs: Any) -> int | None:
    if n_jobs is None:
        return None
    return _check_int(n_jobs, "n_jobs", 1)


def _check_below_nyquist(sr: float, fmin: float, n_bins: int, bins_per_octave: int) -> None:
    highest = math.exp2((n_bins - 1) * (1.0 / bins_per_octave)) * fmin
    if not highest < 0.5 * sr:
        raise ValueError(
            f"the highest bin ({n_bins} bins from fmin={fmin:g} Hz at {bins_per_octave} per "
            f"octave) lies at {highest:.6g} Hz, not below the Nyquist frequency {0.5 * sr:g} Hz "
            f"of sr={sr:g}; use fewer bins, a lower fmin or a higher sr"
        )


def _as_signals(y: Any) -> tuple[np.ndarray, tuple[int, ...]]:
    """Returns y as a C-contiguous float32 matrix of shape (n_signals, n_samples) and the
    leading shape, so that row i of the matrix is the signal at y[i] in row-major order."""
    if isinstance(y, np.ndarray):
        array = y
    else:
        try:
            array = np.asarray(y)
        except ValueError as err:
            raise ValueError(f"y cannot be read as an array of samples: {err}") from None
    if array.dtype.kind not in "fiu":
        raise TypeError(
            f"y must hold real floating-point or integer samples, got dtype {array.dtype}"
        )
    if array.ndim < 1:
        raise ValueError("y must have at least one dimension (..., n_samples), got a scalar")
    n_samples = array.shape[-1]
    if n_samples > _INT32_MAX:
        raise ValueError(
            f"y has {n_samples} samples per signal; the engine takes at most {_INT32_MAX}"
        )
    lead_shape = array.shape[:-1]
    # A C-contiguous float32 input is only reshaped, never copied; every row is then read in
    # place by the engine.
    # Values beyond float32's range become infinite here and are refused just below.
    with np.errstate(over="ignore"):
        signals = np.ascontiguousarray(array, dtype=np.float32).reshape(
            math.prod(lead_shape), n_samples
        )
    if array.dtype.kind == "f" and not np.isfinite(signals).all():
        raise ValueError("y must be finite: it holds NaN or infinite samples (after float32 conversion)")
    return signals, lead_shape


def _cqt_params(
    sr: Any, hop_length: Any, fmin: Any, n_bins: Any, bins_per_octave: Any
) -> dict[str, Any]:
    """Checked engine arguments of cqt_complex and cqt_magnitude. With sr None (a rate known
    only once a file is read) the rate and the Nyquist limit are left unchecked."""
    hop = _check_int(hop_length, "hop_length", 1)
    n_bins = _check_int(n_bins, "n_bins", 2)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    fmin = _effective_fmin(fmin)
    rate = None if sr is None else _check_sr(sr)
    if rate is not None:
        _check_below_nyquist(rate, fmin, n_bins, bins_per_octave)
    return dict(sr=rate, hop=hop, fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave)


def _chroma_params(
    sr: Any, hop_length: Any, fmin: Any, n_chroma: Any, n_octaves: Any, bins_per_octave: Any
) -> dict[str, Any]:
    """Checked engine arguments of chroma_cqt; sr None as for _cqt_params."""
    hop = _check_int(hop_length, "hop_length", 1)
    n_chroma = _check_int(n_chroma, "n_chroma", 1)
    n_octaves = _check_int(n_octaves, "n_octaves", 1)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    if n_chroma > bins_per_octave:
        raise ValueError(
            f"n_chroma ({n_chroma}) must not exceed bins_per_octave ({bins_per_octave})"
        )
    n_bins = bins_per_octave * n_octaves
    if n_bins < 2 or n_bins > _INT32_MAX:
        raise ValueError(
            f"bins_per_octave * n_octaves must lie between 2 and {_INT32_MAX}, got {n_bins}"
        )
    fmin = _effective_fmin(fmin)
    rate = None if sr is None else _check_sr(sr)
    if rate is not None:
        _check_below_nyquist(rate, fmin, n_bins, bins_per_octave)
    return dict(
        sr=rate,
        hop=hop,
        bins_per_octave=bins_per_octave,
        n_octaves=n_octaves,
        n_chroma=n_chroma,
        fmin=fmin,
    )


# ---------------------------------------------------------------------------------------------
# Public functions.


def cqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    n_jobs: int | None = None,
) -> npt.NDArray[np.complex64]:
    """Complex constant-Q transform.

    Parameters
    ----------
    y : array_like, shape (..., n_samples)
        Real floating-point or integer samples. Every index of the leading axes is one
        signal; the signals are transformed independently, on up to ``n_jobs`` threads.
    sr : float, default 22050
        Sample rate of ``y`` in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples; frame ``t`` is centred on sample
        ``t * hop_length``.
    fmin : float or None, default None
        Centre frequency of bin 0 in Hz. None, or a value not above 0, selects C1
        (32.70319566257483 Hz).
    n_bins : int, default 84
        Number of bins, at least 2. The highest centre frequency must lie below ``sr / 2``.
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
    n_jobs : int or None, default None
        Most signals transformed at once; None uses one thread per processor.

    Returns
    -------
    numpy.ndarray of complex64, shape (..., n_bins, n_frames)
        Bin ``k`` (0 is the lowest) has the centre frequency ``cqt_frequencies(...)[k]``.

    Raises
    ------
    TypeError
        If ``y`` is not real floating-point or integer data, or a parameter has the wrong type.
    ValueError
        If ``y`` is a scalar or holds NaN or infinity, or a parameter is out of range.

    See Also
    --------
    cqt_magnitude, cqt_frequencies, frames_to_time

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> y = np.sin(2 * np.pi * 440.0 * np.arange(22050) / 22050)
    >>> C = velmorand.cqt(y)
    >>> C.shape, C.dtype
    ((84, 44), dtype('complex64'))
    """
    p = _cqt_params(_check_sr(sr), hop_length, fmin, n_bins, bins_per_octave)
    jobs = _check_n_jobs(n_jobs)
    signals, lead_shape = _as_signals(y)

    def compute(signal: np.ndarray) -> np.ndarray:
        return _velmorand.cqt_complex(signal, **p)

    return _map_signals(compute, signals, lead_shape, jobs)


def cqt_magnitude(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Magnitude of the constant-Q transform, ``abs(cqt(...))`` computed in the engine.

    Parameters
    ----------
    y : array_like, shape (..., n_samples)
        Real floating-point or integer samples, one signal per index of the leading axes.
    sr : float, default 22050
        Sample rate of ``y`` in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float or None, default None
        Centre frequency of bin 0 in Hz; None or a value not above 0 selects C1.
    n_bins : int, default 84
        Number of bins, at least 2, the highest below ``sr / 2``.
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
    n_jobs : int or None, default None
        Most signals transformed at once; None uses one thread per processor.

    Returns
    -------
    numpy.ndarray of float32, shape (..., n_bins, n_frames)

    Raises
    ------
    TypeError, ValueError
        As for :func:`cqt`.

    See Also
    --------
    cqt, chroma_cqt
    """
    p = _cqt_params(_check_sr(sr), hop_length, fmin, n_bins, bins_per_octave)
    jobs = _check_n_jobs(n_jobs)
    signals, lead_shape = _as_signals(y)

    def compute(signal: np.ndarray) -> np.ndarray:
        return _velmorand.cqt_magnitude(signal, **p)

    return _map_signals(compute, signals, lead_shape, jobs)


def chroma_cqt(
    y: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    n_chroma: int = 12,
    n_octaves: int = 7,
    bins_per_octave: int = 36,
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Chromagram from the constant-Q magnitude.

    The magnitude of ``n_octaves`` whole octaves from ``fmin`` is summed into ``n_chroma``
    pitch classes, rotated so that row 0 is C whatever ``fmin`` is, and every frame is scaled
    so that its largest class is 1 (frames whose largest class is at most 1e-20 stay as they
    are, so silence stays 0).

    Parameters
    ----------
    y : array_like, shape (..., n_samples)
        Real floating-point or integer samples, one signal per index of the leading axes.
    sr : float, default 22050
        Sample rate of ``y`` in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float or None, default None
        Centre frequency of the lowest bin in Hz; None or a value not above 0 selects C1.
    n_chroma : int, default 12
        Number of pitch classes, between 1 and ``bins_per_octave``. When it does not divide
        ``bins_per_octave``, the bins left over in each octave go into no class.
    n_octaves : int, default 7
        Number of octaves analysed; the highest bin must lie below ``sr / 2``.
    bins_per_octave : int, default 36
        Bins per octave of the underlying transform.
    n_jobs : int or None, default None
        Most signals transformed at once; None uses one thread per processor.

    Returns
    -------
    numpy.ndarray of float32, shape (..., n_chroma, n_frames)
        With 12 classes, row 0 is C, row 1 C#, ..., row 11 B (see ``PITCH_CLASSES``).

    Raises
    ------
    TypeError, ValueError
        As for :func:`cqt`, and when ``n_chroma`` exceeds ``bins_per_octave``.

    See Also
    --------
    cqt_magnitude, frames_to_time
    """
    p = _chroma_params(_check_sr(sr), hop_length, fmin, n_chroma, n_octaves, bins_per_octave)
    jobs = _check_n_jobs(n_jobs)
    signals, lead_shape = _as_signals(y)

    def compute(signal: np.ndarray) -> np.ndarray:
        return _velmorand.chroma_cqt(signal, **p)

    return _map_signals(compute, signals, lead_shape, jobs)


def cqt_frequencies(
    n_bins: int, *, fmin: float | None = None, bins_per_octave: int = 12
) -> npt.NDArray[np.float64]:
    """Centre frequencies of the constant-Q bins, exactly as the engine computes them.

    ``freqs[k] = exp2(k * (1.0 / bins_per_octave)) * fmin``, evaluated in double precision in
    that order with the C library's ``exp2``, so the values match the engine's bit for bit.

    Parameters
    ----------
    n_bins : int
        Number of bins (0 or more).
    fmin : float or None, default None
        Frequency of bin 0 in Hz; None or a value not above 0 selects C1 (32.70319566257483).
    bins_per_octave : int, default 12
        Bins per doubling of frequency.

    Returns
    -------
    numpy.ndarray of float64, shape (n_bins,)
    """
    n_bins = _check_int(n_bins, "n_bins", 0)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    fmin = _effective_fmin(fmin)
    step = 1.0 / bins_per_octave
    # math.exp2 is the C library's exp2, the one the engine calls; numpy.exp2 may use its own
    # vectorised approximation and differ in the last bit.
    return np.array([math.exp2(k * step) * fmin for k in range(n_bins)], dtype=np.float64)


def frames_to_time(
    frames: npt.ArrayLike, *, sr: float = 22050, hop_length: int = 512
) -> np.ndarray:
    """Times in seconds of frame centres: ``frames * hop_length / sr``.

    Parameters
    ----------
    frames : int or array_like of int
        Frame indices.
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.

    Returns
    -------
    numpy.ndarray of float64, the shape of ``frames`` (0-dimensional for a scalar).
    """
    rate = _check_sr(sr)
    hop = _check_int(hop_length, "hop_length", 1)
    indices = np.asarray(frames)
    if indices.dtype.kind not in "iuf":
        raise TypeError(f"frames must be numbers, got dtype {indices.dtype}")
    return indices * hop / rate

"""Tuning estimation: how far a recording's pitches sit from the equal-tempered grid around
A440, in fractions of a bin, as librosa's ``estimate_tuning`` and ``pitch_tuning`` report it.
The spectral work runs in the compiled engine (``velmorand._core``)."""

from __future__ import annotations

import operator
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import _as_float32, _check_real, _note_to_hz_one

__all__ = ["estimate_tuning", "pitch_tuning"]

# The keyword arguments of librosa's piptrack that estimate_tuning forwards, with the values
# this method supports; anything else is refused by name.
_PIPTRACK_DEFAULTS = {
    "hop_length": None,
    "fmin": 150.0,
    "fmax": 4000.0,
    "threshold": 0.1,
    "win_length": None,
    "window": "hann",
    "center": True,
    "pad_mode": "constant",
    "ref": None,
}


def _int(value: Any, name: str, minimum: int, maximum: int = 2**31 - 1) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got the bool {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}") from None
    if not minimum <= number <= maximum:
        raise ValueError(f"{name} must be between {minimum} and {maximum}, got {number}")
    return number


_real = _check_real


# The finest step of a result: a grid of at most 10^9 steps per bin (the engine's bound). The
# estimate is not that precise anyway, and a finer grid, a subnormal one above all, would
# overflow the rounding.
_MIN_RESOLUTION = 1e-9


def _resolution(value: Any) -> float:
    number = _real(value, "resolution")
    if not 0.0 < number < 1.0:
        raise ValueError(f"resolution must lie in (0, 1), got {number!r}")
    if number < _MIN_RESOLUTION:
        raise ValueError(
            f"resolution must be at least {_MIN_RESOLUTION:g} (a grid of at most 10^9 steps per bin), "
            f"got {number!r}"
        )
    return number


def _frequency(value: Any, name: str) -> float:
    """A frequency in Hz, or a note name as librosa's documentation passes one (fmax='G#9')."""
    if isinstance(value, str):
        return _note_to_hz_one(value, name)
    return _real(value, name)


def _float_array(value: Any, name: str, min_ndim: int) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    if array.ndim < min_ndim:
        raise ValueError(f"{name} must have at least {min_ndim} dimension(s), got shape {array.shape}")
    converted = _as_float32(array)
    if not np.isfinite(converted).all():
        raise ValueError(f"{name} must be finite: it holds NaN or infinite values")
    return converted


def _result(tuning: float, n_used: int, source: str) -> float:
    if n_used == 0:
        warnings.warn(
            f"no pitched peaks found in {source}; the tuning estimate is 0.0", UserWarning, stacklevel=3
        )
    return float(tuning)


def _semitones_of_signals(signals: np.ndarray, sr: float) -> float:
    """The tuning of signals in semitones, estimate_tuning's defaults at 12 bins per octave;
    0.0 without a warning where no peak is found or there are no samples (silence is in tune
    for a chromagram)."""
    if signals.size == 0:
        return 0.0
    tuning, _, _ = _estimate(signals, sr, None, 2048, 0.01, 12, {})
    return float(tuning)


def estimate_tuning(
    y: npt.ArrayLike | None = None,
    *,
    sr: float = 22050,
    S: npt.ArrayLike | None = None,
    n_fft: int | None = 2048,
    resolution: float = 0.01,
    bins_per_octave: int = 12,
    **kwargs: Any,
) -> float:
    """Estimate the tuning of a signal or a magnitude spectrogram.

    The result follows librosa's convention: the deviation from A440 equal temperament as a
    fraction of a bin (``bins_per_octave`` bins per octave), in [-0.5, 0.5), a multiple of
    ``resolution``. With the defaults, 0.3 means the music sits 30 cents sharp.

    Method (velmorand's own; librosa's ``piptrack`` parameters keep their meaning). The signal
    is cut into Hann-windowed frames of ``n_fft`` samples, ``hop_length`` apart. In every frame
    each local maximum of the magnitude between ``fmin`` and ``fmax`` that exceeds
    ``threshold`` times the frame's largest magnitude is a peak, and its frequency is *reassigned* with
    the time derivative of the window (both spectra come from one FFT of the frame), which for a
    steady partial is exact to a small fraction of a cent, where parabolic interpolation of
    magnitudes is biased by up to a hundredth of a bin. Each peak's deviation from the grid,
    weighted by its magnitude, goes into a circular histogram of 0.1-cent cells smoothed by a
    2-cent Gaussian; from its highest cell a mean shift (1.2-cent Gaussian) settles on the centre
    of the strongest cluster. Taking the mode rather than a mean keeps partials off the grid (the
    fifth and seventh harmonics sit 14 and 31 cents flat) and noise from pulling the estimate.
    Vibrato spreads a note over tens of cents and dwells at the extremes, where a sharp mode
    would sit; so when the sharp peak holds under 35 % of the mass within 35 cents of the broad
    cluster's centre (found the same way with 15-cent widths), that centre is the estimate.
    With ``S`` there is no phase, so each peak is placed by a parabola through the logarithms
    of its three magnitudes instead. All of this runs in the compiled engine.

    Parameters
    ----------
    y : array_like, shape (..., n) or None
        Audio samples. Several channels or signals give one estimate for all of them.
    sr : float, default 22050
        Sample rate in Hz.
    S : array_like, shape (..., n_fft // 2 + 1, t) or None
        Magnitude or power spectrogram, used when ``y`` is None. Its rows are FFT bins, so
        ``n_fft`` is taken from its shape when ``n_fft`` is None, and must match it otherwise.
    n_fft : int or None, default 2048
        Frame length and FFT size, a power of two from 4 to 65536 (the engine's FFT sizes).
    resolution : float in [1e-9, 1), default 0.01
        Step of the result in bins; 0.01 at 12 bins per octave is one cent. librosa's
        ``(0, 1)`` less the steps finer than a billionth of a bin, which no estimate honours
        (librosa fails there too: a histogram of ``1 / resolution`` cells).
    bins_per_octave : int, default 12
        Bins per octave of the grid the deviation is measured against.
    **kwargs
        librosa's ``piptrack`` parameters: ``hop_length`` (default ``n_fft // 4``), ``fmin``
        (150) and ``fmax`` (4000) in Hz or as note names (``fmax='G#9'``, see
        :func:`velmorand.note_to_hz`), ``threshold`` (0.1), ``center`` (True; frames centred with zeros
        beyond the ends, else starting at multiples of the hop), and ``win_length``,
        ``window``, ``pad_mode``, ``ref`` only at their defaults (None or ``n_fft``, 'hann',
        'constant', None): the reassignment needs the full-length Hann window, and the
        threshold is always relative to each frame's largest magnitude.

    Returns
    -------
    float
        The tuning in fractions of a bin, in [-0.5, 0.5). 0.0, with a ``UserWarning``, when
        no peak is found (silence, or nothing between ``fmin`` and ``fmax``).

    Raises
    ------
    TypeError
        For an unknown keyword argument or a parameter of the wrong type.
    ValueError
        For a parameter out of range, both or neither of ``y`` and ``S``, an empty ``y`` or
        ``S``, or a shape of ``S`` that does not fit ``n_fft``.

    See Also
    --------
    pitch_tuning, chroma_cqt

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> t = np.arange(22050 * 2) / 22050
    >>> y = np.sin(2 * np.pi * 440 * 2 ** (0.25 / 12) * t)   # A4, 25 cents sharp
    >>> velmorand.estimate_tuning(y=y, sr=22050)
    0.25
    """
    tuning, n_used, source = _estimate(y, sr, S, n_fft, resolution, bins_per_octave, kwargs)
    return _result(tuning, n_used, source)


def _estimate(
    y: Any, sr: Any, S: Any, n_fft: Any, resolution: Any, bins_per_octave: Any, kwargs: dict[str, Any]
) -> tuple[float, int, str]:
    """estimate_tuning's work: (tuning, peaks used, which input) without the warning."""
    unknown = sorted(set(kwargs) - set(_PIPTRACK_DEFAULTS))
    if unknown:
        raise TypeError(f"estimate_tuning got unexpected keyword argument(s) {', '.join(unknown)}")
    options = dict(_PIPTRACK_DEFAULTS, **kwargs)
    rate = _real(sr, "sr")
    if rate <= 0:
        raise ValueError(f"sr must be greater than 0, got {rate!r}")
    res = _resolution(resolution)
    bpo = _int(bins_per_octave, "bins_per_octave", 1)
    if (y is None) == (S is None):
        raise ValueError("estimate_tuning needs exactly one of y and S")

    fmin = _frequency(options["fmin"], "fmin")
    fmax = _frequency(options["fmax"], "fmax")
    if fmin < 0:
        raise ValueError(f"fmin must be at least 0, got {fmin!r}")
    if not fmax > fmin:
        raise ValueError(f"fmax must be greater than fmin ({fmin!r}), got {fmax!r}")
    threshold = _real(options["threshold"], "threshold")
    if not 0.0 <= threshold < 1.0:
        raise ValueError(f"threshold must lie in [0, 1), got {threshold!r}")
    if options["window"] != "hann":
        raise ValueError(
            f"window must be 'hann' (the frequency reassignment uses its derivative), got {options['window']!r}"
        )
    if options["pad_mode"] != "constant":
        raise ValueError(f"pad_mode must be 'constant', got {options['pad_mode']!r}")
    if options["ref"] is not None:
        raise ValueError("ref must be None: the threshold is relative to each frame's largest magnitude")
    if not isinstance(options["center"], (bool, np.bool_)):
        raise TypeError(f"center must be a bool, got {options['center']!r}")

    if S is not None:
        spectrogram = _float_array(S, "S", 2)
        n_rows = spectrogram.shape[-2]
        size = 2 * (n_rows - 1) if n_fft is None else _int(n_fft, "n_fft", 4, 65536)
        if n_rows != size // 2 + 1:
            raise ValueError(f"S has {n_rows} rows; n_fft={size} needs {size // 2 + 1}")
        _check_power_of_two(size)
        if spectrogram.size == 0:
            raise ValueError(f"S must hold at least one frame, got shape {spectrogram.shape}")
        stack = spectrogram.reshape(-1, n_rows, spectrogram.shape[-1])
        tuning, n_used = _core.tuning_of_spectrograms(stack, rate, size, fmin, fmax, threshold, res, bpo)
        return tuning, n_used, "S"

    size = _int(2048 if n_fft is None else n_fft, "n_fft", 4, 65536)
    _check_power_of_two(size)
    if options["win_length"] not in (None, size):
        raise ValueError(f"win_length must be None or n_fft ({size}), got {options['win_length']!r}")
    hop = size // 4 if options["hop_length"] is None else _int(options["hop_length"], "hop_length", 1)
    signals = _float_array(y, "y", 1)
    if signals.size == 0:
        raise ValueError(f"y must hold at least one sample, got shape {signals.shape}")
    signals = signals.reshape(-1, signals.shape[-1])
    tuning, n_used = _core.tuning_of_signals(
        signals, rate, size, hop, bool(options["center"]), fmin, fmax, threshold, res, bpo
    )
    return tuning, n_used, "y"


def _check_power_of_two(n_fft: int) -> None:
    if n_fft & (n_fft - 1):
        raise ValueError(f"n_fft must be a power of two (the engine's FFT sizes), got {n_fft}")


def pitch_tuning(
    frequencies: npt.ArrayLike, *, resolution: float = 0.01, bins_per_octave: int = 12
) -> float:
    """Tuning offset of a collection of frequencies, relative to A440, in fractions of a bin.

    Each frequency's deviation from the nearest bin of the A440 grid at ``bins_per_octave``
    bins per octave is found, and the result is the centre of their strongest cluster (the
    histogram mode of :func:`estimate_tuning`, every frequency weighing the same), rounded to
    a multiple of ``resolution``.

    Parameters
    ----------
    frequencies : array_like of float
        Frequencies in Hz, any shape. Values that are not positive (the empty slots of a pitch
        track) are ignored.
    resolution : float in [1e-9, 1), default 0.01
        Step of the result in bins, as for :func:`estimate_tuning`.
    bins_per_octave : int, default 12
        Bins per octave of the grid.

    Returns
    -------
    float
        In [-0.5, 0.5). 0.0, with a ``UserWarning``, when no frequency is positive.

    Raises
    ------
    TypeError, ValueError
        For a parameter of the wrong type or out of range, or frequencies that are not finite.

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> freqs = 55.0 * 2.0 ** ((np.arange(24) + 0.25) / 12)    # 24 notes, 25 cents sharp
    >>> velmorand.pitch_tuning(freqs)
    0.25
    """
    res = _resolution(resolution)
    bpo = _int(bins_per_octave, "bins_per_octave", 1)
    array = np.asarray(frequencies)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"frequencies must be real numbers, got dtype {array.dtype}")
    values = np.ascontiguousarray(array, dtype=np.float64).ravel()
    if not np.isfinite(values).all():
        raise ValueError("frequencies must be finite: they hold NaN or infinite values")
    tuning, n_used = _core.tuning_of_frequencies(values, res, bpo)
    return _result(tuning, n_used, "frequencies")


def _resolve_tuning(tuning: Any, y: Any, sr: float, bins_per_octave: int) -> float:
    if tuning is not None:
        return _check_real(tuning, "tuning")
    return float(estimate_tuning(y=np.asarray(y), sr=sr, bins_per_octave=bins_per_octave))

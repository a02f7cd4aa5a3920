"""The chroma family: the CQT chromagram with librosa's options, its CENS variant and the
variable-Q chromagram. The transforms and the default chromagram come from the compiled engine;
the fold into pitch classes, thresholds and norms here are cheap per-frame post-processing."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

import _velmorand

from . import _api, _approx, _request
from ._checks import (
    _INT32_MAX,
    _as_signals,
    _check_below_nyquist,
    _check_int,
    _check_n_jobs,
    _check_real,
    _check_sr,
    _effective_fmin,
)
from ._parallel import _map_signals
from ._tuning import _semitones_of_signals

__all__ = ["chroma_cqt", "chroma_cens", "chroma_vqt"]

# Frames whose norm is at most this stay as they are (silence stays 0), as in the engine's fold.
_NORM_FLOOR = np.float32(1e-20)
# Chroma Energy Normalized quantisation (Mueller and Ewert, Chroma Toolbox, ISMIR 2011): each
# step an L1-normalised class exceeds adds a quarter.
_CENS_STEPS = (0.4, 0.2, 0.1, 0.05)


# ---------------------------------------------------------------------------------------------
# Argument checks beyond the shared ones (_checks): the chromagram's own norms.


def _norm(value: Any) -> float | None:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"norm must be None or a real number, got {type(value).__name__} {value!r}")
    number = float(value)
    if math.isnan(number) or (not math.isinf(number) and number < 0):
        raise ValueError(f"norm must be None, inf, -inf, 0 or a positive number, got {value!r}")
    return number


def _tuning(value: Any) -> float | None:
    return None if value is None else _check_real(value, "tuning")


def _estimated_tuning(signals: np.ndarray, sr: float, bins_per_octave: int) -> float:
    """What ``tuning=None`` stands for, in fractions of a bin at ``bins_per_octave``: the
    estimate over all signals in semitones, scaled. Passing it as ``tuning`` (to
    ``chroma_cqt`` or to a ``ChromaStream`` fed the same samples) gives the ``tuning=None``
    chromagram bit for bit, which is how a caller that streams a file it has read once (the
    command line's batches) follows the whole call's default."""
    return _semitones_of_signals(signals, sr) * bins_per_octave / 12.0


# ---------------------------------------------------------------------------------------------
# The fold and the norms, exactly as the engine computes them where they overlap.


def _chroma_roll(fmin: float, n_chroma: int) -> int:
    """The rotation that puts the pitch class of C in row 0, as the engine's fold computes it."""
    x = 12.0 * math.log2(fmin) - 36.376316562295926
    p = math.fmod(x, 12.0)
    v = p * (n_chroma * 0.083333333333333329)
    q = int(math.floor(v + 0.5)) if v >= 0 else -int(math.floor(-v + 0.5))  # lround: halves away from 0
    return ((q % n_chroma) + n_chroma) % n_chroma


def _bin_classes(n_bins: int, bins_per_octave: int, n_chroma: int, fmin: float) -> np.ndarray:
    """The class of every bin (-1 for none). Each class is centred on its pitch: with three bins
    per class, class 0 takes the bin below C, C itself and the bin above."""
    per_class = bins_per_octave // n_chroma
    half = per_class // 2
    roll = _chroma_roll(fmin, n_chroma)
    b = np.arange(n_bins)
    group = ((b % bins_per_octave) + half) % bins_per_octave // per_class
    return np.where(group < n_chroma, (group + roll) % n_chroma, -1)


def _fold(magnitude: np.ndarray, classes: np.ndarray, n_chroma: int, window: np.ndarray | None) -> np.ndarray:
    """(..., n_bins, t) magnitudes into (..., n_chroma, t) classes. Without a window every class
    adds its bins in rising order in single precision, the engine's order, so the sums are the
    engine's bit for bit."""
    shape = magnitude.shape[:-2] + (n_chroma, magnitude.shape[-1])
    if window is None:
        magnitude = magnitude.astype(np.float32, copy=False)
        counts = np.bincount(classes[classes >= 0], minlength=n_chroma)
        if classes.size and (classes >= 0).all() and (counts == counts[0]).all():
            # Every class has the same number of bins (the usual whole octaves): gather them
            # class by class once, then add the j-th bins of all classes in one step each, rows
            # in rising bin order. An axis reduction could sum pairwise when t is 1, changing
            # the last bits, so the adds are spelled out.
            depth = int(counts[0])
            order = np.argsort(classes, kind="stable")
            grouped = magnitude[..., order, :].reshape(magnitude.shape[:-2] + (n_chroma, depth, magnitude.shape[-1]))
            chroma = grouped[..., 0, :].copy()
            for j in range(1, depth):
                chroma += grouped[..., j, :]
            return chroma
        chroma = np.zeros(shape, dtype=np.float32)
        for b, k in enumerate(classes):
            if k >= 0:
                chroma[..., k, :] += magnitude[..., b, :]
        return chroma
    basis = np.zeros((n_chroma, classes.size), dtype=np.float64)
    used = classes >= 0
    basis[classes[used], np.flatnonzero(used)] = 1.0
    # The filter bank convolved with the window along the bins ('same' size), as librosa's
    # cq_to_chroma documents it.
    basis = np.stack([np.convolve(row, window, mode="same") for row in basis]).astype(np.float32)
    return np.einsum("kb,...bt->...kt", basis, magnitude.astype(np.float32, copy=False)).astype(np.float32)


def _chromagram(magnitude: np.ndarray, classes: np.ndarray, n_chroma: int, window: np.ndarray | None,
                threshold: float, norm: float | None, alone: bool = True) -> np.ndarray:
    """The chromagram of (..., n_bins, t) magnitudes: folded, thresholded and normalised, the
    one path of every chromagram computed in Python (the whole calls and the streams). NumPy
    sums one column alone pairwise but the columns of a wider array row by row; alone=False
    gives a single column the norm it has among other frames, as a stream's frame has it in
    the whole call."""
    chroma = _threshold(_fold(magnitude, classes, n_chroma, window), threshold)
    if chroma.shape[-1] == 1 and not alone:
        return _normalize(np.repeat(chroma, 2, axis=-1), norm)[..., :1]
    return _normalize(chroma, norm)


def _normalize(chroma: np.ndarray, norm: float | None) -> np.ndarray:
    """Each frame (column) divided by its norm; frames whose norm is at most 1e-20 are left as
    they are. The infinity norm multiplies by the single-precision reciprocal of the largest
    magnitude, as the engine does."""
    if norm is None:
        return chroma
    a = np.abs(chroma)
    if math.isinf(norm):
        length = a.max(axis=-2, keepdims=True) if norm > 0 else a.min(axis=-2, keepdims=True)
    elif norm == 0:
        length = np.count_nonzero(chroma, axis=-2, keepdims=True).astype(np.float32)
    else:
        length = (np.sum(a.astype(np.float64) ** norm, axis=-2, keepdims=True) ** (1.0 / norm)).astype(np.float32)
    big = length > _NORM_FLOOR
    factor = np.where(big, np.float32(1.0) / np.where(big, length, np.float32(1.0)), np.float32(1.0))
    return (chroma * factor.astype(np.float32)).astype(np.float32)


def _threshold(chroma: np.ndarray, threshold: float) -> np.ndarray:
    if threshold != 0.0:
        chroma = np.where(chroma < threshold, np.float32(0.0), chroma).astype(np.float32)
    return chroma


def _window_values(window: Any) -> np.ndarray | None:
    if window is None:
        return None
    values = np.asarray(window, dtype=np.float64)
    if values.ndim != 1 or values.size == 0 or not np.isfinite(values).all():
        raise ValueError("window must be None or a non-empty 1-d array of finite numbers")
    return values


def _smoothing_window(spec: Any, length: int) -> np.ndarray:
    """A symmetric window of length + 2 points without its two ends (zero for hann and
    bartlett), normalised to sum 1: every one of the length taps weighs."""
    if isinstance(spec, np.ndarray) or isinstance(spec, (list, tuple)) and spec and all(
        isinstance(v, numbers.Real) for v in spec
    ):
        values = np.asarray(spec, dtype=np.float64)
        if values.ndim != 1 or values.size != length:
            raise ValueError(f"smoothing_window as an array must have win_len_smooth ({length}) values")
    else:
        n = length + 2
        x = np.arange(n) / (n - 1)
        named = {
            "hann": lambda: 0.5 - 0.5 * np.cos(2 * np.pi * x),
            "hamming": lambda: 0.54 - 0.46 * np.cos(2 * np.pi * x),
            "blackman": lambda: 0.42 - 0.5 * np.cos(2 * np.pi * x) + 0.08 * np.cos(4 * np.pi * x),
            "bartlett": lambda: 1.0 - np.abs(2 * x - 1),
            "boxcar": lambda: np.ones(n),
            "ones": lambda: np.ones(n),
            "rectangular": lambda: np.ones(n),
        }
        if isinstance(spec, str) and spec in named:
            full = named[spec]()
        else:
            try:
                import scipy.signal
            except ImportError:
                raise ValueError(
                    f"smoothing_window {spec!r} needs SciPy; without it use one of {sorted(named)}"
                ) from None
            try:
                full = scipy.signal.get_window(spec, n, fftbins=False)
            except (ValueError, TypeError) as err:
                raise ValueError(f"smoothing_window {spec!r} is not a window: {err}") from None
        values = np.asarray(full[1:-1], dtype=np.float64)
    total = values.sum()
    if not (np.isfinite(values).all() and total > 0):
        raise ValueError("smoothing_window must have finite values with a positive sum")
    return values / total


def _magnitude_input(value: Any, name: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "fiuc":
        raise TypeError(f"{name} must hold real or complex numbers, got dtype {array.dtype}")
    if array.ndim < 2:
        raise ValueError(f"{name} must have shape (..., n_bins, n_frames), got {array.shape}")
    with np.errstate(over="ignore"):
        magnitude = np.abs(array).astype(np.float32, copy=False)
    if not np.isfinite(magnitude).all():
        raise ValueError(f"{name} must be finite: it holds NaN or infinite values")
    return magnitude


def _common(sr: Any, n_jobs: Any) -> tuple[float, int | None]:
    return _check_sr(sr), _check_n_jobs(n_jobs)


# The chromagram's request, read alike by chroma_cqt and ChromaStream, in chroma_cqt's order.


def _check_classes(n_chroma: Any, bins_per_octave: Any) -> tuple[int, int]:
    """(n_chroma, bins_per_octave): None matches n_chroma, whose classes must tile an octave."""
    n_chroma = _check_int(n_chroma, "n_chroma", 1)
    bpo = n_chroma if bins_per_octave is None else _check_int(bins_per_octave, "bins_per_octave", 1)
    if n_chroma > bpo:
        raise ValueError(f"n_chroma ({n_chroma}) must not exceed bins_per_octave ({bpo})")
    if bpo % n_chroma:
        raise ValueError(f"n_chroma ({n_chroma}) must divide bins_per_octave ({bpo})")
    return n_chroma, bpo


def _check_octaves(hop_length: Any, n_octaves: Any, bins_per_octave: int) -> tuple[int, int, int]:
    """(hop, n_octaves, n_bins) of the transform under the chromagram."""
    hop = _check_int(hop_length, "hop_length", 1)
    n_octaves = _check_int(n_octaves, "n_octaves", 1)
    n_bins = bins_per_octave * n_octaves
    if not 2 <= n_bins <= _INT32_MAX:
        raise ValueError(f"bins_per_octave * n_octaves must lie between 2 and {_INT32_MAX}, got {n_bins}")
    return hop, n_octaves, n_bins


def _tuned_bank(sr: float, fmin: float, tuning: float, n_bins: int, bins_per_octave: int) -> tuple[float, float]:
    """(tuned fmin, the tuning in octaves) of a bank that must lie below the Nyquist frequency;
    no tuning leaves fmin's bits alone."""
    octaves_up = tuning / bins_per_octave
    tuned = fmin * 2.0**octaves_up if octaves_up != 0.0 else fmin
    _check_below_nyquist(sr, tuned, n_bins, bins_per_octave)
    return tuned, octaves_up


# ---------------------------------------------------------------------------------------------
# Public functions.


def chroma_cqt(
    y: npt.ArrayLike | None = None,
    *,
    sr: float = 22050,
    C: npt.ArrayLike | None = None,
    hop_length: int = 512,
    fmin: float | str | None = None,
    norm: float | None = np.inf,
    threshold: float = 0.0,
    tuning: float | None = None,
    n_chroma: int = 12,
    n_octaves: int = 7,
    window: npt.ArrayLike | None = None,
    bins_per_octave: int | None = 36,
    cqt_mode: str = "full",
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Constant-Q chromagram, with librosa's parameters.

    The CQT magnitude of ``n_octaves`` octaves from ``fmin`` is summed into ``n_chroma`` pitch
    classes, each centred on its pitch (with 3 bins per class, class C takes the bins just below
    C, at C and just above) and rotated so that row 0 is C whatever ``fmin`` is; values below
    ``threshold`` are set to 0, then every frame is divided by its ``norm``. As in librosa the
    tuning is estimated from ``y`` by default (``tuning=None``, with velmorand's own estimator,
    :func:`velmorand.estimate_tuning`); with ``tuning=0.0`` and the other defaults the result is
    the compiled engine's ``_velmorand.chroma_cqt`` bit for bit, as it is whenever the estimate
    is 0.

    Differences from librosa, on purpose: ``tuning=None`` estimates the tuning in semitones
    whatever ``bins_per_octave`` is (librosa estimates in fractions of a bin and wraps, so +30
    cents at 36 bins per octave is found as -3 cents); frames whose norm is at most 1e-20 are
    left unscaled.

    Parameters
    ----------
    y : array_like, shape (..., n) or None
        Audio samples; every index of the leading axes is one signal.
    sr : float, default 22050
        Sample rate in Hz.
    C : array_like, shape (..., n_bins, t) or None
        A precomputed constant-Q transform (complex or magnitude) to fold instead of
        computing one from ``y``; its bins must start at ``fmin`` with ``bins_per_octave``
        per octave. Then ``y``, ``hop_length``, ``n_octaves``, ``tuning`` and ``cqt_mode`` are
        unused (as in librosa, ``C`` wins when both are given), and a magnitude from
        :func:`velmorand.cqt_magnitude` gives exactly the ``y`` path's result.
    hop_length : int, default 512
        Samples between frames.
    fmin : float, str or None, default None
        Centre of the lowest bin in Hz, or a note name (see :func:`velmorand.note_to_hz`),
        read as :func:`velmorand.cqt` reads it; None selects C1 (32.70 Hz).
    norm : float or None, default inf
        Norm each frame is divided by: ``inf`` (largest class 1), ``-inf``, 0 (count of
        non-zero classes), a positive ``p``, or None for none.
    threshold : float, default 0.0
        Classes below it are set to 0 before the normalisation.
    tuning : float or None, default None
        Deviation from A440 in fractions of a CQT bin; the transform's ``fmin`` becomes
        ``fmin * 2 ** (tuning / bins_per_octave)`` while the pitch-class rotation stays that
        of the nominal ``fmin``. None (librosa's default) estimates it with
        :func:`velmorand.estimate_tuning` at 12 bins per octave over all signals of ``y`` and
        shifts ``fmin`` by that many semitones; silence, where no peak is found, counts as in
        tune (0, without the estimator's warning). 0.0 skips the estimate.
    n_chroma : int, default 12
        Number of pitch classes; must divide ``bins_per_octave``.
    n_octaves : int, default 7
        Octaves analysed; the highest bin must lie below ``sr / 2``.
    window : array_like or None, default None
        As in librosa's ``cq_to_chroma``: the fold's filter bank is convolved with it along
        the bins (same size), spreading each bin over neighbouring classes.
    bins_per_octave : int or None, default 36
        Bins per octave of the transform; None matches ``n_chroma``.
    cqt_mode : {'full', 'hybrid'}, default 'full'
        The exact transform, or :func:`velmorand.hybrid_cqt`.
    n_jobs : int or None, default None
        Most signals transformed at once; None uses one thread per processor.

    Returns
    -------
    numpy.ndarray of float32, shape (..., n_chroma, t)
        With 12 classes, row 0 is C, row 1 C#, ..., row 11 B.

    Raises
    ------
    TypeError, ValueError
        For a parameter of the wrong type or out of range (naming it), ``n_chroma`` that does
        not divide ``bins_per_octave``, or neither ``y`` nor ``C``.

    See Also
    --------
    chroma_cens, chroma_vqt, estimate_tuning

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> t = np.arange(22050) / 22050
    >>> y = np.sin(2 * np.pi * 440 * 2 ** (0.3 / 12) * t)        # A4, 30 cents sharp
    >>> chroma = velmorand.chroma_cqt(y)                           # tuning estimated
    >>> chroma.shape, int(chroma[:, 20].argmax())                  # row 9 is A
    ((12, 44), 9)
    """
    rate, jobs = _common(sr, n_jobs)
    n_chroma, bpo = _check_classes(n_chroma, bins_per_octave)
    norm_value = _norm(norm)
    cut = _check_real(threshold, "threshold")
    tuning_value = _tuning(tuning)
    spread = _window_values(window)
    if cqt_mode not in ("full", "hybrid"):
        raise ValueError(f"cqt_mode must be 'full' or 'hybrid', got {cqt_mode!r}")
    base_fmin = _effective_fmin(fmin)
    if y is None and C is None:
        raise ValueError("chroma_cqt needs y or C")

    if C is not None:
        magnitude = _magnitude_input(C, "C")
        classes = _bin_classes(magnitude.shape[-2], bpo, n_chroma, base_fmin)
        return _chromagram(magnitude, classes, n_chroma, spread, cut, norm_value)

    hop, n_octaves, n_bins = _check_octaves(hop_length, n_octaves, bpo)
    signals, lead = _as_signals(y)
    if tuning_value is None:
        tuning_value = _estimated_tuning(signals, rate, bpo)
    tuned_fmin, octaves_up = _tuned_bank(rate, base_fmin, tuning_value, n_bins, bpo)

    if lead and cqt_mode == "full":
        # A batch: the magnitudes of every signal from one engine call, folded together. The
        # fold adds in the engine's order and scales as it does, so each signal's chromagram
        # has the bits the bare module's gives it alone.
        options = dict(_request.DEFAULT_OPTIONS, sr=rate, hop=hop, fmin=tuned_fmin, n_bins=n_bins,
                       bins_per_octave=bpo)
        magnitudes = _request.transform_rows(options, signals, lead, jobs, True, False, False)
        return _chromagram(magnitudes, _bin_classes(n_bins, bpo, n_chroma, base_fmin), n_chroma, spread, cut,
                           norm_value)
    if norm_value == math.inf and cut == 0.0 and spread is None and cqt_mode == "full" and octaves_up == 0.0:
        def compute(signal: np.ndarray) -> np.ndarray:
            return _velmorand.chroma_cqt(signal, rate, hop, bpo, n_octaves, n_chroma, base_fmin)
    else:
        classes = _bin_classes(n_bins, bpo, n_chroma, base_fmin)
        if cqt_mode == "hybrid":

            def magnitude_of(signal: np.ndarray) -> np.ndarray:
                return _approx.hybrid_cqt(signal, sr=rate, hop_length=hop, fmin=tuned_fmin, n_bins=n_bins,
                                  bins_per_octave=bpo)
        else:
            def magnitude_of(signal: np.ndarray) -> np.ndarray:
                return _velmorand.cqt_magnitude(signal, rate, hop, tuned_fmin, n_bins, bpo)

        def compute(signal: np.ndarray) -> np.ndarray:
            return _chromagram(magnitude_of(signal), classes, n_chroma, spread, cut, norm_value)

    return _map_signals(compute, signals, lead, jobs)


def chroma_cens(
    y: npt.ArrayLike | None = None,
    *,
    sr: float = 22050,
    C: npt.ArrayLike | None = None,
    hop_length: int = 512,
    fmin: float | str | None = None,
    tuning: float | None = None,
    n_chroma: int = 12,
    n_octaves: int = 7,
    bins_per_octave: int | None = 36,
    cqt_mode: str = "full",
    window: npt.ArrayLike | None = None,
    norm: float | None = 2,
    win_len_smooth: int | None = 41,
    smoothing_window: Any = "hann",
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Chroma Energy Normalized (CENS) features (Mueller and Ewert, Chroma Toolbox, 2011).

    From :func:`chroma_cqt`: (1) every frame is L1-normalised; (2) each class is quantised on
    a logarithm-like scale: it gets a quarter for each of the steps 0.4, 0.2, 0.1 and 0.05 it
    exceeds, so the levels are 0, 0.25, 0.5, 0.75 and 1; (3) each class is smoothed over time
    with ``smoothing_window`` of ``win_len_smooth`` frames (normalised to sum 1, centred, zeros
    beyond the ends, same length); (4) every frame is divided by its ``norm`` (L2 by default).
    The toolbox's final downsampling is not done, as in librosa. Frames that stay silent stay 0.

    Parameters
    ----------
    y, sr, C, hop_length, fmin, tuning, n_chroma, n_octaves, bins_per_octave, cqt_mode, window, n_jobs
        As for :func:`chroma_cqt` (``tuning`` None estimates it from ``y``, as in librosa).
    norm : float or None, default 2
        Norm of the final per-frame normalisation, as for :func:`chroma_cqt`.
    win_len_smooth : int or None, default 41
        Frames of the smoothing window; None (or 1) turns smoothing off.
    smoothing_window : str, tuple or array_like, default 'hann'
        The smoothing window: 'hann', 'hamming', 'blackman', 'bartlett', 'boxcar', any
        specification SciPy's ``get_window`` accepts when SciPy is installed, or
        ``win_len_smooth`` weights. A named window is made symmetric of ``win_len_smooth + 2``
        points and its two end points dropped, so that none of the taps is zero.

    Returns
    -------
    numpy.ndarray of float32, shape (..., n_chroma, t)

    Raises
    ------
    TypeError, ValueError
        As for :func:`chroma_cqt`, and for a bad ``win_len_smooth`` or ``smoothing_window``.

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> y = np.sin(2 * np.pi * 261.63 * np.arange(22050) / 22050)
    >>> cens = velmorand.chroma_cens(y)
    >>> bool(np.allclose(np.linalg.norm(cens, axis=0), 1.0, atol=1e-6))
    True
    """
    if win_len_smooth is not None:
        win_len_smooth = _check_int(win_len_smooth, "win_len_smooth", 1)
    taps = _smoothing_window(smoothing_window, win_len_smooth) if win_len_smooth not in (None, 1) else None
    final_norm = _norm(norm)
    chroma = chroma_cqt(
        y, sr=sr, C=C, hop_length=hop_length, fmin=fmin, norm=1, threshold=0.0, tuning=tuning,
        n_chroma=n_chroma, n_octaves=n_octaves, window=window, bins_per_octave=bins_per_octave,
        cqt_mode=cqt_mode, n_jobs=n_jobs,
    )
    levels = np.zeros(chroma.shape, dtype=np.float32)
    for step in _CENS_STEPS:
        levels += np.where(chroma > step, np.float32(0.25), np.float32(0.0))
    if taps is not None and levels.shape[-1] > 0:
        rows = levels.reshape(-1, levels.shape[-1]).astype(np.float64)
        smoothed = np.stack([_convolve_same(row, taps) for row in rows]) if rows.shape[0] else rows
        levels = smoothed.reshape(levels.shape).astype(np.float32)
    return _normalize(levels, final_norm)


def _convolve_same(row: np.ndarray, taps: np.ndarray) -> np.ndarray:
    """Centred convolution of row with taps, len(row) values, zeros beyond the ends."""
    full = np.convolve(row, taps, mode="full")
    start = (taps.size - 1) // 2
    return full[start : start + row.size]


def chroma_vqt(
    y: npt.ArrayLike | None = None,
    *,
    sr: float = 22050,
    V: npt.ArrayLike | None = None,
    hop_length: int = 512,
    fmin: float | str | None = None,
    intervals: Any,
    norm: float | None = np.inf,
    threshold: float = 0.0,
    n_octaves: int = 7,
    bins_per_octave: int = 12,
    gamma: float | None = 0,
    n_jobs: int | None = None,
) -> npt.NDArray[np.float32]:
    """Variable-Q chromagram, with librosa's parameters.

    Each of the ``bins_per_octave`` rows is the sum over octaves of one bin of the
    variable-Q transform :func:`velmorand.vqt` (``intervals`` places the bins within each
    octave, ``gamma`` widens the low filters); no energy is shared between neighbouring bins, so
    there are as many rows as bins per octave. Values below ``threshold`` are set to 0, then each
    frame is divided by its ``norm`` as in :func:`chroma_cqt`. Row 0 is the interval at
    ``fmin``: the rows follow ``intervals``, not rotated to C (an interval set need not contain
    C).

    Parameters
    ----------
    y : array_like, shape (..., n) or None
        Audio samples.
    sr : float, default 22050
        Sample rate in Hz.
    V : array_like, shape (..., n_bins, t) or None
        A precomputed variable-Q transform (complex or magnitude) to fold instead; as in
        librosa, ``V`` wins when ``y`` is given too.
    hop_length : int, default 512
        Samples between frames.
    fmin : float, str or None, default None
        Lowest frequency; None selects C1.
    intervals : str or array_like of float in [1, 2)
        Required, as in librosa: 'equal' or the ratios of the bins within an octave
        (forwarded to :func:`velmorand.vqt`); librosa's other named interval sets are not
        built in.
    norm : float or None, default inf
        Per-frame normalisation, as for :func:`chroma_cqt`.
    threshold : float, default 0.0
        Classes below it are set to 0 before the normalisation.
    n_octaves : int, default 7
        Octaves analysed.
    bins_per_octave : int, default 12
        Bins per octave, and rows of the result.
    gamma : float or None, default 0
        Bandwidth offset of the filters, forwarded to :func:`velmorand.vqt` (None: its
        ERB-based default).
    n_jobs : int or None, default None
        Most signals transformed at once.

    Returns
    -------
    numpy.ndarray of float32, shape (..., bins_per_octave, t)

    Raises
    ------
    TypeError, ValueError
        For a parameter of the wrong type or out of range, or neither ``y`` nor ``V``.
    """
    rate, jobs = _common(sr, n_jobs)
    bpo = _check_int(bins_per_octave, "bins_per_octave", 1)
    norm_value = _norm(norm)
    cut = _check_real(threshold, "threshold")
    if y is None and V is None:
        raise ValueError("chroma_vqt needs y or V")

    def fold(magnitude: np.ndarray) -> np.ndarray:
        classes = np.arange(magnitude.shape[-2]) % bpo
        return _chromagram(magnitude, classes, bpo, None, cut, norm_value)

    if V is not None:
        return fold(_magnitude_input(V, "V"))
    n_octaves = _check_int(n_octaves, "n_octaves", 1)
    hop = _check_int(hop_length, "hop_length", 1)
    signals, lead = _as_signals(y)
    tuned_fmin = _effective_fmin(fmin)

    # Every signal in one call (the transform spreads a batch over the engine's threads), then
    # one fold of the whole batch, which gives each signal the bits it has alone.
    transform = _api.vqt(signals.reshape(lead + signals.shape[-1:]), sr=rate, hop_length=hop, fmin=tuned_fmin,
                         n_bins=n_octaves * bpo, intervals=intervals, gamma=gamma, bins_per_octave=bpo,
                         n_jobs=jobs)
    return fold(np.abs(transform).astype(np.float32))

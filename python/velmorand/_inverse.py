"""Back from constant-Q coefficients to sound: the least-squares inverse ``icqt`` and the
phase recovery ``griffinlim_cqt``, both on the engine's own forward transform, so that
``icqt(cqt(y))`` returns ``y`` wherever the frames saw it."""

from __future__ import annotations

import math
import numbers
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core, _request
from ._checks import _INT32_MAX, _as_dtype, _check_int, _check_pad_mode, _check_real

__all__ = ["icqt", "griffinlim_cqt"]

# Conjugate-gradient steps of the inverse, at most, and the weighted residual energy, relative
# to C's, after which it stops. Two steps already reach 60 dB on oversampled banks; signals
# with abrupt ends, content next to the bank's edges and edited coefficients take more.
_DEFAULT_N_ITER = 8
_DEFAULT_TOL = 1e-6

# Least-squares steps of each Griffin-Lim projection, warm-started from the previous one: one
# step leaves the projection too loose to beat a full inverse per iteration; two do.
_STEPS_PER_PROJECTION = 2
# Steps of the last inverse, from the last projection's signal (already close).
_FINAL_STEPS = 3

# The engine's inverse and phase recovery take their arguments by position only (see
# _request.CQT_OPTIONS): these options after the coefficients, then n_samples and each one's own.
_INVERSE_OPTIONS = (
    "sr", "hop", "fmin", "bins_per_octave", "filter_scale", "sparsity", "window", "window_param",
    "norm", "scale", "gamma",
)  # fmt: skip


def _constant_pad(pad_mode: Any) -> str:
    name = _check_pad_mode(pad_mode)
    if name != "constant":
        raise ValueError(
            f"pad_mode must be 'constant' (the only mode the inverse supports), got {pad_mode!r}"
        )
    return name


def _engine_options(
    n_bins: int, *, tuning: Any, dtype: Any, **parameters: Any
) -> tuple[dict[str, Any], np.dtype]:  # fmt: skip
    """Checked options of the engine's inverse for C of n_bins bins, by name (_INVERSE_OPTIONS),
    and the result's type: the forward transform's request, read by its parse in its order,
    the type of the signal in the place of the transform's output type."""
    filters = _request.parse_filters(pad_check=_constant_pad, **parameters)
    out_dtype = _output_dtype(dtype)
    fmin, _, _ = _request.place_bins(filters, _check_real(tuning, "tuning"), n_bins)
    return filters.engine_options(fmin, n_bins, None, False), out_dtype


def _coefficients(C: Any, *, magnitude: bool) -> np.ndarray:
    array = C if isinstance(C, np.ndarray) else np.asarray(C)
    kinds = "f" if magnitude else "fc"
    if array.dtype.kind not in kinds:
        if magnitude:
            wanted = "real floating-point magnitudes"
        else:
            wanted = "complex or real floating-point coefficients"
        complex_given = magnitude and array.dtype.kind == "c"
        hint = "; pass np.abs(C) for complex coefficients" if complex_given else ""
        raise TypeError(f"C must hold {wanted}, got dtype {array.dtype}{hint}")
    if array.ndim < 2:
        raise ValueError(f"C must have the shape (..., n_bins, n_frames), got shape {array.shape}")
    n_bins, n_frames = array.shape[-2:]
    if n_bins < 2:
        raise ValueError(f"C must have at least 2 bins (axis -2), got {n_bins}")
    if n_frames < 1:
        raise ValueError(f"C must have at least 1 frame (axis -1), got {n_frames}")
    if not np.isfinite(array).all():
        raise ValueError("C must be finite: it holds NaN or infinite values")
    if magnitude and (array < 0).any():
        raise ValueError("C must hold magnitudes, which are not negative")
    return array


# The engine works in single precision. C whose largest modulus lies outside [2^-60, 2^60] is
# scaled by a power of two first (exact, and both inverses are homogeneous in C), so that
# neither the conversion nor the products of the iteration overflow or lose it to underflow;
# the result is scaled back in double precision. Inside that range nothing is scaled, so
# ordinary coefficients give the same bits as ever.
_SCALE_LIMIT = 60


def _working_scale(array: np.ndarray) -> int:
    """The power of two to multiply C by before it is converted to single precision."""
    if array.size == 0:
        return 0
    # The largest real or imaginary part: within a factor sqrt(2) of the largest modulus, and
    # unlike abs() never overflowing for finite complex128.
    peak = float(np.abs(array.real).max())
    if array.dtype.kind == "c":
        peak = max(peak, float(np.abs(array.imag).max()))
    if peak == 0.0:
        return 0
    exponent = math.frexp(peak)[1]
    return 0 if -_SCALE_LIMIT <= exponent <= _SCALE_LIMIT else -exponent


def _to_working(one: np.ndarray, shift: int, dtype: type) -> np.ndarray:
    if shift == 0:
        return np.ascontiguousarray(one, dtype=dtype)
    # Scaled exactly in double precision, then rounded once.
    if one.dtype.kind == "c":
        scaled = np.ldexp(one.real.astype(np.float64), shift) + 1j * np.ldexp(one.imag.astype(np.float64), shift)
    else:
        scaled = np.ldexp(one.astype(np.float64), shift)
    return np.ascontiguousarray(scaled, dtype=dtype)


def _from_working(signal: np.ndarray, shift: int, out_dtype: np.dtype) -> np.ndarray:
    if shift == 0:
        return signal
    result = np.ldexp(signal.astype(np.float64), -shift)
    if out_dtype.itemsize < 8 and np.abs(result).max(initial=0.0) > np.finfo(out_dtype).max:
        raise ValueError(
            f"C is too large for a {out_dtype} result: the signal reaches "
            f"{np.abs(result).max():.3g}; pass dtype=numpy.float64"
        )
    return result


def _output_dtype(dtype: Any) -> np.dtype:
    # librosa 1.1 returns float64 from complex64 coefficients as from complex128 ones.
    if dtype is None:
        return np.dtype(np.float64)
    out = _as_dtype(dtype)
    if out.kind != "f":
        raise TypeError(f"dtype must be a real floating-point type, got {out}")
    return out


def _lengths(length: Any, n_frames: int, hop: int) -> tuple[int, int]:
    """(output length, length solved for): the solve covers every frame of C, at least
    (n_frames - 1) * hop samples, and at least the output length, which then cuts it."""
    covered = (n_frames - 1) * hop
    if covered > _INT32_MAX:
        raise ValueError(
            f"C has {n_frames} frames, which at hop_length {hop} span {covered} samples, more "
            f"than the engine's {_INT32_MAX}"
        )
    if length is None:
        out = covered
    else:
        out = _check_int(length, "length", 0)
    return out, max(out, covered)


def icqt(
    C: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1,
    norm: float | None = 1,
    sparsity: float = 0.01,
    window: str | tuple[str, float] = "hann",
    scale: bool = True,
    length: int | None = None,
    res_type: str = "soxr_hq",
    dtype: npt.DTypeLike | None = None,
    n_iter: int = _DEFAULT_N_ITER,
    tol: float = _DEFAULT_TOL,
) -> np.ndarray:
    """Inverse constant-Q transform: the signal whose transform is closest to ``C``.

    ``C`` is the complex transform of :func:`velmorand.cqt` with the same parameters. The
    result is the least-squares solution of ``cqt(y) = C``, found in C++ by conjugate
    gradients on the normal equations ``A* W² A y = A* W² C``, where ``A`` is velmorand's own
    forward transform and ``A*`` its exact adjoint: the octave pipeline run backwards (each
    octave's coefficients through the conjugated kernel rows and back to frames, overlap-added
    at the frame positions, then carried up one octave by zero-stuffing and the same half-band
    filter the forward decimates with, from the lowest octave to the input rate). ``W`` weighs
    every bin by the reciprocal of its filter's peak response; the weighted bins overlap into
    a nearly flat ``A* W² A``, so two steps give 60-70 dB and a few more the limit of single
    precision where the frames oversample the signal. For ``C`` that is the transform of a
    signal the weights do not change the answer; for edited coefficients (masks, effects)
    the result is the signal whose transform is closest to them in that weighted norm.
    Every step spreads its frames and samples over the engine's threads in fixed ranges, so
    the result has the same bits whatever ``VELMORAND_THREADS`` says.

    When the inverse is exact, and when it cannot be: every frequency in the filters' bands
    whose bins are oversampled in time (the hop at most about a third of the filter length,
    e.g. ``hop_length=128`` for content below 1 kHz with the default 84 bins from C1) comes
    back to about 60-90 dB. Where the hop is longer than the shortest filters that hold
    energy (``hop_length=512`` with content above about 500 Hz), the frames never see parts
    of the signal and no method can recover them: the iteration starts from silence and only
    ever adds what the frames saw, so the result is the minimum-norm least-squares signal,
    with the unseen parts missing (quieter, gated between frames), never invented. The same
    holds for frequencies below the lowest or above the highest filter, and for the ends of a
    signal that starts or stops abruptly (its edges reach frequencies outside the bank).
    Next to the lowest and highest bins, and within a filter length of the signal's ends,
    fewer filters overlap and convergence is slower; ``tol=0`` with a larger ``n_iter``
    recovers most of the rest.

    Parameters
    ----------
    C : array_like, shape (..., n_bins, n_frames)
        Complex (or real) constant-Q coefficients; each index of the leading axes is one
        signal, inverted on its own.
    sr, hop_length, fmin, bins_per_octave, tuning, filter_scale, norm, sparsity, window, scale
        The parameters ``C`` was computed with, as for librosa's ``cqt``: ``fmin`` None is C1,
        the lowest bin lies at ``fmin * 2**(tuning / bins_per_octave)``, ``window`` is a name or
        a ``(name, parameter)`` tuple. The inverse asks the engine for the very kernels,
        lengths and bin scales its forward transform uses for these values, so it inverts
        exactly what :func:`velmorand.cqt` computes with the same options (with the
        engine's default Hann, L1-normalised filters wherever the forward takes no such
        option yet).
    length : int or None, default None
        Length of the result in samples. None gives ``hop_length * (n_frames - 1)``, as
        librosa does; pass the original signal's length for an exact round trip. The solve
        covers every frame of ``C`` and at least ``length`` samples; a shorter ``length``
        keeps the beginning of the longer solution.
    res_type : str or None, default 'soxr_hq'
        None or any resampler name librosa documents (see :func:`velmorand.cqt`); an unknown
        name raises ValueError. Whatever is named, velmorand resamples with its engine's
        half-band filter, the one the forward transform used, since only that makes the
        inverse exact.
    dtype : numpy dtype or None, default None
        Real floating-point type of the result; None gives float64, as librosa 1.1 returns
        (for complex64 ``C`` too). The computation itself is single precision, so
        ``numpy.float32`` loses nothing. ``C`` of any floating-point precision is taken: one
        whose largest modulus is beyond about 1e18 (or below 1e-18, above 0) is scaled by a
        power of two before the single-precision work and the result scaled back, so even
        complex128 coefficients above float32's range (3.4e38) come back correctly; a result
        too large for a float32 ``dtype`` raises ValueError naming ``C``.
    n_iter : int, default 8
        Most conjugate-gradient steps (a velmorand addition); each costs one forward and one
        adjoint transform.
    tol : float, default 1e-6
        Stop after the first step at which the transform of the result matches ``C`` to
        within ``tol`` of ``C``'s energy (in the weighted norm above, so 1e-6 is 60 dB): two
        steps on oversampled, band-limited signals, up to ``n_iter`` on edited coefficients,
        abrupt ends and poorly sampled bins. ``tol=0`` always runs ``n_iter`` steps. The
        number of steps depends only on the data, never on timing or threads.

    Returns
    -------
    numpy.ndarray, shape (..., length)

    Raises
    ------
    TypeError
        If ``C`` is not complex or real floating-point data, or a parameter has the wrong type.
    ValueError
        If ``C`` has fewer than two dimensions or two bins, holds NaN or infinity, a parameter
        is out of range, or the bins reach the Nyquist frequency.

    See Also
    --------
    velmorand.cqt, griffinlim_cqt

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> t = np.arange(22050) / 22050
    >>> y = (np.sin(2 * np.pi * 220 * t) * np.hanning(22050)).astype(np.float32)
    >>> C = velmorand.cqt(y, hop_length=128)
    >>> y_hat = velmorand.icqt(C, hop_length=128, length=len(y))
    >>> bool(10 * np.log10(np.sum(y**2) / np.sum((y - y_hat) ** 2)) > 60)
    True
    """
    coefficients = _coefficients(C, magnitude=False)
    n_bins, n_frames = coefficients.shape[-2:]
    options, out_dtype = _engine_options(
        n_bins, sr=sr, hop_length=hop_length, fmin=fmin, bins_per_octave=bins_per_octave,
        tuning=tuning, filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window,
        scale=scale, res_type=res_type, dtype=dtype,
    )  # fmt: skip
    n_iter = _check_int(n_iter, "n_iter", 1)
    tol = _check_real(tol, "tol")
    if tol < 0:
        raise ValueError(f"tol must be at least 0, got {tol!r}")
    out_length, n_solve = _lengths(length, n_frames, options["hop"])
    engine_options = [options[name] for name in _INVERSE_OPTIONS]

    lead = coefficients.shape[:-2]
    flat = coefficients.reshape((-1, n_bins, n_frames))
    result = np.empty((flat.shape[0], out_length), dtype=out_dtype)
    for i, one in enumerate(flat):
        shift = _working_scale(one)
        signal, _ = _core.icqt(_to_working(one, shift, np.complex64), *engine_options, n_solve, n_iter, tol)
        result[i] = _from_working(signal[:out_length], shift, out_dtype)
    return result.reshape(lead + (out_length,))


class _Deprecated:
    """The default of a deprecated parameter: tells "not given" from every value."""

    def __repr__(self) -> str:
        return "<DEPRECATED parameter>"


_DEPRECATED = _Deprecated()


def _seed_or_generator(value: Any, name: str) -> np.random.Generator | np.random.RandomState:
    """A generator from what rng (or the deprecated random_state) may be: None (fresh
    entropy), a non-negative integer seed, a NumPy Generator, or a legacy RandomState as
    librosa's older versions took it."""
    kinds = "None, a non-negative integer, a numpy.random.Generator or a numpy.random.RandomState"
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {kinds}, got the bool {value!r}")
    if isinstance(value, (np.random.Generator, np.random.RandomState)):
        return value
    if value is None:
        return np.random.default_rng()
    if isinstance(value, (numbers.Integral, np.integer)):
        if value < 0:
            raise ValueError(f"{name} must be a non-negative integer seed, got {int(value)}")
        # A seed seeds NumPy's default generator in both spellings, so that rng=s and the
        # deprecated random_state=s give the same phases.
        return np.random.default_rng(int(value))
    raise TypeError(f"{name} must be {kinds}, got {type(value).__name__} {value!r}")


def griffinlim_cqt(
    C: npt.ArrayLike,
    *,
    n_iter: int = 32,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1,
    norm: float | None = 1,
    sparsity: float = 0.01,
    window: str | tuple[str, float] = "hann",
    scale: bool = True,
    pad_mode: str = "constant",
    res_type: str = "soxr_hq",
    dtype: npt.DTypeLike | None = None,
    length: int | None = None,
    momentum: float = 0.99,
    init: str | None = "random",
    rng: Any = None,
    random_state: Any = _DEPRECATED,
) -> np.ndarray:
    """A signal whose constant-Q magnitudes are ``C``: fast Griffin-Lim phase recovery.

    Starting from random (``init='random'``) or zero (``init=None``) phases, each of the
    ``n_iter`` iterations puts the magnitudes ``C`` on the current phases, projects the
    result onto the transforms of signals, and extrapolates with ``momentum`` (Perraudin,
    Balazs and Sondergaard, "A fast Griffin-Lim algorithm", WASPAA 2013; ``momentum=0`` is
    the original method of Griffin and Lim, 1984). The projection is two warm-started steps of
    the weighted least-squares inverse of :func:`icqt` on velmorand's forward transform, so
    consecutive projections refine each other instead of each starting over; the final signal
    is a full :func:`icqt` of the last coefficients.

    Parameters
    ----------
    C : array_like, shape (..., n_bins, n_frames)
        Non-negative real constant-Q magnitudes, e.g. ``abs(velmorand.cqt(y))``.
    n_iter : int, default 32
        Number of iterations, at least 1.
    sr, hop_length, fmin, bins_per_octave, tuning, filter_scale, norm, sparsity, window, scale
        The transform's parameters, as for :func:`icqt`.
    pad_mode : str, default 'constant'
        How the frames see beyond the signal's ends; only 'constant' (zeros), the forward
        transform's own, is supported, since the inverse is the adjoint of exactly that.
    res_type : str or None, default 'soxr_hq'
        None or any name librosa documents, as for :func:`icqt`; velmorand's own resampler
        does the work.
    dtype : numpy dtype or None, default None
        Real floating-point type of the result; None gives float64, as librosa 1.1 returns.
        Magnitudes beyond float32's range are scaled as in :func:`icqt`.
    length : int or None, default None
        Length of the result, as for :func:`icqt`.
    momentum : float, default 0.99
        The extrapolation of fast Griffin-Lim, at least 0; above 1 it may not converge and a
        warning says so.
    init : {'random', None}, default 'random'
        Random phases, uniform on the circle, or phase 0 everywhere.
    rng : None, int, numpy.random.Generator or numpy.random.RandomState, default None
        Source of the random phases, as librosa 1.1's ``rng``: a non-negative integer seeds
        ``numpy.random.default_rng``, a generator is used as it is, None draws fresh entropy.
        Seeded runs are identical on every machine. (The phases are velmorand's own draws, so
        a seed does not give librosa's phases.)
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState, deprecated
        librosa 1.1's deprecated spelling of ``rng``, kept as librosa keeps it: given, it
        warns (FutureWarning) and is used in place of ``rng``; an integer seeds the same
        generator as ``rng`` would. Giving both raises TypeError.

    Returns
    -------
    numpy.ndarray, shape (..., length)

    Raises
    ------
    TypeError
        If ``C`` is not real floating-point data or a parameter has the wrong type.
    ValueError
        If ``C`` is negative, not finite or of the wrong shape, or a parameter is out of range.

    See Also
    --------
    icqt, velmorand.cqt_magnitude
    """
    magnitudes = _coefficients(C, magnitude=True)
    n_bins, n_frames = magnitudes.shape[-2:]
    options, out_dtype = _engine_options(
        n_bins, sr=sr, hop_length=hop_length, fmin=fmin, bins_per_octave=bins_per_octave,
        tuning=tuning, filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window,
        scale=scale, pad_mode=pad_mode, res_type=res_type, dtype=dtype,
    )  # fmt: skip
    n_iter = _check_int(n_iter, "n_iter", 1)
    if random_state is not _DEPRECATED:
        if rng is not None:
            raise TypeError("pass rng or the deprecated random_state, not both")
        generator = _seed_or_generator(random_state, "random_state")
        warnings.warn(
            "random_state is deprecated (as in librosa 1.1); pass rng instead", FutureWarning, stacklevel=2
        )
    else:
        generator = _seed_or_generator(rng, "rng")
    momentum = _check_real(momentum, "momentum")
    if momentum < 0:
        raise ValueError(f"momentum must be at least 0, got {momentum!r}")
    if momentum > 1:
        warnings.warn(f"Griffin-Lim with momentum={momentum} > 1 can be unstable", stacklevel=2)
    if init not in ("random", None):
        raise ValueError(f"init must be 'random' or None, got {init!r}")
    out_length, n_solve = _lengths(length, n_frames, options["hop"])
    engine_options = [options[name] for name in _INVERSE_OPTIONS]

    lead = magnitudes.shape[:-2]
    flat = magnitudes.reshape((-1, n_bins, n_frames))
    phases = generator if init == "random" else None
    result = np.empty((flat.shape[0], out_length), dtype=out_dtype)
    for i, one in enumerate(flat):
        if phases is None:
            start = np.ones((n_bins, n_frames), dtype=np.complex64)
        else:
            start = np.exp(2j * np.pi * phases.random((n_bins, n_frames))).astype(np.complex64)
        shift = _working_scale(one)
        signal = _core.griffinlim_cqt(
            _to_working(one, shift, np.float32), start, *engine_options, n_solve, n_iter, momentum,
            _STEPS_PER_PROJECTION, _FINAL_STEPS,  # steps_per_iter, final_steps
        )
        result[i] = _from_working(signal[:out_length], shift, out_dtype)
    return result.reshape(lead + (out_length,))

"""The argument checks and enumerations every entry point shares: one reading of each
parameter, with one message, before any engine call, so that a bad request fails at once and
names the parameter instead of surfacing as an engine error from a worker thread. This module
imports nothing of the package but the compiled engine and the interval tables."""

from __future__ import annotations

import math
import numbers
import operator
import re
from typing import Any

import numpy as np

from . import _core
from ._intervals import NAMED_SETS, named_intervals

DEFAULT_FMIN: float = _core.DEFAULT_FMIN  # C1, the engine's bin 0 when fmin is not given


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
    # Plain floats and ints skip the abstract-class checks, which cost a few microseconds each
    # on every call.
    if type(value) is not float and type(value) is not int and (
        isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real)
    ):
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
    # None selects C1 and a note name is converted; as librosa, a frequency must be finite and
    # above 0 (the engine would silently read 0 or less as C1).
    if fmin is None:
        return DEFAULT_FMIN
    if isinstance(fmin, str):
        try:
            value = float(_note_to_hz_one(fmin, "fmin"))
        except OverflowError:
            value = math.inf
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"fmin {fmin!r} names a frequency beyond double precision ({value!r} Hz)")
        return value
    value = _check_real(fmin, "fmin")
    if value <= 0.0:
        raise ValueError(f"fmin must be greater than 0 Hz, got {value!r}")
    return value


def _check_n_jobs(n_jobs: Any) -> int | None:
    if n_jobs is None:
        return None
    return _check_int(n_jobs, "n_jobs", 1)


def _top_frequency(fmin: float, n_bins: int, bins_per_octave: int) -> float:
    """The engine's frequency of bin n_bins - 1, inf where it passes the float range."""
    try:
        return math.exp2((n_bins - 1) * (1.0 / bins_per_octave)) * fmin
    except OverflowError:
        return math.inf


def _check_below_nyquist(sr: float, fmin: float, n_bins: int, bins_per_octave: int) -> None:
    _core.check_below_nyquist(sr, fmin, n_bins, bins_per_octave)


def _as_float32(array: np.ndarray) -> np.ndarray:
    """array as C-contiguous float32; values beyond float32's range become infinite (the callers
    refuse them). Only a wider float can overflow: float64 is narrowed by the engine, which
    needs no np.errstate (that sets a context variable, and CPython 3.13.0's ContextVar.set
    dereferences NULL when one of its allocations fails, which every call would otherwise risk
    when memory runs short); only the rarer long double takes NumPy's cast under errstate."""
    if array.dtype.kind != "f" or array.dtype.itemsize <= 4:
        return np.ascontiguousarray(array, dtype=np.float32)
    if array.dtype == np.float64:
        return _core.narrow_to_float32(array)
    with np.errstate(over="ignore"):
        return np.ascontiguousarray(array, dtype=np.float32)


def _as_signals(y: Any, check_finite: bool = True) -> tuple[np.ndarray, tuple[int, ...]]:
    """Returns y as a C-contiguous float32 matrix of shape (n_signals, n_samples) and the
    leading shape, so that row i of the matrix is the signal at y[i] in row-major order.
    With check_finite False the caller has the engine refuse non-finite samples instead."""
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
    signals = _as_float32(array).reshape(math.prod(lead_shape), n_samples)
    # One pass over the bits, with no temporary the size of the signal; on the engine's threads
    # for a single signal, while a batch leaves them to its signals' transforms.
    if check_finite and array.dtype.kind == "f" and not _core.all_finite(signals, not lead_shape):  # threads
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
# Note names and the analysis options of cqt, vqt and cqt_magnitude.

_NOTE_PATTERN = re.compile(
    r"^(?P<name>[A-Ga-g])(?P<accidentals>[#♯b!♭𝄪𝄫♮n]*)(?P<octave>-?\d+)?(?P<cents>[+-]\d+)?$"
)
_PITCH_OFFSETS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
_ACCIDENTALS = {"#": 1, "♯": 1, "𝄪": 2, "b": -1, "!": -1, "♭": -1, "𝄫": -2, "♮": 0, "n": 0}


def _note_to_midi_one(note: Any, name: str, round_midi: bool = False, empty_is_nan: bool = False) -> float:
    """The MIDI number of one spelled note. The empty text is NaN where librosa's helpers
    document it (note_to_midi, note_to_hz); a parameter such as fmin refuses it."""
    if not isinstance(note, str):
        raise TypeError(f"{name} must be a note name such as 'A4' or 'C#3+25', got {note!r}")
    if note == "" and empty_is_nan:
        return math.nan
    match = _NOTE_PATTERN.match(note.strip())
    if match is None:
        raise ValueError(
            f"{name} must be a note name: a letter A-G, optional accidentals (#, ♯, b, !, ♭, "
            f"𝄪, 𝄫), an optional octave and optional cents (e.g. 'A4', 'Bb2', 'C4+25'), "
            f"got {note!r}"
        )
    pitch = _PITCH_OFFSETS[match["name"].upper()]
    pitch += sum(_ACCIDENTALS[a] for a in match["accidentals"])
    octave = int(match["octave"]) if match["octave"] is not None else 0
    cents = int(match["cents"]) if match["cents"] is not None else 0
    midi = 12 * (octave + 1) + pitch + cents / 100.0
    return float(round(midi)) if round_midi else midi


def _midi_to_hz_one(midi: float, name: str, note: Any) -> float:
    # An octave number of nine digits is a valid spelling whose frequency no float holds;
    # say so by the parameter's name rather than with the power's OverflowError.
    try:
        hz = 440.0 * 2.0 ** ((midi - 69.0) / 12.0)
    except OverflowError:
        hz = math.inf
    if math.isnan(midi):
        return hz
    if not (math.isfinite(hz) and hz > 0.0):
        raise ValueError(
            f"{name}={note!r} lies beyond the frequencies a float can hold (MIDI {midi:g}); "
            f"octave numbers must stay within about -200 .. 1000"
        )
    return hz


def _note_to_hz_one(note: Any, name: str, round_midi: bool = False, empty_is_nan: bool = False) -> float:
    return _midi_to_hz_one(_note_to_midi_one(note, name, round_midi, empty_is_nan), name, note)


# Window names as scipy.signal.get_window spells them, with its short aliases.
_WINDOW_ALIASES = {
    "hann": "hann", "han": "hann",
    "hamming": "hamming", "hamm": "hamming", "ham": "hamming",
    "blackman": "blackman", "black": "blackman", "blk": "blackman",
    "blackmanharris": "blackmanharris", "blackharr": "blackmanharris", "bkh": "blackmanharris",
    "nuttall": "nuttall", "nutl": "nuttall", "nut": "nuttall",
    "bartlett": "bartlett", "bart": "bartlett", "brt": "bartlett",
    "boxcar": "boxcar", "box": "boxcar", "ones": "boxcar", "rect": "boxcar",
    "rectangular": "boxcar",
    "flattop": "flattop", "flat": "flattop", "flt": "flattop",
    "kaiser": "kaiser", "ksr": "kaiser",
    "tukey": "tukey", "tuk": "tukey",
}
# The engine's window enumeration, in its declared order: the index is the code the streams
# and the approximate transforms pass.
_WINDOWS: tuple[str, ...] = _core.WINDOW_NAMES
_WINDOW_HELP = (
    "a name (hann, hamming, blackman, blackmanharris, nuttall, bartlett, boxcar, flattop, "
    "tukey), a tuple ('kaiser', beta) or ('tukey', alpha), or a number (kaiser's beta)"
)


class WindowArityError(TypeError, ValueError):
    """A window tuple with the wrong number of parameters. A ValueError, as scipy.signal's
    get_window raises it, and a TypeError, as icqt raised it before the transforms shared one
    window table; either except clause catches it, as NumPy's AxisError is both its bases."""


def _window_spec(window: Any) -> tuple[str, float]:
    """(engine name, parameter) of a window given as scipy.signal.get_window takes it."""
    if isinstance(window, (bool, np.bool_)):
        raise TypeError(f"window must be {_WINDOW_HELP}, got {window!r}")
    if isinstance(window, numbers.Real):
        # get_window reads a bare number as the beta of a kaiser window.
        return "kaiser", _check_window_param("kaiser", window)
    if isinstance(window, str):
        name = _WINDOW_ALIASES.get(window.lower())
        if name is None:
            raise ValueError(f"window must be {_WINDOW_HELP}; {window!r} is not supported")
        if name == "kaiser":
            raise ValueError("window 'kaiser' needs its beta: pass ('kaiser', beta)")
        # get_window's tukey defaults to alpha 0.5.
        return name, 0.5 if name == "tukey" else 0.0
    if isinstance(window, tuple) and window and isinstance(window[0], str):
        name = _WINDOW_ALIASES.get(window[0].lower())
        if name is None:
            raise ValueError(f"window must be {_WINDOW_HELP}; {window!r} is not supported")
        if name in ("kaiser", "tukey"):
            if len(window) == 1 and name == "tukey":
                return name, 0.5
            if len(window) != 2:
                raise WindowArityError(f"window ({window[0]!r}, ...) takes one parameter, got {window!r}")
            return name, _check_window_param(name, window[1])
        if len(window) != 1:
            raise WindowArityError(f"window {window[0]!r} takes no parameter, got {window!r}")
        return name, 0.0
    if callable(window) or isinstance(window, np.ndarray):
        raise TypeError(
            f"window must be {_WINDOW_HELP}: the engine builds each filter's window itself, "
            f"so functions and arrays are not accepted, got {type(window).__name__}"
        )
    raise TypeError(f"window must be {_WINDOW_HELP}, got {window!r}")


def _check_window_param(name: str, value: Any) -> float:
    number = _check_real(value, "window")
    if name == "kaiser" and not 0.0 <= number <= 700.0:
        raise ValueError(f"window ('kaiser', beta) needs beta between 0 and 700, got {number!r}")
    if name == "tukey" and not 0.0 <= number <= 1.0:
        raise ValueError(f"window ('tukey', alpha) needs alpha between 0 and 1, got {number!r}")
    return number


def _check_norm(norm: Any) -> float:
    if norm is None:
        return 0.0  # the engine's "no normalisation"
    if isinstance(norm, (bool, np.bool_)) or not isinstance(norm, numbers.Real):
        raise TypeError(f"norm must be 1, 2, numpy.inf or None, got {norm!r}")
    value = float(norm)
    if value not in (1.0, 2.0, math.inf):
        raise ValueError(f"norm must be 1, 2, numpy.inf or None, got {norm!r}")
    return value


def _check_positive(value: Any, name: str) -> float:
    number = _check_real(value, name)
    if number <= 0.0:
        raise ValueError(f"{name} must be greater than 0, got {number!r}")
    return number


def _check_sparsity(sparsity: Any) -> float:
    number = _check_real(sparsity, "sparsity")
    if not 0.0 <= number < 1.0:
        raise ValueError(f"sparsity must lie in [0, 1), got {number!r}")
    return number


def _check_bool(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


# The engine's pad modes, in its declared order (the streams pass the index).
_PAD_MODES: tuple[str, ...] = _core.PAD_MODES


def _check_pad_mode(pad_mode: Any) -> str:
    if not isinstance(pad_mode, str) or pad_mode not in _PAD_MODES:
        raise ValueError(f"pad_mode must be one of {', '.join(map(repr, _PAD_MODES))}, got {pad_mode!r}")
    return pad_mode


#: The resampler names librosa documents for ``res_type`` (librosa.resample).
RES_TYPES = (
    "soxr_vhq", "soxr_hq", "soxr_mq", "soxr_lq", "soxr_qq", "kaiser_best", "kaiser_fast",
    "fft", "scipy", "polyphase", "linear", "zero_order_hold", "sinc_best", "sinc_medium",
    "sinc_fastest",
)  # fmt: skip


def _check_res_type(res_type: Any) -> None:
    """Accepts None and every name librosa documents; velmorand's own half-band filter does the
    work whichever is named, so the name only has to be one a librosa script may pass."""
    if res_type is None:
        return
    if not isinstance(res_type, str):
        raise TypeError(f"res_type must be None or a resampler name, got {type(res_type).__name__} {res_type!r}")
    if res_type not in RES_TYPES:
        raise ValueError(f"res_type must be None or one of {', '.join(RES_TYPES)}, got {res_type!r}")


def _as_dtype(dtype: Any) -> np.dtype:
    try:
        return np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be a NumPy dtype, got {dtype!r}") from None


_PRECISIONS: dict[np.dtype, bool] = {
    np.dtype(np.complex64): False, np.dtype(np.complex128): True,
    np.dtype(np.float32): False, np.dtype(np.float64): True,
}  # fmt: skip


def _output_precision(dtype: Any, complex_output: bool, counterparts: bool = True) -> bool:
    """True for double-precision output. None is single precision. With counterparts the
    other kind's types are read as this kind's (float32 as complex64 for complex output);
    without, they are refused."""
    if dtype is None:
        return False
    dt = _as_dtype(dtype)
    allowed = _PRECISIONS if counterparts else {
        t: double for t, double in _PRECISIONS.items() if (t.kind == "c") == complex_output
    }  # fmt: skip
    if dt not in allowed:
        wanted = "complex64 or complex128" if complex_output else "float32 or float64"
        raise ValueError(f"dtype must be {wanted}, got {dt}")
    return allowed[dt]


def _tuned_fmin(fmin: float, tuning: float, bins_per_octave: int) -> float:
    # The tuning moves every bin by the same fraction of a bin; 0 leaves fmin's bits alone.
    if tuning == 0.0:
        return fmin
    try:
        shifted = fmin * 2.0 ** (tuning / bins_per_octave)
    except OverflowError:
        shifted = math.inf
    if not (math.isfinite(shifted) and shifted > 0.0):
        raise ValueError(f"tuning={tuning!r} moves fmin={fmin:g} Hz out of range ({shifted!r} Hz)")
    return shifted


def _interval_ratios(intervals: Any, bins_per_octave: int, sort: bool = True) -> np.ndarray | None:
    """None for equal temperament, else one octave's interval ratios (sorted unless sort is
    False): a named set of bins_per_octave intervals, or the array given, whose length then
    stands for bins_per_octave, as librosa documents."""
    if isinstance(intervals, str):
        if intervals == "equal":
            return None
        if intervals not in NAMED_SETS:
            raise ValueError(
                f"intervals must be one of {', '.join(map(repr, NAMED_SETS))} or an array of "
                f"interval ratios in [1, 2), got {intervals!r}"
            )
        return named_intervals(intervals, bins_per_octave)
    try:
        ratios = np.asarray(intervals, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"intervals must be a set's name or an array of numbers, got {intervals!r}") from None
    if ratios.ndim != 1 or ratios.size == 0:
        raise ValueError(f"intervals must be a non-empty 1-D array, got shape {ratios.shape}")
    if not (np.isfinite(ratios).all() and (ratios >= 1.0).all() and (ratios < 2.0).all()):
        raise ValueError("intervals must lie in [1, 2)")
    if ratios.size > _INT32_MAX:
        raise ValueError(f"intervals must hold at most {_INT32_MAX} ratios, got {ratios.size}")
    return np.sort(ratios) if sort else ratios


def _check_intervals(intervals: Any, bins_per_octave: int) -> np.ndarray | None:
    """As _interval_ratios, for callers whose engine octave is bins_per_octave bins: an array
    must then hold bins_per_octave distinct ratios."""
    ratios = _interval_ratios(intervals, bins_per_octave)
    if ratios is None:
        return None
    if ratios.size != bins_per_octave:
        raise ValueError(
            f"intervals must hold bins_per_octave ({bins_per_octave}) ratios, got {ratios.size}: "
            f"each octave of the transform is one period of the intervals"
        )
    if not (np.diff(ratios) > 0).all():
        raise ValueError("intervals must not repeat a ratio")
    return ratios


def _interval_bins(fmin: float, ratios: np.ndarray, n_bins: int) -> list[float]:
    # (fmin * ratio) * 2**octave: the factor of two is exact, so every bin is exactly twice the
    # one an octave below, as the engine requires of explicit frequencies.
    b = ratios.size
    return [(fmin * float(ratios[k % b])) * 2.0 ** (k // b) for k in range(n_bins)]


def _bins_below_nyquist(sr: float, fmin: float, bins_per_octave: int, ratios: np.ndarray | None) -> int:
    """The most bins from fmin that fit below sr / 2, as librosa's ``n_bins=None`` counts them:
    the highest bin's pass band, its centre plus half its bandwidth in librosa's default
    filters (hann's equivalent noise bandwidth times ``alpha f``), must end below sr / 2. The
    count depends on the bins alone, never on the window or filter options, so that a stream
    and the whole call agree on it whatever their filters."""
    nyquist = 0.5 * sr
    if not fmin < nyquist:
        return 0
    period = bins_per_octave if ratios is None else ratios.size
    half_band = 0.5 * _core.window_bandwidth("hann", 0.0)

    def frequency(k: int) -> float:
        if ratios is None:
            return math.exp2(k * (1.0 / bins_per_octave)) * fmin
        octaves, step = divmod(k, period)
        return math.ldexp(fmin * float(ratios[step]), octaves)

    def band_edge(top: int) -> float:
        f = frequency(top)
        # The relative bandwidth from the neighbour below (above for a single bin), mirrored
        # as the engine does at the bank's ends.
        q = f / frequency(top - 1) if top > 0 else frequency(1) / f
        alpha = (q * q - 1.0) / (q * q + 1.0)
        return f + half_band * alpha * f

    n = max(int(period * math.log2(nyquist / fmin)) + 2, 0)
    while n > 0:
        try:
            if band_edge(n - 1) < nyquist:
                return n
        except OverflowError:
            pass
        n -= 1
    return 0


def _resolve_n_bins(n_bins: Any, sr: float, fmin: float, bins_per_octave: int,
                    ratios: np.ndarray | None) -> int:
    """The bin count of a request: n_bins itself (1 or more), or with None as many as fit
    below sr / 2 (_bins_below_nyquist)."""
    if n_bins is not None:
        return _check_int(n_bins, "n_bins", 1)
    n = _bins_below_nyquist(sr, fmin, bins_per_octave, ratios)
    if n < 1:
        raise ValueError(
            f"n_bins=None finds no bin from fmin={fmin:g} Hz whose filter fits below the Nyquist "
            f"frequency {0.5 * sr:g} Hz"
        )
    return n


def _first_bins(result: np.ndarray, n: int) -> np.ndarray:
    # The engine's banks have two bins at least: a single bin is computed as the lower of two,
    # its filter designed from the spacing to its upper neighbour as librosa's single-bin bank.
    if result.shape[-2] == n:
        return result
    return np.ascontiguousarray(result[..., :n, :])

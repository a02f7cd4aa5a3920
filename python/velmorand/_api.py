"""The transforms as Python users call them: argument checks with clear messages, the
defaults music researchers expect, and signals of shape (..., n) spread over threads around
the three functions of the compiled engine, which computes every number."""

from __future__ import annotations

import math
import numbers
import operator
import re
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._intervals import NAMED_SETS, named_intervals, plimit_intervals, pythagorean_intervals
from ._parallel import _map_signals

__all__ = [
    "DEFAULT_FMIN",
    "PITCH_CLASSES",
    "cqt",
    "vqt",
    "cqt_magnitude",
    "cqt_frequencies",
    "interval_frequencies",
    "pythagorean_intervals",
    "plimit_intervals",
    "frames_to_time",
    "note_to_hz",
    "note_to_midi",
    "midi_to_hz",
    "hz_to_midi",
    "midi_to_note",
    "hz_to_note",
]

#: Centre frequency of the lowest bin when ``fmin`` is None: C1, in Hz.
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
    highest = _top_frequency(fmin, n_bins, bins_per_octave)
    if not highest < 0.5 * sr:
        raise ValueError(
            f"the highest bin (n_bins={n_bins} at bins_per_octave={bins_per_octave} from "
            f"fmin={fmin:g} Hz) lies at {highest:.6g} Hz, not below the Nyquist frequency "
            f"{0.5 * sr:g} Hz of sr={sr:g}; use fewer bins, a lower fmin or a higher sr"
        )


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
    with np.errstate(over="ignore"):
        signals = np.ascontiguousarray(array, dtype=np.float32).reshape(
            math.prod(lead_shape), n_samples
        )
    # One pass over the bits, with no temporary the size of the signal; on the engine's threads
    # for a single signal, while a batch leaves them to its signals' transforms.
    if check_finite and array.dtype.kind == "f" and not _core.all_finite(signals, threads=not lead_shape):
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
_WINDOW_HELP = (
    "a name (hann, hamming, blackman, blackmanharris, nuttall, bartlett, boxcar, flattop, "
    "tukey), a tuple ('kaiser', beta) or ('tukey', alpha), or a number (kaiser's beta)"
)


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
                raise ValueError(f"window ({window[0]!r}, ...) takes one parameter, got {window!r}")
            return name, _check_window_param(name, window[1])
        if len(window) != 1:
            raise ValueError(f"window {window[0]!r} takes no parameter, got {window!r}")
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


_PAD_MODES = ("constant", "edge", "reflect", "wrap")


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


def _output_precision(dtype: Any, complex_output: bool) -> bool:
    """True for double-precision output. None is single precision."""
    if dtype is None:
        return False
    try:
        dt = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be a NumPy dtype, got {dtype!r}") from None
    allowed = (
        {np.dtype(np.complex64): False, np.dtype(np.complex128): True,
         np.dtype(np.float32): False, np.dtype(np.float64): True}
    )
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


def _resolve_tuning(tuning: Any, y: Any, sr: float, bins_per_octave: int) -> float:
    if tuning is not None:
        return _check_real(tuning, "tuning")
    # Imported here: _tuning imports this module.
    from . import _tuning

    return float(_tuning.estimate_tuning(y=np.asarray(y), sr=sr, bins_per_octave=bins_per_octave))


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


def _transform(
    y: Any, *, sr: Any, hop_length: Any, fmin: Any, n_bins: Any, bins_per_octave: Any,
    tuning: Any, filter_scale: Any, norm: Any, sparsity: Any, window: Any, scale: Any,
    pad_mode: Any, res_type: Any, dtype: Any, n_jobs: Any, intervals: Any, gamma: Any,
    erb_gamma: bool, magnitude: bool,
) -> np.ndarray:
    rate = _check_sr(sr)
    hop = _check_int(hop_length, "hop_length", 1)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    base_fmin = _effective_fmin(fmin)
    scale_ = _check_positive(filter_scale, "filter_scale")
    norm_ = _check_norm(norm)
    sparsity_ = _check_sparsity(sparsity)
    window_name, window_param = _window_spec(window)
    scale_output = _check_bool(scale, "scale")
    pad = _check_pad_mode(pad_mode)
    _check_res_type(res_type)
    double = _output_precision(dtype, complex_output=not magnitude)
    gamma_ = 0.0 if gamma is None else _check_real(gamma, "gamma")
    if gamma_ < 0.0:
        raise ValueError(f"gamma must be at least 0, got {gamma_!r}")
    ratios = _interval_ratios(intervals, bins_per_octave)
    if ratios is not None and not (np.diff(ratios) > 0).all():
        raise ValueError("intervals must not repeat a ratio")
    # An array of intervals is one octave of the bank, whatever bins_per_octave says.
    period = bins_per_octave if ratios is None else ratios.size
    jobs = _check_n_jobs(n_jobs)
    # Without a tuning to estimate first, the transform's threads check that the samples are
    # finite as they read them, instead of a pass of its own over the whole signal.
    engine_checks = tuning is not None
    signals, lead_shape = _as_signals(y, check_finite=not engine_checks)
    tuning_ = _resolve_tuning(tuning, y, rate, bins_per_octave)
    fmin_ = _tuned_fmin(base_fmin, tuning_, bins_per_octave)

    n = _resolve_n_bins(n_bins, rate, fmin_, bins_per_octave, ratios)
    freqs = None
    if ratios is not None:
        # The top bin first, from its own formula, so that no list of bins is made for a
        # request that cannot fit below the Nyquist frequency.
        octaves, step = divmod(n - 1, ratios.size)
        try:
            top = math.ldexp(fmin_ * float(ratios[step]), octaves)
        except OverflowError:
            top = math.inf
        if not top < 0.5 * rate:
            raise ValueError(
                f"the highest bin (n_bins={n} of the intervals from fmin={fmin_:g} Hz) lies at "
                f"{top:.6g} Hz, not below the Nyquist frequency {0.5 * rate:g} Hz of "
                f"sr={rate:g}; use fewer bins, a lower fmin or a higher sr"
            )
        freqs = _interval_bins(fmin_, ratios, max(n, 2))
    else:
        _check_below_nyquist(rate, fmin_, n, bins_per_octave)

    options = dict(
        sr=rate, hop=hop, fmin=fmin_, n_bins=max(n, 2), bins_per_octave=period,
        filter_scale=scale_, sparsity=sparsity_, gamma=gamma_, erb_gamma=erb_gamma,
        freqs=freqs, window=window_name, window_param=window_param, norm=norm_,
        scale=scale_output, pad_mode=pad, magnitude=magnitude, double_precision=double,
        check_finite=engine_checks,
    )

    def compute(signal: np.ndarray) -> np.ndarray:
        return _core.cqt(signal, **options)

    result = _map_signals(compute, signals, lead_shape, jobs)
    return _first_bins(result, n)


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
        processor) instead of each taking all of it: with ``k`` signals at once, each
        transform runs on ``budget // k`` threads (at least one), so a batch never uses
        threads times threads. None takes as many signals at once as the budget has threads;
        a single signal has the whole budget to itself."""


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


def cqt_frequencies(
    n_bins: int,
    *,
    fmin: float | str | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    dtype: Any = np.float64,
) -> np.ndarray:
    """Centre frequencies of the constant-Q bins, exactly as the engine computes them.

    ``freqs[k] = exp2(k * (1.0 / bins_per_octave)) * fmin'`` with
    ``fmin' = fmin * 2**(tuning / bins_per_octave)``, evaluated in double precision in that
    order with the C library's ``exp2``, so the values match the engine's bit for bit.

    Parameters
    ----------
    n_bins : int
        Number of bins (0 or more).
    fmin : float, str or None, default None
        Frequency of bin 0 in Hz (finite, above 0) or a note name; None selects C1
        (32.70319566257483). (librosa requires ``fmin``; velmorand keeps its default.)
    bins_per_octave : int, default 12
        Bins per doubling of frequency.
    tuning : float, default 0.0
        Tuning offset in fractions of a bin.
    dtype : float32 or float64, default float64
        Floating-point type of the result.

    Returns
    -------
    numpy.ndarray, shape (n_bins,)

    Raises
    ------
    ValueError
        If a parameter is out of range, or the highest frequency would pass the range of
        double precision.
    """
    n_bins = _check_int(n_bins, "n_bins", 0)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    fmin = _tuned_fmin(_effective_fmin(fmin), _check_real(tuning, "tuning"), bins_per_octave)
    try:
        out_type = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be a NumPy dtype, got {dtype!r}") from None
    if out_type not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise ValueError(f"dtype must be float32 or float64, got {out_type}")
    if n_bins > 0 and not math.isfinite(_top_frequency(fmin, n_bins, bins_per_octave)):
        raise ValueError(
            f"n_bins={n_bins} at {bins_per_octave} bins per octave from fmin={fmin:g} Hz gives "
            f"frequencies beyond the range of double precision"
        )
    step = 1.0 / bins_per_octave
    # math.exp2 is the C library's exp2, the one the engine calls; numpy.exp2 may use its own
    # vectorised approximation and differ in the last bit.
    return np.array([math.exp2(k * step) * fmin for k in range(n_bins)], dtype=np.float64).astype(
        out_type, copy=False
    )


def interval_frequencies(
    n_bins: int,
    *,
    fmin: float | str,
    intervals: Any,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    sort: bool = True,
) -> np.ndarray:
    """Frequencies of a set of intervals repeated over octaves, as :func:`vqt` uses them.

    As ``librosa.interval_frequencies``. ``intervals='equal'`` gives :func:`cqt_frequencies`
    (with ``tuning``). 'pythagorean', 'ji3', 'ji5' and 'ji7' take ``bins_per_octave``
    intervals of :func:`pythagorean_intervals` or :func:`plimit_intervals` (primes 3; 3, 5;
    3, 5, 7). An array of ratios in [1, 2) of any length ``B`` gives
    ``fmin * intervals[k % B] * 2**(k // B)``; ``bins_per_octave`` is then ignored. ``tuning``
    is used only with 'equal', as librosa documents.

    Parameters
    ----------
    n_bins : int
        Number of frequencies (0 or more).
    fmin : float or str
        The lowest frequency in Hz (finite, above 0), or a note name.
    intervals : str or array_like of float in [1, 2)
    bins_per_octave : int, default 12
    tuning : float, default 0.0
    sort : bool, default True
        Sort the intervals ascending (else they are used in the order given, or for a named
        set in the order it was built).

    Returns
    -------
    numpy.ndarray of float64, shape (n_bins,)

    Examples
    --------
    >>> import velmorand
    >>> velmorand.interval_frequencies(4, fmin=55, intervals="pythagorean", bins_per_octave=2)
    array([ 55. ,  82.5, 110. , 165. ])
    """
    n_bins = _check_int(n_bins, "n_bins", 0)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    sort = _check_bool(sort, "sort")
    if isinstance(intervals, str) and intervals == "equal":
        return cqt_frequencies(n_bins, fmin=fmin, bins_per_octave=bins_per_octave, tuning=tuning)
    base = _effective_fmin(fmin)
    _check_real(tuning, "tuning")
    if isinstance(intervals, str):
        if intervals not in NAMED_SETS:
            _interval_ratios(intervals, bins_per_octave)  # raises, naming the sets
        if intervals == "pythagorean":
            ratios = pythagorean_intervals(bins_per_octave=bins_per_octave, sort=sort)
        else:
            primes = {"ji3": [3], "ji5": [3, 5], "ji7": [3, 5, 7]}[intervals]
            ratios = plimit_intervals(primes=primes, bins_per_octave=bins_per_octave, sort=sort)
    else:
        ratios = _interval_ratios(intervals, bins_per_octave, sort=sort)
    assert ratios is not None
    if n_bins > 0 and (n_bins - 1) // ratios.size > 1000:
        raise ValueError(f"n_bins={n_bins} spans more octaves than double precision holds")
    return np.array(_interval_bins(base, ratios, n_bins), dtype=np.float64)


def frames_to_time(
    frames: npt.ArrayLike, *, sr: float = 22050, hop_length: int = 512, n_fft: int | None = None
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
    n_fft : int or None, default None
        As in librosa: when given, ``n_fft // 2`` samples are added to every time, for frames
        of a non-centred STFT of that length. velmorand's frames are centred; leave it None.

    Returns
    -------
    numpy.ndarray of float64, the shape of ``frames`` (0-dimensional for a scalar).
    """
    rate = _check_sr(sr)
    hop = _check_int(hop_length, "hop_length", 1)
    offset = 0 if n_fft is None else _check_int(n_fft, "n_fft", 1) // 2
    indices = np.asarray(frames)
    if indices.dtype.kind not in "iuf":
        raise TypeError(f"frames must be numbers, got dtype {indices.dtype}")
    if offset == 0:
        return indices * hop / rate
    return (indices * hop + offset) / rate


def _notes_apply(note: Any, one: Callable[[str], float], dtype: Any) -> Any:
    if isinstance(note, str):
        return one(note)
    try:
        notes = list(note)
    except TypeError:
        raise TypeError(f"note must be a note name or an iterable of them, got {note!r}") from None
    return np.array([one(n) for n in notes], dtype=dtype)


def note_to_midi(note: str | Any, *, round_midi: bool = True) -> Any:
    """MIDI numbers of spelled notes (C4 = 60), as librosa's ``note_to_midi``.

    A note is a letter A-G (either case), any accidentals (``#``/``♯`` sharp, ``b``/``!``/``♭``
    flat, ``𝄪`` double sharp, ``𝄫`` double flat, ``♮``/``n`` natural), an optional octave
    (default 0, so 'C' is 12; negative octaves too) and optional cents (``'C4+25'``). The empty
    text gives NaN.

    Parameters
    ----------
    note : str or iterable of str
    round_midi : bool, default True
        Round to the nearest integer (halves to even); False keeps the cents.

    Returns
    -------
    int (float when ``round_midi`` is False, or NaN for '') for one note; numpy.ndarray for
    several (int64 when rounded and none is empty, else float64).

    Raises
    ------
    TypeError, ValueError
        For something that is not a note name, naming ``note``.

    Examples
    --------
    >>> import velmorand
    >>> velmorand.note_to_midi('C#3'), velmorand.note_to_midi('C4+25', round_midi=False)
    (49, 60.25)
    """
    rounded = _check_bool(round_midi, "round_midi")
    result = _notes_apply(note, lambda n: _note_to_midi_one(n, "note", rounded, True), np.float64)
    if not rounded:
        return result
    if isinstance(result, float):
        return result if math.isnan(result) else int(result)
    return result if np.isnan(result).any() else result.astype(np.int64)


def note_to_hz(note: str | Any, *, round_midi: bool = False) -> float | np.ndarray:
    """Frequency in Hz of spelled notes, A4 = 440 Hz, in equal temperament.

    Notes are spelled as for :func:`note_to_midi`; cents are kept unless ``round_midi``
    (librosa 1.1's default, False, too). The empty text gives NaN.

    Parameters
    ----------
    note : str or iterable of str
    round_midi : bool, default False
        Round each note to the nearest MIDI number before the conversion.

    Returns
    -------
    float for one note, numpy.ndarray of float64 for several.

    Raises
    ------
    TypeError, ValueError
        For something that is not a note name, or a note whose frequency no float can hold
        ('C999999999'; librosa returns inf there), naming ``note``.

    Examples
    --------
    >>> import velmorand
    >>> velmorand.note_to_hz('A4'), velmorand.note_to_hz('C1')
    (440.0, 32.70319566257483)
    >>> velmorand.note_to_hz(['C2-32', 'C2'], round_midi=True).round(3)
    array([65.406, 65.406])
    """
    rounded = _check_bool(round_midi, "round_midi")
    return _notes_apply(note, lambda n: _note_to_hz_one(n, "note", rounded, True), np.float64)


def midi_to_hz(notes: Any) -> float | np.ndarray:
    """Frequencies in Hz of MIDI numbers (69 = A4 = 440 Hz), as librosa's ``midi_to_hz``.

    Returns
    -------
    float for a scalar, numpy.ndarray of float64 otherwise.
    """
    values = _real_values(notes, "notes")
    with np.errstate(over="ignore"):
        hz = 440.0 * 2.0 ** ((values - 69.0) / 12.0)
    return float(hz) if hz.ndim == 0 else hz


def hz_to_midi(frequencies: Any) -> float | np.ndarray:
    """Fractional MIDI numbers of frequencies in Hz, as librosa's ``hz_to_midi``.

    Unlike librosa, which gives -inf or NaN with a NumPy warning, frequencies that are not
    finite and above 0 raise ``ValueError``: they have no pitch.

    Returns
    -------
    float for a scalar, numpy.ndarray of float64 otherwise.
    """
    values = _positive_frequencies(frequencies)
    midi = 12.0 * (np.log2(values) - math.log2(440.0)) + 69.0
    return float(midi) if midi.ndim == 0 else midi


def _real_values(values: Any, name: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must be real numbers, got dtype {array.dtype}")
    array = array.astype(np.float64)
    if not np.isfinite(array).all():
        raise ValueError(f"{name} must be finite")
    return array


def _positive_frequencies(frequencies: Any) -> np.ndarray:
    values = _real_values(frequencies, "frequencies")
    if not (values > 0).all():
        raise ValueError("frequencies must be finite and above 0")
    return values


# Key signatures: 'TONIC:mode', the tonic an upper-case letter with any accidentals.
_KEY_PATTERN = re.compile(r"^(?P<letter>[A-G])(?P<accidentals>[#♯b!♭𝄪𝄫]*):(?P<mode>[a-z]+)$")
_MODE_STEPS = {
    "ionian": (0, 2, 4, 5, 7, 9, 11),
    "dorian": (0, 2, 3, 5, 7, 9, 10),
    "phrygian": (0, 1, 3, 5, 7, 8, 10),
    "lydian": (0, 2, 4, 6, 7, 9, 11),
    "mixolydian": (0, 2, 4, 5, 7, 9, 10),
    "aeolian": (0, 2, 3, 5, 7, 8, 10),
    "locrian": (0, 1, 3, 5, 6, 8, 10),
}
_MODE_NAMES = {"major": "ionian", "maj": "ionian", "minor": "aeolian", "min": "aeolian"}
for _mode in _MODE_STEPS:
    _MODE_NAMES.update({_mode: _mode, _mode[:3]: _mode, _mode[:-3]: _mode})
_LETTERS = "CDEFGAB"
_SHARP_DEFAULT = ("C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B")
_FLAT_DEFAULT = ("C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B")


def _accidental_text(n: int) -> str:
    if n > 0:
        return "♯" * (n % 2) + "𝄪" * (n // 2)
    return "♭" * (-n % 2) + "𝄫" * (-n // 2)


def _key_names(key: Any) -> tuple[str, ...]:
    """The names of the twelve pitch classes (from C) in a key, by the rules librosa documents:
    the scale's own degrees are spelled one letter each, and the other five take the tonic's
    accidental when it has one, else flats where the scale has any and sharps otherwise (so C
    major and A minor use sharps). Where the tonic carries a double accidental, none of the other
    five is left natural: it is respelled from the neighbouring letter."""
    if not isinstance(key, str):
        raise TypeError(f"key must be a text such as 'C:maj' or 'F#:min', got {key!r}")
    match = _KEY_PATTERN.match(key)
    mode = _MODE_NAMES.get(match["mode"]) if match else None
    if match is None or mode is None:
        raise ValueError(
            f"key must be TONIC:mode, the tonic an upper-case letter with optional accidentals and "
            f"the mode one of major, minor, ionian, dorian, phrygian, lydian, mixolydian, aeolian, "
            f"locrian (or its first three letters, or its name without 'ian'), got {key!r}"
        )
    letter = _LETTERS.index(match["letter"])
    shift = sum(_ACCIDENTALS[a] for a in match["accidentals"])
    tonic = _PITCH_OFFSETS[match["letter"]] + shift
    offsets: list[int | None] = [None] * 12
    names = [""] * 12
    for degree, step in enumerate(_MODE_STEPS[mode]):
        pc = (tonic + step) % 12
        name = _LETTERS[(letter + degree) % 7]
        offsets[pc] = (pc - _PITCH_OFFSETS[name] + 6) % 12 - 6
        names[pc] = name + _accidental_text(offsets[pc])  # type: ignore[arg-type]
    flats = shift < 0 if shift else any(o is not None and o < 0 for o in offsets)
    defaults = _FLAT_DEFAULT if flats else _SHARP_DEFAULT
    doubled = abs(shift) >= 2
    for pc in range(12):
        if offsets[pc] is not None:
            continue
        names[pc] = defaults[pc]
        if doubled and len(names[pc]) == 1:
            neighbour = _LETTERS[(_LETTERS.index(names[pc]) + (1 if flats else -1)) % 7]
            names[pc] = neighbour + _accidental_text((pc - _PITCH_OFFSETS[neighbour] + 6) % 12 - 6)
    return tuple(names)


_ASCII = str.maketrans({"♯": "#", "𝄪": "##", "♭": "b", "𝄫": "bb"})


def midi_to_note(
    midi: Any, *, octave: bool = True, cents: bool = False, key: str = "C:maj", unicode: bool = True
) -> str | np.ndarray:
    """Note names of MIDI numbers, as librosa's ``midi_to_note``.

    Each number is rounded to the nearest integer (halves to even), spelled in ``key`` and
    given the octave of the rounded number ('C-1' is 0; the spelling does not move it, so 12
    in C♯ major is 'B♯0'); ``cents=True`` appends the rounded deviation as a signed integer
    ('A4+30' for 69.3, 'A4+0' for 69).

    Parameters
    ----------
    midi : float or array_like of float
    octave : bool, default True
        Include the octave number.
    cents : bool, default False
        Append the deviation in cents; needs ``octave``.
    key : str, default 'C:maj'
        Key signature that resolves enharmonic spellings: 'TONIC:mode' with an upper-case tonic
        and any accidentals ('F:min', 'Eb:maj', 'D:dor', 'C♯:mixolyd'). The key's own degrees
        get one letter each; with an accidental on the tonic the other notes follow it, else
        they take flats in keys whose scale has flats and sharps otherwise.
    unicode : bool, default True
        ``♯ ♭ 𝄪 𝄫`` (True) or ``# b ## bb`` (False).

    Returns
    -------
    str for a scalar, numpy.ndarray of str otherwise.

    Examples
    --------
    >>> import velmorand
    >>> velmorand.midi_to_note(61, key='F:min'), velmorand.midi_to_note(69.3, cents=True)
    ('D♭4', 'A4+30')
    """
    octave = _check_bool(octave, "octave")
    cents = _check_bool(cents, "cents")
    unicode = _check_bool(unicode, "unicode")
    if cents and not octave:
        raise ValueError("cents=True needs octave=True")
    names = _key_names(key)
    if not unicode:
        names = tuple(n.translate(_ASCII) for n in names)
    values = _real_values(midi, "midi")

    def name(m: float) -> str:
        nearest = int(round(m))
        text = names[nearest % 12]
        if octave:
            text += str(nearest // 12 - 1)
        if cents:
            text += f"{int(round(100 * (m - nearest))):+d}"
        return text

    if values.ndim == 0:
        return name(float(values))
    return np.array([name(float(m)) for m in values.ravel()]).reshape(values.shape)


def hz_to_note(
    frequencies: Any, *, octave: bool = True, cents: bool = False, key: str = "C:maj", unicode: bool = True
) -> str | np.ndarray:
    """Nearest equal-tempered note names of frequencies (A4 = 440 Hz), as librosa's
    ``hz_to_note``: :func:`midi_to_note` of :func:`hz_to_midi`, with its keywords.

    440 gives 'A4', 466.16 'A♯4' ('A#4' with ``unicode=False``, 'B♭4' with ``key='F:min'``);
    ``cents=True`` appends the deviation ('C1-38' for 32 Hz).

    Parameters
    ----------
    frequencies : float or array_like of float, finite and above 0
        librosa returns '' with a NumPy warning for 0, negative or non-finite values;
        velmorand raises ``ValueError`` (they have no pitch).
    octave, cents, key, unicode
        As for :func:`midi_to_note`.

    Returns
    -------
    str for a scalar, numpy.ndarray of str otherwise.
    """
    return midi_to_note(hz_to_midi(frequencies), octave=octave, cents=cents, key=key, unicode=unicode)

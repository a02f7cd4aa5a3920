"""Pitch helpers: bin frequencies, frame times and the conversions between note names,
MIDI numbers and frequencies, with librosa's names and defaults."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from ._checks import (
    _ACCIDENTALS,
    _PITCH_OFFSETS,
    _check_bool,
    _check_int,
    _check_real,
    _check_sr,
    _effective_fmin,
    _interval_bins,
    _interval_ratios,
    _note_to_midi_one,
    _note_to_hz_one,
    _top_frequency,
    _tuned_fmin,
)
from ._intervals import NAMED_SETS, plimit_intervals, pythagorean_intervals

__all__ = [
    "PITCH_CLASSES",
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

#: Names of the twelve pitch classes, row order of a 12-class chromagram.
PITCH_CLASSES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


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

"""Pictures of constant-Q transforms and chromagrams with matplotlib (the optional extra
velmorand[plot]).

:func:`specshow` follows ``librosa.display.specshow``: it draws a matrix into an axes (the
current pyplot axes when ``ax`` is None), labels the axes in seconds, frames, Hz, notes or
pitch classes, and returns the QuadMesh, which ``plt.colorbar`` and ``Figure.colorbar`` take.
:func:`cqtshow` and :func:`chromashow` are the same with the usual choices for a CQT (dB on
a note axis) and a chromagram. :func:`cqt_figure` and :func:`chroma_figure` make whole
figures on the Agg canvas without pyplot, so they change no global matplotlib state and work
on machines without a display; :func:`save_figure` writes them as PNG files.
"""

from __future__ import annotations

import math
import numbers
import os
import re
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._checks import _check_int, _check_sr, _effective_fmin
from ._pitch import PITCH_CLASSES, cqt_frequencies, interval_frequencies

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.collections import QuadMesh
    from matplotlib.figure import Figure

__all__ = [
    "AXIS_TYPES",
    "UNSUPPORTED_AXIS_TYPES",
    "VSCALES",
    "amplitude_to_db",
    "chroma_figure",
    "chromashow",
    "cqt_figure",
    "cqtshow",
    "draw_chroma",
    "draw_cqt",
    "key_to_notes",
    "new_figure",
    "note_name",
    "save_figure",
    "specshow",
]

#: The values ``x_axis`` and ``y_axis`` of :func:`specshow` take, with the quantity each shows:
#: librosa 1.1's axis types for the features velmorand computes.
AXIS_TYPES = {
    "time": "seconds (frame t centred on t * hop_length / sr)",
    "s": "seconds, as 'time'",
    "ms": "milliseconds",
    "m": "minutes",
    "h": "hours",
    "frames": "frame index",
    "cqt_hz": "CQT bin centre frequencies in Hz, on a logarithmic scale",
    "cqt_note": "CQT bin centre frequencies, logarithmic, the C of each octave named",
    "vqt_hz": "bin centres of a VQT with intervals, in Hz, on a logarithmic scale",
    "vqt_note": "bin centres of a VQT with intervals, logarithmic, the C of each octave named",
    "linear": "FFT bin frequencies from 0 to sr / 2 in Hz",
    "fft": "FFT bin frequencies, as 'linear'",
    "hz": "FFT bin frequencies, as 'linear'",
    "log": "FFT bin frequencies on a symmetric logarithmic scale",
    "fft_note": "FFT bin frequencies, symmetric logarithmic, the C of each octave named",
    "chroma": "pitch classes from C upwards, spelled for key",
    "chroma_fjs": "pitch classes of intervals above unison, in Functional Just System notation",
    "tonnetz": "the six tonal centroid dimensions (fifths, minor and major thirds; x and y)",
    "none": "row or column index, no ticks or label",
}

#: librosa 1.1's axis types that :func:`specshow` does not draw, with what each shows there:
#: none of them is an axis of a velmorand feature. Asking for one raises ValueError.
UNSUPPORTED_AXIS_TYPES = {
    "mel": "mel filter-bank frequencies",
    "oct3": "third-octave band frequencies",
    "cqt_svara": "CQT frequencies as Hindustani or Carnatic svara",
    "fft_svara": "FFT frequencies as svara",
    "vqt_fjs": "VQT frequencies in Functional Just System notation with octaves",
    "chroma_h": "pitch classes as Hindustani svara",
    "chroma_c": "pitch classes as Carnatic svara",
    "chroma_fifths": "pitch classes around the circle of fifths",
    "tempo": "tempo in beats per minute",
    "fourier_tempo": "Fourier tempogram frequencies",
    "lag": "lags of a recurrence matrix",
    "lag_h": "lags in hours",
    "lag_m": "lags in minutes",
    "lag_s": "lags in seconds",
    "lag_ms": "lags in milliseconds",
}

_TIME_UNITS = {"time": (1.0, "time (s)"), "s": (1.0, "time (s)"), "ms": (1000.0, "time (ms)"),
               "m": (1 / 60, "time (min)"), "h": (1 / 3600, "time (h)")}
_CQT_AXES = ("cqt_hz", "cqt_note", "vqt_hz", "vqt_note")
_FFT_AXES = ("linear", "fft", "hz", "log", "fft_note")

#: librosa 1.1's values of :func:`specshow`'s ``vscale``: how the values become colours.
VSCALES = (None, "dB", "dB[REF]", "dB[power]", "dB[power,REF]", "dBFS", "dBFS[power]",
           "phase", "phase_unwrap")


def _matplotlib() -> Any:
    try:
        import matplotlib
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as err:
        raise ImportError(
            "plotting needs matplotlib, which is not installed: pip install 'velmorand[plot]'"
        ) from err
    return matplotlib, Figure, FigureCanvasAgg


def new_figure(figsize: tuple[float, float], n_rows: int = 1) -> tuple[Figure, list[Axes]]:
    """A figure on the Agg canvas with ``n_rows`` axes stacked vertically (no pyplot)."""
    _, Figure, FigureCanvasAgg = _matplotlib()
    figure = Figure(figsize=figsize, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(n_rows, 1, squeeze=False)[:, 0]
    return figure, list(axes)


def note_name(midi: int) -> str:
    """Scientific pitch name of a MIDI note number: 60 is ``C4``, 69 is ``A4``."""
    return f"{PITCH_CLASSES[midi % 12]}{midi // 12 - 1}"


def amplitude_to_db(
    magnitude: npt.ArrayLike,
    *,
    ref: float | Callable[[np.ndarray], Any] = np.max,
    amin: float = 1e-10,
    top_db: float | None = 80.0,
) -> np.ndarray:
    """Decibels of an amplitude (complex values count by their modulus).

    ``20 * log10(max(|S|, amin) / max(ref, amin))``, floored ``top_db`` below its largest value.

    Unlike ``librosa.amplitude_to_db`` (``ref=1.0``, ``amin=1e-5``) the reference is the peak
    by default, so a figure's scale reads as dB below the loudest bin whatever the signal's
    level, and the floor is lower, since ``top_db`` already bounds the range shown.

    Parameters
    ----------
    magnitude : array_like
        Amplitudes.
    ref : float or callable, default numpy.max
        The amplitude of 0 dB, or a function of ``|S|`` that gives it.
    amin : float, default 1e-10
        Smallest amplitude taken into account, above 0.
    top_db : float or None, default 80.0
        Range kept below the largest value, at least 0; None keeps everything.

    Returns
    -------
    numpy.ndarray of float64, the shape of ``magnitude``
    """
    level = np.abs(np.asarray(magnitude)).astype(np.float64)
    if not (isinstance(amin, numbers.Real) and amin > 0):
        raise ValueError(f"amin must be a number above 0, got {amin!r}")
    if top_db is not None and not (isinstance(top_db, numbers.Real) and top_db >= 0):
        raise ValueError(f"top_db must be None or a number of at least 0, got {top_db!r}")
    if callable(ref):
        reference = float(ref(level)) if level.size else 1.0
    else:
        reference = abs(float(ref))
    db = 20.0 * np.log10(np.maximum(level, amin) / max(reference, amin))
    if top_db is not None and db.size:
        db = np.maximum(db, db.max() - float(top_db))
    return db


# ---------------------------------------------------------------------------------------------
# Coordinates and decoration of one axis. Every cell is drawn between two edges, so a CQT bin
# spans the geometric middle between its neighbours and a frame spans half a hop either side
# of its centre.


def _axis_type(value: str | None, name: str) -> str:
    if value is None or value == "off":
        return "none"
    if isinstance(value, str) and value in AXIS_TYPES:
        return value
    known = ", ".join(repr(k) for k in AXIS_TYPES)
    if isinstance(value, str) and value in UNSUPPORTED_AXIS_TYPES:
        raise ValueError(
            f"{name}={value!r} ({UNSUPPORTED_AXIS_TYPES[value]}) is a librosa axis type that "
            f"velmorand.plot.specshow does not draw; {name} must be None, 'off' or one of {known}"
        )
    raise ValueError(f"{name} must be None, 'off' or one of {known}; got {value!r}")


def _log_edges(centres: np.ndarray) -> np.ndarray:
    # Geometric middles between neighbours; the end cells reach as far out as their neighbour.
    if centres.size == 1:
        return centres[0] * np.array([2.0 ** (-1 / 24), 2.0 ** (1 / 24)])
    logs = np.log2(centres)
    middle = 0.5 * (logs[1:] + logs[:-1])
    return np.exp2(np.concatenate(([2 * logs[0] - middle[0]], middle, [2 * logs[-1] - middle[-1]])))


def _edges(kind: str, n: int, geometry: dict[str, Any]) -> np.ndarray:
    index = np.arange(n + 1) - 0.5
    if kind in _TIME_UNITS:
        return index * (_TIME_UNITS[kind][0] * geometry["hop"] / geometry["sr"])
    if kind in ("cqt_hz", "cqt_note") or (kind in ("vqt_hz", "vqt_note") and geometry["intervals"] is None):
        bpo = geometry["bins_per_octave"]
        half_bin = math.exp2(-0.5 / bpo)
        return cqt_frequencies(n + 1, fmin=geometry["fmin"] * half_bin, bins_per_octave=bpo)
    if kind in ("vqt_hz", "vqt_note"):
        centres = interval_frequencies(
            n, fmin=geometry["fmin"], intervals=geometry["intervals"],
            bins_per_octave=geometry["bins_per_octave"],
        )
        return _log_edges(np.asarray(centres, dtype=np.float64))
    if kind in _FFT_AXES:
        n_fft = geometry["n_fft"] if geometry["n_fft"] is not None else 2 * (n - 1)
        if n_fft < 1:
            raise ValueError(f"an FFT axis of {n} rows needs n_fft; give n_fft, the frame length")
        return index * (geometry["sr"] / n_fft)
    return index  # frames, chroma, chroma_fjs, tonnetz, none


def _given_edges(coords: npt.ArrayLike, n: int, name: str) -> np.ndarray:
    values = np.asarray(coords, dtype=np.float64)
    if values.ndim != 1 or values.shape[0] not in (n, n + 1):
        raise ValueError(
            f"{name} must hold {n} positions or {n + 1} edges, got shape {values.shape}"
        )
    if values.shape[0] == n + 1:
        return values
    # Positions: each cell reaches half way to its neighbours, the end cells as far out.
    if n == 1:
        return np.array([values[0] - 0.5, values[0] + 0.5])
    middle = 0.5 * (values[1:] + values[:-1])
    return np.concatenate(
        ([values[0] - (middle[0] - values[0])], middle, [values[-1] + (values[-1] - middle[-1])])
    )


# ---------------------------------------------------------------------------------------------
# Names on musical axes.

_LETTERS_BY_FIFTHS = "FCGDAEB"  # the line of fifths, F at -1 and C at 0
_MODE_FIFTHS = {"lyd": 1, "maj": 0, "ion": 0, "mix": -1, "dor": -2, "min": -3, "aeo": -3,
                "phr": -4, "loc": -5}
_ACCIDENTALS = {"#": 1, "♯": 1, "𝄪": 2, "b": -1, "!": -1, "♭": -1, "𝄫": -2}


def _fifths_of(note: str, name: str) -> int:
    """Position of a spelled pitch class on the line of fifths: C 0, G 1, F -1, F# 6, Bb -2."""
    if not isinstance(note, str) or not note or note[0].upper() not in _LETTERS_BY_FIFTHS:
        raise ValueError(f"{name} must start with a note letter A-G, got {note!r}")
    position = _LETTERS_BY_FIFTHS.index(note[0].upper()) - 1
    for mark in note[1:]:
        if mark not in _ACCIDENTALS:
            raise ValueError(f"{name}: {mark!r} in {note!r} is no accidental (#, b, ♯, ♭, 𝄪, 𝄫)")
        position += 7 * _ACCIDENTALS[mark]
    return position


def _spell(fifths: int, unicode: bool) -> str:
    letter = _LETTERS_BY_FIFTHS[(fifths + 1) % 7]
    shift = (fifths + 1) // 7
    sharp, flat = ("♯", "♭") if unicode else ("#", "b")
    if unicode and abs(shift) >= 2:
        return letter + ("𝄪" if shift > 0 else "𝄫") * (abs(shift) // 2) + (sharp if shift > 0 else flat) * (abs(shift) % 2)
    return letter + (sharp * shift if shift > 0 else flat * -shift)


def key_to_notes(key: str = "C:maj", *, unicode: bool = True) -> list[str]:
    """The twelve pitch classes from C spelled for ``key`` (``'TONIC:MODE'``, as librosa's
    ``key_to_notes``): the tonic's own accidental for every class, else sharps for keys whose
    signature has sharps or none (C major, A minor) and flats for those with flats.

    Modes are ``maj``/``major``, ``min``/``minor`` and the church modes by their first three
    letters (``dor``, ``phr``, ``lyd``, ``mix``, ``aeo``, ``loc``, ``ion``).
    """
    if not isinstance(key, str) or ":" not in key:
        raise ValueError(f"key must have the form 'TONIC:MODE' such as 'C:maj' or 'F#:min', got {key!r}")
    tonic, mode = key.split(":", 1)
    offset = _MODE_FIFTHS.get(mode.lower()[:3])
    if offset is None:
        raise ValueError(f"key: unknown mode {mode!r} in {key!r}; use maj, min, dor, phr, lyd, mix, aeo, loc")
    signature = _fifths_of(tonic, "key") + offset  # the major key with the same signature
    marks = [m for m in tonic[1:]]
    use_flats = (_ACCIDENTALS[marks[0]] < 0) if marks else signature < 0
    # Twelve consecutive positions on the line of fifths name each pitch class once.
    low = -6 if use_flats else -1
    names = {}
    for fifths in range(low, low + 12):
        names[(7 * fifths) % 12] = _spell(fifths, unicode)
    return [names[pc] for pc in range(12)]


_PRIMES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47)
_FJS_TOLERANCE = math.log2(65 / 63)  # the radius of tolerance of the FJS
_SUPERSCRIPTS = str.maketrans("0123456789,", "⁰¹²³⁴⁵⁶⁷⁸⁹˒")
_SUBSCRIPTS = str.maketrans("0123456789,", "₀₁₂₃₄₅₆₇₈₉‚")


def _fjs_fifths(prime: int) -> int:
    """Fifths of the Pythagorean interval a prime above 3 is heard as in the FJS: the first of
    0, 1, -1, 2, -2, ... fifths within the radius of tolerance of the prime, octaves aside."""
    for k in range(64):
        fifths = (k + 1) // 2 if k % 2 else -(k // 2)
        distance = (math.log2(prime) - fifths * math.log2(3) + 0.5) % 1.0 - 0.5
        if abs(distance) < _FJS_TOLERANCE:
            return fifths
    raise ValueError(f"no Pythagorean interval lies within the FJS tolerance of the prime {prime}")


def _fjs_name(ratio: float, unison: int, unicode: bool) -> str:
    """A just interval above the unison in Functional Just System notation: the note of its
    Pythagorean part, with the primes above 3 of its numerator raised and of its denominator
    lowered. A ratio that is no small fraction is named by its nearest note and cents."""
    from fractions import Fraction

    fraction = Fraction(ratio).limit_denominator(1 << 16)
    exponents: dict[int, int] = {}
    for part, sign in ((fraction.numerator, 1), (fraction.denominator, -1)):
        for prime in _PRIMES:
            while part % prime == 0:
                exponents[prime] = exponents.get(prime, 0) + sign
                part //= prime
        if part != 1 or abs(float(fraction) - ratio) > 1e-9 * ratio:
            cents = 1200 * math.log2(ratio)
            semitone = round(cents / 100)
            note = key_to_notes("C:maj", unicode=unicode)[semitone % 12]
            return f"{note}{cents - 100 * semitone:+.0f}"
    fifths = unison + exponents.get(3, 0)
    above = [p for p, e in sorted(exponents.items()) if p > 3 for _ in range(max(e, 0))]
    below = [p for p, e in sorted(exponents.items()) if p > 3 for _ in range(max(-e, 0))]
    fifths += sum(_fjs_fifths(p) * e for p, e in exponents.items() if p > 3)
    name = _spell(fifths, unicode)
    if above:
        text = ",".join(map(str, above))
        name += text.translate(_SUPERSCRIPTS) if unicode else f"^{text}"
    if below:
        text = ",".join(map(str, below))
        name += text.translate(_SUBSCRIPTS) if unicode else f"_{text}"
    return name


def _interval_ratios(intervals: Any, bins_per_octave: int, n: int) -> np.ndarray:
    if intervals is None:
        raise ValueError("the 'chroma_fjs' axis names intervals: give intervals (an array of ratios)")
    if isinstance(intervals, str):
        ratios = interval_frequencies(bins_per_octave, fmin=1.0, intervals=intervals,
                                      bins_per_octave=bins_per_octave)
    else:
        ratios = np.asarray(intervals, dtype=np.float64)
    if ratios.ndim != 1 or ratios.size != n or not np.all((ratios >= 1.0) & (ratios < 2.0)):
        raise ValueError(
            f"intervals must hold one ratio in [1, 2) per row of the 'chroma_fjs' axis ({n}), "
            f"got {np.asarray(intervals).shape if not isinstance(intervals, str) else intervals!r}"
        )
    return np.sort(ratios)


_TONNETZ = ("5x", "5y", "m3x", "m3y", "M3x", "M3y")


def _note_ticks(low: float, high: float, key: str = "C:maj", unicode: bool = False) -> tuple[list[float], list[str]]:
    # Every C in range; a range narrower than two octaves gets every semitone instead.
    low = max(low, 1e-3)
    first = math.ceil(69 + 12 * math.log2(low / 440.0))
    last = math.floor(69 + 12 * math.log2(high / 440.0))
    notes = [m for m in range(first, last + 1) if m % 12 == 0]
    if len(notes) < 2:
        notes = list(range(first, last + 1))
    names = key_to_notes(key, unicode=unicode)
    return [440.0 * 2.0 ** ((m - 69) / 12) for m in notes], [f"{names[m % 12]}{m // 12 - 1}" for m in notes]


def _decorate(ax: Axes, which: str, kind: str, edges: np.ndarray, n: int, labels: dict[str, Any]) -> None:
    from matplotlib import ticker

    axis = ax.xaxis if which == "x" else ax.yaxis
    set_scale = ax.set_xscale if which == "x" else ax.set_yscale
    set_lim = ax.set_xlim if which == "x" else ax.set_ylim
    set_label = ax.set_xlabel if which == "x" else ax.set_ylabel
    if kind in _CQT_AXES:
        set_scale("log")
    elif kind in ("log", "fft_note"):
        set_scale("symlog", linthresh=max(edges[1] - edges[0], 1e-12) * 2, linscale=0.5)
    else:
        set_scale("linear")  # the axes may have been drawn on before
    set_lim(edges[0], edges[-1])
    if kind in _TIME_UNITS:
        set_label(_TIME_UNITS[kind][1])
    elif kind == "frames":
        set_label("frame")
        axis.set_major_locator(ticker.MaxNLocator(integer=True))
    elif kind in ("cqt_hz", "vqt_hz"):
        axis.set_major_locator(ticker.LogLocator(base=2.0))
        axis.set_major_formatter(ticker.FuncFormatter(lambda f, _: f"{f:g}"))
        axis.set_minor_locator(ticker.NullLocator())
        set_label("frequency (Hz)")
    elif kind in ("linear", "fft", "hz", "log"):
        set_label("frequency (Hz)")
    elif kind in ("cqt_note", "vqt_note", "fft_note"):
        # An FFT axis starts at 0 Hz, which has no note: its ticks start at bin 1.
        low = 0.5 * (edges[1] + edges[2]) if kind == "fft_note" and edges.size > 2 else edges[0]
        positions, names = _note_ticks(low, edges[-1], labels["key"], labels["unicode"])
        axis.set_major_locator(ticker.FixedLocator(positions))
        axis.set_major_formatter(ticker.FixedFormatter(names))
        axis.set_minor_locator(ticker.NullLocator())
        set_label("note")
    elif kind == "chroma":
        if n % 12 == 0:
            step = n // 12
            names = labels["pitch_classes"]
            axis.set_major_locator(ticker.FixedLocator(range(0, n, step)))
            axis.set_major_formatter(ticker.FixedFormatter(names))
        else:
            axis.set_major_locator(ticker.FixedLocator(range(n)))
        set_label("pitch class")
    elif kind == "chroma_fjs":
        axis.set_major_locator(ticker.FixedLocator(range(n)))
        axis.set_major_formatter(ticker.FixedFormatter(labels["fjs"]))
        set_label("pitch class")
    elif kind == "tonnetz":
        names = [f"{t[:-1]}$_{t[-1]}$" for t in _TONNETZ] if labels["unicode"] else list(_TONNETZ)
        axis.set_major_locator(ticker.FixedLocator(range(min(n, 6))))
        axis.set_major_formatter(ticker.FixedFormatter(names[: min(n, 6)]))
        set_label("tonnetz")
    else:
        axis.set_major_locator(ticker.NullLocator())
        axis.set_minor_locator(ticker.NullLocator())
        set_label("")


def _infer_cmap(values: np.ndarray, seq: str = "magma", boolean: str = "gray_r", div: str = "coolwarm",
                threshold: float = 0.0) -> str:
    # As librosa: a mask gets cmap_bool; data reaching past div_thresh on both sides of 0 the
    # diverging cmap_div; anything else the sequential cmap_seq.
    if values.dtype == np.bool_:
        return boolean
    finite = values[np.isfinite(values)]
    if finite.size and finite.min() < -threshold and finite.max() > threshold:
        return div
    return seq


def _scaled(values: np.ndarray, vscale: str | None, top_db: float | None) -> tuple[np.ndarray, str | None]:
    """The values to colour for ``vscale``, and which colour map family they call for."""
    if vscale is None:
        return values, None
    if not isinstance(vscale, str):
        raise ValueError(f"vscale must be None or one of {VSCALES}, got {vscale!r}")
    if vscale == "phase":
        return np.angle(values), "cyclic"
    if vscale == "phase_unwrap":
        return np.unwrap(np.angle(values), axis=-1), "div"
    match = re.fullmatch(r"dB(FS)?(?:\[(power)?,?([^\]]*)\])?", vscale)
    if not match or (match[1] and match[3]):
        raise ValueError(
            f"vscale must be None or one of {', '.join(str(v) for v in VSCALES)} (REF a number); "
            f"got {vscale!r}"
        )
    full_scale, power, reference = bool(match[1]), bool(match[2]), match[3]
    if reference:
        try:
            ref: Any = float(reference)
        except ValueError:
            raise ValueError(f"vscale={vscale!r}: the reference {reference!r} is no number") from None
        if not (math.isfinite(ref) and ref > 0):
            raise ValueError(f"vscale={vscale!r}: the reference must be a number above 0")
    else:
        ref = np.max if full_scale else 1.0
    level = np.abs(values).astype(np.float64)
    if power:
        # 10 log10 of a power, as librosa.power_to_db (amin 1e-10).
        reference_level = float(ref(level)) if callable(ref) and level.size else (1.0 if callable(ref) else ref)
        db = 10.0 * np.log10(np.maximum(level, 1e-10) / max(reference_level, 1e-10))
        if top_db is not None and db.size:
            db = np.maximum(db, db.max() - float(top_db))
        return db, "seq"
    # 20 log10 of an amplitude, as librosa.amplitude_to_db (amin 1e-5).
    return amplitude_to_db(level, ref=ref, amin=1e-5, top_db=top_db), "seq"


def _current_axes() -> Axes:
    _matplotlib()
    import matplotlib.pyplot as plt

    return plt.gca()


def _check_mesh_keywords(kwargs: dict[str, Any]) -> None:
    # A keyword that neither specshow nor pcolormesh knows would surface as an AttributeError
    # from deep inside matplotlib; name it here instead.
    from matplotlib.artist import ArtistInspector
    from matplotlib.collections import QuadMesh

    known = {"alpha", "norm", "cmap", "vmin", "vmax", "shading", "antialiased", "snap",
             "colorizer", "rasterized", "data"}
    known |= {name[4:] for name in dir(QuadMesh) if name.startswith("set_")}
    known |= set(ArtistInspector(QuadMesh).aliasd) | {a for v in ArtistInspector(QuadMesh).aliasd.values() for a in v}
    for key in kwargs:
        if key not in known:
            raise TypeError(
                f"specshow() got an unexpected keyword argument {key!r}: it is neither a "
                "parameter of librosa.display.specshow that velmorand takes nor one of "
                "matplotlib's pcolormesh"
            )


def specshow(
    data: npt.ArrayLike,
    *,
    x_coords: npt.ArrayLike | None = None,
    y_coords: npt.ArrayLike | None = None,
    x_axis: str | None = None,
    y_axis: str | None = None,
    vscale: str | None = None,
    sr: float = 22050,
    hop_length: int = 512,
    n_fft: int | None = None,
    win_length: int | None = None,
    fmin: float | str | None = None,
    fmax: float | None = None,
    tempo_min: float = 16,
    tempo_max: float = 480,
    tuning: float = 0.0,
    bins_per_octave: int = 12,
    key: str = "C:maj",
    Sa: float | int | None = None,
    mela: str | int | None = None,
    thaat: str | None = None,
    auto_aspect: bool = True,
    htk: bool = False,
    unicode: bool = True,
    intervals: str | npt.ArrayLike | None = None,
    unison: str | None = None,
    top_db: float | None = 80.0,
    cmap_seq: str = "magma",
    cmap_bool: str = "gray_r",
    cmap_div: str = "coolwarm",
    cmap_cyclic: str = "twilight_shifted",
    div_thresh: float = 0.0,
    ax: Axes | None = None,
    **kwargs: Any,
) -> QuadMesh:
    """Draws a matrix (a CQT in dB, a chromagram, ...) as a grid of cells on an axes.

    Named and used as ``librosa.display.specshow`` (librosa 1.1): the same parameters, rows
    up the vertical axis and columns across, ``x_axis`` and ``y_axis`` saying what they are,
    and the artist returned for a colour bar (``plt.colorbar(img)`` or
    ``fig.colorbar(img, ax=ax, format="%+2.0f dB")``).

    Parameters
    ----------
    data : array_like, shape (n_rows, n_columns)
        Values to show: real, or complex with a ``vscale`` that makes them real.
    x_coords, y_coords : array_like or None
        Positions of the columns (rows) as ``n`` centres or ``n + 1`` cell edges; they
        replace those implied by ``x_axis`` (``y_axis``), whose labels are kept.
    x_axis, y_axis : str or None
        What the columns (rows) are, one of :data:`AXIS_TYPES`: ``'time'``, ``'s'``,
        ``'ms'``, ``'m'``, ``'h'`` (time in those units), ``'frames'``, ``'cqt_hz'`` and
        ``'cqt_note'`` (log frequency labelled in Hz or note names), ``'vqt_hz'`` and
        ``'vqt_note'`` (the same for the bins of ``intervals``), ``'linear'``/``'fft'``/
        ``'hz'``, ``'log'`` and ``'fft_note'`` (FFT bins), ``'chroma'`` (pitch classes spelled
        for ``key``), ``'chroma_fjs'`` (the pitch classes of ``intervals`` in Functional Just
        System notation), ``'tonnetz'``, or None / ``'none'`` / ``'off'`` for bare indices.
        librosa's other types (:data:`UNSUPPORTED_AXIS_TYPES`: mel, svara, tempo, lag, ...)
        belong to features velmorand does not compute; they raise ValueError naming them.
    vscale : str or None, default None
        How values become colours, as librosa 1.1: None as they are; ``'dB'`` (20 log10 of
        the amplitude, reference 1), ``'dB[REF]'`` (reference REF), ``'dB[power]'`` and
        ``'dB[power,REF]'`` (10 log10 of a power), ``'dBFS'`` and ``'dBFS[power]'`` (the
        peak as reference), each floored ``top_db`` below its largest value and drawn with
        ``cmap_seq``; ``'phase'`` (the angle, drawn with ``cmap_cyclic``) and
        ``'phase_unwrap'`` (unwrapped along the columns). Any other value, librosa's
        ``'phase_unwrap_diff'`` included, raises ValueError naming ``vscale``.
    sr : float, default 22050
        Sample rate, for time and FFT axes.
    hop_length : int, default 512
        Samples between frames, for time axes.
    n_fft : int or None, default None
        Frame length of FFT axes; None infers ``2 * (n_rows - 1)``.
    win_length, fmax, tempo_min, tempo_max, Sa, mela, thaat, htk
        librosa's parameters of the axes listed in :data:`UNSUPPORTED_AXIS_TYPES` (and of
        librosa's tempogram and mel displays); accepted, and used by none of the axes here.
    fmin : float, str or None, default None
        Centre of the lowest CQT/VQT bin in Hz or a note name; None selects C1.
    tuning : float, default 0.0
        Tuning of the CQT/VQT bins in fractions of a bin, as the transform used.
    bins_per_octave : int, default 12
        Bins per octave of CQT/VQT axes (and of ``intervals`` given by name).
    key : str, default 'C:maj'
        The key whose spelling names pitch classes and notes (see :func:`key_to_notes`).
    auto_aspect : bool, default True
        With the same axis type on both axes (a self-similarity matrix), square cells.
    unicode : bool, default True
        ♯ ♭ and sub- and superscripts in labels; False writes ``#``, ``b``, ``^`` and ``_``.
    intervals : str, array_like or None
        The intervals of a VQT (``'vqt_hz'``, ``'vqt_note'``) or of the ``'chroma_fjs'``
        axis: ratios in [1, 2), or a name :func:`velmorand.interval_frequencies` takes.
    unison : str or None
        The note of ratio 1 on a ``'chroma_fjs'`` axis; None is C.
    top_db : float or None, default 80.0
        Range kept below the largest value by the dB scales of ``vscale``.
    cmap_seq, cmap_bool, cmap_div, cmap_cyclic : str
        The colour maps chosen when ``cmap`` is not given: sequential data, booleans, data
        on both sides of 0 (beyond ``div_thresh``), and phase.
    div_thresh : float, default 0.0
        How far data must reach on both sides of 0 to be drawn with ``cmap_div``.
    ax : matplotlib.axes.Axes or None
        Axes to draw into; None draws into pyplot's current axes (``plt.gca()``).
    **kwargs
        Passed to ``Axes.pcolormesh`` (``cmap``, ``vmin``, ``vmax``, ``norm``, ...); any other
        keyword raises TypeError naming it.

    Returns
    -------
    matplotlib.collections.QuadMesh
        The drawn cells.

    Raises
    ------
    ValueError
        If ``data`` is not two-dimensional, an axis type is unknown or not drawn here,
        ``vscale`` is not one of its values, or coordinates do not fit the data.
    TypeError
        If ``data`` is complex without a ``vscale``, a keyword is unknown, or ``sr``,
        ``hop_length`` or ``bins_per_octave`` has the wrong type.

    Notes
    -----
    A frame's cell is centred on its time: frame ``t`` (centred on sample
    ``t * hop_length``, as in every velmorand transform) spans ``(t - 1/2)`` to
    ``(t + 1/2)`` hops. A CQT bin's cell spans half a bin either side of its centre
    frequency on the logarithmic scale, so a tone's row sits on its note's tick. Time axes
    are labelled in plain numbers of their unit, where librosa formats ``'time'`` as
    minutes and seconds. ``key`` spells with the tonic's own accidental, else with sharps for
    signatures of sharps or none and flats for signatures of flats.

    Examples
    --------
    >>> import matplotlib.pyplot as plt, numpy as np, velmorand
    >>> from velmorand import plot
    >>> y = np.sin(2 * np.pi * 440.0 * np.arange(22050) / 22050)
    >>> C = velmorand.cqt(y)
    >>> fig, ax = plt.subplots()
    >>> img = plot.specshow(C, vscale="dBFS", x_axis="time", y_axis="cqt_note", ax=ax)
    >>> cbar = fig.colorbar(img, ax=ax, format="%+2.0f dB")
    """
    values = np.asarray(data)
    if values.ndim != 2:
        raise ValueError(f"data must have shape (n_rows, n_columns), got {values.shape}")
    if vscale is not None and not (isinstance(vscale, str)):
        raise ValueError(f"vscale must be None or a string, got {vscale!r}")
    if vscale is None and np.iscomplexobj(values):
        raise TypeError("data must be real; take amplitude_to_db(C) or abs(C) of a complex CQT, "
                        "or pass vscale='dBFS' or vscale='phase'")
    values, family = _scaled(values, vscale, top_db)
    x_kind = _axis_type(x_axis, "x_axis")
    y_kind = _axis_type(y_axis, "y_axis")
    rate, hop = _check_sr(sr), _check_int(hop_length, "hop_length", 1)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    if n_fft is not None:
        n_fft = _check_int(n_fft, "n_fft", 1)
    shift = float(tuning)
    if not math.isfinite(shift):
        raise ValueError(f"tuning must be a finite number, got {tuning!r}")
    low = _effective_fmin(fmin) * 2.0 ** (shift / bins_per_octave)
    _check_mesh_keywords(kwargs)
    n_rows, n_columns = values.shape
    geometry = dict(sr=rate, hop=hop, fmin=low, bins_per_octave=bins_per_octave, n_fft=n_fft,
                    intervals=intervals)
    labels: dict[str, Any] = {"key": key, "unicode": bool(unicode)}
    if "chroma" in (x_kind, y_kind) or x_kind in ("cqt_note", "vqt_note", "fft_note") or y_kind in (
        "cqt_note", "vqt_note", "fft_note"
    ):
        labels["pitch_classes"] = key_to_notes(key, unicode=bool(unicode))
    if "chroma_fjs" in (x_kind, y_kind):
        n = n_rows if y_kind == "chroma_fjs" else n_columns
        ratios = _interval_ratios(intervals, bins_per_octave, n)
        base = _fifths_of(unison or "C", "unison")
        labels["fjs"] = [_fjs_name(float(r), base, bool(unicode)) for r in ratios]

    def edges(kind: str, n: int, coords: npt.ArrayLike | None, name: str) -> np.ndarray:
        if coords is not None:
            return _given_edges(coords, n, name)
        return _edges(kind, n, geometry)

    x_edges = edges(x_kind, n_columns, x_coords, "x_coords")
    y_edges = edges(y_kind, n_rows, y_coords, "y_coords")
    if ax is None:
        ax = _current_axes()
    if "cmap" not in kwargs:
        if family == "cyclic":
            kwargs["cmap"] = cmap_cyclic
        elif family == "seq":
            kwargs["cmap"] = cmap_seq
        else:
            kwargs["cmap"] = _infer_cmap(values, cmap_seq, cmap_bool, cmap_div, float(div_thresh))
    kwargs.setdefault("rasterized", True)
    mesh = ax.pcolormesh(x_edges, y_edges, values, shading="flat", **kwargs)
    _decorate(ax, "x", x_kind, x_edges, n_columns, labels)
    _decorate(ax, "y", y_kind, y_edges, n_rows, labels)
    if auto_aspect and x_kind == y_kind and x_kind != "none":
        ax.set_aspect("equal")
    return mesh


def cqtshow(
    C: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    x_axis: str | None = "time",
    y_axis: str | None = "cqt_note",
    top_db: float | None = 80.0,
    ax: Axes | None = None,
    **kwargs: Any,
) -> QuadMesh:
    """Draws a constant-Q transform (complex or magnitude) in dB below its peak.

    :func:`specshow` of ``amplitude_to_db(C, top_db=top_db)`` on a note axis (``y_axis=
    'cqt_hz'`` labels it in Hz) against time, with the ``magma`` colour map.

    Parameters
    ----------
    C : array_like, shape (n_bins, n_frames)
        The output of :func:`velmorand.cqt` or :func:`velmorand.cqt_magnitude` of one signal.
    sr, hop_length, fmin, bins_per_octave
        The analysis parameters ``C`` was computed with.
    x_axis, y_axis : str or None
        As for :func:`specshow`.
    top_db : float or None, default 80.0
        Range shown below the peak.
    ax : matplotlib.axes.Axes or None
        Axes to draw into; None draws into pyplot's current axes.
    **kwargs
        Passed to :func:`specshow` and on to ``Axes.pcolormesh``.

    Returns
    -------
    matplotlib.collections.QuadMesh
    """
    values = np.asarray(C)
    if values.ndim != 2:
        raise ValueError(f"C must have shape (n_bins, n_frames), got {values.shape}")
    kwargs.setdefault("cmap", "magma")
    kwargs.setdefault("unicode", False)  # note names as PITCH_CLASSES spells them
    return specshow(
        amplitude_to_db(values, top_db=top_db),
        x_axis=x_axis,
        y_axis=y_axis,
        sr=sr,
        hop_length=hop_length,
        fmin=fmin,
        bins_per_octave=bins_per_octave,
        ax=ax,
        **kwargs,
    )


def chromashow(
    chroma: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    x_axis: str | None = "time",
    ax: Axes | None = None,
    **kwargs: Any,
) -> QuadMesh:
    """Draws a chromagram: pitch classes upwards from C, time across, values 0 to 1.

    Parameters
    ----------
    chroma : array_like, shape (n_chroma, n_frames)
        The output of :func:`velmorand.chroma_cqt` of one signal.
    sr, hop_length
        The analysis parameters ``chroma`` was computed with.
    x_axis : str or None, default 'time'
        As for :func:`specshow`.
    ax : matplotlib.axes.Axes or None
        Axes to draw into; None draws into pyplot's current axes.
    **kwargs
        Passed to :func:`specshow` and on to ``Axes.pcolormesh``; by default ``cmap`` is
        ``viridis`` with ``vmin=0`` and ``vmax=1``.

    Returns
    -------
    matplotlib.collections.QuadMesh
    """
    values = np.asarray(chroma, dtype=np.float32)
    if values.ndim != 2:
        raise ValueError(f"chroma must have shape (n_chroma, n_frames), got {values.shape}")
    kwargs.setdefault("cmap", "viridis")
    kwargs.setdefault("unicode", False)  # pitch classes as PITCH_CLASSES spells them
    if "norm" not in kwargs:
        kwargs.setdefault("vmin", 0.0)
        kwargs.setdefault("vmax", 1.0)
    return specshow(
        values, x_axis=x_axis, y_axis="chroma", sr=sr, hop_length=hop_length, ax=ax, **kwargs
    )


def draw_cqt(
    ax: Axes,
    C: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    top_db: float = 80.0,
    colorbar: bool = True,
) -> QuadMesh:
    """:func:`cqtshow` of ``C`` on ``ax`` with a colour bar in dB; returns the QuadMesh."""
    mesh = cqtshow(
        C, sr=sr, hop_length=hop_length, fmin=fmin, bins_per_octave=bins_per_octave,
        top_db=top_db, ax=ax,
    )
    if colorbar:
        ax.figure.colorbar(mesh, ax=ax, format="%+.0f dB")
    return mesh


def draw_chroma(
    ax: Axes,
    chroma: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    colorbar: bool = True,
) -> QuadMesh:
    """:func:`chromashow` of ``chroma`` on ``ax`` with a colour bar; returns the QuadMesh."""
    mesh = chromashow(chroma, sr=sr, hop_length=hop_length, ax=ax)
    if colorbar:
        ax.figure.colorbar(mesh, ax=ax)
    return mesh


def cqt_figure(
    C: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    title: str | None = None,
    figsize: tuple[float, float] = (8.0, 4.0),
) -> Figure:
    """A new figure (Agg canvas, no pyplot) holding :func:`draw_cqt` of ``C``."""
    figure, (ax,) = new_figure(figsize)
    draw_cqt(ax, C, sr=sr, hop_length=hop_length, fmin=fmin, bins_per_octave=bins_per_octave)
    if title:
        ax.set_title(title)
    return figure


def chroma_figure(
    chroma: npt.ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    title: str | None = None,
    figsize: tuple[float, float] = (8.0, 3.0),
) -> Figure:
    """A new figure (Agg canvas, no pyplot) holding :func:`draw_chroma` of ``chroma``."""
    figure, (ax,) = new_figure(figsize)
    draw_chroma(ax, chroma, sr=sr, hop_length=hop_length)
    if title:
        ax.set_title(title)
    return figure


def save_figure(figure: Figure, path: str | os.PathLike[str], *, dpi: float = 100) -> None:
    """Writes ``figure`` as a PNG of exactly figsize * dpi pixels (no tight cropping)."""
    figure.savefig(os.fspath(path), dpi=dpi, format="png")

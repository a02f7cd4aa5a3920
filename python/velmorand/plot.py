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
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._api import PITCH_CLASSES, _check_int, _check_sr, _effective_fmin, cqt_frequencies

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.collections import QuadMesh
    from matplotlib.figure import Figure

__all__ = [
    "AXIS_TYPES",
    "amplitude_to_db",
    "chroma_figure",
    "chromashow",
    "cqt_figure",
    "cqtshow",
    "draw_chroma",
    "draw_cqt",
    "new_figure",
    "note_name",
    "save_figure",
    "specshow",
]

#: The values ``x_axis`` and ``y_axis`` of :func:`specshow` take, with the quantity each shows.
AXIS_TYPES = {
    "time": "seconds (frame t centred on t * hop_length / sr)",
    "s": "seconds, as 'time'",
    "ms": "milliseconds",
    "frames": "frame index",
    "cqt_hz": "CQT bin centre frequencies in Hz, on a logarithmic scale",
    "cqt_note": "CQT bin centre frequencies, logarithmic, the C of each octave named",
    "chroma": "pitch classes from C upwards",
    "none": "row or column index, no ticks or label",
}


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
    if not isinstance(value, str) or value not in AXIS_TYPES:
        known = ", ".join(repr(k) for k in AXIS_TYPES)
        raise ValueError(f"{name} must be None, 'off' or one of {known}; got {value!r}")
    return value


def _edges(kind: str, n: int, sr: float, hop: int, fmin: float, bins_per_octave: int) -> np.ndarray:
    index = np.arange(n + 1) - 0.5
    if kind in ("time", "s"):
        return index * hop / sr
    if kind == "ms":
        return index * (1000.0 * hop / sr)
    if kind in ("cqt_hz", "cqt_note"):
        half_bin = math.exp2(-0.5 / bins_per_octave)
        return cqt_frequencies(n + 1, fmin=fmin * half_bin, bins_per_octave=bins_per_octave)
    return index  # frames, chroma, none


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


def _note_ticks(low: float, high: float) -> tuple[list[float], list[str]]:
    # Every C in range; a range narrower than two octaves gets every semitone instead.
    first = math.ceil(69 + 12 * math.log2(low / 440.0))
    last = math.floor(69 + 12 * math.log2(high / 440.0))
    notes = [m for m in range(first, last + 1) if m % 12 == 0]
    if len(notes) < 2:
        notes = list(range(first, last + 1))
    return [440.0 * 2.0 ** ((m - 69) / 12) for m in notes], [note_name(m) for m in notes]


def _decorate(ax: Axes, which: str, kind: str, edges: np.ndarray, n: int) -> None:
    from matplotlib import ticker

    axis = ax.xaxis if which == "x" else ax.yaxis
    set_scale = ax.set_xscale if which == "x" else ax.set_yscale
    set_lim = ax.set_xlim if which == "x" else ax.set_ylim
    set_label = ax.set_xlabel if which == "x" else ax.set_ylabel
    if kind in ("cqt_hz", "cqt_note"):
        set_scale("log")
    set_lim(edges[0], edges[-1])
    if kind in ("time", "s"):
        set_label("time (s)")
    elif kind == "ms":
        set_label("time (ms)")
    elif kind == "frames":
        set_label("frame")
        axis.set_major_locator(ticker.MaxNLocator(integer=True))
    elif kind == "cqt_hz":
        axis.set_major_locator(ticker.LogLocator(base=2.0))
        axis.set_major_formatter(ticker.FuncFormatter(lambda f, _: f"{f:g}"))
        axis.set_minor_locator(ticker.NullLocator())
        set_label("frequency (Hz)")
    elif kind == "cqt_note":
        positions, labels = _note_ticks(edges[0], edges[-1])
        axis.set_major_locator(ticker.FixedLocator(positions))
        axis.set_major_formatter(ticker.FixedFormatter(labels))
        axis.set_minor_locator(ticker.NullLocator())
        set_label("note")
    elif kind == "chroma":
        if n % 12 == 0:
            step = n // 12
            axis.set_major_locator(ticker.FixedLocator(range(0, n, step)))
            axis.set_major_formatter(ticker.FixedFormatter(PITCH_CLASSES))
        else:
            axis.set_major_locator(ticker.FixedLocator(range(n)))
        set_label("pitch class")
    else:
        axis.set_major_locator(ticker.NullLocator())
        axis.set_minor_locator(ticker.NullLocator())
        set_label("")


def _infer_cmap(values: np.ndarray) -> str:
    # As librosa: grey for masks, a diverging map around 0 for signed data, else sequential.
    if values.dtype == np.bool_:
        return "gray_r"
    finite = values[np.isfinite(values)]
    if finite.size and finite.min() < 0.0 < finite.max():
        return "coolwarm"
    return "magma"


def _current_axes() -> Axes:
    _matplotlib()
    import matplotlib.pyplot as plt

    return plt.gca()


def specshow(
    data: npt.ArrayLike,
    *,
    x_coords: npt.ArrayLike | None = None,
    y_coords: npt.ArrayLike | None = None,
    x_axis: str | None = None,
    y_axis: str | None = None,
    sr: float = 22050,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    ax: Axes | None = None,
    **kwargs: Any,
) -> QuadMesh:
    """Draws a matrix (a CQT in dB, a chromagram, ...) as a grid of cells on an axes.

    Named and used as ``librosa.display.specshow``: rows run up the vertical axis and columns
    across, ``x_axis`` and ``y_axis`` say what they are, and the artist comes back for a
    colour bar (``plt.colorbar(img)`` or ``fig.colorbar(img, ax=ax, format="%+2.0f dB")``).

    Parameters
    ----------
    data : array_like, shape (n_rows, n_columns)
        Real values to show (take ``amplitude_to_db`` or ``abs`` of a complex CQT first).
    x_coords, y_coords : array_like or None
        Positions of the columns (rows) as ``n`` centres or ``n + 1`` cell edges; they
        replace those implied by ``x_axis`` (``y_axis``), whose labels are kept.
    x_axis, y_axis : str or None
        What the columns (rows) are, one of :data:`AXIS_TYPES`: ``'time'`` or ``'s'``
        (seconds), ``'ms'``, ``'frames'``, ``'cqt_hz'`` (log frequency labelled in Hz),
        ``'cqt_note'`` (log frequency labelled by note names), ``'chroma'`` (pitch classes
        from C), or None / ``'none'`` / ``'off'`` for bare indices without decoration.
    sr : float, default 22050
        Sample rate, for time axes.
    hop_length : int, default 512
        Samples between frames, for time axes.
    fmin : float or None, default None
        Centre of the lowest CQT bin in Hz for ``'cqt_hz'`` and ``'cqt_note'``; None or a
        value not above 0 selects C1, as for :func:`velmorand.cqt`.
    bins_per_octave : int, default 12
        CQT bins per octave, for ``'cqt_hz'`` and ``'cqt_note'``.
    ax : matplotlib.axes.Axes or None
        Axes to draw into; None draws into pyplot's current axes (``plt.gca()``).
    **kwargs
        Passed to ``Axes.pcolormesh`` (``cmap``, ``vmin``, ``vmax``, ``norm``, ...). Without
        ``cmap`` the map is chosen from the data as librosa does: ``gray_r`` for booleans,
        ``coolwarm`` when values lie on both sides of 0, ``magma`` otherwise.

    Returns
    -------
    matplotlib.collections.QuadMesh
        The drawn cells.

    Raises
    ------
    ValueError
        If ``data`` is not two-dimensional, an axis type is unknown, or coordinates do not
        fit the data.
    TypeError
        If ``data`` is complex, or ``sr``, ``hop_length`` or ``bins_per_octave`` has the
        wrong type.

    Notes
    -----
    A frame's cell is centred on its time: frame ``t`` (centred on sample
    ``t * hop_length``, as in every velmorand transform) spans ``(t - 1/2)`` to
    ``(t + 1/2)`` hops. A CQT bin's cell spans half a bin either side of its centre
    frequency on the logarithmic scale, so a tone's row sits on its note's tick. The
    ``'time'`` axis is labelled in plain seconds; librosa's other axis types (``'hz'``,
    ``'mel'``, ``'tempo'``, ...) have no counterpart among velmorand's features.

    Examples
    --------
    >>> import matplotlib.pyplot as plt, numpy as np, velmorand
    >>> from velmorand import plot
    >>> y = np.sin(2 * np.pi * 440.0 * np.arange(22050) / 22050)
    >>> db = plot.amplitude_to_db(velmorand.cqt_magnitude(y))
    >>> fig, ax = plt.subplots()
    >>> img = plot.specshow(db, x_axis="time", y_axis="cqt_note", ax=ax)
    >>> cbar = fig.colorbar(img, ax=ax, format="%+2.0f dB")
    """
    values = np.asarray(data)
    if values.ndim != 2:
        raise ValueError(f"data must have shape (n_rows, n_columns), got {values.shape}")
    if np.iscomplexobj(values):
        raise TypeError("data must be real; take amplitude_to_db(C) or abs(C) of a complex CQT")
    x_kind = _axis_type(x_axis, "x_axis")
    y_kind = _axis_type(y_axis, "y_axis")
    rate, hop = _check_sr(sr), _check_int(hop_length, "hop_length", 1)
    low = _effective_fmin(fmin)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    n_rows, n_columns = values.shape

    def edges(kind: str, n: int, coords: npt.ArrayLike | None, name: str) -> np.ndarray:
        if coords is not None:
            return _given_edges(coords, n, name)
        return _edges(kind, n, rate, hop, low, bins_per_octave)

    x_edges = edges(x_kind, n_columns, x_coords, "x_coords")
    y_edges = edges(y_kind, n_rows, y_coords, "y_coords")
    if ax is None:
        ax = _current_axes()
    kwargs.setdefault("cmap", _infer_cmap(values))
    kwargs.setdefault("rasterized", True)
    mesh = ax.pcolormesh(x_edges, y_edges, values, shading="flat", **kwargs)
    _decorate(ax, "x", x_kind, x_edges, n_columns)
    _decorate(ax, "y", y_kind, y_edges, n_rows)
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

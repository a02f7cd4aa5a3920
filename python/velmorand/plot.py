"""Pictures of constant-Q transforms and chromagrams with matplotlib (the optional extra
velmorand[plot]). Figures are drawn on the Agg canvas without pyplot, so importing this module
changes no global matplotlib state and works on machines without a display."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._api import PITCH_CLASSES, _check_int, _check_sr, _effective_fmin, cqt_frequencies

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = [
    "amplitude_to_db",
    "draw_chroma",
    "draw_cqt",
    "chroma_figure",
    "cqt_figure",
    "note_name",
    "save_figure",
]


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
    """A figure on the Agg canvas with ``n_rows`` axes stacked vertically."""
    _, Figure, FigureCanvasAgg = _matplotlib()
    figure = Figure(figsize=figsize, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(n_rows, 1, squeeze=False)[:, 0]
    return figure, list(axes)


def note_name(midi: int) -> str:
    """Scientific pitch name of a MIDI note number: 60 is ``C4``, 69 is ``A4``."""
    return f"{PITCH_CLASSES[midi % 12]}{midi // 12 - 1}"


def amplitude_to_db(
    magnitude: npt.ArrayLike, *, top_db: float = 80.0, amin: float = 1e-10
) -> np.ndarray:
    """Decibels relative to the largest value, floored ``top_db`` below it."""
    level = np.abs(np.asarray(magnitude)).astype(np.float64)
    ref = max(float(level.max(initial=0.0)), amin)
    db = 20.0 * np.log10(np.maximum(level, amin) / ref)
    return np.maximum(db, -float(top_db))


def _frame_edges(n_frames: int, sr: float, hop_length: int) -> np.ndarray:
    # Frame t is centred on t * hop, so its cell runs from (t - 1/2) to (t + 1/2) hops.
    return (np.arange(n_frames + 1) - 0.5) * hop_length / sr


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
) -> Any:
    """Draws a constant-Q transform (complex or magnitude) in dB on ``ax``.

    The vertical axis is logarithmic in frequency with the C of every octave labelled by its
    note name; the horizontal axis is time in seconds. Returns the QuadMesh.
    """
    values = np.asarray(C)
    if values.ndim != 2:
        raise ValueError(f"C must have shape (n_bins, n_frames), got {values.shape}")
    rate, hop = _check_sr(sr), _check_int(hop_length, "hop_length", 1)
    fmin = _effective_fmin(fmin)
    bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
    n_bins, n_frames = values.shape
    half_bin = math.exp2(-0.5 / bins_per_octave)
    freq_edges = cqt_frequencies(n_bins + 1, fmin=fmin * half_bin, bins_per_octave=bins_per_octave)
    mesh = ax.pcolormesh(
        _frame_edges(n_frames, rate, hop),
        freq_edges,
        amplitude_to_db(values, top_db=top_db),
        cmap="magma",
        shading="flat",
        rasterized=True,
    )
    ax.set_yscale("log")
    low, high = freq_edges[0], freq_edges[-1]
    # Label every C in range; a range narrower than two octaves gets every semitone instead.
    first = math.ceil(69 + 12 * math.log2(low / 440.0))
    last = math.floor(69 + 12 * math.log2(high / 440.0))
    notes = [m for m in range(first, last + 1) if m % 12 == 0]
    if len(notes) < 2:
        notes = list(range(first, last + 1))
    ax.set_yticks([440.0 * 2.0 ** ((m - 69) / 12) for m in notes], [note_name(m) for m in notes])
    ax.minorticks_off()
    ax.set_ylim(low, high)
    ax.set_ylabel("note")
    ax.set_xlabel("time (s)")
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
) -> Any:
    """Draws a chromagram on ``ax``: pitch classes upwards from C, time in seconds across.
    Returns the QuadMesh."""
    values = np.asarray(chroma, dtype=np.float32)
    if values.ndim != 2:
        raise ValueError(f"chroma must have shape (n_chroma, n_frames), got {values.shape}")
    rate, hop = _check_sr(sr), _check_int(hop_length, "hop_length", 1)
    n_chroma, n_frames = values.shape
    mesh = ax.pcolormesh(
        _frame_edges(n_frames, rate, hop),
        np.arange(n_chroma + 1) - 0.5,
        values,
        cmap="viridis",
        vmin=0.0,
        vmax=1.0,
        shading="flat",
        rasterized=True,
    )
    if n_chroma % 12 == 0:
        step = n_chroma // 12
        ax.set_yticks(range(0, n_chroma, step), PITCH_CLASSES)
    else:
        ax.set_yticks(range(n_chroma))
    ax.set_ylabel("pitch class")
    ax.set_xlabel("time (s)")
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
    """A new figure holding :func:`draw_cqt` of ``C``."""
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
    """A new figure holding :func:`draw_chroma` of ``chroma``."""
    figure, (ax,) = new_figure(figsize)
    draw_chroma(ax, chroma, sr=sr, hop_length=hop_length)
    if title:
        ax.set_title(title)
    return figure


def save_figure(figure: Figure, path: str | os.PathLike[str], *, dpi: float = 100) -> None:
    """Writes ``figure`` as a PNG of exactly figsize * dpi pixels (no tight cropping)."""
    figure.savefig(os.fspath(path), dpi=dpi, format="png")

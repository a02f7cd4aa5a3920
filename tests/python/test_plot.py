"""Plots: PNG files of the size asked for, note- and pitch-class-labelled axes, the demo's
figure, and a clear error without matplotlib."""

import struct
import sys

import numpy as np
import pytest

import velmorand
from _fixtures.audio import chord
from velmorand import plot
from velmorand.cli import main

SR = 22050


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.fixture(scope="module")
def signal():
    return chord([60, 64, 67], SR, 1.0)


@pytest.mark.parametrize(("figsize", "dpi"), [((6.0, 3.0), 100), ((4.0, 4.0), 50)])
def test_figures_are_written_as_pngs_of_the_requested_size(tmp_path, signal, figsize, dpi):
    C = velmorand.cqt(signal)
    path = tmp_path / "cqt.png"
    plot.save_figure(plot.cqt_figure(C, figsize=figsize), path, dpi=dpi)
    assert png_size(path) == (figsize[0] * dpi, figsize[1] * dpi)

    path = tmp_path / "chroma.png"
    plot.save_figure(plot.chroma_figure(velmorand.chroma_cqt(signal), figsize=figsize), path, dpi=dpi)
    assert png_size(path) == (figsize[0] * dpi, figsize[1] * dpi)


def test_cqt_axes_carry_note_names_and_seconds(signal):
    figure = plot.cqt_figure(velmorand.cqt_magnitude(signal))
    ax = figure.axes[0]
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels == [f"C{octave}" for octave in range(1, 8)]
    # The C ticks sit on the C bins' centre frequencies.
    np.testing.assert_allclose(ax.get_yticks(), velmorand.cqt_frequencies(84)[::12], rtol=1e-9)
    low, high = ax.get_xlim()
    assert low == pytest.approx(-0.5 * 512 / SR) and high == pytest.approx(43.5 * 512 / SR)


def test_a_narrow_range_is_labelled_by_semitones():
    figure = plot.cqt_figure(np.ones((10, 5)), fmin=440.0, bins_per_octave=12)
    labels = [t.get_text() for t in figure.axes[0].get_yticklabels()]
    assert labels == ["A4", "A#4", "B4", "C5", "C#5", "D5", "D#5", "E5", "F5", "F#5"]


def test_chroma_axis_carries_pitch_classes(signal):
    figure = plot.chroma_figure(velmorand.chroma_cqt(signal))
    labels = [t.get_text() for t in figure.axes[0].get_yticklabels()]
    assert labels == list(velmorand.PITCH_CLASSES)
    figure = plot.chroma_figure(velmorand.chroma_cqt(signal, n_chroma=24, bins_per_octave=48))
    assert [t.get_text() for t in figure.axes[0].get_yticklabels()] == list(velmorand.PITCH_CLASSES)


def test_decibels_are_relative_to_the_peak_and_floored():
    db = plot.amplitude_to_db(np.array([[10.0, 1.0, 1e-9, 0.0]]), top_db=60.0)
    np.testing.assert_allclose(db, [[0.0, -20.0, -60.0, -60.0]])


def test_plotting_refuses_wrong_shapes():
    with pytest.raises(ValueError, match="n_bins, n_frames"):
        plot.cqt_figure(np.zeros(10))
    with pytest.raises(ValueError, match="n_chroma, n_frames"):
        plot.chroma_figure(np.zeros((2, 3, 4)))


def test_without_matplotlib_the_error_names_the_extra(monkeypatch, signal):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes 'import matplotlib' fail
    with pytest.raises(ImportError, match=r"velmorand\[plot\]"):
        plot.cqt_figure(velmorand.cqt(signal))


def test_demo_plot(tmp_path, capsys):
    path = tmp_path / "docs" / "demo.png"
    assert main(["demo", "--plot", str(path)]) == 0
    assert f"wrote the plot to {path}" in capsys.readouterr().out
    assert png_size(path) == (640, 480)

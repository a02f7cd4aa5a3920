"""Plots: PNG files of the size asked for, note- and pitch-class-labelled axes, the demo's
figure, and a clear error without matplotlib."""

import sys

import numpy as np
import pytest

import velmorand
from _fixtures.audio import chord
from velmorand import plot
from velmorand.cli import main

SR = 22050


def png_size(path):
    from PIL import Image  # matplotlib's own dependency

    with Image.open(path) as image:
        assert image.format == "PNG"
        return image.size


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


# ---------------------------------------------------------------------------------------------
# specshow and its CQT / chroma forms: drawing into the caller's axes, as librosa.display does.

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import QuadMesh  # noqa: E402


@pytest.fixture
def pyplot_axes():
    figure, ax = plt.subplots()
    yield figure, ax
    plt.close(figure)


HOP_SECONDS = 512 / SR


@pytest.mark.parametrize(
    ("kind", "label", "low", "high"),
    [
        ("time", "time (s)", -0.5 * HOP_SECONDS, 9.5 * HOP_SECONDS),
        ("s", "time (s)", -0.5 * HOP_SECONDS, 9.5 * HOP_SECONDS),
        ("ms", "time (ms)", -500 * HOP_SECONDS, 9500 * HOP_SECONDS),
        ("frames", "frame", -0.5, 9.5),
        ("none", "", -0.5, 9.5),
        (None, "", -0.5, 9.5),
    ],
)
def test_time_axes_span_half_a_frame_either_side(pyplot_axes, kind, label, low, high):
    _, ax = pyplot_axes
    img = plot.specshow(np.ones((3, 10)), x_axis=kind, ax=ax)
    assert ax.get_xlabel() == label
    assert ax.get_xlim() == pytest.approx((low, high), rel=1e-12)
    if kind in ("none", None):
        assert list(ax.get_xticks()) == []
    np.testing.assert_allclose(img.get_coordinates()[0, :, 0], np.linspace(low, high, 11), rtol=1e-12)


def test_specshow_draws_into_the_given_axes_and_returns_the_mesh(pyplot_axes):
    figure, ax = pyplot_axes
    other = figure.add_subplot(2, 1, 2)
    data = np.arange(12.0).reshape(3, 4)
    img = plot.specshow(data, ax=other)
    assert isinstance(img, QuadMesh)
    assert img.axes is other and img in other.collections
    assert len(ax.collections) == 0
    np.testing.assert_array_equal(img.get_array().reshape(3, 4), data)
    assert img.get_cmap().name == "magma"


def test_specshow_without_ax_uses_pyplots_current_axes(pyplot_axes):
    _, ax = pyplot_axes
    img = plot.specshow(np.ones((2, 2)))
    assert img.axes is ax


@pytest.mark.parametrize(
    ("data", "cmap"),
    [(np.array([[True, False]]), "gray_r"), (np.array([[-1.0, 2.0]]), "coolwarm"), (np.array([[-80.0, 0.0]]), "magma")],
)
def test_the_colour_map_follows_the_data(pyplot_axes, data, cmap):
    assert plot.specshow(data, ax=pyplot_axes[1]).get_cmap().name == cmap
    assert plot.specshow(data, ax=pyplot_axes[1], cmap="plasma").get_cmap().name == "plasma"


def test_cqt_axes_in_notes_and_hz(pyplot_axes, signal):
    _, ax = pyplot_axes
    C = velmorand.cqt(signal)
    plot.cqtshow(C, ax=ax)
    assert ax.get_yscale() == "log" and ax.get_ylabel() == "note"
    assert [t.get_text() for t in ax.get_yticklabels()] == [f"C{o}" for o in range(1, 8)]
    assert ax.get_ylim() == pytest.approx(
        (velmorand.DEFAULT_FMIN * 2 ** (-1 / 24), velmorand.cqt_frequencies(84)[-1] * 2 ** (1 / 24))
    )

    _, ax = plt.subplots()
    plot.cqtshow(C, y_axis="cqt_hz", ax=ax)
    assert ax.get_ylabel() == "frequency (Hz)"
    ticks = [t for t in ax.get_yticks() if ax.get_ylim()[0] <= t <= ax.get_ylim()[1]]
    assert ticks == [2.0**k for k in range(5, 12)]
    ax.figure.canvas.draw()
    assert [t.get_text() for t in ax.get_yticklabels() if t.get_position()[1] in ticks][:2] == ["32", "64"]
    plt.close(ax.figure)


def test_cqt_is_shown_in_db_below_its_peak_and_takes_a_colorbar(pyplot_axes, signal):
    figure, ax = pyplot_axes
    C = velmorand.cqt(signal)
    img = plot.cqtshow(C, ax=ax, top_db=60.0)
    shown = img.get_array().reshape(C.shape)
    np.testing.assert_allclose(shown, plot.amplitude_to_db(C, top_db=60.0))
    assert shown.max() == 0.0 and shown.min() == -60.0
    bar = figure.colorbar(img, ax=ax, format="%+2.0f dB")
    assert bar.mappable is img
    assert bar.ax.get_ylim() == pytest.approx((-60.0, 0.0))
    pyplot_bar = plt.colorbar(img)
    assert pyplot_bar.mappable is img and pyplot_bar.ax in figure.axes


def test_chroma_is_shown_from_0_to_1_on_pitch_classes(pyplot_axes, signal):
    _, ax = pyplot_axes
    chroma = velmorand.chroma_cqt(signal)
    img = plot.chromashow(chroma, ax=ax, x_axis="frames")
    assert img.get_clim() == (0.0, 1.0) and img.get_cmap().name == "viridis"
    assert [t.get_text() for t in ax.get_yticklabels()] == list(velmorand.PITCH_CLASSES)
    assert ax.get_ylabel() == "pitch class" and ax.get_xlabel() == "frame"
    # The loudest class of the C major chord's frames: C, E or G rows light up at 1.
    assert set(np.argmax(chroma, axis=0)) <= {0, 4, 7}


def test_given_coordinates_replace_the_implied_ones(pyplot_axes):
    _, ax = pyplot_axes
    beat_times = np.array([0.0, 0.5, 1.5, 2.0])
    img = plot.specshow(np.ones((12, 4)), x_coords=beat_times, x_axis="time", y_axis="chroma", ax=ax)
    np.testing.assert_allclose(img.get_coordinates()[0, :, 0], [-0.25, 0.25, 1.0, 1.75, 2.25])
    edges = np.array([0.0, 1.0, 3.0, 4.0, 8.0])
    img = plot.specshow(np.ones((12, 4)), x_coords=edges, ax=ax)
    np.testing.assert_allclose(img.get_coordinates()[0, :, 0], edges)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda ax: plot.specshow(np.ones(3), ax=ax), ValueError, "data must have shape"),
        (lambda ax: plot.specshow(np.ones((2, 2)), y_axis="mel", ax=ax), ValueError, "y_axis must be"),
        (lambda ax: plot.specshow(np.ones((2, 2)), x_axis=3, ax=ax), ValueError, "x_axis must be"),
        (lambda ax: plot.specshow(np.ones((2, 2), complex), ax=ax), TypeError, "must be real"),
        (lambda ax: plot.specshow(np.ones((2, 2)), x_coords=[1, 2, 3, 4], ax=ax), ValueError, "x_coords"),
        (lambda ax: plot.specshow(np.ones((2, 2)), sr=0, ax=ax), ValueError, "sr"),
        (lambda ax: plot.cqtshow(np.ones((2, 2)), hop_length=1.5, ax=ax), TypeError, "hop_length"),
        (lambda ax: plot.amplitude_to_db(np.ones(2), top_db=-1), ValueError, "top_db"),
    ],
)
def test_bad_arguments_name_the_parameter(pyplot_axes, call, error, match):
    with pytest.raises(error, match=match):
        call(pyplot_axes[1])


@pytest.mark.parametrize(
    ("ref", "top_db", "expected"),
    [
        (1.0, None, [20.0, 0.0, -180.0]),
        (1.0, 100.0, [20.0, 0.0, -80.0]),
        (np.max, 40.0, [0.0, -20.0, -40.0]),
        (lambda s: 0.1, None, [40.0, 20.0, -160.0]),
    ],
)
def test_decibel_reference_and_floor(ref, top_db, expected):
    np.testing.assert_allclose(
        plot.amplitude_to_db(np.array([10.0, -1.0, 1e-9]), ref=ref, top_db=top_db), expected
    )


# ---------------------------------------------------------------------------------------------
# specshow as librosa 1.1 documents it: its parameters, its axis types, vscale, and errors
# that name the parameter instead of surfacing from inside matplotlib.

# librosa 1.1.0's documented signature of librosa.display.specshow.
LIBROSA_SPECSHOW_PARAMETERS = (
    "x_coords y_coords x_axis y_axis vscale sr hop_length n_fft win_length fmin fmax tempo_min "
    "tempo_max tuning bins_per_octave key Sa mela thaat auto_aspect htk unicode intervals unison "
    "top_db cmap_seq cmap_bool cmap_div cmap_cyclic div_thresh ax"
).split()


def test_specshow_takes_every_parameter_of_librosas():
    import inspect

    parameters = inspect.signature(plot.specshow).parameters
    assert [p for p in LIBROSA_SPECSHOW_PARAMETERS if p not in parameters] == []
    assert all(parameters[p].kind is inspect.Parameter.KEYWORD_ONLY for p in LIBROSA_SPECSHOW_PARAMETERS)


FIVE_LIMIT = [1, 16 / 15, 9 / 8, 6 / 5, 5 / 4, 4 / 3, 45 / 32, 3 / 2, 8 / 5, 5 / 3, 9 / 5, 15 / 8]

# (axis, rows, extra parameters, label, scale, first tick labels or None)
AXES = [
    ("time", 4, {}, "time (s)", "linear", None),
    ("m", 4, {}, "time (min)", "linear", None),
    ("h", 4, {}, "time (h)", "linear", None),
    ("cqt_note", 84, {"unicode": False}, "note", "log", ["C1", "C2"]),
    ("cqt_note", 12, {"fmin": "A3", "key": "F:min"}, "note", "log", ["A3", "B♭3", "B3", "C4"]),
    ("vqt_note", 36, {"intervals": FIVE_LIMIT, "fmin": "C2"}, "note", "log", ["C2", "C3"]),
    ("vqt_hz", 36, {"intervals": FIVE_LIMIT}, "frequency (Hz)", "log", None),
    ("linear", 1025, {}, "frequency (Hz)", "linear", None),
    ("log", 1025, {}, "frequency (Hz)", "symlog", None),
    ("fft_note", 1025, {"unicode": False}, "note", "symlog", ["C0", "C1"]),
    ("chroma", 12, {}, "pitch class", "linear", ["C", "C♯", "D", "D♯"]),
    ("chroma", 12, {"key": "Eb:maj", "unicode": False}, "pitch class", "linear", ["C", "Db", "D", "Eb"]),
    ("chroma", 12, {"key": "F:min"}, "pitch class", "linear", ["C", "D♭", "D", "E♭", "E", "F", "G♭"]),
    ("chroma", 12, {"key": "F#:min", "unicode": False}, "pitch class", "linear", ["C", "C#", "D", "D#"]),
    ("chroma_fjs", 12, {"intervals": FIVE_LIMIT}, "pitch class", "linear",
     ["C", "D♭₅", "D", "E♭₅", "E⁵", "F", "F♯⁵", "G", "A♭₅", "A⁵", "B♭₅", "B⁵"]),
    ("chroma_fjs", 4, {"intervals": [1, 5 / 4, 11 / 8, 7 / 4], "unicode": False}, "pitch class", "linear",
     ["C", "E^5", "F^11", "Bb^7"]),
    ("chroma_fjs", 3, {"intervals": [1, 5 / 4, 3 / 2], "unison": "D"}, "pitch class", "linear", ["D", "F♯⁵", "A"]),
    ("tonnetz", 6, {"unicode": False}, "tonnetz", "linear", ["5x", "5y", "m3x", "m3y", "M3x", "M3y"]),
]


@pytest.mark.parametrize(("kind", "rows", "extra", "label", "scale", "ticks"), AXES,
                         ids=[f"{a[0]}-{i}" for i, a in enumerate(AXES)])
def test_each_axis_type_is_drawn_and_labelled(pyplot_axes, kind, rows, extra, label, scale, ticks):
    figure, ax = pyplot_axes
    plot.specshow(np.random.default_rng(0).random((rows, 5)), y_axis=kind, ax=ax, **extra)
    figure.canvas.draw()
    assert ax.get_ylabel() == label and ax.get_yscale() == scale
    if ticks is not None:
        shown = [t.get_text() for t in ax.get_yticklabels()]
        assert shown[: len(ticks)] == ticks


def test_frequency_axes_place_each_bin_where_its_transform_does(pyplot_axes):
    _, ax = pyplot_axes
    # A tuned CQT: every bin moves by the tuning, half a bin either side of its centre.
    img = plot.specshow(np.ones((24, 3)), y_axis="cqt_hz", fmin=110.0, tuning=0.25, ax=ax)
    centres = velmorand.cqt_frequencies(24, fmin=110.0, tuning=0.25)
    edges = img.get_coordinates()[:, 0, 1]
    np.testing.assert_allclose(np.sqrt(edges[1:] * edges[:-1]), centres, rtol=1e-12)
    # A VQT of just intervals: its rows sit on interval_frequencies, cells meeting half way.
    img = plot.specshow(np.ones((24, 3)), y_axis="vqt_hz", fmin=110.0, intervals=FIVE_LIMIT, ax=ax)
    edges = img.get_coordinates()[:, 0, 1]
    centres = velmorand.interval_frequencies(24, fmin=110.0, intervals=FIVE_LIMIT)
    np.testing.assert_allclose(np.sqrt(edges[1:-1] * edges[1:-1]), np.sqrt(centres[1:] * centres[:-1]), rtol=1e-12)
    # FFT rows: bin k at k * sr / n_fft, n_fft inferred from the row count.
    img = plot.specshow(np.ones((513, 3)), y_axis="linear", sr=16000, ax=ax)
    assert ax.get_ylim() == pytest.approx((-0.5 * 16000 / 1024, 512.5 * 16000 / 1024))


def test_the_same_axis_on_both_sides_gives_square_cells(pyplot_axes):
    _, ax = pyplot_axes
    plot.specshow(np.eye(6), x_axis="time", y_axis="time", ax=ax)
    assert ax.get_aspect() == 1.0
    _, other = plt.subplots()
    plot.specshow(np.eye(6), x_axis="time", y_axis="time", auto_aspect=False, ax=other)
    assert other.get_aspect() == "auto"
    plt.close(other.figure)


@pytest.mark.parametrize(
    ("vscale", "expected", "cmap"),
    [
        ("dBFS", lambda C: plot.amplitude_to_db(C, ref=np.max, amin=1e-5, top_db=80.0), "magma"),
        ("dB", lambda C: plot.amplitude_to_db(C, ref=1.0, amin=1e-5, top_db=80.0), "magma"),
        ("dB[0.01]", lambda C: plot.amplitude_to_db(C, ref=0.01, amin=1e-5, top_db=80.0), "magma"),
        ("dB[power]", lambda C: np.maximum(10 * np.log10(np.maximum(np.abs(C), 1e-10)),
                                           (10 * np.log10(np.maximum(np.abs(C), 1e-10))).max() - 80), "magma"),
        ("dBFS[power]", lambda C: np.maximum(10 * np.log10(np.maximum(np.abs(C), 1e-10) / np.abs(C).max()), -80),
         "magma"),
        ("phase", lambda C: np.angle(C), "twilight_shifted"),
        ("phase_unwrap", lambda C: np.unwrap(np.angle(C), axis=-1), None),
    ],
)
def test_vscale_maps_the_values_as_librosa_documents(pyplot_axes, signal, vscale, expected, cmap):
    C = velmorand.cqt(signal)[:, :20]
    img = plot.specshow(C, vscale=vscale, ax=pyplot_axes[1])
    np.testing.assert_allclose(img.get_array().reshape(C.shape), expected(C), rtol=1e-6, atol=1e-6)
    if cmap:
        assert img.get_cmap().name == cmap
    # The colour maps librosa lets a caller choose apply.
    img = plot.specshow(C, vscale=vscale, cmap_seq="inferno", cmap_cyclic="hsv", ax=pyplot_axes[1])
    if cmap:
        assert img.get_cmap().name == ("hsv" if vscale == "phase" else "inferno")


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        # What librosa users pass and velmorand cannot honour: an error naming it.
        ({"vscale": "phase_unwrap_diff"}, ValueError, "vscale"),
        ({"vscale": "dB[loud]"}, ValueError, "vscale"),
        ({"vscale": "dBFS[0.1]"}, ValueError, "vscale"),
        ({"vscale": 3}, ValueError, "vscale"),
        ({"fifths_base": "C"}, TypeError, "'fifths_base'"),
        ({"colour": "red"}, TypeError, "'colour'"),
        ({"y_axis": "chroma_fjs"}, ValueError, "intervals"),
        ({"y_axis": "chroma_fjs", "intervals": [1, 1.5]}, ValueError, "intervals"),
        ({"y_axis": "chroma", "key": "H:maj"}, ValueError, "key"),
        ({"y_axis": "chroma", "key": "C:blues"}, ValueError, "key"),
        ({"y_axis": "chroma_fjs", "intervals": FIVE_LIMIT, "unison": "X"}, ValueError, "unison"),
        ({"y_axis": "cqt_hz", "tuning": float("nan")}, ValueError, "tuning"),
    ] + [({"x_axis": kind}, ValueError, f"x_axis='{kind}'") for kind in plot.UNSUPPORTED_AXIS_TYPES],
    ids=lambda v: repr(v)[:40],
)
def test_what_velmorand_cannot_honour_is_refused_by_name(pyplot_axes, kwargs, error, match):
    data = np.ones((12, 4), dtype=np.complex64) if "vscale" in kwargs else np.ones((12, 4))
    with pytest.raises(error, match=match):
        plot.specshow(data, ax=pyplot_axes[1], **kwargs)
    # Nothing was drawn before the refusal.
    assert len(pyplot_axes[1].collections) == 0

"""The Python API against the compiled engine: the same numbers for the same parameters, the
defaults, shapes of many signals, argument checks, and the frequency and time helpers."""

import math

import _velmorand
import numpy as np
import pytest

import velmorand
from _fixtures.audio import chord, noisy_mix, tone

SR = 22050
C1 = 32.70319566257483


@pytest.fixture(scope="module")
def mix():
    return noisy_mix(SR, 1.3)


# Each case: the API call's keywords and the module's positional arguments after y.
ENGINE_CASES = [
    ("cqt", {}, "cqt_complex", (22050.0, 512, C1, 84, 12)),
    ("cqt_magnitude", {}, "cqt_magnitude", (22050.0, 512, C1, 84, 12)),
    ("chroma_cqt", {}, "chroma_cqt", (22050.0, 512, 36, 7, 12, C1)),
    (
        "cqt",
        dict(sr=44100, hop_length=256, fmin=55.0, n_bins=60, bins_per_octave=24),
        "cqt_complex",
        (44100.0, 256, 55.0, 60, 24),
    ),
    (
        "cqt_magnitude",
        dict(sr=16000, hop_length=441, fmin=100.0, n_bins=40, bins_per_octave=12),
        "cqt_magnitude",
        (16000.0, 441, 100.0, 40, 12),
    ),
    (
        "chroma_cqt",
        dict(sr=44100, hop_length=1024, fmin=55.0, n_chroma=24, n_octaves=5, bins_per_octave=48),
        "chroma_cqt",
        (44100.0, 1024, 48, 5, 24, 55.0),
    ),
]


@pytest.mark.parametrize(("api_name", "kwargs", "module_name", "module_args"), ENGINE_CASES)
def test_api_returns_the_engines_arrays(mix, api_name, kwargs, module_name, module_args):
    sr = kwargs.get("sr", SR)
    y = mix if sr == SR else noisy_mix(sr, 1.3)
    got = getattr(velmorand, api_name)(y, **kwargs)
    expected = getattr(_velmorand, module_name)(y, *module_args)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_result_types(mix):
    assert velmorand.cqt(mix).dtype == np.complex64
    assert velmorand.cqt_magnitude(mix).dtype == np.float32
    assert velmorand.chroma_cqt(mix).dtype == np.float32
    # The magnitude is the modulus of the complex transform (the engine's exact-root contract).
    np.testing.assert_allclose(
        velmorand.cqt_magnitude(mix), np.abs(velmorand.cqt(mix)), rtol=1e-6, atol=1e-12
    )


def test_fmin_none_means_c1(mix):
    for name in ("cqt", "chroma_cqt"):
        function = getattr(velmorand, name)
        np.testing.assert_array_equal(function(mix, fmin=None), function(mix, fmin=C1))
    # ... and a positive fmin does reach the engine.
    assert not np.array_equal(velmorand.cqt(mix, fmin=55.0), velmorand.cqt(mix))


@pytest.mark.parametrize("fmin", [0, 0.0, -5.0, -math.inf])
def test_fmin_not_positive_is_refused_as_librosa_refuses_it(mix, fmin):
    # The engine would read it as C1; librosa 1.1 documents fmin > 0 and raises.
    for name in ("cqt", "vqt", "cqt_magnitude", "pseudo_cqt", "hybrid_cqt"):
        with pytest.raises(ValueError, match="fmin must be"):
            getattr(velmorand, name)(mix, fmin=fmin)


@pytest.mark.parametrize(
    "shape",
    [(3,), (2, 3), (2, 2, 3)],
    ids=["1-D", "2-D", "3-D"],
)
@pytest.mark.parametrize("name", ["cqt", "cqt_magnitude", "chroma_cqt"])
def test_every_leading_index_is_its_own_signal(name, shape):
    # Distinct signals in every slot (tones of different pitch and length of 0.4 s), so a
    # mix-up of rows, a transposition or a flattening of all rows into one signal shows.
    n_samples = 8820
    leading = shape[:-1]
    n_signals = math.prod(leading)
    rows = [tone(110.0 * 1.5**i, SR, 0.4) + tone(70.0 + 13 * i, SR, 0.4, 0.1) for i in range(n_signals)]
    y = np.stack(rows).reshape(leading + (n_samples,))
    # chroma_cqt's default estimates one tuning for all signals, as librosa's does; each row is
    # its own signal at a given tuning.
    options = {"tuning": 0.0} if name == "chroma_cqt" else {}
    function = getattr(velmorand, name)
    got = function(y, **options)
    single = [function(row, **options) for row in rows]
    assert got.shape == leading + single[0].shape
    for index, expected in zip(np.ndindex(*leading), single):
        np.testing.assert_array_equal(got[index], expected)


def test_threads_and_input_layouts_give_identical_arrays(mix):
    signals = np.stack([mix, mix[::-1].copy(), 0.25 * mix, np.roll(mix, 1000)])
    reference = velmorand.cqt(signals, n_jobs=1)
    np.testing.assert_array_equal(velmorand.cqt(signals, n_jobs=4), reference)
    np.testing.assert_array_equal(velmorand.cqt(signals, n_jobs=16), reference)
    # A transposed (non-contiguous) view and float64 input read the same samples.
    np.testing.assert_array_equal(velmorand.cqt(np.ascontiguousarray(signals.T).T), reference)
    np.testing.assert_array_equal(velmorand.cqt(signals.astype(np.float64)), reference)


# Rows of a batch reach the engine in one call, cut into ranges of (signal, frames) as the
# threads and the frame count decide: every row must still be its own whole call, bit for bit.
@pytest.mark.parametrize(("n_signals", "seconds", "hop", "options", "threads"), [
    (5, 1.0, 64, {}, 8),                                       # long rows, cut into ranges
    (3, 1.0, 64, {"pad_mode": "reflect"}, 3),
    (3, 1.0, 64, {"pad_mode": "wrap"}, 8),                     # wrap keeps each row whole
    (2, 1.0, 64, {"dtype": np.complex128}, 4),                 # widened after the batch
    (20, 0.2, 512, {}, 6),                                     # short rows: one range each
    (4, 1.0, 64, {}, 1),                                       # one thread: in order
])
@pytest.mark.parametrize("name", ["cqt", "cqt_magnitude"])
def test_a_batch_is_its_rows_transformed_alone(name, n_signals, seconds, hop, options, threads):
    rng = np.random.default_rng(n_signals)
    y = rng.standard_normal((n_signals, int(SR * seconds))).astype(np.float32)
    function = getattr(velmorand, name)
    if name == "cqt_magnitude" and "dtype" in options:
        options = {"dtype": np.float64}
    previous = velmorand.get_num_threads()
    velmorand.set_num_threads(threads)
    try:
        got = function(y, hop_length=hop, **options)
    finally:
        velmorand.set_num_threads(previous)
    for row, expected_row in zip(got, y):
        expected = function(expected_row, hop_length=hop, **options)
        assert row.dtype == expected.dtype
        np.testing.assert_array_equal(row, expected)


def test_a_batch_with_one_non_finite_row_raises():
    y = np.random.default_rng(1).standard_normal((6, SR)).astype(np.float32)
    y[4, 1000] = np.nan
    with pytest.raises(ValueError, match="y must be finite"):
        velmorand.cqt(y, hop_length=64)


def test_float64_samples_are_narrowed_as_numpy_casts_them():
    # The engine's narrowing, not NumPy's cast, reads float64 signals: both roundings must agree
    # bit for bit at float32's edges, and a strided or multi-dimensional array keeps its shape.
    fmax = float(np.finfo(np.float32).max)
    halfway = float.fromhex("0x1.ffffffp+127")  # between FLT_MAX and 2^128: rounds to infinity
    edges = [fmax, np.nextafter(fmax, np.inf), halfway, np.nextafter(halfway, 0),
             1e39, np.inf, np.nan, 1e-46, 7e-46, 1.4e-45, 2**-149 * 1.5, 0.1, 1 / 3, 0.0]
    values = np.array(edges + [-v for v in edges] + list(np.random.default_rng(3).standard_normal(50) * 1e30))
    grid = np.stack([values, values[::-1]])[:, ::2]
    with np.errstate(over="ignore"):
        expected = grid.astype(np.float32)
    got = velmorand._core.narrow_to_float32(grid)
    assert got.shape == grid.shape and got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_integer_samples_are_taken_at_their_value():
    y = np.round(tone(440.0, SR, 0.5) * 20000).astype(np.int16)
    np.testing.assert_array_equal(
        velmorand.cqt_magnitude(y), velmorand.cqt_magnitude(y.astype(np.float32))
    )


def test_empty_inputs():
    # No samples: one frame of zeros, as the engine defines it.
    assert velmorand.cqt(np.zeros(0)).shape == (84, 1)
    # No signals: an empty batch whose frame count is that of its signals' length.
    empty = velmorand.chroma_cqt(np.zeros((0, 3, 22050)))
    assert empty.shape == (0, 3, 12, 44) and empty.dtype == np.float32


def test_a_chord_leads_its_own_pitch_classes_whatever_fmin():
    y = chord([60, 64, 67], SR, 1.0)  # C4 E4 G4
    # Any fmin on the equal-tempered grid: A1 and E1 start the octaves off C.
    for fmin in (None, 55.0, 41.20344461410875):
        mean = velmorand.chroma_cqt(y, fmin=fmin, n_octaves=6)[:, 10:-10].mean(axis=1)
        leading = {velmorand.PITCH_CLASSES[k] for k in np.argsort(mean)[-3:]}
        assert leading == {"C", "E", "G"}, (fmin, mean)


BAD_CALLS = [
    ("complex samples", dict(y=np.zeros(100, np.complex64)), TypeError, "real floating-point or integer"),
    ("bool samples", dict(y=np.zeros(100, bool)), TypeError, "dtype bool"),
    ("text samples", dict(y=["a", "b"]), TypeError, "dtype <U1"),
    ("scalar", dict(y=1.0), ValueError, "at least one dimension"),
    ("ragged", dict(y=[[1.0, 2.0], [3.0]]), ValueError, "cannot be read as an array"),
    ("NaN sample", dict(y=np.array([0.0, np.nan, 0.0])), ValueError, "finite"),
    ("beyond float32", dict(y=np.array([0.0, 1e300])), ValueError, "finite"),
    ("sr zero", dict(sr=0), ValueError, "sr must be greater than 0"),
    ("sr text", dict(sr="22050"), TypeError, "sr must be a real number"),
    ("sr infinite", dict(sr=math.inf), ValueError, "sr must be finite"),
    ("hop float", dict(hop_length=512.0), TypeError, "hop_length must be an integer"),
    ("hop zero", dict(hop_length=0), ValueError, "hop_length must be at least 1"),
    ("hop beyond 32 bits", dict(hop_length=2**31), ValueError, "hop_length must be at most"),
    ("hop bool", dict(hop_length=True), TypeError, "bool"),
    ("no bins", dict(n_bins=0), ValueError, "n_bins must be at least 1"),
    ("no bins per octave", dict(bins_per_octave=0), ValueError, "bins_per_octave must be at least 1"),
    ("fmin NaN", dict(fmin=math.nan), ValueError, "fmin must be finite"),
    ("fmin list", dict(fmin=[32.7]), TypeError, "fmin must be a real number"),
    ("fmin not a note", dict(fmin="H2"), ValueError, "fmin must be a note name"),
    ("above Nyquist", dict(n_bins=120), ValueError, "Nyquist"),
    ("above Nyquist at a low rate", dict(sr=4000), ValueError, "Nyquist"),
    ("no jobs", dict(n_jobs=0), ValueError, "n_jobs must be at least 1"),
]


@pytest.mark.parametrize(
    ("overrides", "error", "message"),
    [case[1:] for case in BAD_CALLS],
    ids=[case[0] for case in BAD_CALLS],
)
def test_bad_arguments_are_refused_with_a_clear_message(overrides, error, message):
    kwargs = dict(overrides)
    y = kwargs.pop("y", np.zeros(1000, np.float32))
    for function in (velmorand.cqt, velmorand.cqt_magnitude):
        with pytest.raises(error, match=message):
            function(y, **kwargs)


CHROMA_BAD_CALLS = [
    (dict(n_chroma=0), ValueError, "n_chroma must be at least 1"),
    (dict(n_chroma=37), ValueError, r"n_chroma \(37\) must not exceed bins_per_octave \(36\)"),
    (dict(n_octaves=0), ValueError, "n_octaves must be at least 1"),
    (dict(n_octaves=9), ValueError, "Nyquist"),
    (dict(bins_per_octave=1, n_octaves=1, n_chroma=1), ValueError, "between 2 and"),
    (dict(n_chroma=12.0), TypeError, "n_chroma must be an integer"),
    (dict(y=np.zeros((2, 0, 3), np.complex128)), TypeError, "real floating-point"),
]


@pytest.mark.parametrize(("overrides", "error", "message"), CHROMA_BAD_CALLS)
def test_bad_chroma_arguments(overrides, error, message):
    kwargs = dict(overrides)
    y = kwargs.pop("y", np.zeros(1000, np.float32))
    with pytest.raises(error, match=message):
        velmorand.chroma_cqt(y, **kwargs)


def test_numpy_scalars_are_accepted_as_parameters(mix):
    np.testing.assert_array_equal(
        velmorand.cqt(mix, sr=np.float32(22050), hop_length=np.int64(512), n_bins=np.int32(84)),
        velmorand.cqt(mix),
    )


class TestCqtFrequencies:
    def test_default_bank(self):
        freqs = velmorand.cqt_frequencies(84)
        assert freqs.dtype == np.float64 and freqs.shape == (84,)
        assert freqs[0] == C1
        assert freqs[83] == pytest.approx(3951.066410048991, rel=1e-15)
        np.testing.assert_array_equal(velmorand.cqt_frequencies(84, fmin=None), freqs)
        for fmin in (0.0, -1.0):
            with pytest.raises(ValueError, match="fmin must be greater than 0"):
                velmorand.cqt_frequencies(84, fmin=fmin)

    def test_octaves_double(self):
        freqs = velmorand.cqt_frequencies(97, fmin=27.5, bins_per_octave=24)
        np.testing.assert_allclose(freqs[24::24] / freqs[:-24:24], 2.0, rtol=1e-15)
        assert velmorand.cqt_frequencies(0).shape == (0,)

    @pytest.mark.parametrize(
        ("fmin", "bins_per_octave", "n_bins", "bins"),
        [(None, 12, 84, [5, 30, 47, 70]), (55.0, 24, 96, [3, 40, 77]), (80.0, 36, 120, [10, 64, 119])],
    )
    def test_a_tone_at_a_listed_frequency_peaks_in_that_bin(self, fmin, bins_per_octave, n_bins, bins):
        freqs = velmorand.cqt_frequencies(n_bins, fmin=fmin, bins_per_octave=bins_per_octave)
        for k in bins:
            magnitude = velmorand.cqt_magnitude(
                tone(freqs[k], SR, 1.5), fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave
            )
            profile = magnitude[:, 20:-20].mean(axis=1)
            assert int(np.argmax(profile)) == k


@pytest.mark.parametrize(
    ("frames", "sr", "hop_length", "expected"),
    [
        (0, 22050, 512, 0.0),
        ([0, 1, 43], 22050, 512, [0.0, 512 / 22050, 43 * 512 / 22050]),
        (np.arange(3), 44100, 441, [0.0, 0.01, 0.02]),
    ],
)
def test_frames_to_time(frames, sr, hop_length, expected):
    times = velmorand.frames_to_time(frames, sr=sr, hop_length=hop_length)
    assert times.dtype == np.float64
    np.testing.assert_allclose(times, expected, rtol=1e-15)


def test_frame_times_match_the_transform():
    # A 1 s signal at 22050 Hz with hop 512 has 44 frames; the last is centred inside it.
    n_frames = velmorand.cqt(np.zeros(SR)).shape[1]
    times = velmorand.frames_to_time(np.arange(n_frames))
    assert n_frames == 44 and times[-1] < 1.0 < times[-1] + 512 / SR

"""The harmonic CQT against stacked cqt calls, bit for bit, and its refusals."""

import subprocess
import sys

import numpy as np
import pytest

import velmorand

F0 = velmorand.DEFAULT_FMIN


@pytest.fixture(scope="module")
def signals():
    return np.random.default_rng(7).standard_normal((2, 3, 9001)).astype(np.float32)


@pytest.mark.parametrize(
    "case",
    [
        dict(),  # 0.5 .. 5 from C1: early decimation differs between the harmonics
        dict(harmonics=(1, 2, 4), hop_length=441, n_bins=48),  # odd hop: no decimation at all
        dict(harmonics=(0.5, 1.5, 3), hop_length=256, bins_per_octave=24, n_bins=100, tuning=0.3),
        dict(harmonics=(1, 2), fmin="A1", n_bins=40, window=("kaiser", 6.0), norm=2, scale=False),
        dict(harmonics=(2, 3), n_bins=30, dtype=np.complex128, pad_mode="reflect"),
        dict(harmonics=(1, 2, 3), hop_length=32, n_bins=48),  # enough frames to be cut in ranges
        dict(harmonics=(0.5, 1, 3), n_bins=48, pad_mode="wrap", n_jobs=4),  # groups of 4 signals
        # Harmonics a fifth apart: their octaves need other FFT sizes at the stages they share.
        dict(harmonics=(1, 1.5, 2.25), n_bins=36, filter_scale=1.5, pad_mode="edge"),
        dict(harmonics=(1, 2, 4, 8), hop_length=300, n_bins=36),  # two halvings, then an odd hop
    ],
    ids=["default", "odd-hop", "tuned-24", "options", "double-reflect", "ranges", "wrap-groups", "fifths-edge",
         "hop-300"],
)
def test_hcqt_is_stacked_cqt_calls_bit_for_bit(signals, case):
    harmonics = case.pop("harmonics", (0.5, 1, 2, 3, 4, 5))
    fmin = case.pop("fmin", None)
    case.setdefault("n_bins", 60)
    H = velmorand.hcqt(signals, sr=22050, harmonics=harmonics, fmin=fmin, **case)
    base = velmorand.note_to_hz(fmin) if isinstance(fmin, str) else F0
    calls = [velmorand.cqt(signals, sr=22050, fmin=h * base, **case) for h in harmonics]
    n_frames = min(c.shape[-1] for c in calls)
    stacked = np.stack([c[..., :n_frames] for c in calls], axis=-3)
    assert H.shape == (2, 3, len(harmonics), case["n_bins"], n_frames)
    assert H.dtype == stacked.dtype
    np.testing.assert_array_equal(H, stacked)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_every_split_of_the_work_gives_the_stacked_calls(signals, threads):
    # Few threads for many signals: each signal halved and framed for every harmonic by one
    # thread; more threads: the stages in ranges, then the frames in ranges of their own.
    calls = [velmorand.cqt(signals, sr=22050, fmin=h * F0, n_bins=48, hop_length=128) for h in (0.5, 1, 3)]
    n_frames = min(c.shape[-1] for c in calls)
    stacked = np.stack([c[..., :n_frames] for c in calls], axis=-3)
    previous = velmorand.get_num_threads()
    velmorand.set_num_threads(threads)
    try:
        H = velmorand.hcqt(signals, sr=22050, harmonics=(0.5, 1, 3), n_bins=48, hop_length=128)
    finally:
        velmorand.set_num_threads(previous)
    np.testing.assert_array_equal(H, stacked)


def test_harmonics_with_different_frame_counts_are_cut_to_the_fewest():
    # One sample short of a whole hop: a transform whose octaves all read halved stages has one
    # frame more than one reading the input, so the harmonics' counts differ.
    y = np.random.default_rng(8).standard_normal((3, 512 * 20 - 1)).astype(np.float32)
    harmonics = (0.5, 1, 2, 3, 4, 5)
    calls = [velmorand.cqt(y, sr=22050, fmin=h * F0, n_bins=60) for h in harmonics]
    counts = {c.shape[-1] for c in calls}
    assert len(counts) > 1
    n_frames = min(counts)
    stacked = np.stack([c[..., :n_frames] for c in calls], axis=-3)
    np.testing.assert_array_equal(velmorand.hcqt(y, sr=22050, harmonics=harmonics, n_bins=60), stacked)


@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("tuning", [0.0, None])
@pytest.mark.parametrize("where", [(0, 0, 0), (1, 2, 9000), (1, 1, 4500)])
def test_a_non_finite_sample_in_any_signal_is_refused(signals, threads, tuning, where):
    # With a tuning given, the engine's threads check the samples as they halve them (one
    # thread per signal with 2 threads, ranges of every signal with 8); with tuning=None the
    # samples are checked before the estimate.
    y = signals.copy()
    y[where] = np.nan if where[2] % 2 == 0 else np.inf
    previous = velmorand.get_num_threads()
    velmorand.set_num_threads(threads)
    try:
        with pytest.raises(ValueError, match="finite"):
            velmorand.hcqt(y, harmonics=(0.5, 1, 3), n_bins=48, tuning=tuning)
    finally:
        velmorand.set_num_threads(previous)


def test_a_single_signal_has_no_batch_axis():
    y = np.sin(2 * np.pi * 220 * np.arange(4096) / 22050)
    assert velmorand.hcqt(y, harmonics=(1, 2), n_bins=24).shape == (2, 24, 9)


def test_tuning_none_is_estimated_once_and_matches_the_stacked_estimate():
    t = np.arange(22050) / 22050
    y = np.sin(2 * np.pi * 446.0 * t).astype(np.float32)  # about 24 cents sharp of A4
    H = velmorand.hcqt(y, harmonics=(1, 2), n_bins=36, tuning=None)
    stacked = np.stack([velmorand.cqt(y, fmin=h * F0, n_bins=36, tuning=None) for h in (1, 2)])
    np.testing.assert_array_equal(H, stacked)


@pytest.mark.parametrize(
    "harmonics, n_bins, message",
    [
        ((0.5, 1, 2, 3), 84, "harmonic 3 "),
        ((1, 3.5), 84, "harmonic 3.5 "),
    ],
)
def test_a_harmonic_past_nyquist_is_named(harmonics, n_bins, message):
    with pytest.raises(ValueError, match=message):
        velmorand.hcqt(np.zeros(2048), harmonics=harmonics, n_bins=n_bins)


@pytest.mark.parametrize(
    "harmonics, error",
    [((), ValueError), ((1, 0), ValueError), ((1, -2), ValueError), ((1, float("nan")), ValueError),
     ((1, "2"), TypeError), ((True,), TypeError), (3, TypeError)],
)
def test_bad_harmonics_are_refused(harmonics, error):
    with pytest.raises(error, match="harmonics"):
        velmorand.hcqt(np.zeros(2048), harmonics=harmonics, n_bins=24)


@pytest.mark.parametrize(("sr", "harmonics", "fmin", "tuning"), [
    (22050, velmorand._harmonic.DEFAULT_HARMONICS, None, 0.0),
    (44100, (1, 3), "A1", 0.3),
    (8000, (0.5, 2, 6), 40.0, 0.0),
])  # fmt: skip
def test_n_bins_none_is_what_fits_in_the_highest_harmonic(sr, harmonics, fmin, tuning):
    # The default: as many bins as cqt(n_bins=None) finds from the highest harmonic's fmin,
    # every harmonic's bins those of its own stacked call.
    y = np.random.default_rng(3).standard_normal(sr // 2).astype(np.float32)
    H = velmorand.hcqt(y, sr=sr, harmonics=harmonics, fmin=fmin, tuning=tuning)
    base = velmorand.note_to_hz(fmin) if isinstance(fmin, str) else (fmin or velmorand.note_to_hz("C1"))
    top = velmorand.cqt(y, sr=sr, fmin=max(harmonics) * base, n_bins=None, tuning=tuning)
    assert H.shape[-2] == top.shape[-2]
    for i, h in enumerate(harmonics):
        own = velmorand.cqt(y, sr=sr, fmin=h * base, n_bins=H.shape[-2], tuning=tuning)
        np.testing.assert_array_equal(H[i], own[:, : H.shape[-1]])


def test_n_bins_none_that_finds_too_few_bins_names_the_harmonic():
    with pytest.raises(ValueError, match="harmonic 330"):
        velmorand.hcqt(np.zeros(2048), harmonics=(1, 330))


def test_a_wider_transform_serves_only_the_upper_harmonic():
    # Why hcqt runs one transform per harmonic: the early decimation and the rate of the
    # length scaling follow the highest bin, so the wide transform's lower bins differ from
    # the lower harmonic's own transform, while its upper bins equal the upper harmonic's.
    y = np.random.default_rng(3).standard_normal(22050).astype(np.float32)
    wide = velmorand.cqt(y, fmin=F0, n_bins=72)
    upper = velmorand.cqt(y, fmin=2 * F0, n_bins=60)
    lower = velmorand.cqt(y, fmin=F0, n_bins=60)
    np.testing.assert_array_equal(wide[12:], upper)
    assert not np.array_equal(wide[:60], lower)


def test_importing_velmorand_imports_neither_framework():
    # velmorand.torch and velmorand.jax (and hcqt's operators there) load only when asked for.
    code = "import sys, velmorand; print('torch' in sys.modules, 'jax' in sys.modules)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["False", "False"]

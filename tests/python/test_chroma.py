"""The chroma family: chroma_cqt against the engine and against a direct reference of its
options, chroma_cens properties, chroma_vqt's fold, and argument errors."""

import importlib.util

import numpy as np
import pytest

import _velmorand
import velmorand

SR = 22050


def chord(midis, cents=0.0, seconds=2.0, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for midi in midis:
        f0 = 440.0 * 2.0 ** ((midi - 69 + cents / 100.0) / 12.0)
        for h in range(1, 6):
            y += np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h
    y += 0.02 * rng.standard_normal(t.size)
    return (y / np.abs(y).max()).astype(np.float32)


@pytest.fixture(scope="module")
def signal():
    return chord([48, 52, 55, 60], seconds=1.5)


@pytest.mark.parametrize(
    "bpo,n_chroma,fmin,hop",
    [(36, 12, None, 512), (24, 12, 55.0, 256), (12, 12, 100.0, 333), (36, 36, None, 512), (36, 4, 40.0, 512)],
)
def test_default_options_equal_the_engine_and_C_path_equals_y_path(signal, bpo, n_chroma, fmin, hop):
    engine = _velmorand.chroma_cqt(signal, SR, hop, bpo, 7 if fmin != 100.0 else 5, n_chroma, fmin or 0.0)
    kwargs = dict(sr=SR, hop_length=hop, fmin=fmin, n_chroma=n_chroma, bins_per_octave=bpo,
                  n_octaves=7 if fmin != 100.0 else 5)
    ours = velmorand.chroma_cqt(signal, **kwargs)
    np.testing.assert_array_equal(ours, engine)
    n_bins = bpo * kwargs["n_octaves"]
    magnitude = velmorand.cqt_magnitude(signal, sr=SR, hop_length=hop, fmin=fmin, n_bins=n_bins, bins_per_octave=bpo)
    from_C = velmorand.chroma_cqt(C=magnitude, sr=SR, fmin=fmin, n_chroma=n_chroma, bins_per_octave=bpo)
    np.testing.assert_array_equal(from_C, engine)
    # The complex transform's modulus differs from the engine's in the last bits only.
    complex_C = velmorand.cqt(signal, sr=SR, hop_length=hop, fmin=fmin, n_bins=n_bins, bins_per_octave=bpo)
    np.testing.assert_allclose(
        velmorand.chroma_cqt(C=complex_C, fmin=fmin, n_chroma=n_chroma, bins_per_octave=bpo), engine, atol=1e-5
    )


# A batch's magnitudes come from one engine call and are folded together: each signal's
# chromagram must be the one it has alone, whichever fold and norm it takes.
@pytest.mark.parametrize("options", [
    {"tuning": 0.0}, {"tuning": None}, {"norm": 2}, {"norm": None}, {"threshold": 0.1},
    {"tuning": 0.3}, {"bins_per_octave": 36, "fmin": 40.0}, {"window": np.hanning(3)[1:]},
], ids=["untuned", "estimated", "l2", "no-norm", "threshold", "tuned", "36-per-octave", "window"])
@pytest.mark.parametrize("n_samples", [None, 200], ids=["whole", "one-frame"])
def test_a_batchs_chromagrams_are_each_signals_own(signal, options, n_samples):
    batch = np.stack([signal, signal[::-1], 0.5 * np.roll(signal, 999)])[:, :n_samples]
    if options.get("tuning") is None:
        # One estimate serves the whole batch (as librosa's does); alone, each signal is given
        # that same estimate.
        bpo = options.get("bins_per_octave", 12)
        options = dict(options, tuning=velmorand.estimate_tuning(y=batch, bins_per_octave=bpo))
    alone = np.stack([velmorand.chroma_cqt(s, **options) for s in batch])
    np.testing.assert_array_equal(velmorand.chroma_cqt(batch, **options), alone)


@pytest.mark.parametrize("n_samples", [None, 200], ids=["whole", "one-frame"])
def test_a_batchs_vqt_chromagrams_are_each_signals_own(signal, n_samples):
    batch = np.stack([signal, signal[::-1], 0.5 * np.roll(signal, 999)])[:, :n_samples].reshape(3, 1, -1)
    got = velmorand.chroma_vqt(batch, intervals="ji5", bins_per_octave=12, norm=2)
    assert got.shape[:2] == (3, 1)
    for s, row in zip(batch, got):
        np.testing.assert_array_equal(row[0], velmorand.chroma_vqt(s[0], intervals="ji5", bins_per_octave=12, norm=2))


def test_batches_and_the_python_fold_match_the_engine(signal):
    # norm=inf through the package's own fold (a non-zero threshold below every value) is the
    # engine's result bit for bit.
    np.testing.assert_array_equal(velmorand.chroma_cqt(signal, threshold=1e-30), velmorand.chroma_cqt(signal))


def reference_chroma(C, bpo, n_chroma, roll):
    """Direct fold: bin b of the octave goes to class ((b + half) // per_class + roll) % n."""
    per_class = bpo // n_chroma
    out = np.zeros((n_chroma, C.shape[1]))
    for b in range(C.shape[0]):
        out[(((b % bpo) + per_class // 2) % bpo // per_class + roll) % n_chroma] += C[b]
    return out


@pytest.mark.parametrize(
    "norm,check",
    [
        (np.inf, lambda x: np.abs(x).max(axis=0)),
        (-np.inf, lambda x: np.abs(x).min(axis=0)),
        (1, lambda x: np.abs(x).sum(axis=0)),
        (2, lambda x: np.sqrt((x**2).sum(axis=0))),
        (3.5, lambda x: (np.abs(x) ** 3.5).sum(axis=0) ** (1 / 3.5)),
        (0, lambda x: np.count_nonzero(x, axis=0)),
        (None, lambda x: np.ones(x.shape[1])),
    ],
)
def test_norms_and_threshold_on_a_fixture(norm, check):
    rng = np.random.default_rng(5)
    C = rng.uniform(0, 1, size=(72, 6)).astype(np.float32)
    C[:, 3] = 0.0  # a silent frame stays zero under every norm
    raw = reference_chroma(C.astype(np.float64), 36, 12, roll=0)
    for threshold in (0.0, 4.0):
        expected = np.where(raw < threshold, 0.0, raw)
        lengths = check(expected).astype(np.float64)
        scaled = np.where(lengths > 1e-20, expected / np.where(lengths > 0, lengths, 1), expected)
        ours = velmorand.chroma_cqt(C=C, norm=norm, threshold=threshold)
        np.testing.assert_allclose(ours, scaled, rtol=2e-6, atol=1e-7)
        assert not ours[:, 3].any()


def test_roll_follows_fmin_and_window_spreads_the_fold():
    C = np.zeros((36, 1), dtype=np.float32)
    C[0, 0] = 1.0  # the lowest bin only
    # fmin = A2 puts the lowest bin in class A (9); with 36 bins the bin at fmin is a class centre.
    assert np.argmax(velmorand.chroma_cqt(C=C, fmin=110.0, norm=None)[:, 0]) == 9
    assert np.argmax(velmorand.chroma_cqt(C=C, norm=None)[:, 0]) == 0
    C = np.zeros((72, 1), dtype=np.float32)
    C[36, 0] = 1.0  # C2, mid-transform
    one = velmorand.chroma_cqt(C=C, norm=None, window=[1.0])
    np.testing.assert_array_equal(one, velmorand.chroma_cqt(C=C, norm=None))
    # A window as wide as three classes reaches the neighbours of C (B and C#), not F#.
    spread = velmorand.chroma_cqt(C=C, norm=None, window=np.hanning(9))
    assert spread[0, 0] > 0 and spread[1, 0] > 0 and spread[11, 0] > 0 and spread[6, 0] == 0


def test_tuning_shifts_fmin_and_none_estimates_in_semitones():
    in_tune = velmorand.chroma_cqt(chord([57, 61, 64]))
    sharp = chord([57, 61, 64], cents=30.0)
    untuned = velmorand.chroma_cqt(sharp, tuning=0.0)
    estimated = velmorand.chroma_cqt(sharp)  # the default estimates, as in librosa
    explicit = velmorand.chroma_cqt(sharp, tuning=0.9)  # 0.9 of a 36th of an octave = 30 cents
    inner = slice(4, -4)
    assert np.abs(estimated - in_tune)[:, inner].max() < 0.5 * np.abs(untuned - in_tune)[:, inner].max()
    np.testing.assert_allclose(estimated, explicit, atol=1e-5)
    # The same shift at 12 bins per octave is tuning=0.3.
    np.testing.assert_allclose(
        velmorand.chroma_cqt(sharp, bins_per_octave=12, tuning=None),
        velmorand.chroma_cqt(sharp, bins_per_octave=12, tuning=0.3),
        atol=1e-5,
    )


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"n_chroma": 10}, ValueError, "n_chroma"),
        ({"n_chroma": 12, "bins_per_octave": 18}, ValueError, "n_chroma"),
        ({"norm": -1}, ValueError, "norm"),
        ({"norm": "l2"}, TypeError, "norm"),
        ({"threshold": "x"}, TypeError, "threshold"),
        ({"tuning": float("nan")}, ValueError, "tuning"),
        ({"cqt_mode": "pseudo"}, ValueError, "cqt_mode"),
        ({"window": np.ones((2, 2))}, ValueError, "window"),
        ({"hop_length": 0}, ValueError, "hop_length"),
        ({"n_octaves": 9}, ValueError, "Nyquist"),
        ({"sr": 0}, ValueError, "sr"),
        ({"n_jobs": 0}, ValueError, "n_jobs"),
    ],
)
def test_chroma_cqt_errors_name_the_parameter(kwargs, error, match):
    with pytest.raises(error, match=match):
        velmorand.chroma_cqt(np.zeros(4096, np.float32), **kwargs)


def test_bins_per_octave_none_matches_n_chroma_and_c_wins_over_y(signal):
    np.testing.assert_array_equal(
        velmorand.chroma_cqt(signal, bins_per_octave=None), velmorand.chroma_cqt(signal, bins_per_octave=12)
    )
    with pytest.raises(ValueError, match="needs y or C"):
        velmorand.chroma_cqt()
    # librosa folds C when both are given; y is not even looked at.
    C = np.random.default_rng(4).uniform(0, 1, size=(36, 3)).astype(np.float32)
    np.testing.assert_array_equal(
        velmorand.chroma_cqt(signal, C=C, bins_per_octave=12), velmorand.chroma_cqt(C=C, bins_per_octave=12)
    )
    with pytest.raises(ValueError, match="C must have shape"):
        velmorand.chroma_cqt(C=np.ones(12))


# ---------------------------------------------------------------------------------------------
# CENS


def test_cens_quantisation_levels_of_a_fixture():
    # One frame whose L1-normalised classes are known: 0.45, 0.25, 0.15, 0.08, 0.04, 0.03 and 0.
    shares = np.array([0.45, 0.25, 0.15, 0.08, 0.04, 0.03, 0, 0, 0, 0, 0, 0])
    C = np.zeros((12, 1), dtype=np.float32)
    C[:, 0] = shares * 7.0
    levels = velmorand.chroma_cens(C=C, bins_per_octave=12, win_len_smooth=None, norm=None)
    np.testing.assert_array_equal(levels[:, 0], [1.0, 0.75, 0.5, 0.25, 0, 0, 0, 0, 0, 0, 0, 0])


def test_cens_frames_have_unit_l2_norm_and_levels_are_quarters(signal):
    cens = velmorand.chroma_cens(signal)
    np.testing.assert_allclose(np.linalg.norm(cens, axis=0), 1.0, rtol=1e-5)
    raw = velmorand.chroma_cens(signal, win_len_smooth=None, norm=None)
    assert set(np.unique(raw)) <= {0.0, 0.25, 0.5, 0.75, 1.0}
    silence = velmorand.chroma_cens(np.zeros(8192, np.float32))
    assert not silence.any()


def test_cens_smoothing_is_a_centred_normalised_window():
    # A class that switches on halfway: smoothing with a 3-frame boxcar is the moving average.
    C = np.zeros((12, 20), dtype=np.float32)
    C[0, :] = 1.0
    C[4, 10:] = 1.0
    raw = velmorand.chroma_cens(C=C, bins_per_octave=12, win_len_smooth=None, norm=None)
    smooth = velmorand.chroma_cens(C=C, bins_per_octave=12, win_len_smooth=3, smoothing_window="boxcar", norm=None)
    padded = np.pad(raw.astype(np.float64), ((0, 0), (1, 1)))
    np.testing.assert_allclose(smooth, (padded[:, :-2] + padded[:, 1:-1] + padded[:, 2:]) / 3, rtol=1e-6)
    # The default 41-frame Hann ramps over about 41 frames around the switch.
    hann = velmorand.chroma_cens(C=np.repeat(C, 5, axis=1), bins_per_octave=12, norm=None)
    ramp = hann[4]
    assert ramp[25] == pytest.approx(0.0, abs=1e-7) and ramp[75] == pytest.approx(raw[4, 15], rel=1e-5)
    assert 0 < ramp[45] < ramp[50] < ramp[55] < raw[4, 15]


@pytest.mark.parametrize(
    "kwargs,match",
    [({"win_len_smooth": 0}, "win_len_smooth"), ({"smoothing_window": [1.0, 2.0]}, "smoothing_window"),
     ({"smoothing_window": "no-such-window"}, "smoothing_window"), ({"norm": -2}, "norm")],
)
def test_cens_errors(kwargs, match):
    with pytest.raises(ValueError, match=match):
        velmorand.chroma_cens(np.zeros(4096, np.float32), **kwargs)


# ---------------------------------------------------------------------------------------------
# VQT chroma


def test_chroma_vqt_folds_bins_by_octave_without_rotation():
    rng = np.random.default_rng(2)
    V = rng.uniform(0, 1, size=(36, 5)).astype(np.float32)
    ours = velmorand.chroma_vqt(V=V, intervals="equal", bins_per_octave=12, norm=None)
    np.testing.assert_allclose(ours, V.reshape(3, 12, 5).sum(axis=0), rtol=1e-6)
    normed = velmorand.chroma_vqt(V=V + 1j * 0, intervals="equal", bins_per_octave=12)
    np.testing.assert_allclose(normed.max(axis=0), 1.0, rtol=1e-6)
    with pytest.raises(ValueError, match="needs y or V"):
        velmorand.chroma_vqt(intervals="equal")
    np.testing.assert_array_equal(
        velmorand.chroma_vqt(np.ones(4096, np.float32), V=V, intervals="equal", bins_per_octave=12, norm=None), ours
    )


def test_chroma_vqt_from_y_equals_folding_vqt(signal):
    V = velmorand.vqt(signal, sr=SR, n_bins=84, intervals="equal", gamma=0, bins_per_octave=12)
    np.testing.assert_allclose(
        velmorand.chroma_vqt(signal, intervals="equal"), velmorand.chroma_vqt(V=V, intervals="equal"), atol=1e-6
    )


@pytest.mark.skipif(importlib.util.find_spec("librosa") is None, reason="librosa not installed")
def test_agrees_with_librosa_in_inner_frames(signal):
    import warnings

    import librosa

    with warnings.catch_warnings():
        # librosa's own warnings (short low octaves, deprecations) are not under test.
        warnings.simplefilter("ignore")
        theirs_chroma = librosa.feature.chroma_cqt(y=signal, sr=SR, tuning=0)
        theirs_cens = librosa.feature.chroma_cens(y=signal, sr=SR, tuning=0, win_len_smooth=None)
    for ours, theirs in (
        (velmorand.chroma_cqt(signal), theirs_chroma),
        (velmorand.chroma_cens(signal, win_len_smooth=None), theirs_cens),
    ):
        inner = slice(8, -8)
        assert np.abs(ours[:, inner] - theirs[:, inner]).max() <= 2e-3 * np.abs(theirs).max()


def test_hybrid_mode_folds_the_hybrid_transform(signal):
    hybrid = velmorand.hybrid_cqt(signal, n_bins=252, bins_per_octave=36)
    np.testing.assert_array_equal(velmorand.chroma_cqt(signal, cqt_mode="hybrid"), velmorand.chroma_cqt(C=hybrid))
    assert not np.array_equal(velmorand.chroma_cqt(signal, cqt_mode="hybrid"), velmorand.chroma_cqt(signal))

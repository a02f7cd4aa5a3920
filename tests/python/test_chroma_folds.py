"""The chromagrams whose transform is not the default one (a spreading window over the bins,
the hybrid transform, the variable-Q transform with intervals and gamma) against folding that
transform here, written from the documented definitions: each bin goes to the pitch class
nearest its centre frequency (row 0 is C), the classes are thresholded, then every frame is
divided by its norm."""

import importlib.util

import numpy as np
import pytest

import velmorand
from _fixtures.audio import chord, noisy_mix

SR = 22050


def signal():
    # A C major triad over noise: the classes differ clearly from frame to frame.
    return (chord([48, 52, 55], SR, 2.0) + 0.3 * noisy_mix(SR, 2.0)).astype(np.float32)


def pitch_classes(freqs):
    """Pitch class (0 = C) of the semitone nearest each frequency."""
    return np.rint(69 + 12 * np.log2(np.asarray(freqs) / 440.0)).astype(int) % 12


def normalise(chroma, norm):
    if norm is None:
        return chroma
    if norm == np.inf:
        size = np.abs(chroma).max(axis=0)
    elif norm == 0:
        size = (chroma != 0).sum(axis=0).astype(float)
    else:
        size = (np.abs(chroma) ** norm).sum(axis=0) ** (1.0 / norm)
    return chroma / np.where(size > 1e-20, size, 1.0)


def fold(magnitude, classes, n_classes, threshold=0.0, norm=np.inf, window=None):
    basis = np.zeros((n_classes, magnitude.shape[0]))
    basis[classes, np.arange(magnitude.shape[0])] = 1.0
    if window is not None:
        # librosa's cq_to_chroma: the bank convolved with the window along the bins.
        basis = np.stack([np.convolve(row, window, mode="same") for row in basis])
    chroma = basis @ magnitude.astype(np.float64)
    chroma[chroma < threshold] = 0.0
    return normalise(chroma, norm)


CQT_CASES = [
    ("window of three bins", dict(window=np.array([0.25, 1.0, 0.25]))),
    ("window of five, L2", dict(window=np.hanning(7)[1:-1], norm=2)),
    ("hybrid", dict(cqt_mode="hybrid")),
    ("hybrid, threshold, L1", dict(cqt_mode="hybrid", threshold=0.2, norm=1)),
    ("hybrid and window, from A1", dict(cqt_mode="hybrid", window=np.ones(3), fmin="A1", n_octaves=6)),
]


@pytest.mark.parametrize("name,options", CQT_CASES, ids=[c[0] for c in CQT_CASES])
def test_chroma_cqt_is_the_fold_of_its_transform(name, options):
    y = signal()
    fmin = velmorand.note_to_hz(options.get("fmin", "C1"))
    n_octaves = options.get("n_octaves", 7)
    transform = velmorand.hybrid_cqt if options.get("cqt_mode") == "hybrid" else velmorand.cqt_magnitude
    magnitude = transform(y, sr=SR, fmin=fmin, n_bins=36 * n_octaves, bins_per_octave=36)
    classes = pitch_classes(velmorand.cqt_frequencies(36 * n_octaves, fmin=fmin, bins_per_octave=36))
    expected = fold(magnitude, classes, 12, options.get("threshold", 0.0), options.get("norm", np.inf),
                    options.get("window"))
    got = velmorand.chroma_cqt(y, sr=SR, **options)
    assert got.shape == expected.shape and got.dtype == np.float32
    np.testing.assert_allclose(got, expected, rtol=2e-5, atol=2e-6)
    # The option reaches the numbers.
    assert not np.allclose(got, velmorand.chroma_cqt(y, sr=SR, fmin=options.get("fmin")), atol=1e-3)


VQT_CASES = [
    ("just intervals", dict(intervals=[1, 16 / 15, 9 / 8, 6 / 5, 5 / 4, 4 / 3, 45 / 32, 3 / 2, 8 / 5, 5 / 3, 9 / 5, 15 / 8])),
    ("seven intervals, gamma 10", dict(intervals=[1, 9 / 8, 5 / 4, 4 / 3, 3 / 2, 5 / 3, 15 / 8], bins_per_octave=7,
                                       gamma=10.0)),
    ("equal, ERB gamma, L2, threshold", dict(intervals="equal", gamma=None, norm=2, threshold=0.1)),
    ("24 equal intervals, gamma 3, from A1", dict(intervals="equal", bins_per_octave=24, gamma=3.0, fmin="A1",
                                                  n_octaves=5)),
]


@pytest.mark.parametrize("name,options", VQT_CASES, ids=[c[0] for c in VQT_CASES])
def test_chroma_vqt_is_the_fold_of_its_transform(name, options):
    y = signal()
    bpo = options.get("bins_per_octave", 12)
    n_octaves = options.get("n_octaves", 7)
    V = velmorand.vqt(y, sr=SR, fmin=options.get("fmin"), n_bins=bpo * n_octaves, bins_per_octave=bpo,
                      intervals=options["intervals"], gamma=options.get("gamma", 0))
    expected = fold(np.abs(V), np.arange(bpo * n_octaves) % bpo, bpo, options.get("threshold", 0.0),
                    options.get("norm", np.inf))
    got = velmorand.chroma_vqt(y, sr=SR, **options)
    assert got.shape == (bpo, V.shape[-1]) and got.dtype == np.float32
    np.testing.assert_allclose(got, expected, rtol=2e-5, atol=2e-6)
    # The precomputed transform folds the same way.
    np.testing.assert_allclose(velmorand.chroma_vqt(V=V, sr=SR, **{k: v for k, v in options.items() if k not in
                                                                    ("gamma", "fmin", "n_octaves")}),
                               got, rtol=1e-6, atol=1e-7)


def test_gamma_and_intervals_reach_the_variable_q_chromagram():
    y = signal()
    ratios = [1, 16 / 15, 9 / 8, 6 / 5, 5 / 4, 4 / 3, 45 / 32, 3 / 2, 8 / 5, 5 / 3, 9 / 5, 15 / 8]
    equal = velmorand.chroma_vqt(y, intervals="equal")
    assert not np.allclose(velmorand.chroma_vqt(y, intervals=ratios), equal, atol=1e-3)
    assert not np.allclose(velmorand.chroma_vqt(y, intervals="equal", gamma=20.0), equal, atol=1e-3)


@pytest.mark.skipif(importlib.util.find_spec("librosa") is None, reason="librosa not installed")
@pytest.mark.parametrize("options", [dict(window=np.array([0.25, 1.0, 0.25])), dict(cqt_mode="hybrid")],
                         ids=["window", "hybrid"])
def test_agree_with_librosa_in_inner_frames(options):
    import warnings

    import librosa

    y = signal()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = librosa.feature.chroma_cqt(y=y, sr=SR, tuning=0.0, **options)
    ours = velmorand.chroma_cqt(y, sr=SR, **options)
    n = min(ours.shape[1], theirs.shape[1])
    # The default chromagram of this signal differs from librosa's by 2.6e-3 (its soxr
    # resampling between octaves); the options must not add to that.
    assert np.abs(ours[:, 8 : n - 8] - theirs[:, 8 : n - 8]).max() <= 4e-3

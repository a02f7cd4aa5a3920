"""pseudo_cqt and hybrid_cqt: against a slow double-precision reference of the definition,
the hybrid split, the exact part, options and errors."""

import importlib.util
import math

import numpy as np
import pytest
import scipy.signal


import velmorand
from velmorand._approx import _hybrid_pseudo_bins

SR = 22050
FMIN = 32.70319566257483


def mixture(seconds=1.0, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    y = sum(np.sin(2 * np.pi * f * t) / (i + 1) for i, f in enumerate((110.0, 277.2, 659.3, 1567.9)))
    return (y + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


def reference_pseudo(y, hop, fmin, n_bins, bpo, scale=True, window="hann", norm=1, pad_mode="constant"):
    """The definition in double precision, no sparsity: complex exponentials of length
    L_k = sr / (f_k alpha_k) under SciPy's periodic window, scaled to unit norm and multiplied
    by L_k / n_fft, centred in n_fft points; their spectra's magnitudes weight the magnitude
    spectra of Hann-windowed frames of n_fft samples centred on multiples of the hop (the
    signal padded as numpy.pad pads it)."""
    f = fmin * 2.0 ** (np.arange(n_bins) / bpo)
    logf = np.log2(f)
    local = np.empty(n_bins)
    local[0], local[-1] = 1 / (logf[1] - logf[0]), 1 / (logf[-1] - logf[-2])
    local[1:-1] = 2 / (logf[2:] - logf[:-2])
    e = 2.0 ** (2.0 / local)
    lengths = SR / (f * (e - 1) / (e + 1))
    n_fft = 2 ** math.ceil(math.log2(max(lengths.max(), 2 * hop)))
    basis = np.zeros((n_bins, n_fft // 2 + 1))
    for k in range(n_bins):
        t0, t1 = math.floor(-0.5 * lengths[k]), math.floor(0.5 * lengths[k])
        taps = np.arange(t1 - t0)
        w = scipy.signal.get_window(window, taps.size, fftbins=True)
        g = w * np.exp(2j * np.pi * f[k] * (t0 + taps) / SR)
        size = 1.0 if norm is None else np.linalg.norm(g, ord=norm)
        g *= lengths[k] / (size * n_fft)
        frame = np.zeros(n_fft, complex)
        offset = (n_fft - taps.size) // 2
        frame[offset : offset + taps.size] = g
        basis[k] = np.abs(np.fft.fft(frame))[: n_fft // 2 + 1]
    padded = np.pad(y.astype(np.float64), n_fft // 2, mode=pad_mode)
    n_frames = y.size // hop + 1
    frames = np.stack([padded[t * hop : t * hop + n_fft] for t in range(n_frames)])
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    spectra = np.abs(np.fft.rfft(frames * window, axis=1)).T
    out = basis @ spectra
    return out / np.sqrt(n_fft) if scale else out * np.sqrt(lengths / n_fft)[:, None]


@pytest.mark.parametrize(
    "hop,fmin,n_bins,bpo,scale",
    [(512, FMIN, 48, 12, True), (256, 110.0, 36, 24, True), (300, 200.0, 30, 12, False),
     # hop long against the filters: the FFT size comes from 2 * hop, not from the filters.
     (1500, 1000.0, 24, 12, True)],
)
def test_pseudo_matches_the_slow_reference(hop, fmin, n_bins, bpo, scale):
    y = mixture()
    ours = velmorand.pseudo_cqt(y, sr=SR, hop_length=hop, fmin=fmin, n_bins=n_bins, bins_per_octave=bpo,
                                sparsity=0.0, scale=scale)
    expected = reference_pseudo(y, hop, fmin, n_bins, bpo, scale)
    assert ours.shape == expected.shape and ours.dtype == np.float32
    # Single-precision spectra and kernels: a few 1e-6 of the peak.
    np.testing.assert_allclose(ours, expected, atol=2e-5 * expected.max())


def test_pseudo_sparsity_and_threads_and_padding():
    y = mixture()
    dense = velmorand.pseudo_cqt(y, sparsity=0.0, n_bins=60)
    sparse = velmorand.pseudo_cqt(y, n_bins=60)
    # Dropping 1 % of each filter's magnitude changes the result by about that much at most.
    assert np.abs(dense - sparse).max() <= 0.02 * dense.max()
    batch = np.stack([y, y[::-1].copy()])
    np.testing.assert_array_equal(velmorand.pseudo_cqt(batch, n_bins=60, n_jobs=2)[1],
                                  velmorand.pseudo_cqt(batch[1], n_bins=60))



@pytest.mark.parametrize("mode", ["edge", "reflect", "wrap"])
def test_pad_modes_are_numpys(mode):
    # The frames of a signal padded as numpy.pad pads it, read where they lie inside the padded
    # signal, are the frames the pad mode builds: the same FFT inputs, so the same numbers.
    y = mixture()
    pad = 16 * 512  # n_fft / 2 for 60 bins from C1 (n_fft 16384), a whole number of hops
    ours = velmorand.pseudo_cqt(y, n_bins=60, pad_mode=mode)
    padded = velmorand.pseudo_cqt(np.pad(y, pad, mode=mode), n_bins=60)
    np.testing.assert_array_equal(ours, padded[:, 16 : 16 + ours.shape[1]])
    assert not np.array_equal(ours[:, 0], velmorand.pseudo_cqt(y, n_bins=60)[:, 0])


@pytest.mark.parametrize("hop,first_pseudo", [(128, 79), (256, 67), (384, 55), (512, 55), (1024, 43), (64, 84)])
def test_hybrid_split_is_librosas(hop, first_pseudo):
    # The first bin taken from the pseudo transform, found by running librosa 0.11 as a black
    # box for 84 bins from C1 at 22050 Hz: filters whose length rounded up to a power of two is
    # below twice the hop. librosa 1.1.0's documentation states the same split (the pseudo
    # transform where the hop is longer than half the filter length).
    assert 84 - _hybrid_pseudo_bins(SR, hop, None, 84, 12) == first_pseudo


def test_hybrid_is_exact_below_and_pseudo_above():
    y = mixture(2.0)
    hybrid = velmorand.hybrid_cqt(y)
    n_full = 84 - _hybrid_pseudo_bins(SR, 512, None, 84, 12)
    exact = velmorand.cqt_magnitude(y, n_bins=n_full)
    np.testing.assert_array_equal(hybrid[:n_full], exact[:, : hybrid.shape[1]])
    freqs = velmorand.cqt_frequencies(84)
    pseudo = velmorand.pseudo_cqt(y, fmin=freqs[n_full], n_bins=84 - n_full)
    np.testing.assert_allclose(hybrid[n_full:], pseudo[:, : hybrid.shape[1]], rtol=1e-5, atol=1e-7)
    # With a hop too short for any pseudo bin, hybrid is the exact transform.
    np.testing.assert_array_equal(velmorand.hybrid_cqt(y, hop_length=32), velmorand.cqt_magnitude(y, hop_length=32))


def test_tuning_and_dtype():
    y = mixture()
    np.testing.assert_allclose(
        velmorand.pseudo_cqt(y, n_bins=48, tuning=0.3),
        velmorand.pseudo_cqt(y, n_bins=48, fmin=FMIN * 2 ** (0.3 / 12)),
        rtol=1e-6,
    )
    assert velmorand.hybrid_cqt(y, dtype=np.float64).dtype == np.float64


# The filters' options of the exact transform, in the pseudo transform's reference.
FILTER_OPTIONS = [
    dict(window="hamming"),
    dict(window=("kaiser", 6.0), norm=2),
    dict(window="blackmanharris", norm=np.inf, scale=False),
    dict(norm=None, pad_mode="reflect"),
    dict(window=("tukey", 0.3), pad_mode="edge"),
]


@pytest.mark.parametrize("options", FILTER_OPTIONS, ids=[str(o) for o in FILTER_OPTIONS])
def test_pseudo_filter_options_match_the_slow_reference(options):
    y = mixture()
    ours = velmorand.pseudo_cqt(y, sr=SR, hop_length=256, fmin=55.0, n_bins=48, bins_per_octave=12,
                                sparsity=0.0, **options)
    expected = reference_pseudo(y, 256, 55.0, 48, 12, **options)
    # Windows whose side lobes fall off slowly spread each filter over many more kernel bins,
    # each rounded to single precision: up to 3.3e-5 of the peak was measured (Hann: 1e-6).
    np.testing.assert_allclose(ours, expected, atol=5e-5 * expected.max())
    default = velmorand.pseudo_cqt(y, sr=SR, hop_length=256, fmin=55.0, n_bins=48, sparsity=0.0)
    assert not np.allclose(ours, default, rtol=1e-3)


@pytest.mark.parametrize(
    "options",
    FILTER_OPTIONS + [dict(pad_mode="wrap", filter_scale=0.8, sparsity=0.0), dict(hop_length=256, norm=2)],
    ids=[str(o) for o in FILTER_OPTIONS] + ["wrap, filter_scale", "hop 256, norm 2"],
)
def test_hybrid_takes_the_exact_transforms_bins_bit_for_bit(options):
    y = mixture(2.0)
    hop = options.get("hop_length", 512)
    hybrid = velmorand.hybrid_cqt(y, **options)
    n_full = 84 - _hybrid_pseudo_bins(SR, hop, None, 84, 12, options.get("filter_scale", 1.0))
    assert 0 < n_full < 84
    exact = velmorand.cqt_magnitude(y, n_bins=n_full, **options)
    np.testing.assert_array_equal(hybrid[:n_full], exact[:, : hybrid.shape[1]])
    freqs = velmorand.cqt_frequencies(84)
    pseudo = velmorand.pseudo_cqt(y, fmin=freqs[n_full], n_bins=84 - n_full, **options)
    np.testing.assert_allclose(hybrid[n_full:], pseudo[:, : hybrid.shape[1]], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"hop_length": 0}, ValueError, "hop_length"),
        ({"n_bins": 0}, ValueError, "n_bins must be at least 1"),
        ({"fmin": 0.0}, ValueError, "fmin must be greater than 0"),
        ({"filter_scale": 0.01}, ValueError, "filter_scale"),
        ({"n_bins": 200}, ValueError, "Nyquist"),
        ({"filter_scale": 0}, ValueError, "filter_scale"),
        ({"sparsity": 1.0}, ValueError, "sparsity"),
        ({"norm": 3}, ValueError, "norm"),
        ({"norm": "l1"}, TypeError, "norm"),
        ({"window": "triangle"}, ValueError, "window"),
        ({"window": ("kaiser", -1.0)}, ValueError, "window"),
        ({"window": np.hanning}, TypeError, "window"),
        ({"scale": 1}, TypeError, "scale"),
        ({"dtype": np.complex64}, ValueError, "dtype"),
        ({"pad_mode": "symmetric"}, ValueError, "pad_mode"),
        ({"sr": -1.0}, ValueError, "sr"),
    ],
)
def test_errors_name_the_parameter(kwargs, error, match):
    for function in (velmorand.pseudo_cqt, velmorand.hybrid_cqt):
        with pytest.raises(error, match=match):
            function(np.zeros(2048, np.float32), **kwargs)
    with pytest.raises(ValueError, match="res_type must be None or one of"):
        velmorand.hybrid_cqt(np.zeros(2048, np.float32), res_type="soxr_best")


def test_unscaled_bins_do_not_depend_on_the_bins_above():
    # Fewer bins halve the signal more often before the first octave; the hybrid's exact part
    # is such a request, so its unscaled rows must not change with that (as the scaled ones
    # do not, beyond the half-band filter's ripple).
    y = mixture(2.0)
    for scale in (True, False):
        every = velmorand.cqt_magnitude(y, scale=scale)[:36, 4:-4]
        fewer = velmorand.cqt_magnitude(y, scale=scale, n_bins=36)[:, 4:-4]
        assert np.abs(fewer - every).max() <= 1e-2 * every.max(), scale


LIBROSA_OPTIONS = [dict(), dict(window="hamming", norm=2), dict(window=("kaiser", 8.0), norm=np.inf, scale=False),
                   dict(pad_mode="reflect")]


@pytest.mark.skipif(importlib.util.find_spec("librosa") is None, reason="librosa not installed")
@pytest.mark.parametrize("options", LIBROSA_OPTIONS, ids=[str(o) for o in LIBROSA_OPTIONS])
def test_agree_with_librosa_in_inner_frames(options):
    import warnings

    import librosa

    y = mixture(3.0)
    with warnings.catch_warnings():
        # librosa's own warnings (deprecations of these functions) are not under test.
        warnings.simplefilter("ignore")
        theirs_pseudo = librosa.pseudo_cqt(y, sr=SR, **options)
        theirs_hybrid = librosa.hybrid_cqt(y, sr=SR, **options)
    for ours, theirs in ((velmorand.pseudo_cqt(y, **options), theirs_pseudo),
                         (velmorand.hybrid_cqt(y, **options), theirs_hybrid)):
        n = min(ours.shape[1], theirs.shape[1])
        inner = slice(8, n - 8)
        assert np.abs(ours[:, inner] - theirs[:, inner]).max() <= 1e-3 * np.abs(theirs).max()

"""The inverse transform and phase recovery: round trips as dB tables (oversampled and not),
parameters and shapes, length handling, and argument errors that name the parameter; and the
magnitude gradient's adjoint, which reads its upstream gradient in any float layout."""

import numpy as np
import pytest

import velmorand

SR = 22050


def faded(y):
    """y with 100 ms raised-cosine ends: a shorter fade than the longest filters holding the
    signal is an abrupt edge for them, whose spread reaches outside the bank's band."""
    n = int(0.1 * SR)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(n) / n)
    out = y.astype(np.float64).copy()
    out[:n] *= ramp
    out[-n:] *= ramp[::-1]
    return out.astype(np.float32)


def band_noise(lo, hi, seconds, seed=3):
    n = int(seconds * SR)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / SR)
    spectrum[(f < lo) | (f > hi)] = 0
    y = np.fft.irfft(spectrum, n)
    return faded(0.5 * y / np.abs(y).max())


def tone(freq, seconds):
    t = np.arange(int(seconds * SR)) / SR
    return faded(0.5 * np.sin(2 * np.pi * freq * t))


def click(seconds):
    """An impulse at the centre, band-limited to 150 .. 900 Hz (inside the default bank)."""
    n = int(seconds * SR)
    bins = np.arange(n // 2 + 1)
    spectrum = np.exp(-2j * np.pi * bins * (n // 2) / n)  # a unit impulse at sample n // 2
    f = np.fft.rfftfreq(n, 1 / SR)
    spectrum[(f < 150) | (f > 900)] = 0
    y = np.fft.irfft(spectrum, n)
    return (0.5 * y / np.abs(y).max()).astype(np.float32)


def snr_db(y, y_hat):
    y = y.astype(np.float64)
    return 10 * np.log10(np.sum(y**2) / np.sum((y - y_hat) ** 2))


# Oversampled: every bin holding the signal has a hop well below its filter length.
OVERSAMPLED = [
    ("tone_440", lambda: tone(440.0, 1.5), 128),
    ("tone_100", lambda: tone(100.0, 1.5), 256),
    ("noise_80_1000", lambda: band_noise(80, 1000, 1.5), 128),
    ("click", lambda: click(1.0), 64),
]


@pytest.mark.parametrize("name, make, hop", OVERSAMPLED, ids=[c[0] for c in OVERSAMPLED])
def test_oversampled_round_trip_is_exact_to_single_precision(name, make, hop):
    y = make()
    C = velmorand.cqt(y, sr=SR, hop_length=hop)
    y_hat = velmorand.icqt(C, sr=SR, hop_length=hop, length=len(y))
    assert y_hat.shape == y.shape and y_hat.dtype == np.float64
    assert snr_db(y, y_hat) > 60


# Not oversampled: hop 512 against the short top filters. What the frames never saw cannot
# come back, but the result must reproduce what they did see and invent nothing.
UNDERSAMPLED = [
    ("tone_1500", lambda: tone(1500.0, 1.5)),
    ("noise_80_3000", lambda: band_noise(80, 3000, 1.5)),
    ("click", lambda: click(1.0)),
]


@pytest.mark.parametrize("name, make", UNDERSAMPLED, ids=[c[0] for c in UNDERSAMPLED])
def test_undersampled_inverse_fits_the_frames_and_adds_no_energy(name, make):
    y = make()
    C = velmorand.cqt(y, sr=SR, hop_length=512)
    y_hat = velmorand.icqt(C, sr=SR, hop_length=512, length=len(y), n_iter=8)
    assert snr_db(y, y_hat) < 40  # the frames missed part of it: a case that is not exact
    C_hat = velmorand.cqt(y_hat, sr=SR, hop_length=512)
    residual = np.linalg.norm(C_hat - C) / np.linalg.norm(C)
    assert residual < 0.1
    assert np.sum(y_hat.astype(np.float64) ** 2) <= 1.01 * np.sum(y.astype(np.float64) ** 2)


@pytest.mark.parametrize(
    "options",
    [
        dict(hop_length=64, fmin=55.0, bins_per_octave=24, n_bins=96),
        dict(hop_length=100, n_bins=72),  # the halving stops at hop 25
        dict(hop_length=96, fmin=110.0, n_bins=40),  # 40 bins: a four-bin lowest octave
        # The analysis options change the kernels the inverse runs backwards.
        # Hamming's raised ends converge more slowly: 60 dB takes more than the default steps.
        dict(hop_length=64, window="hamming", n_iter=32, tol=0.0),
        dict(hop_length=64, window=("kaiser", 6.0), norm=2),
        dict(hop_length=64, filter_scale=0.8, scale=False),
        dict(hop_length=64, norm=None, sparsity=0.0),
    ],
    ids=["24_per_octave", "hop_100", "partial_octave", "hamming", "kaiser_norm2",
         "filter_scale_unscaled", "unnormalised_dense"],
)
def test_round_trip_over_requests(options):
    # Well inside every bank below: next to the lowest and highest bins fewer filters overlap
    # and the inverse needs more steps.
    y = band_noise(200, 700, 1.0)
    forward = {k: v for k, v in options.items() if k not in ("n_iter", "tol")}
    C = velmorand.cqt(y, sr=SR, **forward)
    inverse = {k: v for k, v in options.items() if k != "n_bins"}
    assert snr_db(y, velmorand.icqt(C, sr=SR, length=len(y), **inverse)) > 60


def test_tuning_moves_the_bins_as_the_forward_fmin_does():
    y = band_noise(200, 700, 1.0)
    tuning = -0.3
    C = velmorand.cqt(y, sr=SR, hop_length=128, fmin=55.0 * 2 ** (tuning / 12), n_bins=72)
    right = velmorand.icqt(C, sr=SR, hop_length=128, fmin=55.0, tuning=tuning, length=len(y))
    wrong = velmorand.icqt(C, sr=SR, hop_length=128, fmin=55.0, length=len(y))
    assert snr_db(y, right) > 60 > snr_db(y, wrong) + 20


def test_leading_axes_are_signals_inverted_on_their_own():
    ys = np.stack([band_noise(100, 900, 0.5, seed=s) for s in range(6)]).reshape(2, 3, -1)
    C = velmorand.cqt(ys, hop_length=128)
    out = velmorand.icqt(C, hop_length=128, length=ys.shape[-1])
    assert out.shape == ys.shape
    one = velmorand.icqt(C[1, 2], hop_length=128, length=ys.shape[-1])
    np.testing.assert_array_equal(out[1, 2], one)


def test_tol_stops_at_a_step_of_the_full_iteration():
    y = band_noise(100, 900, 1.0)
    C = velmorand.cqt(y, hop_length=128)
    kw = dict(hop_length=128, length=len(y))
    stopped = velmorand.icqt(C, **kw)
    fixed = [velmorand.icqt(C, n_iter=k, tol=0, **kw) for k in range(1, 9)]
    # Stopping early returns one of the iterates of the unstopped iteration, before the last.
    matches = [k for k, x in enumerate(fixed, 1) if np.array_equal(x, stopped)]
    assert matches and matches[0] < 8
    assert snr_db(y, stopped) > 60
    assert snr_db(y, fixed[-1]) > snr_db(y, stopped) + 6


def test_same_bits_whatever_the_thread_count(monkeypatch):
    y = band_noise(100, 900, 2.0)
    C = velmorand.cqt(y, hop_length=64)
    M = np.abs(C)
    results, recovered = [], []
    for threads in ("1", "4", "16"):
        monkeypatch.setenv("VELMORAND_THREADS", threads)
        results.append(velmorand.icqt(C, hop_length=64, length=len(y)))
        # Phase recovery reuses one problem's scratch over all its projections.
        recovered.append(velmorand.griffinlim_cqt(M, n_iter=4, hop_length=64, length=len(y), rng=0))
    for i in (1, 2):
        np.testing.assert_array_equal(results[0], results[i])
        np.testing.assert_array_equal(recovered[0], recovered[i])


def test_length_default_cut_and_extension():
    y = band_noise(100, 900, 1.0)
    hop = 128
    C = velmorand.cqt(y, hop_length=hop)
    n_frames = C.shape[-1]
    default = velmorand.icqt(C, hop_length=hop)
    assert default.shape == ((n_frames - 1) * hop,)
    # A shorter length solves the same problem and keeps its beginning.
    np.testing.assert_array_equal(velmorand.icqt(C, hop_length=hop, length=1000), default[:1000])
    assert velmorand.icqt(C, hop_length=hop, length=0).shape == (0,)
    # A longer one: the samples past the frames' reach come back as silence.
    longer = velmorand.icqt(C, hop_length=hop, length=len(y) + 3000)
    assert longer.shape == (len(y) + 3000,)
    assert snr_db(np.concatenate([y, np.zeros(3000, np.float32)]), longer) > 60
    assert np.abs(longer[len(y) + 1500 :]).max() < 1e-3


def test_dtype_is_float64_as_librosa_returns_it_or_the_request():
    C = velmorand.cqt(tone(440.0, 0.3), hop_length=128)
    default = velmorand.icqt(C, hop_length=128)
    assert default.dtype == np.float64
    np.testing.assert_array_equal(velmorand.icqt(C.astype(np.complex128), hop_length=128), default)
    # The work is single precision: a float32 result is the same numbers, rounded.
    narrow = velmorand.icqt(C, hop_length=128, dtype=np.float32)
    assert narrow.dtype == np.float32
    np.testing.assert_array_equal(narrow, default.astype(np.float32))
    # Real coefficients are complex ones with no imaginary part.
    np.testing.assert_array_equal(
        velmorand.icqt(C.real.copy(), hop_length=128), velmorand.icqt(C.real + 0j, hop_length=128)
    )


C_GOOD = np.zeros((84, 10), dtype=np.complex64)


@pytest.mark.parametrize(
    "C, kwargs, error, words",
    [
        (np.zeros((84, 10), dtype=np.int32), {}, TypeError, "C must"),
        (np.zeros((84, 10), dtype=bool), {}, TypeError, "C must"),
        (np.array([["a"] * 3] * 84), {}, TypeError, "C must"),
        (np.zeros(10, np.complex64), {}, ValueError, "C must have the shape"),
        (np.zeros((1, 10), np.complex64), {}, ValueError, "2 bins"),
        (np.zeros((84, 0), np.complex64), {}, ValueError, "1 frame"),
        (np.full((84, 10), np.nan, np.complex64), {}, ValueError, "finite"),
        (C_GOOD, dict(sr=4000), ValueError, "Nyquist"),
        (C_GOOD, dict(bins_per_octave=6), ValueError, "Nyquist"),
        (C_GOOD, dict(hop_length=0), ValueError, "hop_length"),
        (C_GOOD, dict(hop_length=12.0), TypeError, "hop_length"),
        (C_GOOD, dict(length=-1), ValueError, "length"),
        (C_GOOD, dict(filter_scale=0), ValueError, "filter_scale"),
        (C_GOOD, dict(sparsity=1.0), ValueError, "sparsity"),
        (C_GOOD, dict(window="triangle-ish"), ValueError, "window"),
        (C_GOOD, dict(window=("kaiser",)), TypeError, "window"),
        (C_GOOD, dict(scale=1), TypeError, "scale"),
        (C_GOOD, dict(dtype=np.int16), TypeError, "dtype"),
        (C_GOOD, dict(n_iter=0), ValueError, "n_iter"),
        (C_GOOD, dict(tol=-1e-3), ValueError, "tol"),
        (C_GOOD, dict(tuning=float("nan")), ValueError, "tuning"),
        (C_GOOD, dict(norm=-1), ValueError, "norm"),
        (C_GOOD, dict(norm="l2"), TypeError, "norm"),
        (np.zeros((84, 5), np.complex64), dict(hop_length=2**30), ValueError, "more than"),
    ],
)
def test_icqt_errors_name_the_parameter(C, kwargs, error, words):
    with pytest.raises(error, match=words):
        velmorand.icqt(C, **kwargs)


@pytest.mark.parametrize(
    "spelling, canonical",
    [
        ("tuk", ("tukey", 0.5)),
        ("ham", "hamming"),
        ("rect", "boxcar"),
        (6.0, ("kaiser", 6.0)),
        (("Tukey",), ("tukey", 0.5)),
    ],
)
def test_icqt_reads_a_window_as_cqt_does(spelling, canonical):
    # The inverse and the forward transform share one window table: a spelling cqt accepts
    # inverts the coefficients it made exactly as the canonical spelling does.
    y = tone(440.0, 0.4)
    C = velmorand.cqt(y, sr=SR, window=spelling)
    np.testing.assert_array_equal(C, velmorand.cqt(y, sr=SR, window=canonical))
    np.testing.assert_array_equal(
        velmorand.icqt(C, sr=SR, window=spelling), velmorand.icqt(C, sr=SR, window=canonical)
    )


@pytest.mark.parametrize("window", ["hanning", ("hann", 2.0), ("kaiser",), ("tukey", 0.5, 1.0)])
def test_icqt_refuses_the_windows_cqt_refuses(window):
    y = tone(440.0, 0.2)
    for transform in (velmorand.cqt, velmorand.icqt):
        with pytest.raises(ValueError, match="window"):
            transform(y if transform is velmorand.cqt else C_GOOD, window=window)


@pytest.fixture(scope="module")
def magnitudes():
    y = tone(220.0, 0.8) + tone(330.0, 0.8)
    return y, np.abs(velmorand.cqt(y, hop_length=128))


def spectral_convergence(y_hat, M, hop=128):
    return np.linalg.norm(np.abs(velmorand.cqt(y_hat, hop_length=hop)) - M) / np.linalg.norm(M)


def test_griffinlim_recovers_a_signal_with_those_magnitudes(magnitudes):
    y, M = magnitudes
    y_hat = velmorand.griffinlim_cqt(M, hop_length=128, length=len(y), rng=0)
    assert y_hat.shape == y.shape and y_hat.dtype == np.float64
    # Random phases start near 1; 32 iterations on two steady tones get far below.
    assert spectral_convergence(y_hat, M) < 0.1
    few = velmorand.griffinlim_cqt(M, hop_length=128, length=len(y), rng=0, n_iter=2)
    assert spectral_convergence(y_hat, M) < spectral_convergence(few, M)


def test_griffinlim_seeds_and_init(magnitudes):
    _, M = magnitudes
    a = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, rng=5)
    b = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, rng=np.random.default_rng(5))
    c = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, rng=6)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    # librosa 1.1 keeps random_state as a deprecated spelling of rng: it warns, and a seed
    # gives the phases rng would; a legacy RandomState is still taken.
    with pytest.warns(FutureWarning, match="random_state is deprecated"):
        legacy = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, random_state=5)
    np.testing.assert_array_equal(legacy, a)
    with pytest.warns(FutureWarning, match="rng"):
        velmorand.griffinlim_cqt(M, hop_length=128, n_iter=1, random_state=np.random.RandomState(0))
    with pytest.raises(TypeError, match="not both"):
        velmorand.griffinlim_cqt(M, hop_length=128, n_iter=1, rng=1, random_state=1)
    zero_phase = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, init=None)
    again = velmorand.griffinlim_cqt(M, hop_length=128, n_iter=3, init=None)
    np.testing.assert_array_equal(zero_phase, again)
    wide = velmorand.griffinlim_cqt(M.astype(np.float64), hop_length=128, n_iter=1)
    assert wide.dtype == np.float64


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(C=np.zeros((84, 5), np.complex64)), TypeError, "np.abs"),
        (dict(C=-np.ones((84, 5), np.float32)), ValueError, "negative"),
        (dict(momentum=-0.5), ValueError, "momentum"),
        (dict(pad_mode="reflect"), ValueError, "pad_mode"),
        (dict(init="zeros"), ValueError, "init"),
        (dict(n_iter=0), ValueError, "n_iter"),
        (dict(random_state="seed"), TypeError, "random_state"),
        (dict(random_state=-1), ValueError, "random_state must be a non-negative integer"),
        (dict(rng=-1), ValueError, "rng must be a non-negative integer"),
        (dict(rng=2.5), TypeError, "rng must be"),
        (dict(rng=True), TypeError, "rng"),
        (dict(res_type="soxr_best"), ValueError, "res_type must be None or one of"),
        (dict(fmin=0), ValueError, "fmin must be greater than 0"),
    ],
)
def test_griffinlim_errors_name_the_parameter(kwargs, error, words):
    kwargs = {"C": np.ones((84, 5), np.float32), **kwargs}
    with pytest.raises(error, match=words):
        velmorand.griffinlim_cqt(**kwargs)


def test_griffinlim_warns_of_momentum_above_one():
    with pytest.warns(UserWarning, match="momentum"):
        velmorand.griffinlim_cqt(np.ones((84, 5), np.float32), n_iter=1, momentum=1.5)


@pytest.mark.parametrize("factor", [2.0**200, 1e40, 1e-40, 2.0**-200])
def test_coefficients_beyond_single_precision_are_scaled_not_silenced(factor):
    # Finite complex128 C above float32's range used to become infinite in the conversion and
    # come back as silence; below its normal range it would lose its precision to underflow.
    # Both inverses are homogeneous in C, so the result is the ordinary one times the factor.
    y = band_noise(100, 900, 0.5)
    C = velmorand.cqt(y, hop_length=64).astype(np.complex128)
    base = velmorand.icqt(C, hop_length=64, length=len(y))
    scaled = velmorand.icqt(C * factor, hop_length=64, length=len(y))
    assert np.isfinite(scaled).all() and np.abs(scaled).max() > 0
    np.testing.assert_allclose(scaled / factor, base, rtol=0, atol=1e-5 * np.abs(base).max())
    M = np.abs(C)
    gl = velmorand.griffinlim_cqt(M, hop_length=64, length=len(y), n_iter=3, rng=1)
    gl_scaled = velmorand.griffinlim_cqt(M * factor, hop_length=64, length=len(y), n_iter=3, rng=1)
    np.testing.assert_allclose(gl_scaled / factor, gl, rtol=0, atol=1e-4 * np.abs(gl).max())


def test_a_result_beyond_float32_is_refused_for_a_float32_dtype():
    C = velmorand.cqt(band_noise(100, 900, 0.3), hop_length=64).astype(np.complex128) * 1e300
    assert np.isfinite(velmorand.icqt(C, hop_length=64)).all()
    with pytest.raises(ValueError, match="C is too large for a float32 result"):
        velmorand.icqt(C, hop_length=64, dtype=np.float32)
    with pytest.raises(ValueError, match="C is too large"):
        velmorand.griffinlim_cqt(np.abs(C), hop_length=64, n_iter=1, rng=0, dtype=np.float32)


def _modulus_adjoint_case():
    from velmorand import _request

    request = _request.resolve(sr=SR, hop_length=256, n_bins=36)
    y = np.random.default_rng(9).standard_normal((3, 8000)).astype(np.float32)
    C, _ = request.forward_with_complex(y)
    return request, C, y.shape[1]


def test_the_magnitude_gradient_reads_any_float_layout_of_the_upstream_gradient():
    # The engine reads grad where it lies: a transposed view, a broadcast, float64 holding the
    # same values and a view whose strides are not whole floats (copied first) all give the bits
    # of the contiguous float32 gradient.
    request, C, n = _modulus_adjoint_case()
    g = np.random.default_rng(10).standard_normal(C.shape).astype(np.float32)
    expected = request.modulus_adjoint(C, g, n)
    raw = np.zeros(g.size * 5 + 1, np.uint8)
    odd = np.ndarray(g.shape, np.float32, raw.data, offset=1,
                     strides=(g.shape[1] * g.shape[2] * 5, g.shape[2] * 5, 5))
    odd[...] = g
    layouts = {
        "transposed": np.ascontiguousarray(g.transpose(2, 1, 0)).transpose(2, 1, 0),
        "float64": g.astype(np.float64),
        "odd strides": odd,
    }
    for name, grad in layouts.items():
        np.testing.assert_array_equal(request.modulus_adjoint(C, grad, n).view(np.uint32),
                                      expected.view(np.uint32), err_msg=name)
    ones = request.modulus_adjoint(C, np.ones(C.shape, np.float32), n)
    broadcast = request.modulus_adjoint(C, np.broadcast_to(np.float32(1), C.shape), n)
    np.testing.assert_array_equal(broadcast.view(np.uint32), ones.view(np.uint32))


@pytest.mark.parametrize(("grad", "words"), [
    (lambda C: np.ones(C.shape, np.int32), "float32 or float64"),
    (lambda C: np.ones(C.shape[1:], np.float32), "shape of C"),
    (lambda C: np.ones(C.shape[:2] + (C.shape[2] - 1,), np.float32), "shape of C"),
])  # fmt: skip
def test_the_magnitude_gradient_refuses_an_upstream_gradient_it_cannot_read(grad, words):
    request, C, n = _modulus_adjoint_case()
    with pytest.raises(ValueError, match=words):
        request.modulus_adjoint(C, grad(C), n)

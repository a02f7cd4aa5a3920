"""Tuning estimation: known detunings of synthetic notes and chords, exact frequency sets,
the spectrogram path, and argument errors."""

import importlib.util

import numpy as np
import pytest

import velmorand

SR = 22050


def harmonic(midis, cents, seconds=2.0, snr_db=20.0, seed=0, n_harmonics=8):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for midi in midis:
        f0 = 440.0 * 2.0 ** ((midi - 69 + cents / 100.0) / 12.0)
        for h in range(1, n_harmonics + 1):
            y += np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h
    if snr_db is not None:
        noise = rng.standard_normal(t.size)
        y += noise * np.std(y) / np.std(noise) * 10 ** (-snr_db / 20)
    return (y / np.abs(y).max()).astype(np.float32)


def cents_off(estimate_bins, truth_cents, cents_per_bin=100.0):
    diff = estimate_bins * cents_per_bin - truth_cents
    return abs((diff + 50.0) % 100.0 - 50.0)


# Notes and chords across the range, detuned by known amounts, with noise at 20 dB below.
CASES = [
    ("A3 note", [57], 30.0),
    ("C4 note", [60], -45.0),
    ("E5 note", [76], 12.0),
    ("low G2 note", [43], -20.0),
    ("C major", [48, 52, 55], 44.0),
    ("A minor 7", [57, 60, 64, 67], -33.0),
    ("D dominant 7", [50, 54, 57, 60], 5.0),
    ("in tune F major", [53, 57, 60], 0.0),
]


@pytest.mark.parametrize("name,midis,cents", CASES, ids=[c[0] for c in CASES])
def test_estimate_tuning_finds_known_detuning(name, midis, cents):
    y = harmonic(midis, cents, seed=len(name))
    assert cents_off(velmorand.estimate_tuning(y=y, sr=SR), cents) <= 1.5


def test_vibrato_is_measured_at_its_centre():
    # A sung-like note: +-20 cents of 6 Hz vibrato around +15 cents, five harmonics.
    t = np.arange(3 * SR) / SR
    f0 = 220.0 * 2 ** (15.0 / 1200)
    depth = 2 ** (20.0 / 1200) - 1
    y = sum(np.sin(2 * np.pi * h * f0 * t + h * f0 * depth / 6.0 * np.sin(2 * np.pi * 6.0 * t)) / h for h in range(1, 6))
    assert cents_off(velmorand.estimate_tuning(y=y.astype(np.float32), sr=SR), 15.0) <= 3.0


def test_resolution_and_bins_per_octave_follow_the_fraction_of_a_bin_convention():
    y = harmonic([57], 20.0, snr_db=None)
    # 20 cents is 0.2 of a semitone and 0.6 of a 36th of an octave, which wraps to -0.4.
    assert velmorand.estimate_tuning(y=y, sr=SR) == pytest.approx(0.2, abs=0.011)
    assert velmorand.estimate_tuning(y=y, sr=SR, bins_per_octave=36) == pytest.approx(-0.4, abs=0.031)
    coarse = velmorand.estimate_tuning(y=y, sr=SR, resolution=0.1)
    assert coarse == pytest.approx(0.2) and abs(coarse / 0.1 - round(coarse / 0.1)) < 1e-9
    assert -0.5 <= velmorand.estimate_tuning(y=harmonic([57], 49.9), sr=SR) < 0.5


def test_channels_give_one_estimate_and_piptrack_options_are_honoured():
    y = harmonic([57], -25.0, seconds=1.0)
    stereo = np.stack([y, np.roll(y, 100)])
    assert velmorand.estimate_tuning(y=stereo, sr=SR) == pytest.approx(-0.25, abs=0.015)
    # A band that leaves out every partial of a clean note finds nothing.
    clean = harmonic([57], -25.0, seconds=1.0, snr_db=None, n_harmonics=4)
    with pytest.warns(UserWarning, match="no pitched peaks"):
        assert velmorand.estimate_tuning(y=clean, sr=SR, fmin=5000.0, fmax=8000.0) == 0.0
    for kwargs in ({"hop_length": 256}, {"n_fft": 4096}, {"center": False}, {"threshold": 0.3}):
        assert cents_off(velmorand.estimate_tuning(y=y, sr=SR, **kwargs), -25.0) <= 1.5, kwargs


def test_spectrogram_input_estimates_the_same_tuning():
    y = harmonic([45, 52, 57], 35.0, seconds=3.0)
    frames = np.lib.stride_tricks.sliding_window_view(np.pad(y, 1024), 2048)[::512]
    S = np.abs(np.fft.rfft(frames * np.hanning(2049)[:-1], axis=-1)).T
    assert cents_off(velmorand.estimate_tuning(S=S, sr=SR), 35.0) <= 3.0
    assert cents_off(velmorand.estimate_tuning(S=S**2, sr=SR, n_fft=None), 35.0) <= 3.0


def test_pitch_tuning_of_exact_frequencies():
    for offset in (0.25, -0.1, 0.0, 0.37):
        freqs = 55.0 * 2.0 ** ((np.arange(24) + offset) / 12)
        assert velmorand.pitch_tuning(freqs) == pytest.approx(offset, abs=1e-12)
    freqs = 55.0 * 2.0 ** ((np.arange(36) + 0.5) / 36)
    assert velmorand.pitch_tuning(freqs, bins_per_octave=36) == -0.5
    # Zeros (empty slots of a pitch track) are ignored; a 2-d track is fine.
    track = np.zeros((4, 5))
    track[1, 2], track[3, 0] = 440.0 * 2 ** (0.1 / 12), 220.0 * 2 ** (0.1 / 12)
    assert velmorand.pitch_tuning(track) == pytest.approx(0.1, abs=1e-12)
    with pytest.warns(UserWarning):
        assert velmorand.pitch_tuning(np.zeros(3)) == 0.0


@pytest.mark.parametrize(
    "kwargs,error,name",
    [
        ({"resolution": 0.0}, ValueError, "resolution"),
        ({"resolution": 1.5}, ValueError, "resolution"),
        ({"bins_per_octave": 0}, ValueError, "bins_per_octave"),
        ({"bins_per_octave": 12.5}, TypeError, "bins_per_octave"),
        ({"sr": -1}, ValueError, "sr"),
        ({"n_fft": 1000}, ValueError, "n_fft"),
        ({"hop_length": 0}, ValueError, "hop_length"),
        ({"fmin": 500.0, "fmax": 400.0}, ValueError, "fmax"),
        ({"threshold": 1.0}, ValueError, "threshold"),
        ({"window": "hamming"}, ValueError, "window"),
        ({"pad_mode": "reflect"}, ValueError, "pad_mode"),
        ({"win_length": 1024}, ValueError, "win_length"),
        ({"ref": np.max}, ValueError, "ref"),
        ({"bogus": 1}, TypeError, "bogus"),
    ],
)
def test_estimate_tuning_errors_name_the_parameter(kwargs, error, name):
    with pytest.raises(error, match=name):
        velmorand.estimate_tuning(y=np.zeros(4096, np.float32), **kwargs)


def test_input_errors():
    with pytest.raises(ValueError, match="exactly one of y and S"):
        velmorand.estimate_tuning()
    with pytest.raises(ValueError, match="exactly one of y and S"):
        velmorand.estimate_tuning(y=np.zeros(10), S=np.zeros((1025, 2)))
    with pytest.raises(ValueError, match="rows"):
        velmorand.estimate_tuning(S=np.zeros((100, 3)))
    with pytest.raises(ValueError, match="y must be finite"):
        velmorand.estimate_tuning(y=np.array([0.0, np.nan]))
    with pytest.raises(TypeError, match="frequencies"):
        velmorand.pitch_tuning(np.array(["a"]))
    with pytest.raises(ValueError, match="resolution"):
        velmorand.pitch_tuning([440.0], resolution=-1)


@pytest.mark.skipif(importlib.util.find_spec("librosa") is None, reason="librosa not installed")
def test_agrees_with_librosa_on_a_clear_case():
    import warnings

    import librosa

    y = harmonic([57, 61, 64], 22.0, seconds=3.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = librosa.estimate_tuning(y=y, sr=SR)
    assert abs(velmorand.estimate_tuning(y=y, sr=SR) - theirs) <= 0.03

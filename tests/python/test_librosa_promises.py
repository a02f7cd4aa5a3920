"""What librosa 1.1.0's documentation promises for the keywords and values of the transforms,
checked against velmorand, one table per function; then librosa 1.1.0 itself as a black box
where its environment is installed; last, the deliberate differences that remain."""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import textwrap

import numpy as np
import pytest

import velmorand
from velmorand._checks import RES_TYPES

SR = 22050


def _tone(freq: float, seconds: float = 1.0) -> np.ndarray:
    t = np.arange(int(seconds * SR)) / SR
    return (0.5 * np.sin(2 * np.pi * freq * t) * np.hanning(t.size)).astype(np.float32)


@pytest.fixture(scope="module")
def y() -> np.ndarray:
    return np.random.default_rng(3).standard_normal(SR).astype(np.float32)


def _bits(a: np.ndarray) -> bytes:
    return np.ascontiguousarray(a).tobytes()


# ---------------------------------------------------------------------------------------------
# res_type: every name librosa documents (librosa.resample's list) is taken wherever librosa
# has the keyword; velmorand's own half-band filter does the work, so the numbers are those of
# None whatever is named.

FORWARD_WITH_RES_TYPE = {
    "cqt": lambda y, **kw: velmorand.cqt(y, n_bins=48, **kw),
    "vqt": lambda y, **kw: velmorand.vqt(y, n_bins=48, **kw),
    "cqt_magnitude": lambda y, **kw: velmorand.cqt_magnitude(y, n_bins=48, **kw),
    "hybrid_cqt": lambda y, **kw: velmorand.hybrid_cqt(y, n_bins=48, **kw),
}


def test_documented_resampler_names_are_librosas_list():
    # librosa.resample documents these fifteen names; cqt and the others take the same.
    assert set(RES_TYPES) == {
        "soxr_vhq", "soxr_hq", "soxr_mq", "soxr_lq", "soxr_qq", "kaiser_best", "kaiser_fast",
        "fft", "scipy", "polyphase", "linear", "zero_order_hold", "sinc_best", "sinc_medium",
        "sinc_fastest",
    }  # fmt: skip


@pytest.mark.parametrize("name", sorted(FORWARD_WITH_RES_TYPE))
def test_every_res_type_gives_velmorands_numbers(y, name):
    function = FORWARD_WITH_RES_TYPE[name]
    reference = _bits(function(y, res_type=None))
    for res_type in RES_TYPES:
        assert _bits(function(y, res_type=res_type)) == reference, (name, res_type)
    with pytest.raises(ValueError, match="res_type must be None or one of"):
        function(y, res_type="soxr_best")


def test_inverses_take_every_res_type(y):
    C = velmorand.cqt(y[:8192], hop_length=128, n_bins=48)
    reference = _bits(velmorand.icqt(C, hop_length=128, n_iter=2))
    magnitude = np.abs(C)
    gl_reference = _bits(velmorand.griffinlim_cqt(magnitude, hop_length=128, n_iter=1, rng=0))
    for res_type in ("soxr_hq", "polyphase", "scipy", "kaiser_fast", None):
        assert _bits(velmorand.icqt(C, hop_length=128, n_iter=2, res_type=res_type)) == reference
        assert _bits(velmorand.griffinlim_cqt(magnitude, hop_length=128, n_iter=1, rng=0, res_type=res_type)) == gl_reference
    for function, data in ((velmorand.icqt, C), (velmorand.griffinlim_cqt, magnitude)):
        with pytest.raises(ValueError, match="res_type"):
            function(data, hop_length=128, res_type="best")


# ---------------------------------------------------------------------------------------------
# n_bins: "int > 0" and "None: the maximum that will fit below sr/2", in every transform.

TRANSFORMS = {
    "cqt": lambda y, **kw: np.abs(velmorand.cqt(y, **kw)),
    "vqt": lambda y, **kw: np.abs(velmorand.vqt(y, gamma=0, **kw)),
    "cqt_magnitude": velmorand.cqt_magnitude,
    "pseudo_cqt": velmorand.pseudo_cqt,
    "hybrid_cqt": velmorand.hybrid_cqt,
}


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
def test_one_bin_measures_its_tone_as_a_bank_does(name):
    # A 440 Hz tone: the single bin at 440 Hz reads what the same bin of a 12-bin bank reads,
    # to the resampling's precision (the banks are halved a different number of times).
    function = TRANSFORMS[name]
    y = _tone(440.0)
    one = function(y, fmin=440.0, n_bins=1)
    bank = function(y, fmin=440.0 / 2 ** (5 / 12), n_bins=12)
    assert one.shape == (1, bank.shape[1])
    inner = slice(8, -8)
    if name == "pseudo_cqt":
        # Its one FFT is sized by the bank's longest filter and scaled by it, so a bin's level
        # depends on the bank (in librosa too); the tone must still stand out of it.
        off = function(y, fmin=440.0 * 2 ** (3 / 12), n_bins=1)
        assert one[0, inner].mean() > 10 * off[0, inner].mean()
        return
    np.testing.assert_allclose(one[0, inner], bank[5, inner], rtol=2e-3, atol=1e-4 * bank.max())


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
def test_n_bins_none_is_the_same_count_in_every_transform(y, name):
    # 177 bins from C2 at 24 per octave (librosa's count; the centre frequencies alone would
    # allow 178), 101 from C1 at 12.
    function = TRANSFORMS[name]
    assert function(y, n_bins=None, fmin="C2", bins_per_octave=24).shape[0] == 177
    assert function(y, n_bins=None).shape[0] == 101


def test_n_bins_below_one_is_refused_naming_it(y):
    for function in TRANSFORMS.values():
        with pytest.raises(ValueError, match="n_bins must be at least 1"):
            function(y, n_bins=0)


# ---------------------------------------------------------------------------------------------
# intervals: the named sets and arrays of any length (bins_per_octave then ignored).

def test_interval_set_examples_of_librosas_documentation():
    # librosa.interval_frequencies: two octaves of Pythagorean intervals from 55 Hz.
    np.testing.assert_allclose(
        velmorand.interval_frequencies(24, fmin=55, intervals="pythagorean", bins_per_octave=12),
        [55.0, 58.733, 61.875, 66.075, 69.609, 74.334, 78.311, 82.5, 88.099, 92.812, 99.112,
         104.414, 110.0, 117.466, 123.75, 132.149, 139.219, 148.668, 156.621, 165.0, 176.199,
         185.625, 198.224, 208.828],
        atol=5e-4,
    )  # fmt: skip
    # librosa.pythagorean_intervals and librosa.plimit_intervals(primes=[3]) at 12.
    np.testing.assert_allclose(
        velmorand.pythagorean_intervals(bins_per_octave=12),
        [1.0, 1.06787109, 1.125, 1.20135498, 1.265625, 1.35152435, 1.42382812, 1.5, 1.60180664,
         1.6875, 1.80203247, 1.8984375],
        atol=5e-9,
    )  # fmt: skip
    np.testing.assert_allclose(
        velmorand.plimit_intervals(primes=[3], bins_per_octave=12),
        [1.0, 1.05349794, 1.125, 1.18518519, 1.265625, 1.33333333, 1.40466392, 1.5, 1.58024691,
         1.6875, 1.77777778, 1.8984375],
        atol=5e-9,
    )  # fmt: skip


def test_interval_sets_are_just_ratios():
    from fractions import Fraction

    for primes in ([3], [3, 5], [3, 5, 7]):
        factors = velmorand.plimit_intervals(primes=primes, bins_per_octave=12, return_factors=True)
        values = velmorand.plimit_intervals(primes=primes, bins_per_octave=12)
        exact = [math.prod(Fraction(p) ** e for p, e in f.items()) for f in factors]
        assert all(1 <= r < 2 for r in exact) and len(set(exact)) == 12
        np.testing.assert_array_equal(values, [float(r) for r in exact])
        assert all(set(f) <= {2, *primes} for f in factors)
    # 5-limit holds the just major third and fifth, 3-limit neither third.
    assert 1.25 in velmorand.plimit_intervals(primes=[3, 5])
    assert 1.25 not in velmorand.plimit_intervals(primes=[3])


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: velmorand.plimit_intervals(primes=[2]), ValueError, "odd primes"),
        (lambda: velmorand.plimit_intervals(primes=[3, 9]), ValueError, "odd primes, got 9"),
        (lambda: velmorand.plimit_intervals(primes=[]), ValueError, "at least one"),
        (lambda: velmorand.plimit_intervals(primes=[3.5]), TypeError, "primes"),
        (lambda: velmorand.plimit_intervals(primes=[3], bins_per_octave=1025), ValueError, "between 1 and 1024"),
        (lambda: velmorand.pythagorean_intervals(bins_per_octave=0), ValueError, "bins_per_octave"),
        (lambda: velmorand.pythagorean_intervals(sort=1), TypeError, "sort"),
        (lambda: velmorand.interval_frequencies(12, fmin=55.0, intervals="ji11"), ValueError, "intervals must be one of"),
        (lambda: velmorand.interval_frequencies(12, fmin=55.0, intervals=[1.0, 2.0]), ValueError, r"\[1, 2\)"),
    ],
)
def test_interval_set_errors_name_the_parameter(call, error, words):
    with pytest.raises(error, match=words):
        call()


@pytest.mark.parametrize("name, primes", [("ji3", [3]), ("ji5", [3, 5]), ("ji7", [3, 5, 7]), ("pythagorean", None)])
def test_named_sets_in_vqt_are_their_intervals(y, name, primes):
    ratios = (
        velmorand.pythagorean_intervals(bins_per_octave=12)
        if primes is None
        else velmorand.plimit_intervals(primes=primes, bins_per_octave=12)
    )
    assert _bits(velmorand.vqt(y, intervals=name, n_bins=36)) == _bits(velmorand.vqt(y, intervals=ratios, n_bins=36))
    np.testing.assert_array_equal(
        velmorand.interval_frequencies(36, fmin=55.0, intervals=name),
        velmorand.interval_frequencies(36, fmin=55.0, intervals=ratios),
    )


def test_an_interval_array_of_any_length_is_the_octave(y):
    # Three intervals per octave: bins_per_octave is ignored for the bins, as librosa says.
    ratios = [1.0, 1.25, 1.5]
    a = velmorand.vqt(y, intervals=ratios, n_bins=10, fmin=55.0, gamma=0)
    b = velmorand.vqt(y, intervals=ratios, n_bins=10, fmin=55.0, gamma=0, bins_per_octave=7)
    assert a.shape[0] == 10 and _bits(a) == _bits(b)
    freqs = velmorand.interval_frequencies(10, fmin=55.0, intervals=ratios, bins_per_octave=7)
    np.testing.assert_allclose(freqs, [55, 68.75, 82.5, 110, 137.5, 165, 220, 275, 330, 440])
    # A tone at the major third of the second octave peaks at that bin.
    peak = np.abs(velmorand.vqt(_tone(137.5), intervals=ratios, n_bins=10, fmin=55.0, gamma=0))
    assert int(np.argmax(peak[:, 8:-8].mean(axis=1))) == 4


# ---------------------------------------------------------------------------------------------
# fmin: "float > 0" (or a note name); anything else raises, naming fmin.

FMIN_USERS = {
    "cqt": lambda fmin: velmorand.cqt(np.zeros(2048, np.float32), fmin=fmin, n_bins=12),
    "vqt": lambda fmin: velmorand.vqt(np.zeros(2048, np.float32), fmin=fmin, n_bins=12),
    "cqt_magnitude": lambda fmin: velmorand.cqt_magnitude(np.zeros(2048, np.float32), fmin=fmin, n_bins=12),
    "pseudo_cqt": lambda fmin: velmorand.pseudo_cqt(np.zeros(2048, np.float32), fmin=fmin, n_bins=12),
    "hybrid_cqt": lambda fmin: velmorand.hybrid_cqt(np.zeros(2048, np.float32), fmin=fmin, n_bins=12),
    "icqt": lambda fmin: velmorand.icqt(np.zeros((12, 4), np.complex64), fmin=fmin),
    "griffinlim_cqt": lambda fmin: velmorand.griffinlim_cqt(np.zeros((12, 4), np.float32), fmin=fmin, n_iter=1),
    "cqt_frequencies": lambda fmin: velmorand.cqt_frequencies(12, fmin=fmin),
    "interval_frequencies": lambda fmin: velmorand.interval_frequencies(12, fmin=fmin, intervals="ji5"),
}


@pytest.mark.parametrize("name", sorted(FMIN_USERS))
@pytest.mark.parametrize("fmin", [0, 0.0, -55.0, math.nan, math.inf, -math.inf, "C999999999"])
def test_fmin_must_be_a_frequency_above_zero(name, fmin):
    with pytest.raises(ValueError, match="fmin"):
        FMIN_USERS[name](fmin)


# ---------------------------------------------------------------------------------------------
# The inverses: float64 results (librosa 1.1 returns them), dtype honoured; rng and the
# deprecated random_state.

def test_inverse_precision():
    C = velmorand.cqt(_tone(330.0, 0.5), hop_length=128)
    for c in (C, C.astype(np.complex128)):
        assert velmorand.icqt(c, hop_length=128).dtype == np.float64
        assert velmorand.griffinlim_cqt(np.abs(c), hop_length=128, n_iter=1, rng=0).dtype == np.float64
    assert velmorand.icqt(C, hop_length=128, dtype=np.float32).dtype == np.float32
    assert velmorand.griffinlim_cqt(np.abs(C), hop_length=128, n_iter=1, rng=0, dtype="float32").dtype == np.float32


# ---------------------------------------------------------------------------------------------
# librosa 1.1.0 as a black box, in its own interpreter (see test_options), where installed.

# The checkout's own peers' environment (bench/peers/setup.sh), unless PEER_PYTHON names another.
_PEER = os.environ.get("PEER_PYTHON") or str(pathlib.Path(__file__).resolve().parents[2] / ".venv-peers" / "bin" / "python")
LIBROSA_VERSION = "1.1.0"


def _peer_librosa_version() -> str | None:
    if not pathlib.Path(_PEER).exists():
        return None
    done = subprocess.run([_PEER, "-c", "import librosa; print(librosa.__version__)"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


_CHILD = textwrap.dedent(
    """
    import json, sys, warnings
    import numpy as np
    import librosa
    y = np.random.default_rng(3).standard_normal(22050).astype(np.float32)
    out = {}
    out["n_bins"] = {
        f"{sr}-{bpo}-{fmin}": librosa.cqt(y, sr=sr, n_bins=None, bins_per_octave=bpo,
                                           fmin=librosa.note_to_hz(fmin)).shape[0]
        for sr, bpo, fmin in [(22050, 12, "C1"), (22050, 24, "C2"), (16000, 36, "C1"), (44100, 24, "C1")]
    }
    out["sets"] = {name: librosa.interval_frequencies(24, fmin=55.0, intervals=name).tolist()
                   for name in ("pythagorean", "ji3", "ji5", "ji7")}
    C = librosa.cqt(y, sr=22050, hop_length=128)
    out["icqt_dtype"] = str(librosa.icqt(C, sr=22050, hop_length=128).dtype)
    out["gl_dtype"] = str(librosa.griffinlim_cqt(np.abs(C), sr=22050, hop_length=128, n_iter=1, rng=0).dtype)
    out["one_bin"] = list(librosa.cqt(y, sr=22050, n_bins=1).shape)
    for bad in (0.0, -1.0):
        try:
            librosa.cqt(y, sr=22050, fmin=bad)
            out[f"fmin {bad}"] = "accepted"
        except Exception as e:
            out[f"fmin {bad}"] = type(e).__name__
    print(json.dumps(out))
    """
)


@pytest.mark.skipif(_peer_librosa_version() != LIBROSA_VERSION, reason=f"librosa {LIBROSA_VERSION}'s environment (PEER_PYTHON) is absent")
def test_librosa_agrees_on_what_its_documentation_promises():
    done = subprocess.run([_PEER, "-c", _CHILD], check=True, capture_output=True, text=True, timeout=600)
    theirs = json.loads(done.stdout.strip().splitlines()[-1])
    y = np.random.default_rng(3).standard_normal(SR).astype(np.float32)
    for key, count in theirs["n_bins"].items():
        sr, bpo, fmin = key.split("-")
        assert velmorand.cqt(y, sr=float(sr), n_bins=None, bins_per_octave=int(bpo), fmin=fmin).shape[0] == count, key
    # The p-limit sets ('ji3', 'ji5', 'ji7') are left out: librosa 1.1.0's release returns sets
    # that differ from its own documented example (see DIFFERENCES); velmorand follows the
    # documentation.
    np.testing.assert_allclose(velmorand.interval_frequencies(24, fmin=55.0, intervals="pythagorean"),
                               theirs["sets"]["pythagorean"], rtol=1e-12)
    assert theirs["icqt_dtype"] == theirs["gl_dtype"] == "float64"
    assert theirs["one_bin"][0] == 1
    assert theirs["fmin 0.0"] != "accepted" and theirs["fmin -1.0"] != "accepted"


# ---------------------------------------------------------------------------------------------
# The deliberate differences that remain, each with what velmorand does instead.

DIFFERENCES = [
    # (what, librosa 1.1, velmorand's reason, a check of velmorand's side)
    ("res_type", "selects the resampler", "one half-band filter, whatever the name: the numbers never depend on it",
     lambda y: _bits(velmorand.cqt(y, n_bins=24, res_type="fft")) == _bits(velmorand.cqt(y, n_bins=24))),
    ("window", "also a function or an array", "the engine builds every filter's window itself",
     lambda y: _raises(TypeError, lambda: velmorand.cqt(y, window=np.hanning))),
    ("norm", "also -inf, 0 and other powers", "1, 2, inf and None: the norms the engine computes",
     lambda y: _raises(ValueError, lambda: velmorand.cqt(y, norm=0))),
    ("dtype", "follows y", "complex64 unless asked: the work is single precision either way",
     lambda y: velmorand.cqt(y.astype(np.float64), n_bins=12).dtype == np.complex64),
    ("griffinlim_cqt(rng=)", "librosa's random phases", "velmorand draws its own phases: a seed repeats velmorand's run, not librosa's",
     lambda y: _bits(_gl(y, 3)) == _bits(_gl(y, 3)) != _bits(_gl(y, 4))),
    ("icqt / griffinlim_cqt with one bin", "n_bins > 0", "C needs two bins: a one-bin bank has no neighbour to fix its filter",
     lambda y: _raises(ValueError, lambda: velmorand.icqt(np.zeros((1, 4), np.complex64)))),
    ("filters under two samples", "accepted where the bands fit below sr/2", "refused: a one-tap filter reads 0",
     lambda y: _raises(ValueError, lambda: velmorand.cqt(y, filter_scale=0.01))),
    # librosa 1.1.0's release gives 729/512 (1.42382812) where its documentation's example of
    # plimit_intervals(primes=[3], bins_per_octave=12) shows 1024/729; velmorand gives the
    # documented set, and the 'ji' interval sets built from it.
    ("plimit_intervals and the 'ji' sets", "the release differs from its documented example",
     "the documented crystal growth",
     lambda y: abs(velmorand.plimit_intervals(primes=[3], bins_per_octave=12)[6] - 1024 / 729) < 1e-12),
]


def _gl(y, seed):
    return velmorand.griffinlim_cqt(np.abs(velmorand.cqt(y[:4096], n_bins=24)), n_iter=1, rng=seed)


def _raises(error, call) -> bool:
    try:
        call()
    except error:
        return True
    return False


@pytest.mark.parametrize("what, librosa_does, reason, holds", DIFFERENCES, ids=[d[0] for d in DIFFERENCES])
def test_deliberate_differences(y, what, librosa_does, reason, holds):
    assert holds(y), f"{what}: velmorand no longer differs as stated ({reason})"

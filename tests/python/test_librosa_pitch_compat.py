"""What librosa 1.1's documentation promises for the pitch helpers, tuning and chroma functions,
checked against velmorand, and against librosa 1.1.0 itself as a black box where its
environment is installed (PEER_PYTHON, or the checkout's .venv-peers); then the short table of
the differences velmorand keeps on purpose."""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import textwrap

import numpy as np
import pytest

import _velmorand
import velmorand

SR = 22050
_ROOT = pathlib.Path(__file__).resolve().parents[2]
_PEER = os.environ.get("PEER_PYTHON") or str(_ROOT / ".venv-peers" / "bin" / "python")


def _peer_librosa_version() -> str | None:
    if not pathlib.Path(_PEER).exists():
        return None
    done = subprocess.run([_PEER, "-c", "import librosa; print(librosa.__version__)"],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


# The documented behaviour is librosa 1.1's; an older librosa (0.11 in the benchmark peers)
# spells some of these differently, so only 1.1.0 is compared.
_PEER_VERSION = _peer_librosa_version()
needs_librosa = pytest.mark.skipif(
    _PEER_VERSION != "1.1.0", reason=f"librosa 1.1.0 not in PEER_PYTHON ({_PEER_VERSION or 'absent'})"
)


def _in_librosa(expressions: list[str], tmp_path: pathlib.Path, arrays: dict[str, np.ndarray] | None = None):
    """Evaluates each expression with `m` bound to librosa in the peer's Python; arrays are
    passed by file under their names. Results come back as JSON (arrays as lists)."""
    for name, value in (arrays or {}).items():
        np.save(tmp_path / f"{name}.npy", value)
    child = textwrap.dedent(
        """
        import json, sys, pathlib
        import numpy as np
        import librosa as m
        names = {p.stem: np.load(p) for p in pathlib.Path(sys.argv[1]).glob("*.npy")}
        out = []
        for text in json.loads(sys.argv[2]):
            try:
                value = eval(text, {"m": m, "np": np, **names})
                value = np.asarray(value).tolist()
            except Exception as err:
                value = {"error": type(err).__name__}
            out.append(value)
        print(json.dumps(out))
        """
    )
    run = subprocess.run([_PEER, "-c", child, str(tmp_path), json.dumps(expressions)],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def _ours(text: str, arrays: dict[str, np.ndarray] | None = None):
    return eval(text, {"m": velmorand, "np": np, **(arrays or {})})


# ---------------------------------------------------------------------------------------------
# Pitch helpers: the examples of librosa 1.1's pages, value for value.

PITCH_PROMISES = [
    ("m.note_to_hz('C')", 16.352),
    ("m.note_to_hz(['A3', 'A4', 'A5'])", [220.0, 440.0, 880.0]),
    ("m.note_to_hz(['C2-32', 'C2'])", [64.209, 65.406]),  # round_midi defaults to False
    ("m.note_to_hz(['C2-32', 'C2'], round_midi=True)", [65.406, 65.406]),
    ("m.note_to_midi('C')", 12),
    ("m.note_to_midi('C#3')", 49),
    ("m.note_to_midi('C♯3')", 49),
    ("m.note_to_midi('C♭3')", 47),
    ("m.note_to_midi('f4')", 65),
    ("m.note_to_midi('Bb-1')", 10),
    ("m.note_to_midi('A!8')", 116),
    ("m.note_to_midi('G𝄪6')", 93),
    ("m.note_to_midi('B𝄫6')", 93),
    ("m.note_to_midi('C♭𝄫5')", 69),
    ("m.note_to_midi(['C', 'E', 'G'])", [12, 16, 19]),
    ("m.note_to_midi('C4+25', round_midi=False)", 60.25),
    ("m.note_to_midi('')", math.nan),  # "The empty string maps to np.nan"
    ("m.midi_to_note(0)", "C-1"),
    ("m.midi_to_note(37)", "C♯2"),
    ("m.midi_to_note(37, unicode=False)", "C#2"),
    ("m.midi_to_note(104.7)", "A7"),
    ("m.midi_to_note(104.7, cents=True)", "A7-30"),
    ("m.midi_to_note(np.arange(12, 24))",
     ["C0", "C♯0", "D0", "D♯0", "E0", "F0", "F♯0", "G0", "G♯0", "A0", "A♯0", "B0"]),
    ("m.midi_to_note(range(12, 24), key='F:min')",
     ["C0", "D♭0", "D0", "E♭0", "E0", "F0", "G♭0", "G0", "A♭0", "A0", "B♭0", "B0"]),
    # The page prints 'A5' for 440 Hz, a slip: librosa returns 'A4' (A4 = 440 Hz, as everywhere).
    ("m.hz_to_note(440.0)", "A4"),
    ("m.hz_to_note([32, 64], cents=True)", ["C1-38", "C2-38"]),
    ("m.hz_to_note(440.0 * (2.0 ** np.linspace(0, 1, 12)), octave=False)",
     ["A", "A♯", "B", "C", "C♯", "D", "E", "F", "F♯", "G", "G♯", "A"]),
    ("m.hz_to_note(466.16, key='F:min')", "B♭4"),
    ("m.hz_to_note(466.16, unicode=False, key='Eb:maj')", "Bb4"),
    ("m.midi_to_hz(36)", 65.406),
    ("m.hz_to_midi(60)", 34.506),
    ("m.hz_to_midi([110, 220, 440])", [45.0, 57.0, 69.0]),
]


def _same(ours, expected, rel: float) -> bool:
    ours, expected = np.asarray(ours), np.asarray(expected)
    if expected.dtype.kind in "US":
        return ours.shape == expected.shape and (ours == expected).all()
    return ours.shape == expected.shape and np.allclose(ours, expected, rtol=rel, atol=0, equal_nan=True)


@pytest.mark.parametrize("text, expected", PITCH_PROMISES, ids=[t for t, _ in PITCH_PROMISES])
def test_pitch_helpers_keep_librosas_documented_examples(text, expected):
    # The pages print three decimals.
    assert _same(_ours(text), expected, 1e-4), (_ours(text), expected)


def test_pitch_helpers_return_librosas_types():
    assert isinstance(velmorand.note_to_midi("C"), int)
    assert isinstance(velmorand.note_to_hz("A4"), float)
    assert isinstance(velmorand.hz_to_note(440.0), str)
    assert velmorand.hz_to_note(np.array([[440.0, 880.0]])).shape == (1, 2)
    assert velmorand.note_to_midi(["C", ""]).dtype == np.float64  # NaN needs a float


# Keys in every documented spelling: natural and single-accidental tonics, every mode and its
# abbreviations (first three letters, the name without 'ian', maj/major, min/minor).
_MODES = ["maj", "major", "min", "minor", "ionian", "dor", "phrygian", "lyd", "mixolyd", "aeo", "loc"]
# Flat-side modes whose scale needs a double flat besides the tonic's (A♭ locrian, D♭ phrygian,
# G♭ aeolian, ...) spell their five other notes differently: a deliberate difference, below.
KEYS = [f"{t}:{mode}" for t in ["C", "D", "E", "F", "G", "A", "B", "F#", "C♯", "Bb", "E♭", "Ab"]
        for mode in _MODES if f"{t}:{mode}" != "Ab:loc"]
_MIDI = [12.0, 23.0, 60.0, 61.3, 66.0, 68.5, 69.5, 70.0, 104.7, 127.0]


@needs_librosa
def test_pitch_helpers_equal_librosa(tmp_path):
    texts = [t for t, _ in PITCH_PROMISES]
    texts += [f"m.midi_to_note({_MIDI}, key={k!r}, cents=True, unicode={u})" for k in KEYS for u in (True, False)]
    texts += [f"m.note_to_hz(['C#3+25', 'Gb-1', 'e7-50'], round_midi={r})" for r in (True, False)]
    theirs = _in_librosa(texts, tmp_path)
    wrong = [(t, _ours(t), v) for t, v in zip(texts, theirs) if not _same(_ours(t), v, 1e-12)]
    assert not wrong, wrong[:5]


def test_key_spelling_follows_the_documented_rules():
    # A tonic's accidental is used throughout; a natural tonic takes its scale's side, sharps
    # on a tie (C major, A minor, D dorian); the scale's own degrees get one letter each.
    def names(key):
        return list(velmorand.midi_to_note(np.arange(60, 72), key=key, octave=False))

    assert names("C:maj") == names("A:min") == names("D:dor") == list(velmorand.midi_to_note(np.arange(60, 72), octave=False))
    assert names("C#:maj") == ["B♯", "C♯", "D", "D♯", "E", "E♯", "F♯", "G", "G♯", "A", "A♯", "B"]
    assert names("Gb:maj") == ["C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "C♭"]
    assert names("F:maj")[10] == "B♭" and names("G:maj")[6] == "F♯"
    assert velmorand.midi_to_note(61, key="E𝄪:phryg", unicode=False) == "B##4"
    for bad in ("C", "c:maj", "H:maj", "C:blues", "C:"):
        with pytest.raises(ValueError, match="key"):
            velmorand.midi_to_note(60, key=bad)


# ---------------------------------------------------------------------------------------------
# Tuning.


def _tone(cents: float, seconds: float = 2.0, channels: int = 0) -> np.ndarray:
    t = np.arange(int(seconds * SR)) / SR
    y = sum(np.sin(2 * np.pi * h * 220.0 * 2 ** (cents / 1200) * t) / h for h in range(1, 5))
    y = y.astype(np.float32)
    return np.stack([y, 0.5 * y][:channels]) if channels else y


def _stft_magnitude(y: np.ndarray, n_fft: int = 2048, hop: int = 512) -> np.ndarray:
    padded = np.pad(y, n_fft // 2)
    frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    return np.abs(np.fft.rfft(frames * window, axis=-1)).T.astype(np.float32)


TUNING_PROMISES = [
    # (call, expected in bins, tolerance in bins)
    ("m.estimate_tuning(y=y25, sr=22050)", 0.25, 0.011),
    ("m.estimate_tuning(y=y25, sr=22050, resolution=1e-3)", 0.25, 0.0051),
    ("m.estimate_tuning(S=S25, sr=22050)", 0.25, 0.021),
    ("m.estimate_tuning(y=y25, sr=22050, n_fft=8192, fmax='G#9')", 0.25, 0.011),
    ("m.estimate_tuning(y=y25, sr=22050, fmin='C3', fmax=2000)", 0.25, 0.011),
    ("m.estimate_tuning(y=stereo, sr=22050)", -0.1, 0.011),  # one estimate for all channels
    ("m.estimate_tuning(y=y25, sr=22050, bins_per_octave=24)", -0.5, 0.021),  # +25 cents = half a 24th
    ("m.pitch_tuning(55.0 * 2.0 ** ((np.arange(24) + 0.25) / 12))", 0.25, 1e-9),
    ("m.pitch_tuning(55.0 * 2.0 ** ((np.arange(24) - 0.1) / 12), resolution=0.05)", -0.1, 1e-9),
]


@pytest.fixture(scope="module")
def tuning_inputs():
    y25 = _tone(25.0)
    return {"y25": y25, "S25": _stft_magnitude(y25), "stereo": _tone(-10.0, channels=2)}


def _circular(a: float, b: float) -> float:
    return abs((a - b + 0.5) % 1.0 - 0.5)


@pytest.mark.parametrize("text, expected, tol", TUNING_PROMISES, ids=[t for t, _, _ in TUNING_PROMISES])
def test_tuning_keeps_librosas_documented_parameters(text, expected, tol, tuning_inputs):
    value = _ours(text, tuning_inputs)
    assert isinstance(value, float) and -0.5 <= value < 0.5
    assert _circular(value, expected) <= tol, value


@needs_librosa
def test_tuning_agrees_with_librosa_on_clean_tones(tmp_path, tuning_inputs):
    texts = [t for t, _, _ in TUNING_PROMISES]
    theirs = _in_librosa(texts, tmp_path, tuning_inputs)
    for text, value in zip(texts, theirs):
        # librosa's parabolic peaks are biased by up to a cent or two where ours are not, and its
        # histogram's cell edges can put a value one resolution step off (-0.15 for -0.1).
        tol = 0.051 if "resolution=0.05" in text else 0.03
        assert _circular(_ours(text, tuning_inputs), value) <= tol, (text, value)


# ---------------------------------------------------------------------------------------------
# Chroma.


def _chord(cents: float, seconds: float = 3.0) -> np.ndarray:
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for midi in (57, 61, 64):
        f0 = 440.0 * 2 ** ((midi - 69 + cents / 100) / 12)
        y += sum(np.sin(2 * np.pi * h * f0 * t) / h for h in range(1, 5))
    return (y / np.abs(y).max()).astype(np.float32)


def test_chroma_estimates_the_tuning_by_default_and_zero_keeps_the_engines_bits():
    sharp = _chord(30.0)
    engine = _velmorand.chroma_cqt(sharp, SR, 512, 36, 7, 12, velmorand.DEFAULT_FMIN)
    np.testing.assert_array_equal(velmorand.chroma_cqt(sharp, sr=SR, tuning=0.0), engine)
    semitones = velmorand.estimate_tuning(y=sharp, sr=SR)
    assert abs(semitones - 0.30) <= 0.011
    default = velmorand.chroma_cqt(sharp, sr=SR)
    # None shifts fmin by the estimate in semitones: 36 bins per octave make it 3 bins each.
    np.testing.assert_allclose(default, velmorand.chroma_cqt(sharp, sr=SR, tuning=3 * semitones), atol=1e-6)
    in_tune = velmorand.chroma_cqt(_chord(0.0), sr=SR, tuning=0.0)
    inner = slice(8, -8)
    assert np.abs(default - in_tune)[:, inner].max() < 0.5 * np.abs(engine - in_tune)[:, inner].max()
    cens_default = velmorand.chroma_cens(sharp, sr=SR)
    np.testing.assert_allclose(cens_default, velmorand.chroma_cens(sharp, sr=SR, tuning=3 * semitones), atol=1e-6)
    assert not np.allclose(cens_default, velmorand.chroma_cens(sharp, sr=SR, tuning=0.0), atol=1e-3)


def test_the_estimate_as_a_number_gives_the_default_bit_for_bit_in_a_stream_too():
    # How a caller that streams a file follows the whole call's default: estimate once, pass it.
    from velmorand._chroma import _estimated_tuning

    sharp = _chord(-20.0, seconds=2.0)
    tuning = _estimated_tuning(sharp.reshape(1, -1), SR, 36)
    assert abs(tuning - 3 * -0.20) <= 0.031
    default = velmorand.chroma_cqt(sharp, sr=SR)
    np.testing.assert_array_equal(velmorand.chroma_cqt(sharp, sr=SR, tuning=tuning), default)
    stream = velmorand.ChromaStream(sr=SR, tuning=tuning)
    streamed = np.concatenate([stream.process(b) for b in np.array_split(sharp, 7)] + [stream.flush()], axis=-1)
    np.testing.assert_array_equal(streamed, default)


def test_chroma_of_silence_needs_no_tuning_and_warns_nothing():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        chroma = velmorand.chroma_cqt(np.zeros(SR, np.float32), sr=SR)
    assert not chroma.any()


CHROMA_PROMISES = [
    # (librosa's documented keyword use, the velmorand call that must give the same array)
    ("C given with y: C is used", "m.chroma_cqt(y=yk, C=Ck, sr=22050)", "m.chroma_cqt(C=Ck, sr=22050)"),
    ("V given with y: V is used", "m.chroma_vqt(y=yk, V=Ck, sr=22050, intervals='equal', bins_per_octave=36)",
     "m.chroma_vqt(V=Ck, sr=22050, intervals='equal', bins_per_octave=36)"),
    ("fmin as a note name", "m.chroma_cqt(y=yk, sr=22050, fmin='C2', n_octaves=6, tuning=0)",
     "m.chroma_cqt(y=yk, sr=22050, fmin=65.40639132514966, n_octaves=6, tuning=0)"),
    ("bins_per_octave=None matches n_chroma", "m.chroma_cqt(y=yk, sr=22050, bins_per_octave=None, tuning=0)",
     "m.chroma_cqt(y=yk, sr=22050, bins_per_octave=12, tuning=0)"),
]


@pytest.fixture(scope="module")
def chroma_inputs():
    yk = _chord(10.0)
    return {"yk": yk, "Ck": velmorand.cqt_magnitude(yk, sr=SR, n_bins=252, bins_per_octave=36)}


@pytest.mark.parametrize("what, call, same_as", CHROMA_PROMISES, ids=[w for w, _, _ in CHROMA_PROMISES])
def test_chroma_keeps_librosas_documented_keywords(what, call, same_as, chroma_inputs):
    ours = eval(call, {"m": velmorand, "np": np, **chroma_inputs})
    np.testing.assert_array_equal(ours, eval(same_as, {"m": velmorand, "np": np, **chroma_inputs}))


@needs_librosa
def test_chroma_equals_librosa(tmp_path, chroma_inputs):
    # The same C folds to the same chromagram; from y (10 cents sharp, where librosa's estimate
    # at 36 bins per octave and ours in semitones agree) inner frames agree to the resamplers'
    # differences, well under 1e-2 of the peak.
    texts = [
        "m.feature.chroma_cqt(C=Ck, sr=22050)",
        "m.feature.chroma_cqt(y=yk, C=Ck, sr=22050)",
        "m.feature.chroma_cqt(y=yk, sr=22050)",
        "m.feature.chroma_cens(y=yk, sr=22050)",
        "m.feature.chroma_vqt(V=Ck, sr=22050, intervals='equal', bins_per_octave=36)",
    ]
    theirs = [np.asarray(v) for v in _in_librosa(texts, tmp_path, chroma_inputs)]
    ours = [eval(t.replace("m.feature.", "m."), {"m": velmorand, **chroma_inputs}) for t in texts]
    np.testing.assert_allclose(ours[0], theirs[0], atol=1e-6)
    np.testing.assert_allclose(ours[1], theirs[1], atol=1e-6)
    np.testing.assert_allclose(ours[4], theirs[4], atol=1e-6)
    inner = slice(8, -8)
    for k in (2, 3):
        assert np.abs(ours[k] - theirs[k])[:, inner].max() < 1e-2, texts[k]


# ---------------------------------------------------------------------------------------------
# The differences velmorand keeps, each with librosa's behaviour beside it.

DIFFERENCES = [
    # (velmorand call, the error it raises, what librosa 1.1.0 does instead)
    ("m.hz_to_note(0.0)", ValueError, "''"),
    ("m.note_to_hz('C999999999')", ValueError, "inf"),
    ("m.estimate_tuning(y=y25, sr=22050, resolution=1e-10)", ValueError, "MemoryError"),
    ("m.estimate_tuning(y=y25, sr=22050, window='hamming')", ValueError, "a float"),
]


@pytest.mark.parametrize("text, error, theirs", DIFFERENCES, ids=[t for t, _, _ in DIFFERENCES])
def test_deliberate_differences(text, error, theirs, tuning_inputs):
    with pytest.raises(error):
        _ours(text, tuning_inputs)


@needs_librosa
def test_deliberate_differences_are_real(tmp_path, tuning_inputs):
    texts = [t for t, _, _ in DIFFERENCES]
    got = _in_librosa(texts, tmp_path, tuning_inputs)
    assert got[0] == "" and got[1] == math.inf
    assert got[2] == {"error": "MemoryError"} and isinstance(got[3], float)
    spelled = "m.midi_to_note(range(60, 72), key='Db:phrygian', octave=False)"
    assert _in_librosa([spelled], tmp_path)[0] != list(_ours(spelled))
    # Tuning at 36 bins per octave, as chroma_cqt estimates it: librosa wraps +30 cents (0.9 of a
    # 36th of an octave) to a flat value; velmorand estimates in semitones and recovers +30.
    sharp = {"ys": _chord(30.0)}
    est = _in_librosa(["m.estimate_tuning(y=ys, sr=22050, bins_per_octave=36)"], tmp_path, sharp)[0]
    assert est < 0
    assert abs(velmorand.estimate_tuning(y=sharp["ys"], sr=SR) - 0.30) <= 0.011

"""The velmorand command line end to end: outputs and their contents, a corrupt file in a
batch, resumption after an interrupted run, atomic writes, usage errors and the demo. Every
test runs in its own temporary folder, so a command without --out writes nothing into the
checkout."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import velmorand
import velmorand._batch
import velmorand._core
import velmorand.cli
from _fixtures.audio import tone, write, write_corrupt
from velmorand.cli import main


@pytest.fixture(autouse=True)
def _in_a_temporary_folder(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def corpus(tmp_path):
    """Three good files in nested folders at three rates, one corrupt one, one text file."""
    root = tmp_path / "corpus"
    write(root / "one.wav", tone(440.0, 22050, 1.0), 22050, "PCM_16")
    stereo = np.stack([tone(330.0, 44100, 0.8), tone(660.0, 44100, 0.8)], axis=1)
    write(root / "sub" / "two.flac", stereo, 44100, "PCM_16")
    write(root / "sub" / "deeper" / "three.wav", tone(262.0, 16000, 0.6), 16000, "FLOAT")
    write_corrupt(root / "broken.wav")
    (root / "readme.txt").write_text("not audio\n")
    return root


GOOD = ["one.wav", "sub/two.flac", "sub/deeper/three.wav"]


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def outputs(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file())


def test_batch_writes_mirrored_outputs_and_reports_the_corrupt_file(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    status, stdout, stderr = run(capsys, "batch", "chroma", corpus, "--out", out, "--jobs", 3)

    assert status == 1
    # A file that fails alone is not worded as an error that stops the run.
    assert re.search(r"^velmorand: failed: broken\.wav: cannot decode: \S", stderr, re.M)
    assert "velmorand: error" not in stderr and "Traceback" not in stderr
    # The summary gives the time taken and names the failed file again, after everything else.
    assert re.search(
        r"^4 files: 3 written, 0 skipped \(output complete\), 1 failed; \d+\.\d+ s elapsed\n"
        r"failed \(1\):\n  broken\.wav: cannot decode: \S[^\n]*\n\Z", stdout, re.M,
    ), stdout
    assert outputs(out) == sorted(f"{name}.chroma.npz" for name in GOOD)

    # The output holds exactly what the API computes from the loaded file with the tuning
    # estimated from it (the chroma default), and its parameters.
    y, sr = velmorand.load(corpus / "sub" / "two.flac")
    with np.load(out / "sub" / "two.flac.chroma.npz") as stored:
        assert bool(stored["tuning_estimated"])
        # chroma_cqt estimates in semitones; the stored value is that many bins of 36.
        semitones = velmorand.estimate_tuning(y=y, sr=sr, bins_per_octave=12)
        assert float(stored["tuning"]) == pytest.approx(semitones * 3, abs=1e-12)
        np.testing.assert_array_equal(
            stored["chroma"], velmorand.chroma_cqt(y, sr=sr, tuning=float(stored["tuning"]))
        )
        # ... which is the API's own estimate, tuning=None, bit for bit.
        np.testing.assert_array_equal(stored["chroma"], velmorand.chroma_cqt(y, sr=sr, tuning=None))
        assert stored["chroma"].dtype == np.float32
        assert float(stored["sr"]) == 22050.0 and int(stored["hop_length"]) == 512
        assert float(stored["fmin"]) == velmorand.DEFAULT_FMIN
        assert (int(stored["bins_per_octave"]), int(stored["n_chroma"]), int(stored["n_octaves"])) == (36, 12, 7)
        np.testing.assert_array_equal(
            stored["times"], velmorand.frames_to_time(np.arange(stored["chroma"].shape[1]))
        )
        assert str(stored["source"]) == os.path.join("sub", "two.flac")
        # One key per fact: the file's own rate and whether the run kept it.
        assert int(stored["native_sr"]) == 44100 and not bool(stored["keep_native_sr"])
        assert "sr_native" not in stored.files


def test_cqt_of_one_file_with_every_option_and_a_plot(capsys, corpus, tmp_path):
    out, png = tmp_path / "feats", tmp_path / "one.png"
    status, stdout, _ = run(
        capsys, "cqt", corpus / "sub" / "deeper" / "three.wav", "--out", out, "--sr", "native",
        "--hop-length", 128, "--fmin", 65.4, "--n-bins", 48, "--bins-per-octave", 12,
        "--complex", "--plot", png,
    )
    assert status == 0 and "1 file: 1 written" in stdout
    y, sr = velmorand.load(corpus / "sub" / "deeper" / "three.wav", sr=None)
    with np.load(out / "three.wav.cqt.npz") as stored:
        assert stored["cqt"].dtype == np.complex64 and str(stored["kind"]) == "complex"
        np.testing.assert_array_equal(
            stored["cqt"], velmorand.cqt(y, sr=sr, hop_length=128, fmin=65.4, n_bins=48)
        )
        assert float(stored["sr"]) == 16000.0
        np.testing.assert_array_equal(stored["frequencies"], velmorand.cqt_frequencies(48, fmin=65.4))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # With each file at its own rate, any stored rate is the right one: the rerun skips.
    status, stdout, _ = run(
        capsys, "cqt", corpus / "sub" / "deeper" / "three.wav", "--out", out, "--sr", "native",
        "--hop-length", 128, "--fmin", 65.4, "--n-bins", 48, "--complex",
    )
    assert status == 0 and "0 written, 1 skipped" in stdout


def test_missing_and_corrupt_files_fail_by_name_and_the_rest_goes_on(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    status, stdout, stderr = run(
        capsys, "chroma", corpus / "missing.wav", corpus / "broken.wav", corpus / "one.wav", "--out", out
    )
    assert status == 1
    assert re.search(r"^velmorand: failed: \S*missing\.wav: No such file or directory$", stderr, re.M)
    assert re.search(r"^velmorand: failed: \S*broken\.wav: cannot decode", stderr, re.M)
    assert outputs(out) == ["one.wav.chroma.npz"]
    assert "3 files: 1 written, 0 skipped (output complete), 2 failed; " in stdout
    listed = stdout.split("failed (2):\n", 1)[1].splitlines()
    assert [line.split(": ")[0].strip() for line in listed] == [
        str(corpus / "missing.wav"), str(corpus / "broken.wav")
    ]


def test_a_fatal_error_is_worded_apart_from_a_failed_file(capsys, tmp_path):
    (tmp_path / "empty").mkdir()
    status, stdout, stderr = run(capsys, "batch", "chroma", tmp_path / "empty", "--out", tmp_path / "out")
    assert status == 1 and stdout == ""
    assert stderr.startswith("velmorand: error: no audio files found") and "failed" not in stderr


def test_the_summary_reads_the_elapsed_time_in_units_that_fit():
    for seconds, text in ((0.123, "0.12 s"), (12.34, "12.3 s"), (125.0, "2 min 05 s"), (7384.0, "2 h 03 min")):
        assert velmorand.cli._duration(seconds) == text


@pytest.mark.parametrize(
    ("argv", "call"),
    [
        # A note name for --fmin is the frequency note_to_hz gives it.
        (["cqt", "--fmin", "A1", "--n-bins", "48"],
         lambda y, sr: velmorand.cqt_magnitude(y, sr=sr, fmin=velmorand.note_to_hz("A1"), n_bins=48)),
        (["cqt", "--fmin", "C2+25", "--n-bins", "36", "--tuning", "0.25"],
         lambda y, sr: velmorand.cqt_magnitude(y, sr=sr, fmin="C2+25", n_bins=36, tuning=0.25)),
        # The cqt default is librosa's: no tuning; 'estimate' is the API's tuning=None.
        (["cqt", "--tuning", "estimate"], lambda y, sr: velmorand.cqt_magnitude(y, sr=sr, tuning=None)),
        # --tuning 0 keeps the chromagram of a fixed grid, the bare engine's numbers.
        (["chroma", "--tuning", "0"], lambda y, sr: velmorand.chroma_cqt(y, sr=sr, tuning=0.0)),
        (["chroma", "--tuning", "-0.4", "--fmin", "Bb0"],
         lambda y, sr: velmorand.chroma_cqt(y, sr=sr, tuning=-0.4, fmin="Bb0")),
    ],
    ids=["fmin note", "fmin cents and tuning", "cqt estimate", "chroma fixed", "chroma tuning and note"],
)
def test_fmin_and_tuning_give_the_apis_features(capsys, tmp_path, argv, call):
    sharp = tone(440.0 * 2 ** (0.3 / 12), 22050, 1.0)  # A4, 30 cents sharp
    source = write(tmp_path / "sharp.wav", sharp, 22050, "FLOAT")
    status, _, stderr = run(capsys, argv[0], source, *argv[1:], "--out", tmp_path / "out")
    assert status == 0, stderr
    y, sr = velmorand.load(source)
    with np.load(tmp_path / "out" / f"sharp.wav.{argv[0]}.npz") as stored:
        np.testing.assert_array_equal(stored[argv[0]], call(y, sr))
        assert bool(stored["tuning_estimated"]) == ("estimate" in argv)


def test_the_chroma_default_finds_a_detuned_recordings_tuning(capsys, tmp_path):
    sharp = write(tmp_path / "sharp.wav", tone(440.0 * 2 ** (0.3 / 12), 22050, 1.0), 22050, "FLOAT")
    run(capsys, "chroma", sharp, "--out", tmp_path)
    with np.load(tmp_path / "sharp.wav.chroma.npz") as stored:
        assert bool(stored["tuning_estimated"])
        assert float(stored["tuning"]) == pytest.approx(0.9, abs=0.03)  # 30 cents in 36ths of an octave
    # A different tuning request is another analysis: the output is made again, not skipped.
    assert "1 written, 0 skipped" in run(capsys, "chroma", sharp, "--out", tmp_path, "--tuning", "0")[1]
    assert "0 written, 1 skipped" in run(capsys, "chroma", sharp, "--out", tmp_path, "--tuning", "0")[1]
    assert "1 written, 0 skipped" in run(capsys, "chroma", sharp, "--out", tmp_path)[1]


def test_an_output_with_the_old_key_spelling_still_counts_as_complete(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    run(capsys, "cqt", corpus / "one.wav", "--out", out, "--sr", "native")
    path = out / "one.wav.cqt.npz"
    with np.load(path) as stored:
        members = {k: stored[k] for k in stored.files}
    # As the command wrote it before the tuning options: 'sr_native', no tuning keys.
    members["sr_native"] = members.pop("keep_native_sr")
    del members["tuning"], members["tuning_estimated"]
    np.savez(path, **members)
    assert "0 written, 1 skipped" in run(capsys, "cqt", corpus / "one.wav", "--out", out, "--sr", "native")[1]
    # ... but not for another analysis: a resampled run, or a tuning other than the old 0.
    assert "1 written, 0 skipped" in run(capsys, "cqt", corpus / "one.wav", "--out", out, "--tuning", "0.1")[1]


def test_a_file_whose_own_rate_is_too_low_fails_alone(capsys, corpus, tmp_path):
    write(corpus / "low.wav", tone(200.0, 4000, 0.3), 4000)
    out = tmp_path / "out"
    status, _, stderr = run(capsys, "chroma", corpus / "low.wav", corpus / "one.wav", "--sr", "native", "--out", out)
    assert status == 1
    assert re.search(r"low\.wav: the highest bin .* Nyquist frequency 2000 Hz", stderr)
    assert outputs(out) == ["one.wav.chroma.npz"]


def test_a_rerun_resumes_an_interrupted_batch(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    run(capsys, "batch", "chroma", corpus, "--out", out)
    complete = out / "one.wav.chroma.npz"
    before = (complete.stat().st_mtime_ns, complete.read_bytes())

    # What a killed run leaves: one output never written, its temporary file half full, and
    # (from a writer that did not rename atomically) a truncated file at an output's name.
    (out / "sub" / "two.flac.chroma.npz").unlink()
    stale = out / "sub" / ".two.flac.chroma.npz.4242-deadbeef.partial"
    stale.write_bytes(b"PK\x03\x04 half of a zip")
    truncated = out / "sub" / "deeper" / "three.wav.chroma.npz"
    truncated.write_bytes(truncated.read_bytes()[:200])

    status, stdout, stderr = run(capsys, "batch", "chroma", corpus, "--out", out)
    assert status == 1 and "broken.wav" in stderr
    assert "4 files: 2 written, 1 skipped (output complete), 1 failed" in stdout
    assert "cleared 1 stale temporary file" in stdout
    assert (complete.stat().st_mtime_ns, complete.read_bytes()) == before
    assert outputs(out) == sorted(f"{name}.chroma.npz" for name in GOOD)
    with np.load(truncated) as stored:
        assert stored["chroma"].shape[0] == 12

    # Other parameters make the existing outputs stale, so everything is computed again.
    status, stdout, _ = run(capsys, "batch", "chroma", corpus, "--out", out, "--hop-length", 256)
    assert "3 written, 0 skipped" in stdout
    with np.load(complete) as stored:
        assert int(stored["hop_length"]) == 256


def test_an_interrupted_write_leaves_no_file(capsys, monkeypatch, corpus, tmp_path):
    real_savez = velmorand._batch._savez

    def savez_then_interrupt(stream, **arrays):
        real_savez(stream, **arrays)
        stream.truncate(100)  # the file is half written when the interrupt arrives
        raise KeyboardInterrupt

    monkeypatch.setattr(velmorand._batch, "_savez", savez_then_interrupt)
    out = tmp_path / "out"
    status, _, stderr = run(capsys, "cqt", corpus / "one.wav", "--out", out, "--jobs", 1)
    assert status == 130 and "interrupted" in stderr
    assert outputs(out) == []


def test_glob_sources_mirror_relative_names(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    status, stdout, _ = run(capsys, "batch", "cqt", f"{corpus}/**/*.wav", "--out", out)
    assert status == 1  # broken.wav matches the pattern too
    assert outputs(out) == ["one.wav.cqt.npz", "sub/deeper/three.wav.cqt.npz"]
    with np.load(out / "one.wav.cqt.npz") as stored:
        assert stored["cqt"].dtype == np.float32 and str(stored["kind"]) == "magnitude"


def test_no_output_escapes_the_output_folder(capsys, corpus, tmp_path):
    outside = tmp_path / "elsewhere"
    write(outside / "x.wav", tone(440.0, 8000, 0.2), 8000)
    out = tmp_path / "out"
    # The pattern's fixed root is corpus/; '..' after a wildcard reaches beside it.
    with pytest.raises(SystemExit) as exit_info:
        main(["batch", "chroma", f"{corpus}/*/../../elsewhere/*.wav", "--out", str(out)])
    assert exit_info.value.code == 2
    assert "outside" in capsys.readouterr().err
    assert not out.exists()


USAGE_ERRORS = [
    ("no command", [], "required"),
    ("unknown command", ["frobnicate"], "invalid choice"),
    ("no files", ["cqt"], "required: FILE"),
    ("zero hop", ["cqt", "{f}", "--hop-length", "0"], "at least 1"),
    ("hop not a number", ["chroma", "{f}", "--hop-length", "big"], "whole number"),
    ("negative fmin", ["cqt", "{f}", "--fmin", "-3"], "above 0"),
    ("zero fmin", ["cqt", "{f}", "--fmin", "0"], "above 0"),
    ("fmin no note", ["cqt", "{f}", "--fmin", "H2"], "note name"),
    ("fmin infinite", ["cqt", "{f}", "--fmin", "inf"], "finite"),
    ("tuning a word", ["chroma", "{f}", "--tuning", "sharp"], "'estimate' or a number"),
    ("tuning nan", ["cqt", "{f}", "--tuning", "nan"], "finite"),
    ("tuning beyond Nyquist", ["cqt", "{f}", "--n-bins", "96", "--tuning", "12"], "Nyquist"),
    ("tuning beyond any number", ["chroma", "{f}", "--tuning", "1e308"], "tuning"),
    ("bad rate", ["cqt", "{f}", "--sr", "fast"], "expected a number"),
    ("bins above Nyquist", ["cqt", "{f}", "--n-bins", "200"], "Nyquist"),
    ("more classes than bins", ["chroma", "{f}", "--n-chroma", "40"], "must not exceed"),
    ("jobs zero", ["batch", "chroma", "{d}", "--jobs", "0"], "at least 1"),
    ("no feature", ["batch", "{d}"], "invalid choice"),
    ("missing source", ["batch", "chroma", "{d}/nothing-here"], "neither a file"),
    ("plot of two files", ["cqt", "{f}", "{f2}", "--plot", "x.png"], "single FILE"),
    ("same output name", ["cqt", "{f}", "{d}/sub/one.wav"], "would both be written"),
    ("bins beyond any rate", ["cqt", "{f}", "--n-bins", "13000"], "n_bins puts the highest bin"),
    ("bins beyond any native rate", ["cqt", "{f}", "--n-bins", "13000", "--sr", "native"], "n_bins"),
    ("octaves beyond any rate", ["chroma", "{f}", "--n-octaves", "100000"], "n_octaves puts"),
    ("out is a file", ["cqt", "{f}", "--out", "{f}"], "--out"),
    ("plot into a folder", ["cqt", "{f}", "--plot", "{d}"], "is a folder"),
    ("plot in no folder", ["cqt", "{f}", "--plot", "/no/such/x.png"], "does not exist"),
    ("plot of unknown format", ["cqt", "{f}", "--plot", "x.bmpx"], "suffix"),
    ("plot without a suffix", ["demo", "--plot", "{d}/figure"], "suffix"),
    ("plot under a file", ["demo", "--plot", "{f}/new/x.png"], "is a file, not a folder"),
    ("audio in no folder", ["demo", "--save-audio", "/no/such/x.wav"], "does not exist"),
    ("audio into a folder", ["demo", "--save-audio", "{d}"], "is a folder"),
    ("audio into a folder named .wav", ["demo", "--save-audio", "{d}/sub.wav"], "is a folder"),
    ("audio of unknown format", ["demo", "--save-audio", "x.mp4"], "suffix"),
    ("bad memory size", ["batch", "chroma", "{d}", "--max-memory", "lots"], "size"),
    ("scheduler garbage", ["batch", "chroma", "{d}", "--scheduler", "garbage"], "not a scheduler address"),
    ("scheduler without port", ["batch", "chroma", "{d}", "--scheduler", "tcp://host"], "not a scheduler"),
    ("scheduler protocol only", ["batch", "chroma", "{d}", "--scheduler", "http://"], "not a scheduler"),
    ("scheduler empty", ["batch", "chroma", "{d}", "--scheduler", ""], "not a scheduler"),
    ("scheduler port too big", ["batch", "chroma", "{d}", "--scheduler", "tcp://h:70000"], "not a scheduler"),
    ("worker timeout zero", ["batch", "chroma", "{d}", "--worker-timeout", "0"], "above 0"),
]


@pytest.mark.parametrize(
    ("argv", "message"), [c[1:] for c in USAGE_ERRORS], ids=[c[0] for c in USAGE_ERRORS]
)
def test_bad_options_get_a_usage_message(capsys, corpus, tmp_path, argv, message):
    write(corpus / "sub" / "one.wav", tone(220.0, 8000, 0.1), 8000)
    (corpus / "sub.wav").mkdir()
    names = dict(f=corpus / "one.wav", f2=corpus / "sub" / "two.flac", d=corpus)
    with pytest.raises(SystemExit) as exit_info:
        main([a.format(**names) for a in argv])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: velmorand") and message in err
    assert "Traceback" not in err


def test_the_module_runs_as_a_program(tmp_path):
    bad = subprocess.run(
        [sys.executable, "-m", "velmorand", "chroma", "x.wav", "--n-octaves", "-1"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert bad.returncode == 2 and "usage:" in bad.stderr and "Traceback" not in bad.stderr
    version = subprocess.run(
        [sys.executable, "-m", "velmorand", "--version"], capture_output=True, text=True, cwd=tmp_path
    )
    assert version.returncode == 0 and version.stderr == ""
    facts = dict(line.split(":", 1) for line in version.stdout.splitlines())
    assert facts["velmorand"].strip() == velmorand.__version__
    assert facts["SIMD path"].strip() == velmorand._core.simd_path()
    assert {"threads", "numpy", "soundfile", "soxr"} <= set(facts)


# The chords the demo plays and the pitch classes a reader should see leading.
DEMO_CHORDS = [("C major", {"C", "E", "G"}), ("F major", {"F", "A", "C"}),
               ("G major", {"G", "B", "D"}), ("A minor", {"A", "C", "E"})]


def test_demo_prints_the_leading_pitch_classes_of_every_second(capsys, tmp_path):
    wav = tmp_path / "chords.wav"
    status, stdout, _ = run(capsys, "demo", "--save-audio", wav)
    assert status == 0
    rows = re.findall(r"^\s+(\d)-\d\s+(\w+ \w+)\s+.*?((?:[A-G]#? \d\.\d\d ?){3})", stdout, re.M)
    assert [name for _, name, _ in rows] == [name for name, _ in DEMO_CHORDS]
    for (_, _, strongest), (_, expected) in zip(rows, DEMO_CHORDS):
        assert set(re.findall(r"[A-G]#?", strongest)) == expected
    # The text chromagram has a row per pitch class, B on top.
    shade_rows = re.findall(r"^  ([A-G]#?) +\|", stdout, re.M)
    assert shade_rows == list(reversed(velmorand.PITCH_CLASSES))
    # The audio it saved is the sequence it analysed: four seconds at 22050 Hz.
    y, sr = velmorand.load(wav, sr=None)
    assert sr == 22050.0 and y.shape == (4 * 22050,)


def test_help_shows_the_defaults_and_one_progress_option(capsys):
    for argv in (["cqt", "--help"], ["batch", "chroma", "--help"]):
        with pytest.raises(SystemExit) as exit_info:
            main(argv)
        assert exit_info.value.code == 0
        text = " ".join(capsys.readouterr().out.split())  # argparse wraps lines anywhere
        assert "(default: 512)" in text and "(default: 22050.0)" in text
        assert "(default: 0)" in text if argv[0] == "cqt" else "(default: estimate)" in text
        assert "--progress, --no-progress" in text
        assert "(default: None)" not in text
    with pytest.raises(SystemExit):
        main(["chroma", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "(default: 36)" in text and "(default: 7)" in text and "(default: estimate)" in text


@pytest.mark.parametrize(("flag", "shown"), [("--progress", True), ("--no-progress", False), (None, None)])
def test_progress_is_one_boolean_option(capsys, monkeypatch, corpus, tmp_path, flag, shown):
    seen = {}

    def record(jobs, analysis, **kwargs):
        seen["progress"] = kwargs["show_progress"]
        return []

    monkeypatch.setattr(velmorand.cli, "run_jobs", record)
    argv = ["chroma", str(corpus / "one.wav"), "--out", str(tmp_path)] + ([flag] if flag else [])
    main(argv)
    assert seen["progress"] is shown


PLOT_FORMATS = [(".png", b"\x89PNG\r\n\x1a\n"), (".pdf", b"%PDF"), (".svg", b"<?xml")]


@pytest.mark.parametrize(("suffix", "magic"), PLOT_FORMATS)
def test_a_plot_is_written_in_the_format_its_suffix_names(capsys, corpus, tmp_path, suffix, magic):
    image = tmp_path / f"one{suffix}"
    status, _, _ = run(capsys, "chroma", corpus / "one.wav", "--out", tmp_path, "--plot", image)
    assert status == 0 and image.read_bytes().startswith(magic)


def test_an_unwritable_plot_or_audio_path_fails_without_a_traceback(capsys, corpus, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    # /proc accepts no new files, even from root, whatever the permission bits say.
    status, out, err = run(capsys, "demo", "--save-audio", "/proc/x.wav")
    assert status == 1 and "cannot write /proc/x.wav" in err and "Traceback" not in err
    status, out, err = run(capsys, "chroma", corpus / "one.wav", "--out", tmp_path, "--plot", "/proc/x.png")
    assert status == 1 and "cannot write the plot /proc/x.png" in err
    assert "1 file: 1 written" in out


def test_the_demo_saves_audio_in_the_format_its_suffix_names(capsys, tmp_path):
    for suffix, fmt in ((".flac", "FLAC"), (".wav", "WAV")):
        path = tmp_path / f"chords{suffix}"
        status, _, _ = run(capsys, "demo", "--save-audio", path)
        assert status == 0 and soundfile.info(str(path)).format == fmt

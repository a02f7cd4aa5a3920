"""A batch under hostile conditions: replaced inputs, a second run into the same folder,
symlink loops, named pipes, its own outputs among the matches, truncated and non-finite
inputs, names that are not UTF-8, every format the installed libsndfile reads in a folder,
and the memory that the files in flight may take. Every test runs in its own temporary
folder, so nothing is written into the checkout."""

import fcntl
import glob
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velmorand
import velmorand._batch
import velmorand._run
from _fixtures.audio import tone, write
from velmorand._batch import Analysis, FileJob, Outcome
from velmorand.cli import main


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def outputs(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file())


@pytest.fixture(autouse=True)
def _in_a_temporary_folder(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def corpus(tmp_path):
    root = tmp_path / "corpus"
    write(root / "a.wav", tone(440.0, 22050, 0.5), 22050, "PCM_16")
    write(root / "sub" / "b.wav", tone(330.0, 44100, 0.5), 44100, "PCM_16")
    return root


def test_switching_to_the_native_rate_recomputes(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    run(capsys, "batch", "chroma", corpus, "--out", out)
    status, stdout, _ = run(capsys, "batch", "chroma", corpus, "--out", out, "--sr", "native")
    assert status == 0 and "2 written, 0 skipped" in stdout
    with np.load(out / "sub" / "b.wav.chroma.npz") as stored:
        assert float(stored["sr"]) == 44100.0 and bool(stored["keep_native_sr"])
    # a.wav is at 22050 Hz: the resampled run's output of the same rate is not the native one.
    status, stdout, _ = run(capsys, "batch", "chroma", corpus, "--out", out, "--sr", "native")
    assert "0 written, 2 skipped" in stdout
    status, stdout, _ = run(capsys, "batch", "chroma", corpus, "--out", out)
    assert "2 written, 0 skipped" in stdout


def test_a_replaced_input_is_computed_again(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    run(capsys, "batch", "cqt", corpus, "--out", out)
    first = np.load(out / "a.wav.cqt.npz")["cqt"]
    stamp = os.stat(corpus / "a.wav")
    # Same length, same header and the same modification time: only the samples differ.
    write(corpus / "a.wav", tone(880.0, 22050, 0.5), 22050, "PCM_16")
    os.utime(corpus / "a.wav", ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    status, stdout, _ = run(capsys, "batch", "cqt", corpus, "--out", out)
    assert "1 written, 1 skipped" in stdout
    again = np.load(out / "a.wav.cqt.npz")["cqt"]
    assert not np.array_equal(first, again)
    # Touching the file alone also counts as a change of input.
    os.utime(corpus / "a.wav")
    assert "1 written, 1 skipped" in run(capsys, "batch", "cqt", corpus, "--out", out)[1]


def test_a_second_run_leaves_a_live_writers_temporary_file_alone(capsys, corpus, tmp_path):
    out = tmp_path / "out"
    (out / "sub").mkdir(parents=True)
    live = out / ".a.wav.chroma.npz.k2j4h5x1.partial"
    dead = out / "sub" / ".b.wav.chroma.npz.9999-cafe.partial"
    live.write_bytes(b"PK half written")
    dead.write_bytes(b"PK left by a killed writer")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # what a running writer holds
        status, stdout, _ = run(capsys, "batch", "chroma", corpus, "--out", out)
        assert live.exists() and not dead.exists()
    assert status == 0 and "cleared 1 stale temporary file" in stdout
    assert outputs(out) == [".a.wav.chroma.npz.k2j4h5x1.partial", "a.wav.chroma.npz", "sub/b.wav.chroma.npz"]


def test_two_batches_into_one_folder_both_succeed(corpus, tmp_path):
    for i in range(6):
        write(corpus / "many" / f"t{i}.wav", tone(200.0 + 50 * i, 22050, 3.0), 22050, "PCM_16")
    out = tmp_path / "out"
    argv = [sys.executable, "-m", "velmorand", "batch", "chroma", str(corpus), "--out", str(out),
            "--jobs", "2", "--force", "--no-progress"]
    runs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
            for _ in range(2)]
    results = [p.communicate(timeout=300) + (p.returncode,) for p in runs]
    for stdout, stderr, code in results:
        assert code == 0, stderr
        assert "8 written" in stdout
    assert not any(name.endswith(".partial") for name in outputs(out))


@pytest.mark.parametrize("n_loops", [1, 2])
def test_a_recursive_glob_over_symlink_loops_reads_each_file_once(corpus, tmp_path, n_loops):
    (corpus / "sub" / "up").symlink_to(corpus)
    if n_loops == 2:
        (corpus / "sub" / "again").symlink_to(corpus / "sub")
    out = tmp_path / "out"
    # In a child with a deadline: a glob that loops must fail the test, not hang it.
    done = subprocess.run(
        [sys.executable, "-m", "velmorand", "batch", "chroma", f"{corpus}/**/*.wav", "--out", str(out)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert "2 files: 2 written" in done.stdout
    assert outputs(out) == ["a.wav.chroma.npz", "sub/b.wav.chroma.npz"]


def test_the_batchs_own_outputs_are_never_inputs(capsys, corpus):
    out = corpus / "features"
    for _ in range(2):
        status, stdout, _ = run(capsys, "batch", "chroma", f"{corpus}/**/*", "--out", out)
        assert status == 0
    assert "2 files: 0 written, 2 skipped" in stdout
    assert outputs(out) == ["a.wav.chroma.npz", "sub/b.wav.chroma.npz"]


def test_a_named_pipe_in_the_folder_is_reported_and_the_rest_goes_on(corpus, tmp_path):
    os.mkfifo(corpus / "sub" / "pipe.wav")
    out = tmp_path / "out"
    for argv in (["batch", "chroma", str(corpus)], ["cqt", str(corpus / "sub" / "pipe.wav"), str(corpus / "a.wav")]):
        done = subprocess.run(
            [sys.executable, "-m", "velmorand", *argv, "--out", str(out), "--jobs", "4"],
            capture_output=True, text=True, timeout=120, cwd=tmp_path,
        )
        assert done.returncode == 1
        assert "pipe.wav: a named pipe, not a regular file" in done.stderr
        assert "1 failed" in done.stdout and "Traceback" not in done.stderr


def test_errors_name_the_path_at_fault(capsys, corpus, tmp_path):
    (tmp_path / "loop.wav").symlink_to(tmp_path / "loop.wav")
    status, _, err = run(capsys, "chroma", tmp_path / "loop.wav", "--out", tmp_path / "out")
    assert status == 1 and "loop.wav: Too many levels of symbolic links" in err
    # An output folder that cannot be made names the output's path, not the input's.
    status, _, err = run(capsys, "batch", "chroma", corpus, "--out", tmp_path)
    assert status == 0
    (tmp_path / "sub").rename(tmp_path / "sub-was")
    (tmp_path / "sub").write_text("a file where the output folder should go")
    status, _, err = run(capsys, "batch", "chroma", corpus, "--out", tmp_path, "--force")
    assert status == 1
    assert f"sub/b.wav: cannot write {tmp_path / 'sub'}" in err


def test_a_name_that_is_not_utf8_is_processed(capsys, corpus, tmp_path):
    latin1 = os.path.join(os.fsencode(corpus), "caf\xe9.wav".encode("latin-1"))
    os.rename(corpus / "a.wav", latin1)
    out = tmp_path / "out"
    status, stdout, err = run(capsys, "batch", "chroma", corpus, "--out", out)
    assert status == 0, err
    assert "2 written" in stdout
    with np.load(os.path.join(os.fsencode(out), b"caf\xe9.wav.chroma.npz")) as stored:
        assert str(stored["source"]) == "caf\\xe9.wav"


def test_truncated_files_fail_unless_short_reads_are_allowed(capsys, corpus, tmp_path):
    cut = write(corpus / "cut.wav", tone(440.0, 22050, 2.0), 22050, "PCM_16")
    cut.write_bytes(cut.read_bytes()[:30000])
    out = tmp_path / "out"
    status, stdout, err = run(capsys, "batch", "chroma", corpus, "--out", out)
    assert status == 1 and "cut.wav: truncated: decoded" in err
    assert "3 files: 2 written, 0 skipped (output complete), 1 failed" in stdout
    status, stdout, err = run(capsys, "batch", "chroma", corpus, "--out", out, "--allow-short-reads")
    assert status == 0
    assert "1 written, 2 skipped" in stdout and "1 written from a short read" in stdout


def test_non_finite_features_are_a_failure_never_a_file(capsys, monkeypatch, corpus, tmp_path):
    real = Analysis.stream

    class Overflowing:
        # The first frames the stream returns get an infinity and a NaN.
        def __init__(self, stream):
            self.stream, self.spoiled = stream, False

        def spoil(self, frames):
            if not self.spoiled and frames.shape[-1] >= 2:
                frames[0, 0], frames[1, 1] = np.inf, np.nan
                self.spoiled = True
            return frames

        def process(self, block):
            return self.spoil(self.stream.process(block))

        def flush(self):
            return self.spoil(self.stream.flush())

    monkeypatch.setattr(Analysis, "stream", lambda self, sr, tuning=None: Overflowing(real(self, sr, tuning)))
    out = tmp_path / "out"
    status, stdout, err = run(capsys, "chroma", corpus / "a.wav", "--out", out)
    assert status == 1 and "a.wav: 2 of the" in err and "NaN or infinite" in err
    assert not out.exists() or outputs(out) == []
    assert "1 failed" in stdout


# --- memory of the files in flight ------------------------------------------------------------


def _concurrency(monkeypatch, n_jobs, max_memory, sizes):
    """Most jobs seen running at once when each job's estimate is sizes[i] bytes."""
    running, peak, lock = [0], [0], threading.Lock()

    def slow(job, analysis, force=False, allow_short=False, stop=None):
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        time.sleep(0.05)
        with lock:
            running[0] -= 1
        return Outcome(job.name, "written", job.output)

    monkeypatch.setattr(velmorand._run, "process_file", slow)
    jobs = [FileJob(f"f{i}", f"/in/f{i}", f"/out/f{i}") for i in range(len(sizes))]
    size_of = {job.output: size for job, size in zip(jobs, sizes)}
    outcomes = velmorand._run.run_jobs(
        jobs, None, n_jobs=n_jobs, max_memory=max_memory, show_progress=False,
        estimate=lambda job, analysis: size_of[job.output],
    )
    assert [o.name for o in outcomes] == [j.name for j in jobs]
    return peak[0]


@pytest.mark.parametrize(
    ("max_memory", "sizes", "most"),
    [
        (10_000, [6_000] * 8, 1),  # two would not fit: one at a time
        (10_000, [3_000] * 8, 3),
        (10_000, [50_000, 1_000, 1_000], 2),  # one too large alone still runs, alone
        (10**12, [1] * 16, 8),  # the thread count binds
    ],
)
def test_files_in_flight_fit_the_memory_budget(monkeypatch, max_memory, sizes, most):
    assert _concurrency(monkeypatch, 8, max_memory, sizes) == most


def test_the_default_budget_is_a_share_of_the_available_memory(monkeypatch):
    monkeypatch.setattr(velmorand._memory, "available_memory", lambda: 8 << 30)
    assert velmorand._run.memory_budget(None) == int(0.75 * (8 << 30))
    assert velmorand._run.memory_budget(1 << 30) == 1 << 30


MEASURE = """
import resource, sys
from velmorand._batch import Analysis, FileJob, process_file
from velmorand._run import estimate_job_bytes
analysis = Analysis({feature!r}, sr=22050.0, hop_length=512, fmin=32.70319566257483,
                    bins_per_octave={bpo}, n_bins=84, n_chroma=12, n_octaves=7)
job = FileJob("long", {source!r}, {output!r})
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
outcome = process_file(job, analysis)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(outcome.status, peak - base, estimate_job_bytes(job, analysis))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's shadow memory")
@pytest.mark.parametrize(("feature", "bpo"), [("cqt", 12), ("chroma", 36)])
def test_the_estimate_bounds_what_a_file_takes(tmp_path, feature, bpo):
    source = write(tmp_path / "long.wav", np.zeros((44100 * 60, 2), np.float32) + 0.01, 44100, "PCM_16")
    code = MEASURE.format(feature=feature, bpo=bpo, source=str(source), output=str(tmp_path / "o.npz"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    status, used, estimate = done.stdout.split()
    assert status == "written", done.stderr
    assert int(used) <= int(estimate) <= 4 * int(used) + (64 << 20)


# --- what a folder's inputs are ---------------------------------------------------------------

# Files a folder batch must read, by libsndfile format (written with soundfile as that format),
# each with a subtype the format takes.
FOLDER_FORMATS = [
    ("a.wav", "WAV", "PCM_16"), ("b.AIFF", "AIFF", "PCM_16"), ("c.aifc", "AIFF", "PCM_16"),
    ("d.au", "AU", "PCM_16"), ("e.snd", "AU", "FLOAT"), ("f.caf", "CAF", "PCM_16"),
    ("g.w64", "W64", "PCM_16"), ("h.rf64", "RF64", "PCM_16"), ("i.flac", "FLAC", "PCM_16"),
    ("j.ogg", "OGG", "VORBIS"), ("k.opus", "OGG", "OPUS"), ("l.sph", "NIST", "PCM_16"),
    ("m.voc", "VOC", "PCM_16"), ("n.ircam", "IRCAM", "PCM_16"), ("o.paf", "PAF", "PCM_16"),
    ("p.htk", "HTK", "PCM_16"), ("q.svx", "SVX", "PCM_16"), ("r.avr", "AVR", "PCM_16"),
    ("s.mp3", "MP3", "MPEG_LAYER_III"),
]


def test_a_folder_batch_reads_every_format_libsndfile_reads(capsys, tmp_path):
    import soundfile

    folder = tmp_path / "mixed"
    expected = []
    for name, fmt, subtype in FOLDER_FORMATS:
        if fmt not in soundfile.available_formats() or not soundfile.check_format(fmt, subtype):
            continue  # this libsndfile lacks the format; its suffix is then no input either
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        soundfile.write(path, tone(440.0, 16000, 0.3), 16000, format=fmt, subtype=subtype)
        expected.append(name)
    for other in ("notes.txt", "take.raw", "cover.jpg", "take.wav.bak"):
        (folder / other).write_bytes(b"not audio, whatever the name says")
    assert len(expected) >= 15  # the formats of any libsndfile of the last decade
    root, found = velmorand._batch.find_batch_inputs(str(folder))
    assert sorted(os.path.basename(p) for p in found) == sorted(expected)
    status, stdout, stderr = run(capsys, "batch", "cqt", folder, "--out", tmp_path / "out", "--n-bins", 60)
    assert status == 0, stderr
    assert f"{len(expected)} files: {len(expected)} written" in stdout


@pytest.mark.parametrize(
    ("formats", "present", "absent"),
    [
        # Every extension of each format reported; RAW has no header to read, so never.
        (["WAV", "AU", "CAF", "W64", "RAW"], {".wav", ".au", ".snd", ".caf", ".w64"}, {".raw", ".aiff"}),
        # A format the table does not know goes by its own name.
        (["WAV", "XYZ"], {".wav", ".xyz"}, {".au"}),
        # The compressed formats are read whatever the library says.
        ([], {".flac", ".ogg", ".oga", ".opus", ".mp3"}, {".wav"}),
    ],
)
def test_audio_suffixes_follow_the_librarys_formats(formats, present, absent):
    suffixes = velmorand._batch.audio_suffixes(formats)
    assert present <= set(suffixes) and not absent & set(suffixes)
    assert list(suffixes) == sorted(set(suffixes)) and all(s == s.lower() for s in suffixes)


GLOB_PATTERNS = ["**/*.wav", "*", "**", "a/**", "a/*/*", "a/[bz]*", "**/.*", ".h/*", "a/b/w.wav",
                 "**/b/*.wav", "*/*.wav", "{root}/**/*.wav", "{root}/a/?.wav"]


@pytest.mark.parametrize("pattern", GLOB_PATTERNS)
def test_patterns_match_what_glob_matches_on_a_tree_without_loops(monkeypatch, tmp_path, pattern):
    for name in ("x.wav", ".y.wav", "a/z.wav", "a/b/w.wav", "a/b/t.txt", ".h/q.wav", "a/.hid/r.wav"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).touch()
    monkeypatch.chdir(tmp_path)
    pattern = pattern.format(root=tmp_path)
    expected = sorted({p for p in glob.glob(pattern, recursive=True) if not os.path.isdir(p)})
    assert velmorand._batch.expand_pattern(pattern) == expected

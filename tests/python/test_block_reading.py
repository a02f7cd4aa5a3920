"""Files read and transformed in blocks: the samples and features equal the whole-file path
bit for bit (soxr's streaming resampler included), and a long file's memory is its output
plus a bounded working set."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zipfile

import numpy as np
import pytest
import soundfile
import soxr

import velmorand._audio
import velmorand._batch
import velmorand._run
from _fixtures.audio import noisy_mix, write
from velmorand._audio import BlockReader, decode
from velmorand._batch import Analysis, FileJob, process_file

C1 = 32.70319566257483

ANALYSES = {
    "magnitude": Analysis("cqt", sr=22050.0, hop_length=512, fmin=C1, bins_per_octave=12, n_bins=84),
    "complex": Analysis("cqt", sr=22050.0, hop_length=384, fmin=55.0, bins_per_octave=24, n_bins=100,
                        complex=True),
    "chroma": Analysis("chroma", sr=22050.0, hop_length=512, fmin=C1, bins_per_octave=36, n_chroma=12,
                       n_octaves=7),
}


def _signal(sr, seconds, channels):
    mix = noisy_mix(sr, seconds)
    return np.stack([np.roll(mix, 97 * c) * (1.0 - 0.2 * c) for c in range(channels)], axis=1)


def _file(folder, suffix, subtype, sr, channels, seconds=2.3):
    fmt = {".ogg": "OGG", ".mp3": "MP3", ".flac": "FLAC"}.get(suffix, "WAV")
    if fmt not in soundfile.available_formats():
        pytest.skip(f"this libsndfile has no {fmt}")
    return write(folder / f"x{channels}{suffix}", _signal(sr, seconds, channels), sr, subtype)


FILES = [  # suffix, subtype, rate, channels
    (".wav", "PCM_16", 44100, 2),
    (".wav", "FLOAT", 22050, 1),
    (".wav", "PCM_24", 48000, 3),
    (".wav", "FLOAT", 16000, 10),  # more channels than a pairwise sum's unrolling
    (".flac", "PCM_16", 44100, 2),
    (".ogg", "VORBIS", 44100, 2),
    (".mp3", "MPEG_LAYER_III", 44100, 1),
]


@pytest.mark.parametrize(("suffix", "subtype", "rate", "channels"), FILES)
@pytest.mark.parametrize("sr", [22050.0, None, 11025])
def test_blocks_make_up_the_whole_file_bit_for_bit(tmp_path, suffix, subtype, rate, channels, sr):
    path = _file(tmp_path, suffix, subtype, rate, channels)
    whole = decode(path, sr=sr)
    for block_bytes in (1, 40_000, None):  # the smallest blocks, odd ones, the default
        with BlockReader(path, sr=sr, block_bytes=block_bytes) as reader:
            blocks = list(reader.blocks())
            assert reader.sr == whole.sr and type(reader.sr) is type(whole.sr)
            assert reader.native_sr == rate and reader.short_read is None
            joined = np.concatenate(blocks) if blocks else np.zeros(0, np.float32)
            assert joined.dtype == np.float32 and joined.shape[0] <= reader.max_samples
            if suffix == ".mp3" and block_bytes is not None and len(blocks) > 1:
                # libsndfile's MPEG decoder rounds frames after its first read by how the
                # reads are split (by up to 2e-7): the same blocks give the same samples, and
                # blocks of another size differ from load's only by that rounding.
                with BlockReader(path, sr=sr, block_bytes=block_bytes) as again:
                    np.testing.assert_array_equal(np.concatenate(list(again.blocks())), joined)
                np.testing.assert_allclose(joined, whole.samples, rtol=0, atol=1e-6)
            else:
                np.testing.assert_array_equal(joined, whole.samples)
        if block_bytes == 1 and whole.samples.shape[0] > 3000:
            assert len(blocks) > 2


@pytest.mark.parametrize(("rate", "sr"), [(44100, 22050), (48000, 22050), (8000, 22050), (44100, 16000.5)])
def test_soxr_streams_give_the_one_shot_samples(rate, sr):
    # What the block reader relies on, tested on soxr itself: the split must not matter.
    x = np.random.default_rng(rate).standard_normal(rate * 3 + 17).astype(np.float32)
    one_shot = soxr.resample(x, rate, sr, quality="HQ")
    for size in (1, 1000, 65537):
        stream = soxr.ResampleStream(rate, sr, 1, dtype="float32", quality="HQ")
        parts = [stream.resample_chunk(x[i : i + size]) for i in range(0, x.shape[0], size)]
        parts.append(stream.resample_chunk(np.zeros(0, np.float32), last=True))
        np.testing.assert_array_equal(np.concatenate(parts), one_shot)


@pytest.mark.parametrize("name", sorted(ANALYSES))
@pytest.mark.parametrize(("rate", "channels", "seconds"), [(44100, 2, 4.1), (22050, 1, 0.01)])
def test_features_in_blocks_equal_the_whole_file_call(tmp_path, monkeypatch, name, rate, channels, seconds):
    analysis = ANALYSES[name]
    path = write(tmp_path / "in.wav", _signal(rate, seconds, channels), rate, "PCM_16")
    monkeypatch.setattr(velmorand._audio, "BLOCK_BYTES", 12_345)  # many blocks of an odd size
    outcome = process_file(FileJob("in.wav", str(path), str(tmp_path / "out.npz")), analysis)
    assert outcome.status == "written", outcome.reason
    whole = decode(path, sr=analysis.sr)
    expected = analysis.compute(whole.samples, whole.sr)
    with np.load(tmp_path / "out.npz") as stored:
        got = stored[analysis.feature]
        assert got.dtype == expected.dtype and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)
        assert stored["times"].shape == (expected.shape[-1],)


@pytest.mark.parametrize(("suffix", "subtype"), [(".mp3", "MPEG_LAYER_III"), (".ogg", "VORBIS")])
def test_a_lossy_file_of_several_blocks_gives_what_load_gives(tmp_path, suffix, subtype):
    path = _file(tmp_path, suffix, subtype, 44100, 1, seconds=9.0)  # over two default blocks
    analysis = ANALYSES["magnitude"]
    assert process_file(FileJob("x", str(path), str(tmp_path / "o.npz")), analysis).status == "written"
    y, sr = velmorand._audio.load(path)
    with np.load(tmp_path / "o.npz") as stored:
        np.testing.assert_array_equal(stored["cqt"], analysis.compute(y, sr))


def test_a_file_cut_short_in_a_later_block_fails_or_is_kept_when_allowed(tmp_path, monkeypatch):
    path = write(tmp_path / "cut.wav", _signal(22050, 3.0, 2), 22050, "PCM_16")
    path.write_bytes(path.read_bytes()[: 44 + 4 * 40000])
    monkeypatch.setattr(velmorand._audio, "BLOCK_BYTES", 4096)
    analysis = ANALYSES["magnitude"]
    job = FileJob("cut.wav", str(path), str(tmp_path / "out.npz"))
    failed = process_file(job, analysis)
    assert failed.status == "failed" and failed.reason.startswith("truncated: decoded 40000 frames")
    assert not os.path.exists(job.output)
    kept = process_file(job, analysis, allow_short=True)
    assert kept.status == "written" and "truncated" in kept.short_read
    whole = decode(path, allow_short=True)
    with np.load(job.output) as stored:
        np.testing.assert_array_equal(stored["cqt"], analysis.compute(whole.samples, whole.sr))


def test_a_file_needing_more_memory_than_is_available_fails_by_name(tmp_path, monkeypatch):
    path = write(tmp_path / "in.wav", _signal(22050, 1.0, 1), 22050, "PCM_16")
    monkeypatch.setattr(velmorand._memory, "available_memory", lambda: 1 << 20)
    outcome = process_file(FileJob("in.wav", str(path), str(tmp_path / "o.npz")), ANALYSES["chroma"])
    assert outcome.status == "failed" and outcome.reason.startswith("out of memory: the features of 22050 frames")


# --- memory of a long file --------------------------------------------------------------------

MEASURE = textwrap.dedent(
    """
    import sys
    from velmorand.cli import main

    def resident(field):
        # From /proc, not ru_maxrss, which keeps the peak of the process before its exec.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

    base = resident("VmRSS:")
    code = main(sys.argv[1:])
    print(code, resident("VmHWM:") - base)
    """
)


def _long_file(path, minutes, rate=44100):
    # Written a minute at a time, so the test itself stays small too.
    rng = np.random.default_rng(3)
    with soundfile.SoundFile(path, "w", rate, 2, "PCM_16") as sink:
        for _ in range(minutes):
            sink.write((0.1 * rng.standard_normal((rate * 60, 2))).astype(np.float32))
    return path


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's shadow memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the resident size from /proc")
@pytest.mark.parametrize(("feature", "suffix", "tuning"), [
    ("cqt", ".wav", "0"), ("chroma", ".wav", "0"), ("chroma", ".wav", "estimate"),
    # FLAC is decoded over several ranges at once, each reader a range ahead.
    ("cqt", ".flac", "0"),
])
def test_a_long_file_takes_its_output_plus_a_few_mib(tmp_path, feature, suffix, tuning):
    minutes = 12
    source = _long_file(tmp_path / f"long{suffix}", minutes)
    out = tmp_path / "out"
    argv = [feature, str(source), "--out", str(out), "--jobs", "1", "--no-progress", "--tuning", tuning]
    done = subprocess.run([sys.executable, "-c", MEASURE, *argv], capture_output=True, text=True, timeout=600,
                          cwd=tmp_path)
    status, grown = done.stdout.split()[-2:]
    assert status == "0", done.stderr
    with np.load(out / f"long{suffix}.{feature}.npz") as stored:
        output = stored[feature].nbytes
        assert stored[feature].shape[-1] == 22050 * 60 * minutes // 512 + 1
    decoded_whole = 44100 * 60 * minutes * 2 * 4  # what reading the file at once would take
    if tuning == "0":
        assert output < int(grown) < output + (16 << 20) < decoded_whole
    else:
        # An estimated tuning needs the whole signal first: the resampled mono samples, once,
        # and the estimator's working set of about three times as much.
        samples = 22050 * 60 * minutes * 4
        assert output + samples < int(grown) < output + 4 * samples + (16 << 20)


def test_an_interrupted_batch_stops_its_files_between_blocks(tmp_path, monkeypatch):
    # The engine's cancellation reaches a call in flight; a worker between two blocks must
    # stop too, rather than read its file to the end.
    jobs = [
        FileJob(f"f{i}.wav", str(write(tmp_path / f"f{i}.wav", _signal(22050, 20.0, 1), 22050, "PCM_16")),
                str(tmp_path / "out" / f"f{i}.npz"))
        for i in range(3)
    ]
    monkeypatch.setattr(velmorand._audio, "BLOCK_BYTES", 4096)  # some 430 blocks a file
    calls, interrupted, lock = [], threading.Event(), threading.Lock()
    real = Analysis.stream

    class Slow:
        def __init__(self, stream):
            self.stream = stream

        def process(self, block):
            with lock:
                calls.append(interrupted.is_set())
                if len(calls) == 30:
                    interrupted.set()
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.002)
            return self.stream.process(block)

        def flush(self):
            return self.stream.flush()

    monkeypatch.setattr(Analysis, "stream", lambda self, sr, tuning=None: Slow(real(self, sr, tuning)))
    with pytest.raises(KeyboardInterrupt):
        velmorand._run.run_jobs(jobs, ANALYSES["magnitude"], n_jobs=3, show_progress=False, max_memory=1 << 40)
    assert sum(calls) <= 3 * 3, f"{sum(calls)} blocks were transformed after the interrupt"
    assert not any(os.path.exists(job.output) for job in jobs)


@pytest.mark.parametrize("name", sorted(ANALYSES))
def test_the_batch_estimate_is_the_output_plus_a_bounded_working_set(name):
    # Sixteen one-hour stereo files at 44.1 kHz: once about 2 GiB each in flight, now their
    # features and a few MiB, so a default batch runs them all at once on a small machine.
    analysis = ANALYSES[name]
    frames = 44100 * 3600
    n_frames = 22050 * 3600 // analysis.hop_length + 1
    rows = analysis.n_bins if analysis.feature == "cqt" else analysis.n_chroma
    output = n_frames * rows * (8 if analysis.complex else 4)
    estimate = analysis.estimate_bytes(frames, 2, 44100)
    assert output < estimate < output + (64 << 20)
    assert analysis.estimate_bytes(frames, 64, 44100) == estimate  # channels cost nothing more


def test_archives_hold_the_bytes_numpy_writes(tmp_path):
    # The archive writer skips NumPy's copies of large arrays; each member is still np.save's.
    rng = np.random.default_rng(2)
    arrays = {
        "large": rng.standard_normal((84, 9000)).astype(np.float32),
        "complex": (rng.standard_normal((7, 40000)) + 1j).astype(np.complex64),
        "view": rng.standard_normal((84, 9000)).astype(np.float32)[:, :8999],
        "times": np.arange(5) * 0.5,
        "name": np.asarray("caf\\xe9.wav"),
        "flag": np.asarray(True),
    }
    with open(tmp_path / "ours.npz", "wb") as stream:
        velmorand._batch._savez(stream, **arrays)
    np.savez(tmp_path / "numpy.npz", **arrays)
    with zipfile.ZipFile(tmp_path / "ours.npz") as ours, zipfile.ZipFile(tmp_path / "numpy.npz") as theirs:
        assert ours.namelist() == theirs.namelist()
        for name in theirs.namelist():
            assert ours.read(name) == theirs.read(name), name


@pytest.mark.parametrize("gather", [1 << 20, 100, 1])  # the default; flushes inside members too
def test_the_gathered_writer_writes_the_bytes_a_plain_file_gets(tmp_path, monkeypatch, gather):
    # Its writes, seeks back and header rewrites land where a buffered file puts them: the
    # same archive, byte for byte, whichever writes are gathered and whichever go straight out.
    rng = np.random.default_rng(4)
    arrays = {
        "large": rng.standard_normal((84, 9000)).astype(np.float32),  # written straight out
        "small": np.arange(7, dtype=np.int64),
        "name": np.asarray("a.wav"),
        "times": np.arange(3000) * 0.5,
    }
    with open(tmp_path / "plain.npz", "wb") as stream:
        velmorand._batch._savez(stream, **arrays)
    monkeypatch.setattr(velmorand._batch, "_GATHER_BYTES", gather)
    velmorand._batch.write_npz_atomically(str(tmp_path / "gathered.npz"), arrays)
    assert (tmp_path / "gathered.npz").read_bytes() == (tmp_path / "plain.npz").read_bytes()
    with np.load(tmp_path / "gathered.npz") as stored:
        np.testing.assert_array_equal(stored["large"], arrays["large"])

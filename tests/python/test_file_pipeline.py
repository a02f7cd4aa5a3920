"""The file pipeline's parts: the downmix of raw integer and float reads (the bits of NumPy's
mean of libsndfile's float read), reading over several ranges and threads (the one-pass
samples, truncated files included), the stages on threads of their own (order, errors,
stopping), and the thread shares of a batch's files (never more than the machine's)."""

import threading
import time

import numpy as np
import pytest
import soundfile

import velmorand
import velmorand._audio
import velmorand._run
from _fixtures.audio import noisy_mix, write
from velmorand import _core, _pipeline
from velmorand._audio import BlockReader, decode
from velmorand._batch import Analysis, FileJob, Outcome, process_file

ANALYSIS = Analysis("cqt", sr=22050.0, hop_length=512, fmin=32.70319566257483, bins_per_octave=12, n_bins=84)


def _reading(raw, kind, channels):
    integer = np.dtype(raw).kind == "i"
    scale = {np.dtype(np.int16): 2.0**-15, np.dtype(np.int32): 2.0**-31}.get(np.dtype(raw), 1.0)
    return velmorand._audio._Reading(np.dtype(raw), np.dtype(kind), scale, True, 1024, channels, "WAV")


@pytest.mark.parametrize("kind", [np.float32, np.float64])
@pytest.mark.parametrize("channels", [1, 2, 3])
@pytest.mark.parametrize("raw", [np.int16, np.int32, np.float32])
def test_the_downmix_is_numpys_mean_of_the_float_read(raw, channels, kind):
    rng = np.random.default_rng(channels)
    if np.dtype(raw).kind == "i":
        info = np.iinfo(raw)
        frames = rng.integers(info.min, info.max, size=(5000, channels), endpoint=True).astype(raw)
        frames[:4] = [[info.min] * channels, [info.max] * channels, [0] * channels, [1] * channels]
        # What libsndfile's float read gives: the integer, rounded to the float type, scaled.
        floats = frames.astype(kind) * kind(2.0 ** -(8 * np.dtype(raw).itemsize - 1))
    else:
        frames = rng.standard_normal((5000, channels)).astype(raw)
        frames[:3] = -0.0  # mean's sum starts from +0.0
        frames[3, 0], frames[4, -1] = -0.0, 1e-38
        floats = frames.astype(kind)
    got = velmorand._audio._downmix(frames, _reading(raw, kind, channels))
    expected = floats.mean(axis=1, dtype=kind)
    assert got.dtype == np.dtype(kind)
    np.testing.assert_array_equal(got.view(np.uint8), expected.view(np.uint8))  # zero signs too


def _long(tmp_path, name, subtype, seconds=6.0, rate=44100, silent=None):
    stereo = np.stack([noisy_mix(rate, seconds), noisy_mix(rate, seconds, seed=9)], axis=1)
    if silent is not None:
        stereo[int(silent[0] * rate) : int(silent[1] * rate)] = 0.0
    if subtype != "VORBIS":
        return write(tmp_path / name, stereo, rate, subtype)
    # libsndfile's Vorbis encoder fails on large writes: a few thousand frames at a time.
    path = tmp_path / name
    with soundfile.SoundFile(path, "w", rate, 2, subtype) as sink:
        for at in range(0, stereo.shape[0], 8192):
            sink.write(stereo[at : at + 8192])
    return path


def _decoded_blocks(path, threads):
    # A file's blocks at the native rate, and whether checked ranges gave way to one pass.
    with BlockReader(path, sr=None, threads=threads) as reader:
        decoder, blocks = velmorand._audio._mono_chain(reader._file, reader._reading, 0, reader.frames, None, threads, False)
        return np.concatenate(list(blocks)), decoder


@pytest.mark.parametrize(("name", "subtype"), [("a.flac", "PCM_16"), ("a.wav", "PCM_24"), ("b.wav", "FLOAT"), ("a.ogg", "VORBIS")])
@pytest.mark.parametrize("sr", [22050, None])
def test_ranges_on_many_threads_give_the_one_pass_samples(tmp_path, monkeypatch, name, subtype, sr):
    path = _long(tmp_path, name, subtype)
    monkeypatch.setattr(velmorand._audio, "BLOCK_BYTES", 50_000)  # some 40 ranges
    one_pass = decode(path, sr=sr, threads=1).samples
    for threads in (2, 4, 16):
        np.testing.assert_array_equal(decode(path, sr=sr, threads=threads).samples, one_pass)
        with BlockReader(path, sr=sr, threads=threads) as reader:
            layout = velmorand._audio._layout(reader._reading, threads, sr is not None)
            assert layout.readers > 1 or name.endswith(".wav") or threads < 4  # FLAC and Vorbis: ranges
            np.testing.assert_array_equal(np.concatenate(list(reader.blocks())), one_pass)
    if subtype == "VORBIS":  # the ranges were checked and kept, not given up for one pass
        assert not _decoded_blocks(path, 16)[1].fell_back


@pytest.mark.parametrize(
    ("silent", "misplaced", "max_overlap", "gives_way"),
    [
        (None, "once", None, False),  # one lead-in's seek lands 1024 frames late: read again from further back
        (None, "always", None, True),  # every seek past a point lands late: one pass
        ((2.0, 2.2), None, None, False),  # silence shorter than a range: checked again from before it
        ((1.5, 3.5), None, None, False),  # silence over several ranges: checked again from before it
        ((1.5, 3.5), None, 20_000, True),  # ... unless that reaches back too far: one pass
    ],
)
def test_vorbis_ranges_are_kept_only_where_they_line_up(tmp_path, monkeypatch, silent, misplaced, max_overlap, gives_way):
    # libsndfile's Vorbis seek can land a block away from the frame asked for, and where the
    # samples are silent any position matches. Either way the samples are the one pass's.
    monkeypatch.setattr(velmorand._audio, "BLOCK_BYTES", 50_000)  # ranges of 12500 frames
    path = _long(tmp_path, "a.ogg", "VORBIS", silent=silent)
    expected = decode(path, sr=None, threads=1).samples
    read_mono, off = velmorand._audio._read_mono, []

    def misplacing(sound, buffer, wanted, reading, seek_to=-1, into=None, at=0):
        if misplaced and seek_to > 60_000 and (misplaced == "always" or not off):
            off.append(seek_to)
            seek_to += 1024
        return read_mono(sound, buffer, wanted, reading, seek_to, into, at)

    monkeypatch.setattr(velmorand._audio, "_read_mono", misplacing)
    if max_overlap is not None:
        monkeypatch.setattr(velmorand._audio, "_MAX_OVERLAP", max_overlap)
    got, decoder = _decoded_blocks(path, 16)
    assert decoder.readers > 1 and decoder.fell_back == gives_way and bool(off) == bool(misplaced)
    assert decoder.decoded == got.shape[0]
    np.testing.assert_array_equal(got, expected)


def test_the_anchor_recalls_the_frames_given_back_to_their_last_change():
    # Ranges of noise, silence, a constant of another value and noise again, given in turn:
    # after each, a lead-in that is those frames must match exactly when it reaches back into
    # the window before the last change, and one a frame off must never match.
    check = velmorand._audio._CHECK_FRAMES
    rng = np.random.default_rng(4)
    ranges = [rng.standard_normal(3 * check), np.zeros(5 * check), np.full(check // 2, 0.5),
              np.zeros(2 * check), rng.standard_normal(check // 3), np.zeros(check)]
    ranges = [r.astype(np.float32) for r in ranges]
    signal = np.concatenate(ranges)
    anchor, first = None, 0
    for mixed in ranges:
        anchor = velmorand._audio._advance(anchor, mixed, first)
        first += mixed.shape[0]
        bits = signal[:first].view(np.uint32)
        last_change = int(np.flatnonzero(bits != bits[-1])[-1]) + 1
        for start in {0, last_change - check - 1, last_change - check, last_change - 1, last_change,
                      last_change + 5, first - check, first - 1}:
            if not 0 < start < first:
                continue
            reaches = max(0, last_change - check) <= start < last_change
            assert velmorand._audio._matches(signal[start:first], first, anchor) == reaches, (first, start)
            assert not velmorand._audio._matches(signal[start - 1 : first - 1], first, anchor), (first, start)


def test_stages_keep_order_pass_errors_and_stop_with_their_consumer():
    produced = []

    def numbers(fail_at=None):
        for i in range(1000):
            if i == fail_at:
                raise ValueError("stage failed at 7")
            produced.append(i)
            yield i

    assert list(_pipeline.ahead(numbers(), 2)) == list(range(1000))
    with pytest.raises(ValueError, match="at 7"):
        list(_pipeline.ahead(numbers(fail_at=7), 2))
    produced.clear()
    stage = _pipeline.ahead(numbers(), 2)
    assert next(stage) == 0
    stage.close()  # the consumer stops: the stage's thread is gone when close returns
    assert len(produced) <= 4 and not any(t.name == "velmorand-stage" for t in threading.enumerate())


def test_an_ordered_map_holds_at_most_its_threads_plus_one_results():
    started, lock = [], threading.Lock()

    def work(i):
        with lock:
            started.append(i)
        time.sleep(0.001 * (i % 3))  # out of order on purpose
        return i * i

    results = _pipeline.ordered_map(work, iter(range(50)), 4)
    assert [next(results) for _ in range(3)] == [0, 1, 4]
    time.sleep(0.05)
    assert len(started) <= 3 + 4 + 1
    results.close()
    assert list(_pipeline.ordered_map(work, iter(range(50)), 4)) == [i * i for i in range(50)]


def test_a_batchs_files_share_the_threads_and_the_longest_start_first(monkeypatch):
    total = _core.get_num_threads()
    shares, running, starts, lock = {}, [0], [], threading.Lock()
    # The first three files wait for each other, so that none ends (and lets a fourth start)
    # before all three have been seen, however slowly their threads are scheduled.
    first_three = threading.Barrier(3, timeout=30)

    def record(job, analysis, force=False, allow_short=False, stop=None):
        with lock:
            shares[job.name] = _core.get_num_threads()
            running[0] += shares[job.name]
            assert running[0] <= max(total, 1), "the files' thread shares exceed the machine's"
            starts.append(job.name)
            held = len(starts) <= 3
        if held:
            first_three.wait()
        time.sleep(0.01)
        with lock:
            running[0] -= shares[job.name]
        return Outcome(job.name, "written", job.output)

    monkeypatch.setattr(velmorand._run, "process_file", record)
    sizes = [5, 50, 1, 30, 20, 2, 8, 40, 3, 9]
    jobs = [FileJob(f"f{i}", f"/in/f{i}", f"/out/f{i}") for i in range(len(sizes))]
    size_of = {job.output: size for job, size in zip(jobs, sizes)}
    outcomes = velmorand._run.run_jobs(
        jobs, None, n_jobs=3, max_memory=10**12, show_progress=False,
        estimate=lambda job, analysis: size_of[job.output],
    )
    assert [o.name for o in outcomes] == [j.name for j in jobs]
    # Their threads may record them in any order; which three start first is the point.
    assert sorted(starts[:3]) == ["f1", "f3", "f7"]
    assert all(1 <= share <= total for share in shares.values())


def test_a_single_file_takes_every_thread(monkeypatch):
    seen = []
    monkeypatch.setattr(
        velmorand._run, "process_file",
        lambda job, *args, **kwargs: seen.append(_core.get_num_threads()) or Outcome(job.name, "written", job.output),
    )
    velmorand._run.run_jobs([FileJob("f", "/in/f", "/out/f")], None, n_jobs=8, show_progress=False,
                            estimate=lambda job, analysis: 0)
    assert seen == [_core.get_num_threads()]


def _silent_header(tmp_path, name="hidden.wav"):
    # Three seconds of samples behind a data chunk whose size says 0, as a writer that never
    # filled in the size leaves it.
    path = write(tmp_path / name, noisy_mix(22050, 3.0), 22050, "PCM_16")
    data = bytearray(path.read_bytes())
    at = data.index(b"data")
    data[at + 4 : at + 8] = (0).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return path, len(data) - (at + 8)


def test_samples_behind_a_size_of_zero_are_no_audio_with_both_sizes(tmp_path):
    path, held = _silent_header(tmp_path)
    message = f"no audio: the data chunk declares 0 bytes of samples; the file holds {held} bytes"
    with pytest.raises(velmorand.AudioFileError, match=message):
        velmorand.load(path)
    outcome = process_file(FileJob("hidden.wav", str(path), str(tmp_path / "o.npz")), ANALYSIS)
    assert outcome.status == "failed" and outcome.reason.startswith("cannot decode: " + message)
    assert not (tmp_path / "o.npz").exists()


def test_a_file_of_no_samples_is_a_failure_never_a_silent_frame(tmp_path):
    path = write(tmp_path / "empty.wav", np.zeros(0, np.float32), 22050, "PCM_16")
    outcome = process_file(FileJob("empty.wav", str(path), str(tmp_path / "o.npz")), ANALYSIS)
    assert (outcome.status, outcome.reason) == ("failed", "no audio")
    assert not (tmp_path / "o.npz").exists()
    y, _ = velmorand.load(path)  # the API still reads an empty file as an empty signal
    assert y.shape == (0,)


@pytest.mark.parametrize("res_type", velmorand._audio.RES_TYPES)
def test_every_resampler_name_librosa_documents_is_accepted(tmp_path, res_type):
    path = write(tmp_path / "a.wav", noisy_mix(44100, 0.5), 44100, "PCM_16")
    y, sr = velmorand.load(path, res_type=res_type)
    np.testing.assert_array_equal(y, velmorand.load(path)[0])  # soxr's HQ filter whatever the name
    assert sr == 22050


@pytest.mark.parametrize(("res_type", "error"), [("soxr_best", ValueError), ("SOXR_HQ", ValueError),
                                                  ("", ValueError), (None, TypeError), (3, TypeError)])
def test_unknown_resampler_names_are_refused(tmp_path, res_type, error):
    path = write(tmp_path / "a.wav", noisy_mix(44100, 0.1), 44100, "PCM_16")
    with pytest.raises(error, match="res_type"):
        velmorand.load(path, res_type=res_type)


@pytest.mark.parametrize(("name", "subtype"), [("a.flac", "PCM_16"), ("a.wav", "PCM_16"), ("a.ogg", "VORBIS")])
@pytest.mark.parametrize("sr", [22050, None])
def test_a_files_stages_take_no_more_threads_than_its_share(tmp_path, name, subtype, sr):
    path = _long(tmp_path, name, subtype, seconds=3.0)
    for threads in (1, 2, 3, 4, 8, 64):
        before = threading.active_count()
        seen = []
        with BlockReader(path, sr=sr, threads=threads) as reader:
            for _ in reader.blocks():
                seen.append(threading.active_count() - before)
        assert max(seen) <= reader.helper_threads <= threads - 1
        assert threading.active_count() == before  # every stage's thread is gone


@pytest.mark.parametrize(
    ("long_work", "useful", "expected"),
    [
        (100.0, 6, 6),  # decoded as ranges: as many threads as its stages use
        (100.0, 3, 3),  # one decoder: decoding, resampling and the transform
        (None, 6, 4),  # just over one share: two range readers, the resampler, the transform
    ],
)
def test_a_file_on_the_critical_path_gets_the_threads_it_can_use_within_the_machines(
    monkeypatch, long_work, useful, expected
):
    total = _core.get_num_threads()
    if total < 8:
        pytest.skip("needs eight threads")
    # More files than threads, one of them long: of a hundred times the others' work, or
    # just more than the batch's share of one thread.
    others = [1.0] * (12 + total)
    if long_work is None:
        long_work = 1.05 * sum(others) / (total - 1)
    work = {f"/in/f{i}": w for i, w in enumerate(others[:12] + [long_work] + others[12:])}
    monkeypatch.setattr(
        velmorand._run, "_work", lambda job: (work[job.source], useful if work[job.source] > 1 else 3)
    )
    shares, running, peak, lock = {}, [0], [0], threading.Lock()

    def record(job, analysis, force=False, allow_short=False, stop=None):
        with lock:
            shares[job.name] = _core.get_num_threads()
            running[0] += shares[job.name]
            peak[0] = max(peak[0], running[0])
        time.sleep(0.02)
        with lock:
            running[0] -= shares[job.name]
        return Outcome(job.name, "written", job.output)

    monkeypatch.setattr(velmorand._run, "process_file", record)
    jobs = [FileJob(f"f{i}", source, f"/out/f{i}") for i, source in enumerate(work)]
    velmorand._run.run_jobs(jobs, None, n_jobs=total, max_memory=10**12, show_progress=False,
                            estimate=lambda job, analysis: 0)
    assert shares["f12"] == expected and peak[0] <= total

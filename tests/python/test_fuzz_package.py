"""Fuzzed use of the package and the command line: hostile arrays and parameters for the
velmorand functions, hostile options and generated bad files for ``velmorand``.

Every call runs in a worker process under an address-space limit and a deadline, so that a
request that would bring in the out-of-memory killer, a crash, or a hang (a named pipe, a
symlink loop) is a failing example rather than a lost test run. A call must return what its
signature promises or raise one of the errors its documentation names, with a message; the
command line must exit 0, 1 or 2 without a traceback, a usage error must be one, and every
feature file it leaves must be complete and finite.

The parameters stay within requests whose engine work is small (a few hundred bins, rates
and lowest frequencies that keep every filter short): how the engine refuses requests too
large to compute is for its own tests.

VELMORAND_FUZZ_EXAMPLES sets the examples of the API tests (default 300); the command line
gets a tenth of them.
"""

import math
import os
import pickle
import select
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

N_EXAMPLES = int(os.environ.get("VELMORAND_FUZZ_EXAMPLES", "300"))
CALL_DEADLINE_S = 60.0
MEMORY_LIMIT = 4 << 30  # bytes of address space for a worker

WORKER_SOURCE = textwrap.dedent(
    """
    import contextlib, io, os, pickle, struct, sys, traceback, warnings
    warnings.simplefilter("ignore")
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        import resource
        limit = int(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import velmorand
    from velmorand.cli import main
    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = requests.read(8)
        if len(header) < 8:
            break
        kind, name, args, kwargs = pickle.loads(requests.read(struct.unpack("<Q", header)[0]))
        if kind == "api":
            try:
                result = getattr(velmorand, name)(*args, **kwargs)
                reply = ("ok", result)
            except BaseException as e:
                reply = ("raised", type(e).__name__, str(e), [c.__name__ for c in type(e).__mro__])
        else:
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    code = main(args)
                except SystemExit as e:
                    code = e.code
                except BaseException:
                    traceback.print_exc()
                    code = "traceback"
            reply = ("exit", code, out.getvalue(), err.getvalue())
        data = pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL)
        replies.write(struct.pack("<Q", len(data)) + data)
        replies.flush()
    """
)


class Worker:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER_SOURCE, str(MEMORY_LIMIT)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )

    def call(self, kind, name, args, kwargs=None):
        data = pickle.dumps((kind, name, args, kwargs or {}), protocol=pickle.HIGHEST_PROTOCOL)
        try:
            self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise AssertionError(self._death()) from None
        ready, _, _ = select.select([self.proc.stdout.fileno()], [], [], CALL_DEADLINE_S)
        if not ready:
            self.proc.kill()
            self.close()
            raise AssertionError(f"{name or args} still running after {CALL_DEADLINE_S} s")
        header = self.proc.stdout.read(8)
        if len(header) < 8:
            raise AssertionError(self._death())
        return pickle.loads(self.proc.stdout.read(struct.unpack("<Q", header)[0]))

    def _death(self):
        code = self.proc.wait()
        self.close()
        return f"the worker died with exit code {code}" + (f" (signal {-code})" if code < 0 else "")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if not pipe.closed:
                pipe.close()


@pytest.fixture(scope="module")
def workers():
    holder = {"worker": Worker()}
    yield holder
    holder["worker"].close()


def call(workers, kind, name, args, kwargs=None):
    if workers["worker"].proc.poll() is not None:
        workers["worker"] = Worker()
    try:
        return workers["worker"].call(kind, name, args, kwargs)
    except AssertionError:
        workers["worker"] = Worker()  # the next example gets a live worker
        raise


SETTINGS = dict(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.function_scoped_fixture],
)

# --- the functions ---------------------------------------------------------------------------

ODD_VALUES = [None, "12", b"1", [12], (1,), {"v": 1}, 1j, math.nan, math.inf, -math.inf, True,
              np.float32(12.0), np.int64(12), np.array([1, 2]), 10**30, -(10**30), 2**31, -1, 0]
# Each parameter: (usual values, values of the wrong type or past the limits).
SR = (st.sampled_from([8000, 16000, 22050.0, 44100, 48000.0, np.float32(22050)]),
      st.sampled_from(ODD_VALUES + [1e-300, 1e300, 100.0]))
HOP = (st.sampled_from([1, 64, 128, 256, 441, 512, np.int32(512), 4096]), st.sampled_from(ODD_VALUES))
FMIN = (st.sampled_from([None, 32.70319566257483, 55.0, 110.0, 440.0, 0.0, -1.0]),
        st.sampled_from(ODD_VALUES + [1e300]))
# Bin counts that put the top bin past a double's range (20000 at one per octave) must be
# refused as ValueError like any other bad count.
PAST_A_DOUBLE = [20000, 10**7, 10**9]
N_BINS = (st.integers(2, 120), st.one_of(st.integers(-3, 300), st.sampled_from(ODD_VALUES + PAST_A_DOUBLE)))
BPO = (st.sampled_from([1, 2, 3, 12, 24, 36, 60]), st.sampled_from(ODD_VALUES))
N_JOBS = (st.sampled_from([None, 1, 2, 7, 64]), st.sampled_from(ODD_VALUES))
N_OCTAVES = (st.integers(1, 7), st.one_of(st.integers(-1, 12), st.sampled_from(ODD_VALUES)))
N_CHROMA = (st.integers(1, 12), st.one_of(st.integers(-1, 40), st.sampled_from(ODD_VALUES)))


def parameter(data, name, values, odd):
    usual, unusual = values
    return data.draw(unusual if name in odd else usual, label=name)


@st.composite
def signals(draw):
    kind = draw(st.sampled_from(["array", "array", "list", "scalar", "odd"]))
    if kind == "array":
        dtype = draw(st.sampled_from(["f4", "f8", "f2", ">f4", "i2", "u1", "i8", "?", "c8", "U2", "O"]))
        shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6).map(
            lambda s: s[:-1] + (s[-1] * 700,) if s else s))
        if np.dtype(dtype).kind == "f":
            elements = st.floats(-1.0, 1.0, width=min(64, 8 * np.dtype(dtype).itemsize)) | st.sampled_from(
                [0.0, math.nan, math.inf, 1e4])
        elif dtype == "O":
            elements = st.sampled_from([0.5, None, "x"])
        else:
            elements = None
        y = draw(hnp.arrays(dtype, shape, elements=elements))
        layout = draw(st.sampled_from(["c", "strided", "fortran", "offset"]))
        if layout == "strided" and y.ndim and y.shape[-1] > 1:
            y = y[..., ::3]
        elif layout == "fortran":
            y = np.asfortranarray(y)
        elif layout == "offset" and y.dtype == np.float32 and y.ndim == 1:
            raw = np.zeros(y.nbytes + 1, np.uint8)[1:]  # float32 data at an odd address
            y = raw.view(np.float32)
            y[:] = 0.25
        return y
    if kind == "list":
        return draw(st.lists(st.floats(-1, 1), max_size=3000))
    if kind == "scalar":
        return draw(st.sampled_from([0.5, 1, np.float32(0.25)]))
    return draw(st.sampled_from([None, "signal", b"\x00\x01", [[1.0], [1.0, 2.0]], {"y": 1}]))


API_ERRORS = {"TypeError", "ValueError", "MemoryError"}


def check_api_reply(reply, name):
    note(f"reply: {reply[0]} {reply[1:3] if reply[0] == 'raised' else ''}")
    event(f"{name}: {reply[1] if reply[0] == 'raised' else 'an array'}")
    if reply[0] == "raised":
        _, kind, message, mro = reply
        assert set(mro) & API_ERRORS, f"{name} raised {kind}: {message}"
        assert message.strip(), f"{name} raised {kind} without a message"
        return None
    return reply[1]


@settings(max_examples=N_EXAMPLES, **SETTINGS)
@given(data=st.data())
def test_the_transforms_return_or_refuse_cleanly(workers, data):
    name = data.draw(st.sampled_from(["cqt", "cqt_magnitude", "chroma_cqt"]), label="function")
    y = data.draw(signals(), label="y")
    names = ["sr", "hop_length", "fmin", "n_jobs", "bins_per_octave"]
    names += ["n_chroma", "n_octaves"] if name == "chroma_cqt" else ["n_bins"]
    # Mostly none, else one or two parameters of an unusual value, so most calls reach the engine.
    odd = data.draw(st.one_of(st.just(set()), st.just(set()), st.sets(st.sampled_from(names), max_size=2)),
                    label="unusual")
    table = dict(sr=SR, hop_length=HOP, fmin=FMIN, n_jobs=N_JOBS, bins_per_octave=BPO, n_bins=N_BINS,
                 n_chroma=N_CHROMA, n_octaves=N_OCTAVES)
    kwargs = {k: parameter(data, k, table[k], odd) for k in names}
    # Only keywords the caller sets are passed, so the defaults are fuzzed too.
    kwargs = {k: v for k, v in kwargs.items() if data.draw(st.booleans(), label=f"pass {k}")}
    out = check_api_reply(call(workers, "api", name, (y,), kwargs), name)
    if out is None:
        return
    shape = np.shape(y)
    assert isinstance(out, np.ndarray) and out.dtype == (np.complex64 if name == "cqt" else np.float32)
    assert out.shape[: len(shape) - 1] == shape[:-1] and out.ndim == max(len(shape), 1) + 1
    rows = kwargs.get("n_chroma", 12) if name == "chroma_cqt" else kwargs.get("n_bins", 84)
    if rows is None:
        # n_bins=None counts the bins below Nyquist from the request alone, whatever the signal.
        reference = check_api_reply(call(workers, "api", name, (np.zeros(4096, np.float32),), kwargs), name)
        assert reference is not None
        rows = reference.shape[-2]
    assert out.shape[-2] == rows
    # Integer samples of any size, and floating samples of moderate size, must give finite
    # features. (Near float32's range the modulus itself may overflow; that is for the
    # engine's tests.)
    moderate = isinstance(y, np.ndarray) and y.dtype.kind in "fiub" and np.all(np.abs(y.astype(np.float64)) <= 1e6)
    if moderate or (isinstance(y, np.ndarray) and y.dtype.kind in "iub"):
        assert np.isfinite(out).all(), "finite input gave a non-finite result"


@pytest.mark.parametrize(
    ("name", "args", "kwargs"),
    [
        ("cqt_frequencies", (10**7,), dict(bins_per_octave=1)),
        ("cqt", (np.zeros(4096, np.float32),), dict(n_bins=20000, bins_per_octave=1)),
        ("cqt_magnitude", (np.zeros(4096, np.float32),), dict(n_bins=10**9)),
        ("chroma_cqt", (np.zeros(4096, np.float32),), dict(n_octaves=100000)),
    ],
)
def test_a_top_bin_past_a_double_is_a_value_error(workers, name, args, kwargs):
    reply = call(workers, "api", name, args, kwargs)
    assert reply[0] == "raised" and reply[1] == "ValueError", reply[:3]
    assert "n_bins" in reply[2] or "n_octaves" in reply[2]


@pytest.mark.parametrize("function", ["cqt", "cqt_magnitude", "chroma_cqt"])
def test_int64_samples_near_their_limit_give_finite_features(workers, function):
    sign = np.random.default_rng(5).integers(-1, 2, 8000)
    for scale in (5 * 10**18, np.iinfo(np.int64).max):
        y = sign.astype(np.int64) * scale
        reply = call(workers, "api", function, (y,))
        assert reply[0] == "ok", reply[:3]
        assert np.isfinite(reply[1]).all() and np.abs(reply[1]).max() > 0


@settings(max_examples=N_EXAMPLES // 3, **SETTINGS)
@given(
    n_bins=st.one_of(st.integers(-2, 300), st.sampled_from(ODD_VALUES + PAST_A_DOUBLE)),
    fmin=st.one_of(*FMIN),
    bpo=st.one_of(*BPO),
    frames=st.one_of(st.integers(-3, 10), st.sampled_from(ODD_VALUES + [np.arange(5), [1, 2.5]])),
    sr=st.one_of(*SR),
    hop=st.one_of(*HOP),
)
def test_the_helpers_return_or_refuse_cleanly(workers, n_bins, fmin, bpo, frames, sr, hop):
    freqs = check_api_reply(call(workers, "api", "cqt_frequencies", (n_bins,), dict(fmin=fmin, bins_per_octave=bpo)),
                            "cqt_frequencies")
    if freqs is not None:
        assert freqs.dtype == np.float64 and freqs.shape == (int(n_bins),)
    times = check_api_reply(call(workers, "api", "frames_to_time", (frames,), dict(sr=sr, hop_length=hop)),
                            "frames_to_time")
    if times is not None:
        assert np.shape(times) == np.shape(frames)


# --- bad files -------------------------------------------------------------------------------


def _wav_header(rate, n_frames, channels=1, declared=None):
    data = b"\x00\x00" * channels * n_frames
    size = len(data) if declared is None else declared
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    return b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", size) + data


def make_bad_files(folder):
    """Files a hostile or unlucky corpus holds, each named for what it is."""
    folder.mkdir(parents=True, exist_ok=True)
    good = (0.4 * np.sin(2 * np.pi * 440 * np.arange(22050) / 22050)).astype(np.float32)
    soundfile.write(folder / "good.wav", good, 22050, subtype="PCM_16")
    files = {
        "empty.wav": b"",
        "text.flac": b"not audio at all\n",
        "random.mp3": np.random.default_rng(1).bytes(5000),
        "riff-only.wav": b"RIFF\x24\x00\x00\x00WAVEfmt ",
        "one-hertz.wav": _wav_header(1, 100000),  # 2.2e9 samples once resampled
        "huge-rate.wav": _wav_header(2**31 - 1, 100),
        "claims-more.wav": _wav_header(22050, 1000, declared=2**31),
        "many-channels.wav": _wav_header(8000, 50, channels=1024),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    for suffix, subtype in ((".ogg", "VORBIS"), (".mp3", "MPEG_LAYER_III"), (".flac", "PCM_16")):
        whole = folder / f"cut{suffix}"
        soundfile.write(whole, good, 22050, subtype=subtype)
        whole.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    os.mkfifo(folder / "pipe.wav")
    (folder / "loop.wav").symlink_to(folder / "loop.wav")
    (folder / "dangling.wav").symlink_to(folder / "nowhere.wav")
    (folder / "folder.wav").mkdir()
    (folder / "deep").mkdir()
    (folder / "deep" / "up").symlink_to(folder)
    latin1 = os.path.join(os.fsencode(folder), "caf\xe9.wav".encode("latin-1"))
    with open(latin1, "wb") as stream:
        stream.write((folder / "good.wav").read_bytes())
    return sorted(p.name for p in folder.iterdir())


@pytest.fixture(scope="module")
def bad_corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile") / "corpus"
    make_bad_files(folder)
    return folder


LOAD_ERRORS = {"OSError", "TypeError", "ValueError", "MemoryError"}


def test_load_refuses_every_bad_file_cleanly(workers, bad_corpus):
    for path in sorted(bad_corpus.iterdir()):
        for kwargs in ({}, {"sr": None, "mono": False}, {"offset": 0.5, "duration": 0.1}):
            reply = call(workers, "api", "load", (str(path),), kwargs)
            if reply[0] == "raised":
                assert set(reply[3]) & LOAD_ERRORS, f"{path.name}: {reply[1]}: {reply[2]}"
                assert path.name in reply[2] or reply[1] in ("TypeError", "ValueError"), reply[2]
            else:
                y, sr = reply[1]
                assert isinstance(y, np.ndarray) and y.dtype == np.float32 and np.isfinite(y).all()
    # The good ones load.
    assert call(workers, "api", "load", (str(bad_corpus / "good.wav"),))[0] == "ok"


# --- the command line ------------------------------------------------------------------------

OPTION_VALUES = ["0", "-1", "1", "3", "12", "84", "nan", "inf", "-inf", "1e309", "", " ", "x",
                 "13000", "100000", "2147483648", "0x10", "1_000", "٣", "512.0", "native"]
OPTIONS = {
    "cqt": ["--sr", "--hop-length", "--fmin", "--n-bins", "--bins-per-octave", "--jobs", "--max-memory"],
    "chroma": ["--sr", "--hop-length", "--fmin", "--n-chroma", "--n-octaves", "--bins-per-octave",
               "--jobs", "--max-memory"],
}
FLAGS = ["--force", "--allow-short-reads", "--complex", "--no-progress", "--progress"]
# Values that make a legitimate request of minutes rather than a hostile one: at --sr 2^31 a
# short file becomes about 10^8 samples, and the default hop (512) allows nine halvings only,
# so C1's filters are millions of samples long. The deadline is for hangs, not for such work.
SLOW_VALUES = {"--sr": {"2147483648"}}


@st.composite
def command_lines(draw, corpus, out):
    feature = draw(st.sampled_from(["cqt", "chroma"]))
    names = sorted(os.listdir(corpus))
    if draw(st.booleans()):
        source = draw(st.sampled_from([str(corpus), f"{corpus}/**/*", f"{corpus}/*.wav", f"{corpus}/**/*.mp3"]))
        argv = ["batch", feature, source]
    else:
        picked = draw(st.lists(st.sampled_from(names), min_size=1, max_size=3, unique=True))
        argv = [feature] + [str(corpus / name) for name in picked]
    for option in draw(st.lists(st.sampled_from(OPTIONS[feature]), max_size=3, unique=True)):
        values = [v for v in OPTION_VALUES if v not in SLOW_VALUES.get(option, ())]
        argv += [option, draw(st.sampled_from(values))]
    argv += draw(st.lists(st.sampled_from(FLAGS), max_size=2, unique=True))
    if feature == "chroma" and "--complex" in argv:
        argv.remove("--complex")
    return argv + ["--out", str(out), "--no-progress"]


def check_outputs(out):
    for folder, _, files in os.walk(out):
        for file in files:
            path = os.path.join(folder, file)
            assert not file.endswith(".partial"), f"a temporary file was left: {file}"
            with np.load(path, allow_pickle=False) as stored:
                feature = "cqt" if "cqt" in stored.files else "chroma"
                assert np.isfinite(stored[feature]).all(), f"{file} holds non-finite features"
                assert stored[feature].shape[-1] == stored["times"].shape[0]


@settings(max_examples=max(10, N_EXAMPLES // 10), **SETTINGS)
@given(data=st.data())
def test_the_command_line_exits_cleanly_on_hostile_input(workers, bad_corpus, tmp_path_factory, data):
    out = tmp_path_factory.mktemp("out")
    argv = data.draw(command_lines(bad_corpus, out), label="argv")
    reply = call(workers, "cli", None, argv)
    _, code, stdout, stderr = reply
    note(f"exit {code}\nstdout: {stdout}\nstderr: {stderr}")
    assert code in (0, 1, 2), f"exit status {code!r}"
    assert "Traceback" not in stderr
    if code == 2:
        assert stderr.startswith("usage: velmorand"), stderr
    else:
        assert re_summary(stdout), stdout
    check_outputs(out)


def re_summary(stdout):
    import re

    return re.search(r"^\d+ files?: \d+ written, \d+ skipped \(output complete\), \d+ failed", stdout, re.M) or (
        "no audio files found" in stdout
    )


def test_every_bad_file_fails_alone_in_a_batch(workers, bad_corpus, tmp_path):
    reply = call(workers, "cli", None, ["batch", "chroma", str(bad_corpus), "--out", str(tmp_path), "--jobs", "4"])
    _, code, stdout, stderr = reply
    assert code == 1 and "Traceback" not in stderr
    failed = {line.split(": ")[2] for line in stderr.splitlines() if line.startswith("velmorand: failed: ")}
    assert failed >= {"empty.wav", "text.flac", "random.mp3", "pipe.wav", "cut.ogg", "cut.mp3", "cut.flac",
                      "one-hertz.wav"}, stderr
    written = sorted(p.name for p in tmp_path.rglob("*.npz"))
    assert "good.wav.chroma.npz" in written and "caf\udce9.wav.chroma.npz" in written
    check_outputs(tmp_path)

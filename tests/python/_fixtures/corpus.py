"""A fixed set of audio files, the same bits on every run: WAV, FLAC, OGG and MP3, mono, stereo
and more channels, at 22050, 44100 and 48000 Hz, a few seconds each, so that the outputs of
the file pipeline can be held to recorded SHA-256 digests.

The samples come from integer arithmetic and NumPy's PCG64 generator only, so a lossless file
is the same bytes on every machine. A lossy file depends on the encoder that libsndfile was
built with: ``reference_digest`` (soundfile's own decode, independent of velmorand) tells
whether an encoding is the one the digests were recorded from.

Run as a script, it prints the digests of the installed velmorand's outputs as the table the
digest test holds: ``python tests/python/_fixtures/corpus.py``.
"""

from __future__ import annotations

import hashlib
import pathlib
from dataclasses import dataclass

import numpy as np
import soundfile


@dataclass(frozen=True)
class CorpusFile:
    name: str
    fmt: str
    subtype: str
    sr: int
    channels: int
    seconds: float

    @property
    def lossy(self) -> bool:
        return self.fmt in ("OGG", "MP3")


FILES = (
    CorpusFile("pcm16_mono_22050.wav", "WAV", "PCM_16", 22050, 1, 3.0),
    CorpusFile("pcm16_stereo_44100.wav", "WAV", "PCM_16", 44100, 2, 8.0),  # several blocks
    CorpusFile("pcm16_stereo_48000.wav", "WAV", "PCM_16", 48000, 2, 2.5),
    CorpusFile("pcm24_stereo_48000.wav", "WAV", "PCM_24", 48000, 2, 3.0),
    CorpusFile("pcm32_mono_44100.wav", "WAV", "PCM_32", 44100, 1, 2.0),
    CorpusFile("float_stereo_44100.wav", "WAV", "FLOAT", 44100, 2, 2.0),
    CorpusFile("pcm16_6ch_44100.wav", "WAV", "PCM_16", 44100, 6, 1.5),
    CorpusFile("pcm16_mono_44100.flac", "FLAC", "PCM_16", 44100, 1, 3.0),
    CorpusFile("pcm16_stereo_48000.flac", "FLAC", "PCM_16", 48000, 2, 6.0),
    CorpusFile("pcm24_stereo_22050.flac", "FLAC", "PCM_24", 22050, 2, 3.0),
    CorpusFile("vorbis_mono_22050.ogg", "OGG", "VORBIS", 22050, 1, 3.0),
    CorpusFile("vorbis_stereo_44100.ogg", "OGG", "VORBIS", 44100, 2, 4.0),
    CorpusFile("vorbis_stereo_48000.ogg", "OGG", "VORBIS", 48000, 2, 2.5),
    CorpusFile("mpeg_stereo_44100.mp3", "MP3", "MPEG_LAYER_III", 44100, 2, 4.0),
    CorpusFile("mpeg_mono_48000.mp3", "MP3", "MPEG_LAYER_III", 48000, 1, 3.0),
    CorpusFile("mpeg_stereo_22050.mp3", "MP3", "MPEG_LAYER_III", 22050, 2, 3.0),
)


def available(file: CorpusFile) -> bool:
    return file.fmt in soundfile.available_formats()


def pcm16(file: CorpusFile, seed: int) -> np.ndarray:
    """(frames, channels) int16: two sawtooth tones a little apart per channel, a 1/8-scale
    noise, and one full-scale sample of each sign, so the extremes of the format are read."""
    n = round(file.sr * file.seconds)
    rng = np.random.default_rng(seed)
    i = np.arange(n, dtype=np.int64)
    columns = []
    for c in range(file.channels):
        period1, period2 = 97 + 13 * c, 331 + 29 * c
        saw1 = (i * 2 * 9000 // period1) % 18000 - 9000
        saw2 = (i * 2 * 6000 // period2) % 12000 - 6000
        noise = rng.integers(-4096, 4096, size=n)
        columns.append(saw1 + saw2 + noise)
    samples = np.stack(columns, axis=1)
    samples[n // 3, 0], samples[n // 2, -1] = 32767, -32768
    return np.clip(samples, -32768, 32767).astype(np.int16)


def write(file: CorpusFile, folder: pathlib.Path, seed: int) -> pathlib.Path:
    """Writes one corpus file; integer subtypes get exact integers, the others floats."""
    ints = pcm16(file, seed)
    if file.subtype in ("PCM_24", "PCM_32"):
        # Low bits of their own, so a path that read these as 16-bit would show: 24
        # significant bits for PCM_24, all 32 for PCM_32.
        low = np.random.default_rng(seed + 1000).integers(0, 1 << 16, size=ints.shape).astype(np.int32)
        if file.subtype == "PCM_24":
            low &= 0xFF00
        data = (ints.astype(np.int32) << 16) | low
    elif file.subtype == "PCM_16":
        data = ints
    else:
        data = ints.astype(np.float32) / np.float32(32768)
    path = folder / file.name
    soundfile.write(path, data, file.sr, format=file.fmt, subtype=file.subtype)
    return path


def write_all(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    folder.mkdir(parents=True, exist_ok=True)
    return {f.name: write(f, folder, seed) for seed, f in enumerate(FILES) if available(f)}


def digest(array: np.ndarray) -> str:
    """SHA-256 of an array's dtype, shape and bytes."""
    array = np.ascontiguousarray(array)
    h = hashlib.sha256(f"{array.dtype.str}{array.shape}".encode())
    h.update(array.tobytes())
    return h.hexdigest()


def reference_digest(path: pathlib.Path) -> str:
    """What soundfile itself decodes: tells one encoder's lossy file from another's."""
    return digest(soundfile.read(path, dtype="float32", always_2d=True)[0])


# The load requests held to digests: keyword arguments of velmorand.load.
LOAD_REQUESTS = {
    "default": {},
    "native_stereo": {"sr": None, "mono": False},
    "native_mono": {"sr": None},
    "float64_44100": {"sr": 44100, "dtype": "float64"},
    "part_16000": {"sr": 16000, "offset": 0.7, "duration": 1.1},
}

# Command-line runs held to digests: the command's options before the files.
CLI_RUNS = {
    "cqt": ["cqt", "--jobs", "1"],
    "cqt_complex_native": ["cqt", "--complex", "--sr", "native", "--hop-length", "256"],
    # Recorded when the chroma command's tuning was fixed at 0; it now estimates by default.
    "chroma": ["chroma", "--tuning", "0"],
}


def cli_digests(paths: dict[str, pathlib.Path], out: pathlib.Path) -> dict[tuple[str, str], str]:
    """Digest of the feature array each command-line run writes for each file."""
    from velmorand.cli import main

    digests = {}
    for run, options in CLI_RUNS.items():
        folder = out / run
        status = main([*options, *map(str, paths.values()), "--out", str(folder), "--no-progress"])
        if status != 0:
            raise AssertionError(f"velmorand {' '.join(options)} exited with {status}")
        feature = options[0]
        for name in paths:
            with np.load(folder / f"{name}.{feature}.npz") as stored:
                digests[(run, name)] = digest(stored[feature])
    return digests


def load_digests(paths: dict[str, pathlib.Path]) -> dict[tuple[str, str], str]:
    import velmorand

    digests = {}
    for request, kwargs in LOAD_REQUESTS.items():
        for name, path in paths.items():
            y, sr = velmorand.load(path, **kwargs)
            digests[(request, name)] = digest(y) + f" {sr!r}"
    return digests


if __name__ == "__main__":
    import contextlib
    import io
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        paths = write_all(pathlib.Path(tmp) / "in")
        print("REFERENCE = {")
        for name, path in paths.items():
            if next(f for f in FILES if f.name == name).lossy:
                print(f"    {name!r}: {reference_digest(path)!r},")
        print("}")
        with contextlib.redirect_stdout(io.StringIO()):
            cli = cli_digests(paths, pathlib.Path(tmp) / "out")
        print("CLI = {")
        for key, value in cli.items():
            print(f"    {key!r}: {value!r},")
        print("}")
        print("LOAD = {")
        for key, value in load_digests(paths).items():
            print(f"    {key!r}: {value!r},")
        print("}")

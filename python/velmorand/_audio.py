"""Reading audio files: decoding through soundfile (WAV, FLAC, OGG, MP3 and the other formats
of libsndfile), downmixing to mono and resampling with soxr.

Only regular files are read: the file is opened by the package itself (never blocking, so a
named pipe cannot stall the reader) and handed to libsndfile as a descriptor, which also lets
names that are not valid UTF-8 through. A file that decodes to fewer frames than it declares
is an error unless short reads are allowed, and the size of the result is checked against
the engine's limit and the memory available before anything large is allocated.

:class:`BlockReader` gives the same samples as :func:`decode` one block at a time (soundfile's
reads into one reused buffer, the downmix per block, soxr's streaming resampler), so that a
long recording never has to be held whole: soxr's ``ResampleStream`` gives exactly the samples
of the one-shot ``soxr.resample`` (python-soxr 1.2, HQ, for every block split; the tests hold
it to that), and the downmix of a frame does not depend on the block it lies in. The one
exception is libsndfile's MPEG decoder, whose rounding after its first read depends on how
the reads are split (by about 1e-7 per sample): :func:`decode` therefore reads in the same
blocks, so that ``load`` gives the samples the command line transforms, for MP3 too.
"""

from __future__ import annotations

import errno
import fcntl
import math
import os
import stat
from dataclasses import dataclass
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt
import soundfile
import soxr

from . import _memory
from ._api import _check_real, _check_sr

__all__ = ["AudioFileError", "AudioInfo", "BlockReader", "load"]

# The engine counts samples in 32-bit signed integers.
_MAX_SAMPLES = 2**31 - 1

# One MPEG audio frame holds at most 1152 samples per channel. A decoder's handling of the
# encoder's delay and padding may differ from the length in the header by part of one.
_MPEG_FRAME = 1152

# Bytes of decoded samples per block of a BlockReader: big enough that the per-call costs of
# libsndfile, soxr and the transform vanish, small enough to stay in the last-level cache.
BLOCK_BYTES = 1 << 20

# An Ogg page is at most 27 + 255 + 255 * 255 bytes: the last one lies within this tail.
_OGG_TAIL = 27 + 255 + 255 * 255


class AudioFileError(OSError):
    """An audio file exists but cannot be decoded (corrupt, truncated, of an unknown format,
    or not a regular file).

    ``reason`` holds the explanation without the file name; ``undecodable`` is true when
    libsndfile refused the data (false for a truncated file or one that is no regular file).
    """

    reason: str = ""
    undecodable: bool = True


def _failure(
    name: str, reason: str, cause: BaseException | None = None, *, undecodable: bool = True
) -> AudioFileError:
    failure = AudioFileError(f"cannot decode {name!r}: {reason}")
    failure.reason = reason
    failure.undecodable = undecodable
    if cause is not None:
        failure.__cause__ = cause
    return failure


_KINDS = (
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def open_regular_file(name: str | bytes) -> int:
    """A read-only descriptor of ``name``, which must be a regular file.

    The open never blocks (a FIFO opened for reading without a writer would wait forever) and
    the type is checked on the descriptor, so nothing can swap the file in between. Raises
    FileNotFoundError, IsADirectoryError, another OSError with the system's reason (a symlink
    loop, no permission), or AudioFileError for a pipe, device or socket.
    """
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, "is a folder, not an audio file", name)
        if not stat.S_ISREG(mode):
            kind = next((text for test, text in _KINDS if test(mode)), "not a regular file")
            raise _failure(
                os.fsdecode(name), f"{kind}, not a regular file; only regular files are read", undecodable=False
            )
        # Reads of a regular file never block, but libsndfile need not see the flag.
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    except BaseException:
        os.close(fd)
        raise
    return fd


@dataclass(frozen=True)
class AudioInfo:
    """What a file's header declares."""

    frames: int
    channels: int
    samplerate: int
    format: str


def read_info(path: str | os.PathLike[str]) -> AudioInfo:
    """The header of an audio file, read without decoding; errors as for :func:`load`."""
    name = os.fspath(path)
    with _SoundFile(name) as opened:
        sound = opened.sound
        return AudioInfo(sound.frames, sound.channels, sound.samplerate, sound.format)


class _SoundFile:
    """soundfile.SoundFile over a descriptor from open_regular_file, closing both."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.fd = open_regular_file(name)
        try:
            self.sound = soundfile.SoundFile(self.fd, closefd=False)
        except soundfile.SoundFileError as err:
            os.close(self.fd)
            raise _failure(name, _reason(err), err) from err
        except BaseException:
            os.close(self.fd)
            raise

    def __enter__(self) -> _SoundFile:
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            self.sound.close()
        finally:
            os.close(self.fd)


def _ogg_is_complete(fd: int) -> bool:
    """True when the file ends with a whole Ogg page flagged as the end of its stream."""
    size = os.fstat(fd).st_size
    n = min(size, _OGG_TAIL)
    tail = os.pread(fd, n, size - n)
    at = tail.rfind(b"OggS")
    while at >= 0:
        if at + 27 <= len(tail) and tail[at + 4] == 0:
            n_segments = tail[at + 26]
            body = at + 27 + n_segments
            if body <= len(tail) and body + sum(tail[at + 27 : body]) == len(tail):
                return bool(tail[at + 5] & 0x04)
        at = tail.rfind(b"OggS", 0, at)
    return False


def _riff_missing_frames(fd: int) -> int:
    """Frames a WAV file's data chunk declares beyond the end of the file (0 when whole or
    when the header leaves the length open, as streaming writers do)."""
    head = os.pread(fd, 1 << 16, 0)
    if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return 0
    at, block_align = 12, 0
    while at + 8 <= len(head):
        chunk, size = head[at : at + 4], int.from_bytes(head[at + 4 : at + 8], "little")
        if chunk == b"fmt " and at + 22 <= len(head):
            block_align = int.from_bytes(head[at + 20 : at + 22], "little")
        if chunk == b"data":
            if size in (0, 0xFFFFFFFF) or block_align == 0:
                return 0
            missing = at + 8 + size - os.fstat(fd).st_size
            return max(0, -(-missing // block_align))
        at += 8 + size + (size & 1)
    return 0


def _short_read(sound: soundfile.SoundFile, fd: int, wanted: int, decoded: int) -> str | None:
    """Why the file is truncated, or None: fewer frames decoded than it declares, an Ogg
    stream without its last page, or a WAV data chunk that runs past the end of the file."""
    slack = _MPEG_FRAME if sound.format == "MP3" else 0
    if decoded + slack < wanted:
        return f"truncated: decoded {decoded} of the {wanted} frames the file declares"
    if sound.format == "OGG" and not _ogg_is_complete(fd):
        return f"truncated: the Ogg stream ends without its last page ({decoded} frames decoded)"
    if sound.format in ("WAV", "WAVEX"):
        missing = _riff_missing_frames(fd)
        if missing:
            return f"truncated: decoded {decoded} frames; the header declares {missing} more"
    return None


def _block_frames(channels: int, dtype: np.dtype, block_bytes: int | None) -> int:
    budget = BLOCK_BYTES if block_bytes is None else block_bytes
    return max(1024, budget // (channels * dtype.itemsize))


def _read_in_blocks(sound: soundfile.SoundFile, wanted: int, dtype: np.dtype, block: int) -> np.ndarray:
    """Up to ``wanted`` frames, read as a BlockReader reads them: the MPEG decoder's samples
    depend on how its reads are split, and load must give what the command line transforms."""
    frames = np.empty((wanted, sound.channels), dtype=dtype)
    got = 0
    while got < wanted:
        n = min(block, wanted - got)
        got_now = sound.read(n, out=frames[got : got + n]).shape[0]
        got += got_now
        if got_now < n:
            break
    return frames if got == wanted else frames[:got]


@dataclass(frozen=True)
class Decoded:
    samples: np.ndarray
    sr: float
    native_sr: int
    short_read: str | None  # why the file was read short, when that was allowed


def _check_dtype(dtype: Any) -> np.dtype:
    try:
        chosen = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be a NumPy floating-point type, got {dtype!r}") from None
    if chosen not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise ValueError(f"dtype must be float32 or float64, got {chosen}")
    return chosen


def decode(
    path: str | os.PathLike[str],
    *,
    sr: float | None = 22050,
    mono: bool = True,
    offset: float = 0.0,
    duration: float | None = None,
    dtype: npt.DTypeLike = np.float32,
    allow_short: bool = False,
    memory_limit: int | None = None,
) -> Decoded:
    """:func:`load`, also saying whether and why the file read short (when allowed).

    ``memory_limit`` is the most bytes the read may take; None means the memory available.
    """
    target_sr = None if sr is None else _check_sr(sr)
    if not isinstance(mono, (bool, np.bool_)):
        raise TypeError(f"mono must be a bool, got {type(mono).__name__} {mono!r}")
    start_s = _check_real(offset, "offset")
    if start_s < 0.0:
        raise ValueError(f"offset must be at least 0 seconds, got {start_s!r}")
    length_s = None if duration is None else _check_real(duration, "duration")
    if length_s is not None and length_s < 0.0:
        raise ValueError(f"duration must be at least 0 seconds or None, got {length_s!r}")
    chosen = _check_dtype(dtype)
    name = os.fspath(path)

    with _SoundFile(name) as opened:
        sound = opened.sound
        native_sr, declared, n_channels = sound.samplerate, sound.frames, sound.channels
        start = min(declared, round(start_s * native_sr))
        wanted = declared - start
        if length_s is not None:
            wanted = min(wanted, round(length_s * native_sr))
        n_out = wanted
        if target_sr is not None and target_sr != native_sr:
            n_out = math.ceil(wanted * (target_sr / native_sr))
        if n_out > _MAX_SAMPLES:
            raise ValueError(
                f"{name!r}: {wanted} frames at the file's {native_sr} Hz become {n_out} samples "
                f"at sr={target_sr:g}, more than the {_MAX_SAMPLES} the engine takes; "
                "give a duration, or keep the native rate (sr=None)"
            )
        need = _memory.decode_bytes(wanted, n_channels, n_out, chosen.itemsize, bool(mono))
        limit = memory_limit if memory_limit is not None else _memory.available_memory()
        if limit is not None and need > limit:
            raise MemoryError(
                f"reading {name!r} ({wanted} frames x {n_channels} channels at {native_sr} Hz"
                + (f", resampled to {target_sr:g} Hz" if n_out != wanted else "")
                + f") needs about {_memory.format_bytes(need)}; "
                f"{_memory.format_bytes(limit)} is available; give a duration to read a part"
            )
        try:
            if start:
                sound.seek(start)
            frames = _read_in_blocks(sound, wanted, chosen, _block_frames(n_channels, chosen, None))
            short = _short_read(sound, opened.fd, wanted, frames.shape[0])
        except soundfile.SoundFileError as err:
            raise _failure(name, _reason(err), err) from err
    if short is not None and not allow_short:
        raise _failure(name, short, undecodable=False)

    # Downmix before resampling: one channel is cheaper to resample than many.
    samples: np.ndarray = frames.mean(axis=1, dtype=chosen) if mono else frames
    rate: float = native_sr
    if target_sr is not None and target_sr != native_sr:
        if samples.shape[0] > 0:
            samples = soxr.resample(samples, native_sr, target_sr, quality="HQ")
        else:
            samples = np.zeros((0,) + samples.shape[1:], dtype=chosen)
        rate = sr  # as the caller gave it: an int stays usable in slices such as y[: sr * 10]
    if not mono:
        samples = samples.T
    return Decoded(np.ascontiguousarray(samples, dtype=chosen), rate, native_sr, short)


class BlockReader:
    """A file's samples, downmixed to mono and resampled, one block at a time.

    Opened (and closed) as a context manager; the header is read and the length checked on
    opening, as :func:`decode` does. :meth:`blocks` yields one-dimensional arrays of
    ``dtype`` whose concatenation is ``decode(path, sr=sr, mono=True).samples`` bit for bit;
    each holds at most about ``block_bytes`` (default ``BLOCK_BYTES``) of decoded input
    (and never under 1024 frames), and the arrays are new
    (a consumer may keep them). A truncated file raises AudioFileError once its end is
    reached, unless ``allow_short``; ``short_read`` then says why it read short. Not for
    use by two threads at once.

    Attributes set on opening: ``native_sr``, ``channels``, ``frames`` (declared), ``sr`` (the
    rate of the blocks: the ``sr`` argument as given, or the file's own) and ``max_samples``
    (an upper bound on the samples the blocks hold together).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        sr: float | None = 22050,
        dtype: npt.DTypeLike = np.float32,
        allow_short: bool = False,
        block_bytes: int | None = None,
    ) -> None:
        self._target = None if sr is None else _check_sr(sr)
        self._dtype = _check_dtype(dtype)
        self._allow_short = allow_short
        self.name = os.fspath(path)
        self._file = _SoundFile(self.name)
        try:
            sound = self._file.sound
            self.native_sr, self.frames, self.channels = sound.samplerate, sound.frames, sound.channels
            self._resample = self._target is not None and self._target != self.native_sr
            # As decode: the rate as the caller gave it when resampling, else the file's own.
            self.sr: float = sr if self._resample else self.native_sr  # type: ignore[assignment]
            self.max_samples = self.frames
            if self._resample:
                self.max_samples = math.ceil(self.frames * (self._target / self.native_sr)) + 1
            if self.max_samples > _MAX_SAMPLES:
                raise ValueError(
                    f"{self.name!r}: {self.frames} frames at the file's {self.native_sr} Hz become "
                    f"about {self.max_samples} samples at sr={self._target:g}, more than the "
                    f"{_MAX_SAMPLES} the engine takes; keep the native rate (--sr native)"
                )
            self._block = _block_frames(self.channels, self._dtype, block_bytes)
        except BaseException:
            self._file.__exit__(None, None, None)
            raise
        self.short_read: str | None = None

    def __enter__(self) -> BlockReader:
        return self

    def __exit__(self, *exc: Any) -> None:
        self._file.__exit__(*exc)

    def blocks(self) -> Iterator[np.ndarray]:
        sound, kind = self._file.sound, self._dtype
        resampler = None
        if self._resample:
            resampler = soxr.ResampleStream(self.native_sr, self._target, 1, dtype=kind.name, quality="HQ")
        buffer = np.empty((self._block, self.channels), dtype=kind)
        remaining, decoded = self.frames, 0
        try:
            while remaining > 0:
                wanted = min(self._block, remaining)
                frames = sound.read(wanted, out=buffer[:wanted])
                got = frames.shape[0]
                decoded += got
                remaining -= got
                mixed = frames.mean(axis=1, dtype=kind)
                if resampler is not None:
                    mixed = resampler.resample_chunk(mixed)
                if mixed.shape[0]:
                    yield mixed
                if got < wanted:
                    break
            short = _short_read(sound, self._file.fd, self.frames, decoded)
        except soundfile.SoundFileError as err:
            raise _failure(self.name, _reason(err), err) from err
        if resampler is not None:
            # The resampler's delay line: the samples the one-shot call ends with.
            tail = resampler.resample_chunk(np.zeros(0, dtype=kind), last=True)
            if tail.shape[0]:
                yield tail
        if short is not None and not self._allow_short:
            raise _failure(self.name, short, undecodable=False)
        self.short_read = short


def load(
    path: str | os.PathLike[str],
    *,
    sr: float | None = 22050,
    mono: bool = True,
    offset: float = 0.0,
    duration: float | None = None,
    dtype: npt.DTypeLike = np.float32,
    allow_short: bool = False,
) -> tuple[np.ndarray, float]:
    """Reads an audio file, or the part of it from ``offset`` for ``duration`` seconds.

    Parameters
    ----------
    path : str or path-like
        A regular file in a format libsndfile decodes: WAV, FLAC, OGG (Vorbis, Opus), MP3,
        AIFF, ... Names need not be valid UTF-8.
    sr : float or None, default 22050
        Sample rate to resample to, with soxr's high-quality filter. None keeps the file's
        own rate.
    mono : bool, default True
        Average the channels into one signal. With False every channel is kept.
    offset : float, default 0.0
        Start reading this many seconds into the file (rounded to the nearest frame at the
        file's own rate). Past the end, the result is empty.
    duration : float or None, default None
        Read at most this many seconds; None reads to the end. Only the frames asked for
        are decoded.
    dtype : numpy floating type, default numpy.float32
        float32 or float64: the type samples are decoded, mixed and resampled in.
    allow_short : bool, default False
        Accept a file that decodes to fewer frames than it declares (a truncated MP3, an Ogg
        stream missing its end, a WAV cut short) and return what was decoded. By default such
        a file raises AudioFileError. This parameter is velmorand's own.

    Returns
    -------
    y : numpy.ndarray
        Shape (n_samples,) when ``mono`` is true, else (n_channels, n_samples), of ``dtype``;
        samples in [-1, 1] for integer-coded files.
    sr : float
        The sample rate of ``y``: the ``sr`` argument as given, or the file's own (an int)
        when ``sr`` is None.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, OSError
        If ``path`` does not exist, is a folder or cannot be opened (the reason is the
        system's, such as a symlink loop).
    AudioFileError
        If the file cannot be decoded, is truncated, or is a named pipe, device or socket;
        the message names the file and gives the reason.
    ValueError
        If resampling would make more samples than the engine takes (2**31 - 1), or a
        parameter is out of range.
    MemoryError
        If decoding and resampling would need more memory than is available.

    Notes
    -----
    As ``librosa.load`` for ``sr``, ``mono``, ``offset``, ``duration`` and ``dtype``; the
    resampler is always soxr's HQ filter (librosa's ``res_type`` is absent), and the result
    for a lossy format decoded from an offset depends on the decoder's seeking accuracy.
    """
    decoded = decode(
        path, sr=sr, mono=mono, offset=offset, duration=duration, dtype=dtype, allow_short=allow_short
    )
    return decoded.samples, decoded.sr


def _reason(err: Any) -> str:
    # libsndfile's text is the useful part; soundfile prefixes it with the file name already
    # given in our own message.
    text = str(getattr(err, "error_string", "") or err)
    return text.strip().rstrip(".") or type(err).__name__

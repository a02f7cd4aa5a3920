"""Reading audio files: decoding through soundfile (WAV, FLAC, OGG, MP3 and the other formats
of libsndfile), downmixing to mono and resampling with soxr.

Only regular files are read: the file is opened by the package itself (never blocking, so a
named pipe cannot stall the reader) and handed to libsndfile as a descriptor, which also lets
names that are not valid UTF-8 through. A file that decodes to fewer frames than it declares
is an error unless short reads are allowed, and the size of the result is checked against
the engine's limit and the memory available before anything large is allocated.

:class:`BlockReader` gives the same samples as :func:`decode` one block at a time, and
:func:`decode` (``load``) is built on the same blocks: integer PCM is read as the file's own
integers (a copy for WAV) and scaled and mixed to mono, to the bits of libsndfile's float
read averaged by NumPy's ``mean``, each block read and mixed by one call of the engine that
releases the interpreter lock over both (libsndfile's own calls, made as soundfile makes
them: a batch's threads then do not queue for the lock at every step); soxr's streaming
resampler takes the blocks (its ``ResampleStream`` gives exactly the samples of the one-shot
``soxr.resample``: python-soxr 1.2, HQ, for every block split; the tests hold it to that).
Given threads, decoding and resampling run on threads of their own a few blocks ahead of the
consumer, and FLAC and plain WAV, which libsndfile reads exactly from any position, are
decoded over several ranges at once; so is Ogg Vorbis, whose seeks libsndfile does not always
land exactly, each range kept only when its lead-in matches the end of the range before it bit
for bit (else the rest is read in one pass). The one exception to the freedom of the split is
libsndfile's MPEG decoder, whose rounding after its first read depends on how the reads are
split (by about 1e-7 per sample): it is always read in the same blocks, in one pass, so that
``load`` gives the samples the command line transforms, for MP3 too.
"""

from __future__ import annotations

import errno
import fcntl
import math
import os
import stat
import threading
from dataclasses import dataclass
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt
import soundfile
import soxr

from . import _core, _memory, _pipeline
from ._checks import RES_TYPES, _check_real, _check_sr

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
    subtype: str = ""


def read_info(path: str | os.PathLike[str]) -> AudioInfo:
    """The header of an audio file, read without decoding; errors as for :func:`load`."""
    name = os.fspath(path)
    with _SoundFile(name) as opened:
        sound = opened.sound
        return AudioInfo(sound.frames, sound.channels, sound.samplerate, sound.format, sound.subtype)


def useful_threads(info: AudioInfo) -> int:
    """The most threads a file's reading and transform keep busy (_layout): the consumer,
    the resampler (or a second engine thread), and the decoder or, where the format decodes
    as ranges, _MAX_READERS range readers."""
    return 2 + _range_readers(info.format, info.subtype)


def _range_readers(format: str, subtype: str) -> int:
    # FLAC, whose decoding is the slow stage, and Vorbis take range readers. WAV's reads are
    # a copy: one reader keeps its downmix well ahead of the resampler.
    ranges = (format == "FLAC" and subtype in _PLAIN_SUBTYPES) or (format, subtype) in _CHECKED
    return _MAX_READERS if ranges else 1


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


# Containers and sample codings libsndfile reads exactly from any position: a range decoded
# after a seek is the same samples as the same range of one pass from the start. (ADPCM and
# the other block codings of WAV are left to one pass.)
_LOSSLESS = frozenset({"WAV", "WAVEX", "RF64", "W64", "AIFF", "FLAC"})
_PLAIN_SUBTYPES = frozenset({"PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"})

# Integer subtypes read as the file's own integers, with the scale libsndfile's float reads
# apply: the converted value is the float read's to the bit (a 16- or 24-bit sample and its
# scaling by a power of two are exact; a 32-bit one rounds once, to the nearest float, either
# way).
_INTEGER_READS = {"PCM_16": (np.int16, 2.0**-15), "PCM_24": (np.int32, 2.0**-31), "PCM_32": (np.int32, 2.0**-31)}

# A file decoded on several threads is split into ranges of this many blocks (a range's seek
# and task cost are small beside a block's decoding), by at most this many readers: each
# holds a handle, a block's buffer and its result, within a file's working set.
_RANGE_BLOCKS = 1
_MAX_READERS = 4

# Ogg Vorbis seeks to a page and decodes forward to the frame asked for, but libsndfile's
# seek is not exact in every stream: the first lapped block after it can come out wrong, or
# the position off by a block. A Vorbis block's output depends only on its own packet and the
# one before, so once a seek has landed where the one pass is, two packets on the samples are
# the one pass's. So a Vorbis range is read from _SETTLE_FRAMES + _CHECK_FRAMES frames before
# its start (two of the longest blocks, then the frames compared), and is kept only when the
# last _CHECK_FRAMES of that lead-in equal the frames given before it bit for bit (a
# constant stretch, silence, proves no position, and counts as a mismatch). A range that
# does not match is read once more, its lead-in reaching back past the last change of the
# frames before it (through a silence of up to _MAX_OVERLAP frames); should that not match
# either, the rest of the file is read in one pass from the start, as a single reader reads
# it. The MPEG decoder's samples change after any seek (even to frame 0, at 22050 Hz), and
# ranges of it are never taken.
_CHECKED = frozenset({("OGG", "VORBIS")})
_SETTLE_FRAMES = 2 * 8192
_CHECK_FRAMES = 4096
_MAX_OVERLAP = 1 << 21
# A Vorbis range's lead-in is decoded twice: ranges of two blocks keep that to a few per cent.
_CHECKED_RANGE_BLOCKS = 2

# One pass with the default block size hands its blocks on this many reads at a time, the
# reads mixed straight into one array: the resampler and the transform then make one call,
# and wait once to take the interpreter lock back, where they made two. (The reads keep
# their size, which the MPEG decoder's samples depend on. Four measured no faster in a
# batch, and the stages' queues then hold more than a file's few MiB of working memory.)
_GROUP_BLOCKS = 2


@dataclass(frozen=True)
class _Reading:
    """How a file's frames are read: the type libsndfile is asked for and its scale to the
    result's float type, whether ranges decode separately (exactly, or checked against each
    other), the frames of one read (those of the float reads of old, which the MPEG decoder's
    rounding depends on), and how many reads a one-pass block holds (``group``; 0 for one)."""

    raw: np.dtype
    kind: np.dtype
    scale: float
    exact_seek: bool
    block: int
    channels: int
    format: str
    group: int = 0
    checked_seek: bool = False  # ranges kept only when their lead-in matches (_CHECKED)
    max_readers: int = 1  # range readers the format takes (_range_readers)

    @property
    def integer(self) -> bool:
        return self.raw.kind == "i"

    @property
    def group_frames(self) -> int:
        """The frames of one block handed on by a pass: a whole number of reads."""
        return self.block * max(1, self.group)

    @property
    def ranges(self) -> bool:
        """Whether the frames may be decoded as ranges on several threads."""
        return self.exact_seek or self.checked_seek

    @property
    def range_frames(self) -> int:
        """The frames of one range: a whole number of reads."""
        return self.block * (_CHECKED_RANGE_BLOCKS if self.checked_seek else _RANGE_BLOCKS)


def _reading(sound: soundfile.SoundFile, kind: np.dtype, block_bytes: int | None) -> _Reading:
    exact = sound.format in _LOSSLESS and sound.subtype in _PLAIN_SUBTYPES
    integer = _INTEGER_READS.get(sound.subtype) if exact else None
    raw, scale = (np.dtype(integer[0]), integer[1]) if integer else (kind, 1.0)
    block = _block_frames(sound.channels, kind, block_bytes)
    group = _GROUP_BLOCKS if block_bytes is None else 1  # blocks of a size asked for stay so
    checked = (sound.format, sound.subtype) in _CHECKED
    readers = _range_readers(sound.format, sound.subtype)
    return _Reading(raw, kind, scale, exact, block, sound.channels, sound.format, group, checked, readers)


def _as_float(frames: np.ndarray, reading: _Reading) -> np.ndarray:
    """(n, channels) samples of the result's type, a new array."""
    if not reading.integer:
        return frames.copy()
    return np.multiply(frames, reading.kind.type(reading.scale), dtype=reading.kind, casting="unsafe")


def _downmix(frames: np.ndarray, reading: _Reading) -> np.ndarray:
    """The mean of each frame's channels, a new array, equal to NumPy's ``mean(axis=1)`` of
    the float read to the bit, zeros made positive.

    That mean sums from +0.0, then divides by the count: a float read's -0.0 comes out +0.0,
    which an added +0.0 reproduces; an integer sum is exact (16 and 24 bits) or rounds once
    as the float sum of the scaled samples does (32 bits), and the scale is a power of two.
    One or two channels are mixed by the engine in one pass with the interpreter lock
    released (``_core.to_mono``, whose header gives the operations in their order); more
    go through NumPy's mean itself, whose pairwise order is its own.
    """
    kind, channels = reading.kind, frames.shape[1]
    if channels > 2:
        return _as_float(frames, reading).mean(axis=1, dtype=kind)
    return _core.to_mono(np.ascontiguousarray(frames), reading.scale, kind == _FLOAT64)


def _sndfile_calls() -> tuple[int, ...] | None:
    """The addresses of the libsndfile calls soundfile's read makes, in the order
    ``_core.read_mono`` takes them, from the library soundfile loaded; None when this
    soundfile does not expose them (its reads are then used as they are)."""
    try:
        ffi, library = soundfile._ffi, soundfile._snd
        names = ("sf_seek", "sf_error", "sf_readf_short", "sf_readf_int", "sf_readf_float", "sf_readf_double")
        return tuple(int(ffi.cast("uintptr_t", ffi.addressof(library, name))) for name in names)
    except Exception:  # any other soundfile: an attribute gone, a library of another kind
        return None


_SNDFILE_CALLS = _sndfile_calls()
_FLOAT64 = np.dtype(np.float64)


def _read_mono(
    sound: soundfile.SoundFile,
    buffer: np.ndarray,
    wanted: int,
    reading: _Reading,
    seek_to: int = -1,
    into: np.ndarray | None = None,
    at: int = 0,
) -> tuple[int, np.ndarray | None]:
    """``sound.seek(seek_to)`` unless it is negative, then up to ``wanted`` frames read as
    ``sound.read(n, out=buffer[:n])`` reads them, ``n`` at most the buffer's frames, until
    one comes back short, and the :func:`_downmix` of each read: the frames read and their
    mix, a new array, or None when ``into`` is given and the mix went to
    ``into[at : at + frames read]``.

    The engine makes libsndfile's calls, the very ones soundfile's reads and seek make in
    their order (so the MPEG decoder, whose rounding follows its reads, gives the same
    samples), and mixes each read, all in one call that releases the interpreter lock once:
    soundfile gives the lock up and takes it back around each of its calls, five or more a
    read, and in a busy batch each of those was a wait. Errors are soundfile's own
    (LibsndfileError with libsndfile's code), raised where soundfile raises them.
    """
    if _SNDFILE_CALLS is not None and not sound.closed and reading.channels <= 2:
        handle = int(soundfile._ffi.cast("uintptr_t", sound._file))
        got, mixed, error = _core.read_mono(
            _SNDFILE_CALLS, handle, buffer, wanted, seek_to, sound.seekable(), reading.scale,
            reading.kind == _FLOAT64, into, at,
        )
        if error:
            raise soundfile.LibsndfileError(error)
        return got, mixed
    # soundfile's reads themselves: more than two channels (mixed by NumPy), a closed file
    # (soundfile's error), or a soundfile that does not expose libsndfile's calls.
    if seek_to >= 0:
        sound.seek(seek_to)
    pieces, got = [], 0
    while True:
        n = min(buffer.shape[0], wanted - got)
        read = sound.read(n, out=buffer[:n]).shape[0]
        mixed = _downmix(buffer[:read], reading)
        if into is None:
            pieces.append(mixed)
        else:
            into[at + got : at + got + read] = mixed
        got += read
        if read < n or got >= wanted:
            break
    if into is not None:
        return got, None
    return got, pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def _read_in_blocks(sound: soundfile.SoundFile, wanted: int, reading: _Reading) -> np.ndarray:
    """Up to ``wanted`` frames in the raw type, read in the blocks of a BlockReader: the MPEG
    decoder's samples depend on how its reads are split."""
    frames = np.empty((wanted, sound.channels), dtype=reading.raw)
    got = 0
    while got < wanted:
        n = min(reading.block, wanted - got)
        got_now = sound.read(n, out=frames[got : got + n]).shape[0]
        got += got_now
        if got_now < n:
            break
    return frames if got == wanted else frames[:got]


class _MonoDecoder:
    """Frames ``start`` to ``start + count`` of an open file as mono blocks of the result's
    type, on ``readers`` threads where the format decodes ranges exactly or checkably (else
    in one pass on the caller's thread). ``decoded`` counts the frames read; once the blocks
    are exhausted ``short`` says why the file read short (raised instead unless
    ``allow_short``); ``fell_back`` says whether checked ranges gave way to one pass."""

    def __init__(
        self, opened: _SoundFile, reading: _Reading, start: int, count: int, readers: int, allow_short: bool
    ) -> None:
        self.opened, self.reading, self.start, self.count = opened, reading, start, count
        self.readers = readers if reading.ranges and count > reading.range_frames else 1
        self.allow_short = allow_short
        self.decoded = 0
        self.short: str | None = None
        self.fell_back = False

    def blocks(self) -> Iterator[np.ndarray]:
        name, sound = self.opened.name, self.opened.sound
        try:
            if self.readers > 1:
                yield from self._ranges()
            else:
                if self.start:
                    sound.seek(self.start)
                yield from self._one_pass(sound, self.count)
            short = _short_read(sound, self.opened.fd, self.count, self.decoded)
        except soundfile.SoundFileError as err:
            raise _failure(name, _reason(err), err) from err
        if short is not None and not self.allow_short:
            raise _failure(name, short, undecodable=False)
        self.short = short

    def _one_pass(self, sound: soundfile.SoundFile, count: int, skip: int = 0) -> Iterator[np.ndarray]:
        # Reads of reading.block frames (the last one shorter), as ever; each group of them
        # is made by one call and mixed into one new array. The first ``skip`` frames (whole
        # reads) are read and dropped, so that what follows is decoded as from the start.
        reading = self.reading
        buffer = np.empty((reading.block, reading.channels), dtype=reading.raw)
        while skip > 0:
            got, _ = _read_mono(sound, buffer, min(reading.block, skip), reading)
            skip -= got
            count -= got
            if got < reading.block:
                return
        remaining = count
        while remaining > 0:
            wanted = min(reading.group_frames, remaining)
            into = np.empty(wanted, dtype=reading.kind)
            got, _ = _read_mono(sound, buffer, wanted, reading, -1, into)
            self.decoded += got
            remaining -= got
            if got:
                yield into if got == wanted else into[:got]
            if got < wanted:
                return

    def _read_range(self, task: tuple[int, int, int]) -> tuple[np.ndarray | None, int, np.ndarray | None]:
        # A handle and a read buffer per reader thread, kept from one range to the next:
        # libsndfile's handles are not for two threads, and opening one per range (or a fresh
        # buffer's page faults) would cost more than a WAV range takes to read. A checked
        # range is read from _SETTLE_FRAMES + overlap frames before its start (or from the
        # start): gives the range's mix, its frames and the lead-in's last overlap frames
        # (None for a range read without a lead-in).
        first, n, overlap = task
        lead = 0
        if self.reading.checked_seek and first > self.start:
            lead = min(first - self.start, _SETTLE_FRAMES + overlap)
        local = self._local
        try:
            own = getattr(local, "file", None)
            if own is None:
                own = _SoundFile(self.opened.name)
                with self._lock:
                    self._own_files.append(own)
                local.file = own
                local.buffer = np.empty((self.reading.block, self.reading.channels), self.reading.raw)
            got, mixed = _read_mono(own.sound, local.buffer, lead + n, self.reading, first - lead)
        except (OSError, soundfile.SoundFileError):
            return None, 0, None
        if got < lead or mixed is None:
            return None, 0, None
        tail = mixed[max(0, lead - overlap) : lead] if lead else None
        return mixed[lead:], got - lead, tail

    def _ranges(self) -> Iterator[np.ndarray]:
        size = self.reading.range_frames
        end = self.start + self.count
        tasks = ((first, min(size, end - first), _CHECK_FRAMES) for first in range(self.start, end, size))
        resume, anchor = None, None
        self._local, self._lock, self._own_files = threading.local(), threading.Lock(), []
        results = _pipeline.ordered_map(self._read_range, tasks, self.readers)
        try:
            for first in range(self.start, end, size):
                n = min(size, end - first)
                mixed, got, tail = next(results)
                if tail is not None and mixed is not None and not _matches(tail, first, anchor):
                    # The lead-in ended in silence, or elsewhere than the frames before: once
                    # more, from before their last change, on this thread.
                    overlap = _overlap_to_anchor(anchor, first)
                    mixed, got, tail = (None, 0, None) if overlap is None else self._read_range((first, n, overlap))
                    if mixed is not None and not _matches(tail, first, anchor):
                        mixed = None
                    if mixed is None:
                        self.fell_back = True
                        resume = first
                        break
                if mixed is None or got < n:
                    # An error or the file's end inside this range: the rest is read in one
                    # pass from its start, as a single reader would, errors and all.
                    resume = first
                    break
                self.decoded += got
                if self.reading.checked_seek:
                    anchor = _advance(anchor, mixed, first)
                yield mixed
        finally:
            results.close()  # waits for the readers
            for own in self._own_files:
                own.__exit__(None, None, None)
        if resume is not None:
            sound = self.opened.sound
            if self.reading.checked_seek:
                # A seek is what cannot be trusted: one pass from the start, the frames
                # already given read again and dropped.
                if self.start:
                    sound.seek(self.start)
                yield from self._one_pass(sound, end - self.start, resume - self.start)
            else:
                sound.seek(resume)
                yield from self._one_pass(sound, end - resume)


def _bits(samples: np.ndarray) -> np.ndarray:
    return samples.view(np.uint32 if samples.dtype.itemsize == 4 else np.uint64)


@dataclass(frozen=True)
class _Anchor:
    """What the checked frames given so far (up to ``end``) end with: ``window``, up to
    _CHECK_FRAMES frames that end with the last change (frame ``window_end - 1``), then
    ``fill`` (one frame's value) up to ``end``. A lead-in that ends at ``end`` and reaches
    back into the window proves its position: its frames cannot all be equal there."""

    window: np.ndarray
    window_end: int
    fill: np.ndarray
    end: int

    def before(self, at: int, k: int) -> np.ndarray:
        """The last k frames before ``at`` (at most those the window holds)."""
        filled = min(k, at - self.window_end)
        head = self.window[self.window.shape[0] - min(self.window.shape[0], k - filled) :]
        return np.concatenate([head, np.repeat(self.fill, filled)])


def _advance(anchor: _Anchor | None, mixed: np.ndarray, at: int) -> _Anchor | None:
    """The anchor once the checked frames ``mixed``, from frame ``at``, are given; None
    while every frame given is the same."""
    bits, end = _bits(mixed), at + mixed.shape[0]
    changes = np.flatnonzero(bits != bits[-1])
    if changes.size:
        c = int(changes[-1]) + 1
        window = mixed[max(0, c - _CHECK_FRAMES) : c]
        if window.shape[0] < _CHECK_FRAMES and anchor is not None:
            window = np.concatenate([anchor.before(at, _CHECK_FRAMES - window.shape[0]), window])
        return _Anchor(window, at + c, mixed[-1:], end)
    if anchor is None:
        return None
    if _bits(anchor.fill)[0] == bits[-1]:
        return _Anchor(anchor.window, anchor.window_end, anchor.fill, end)
    # A constant range of another value: the last change is at its first frame.
    return _Anchor(anchor.before(at, _CHECK_FRAMES), at, mixed[-1:], end)


def _bits(samples: np.ndarray) -> np.ndarray:
    return samples.view(np.uint32 if samples.dtype.itemsize == 4 else np.uint64)


def _matches(tail: np.ndarray | None, first: int, anchor: _Anchor | None) -> bool:
    """Whether a checked range's lead-in (``tail``, the frames just before ``first``) is the
    frames given so far, bit for bit, over a stretch that reaches the window."""
    if tail is None or anchor is None or tail.shape[0] == 0 or first != anchor.end:
        return False
    start = first - tail.shape[0]
    if start < anchor.window_end - anchor.window.shape[0] or start >= anchor.window_end:
        return False
    expected = anchor.before(first, tail.shape[0])
    return expected.shape == tail.shape and bool(np.array_equal(_bits(tail), _bits(expected)))


def _overlap_to_anchor(anchor: _Anchor | None, first: int) -> int | None:
    """The lead-in's compared frames that reach back to the start of the anchor's window;
    None without an anchor, or where that is more than _MAX_OVERLAP frames."""
    if anchor is None or anchor.window.shape[0] == 0:
        return None
    overlap = first - (anchor.window_end - anchor.window.shape[0])
    return overlap if overlap <= _MAX_OVERLAP else None


def _resampled(blocks: Iterator[np.ndarray], native_sr: int, target: float, kind: np.dtype) -> Iterator[np.ndarray]:
    """soxr's streaming HQ resampler over ``blocks``: the samples of the one-shot
    ``soxr.resample`` of their concatenation, whatever the split."""
    stream = soxr.ResampleStream(native_sr, target, 1, dtype=kind.name, quality="HQ")
    for block in blocks:
        out = stream.resample_chunk(block)
        if out.shape[0]:
            yield out
    # The resampler's delay line: the samples the one-shot call ends with.
    tail = stream.resample_chunk(np.zeros(0, dtype=kind), last=True)
    if tail.shape[0]:
        yield tail


# Items each stage may hold ahead of the next: enough to ride out one block's jitter.
_STAGE_DEPTH = 2


@dataclass(frozen=True)
class _Layout:
    """Where a file's stages run: ``readers`` range readers (1: one pass), and whether the
    decoder and the resampler get threads of their own (else they run on their consumer's)."""

    readers: int
    decode_thread: bool
    resample_thread: bool

    @property
    def helper_threads(self) -> int:
        """Threads taken beside the consumer's."""
        return (self.readers if self.readers > 1 else int(self.decode_thread)) + int(self.resample_thread)


def _layout(reading: _Reading, threads: int, resample: bool) -> _Layout:
    """The stages' threads for a budget of ``threads``, the consumer's included, never more:
    one thread does everything in turn; two put decoding and resampling together on the
    second; from three on, the decoder and the resampler get one each, or the decoding up to
    the format's range readers."""
    if threads <= 1:
        return _Layout(1, False, False)
    if threads == 2:
        return _Layout(1, not resample, resample)
    readers = min(threads - 2, reading.max_readers)
    return _Layout(readers, readers == 1, resample)


def _mono_chain(
    opened: _SoundFile,
    reading: _Reading,
    start: int,
    count: int,
    target: float | None,
    threads: int,
    allow_short: bool,
) -> tuple[_MonoDecoder, Iterator[np.ndarray]]:
    """The decoder of a file's mono blocks and the blocks themselves, resampled to ``target``
    (None: the file's own rate), spread over ``threads`` threads including the consumer's."""
    layout = _layout(reading, threads, target is not None)
    decoder = _MonoDecoder(opened, reading, start, count, layout.readers, allow_short)
    blocks: Iterator[np.ndarray] = decoder.blocks()
    if layout.decode_thread and decoder.readers == 1:
        blocks = _pipeline.ahead(blocks, _STAGE_DEPTH, "velmorand-decode")
    if target is not None:
        blocks = _resampled(blocks, opened.sound.samplerate, target, reading.kind)
        if layout.resample_thread:
            blocks = _pipeline.ahead(blocks, _STAGE_DEPTH, "velmorand-resample")
    return decoder, blocks


def _hidden_samples(fd: int) -> str | None:
    """Where a WAV file's data chunk declares no samples while the file holds bytes after it
    (a writer that never filled in the size): the two sizes, else None."""
    head = os.pread(fd, 1 << 16, 0)
    if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return None
    at = 12
    while at + 8 <= len(head):
        chunk, size = head[at : at + 4], int.from_bytes(head[at + 4 : at + 8], "little")
        if chunk == b"data":
            held = os.fstat(fd).st_size - (at + 8)
            if size == 0 and held > 0:
                return f"the data chunk declares 0 bytes of samples; the file holds {held} bytes after it"
            return None
        at += 8 + size + (size & 1)
    return None


def _no_audio(opened: _SoundFile) -> AudioFileError:
    hidden = _hidden_samples(opened.fd)
    return _failure(opened.name, "no audio" + (f": {hidden}" if hidden else ""), undecodable=hidden is not None)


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
    threads: int | None = None,
) -> Decoded:
    """:func:`load`, also saying whether and why the file read short (when allowed).

    ``memory_limit`` is the most bytes the read may take; None means the memory available.
    ``threads`` is how many threads the reading may use (None: the engine's count).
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
    budget = _core.get_num_threads() if threads is None else max(1, threads)

    with _SoundFile(name) as opened:
        sound = opened.sound
        native_sr, declared, n_channels = sound.samplerate, sound.frames, sound.channels
        start = min(declared, round(start_s * native_sr))
        wanted = declared - start
        if length_s is not None:
            wanted = min(wanted, round(length_s * native_sr))
        resample = target_sr is not None and target_sr != native_sr
        n_out = math.ceil(wanted * (target_sr / native_sr)) if resample else wanted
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
        reading = _reading(sound, chosen, None)
        if mono:
            samples, short = _decode_mono(opened, reading, start, wanted, target_sr if resample else None, budget, allow_short)
        else:
            samples, short = _decode_channels(opened, reading, start, wanted, allow_short)
        if declared == 0 and _hidden_samples(opened.fd) is not None:
            raise _no_audio(opened)
    if short is not None and not allow_short:
        raise _failure(name, short, undecodable=False)

    rate: float = native_sr
    if resample:
        if not mono:
            if samples.shape[0] > 0:
                samples = soxr.resample(samples, native_sr, target_sr, quality="HQ")
            else:
                samples = np.zeros((0, n_channels), dtype=chosen)
        rate = sr  # as the caller gave it: an int stays usable in slices such as y[: sr * 10]
    if not mono:
        samples = samples.T
    return Decoded(np.ascontiguousarray(samples, dtype=chosen), rate, native_sr, short)


def _decode_mono(
    opened: _SoundFile, reading: _Reading, start: int, wanted: int, target: float | None, threads: int,
    allow_short: bool,
) -> tuple[np.ndarray, str | None]:
    # The blocks are written into one result sized for the most samples they can hold (soxr's
    # output rounds up by at most one), so nothing is joined or copied at the end.
    bound = wanted if target is None else math.ceil(wanted * (target / opened.sound.samplerate)) + 1
    samples = np.empty(bound, dtype=reading.kind)
    filled = 0
    decoder, blocks = _mono_chain(opened, reading, start, wanted, target, threads, True)
    for block in blocks:
        k = block.shape[0]
        if filled + k > samples.shape[0]:
            samples = np.concatenate([samples[:filled], np.empty(k, dtype=reading.kind)])
        samples[filled : filled + k] = block
        filled += k
    return samples[:filled], decoder.short


def _decode_channels(
    opened: _SoundFile, reading: _Reading, start: int, wanted: int, allow_short: bool
) -> tuple[np.ndarray, str | None]:
    sound = opened.sound
    try:
        if start:
            sound.seek(start)
        frames = _read_in_blocks(sound, wanted, reading)
        short = _short_read(sound, opened.fd, wanted, frames.shape[0])
    except soundfile.SoundFileError as err:
        raise _failure(opened.name, _reason(err), err) from err
    return (_as_float(frames, reading) if reading.integer else frames), short


class BlockReader:
    """A file's samples, downmixed to mono and resampled, one block at a time.

    Opened (and closed) as a context manager; the header is read and the length checked on
    opening, as :func:`decode` does. :meth:`blocks` yields one-dimensional arrays of
    ``dtype`` whose concatenation is ``decode(path, sr=sr, mono=True).samples`` bit for bit;
    each holds at most about ``block_bytes`` of decoded input (and never under 1024 frames;
    by default the mix of up to two reads of ``BLOCK_BYTES``), and the arrays are new
    (a consumer may keep them). A truncated file raises AudioFileError once its end is
    reached, unless ``allow_short``; ``short_read`` then says why it read short. A file that
    decodes to no samples at all raises AudioFileError ("no audio"). Not for use by two
    threads at once.

    ``threads`` is how many threads the reading may use, the consumer's included: with more
    than one, decoding (over several ranges at once where the format seeks exactly) and
    resampling run on threads of their own, a few blocks ahead of the consumer;
    ``helper_threads`` says how many that takes beside the consumer.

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
        threads: int = 1,
    ) -> None:
        self._target = None if sr is None else _check_sr(sr)
        self._dtype = _check_dtype(dtype)
        self._allow_short = allow_short
        self._threads = max(1, int(threads))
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
            self._reading = _reading(sound, self._dtype, block_bytes)
            self.helper_threads = _layout(self._reading, self._threads, self._resample).helper_threads
        except BaseException:
            self._file.__exit__(None, None, None)
            raise
        self.short_read: str | None = None

    def __enter__(self) -> BlockReader:
        return self

    def __exit__(self, *exc: Any) -> None:
        self._file.__exit__(*exc)

    def blocks(self) -> Iterator[np.ndarray]:
        target = self._target if self._resample else None
        decoder, blocks = _mono_chain(
            self._file, self._reading, 0, self.frames, target, self._threads, self._allow_short
        )
        try:
            yield from blocks
        finally:
            close = getattr(blocks, "close", None)
            if close is not None:
                close()
        if decoder.decoded == 0:
            raise _no_audio(self._file)
        self.short_read = decoder.short


def load(
    path: str | os.PathLike[str],
    *,
    sr: float | None = 22050,
    mono: bool = True,
    offset: float = 0.0,
    duration: float | None = None,
    dtype: npt.DTypeLike = np.float32,
    res_type: str = "soxr_hq",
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
    res_type : str, default 'soxr_hq'
        Any name librosa documents for its resamplers: 'soxr_vhq', 'soxr_hq', 'soxr_mq',
        'soxr_lq', 'soxr_qq', 'kaiser_best', 'kaiser_fast', 'fft', 'scipy', 'polyphase',
        'linear', 'zero_order_hold', 'sinc_best', 'sinc_medium' or 'sinc_fastest'. Accepted
        so that a librosa script runs unchanged; velmorand's own resampler (soxr's HQ filter,
        run block by block) does the work whatever the name, so the samples do not depend on
        it. An unknown name raises ValueError.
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
    resampler is always soxr's HQ filter (``res_type`` selects no other), and the result
    for a lossy format decoded from an offset depends on the decoder's seeking accuracy.
    Integer PCM files are read as their own integers and mixed in one pass, FLAC and WAV
    over several ranges at once, with the samples of a plain float read to the bit. A WAV
    whose header declares no samples while the file holds data after it raises
    AudioFileError ("no audio") instead of giving an empty signal.
    """
    _check_res_type(res_type)
    decoded = decode(
        path, sr=sr, mono=mono, offset=offset, duration=duration, dtype=dtype, allow_short=allow_short
    )
    return decoded.samples, decoded.sr


def _check_res_type(res_type: Any) -> None:
    if not isinstance(res_type, str):
        raise TypeError(f"res_type must be a string, got {type(res_type).__name__} {res_type!r}")
    if res_type not in RES_TYPES:
        raise ValueError(f"res_type must be one of {', '.join(map(repr, RES_TYPES))}; got {res_type!r}")


def _reason(err: Any) -> str:
    # libsndfile's text is the useful part; soundfile prefixes it with the file name already
    # given in our own message.
    text = str(getattr(err, "error_string", "") or err)
    return text.strip().rstrip(".") or type(err).__name__

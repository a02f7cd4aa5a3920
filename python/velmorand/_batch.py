"""Turning audio files into feature files: the analysis record, the planning of output
names (patterns expanded without following symlink loops, the run's own outputs left out),
the processing of one file (the unit of work both for local threads and for Dask tasks: the
file is read and transformed in blocks, so that its memory is the output's plus a few MiB,
with the features of the whole-file calls bit for bit),
atomic writes under a lock that tells a live writer's temporary file from a dead one's, and
the test that an existing output is complete and was made from the same input."""

from __future__ import annotations

import errno
import fcntl
import fnmatch
import functools
import glob
import hashlib
import math
import os
import re
import tempfile
import threading
import zipfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import numpy as np

from . import _api, _checks, _chroma, _core, _memory, _pitch
from ._audio import AudioFileError, BlockReader, open_regular_file
from ._parallel import engine_threads
from ._stream import ChromaStream, CqtStream
from ._tuning import estimate_tuning
from ._version import __version__

# The file names each of libsndfile's major formats goes by. RAW is left out: a header-less
# file has no rate or encoding to read, so any file at all would "decode" as noise.
_FORMAT_SUFFIXES = {
    "AIFF": (".aif", ".aiff", ".aifc"),
    "AU": (".au", ".snd"),
    "AVR": (".avr",),
    "CAF": (".caf",),
    "FLAC": (".flac",),
    "HTK": (".htk",),
    "SVX": (".svx", ".8svx", ".16sv", ".iff"),
    "MAT4": (".mat",),
    "MAT5": (".mat",),
    "MPC2K": (".mpc",),
    "MP3": (".mp3",),
    "OGG": (".ogg", ".oga", ".opus"),
    "PAF": (".paf",),
    "PVF": (".pvf",),
    "RF64": (".rf64",),
    "SD2": (".sd2",),
    "SDS": (".sds",),
    "IRCAM": (".sf", ".ircam"),
    "VOC": (".voc",),
    "W64": (".w64",),
    "WAV": (".wav",),
    "NIST": (".nist", ".sph"),
    "WAVEX": (".wav",),
    "WVE": (".wve",),
    "XI": (".xi",),
}

# The compressed formats velmorand reads whatever the libsndfile at hand reports.
_COMPRESSED_SUFFIXES = (".flac", ".ogg", ".oga", ".opus", ".mp3")


def audio_suffixes(formats: Iterable[str] | None = None) -> tuple[str, ...]:
    """The suffixes a folder batch takes as audio (lower case, sorted): those of every major
    format in ``formats`` (by default the installed libsndfile's, from
    ``soundfile.available_formats()``) that has a file name of its own, and the compressed
    formats. A format this table does not know is read by the suffix of its own name, as
    libsndfile names formats after their usual extension."""
    if formats is None:
        import soundfile

        formats = soundfile.available_formats()
    found = set(_COMPRESSED_SUFFIXES)
    for name in formats:
        if name == "RAW":
            continue
        found.update(_FORMAT_SUFFIXES.get(name, ("." + name.lower(),)))
    return tuple(sorted(found))


#: Suffixes picked up when a batch is given a folder (compared in lower case).
AUDIO_SUFFIXES = audio_suffixes()

_PARTIAL_SUFFIX = ".partial"

# Bytes read from each end of an input for its digest: enough to tell a replaced or re-encoded
# file from the one an output was made of, without reading hours of audio again.
_DIGEST_BLOCK = 1 << 16


@dataclass(frozen=True)
class Analysis:
    """The parameters of one feature extraction, shared by every file of a run."""

    feature: Literal["cqt", "chroma"]
    sr: float | None  # None keeps each file's own rate
    hop_length: int
    fmin: float  # effective value: C1 when none was asked for
    bins_per_octave: int
    n_bins: int = 0  # cqt only
    complex: bool = False  # cqt only: keep the phase
    n_chroma: int = 0  # chroma only
    n_octaves: int = 0  # chroma only
    tuning: float | None = 0.0  # fractions of a bin; None: estimated from each file

    def file_tuning(self, y: np.ndarray | None, sr: float) -> float:
        """The tuning applied to the signal ``y``: the fixed one, or (``tuning`` None) the one
        the API's ``tuning=None`` estimates from it. ``cqt`` estimates in bins of its own
        width; ``chroma_cqt`` in semitones, moving ``fmin`` by that many, which is returned
        here in bins of ``bins_per_octave`` as the float that moves ``fmin`` by the same bits."""
        if self.tuning is not None:
            return self.tuning
        if self.feature == "cqt":
            return float(estimate_tuning(y=y, sr=sr, bins_per_octave=self.bins_per_octave))
        # chroma_cqt's own estimate, so that passing it on gives tuning=None's bits.
        return _chroma._estimated_tuning(np.asarray(y, dtype=np.float32).reshape(1, -1), sr, self.bins_per_octave)

    def compute(self, y: np.ndarray, sr: float) -> np.ndarray:
        if self.feature == "cqt":
            transform = _api.cqt if self.complex else _api.cqt_magnitude
            return transform(
                y,
                sr=sr,
                hop_length=self.hop_length,
                fmin=self.fmin,
                n_bins=self.n_bins,
                bins_per_octave=self.bins_per_octave,
                tuning=self.tuning,
                n_jobs=1,
            )
        return _chroma.chroma_cqt(
            y,
            sr=sr,
            hop_length=self.hop_length,
            fmin=self.fmin,
            n_chroma=self.n_chroma,
            n_octaves=self.n_octaves,
            bins_per_octave=self.bins_per_octave,
            tuning=self.tuning,
            n_jobs=1,
        )

    def stream(self, sr: float, tuning: float | None = None) -> CqtStream | ChromaStream:
        """A stream whose frames, concatenated, are :meth:`compute` of the whole signal when
        ``tuning`` is :meth:`file_tuning` of it (None: the analysis's fixed tuning)."""
        tuning = self.tuning if tuning is None else tuning
        if tuning is None:
            raise ValueError("an estimated tuning needs the signal first: pass file_tuning(y, sr)")
        if self.feature == "cqt":
            return CqtStream(
                sr=sr,
                hop_length=self.hop_length,
                fmin=self.fmin,
                n_bins=self.n_bins,
                bins_per_octave=self.bins_per_octave,
                tuning=tuning,
                kind="complex" if self.complex else "magnitude",
            )
        return ChromaStream(
            sr=sr,
            hop_length=self.hop_length,
            fmin=self.fmin,
            n_chroma=self.n_chroma,
            n_octaves=self.n_octaves,
            bins_per_octave=self.bins_per_octave,
            tuning=tuning,
        )

    def compute_blocks(
        self,
        blocks: Iterable[np.ndarray],
        sr: float,
        max_samples: int,
        stop: threading.Event | None = None,
    ) -> tuple[np.ndarray, int, float]:
        """The features of the signal that ``blocks`` make up, equal to :meth:`compute` of
        their concatenation bit for bit, how many values are NaN or infinite, and the tuning
        applied (:meth:`file_tuning`).

        The result is allocated once, for ``max_samples`` samples, and filled as the stream
        returns frames, so the peak is the output itself (a result that comes out shorter is
        a view of it); only a wrong bound costs a copy. Once ``stop`` is set, the next block
        raises KeyboardInterrupt: the engine's cancellation reaches only a call in flight, and
        a worker between calls must stop too.
        """
        blocks, tuning = self._tuned_blocks(blocks, sr, max_samples)
        stream = self.stream(sr, tuning)
        rows = self.n_bins if self.feature == "cqt" else self.n_chroma
        kind = np.complex64 if self.feature == "cqt" and self.complex else np.float32
        out = np.empty((rows, max(0, max_samples) // self.hop_length + 1), dtype=kind)
        filled = n_bad = 0

        def keep(frames: np.ndarray) -> None:
            nonlocal out, filled, n_bad
            k = frames.shape[-1]
            if filled + k > out.shape[1]:
                out = np.concatenate([out[:, :filled], np.empty((rows, k), dtype=kind)], axis=1)
            # The copy and the count in one pass of the engine's, without the interpreter lock.
            n_bad += _core.keep_frames(out, filled, frames if frames.dtype == kind else frames.astype(kind))
            filled += k

        for block in blocks:
            if stop is not None and stop.is_set():
                raise KeyboardInterrupt
            keep(stream.process(block))
        keep(stream.flush())
        return (out if filled == out.shape[1] else out[:, :filled]), n_bad, tuning

    def _tuned_blocks(
        self, blocks: Iterable[np.ndarray], sr: float, max_samples: int
    ) -> tuple[Iterable[np.ndarray], float]:
        # An estimate needs the whole signal before the first frame: the blocks are gathered
        # into one array of the expected length (grown only if the bound was wrong) and
        # replayed to the stream as views of it.
        if self.tuning is not None:
            return blocks, self.tuning
        signal = np.empty(max(0, max_samples), dtype=np.float32)
        lengths: list[int] = []
        filled = 0
        for block in blocks:
            n = block.shape[-1]
            if block.ndim != 1:
                raise ValueError(f"expected blocks of mono samples, got shape {block.shape}")
            if filled + n > signal.shape[0]:
                signal = np.concatenate([signal[:filled], np.empty(max(n, filled), dtype=np.float32)])
            signal[filled : filled + n] = block
            lengths.append(n)
            filled += n
        signal = signal[:filled]
        ends = np.cumsum(lengths, dtype=np.int64)
        replay = [signal[end - n : end] for end, n in zip(ends.tolist(), lengths)]
        return replay, self.file_tuning(signal, sr)

    @property
    def n_rows(self) -> int:
        """Bins of the transform the engine computes (for a chromagram, before folding)."""
        return self.n_bins if self.feature == "cqt" else self.bins_per_octave * self.n_octaves

    def check(self) -> None:
        """Raises the API's TypeError or ValueError for parameters that no file could
        satisfy; with ``sr`` None the Nyquist limit is checked per file."""
        # Past about 2**1023 Hz the top bin is no number at all, whatever the rate: say which
        # parameters put it there before the API's arithmetic overflows.
        if (
            isinstance(self.n_rows, int)
            and isinstance(self.bins_per_octave, int)
            and self.bins_per_octave > 0
            and self.fmin > 0
        ):
            octaves_up = (self.n_rows - 1) / self.bins_per_octave
            if math.log2(self.fmin) + octaves_up > 1000:
                names = "n_bins" if self.feature == "cqt" else "n_octaves"
                raise ValueError(
                    f"{names} puts the highest bin {octaves_up:.0f} octaves above fmin, beyond "
                    "the Nyquist frequency of any sample rate; use fewer bins"
                )
        # A fixed tuning moves every bin: the grid it gives is the one checked. (An estimate
        # moves them by at most half a bin, known only per file.)
        fmin = self.fmin
        if self.tuning is not None and isinstance(self.bins_per_octave, int) and self.bins_per_octave > 0:
            fmin = _checks._tuned_fmin(self.fmin, self.tuning, self.bins_per_octave)
        if self.feature == "cqt":
            _checks._cqt_params(self.sr, self.hop_length, fmin, self.n_bins, self.bins_per_octave)
        else:
            _checks._chroma_params(
                self.sr,
                self.hop_length,
                fmin,
                self.n_chroma,
                self.n_octaves,
                self.bins_per_octave,
            )

    def stored_parameters(self, sr: float) -> dict[str, Any]:
        """What an output file records about its analysis, also used to recognise it.
        ``keep_native_sr`` tells a run at each file's own rate from one resampled to the same
        number, so switching between the two recomputes; ``tuning_estimated`` tells a tuning
        estimated from the file from one given (the value applied is stored as ``tuning`` by
        :func:`feature_arrays`)."""
        params: dict[str, Any] = {
            "feature": self.feature,
            "sr": float(sr),
            "keep_native_sr": self.sr is None,
            "hop_length": self.hop_length,
            "fmin": self.fmin,
            "bins_per_octave": self.bins_per_octave,
            "tuning_estimated": self.tuning is None,
        }
        if self.tuning is not None:
            params["tuning"] = float(self.tuning)
        if self.feature == "cqt":
            params["n_bins"] = self.n_bins
            params["kind"] = "complex" if self.complex else "magnitude"
        else:
            params["n_chroma"] = self.n_chroma
            params["n_octaves"] = self.n_octaves
        return params

    def estimate_bytes(self, frames: int, channels: int, native_sr: int) -> int:
        """Peak memory of one file of this shape, read and transformed in blocks: the output
        and the bounded working set, whatever the file's length or channels."""
        rate = native_sr if self.sr is None else self.sr
        n_out = frames if rate == native_sr else math.ceil(frames * (rate / max(native_sr, 1))) + 1
        rows = self.n_bins if self.feature == "cqt" else self.n_chroma
        itemsize = 8 if self.feature == "cqt" and self.complex else 4
        # An estimate holds the samples, and the estimator takes about three times as much.
        held = 16 * n_out if self.tuning is None else 0
        return held + _memory.block_analysis_bytes(n_out, rows, self.n_rows, self.hop_length, itemsize)

    @property
    def output_suffix(self) -> str:
        return f".{self.feature}.npz"


@dataclass(frozen=True)
class FileJob:
    """One input file and the output it turns into. Paths are absolute so that a Dask worker
    with another working folder finds them on the shared storage."""

    name: str  # shown to the user: the input's name relative to the batch root
    source: str
    output: str


@dataclass(frozen=True)
class Outcome:
    name: str
    status: Literal["written", "skipped", "failed"]
    output: str
    reason: str = ""
    short_read: str = ""  # written from a file that read short, when that was allowed


class PlanError(ValueError):
    """The inputs of a run cannot be turned into distinct outputs under the output folder."""


# ---------------------------------------------------------------------------------------------
# Planning.


def _has_magic(text: str) -> bool:
    return glob.has_magic(text)


def _safe_relative(source: str, root: str) -> str:
    relative = os.path.relpath(os.path.abspath(source), os.path.abspath(root))
    parts = Path(relative).parts
    if os.path.isabs(relative) or not parts or parts[0] == os.pardir:
        raise PlanError(f"{source!r} lies outside {root!r}; its output would leave --out")
    return relative


def _subfolders(top: str) -> Iterator[str]:
    """top and every folder below it whose name is not hidden, symlinks followed, each real
    folder once: a link back up the tree is a loop to cut, not more folders to read."""
    seen: set[tuple[int, int]] = set()
    stack = [top]
    while stack:
        folder = stack.pop()
        try:
            info = os.stat(folder or os.curdir)
        except OSError:
            continue
        if (info.st_dev, info.st_ino) in seen:
            continue
        seen.add((info.st_dev, info.st_ino))
        yield folder
        try:
            with os.scandir(folder or os.curdir) as entries:
                names = sorted(e.name for e in entries if not e.name.startswith(".") and _is_dir(e))
        except OSError:
            continue
        stack.extend(os.path.join(folder, n) for n in reversed(names))


def _is_dir(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir()
    except OSError:  # a symlink loop or a vanished target
        return False


def _names_matching(folder: str, part: str) -> list[str]:
    try:
        with os.scandir(folder or os.curdir) as entries:
            names = [e.name for e in entries]
    except OSError:
        return []
    # As glob: a wildcard matches a hidden name only when the pattern's part starts with '.'.
    hidden_ok = part.startswith(".")
    rule = re.compile(fnmatch.translate(part))
    return sorted(n for n in names if rule.match(n) and (hidden_ok or not n.startswith(".")))


def expand_pattern(pattern: str) -> list[str]:
    """The paths a glob pattern matches, as ``glob.glob(pattern, recursive=True)`` would give
    them, except that ``**`` reads every real folder once (so symlink loops neither hang nor
    multiply files) and no folder is returned."""
    parts = Path(pattern).parts
    paths = [parts[0]] if parts and os.path.isabs(pattern) else [""]
    parts = parts[1:] if parts and os.path.isabs(pattern) else parts
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        found: list[str] = []
        for base in paths:
            if part == "**":
                for folder in _subfolders(base):
                    found.append(folder)
                    if last:
                        found.extend(
                            os.path.join(folder, n) for n in _names_matching(folder, "*")
                        )
            elif _has_magic(part):
                found.extend(os.path.join(base, n) for n in _names_matching(base, part))
            else:
                candidate = os.path.join(base, part)
                if os.path.lexists(candidate):
                    found.append(candidate)
        # "" stands for the current folder of a relative pattern.
        paths = found if last else [p for p in found if os.path.isdir(p or os.curdir)]
    unique: dict[str, str] = {}
    for path in paths:
        if path and not os.path.isdir(path):
            unique.setdefault(os.path.realpath(path), path)
    return sorted(unique.values())


def _is_own_output(path: str, out_dir: str | None) -> bool:
    # Feature files and the temporary files of their writers under --out are never inputs,
    # whatever a pattern matches: a rerun must not analyse its own outputs.
    if out_dir is None:
        return False
    real, out_real = os.path.realpath(path), os.path.realpath(out_dir)
    inside = os.path.commonpath([real, out_real]) == out_real
    return inside and real.lower().endswith((".npz", _PARTIAL_SUFFIX))


def find_batch_inputs(source: str, out_dir: str | None = None) -> tuple[str, list[str]]:
    """Returns the root that output names are relative to and the input files, sorted.

    ``source`` is a folder (searched recursively for audio files, hidden names skipped), a
    glob pattern (``**`` crosses folders; the root is the pattern's leading folders without
    wildcards) or a single file. Outputs and temporary files under ``out_dir`` are left out.
    Anything that is not a folder is kept, so that a named pipe or device among the inputs is
    reported by name instead of silently dropped.
    """
    if os.path.isdir(source):
        found = []
        for folder, subfolders, files in os.walk(source):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith("."))
            for file in sorted(files):
                if not file.startswith(".") and file.lower().endswith(AUDIO_SUFFIXES):
                    found.append(os.path.join(folder, file))
        return source, [p for p in found if not _is_own_output(p, out_dir)]
    if _has_magic(source):
        fixed = []
        for part in Path(source).parts:
            if _has_magic(part):
                break
            fixed.append(part)
        root = os.path.join(*fixed) if fixed else os.curdir
        matches = [p for p in expand_pattern(source) if not _is_own_output(p, out_dir)]
        return root, matches
    if os.path.lexists(source) and not os.path.isdir(source):
        return os.path.dirname(source) or os.curdir, [source]
    raise PlanError(f"{source!r} is neither a file, a folder nor a pattern that matches files")


def plan_mirrored(sources: Iterable[str], root: str, out_dir: str, suffix: str) -> list[FileJob]:
    """Output of root/a/b.wav is out_dir/a/b.wav<suffix>; a source outside root is refused."""
    jobs: dict[str, FileJob] = {}
    for source in sources:
        relative = _safe_relative(source, root)
        output = os.path.abspath(os.path.join(out_dir, relative + suffix))
        if output not in jobs:  # a glob may reach one file by two spellings
            jobs[output] = FileJob(relative, os.path.abspath(source), output)
    return list(jobs.values())


def plan_flat(sources: Iterable[str], out_dir: str, suffix: str) -> list[FileJob]:
    """Output of any/where/b.wav is out_dir/b.wav<suffix>; two inputs of one name are refused."""
    jobs: dict[str, FileJob] = {}
    for source in sources:
        output = os.path.abspath(os.path.join(out_dir, os.path.basename(source) + suffix))
        if output in jobs and jobs[output].source != os.path.abspath(source):
            raise PlanError(
                f"{jobs[output].name!r} and {source!r} would both be written to {output!r}; "
                "run them separately or use 'batch' on their folder"
            )
        jobs[output] = FileJob(source, os.path.abspath(source), output)
    return list(jobs.values())


# ---------------------------------------------------------------------------------------------
# Outputs.


def partial_paths(output: str) -> list[str]:
    """Temporary files a writer of ``output`` may have left behind when it was killed."""
    folder, name = os.path.split(output)
    return glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.*{_PARTIAL_SUFFIX}"))


def remove_partials(output: str) -> int:
    """Removes the temporary files of ``output`` that no live writer holds; returns how many.

    A writer holds an exclusive ``flock`` on its temporary file until it has renamed it, so
    one that can be locked here was left by a writer that died. (On network file systems
    this relies on the server honouring the lock, as NFS v4 and Lustre do.)
    """
    removed = 0
    for stale in partial_paths(output):
        try:
            fd = os.open(stale, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # renamed or removed by its writer meanwhile
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as err:
            os.close(fd)
            if err.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                continue  # a live writer: its file is none of ours
            raise
        try:
            # The name must still be the file locked: a writer may have renamed it meanwhile.
            held, named = os.fstat(fd), os.lstat(stale)
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                os.unlink(stale)
                removed += 1
        except FileNotFoundError:
            pass
        finally:
            os.close(fd)
    return removed


@functools.cache
def _umask() -> int:
    # The mode a plain open() would give; mkstemp makes its files private (0600). Linux states
    # the mask in /proc; elsewhere it can only be read by setting it.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Arrays above this size are written into their archive member straight from their memory,
# in calls of at most _WRITE_CALL bytes (each a checksum and a system call, which release the
# interpreter lock and must take it back: a batch's long outputs go in a few calls, not one a
# MiB).
_WRITE_SLICE = 1 << 20
_WRITE_CALL = 1 << 28

# Writes up to this size are gathered in memory by _GatheredWriter.
_GATHER_BYTES = 1 << 20


class _GatheredWriter:
    """A seekable binary stream over a descriptor, for ZipFile: writes of up to
    _GATHER_BYTES, and seeks back into what is gathered (ZipFile rewrites each member's
    header once the member is written), stay in memory and reach the file in one ``pwrite``;
    larger writes go to the file at once. A buffered file flushes on every seek, so an
    archive of twenty small members cost some sixty system calls, each giving up the
    interpreter lock and waiting to take it back in a busy batch; here it costs a few."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._position = 0
        self._start = 0  # the file offset of the gathered bytes
        self._gathered = bytearray()

    def seekable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        if whence == os.SEEK_CUR:
            offset += self._position
        elif whence != os.SEEK_SET:
            raise OSError(errno.EINVAL, "only seeks from the start or the current position")
        if offset < 0:
            raise OSError(errno.EINVAL, f"negative seek position {offset}")
        self._position = offset
        return offset

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        n = view.nbytes
        at = self._position - self._start
        if n <= _GATHER_BYTES and 0 <= at <= len(self._gathered):
            self._gathered[at : at + n] = view
            self._position += n
            if len(self._gathered) >= _GATHER_BYTES:
                self.flush()
            return n
        self.flush()
        self._write_at(view, self._position)
        self._position += n
        self._start = self._position
        return n

    def flush(self) -> None:
        if self._gathered:
            self._write_at(memoryview(self._gathered), self._start)
        self._gathered = bytearray()
        self._start = self._position

    def truncate(self, size: int | None = None) -> int:
        self.flush()
        size = self._position if size is None else size
        os.ftruncate(self._fd, size)
        return size

    def fileno(self) -> int:
        return self._fd

    def _write_at(self, view: memoryview, offset: int) -> None:
        while view.nbytes:
            written = os.pwrite(self._fd, view, offset)
            view, offset = view[written:], offset + written


def _savez(stream: Any, **arrays: Any) -> None:
    """np.savez's archive (one stored .npy member per array, zip64), the same bytes in every
    member, but a large C-contiguous array is written from its own memory instead of through
    NumPy's 16 MiB copies: the output of a long file costs no further copy."""
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for key, value in arrays.items():
            array = np.asanyarray(value)
            with archive.open(key + ".npy", "w", force_zip64=True) as member:
                if array.nbytes <= _WRITE_SLICE or not array.flags.c_contiguous or array.dtype.hasobject:
                    np.lib.format.write_array(member, array, allow_pickle=False)
                    continue
                np.lib.format.write_array_header_1_0(member, np.lib.format.header_data_from_array_1_0(array))
                raw = memoryview(array.reshape(-1).view(np.uint8))
                for start in range(0, raw.nbytes, _WRITE_CALL):
                    member.write(raw[start : start + _WRITE_CALL])


def write_npz_atomically(output: str, arrays: dict[str, Any]) -> None:
    """Writes an .npz under a temporary name in the output's folder, then renames it, so the
    output name only ever holds a complete file. The temporary file is locked while it
    exists under its own name, so a concurrent run never takes it for a stale one."""
    folder, name = os.path.split(output)
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=_PARTIAL_SUFFIX, dir=folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.fchmod(fd, 0o666 & ~_umask())
        stream = _GatheredWriter(fd)
        _savez(stream, **arrays)
        stream.flush()
        os.fsync(fd)
        os.replace(temporary, output)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise
    finally:
        os.close(fd)  # releases the lock, after the rename


def input_identity(source: str) -> dict[str, Any]:
    """What tells this input from a replaced one: its size, modification time and a digest
    of its size with its first and last 64 KiB."""
    fd = open_regular_file(source)
    try:
        info = os.fstat(fd)
        digest = hashlib.blake2b(info.st_size.to_bytes(8, "little"), digest_size=16)
        digest.update(os.pread(fd, _DIGEST_BLOCK, 0))
        if info.st_size > _DIGEST_BLOCK:
            digest.update(os.pread(fd, _DIGEST_BLOCK, max(_DIGEST_BLOCK, info.st_size - _DIGEST_BLOCK)))
    finally:
        os.close(fd)
    return {
        "source_size": info.st_size,
        "source_mtime_ns": info.st_mtime_ns,
        "source_digest": digest.hexdigest(),
    }


# Outputs written before a key was renamed or added still count as complete: the old name
# of a key, or the value every output of that time was made with.
_LEGACY_NAMES = {"keep_native_sr": "sr_native"}
_LEGACY_VALUES = {"tuning": 0.0, "tuning_estimated": False}
_MISSING = object()


def _stored_value(stored: Any, key: str) -> Any:
    if key in stored.files:
        return stored[key].item()
    legacy = _LEGACY_NAMES.get(key)
    if legacy is not None and legacy in stored.files:
        return stored[legacy].item()
    return _LEGACY_VALUES.get(key, _MISSING)


def output_is_complete(output: str, analysis: Analysis, identity: dict[str, Any]) -> bool:
    """True when ``output`` is a readable feature file made with the same parameters from
    the input that ``identity`` describes."""
    if not os.path.isfile(output):
        return False
    try:
        # Our own handle: np.load leaks the one it opens when the archive is unreadable.
        with open(output, "rb") as stream, np.load(stream, allow_pickle=False) as stored:
            expected = {**analysis.stored_parameters(analysis.sr or 0.0), **identity}
            if analysis.sr is None:  # the rate is the file's own, which its identity fixes
                del expected["sr"]
            for key, value in expected.items():
                found = _stored_value(stored, key)
                if found is _MISSING or found != value:
                    return False
            if analysis.feature not in stored.files or "times" not in stored.files:
                return False
            # Reading the arrays checks that the archive is whole, not merely its directory.
            return bool(stored[analysis.feature].shape[-1] == stored["times"].shape[0])
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):
        return False


def feature_arrays(
    analysis: Analysis,
    name: str,
    features: np.ndarray,
    sr: float,
    identity: dict[str, Any],
    native_sr: int,
    tuning: float,
) -> dict[str, Any]:
    """The members of an output file: the features, the analysis (:meth:`Analysis.
    stored_parameters`, with ``tuning`` the value applied, estimated or not), the input's
    identity and own rate (``native_sr``), the frame times, a CQT's bin centres (tuning
    applied, as :func:`velmorand.cqt_frequencies` gives them), the input's name and
    the version that wrote it. Each key has one meaning and one spelling."""
    arrays: dict[str, Any] = {analysis.feature: features}
    for key, value in {**analysis.stored_parameters(sr), **identity}.items():
        arrays[key] = np.asarray(value)
    arrays["tuning"] = np.asarray(float(tuning))
    arrays["native_sr"] = np.asarray(native_sr)
    arrays["times"] = _pitch.frames_to_time(
        np.arange(features.shape[-1]), sr=sr, hop_length=analysis.hop_length
    )
    if analysis.feature == "cqt":
        arrays["frequencies"] = _pitch.cqt_frequencies(
            analysis.n_bins, fmin=analysis.fmin, bins_per_octave=analysis.bins_per_octave,
            tuning=float(tuning),
        )
    # A name that is not valid UTF-8 keeps its undecodable bytes as escapes.
    arrays["source"] = np.asarray(name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace"))
    arrays["velmorand_version"] = np.asarray(__version__)
    return arrays


# ---------------------------------------------------------------------------------------------
# The unit of work.


class _WriteError(Exception):
    def __init__(self, err: OSError) -> None:
        super().__init__(err)
        self.err = err


def process_file(
    job: FileJob,
    analysis: Analysis,
    force: bool = False,
    allow_short: bool = False,
    stop: threading.Event | None = None,
) -> Outcome:
    """Makes the output of one file unless a complete one exists. Never raises for a bad
    input: its failure comes back as an Outcome naming the file and the reason. Features
    holding NaN or infinity are a failure, never written. Setting ``stop`` (from another
    thread) makes it raise KeyboardInterrupt before its next block, writing nothing."""
    try:
        identity = input_identity(job.source)
        if not force and output_is_complete(job.output, analysis, identity):
            return Outcome(job.name, "skipped", job.output)
        # The file's share of the engine's threads (all of them alone, a worker's share in a
        # batch) covers its reading stages too, so files in parallel never oversubscribe. A
        # thread given no share (a Dask worker's, running as many files as it has threads)
        # reads its file in one pass.
        given = _core.get_thread_override() or threading.current_thread() is threading.main_thread()
        budget = _core.get_num_threads() if given else 1
        with BlockReader(job.source, sr=analysis.sr, allow_short=allow_short, threads=budget) as reader:
            need = analysis.estimate_bytes(reader.frames, reader.channels, reader.native_sr)
            limit = _memory.available_memory()
            if limit is not None and need > limit:
                raise MemoryError(
                    f"the features of {reader.frames} frames at {reader.native_sr} Hz need about "
                    f"{_memory.format_bytes(need)}; {_memory.format_bytes(limit)} is available"
                )
            with engine_threads(max(1, budget - reader.helper_threads)):
                features, n_bad, tuning = analysis.compute_blocks(
                    reader.blocks(), reader.sr, reader.max_samples, stop
                )
            rate, native_sr, short_read = reader.sr, reader.native_sr, reader.short_read
        if n_bad:
            return Outcome(
                job.name, "failed", job.output,
                f"{n_bad} of the {features.size} feature values are NaN or infinite; "
                "nothing was written",
            )
        arrays = feature_arrays(analysis, job.name, features, rate, identity, native_sr, tuning)
        try:
            write_npz_atomically(job.output, arrays)
        except OSError as err:
            raise _WriteError(err) from err
    except _WriteError as failure:
        err = failure.err
        where = err.filename or job.output
        return Outcome(job.name, "failed", job.output, f"cannot write {where!s}: {err.strerror or err}")
    except (OSError, ValueError, MemoryError) as err:
        return Outcome(job.name, "failed", job.output, describe_error(err))
    return Outcome(job.name, "written", job.output, short_read=short_read or "")


def describe_error(err: BaseException) -> str:
    """The reason for a failed file, without the file name that the report puts before it."""
    if isinstance(err, AudioFileError) and err.reason:
        return f"cannot decode: {err.reason}" if err.undecodable else err.reason
    if isinstance(err, OSError) and err.strerror and err.filename:
        return err.strerror
    if isinstance(err, (OSError, ValueError)):
        return str(err)
    if isinstance(err, MemoryError):
        return f"out of memory: {err}" if str(err) else "out of memory"
    return f"{type(err).__name__}: {err}"

"""Turning audio files into feature files: the analysis record, the planning of output
names, the processing of one file (the unit of work both for local threads and for Dask
tasks), atomic writes and the test that an existing output is complete."""

from __future__ import annotations

import glob
import os
import secrets
import zipfile
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import numpy as np

from . import _api
from ._audio import AudioFileError, load
from ._version import __version__

#: Suffixes picked up when a batch is given a folder (compared in lower case).
AUDIO_SUFFIXES = (".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff")

_PARTIAL_SUFFIX = ".partial"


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
                n_jobs=1,
            )
        return _api.chroma_cqt(
            y,
            sr=sr,
            hop_length=self.hop_length,
            fmin=self.fmin,
            n_chroma=self.n_chroma,
            n_octaves=self.n_octaves,
            bins_per_octave=self.bins_per_octave,
            n_jobs=1,
        )

    def check(self) -> None:
        """Raises the API's TypeError or ValueError for parameters that no file could
        satisfy; with ``sr`` None the Nyquist limit is checked per file."""
        if self.feature == "cqt":
            _api._cqt_params(self.sr, self.hop_length, self.fmin, self.n_bins, self.bins_per_octave)
        else:
            _api._chroma_params(
                self.sr,
                self.hop_length,
                self.fmin,
                self.n_chroma,
                self.n_octaves,
                self.bins_per_octave,
            )

    def stored_parameters(self, sr: float) -> dict[str, Any]:
        """What an output file records about its analysis, also used to recognise it."""
        params: dict[str, Any] = {
            "feature": self.feature,
            "sr": float(sr),
            "hop_length": self.hop_length,
            "fmin": self.fmin,
            "bins_per_octave": self.bins_per_octave,
        }
        if self.feature == "cqt":
            params["n_bins"] = self.n_bins
            params["kind"] = "complex" if self.complex else "magnitude"
        else:
            params["n_chroma"] = self.n_chroma
            params["n_octaves"] = self.n_octaves
        return params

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


class PlanError(ValueError):
    """The inputs of a run cannot be turned into distinct outputs under the output folder."""


# ---------------------------------------------------------------------------------------------
# Planning.


def _has_magic(text: str) -> bool:
    return any(c in text for c in "*?[")


def _safe_relative(source: str, root: str) -> str:
    relative = os.path.relpath(os.path.abspath(source), os.path.abspath(root))
    parts = Path(relative).parts
    if os.path.isabs(relative) or not parts or parts[0] == os.pardir:
        raise PlanError(f"{source!r} lies outside {root!r}; its output would leave --out")
    return relative


def find_batch_inputs(source: str) -> tuple[str, list[str]]:
    """Returns the root that output names are relative to and the input files, sorted.

    ``source`` is a folder (searched recursively for audio files, hidden names skipped), a
    glob pattern (``**`` crosses folders; the root is the pattern's leading folders without
    wildcards) or a single file.
    """
    if os.path.isdir(source):
        found = []
        for folder, subfolders, files in os.walk(source):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith("."))
            for file in sorted(files):
                if not file.startswith(".") and file.lower().endswith(AUDIO_SUFFIXES):
                    found.append(os.path.join(folder, file))
        return source, found
    if _has_magic(source):
        fixed = []
        for part in Path(source).parts:
            if _has_magic(part):
                break
            fixed.append(part)
        root = os.path.join(*fixed) if fixed else os.curdir
        matches = sorted(p for p in glob.glob(source, recursive=True) if os.path.isfile(p))
        return root, matches
    if os.path.isfile(source):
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
    removed = 0
    for stale in partial_paths(output):
        Path(stale).unlink(missing_ok=True)
        removed += 1
    return removed


def write_npz_atomically(output: str, arrays: dict[str, Any]) -> None:
    """Writes an .npz under a temporary name in the output's folder, then renames it, so the
    output name only ever holds a complete file."""
    folder, name = os.path.split(output)
    os.makedirs(folder, exist_ok=True)
    # A unique name per writer: a rescheduled Dask task never shares a file with a stale one.
    temporary = os.path.join(folder, f".{name}.{os.getpid()}-{secrets.token_hex(4)}{_PARTIAL_SUFFIX}")
    try:
        with open(temporary, "wb") as stream:
            np.savez(stream, **arrays)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, output)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def output_is_complete(output: str, analysis: Analysis) -> bool:
    """True when ``output`` is a readable feature file made with the same parameters."""
    if not os.path.isfile(output):
        return False
    try:
        # Our own handle: np.load leaks the one it opens when the archive is unreadable.
        with open(output, "rb") as stream, np.load(stream, allow_pickle=False) as stored:
            expected = analysis.stored_parameters(analysis.sr or 0.0)
            if analysis.sr is None:  # any rate is right when each file keeps its own
                del expected["sr"]
            for key, value in expected.items():
                if key not in stored.files or stored[key].item() != value:
                    return False
            if analysis.feature not in stored.files or "times" not in stored.files:
                return False
            # Reading the arrays checks that the archive is whole, not merely its directory.
            return bool(stored[analysis.feature].shape[-1] == stored["times"].shape[0])
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):
        return False


def feature_arrays(analysis: Analysis, name: str, features: np.ndarray, sr: float) -> dict[str, Any]:
    arrays: dict[str, Any] = {analysis.feature: features}
    for key, value in analysis.stored_parameters(sr).items():
        arrays[key] = np.asarray(value)
    arrays["times"] = _api.frames_to_time(
        np.arange(features.shape[-1]), sr=sr, hop_length=analysis.hop_length
    )
    if analysis.feature == "cqt":
        arrays["frequencies"] = _api.cqt_frequencies(
            analysis.n_bins, fmin=analysis.fmin, bins_per_octave=analysis.bins_per_octave
        )
    arrays["source"] = np.asarray(name)
    arrays["velmorand_version"] = np.asarray(__version__)
    return arrays


# ---------------------------------------------------------------------------------------------
# The unit of work.


def process_file(job: FileJob, analysis: Analysis, force: bool = False) -> Outcome:
    """Makes the output of one file unless a complete one exists. Never raises for a bad
    input: its failure comes back as an Outcome naming the file and the reason."""
    if not force and output_is_complete(job.output, analysis):
        return Outcome(job.name, "skipped", job.output)
    try:
        y, sr = load(job.source, sr=analysis.sr)
        features = analysis.compute(y, sr)
        write_npz_atomically(job.output, feature_arrays(analysis, job.name, features, sr))
    except (OSError, ValueError) as err:
        return Outcome(job.name, "failed", job.output, describe_error(err))
    return Outcome(job.name, "written", job.output)


def describe_error(err: BaseException) -> str:
    """The reason for a failed file, without the file name that the report puts before it."""
    if isinstance(err, AudioFileError) and err.reason:
        return f"cannot decode: {err.reason}"
    if isinstance(err, OSError) and err.strerror and err.filename:
        return err.strerror
    if isinstance(err, (OSError, ValueError)):
        return str(err)
    return f"{type(err).__name__}: {err}"

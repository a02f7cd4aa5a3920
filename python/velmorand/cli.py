"""The ``velmorand`` command: feature files from audio files (``cqt``, ``chroma``), whole
folders on local threads or a Dask cluster (``batch``), and the demonstration (``demo``)."""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from collections.abc import Sequence

import numpy as np

from . import _checks, _memory, _pitch
from ._batch import (
    Analysis,
    Outcome,
    PlanError,
    find_batch_inputs,
    plan_flat,
    plan_mirrored,
    remove_partials,
)
from ._run import MissingExtraError, SchedulerError, check_scheduler_address, run_jobs

# ---------------------------------------------------------------------------------------------
# Option values. Each converter raises ArgumentTypeError, which argparse turns into a usage
# message naming the option.


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of at least 1, got {value}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"expected a finite number above 0, got {text!r}")
    return value


def _frequency(text: str) -> float:
    """A frequency in Hz above 0, or a note name as velmorand.note_to_hz reads it."""
    try:
        value = float(text)
    except ValueError:
        try:
            value = float(_pitch.note_to_hz(text))
        except (TypeError, ValueError, OverflowError):
            raise argparse.ArgumentTypeError(
                f"expected a frequency in Hz or a note name such as C1, A#3, Bb2 or C4+25, got {text!r}"
            ) from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"expected a finite frequency above 0 Hz, got {text!r}")
    return value


def _tuning(text: str) -> float | None:
    """'estimate' (None: each file's own tuning) or a finite number of bins."""
    if text == "estimate":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 'estimate' or a number of bins, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected 'estimate' or a finite number of bins, got {text!r}")
    return value


def _sample_rate(text: str) -> float | None:
    return None if text == "native" else _positive_float(text)


def _size(text: str) -> int:
    try:
        return _memory.parse_size(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _scheduler_address(text: str) -> str:
    try:
        return check_scheduler_address(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _timeout(text: str) -> float | None:
    return None if text in ("none", "never") else _positive_float(text)


# Suffixes the plots can be written as (matplotlib's Agg and vector backends) and the audio
# formats the demo can save (libsndfile's, by suffix).
_PLOT_SUFFIXES = (".png", ".pdf", ".svg", ".eps", ".ps", ".jpg", ".jpeg", ".tif", ".tiff", ".webp")
_AUDIO_SUFFIXES = (".wav", ".flac", ".ogg", ".aif", ".aiff")


def _writable_file(text: str, suffixes: Sequence[str], what: str, make_folders: bool = False) -> str:
    """An output path that can be created: a known suffix, a folder that exists (or, with
    make_folders, whose nearest existing ancestor is a writable folder), and no folder in the
    way. Checked before any work, so a bad path costs nothing."""
    if os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"{text!r} is a folder; give a file name")
    suffix = os.path.splitext(text)[1].lower()
    if suffix not in suffixes:
        raise argparse.ArgumentTypeError(
            f"{text!r}: cannot tell the {what} format from the suffix; use one of {', '.join(suffixes)}"
        )
    folder = os.path.dirname(os.path.abspath(text))
    if make_folders:
        while not os.path.lexists(folder):
            folder = os.path.dirname(folder)
        if not os.path.isdir(folder):
            raise argparse.ArgumentTypeError(f"{text!r}: {folder!r} is a file, not a folder")
    elif not os.path.isdir(folder):
        raise argparse.ArgumentTypeError(f"{text!r}: the folder {folder!r} does not exist")
    if not os.access(folder, os.W_OK):
        raise argparse.ArgumentTypeError(f"{text!r}: the folder {folder!r} is not writable")
    return text


def _plot_file(text: str) -> str:
    return _writable_file(text, _PLOT_SUFFIXES, "image")


def _demo_plot_file(text: str) -> str:
    return _writable_file(text, _PLOT_SUFFIXES, "image", make_folders=True)


def _audio_file(text: str) -> str:
    return _writable_file(text, _AUDIO_SUFFIXES, "audio")


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each option's default, except where there is none to show (None, False)."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        if action.default is None or action.default is False:
            return action.help
        return super()._get_help_string(action)


class _VersionAction(argparse.Action):
    """--version: the versions and run-time facts of show_versions, then exit 0."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: object) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)  # type: ignore[arg-type]

    def __call__(self, parser: argparse.ArgumentParser, *args: object, **kwargs: object) -> None:
        from ._versions import version_report

        print(version_report())
        parser.exit()


def _add_common_options(parser: argparse.ArgumentParser, tuning: str) -> None:
    group = parser.add_argument_group("analysis")
    group.add_argument(
        "--sr",
        type=_sample_rate,
        default=22050.0,
        metavar="HZ",
        help="resample to this rate before the analysis, or 'native' to keep each file's",
    )
    group.add_argument(
        "--hop-length",
        type=_positive_int,
        default=512,
        metavar="N",
        help="samples between frame centres",
    )
    group.add_argument(
        "--fmin",
        type=_frequency,
        default=None,
        metavar="HZ|NOTE",
        help="centre of the lowest bin, in Hz or as a note name such as C1, A#3, Bb2 or "
        "C4+25 (A4 = 440 Hz; when not given: C1 = 32.70319566257483 Hz)",
    )
    group.add_argument(
        "--tuning",
        type=_tuning,
        default=tuning,
        metavar="BINS|estimate",
        help="deviation from A440 in fractions of a bin, moving every bin by it, or "
        "'estimate' to estimate each file's own (as the API's tuning=None; the file's "
        "samples are then held while it is analysed)",
    )


def _add_cqt_options(parser: argparse.ArgumentParser) -> None:
    # As velmorand.cqt and librosa.cqt: a fixed grid unless a tuning is asked for.
    _add_common_options(parser, tuning="0")
    group = parser.add_argument_group("constant-Q transform")
    group.add_argument("--n-bins", type=_positive_int, default=84, metavar="N", help="number of bins")
    group.add_argument(
        "--bins-per-octave", type=_positive_int, default=12, metavar="N", help="bins per octave"
    )
    group.add_argument(
        "--complex", action="store_true", help="keep the complex values (default: magnitude)"
    )


def _add_chroma_options(parser: argparse.ArgumentParser) -> None:
    # As velmorand.chroma_cqt and librosa.feature.chroma_cqt: each recording's own tuning.
    _add_common_options(parser, tuning="estimate")
    group = parser.add_argument_group("chromagram")
    group.add_argument("--n-chroma", type=_positive_int, default=12, metavar="N", help="pitch classes")
    group.add_argument("--n-octaves", type=_positive_int, default=7, metavar="N", help="octaves analysed")
    group.add_argument(
        "--bins-per-octave", type=_positive_int, default=36, metavar="N",
        help="bins per octave of the underlying transform",
    )


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("run")
    group.add_argument(
        "--out",
        default=os.curdir,
        metavar="DIR",
        help="folder of the .npz outputs",
    )
    group.add_argument(
        "--jobs",
        type=_positive_int,
        default=os.cpu_count() or 1,
        metavar="N",
        help="most files processed at once (the default is one per processor)",
    )
    group.add_argument(
        "--max-memory",
        type=_size,
        default=None,
        metavar="SIZE",
        help="most memory the files in flight may take by their estimated peak, such as 8G "
        "(when not given: three quarters of the memory available at the start; a file "
        "alone always starts); not used with --scheduler, where Dask manages workers",
    )
    group.add_argument(
        "--force", action="store_true", help="recompute files whose output is already complete"
    )
    group.add_argument(
        "--allow-short-reads",
        action="store_true",
        help="write the features of files that decode to fewer frames than they declare "
        "(truncated MP3, Ogg or WAV) instead of failing them; the summary counts them",
    )
    group.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show the progress bar (when not given: only on a terminal)",
    )


_OUTPUT_HELP = (
    "Each input becomes an .npz file holding the features under the key 'cqt' or 'chroma' "
    "with the analysis parameters (sr, keep_native_sr, hop_length, fmin, bins_per_octave, "
    "tuning (the value applied), tuning_estimated, n_bins and kind or n_chroma and "
    "n_octaves), what identifies the input (source_size, source_mtime_ns, source_digest) "
    "and its own rate (native_sr), the frame times in seconds ('times') and, for a CQT, "
    "the bin frequencies ('frequencies'). A file is skipped when its "
    "complete output was made with the same parameters from the same input; features "
    "holding NaN or infinity are reported as a failure and never written. Only regular "
    "files are read; outputs under --out are never inputs. Files are read and transformed "
    "in blocks: a file takes about the memory of its features, whatever its length."
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velmorand",
        description="Constant-Q transforms and chromagrams of audio files.",
        formatter_class=_HelpFormatter,
    )
    parser.add_argument(
        "--version", action=_VersionAction,
        help="print the versions of velmorand, its engine and libraries, the SIMD path and "
        "the thread count, and exit",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    for feature, adder, summary in (
        ("cqt", _add_cqt_options, "constant-Q transform of audio files"),
        ("chroma", _add_chroma_options, "chromagram of audio files"),
    ):
        sub = commands.add_parser(
            feature,
            help=summary,
            formatter_class=_HelpFormatter,
            description=f"Writes the {summary} to DIR/NAME.{feature}.npz. {_OUTPUT_HELP}",
        )
        sub.add_argument("files", nargs="+", metavar="FILE", help="WAV, FLAC, OGG, MP3, ... files")
        adder(sub)
        _add_run_options(sub)
        sub.add_argument(
            "--plot", type=_plot_file, metavar="FILE.png",
            help="also draw the (single) input's features; the suffix gives the format",
        )

    batch = commands.add_parser(
        "batch",
        formatter_class=_HelpFormatter,
        help="a folder or glob of files, resumable, locally or on a Dask cluster",
        description=(
            "Processes every audio file of a folder (recursively) or of a glob pattern, "
            "writing DIR/RELATIVE/NAME.FEATURE.npz so the output tree mirrors the input tree. "
            + _OUTPUT_HELP
        ),
    )
    batch_features = batch.add_subparsers(dest="feature", required=True, metavar="FEATURE")
    for feature, adder in (("cqt", _add_cqt_options), ("chroma", _add_chroma_options)):
        sub = batch_features.add_parser(feature, help=f"write {feature} features", formatter_class=_HelpFormatter)
        sub.add_argument("source", metavar="SOURCE", help="a folder, a glob pattern ('**' recurses) or a file")
        adder(sub)
        _add_run_options(sub)
        sub.add_argument(
            "--scheduler",
            type=_scheduler_address,
            metavar="ADDRESS",
            help="run one task per file on this Dask scheduler (tcp://host:port); "
            "the workers must see the input and output paths",
        )
        sub.add_argument(
            "--connect-timeout",
            type=_positive_float,
            default=30.0,
            metavar="SECONDS",
            help="how long to try to reach the scheduler",
        )
        sub.add_argument(
            "--worker-timeout",
            type=_timeout,
            default=60.0,
            metavar="SECONDS",
            help="how long to wait for a first worker to join the scheduler ('none': for ever)",
        )

    demo = commands.add_parser(
        "demo",
        formatter_class=_HelpFormatter,
        help="chromagram of a synthesised chord sequence, printed as text",
        description="Synthesises C major, F major, G major, A minor (one second each) and "
        "prints which pitch classes lead, second by second.",
    )
    demo.add_argument(
        "--plot",
        nargs="?",
        type=_demo_plot_file,
        const="velmorand-demo.png",
        metavar="FILE.png",
        help="also draw the CQT and the chromagram (file when none is named: "
        "velmorand-demo.png; missing folders are made); the suffix gives the format",
    )
    demo.add_argument(
        "--save-audio", type=_audio_file, metavar="FILE.wav",
        help="also write the chords as an audio file (WAV, FLAC, OGG or AIFF by the suffix)",
    )
    return parser


def _analysis(args: argparse.Namespace, feature: str) -> Analysis:
    common = dict(
        sr=args.sr,
        hop_length=args.hop_length,
        fmin=_checks._effective_fmin(args.fmin),
        bins_per_octave=args.bins_per_octave,
        tuning=args.tuning,
    )
    if feature == "cqt":
        return Analysis("cqt", n_bins=args.n_bins, complex=args.complex, **common)
    return Analysis("chroma", n_chroma=args.n_chroma, n_octaves=args.n_octaves, **common)


def _duration(seconds: float) -> str:
    if seconds < 60.0:
        return f"{seconds:.2f} s" if seconds < 10.0 else f"{seconds:.1f} s"
    minutes, secs = divmod(round(seconds), 60)
    if minutes < 60:
        return f"{minutes} min {secs:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


def _summary(outcomes: list[Outcome], elapsed: float, extra: str = "") -> str:
    """The closing report: the counts and the time taken, then every failed file again with
    its reason, so that the failures of a long run need not be searched for above."""
    counts = {status: sum(o.status == status for o in outcomes) for status in ("written", "skipped", "failed")}
    noun = "file" if len(outcomes) == 1 else "files"
    text = (
        f"{len(outcomes)} {noun}: {counts['written']} written, "
        f"{counts['skipped']} skipped (output complete), {counts['failed']} failed"
    )
    n_short = sum(bool(o.short_read) for o in outcomes)
    if n_short:
        text += f"; {n_short} written from a short read (--allow-short-reads)"
    text += f"{extra}; {_duration(elapsed)} elapsed"
    failed = [o for o in outcomes if o.status == "failed"]
    if failed:
        text += f"\nfailed ({len(failed)}):" + "".join(f"\n  {o.name}: {o.reason}" for o in failed)
    return text


def _plot_output(path: str, image: str) -> None:
    from . import plot

    with np.load(path, allow_pickle=False) as stored:
        sr = float(stored["sr"])
        hop = int(stored["hop_length"])
        if "cqt" in stored.files:
            figure = plot.cqt_figure(
                np.abs(stored["cqt"]),
                sr=sr,
                hop_length=hop,
                fmin=float(stored["fmin"]),
                bins_per_octave=int(stored["bins_per_octave"]),
                title=str(stored["source"]),
            )
        else:
            figure = plot.chroma_figure(stored["chroma"], sr=sr, hop_length=hop, title=str(stored["source"]))
    _write_figure(figure, image)


def _write_figure(figure: object, path: str, dpi: float = 100) -> None:
    """Writes a figure in the format its suffix names (PNG, PDF, SVG, ...), where
    :func:`velmorand.plot.save_figure` always writes PNG."""
    figure.savefig(path, dpi=dpi, format=os.path.splitext(path)[1].lower().lstrip("."))  # type: ignore[attr-defined]


def _error(message: str) -> None:
    # What stops the whole run; a file that fails alone is reported as "velmorand: failed:".
    print(f"velmorand: error: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (0 success, 1 some file failed, 2 usage)."""
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.command == "demo":
        from ._demo import run_demo

        try:
            return run_demo(sys.stdout, plot=args.plot, save_audio=args.save_audio)
        except ImportError as err:
            parser.error(str(err))
        except OSError as err:
            _error(f"cannot write {err.filename or 'the output'}: {err.strerror or err}")
            return 1

    feature = args.feature if args.command == "batch" else args.command
    analysis = _analysis(args, feature)
    try:
        analysis.check()
    except (TypeError, ValueError, OverflowError) as err:
        parser.error(str(err))
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        parser.error(f"--out {args.out!r} is a file, not a folder")

    try:
        if args.command == "batch":
            root, sources = find_batch_inputs(args.source, args.out)
            jobs = plan_mirrored(sources, root, args.out, analysis.output_suffix)
        else:
            if args.plot and len(args.files) != 1:
                parser.error("--plot draws one file; give a single FILE")
            jobs = plan_flat(args.files, args.out, analysis.output_suffix)
    except PlanError as err:
        parser.error(str(err))
    if not jobs:
        _error(f"no audio files found in {args.source!r}")
        return 1

    started = time.monotonic()
    # A writer killed mid-file leaves a temporary file; those no live writer holds are cleared.
    n_stale = sum(remove_partials(job.output) for job in jobs)
    try:
        outcomes = run_jobs(
            jobs,
            analysis,
            n_jobs=args.jobs,
            force=args.force,
            scheduler=getattr(args, "scheduler", None),
            connect_timeout=getattr(args, "connect_timeout", 30.0),
            worker_timeout=getattr(args, "worker_timeout", 60.0),
            show_progress=args.progress,
            allow_short=args.allow_short_reads,
            max_memory=args.max_memory,
        )
    except MissingExtraError as err:
        parser.error(str(err))
    except SchedulerError as err:
        _error(str(err))
        return 1
    except KeyboardInterrupt:
        _error("interrupted; run the same command again to resume")
        return 130

    status = 0
    if args.command != "batch" and args.plot and outcomes[0].status != "failed":
        try:
            _plot_output(outcomes[0].output, args.plot)
        except ImportError as err:
            _error(str(err))
            status = 1
        except OSError as err:
            _error(f"cannot write the plot {args.plot}: {err.strerror or err}")
            status = 1
    cleared = f"; cleared {n_stale} stale temporary file{'s' if n_stale != 1 else ''}" if n_stale else ""
    print(_summary(outcomes, time.monotonic() - started, cleared))
    if any(o.status == "failed" for o in outcomes):
        status = 1
    return status

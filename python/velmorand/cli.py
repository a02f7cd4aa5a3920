"""The ``velmorand`` command: feature files from audio files (``cqt``, ``chroma``), whole
folders on local threads or a Dask cluster (``batch``), and the demonstration (``demo``)."""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence

import numpy as np

from . import _api
from ._batch import (
    Analysis,
    Outcome,
    PlanError,
    find_batch_inputs,
    plan_flat,
    plan_mirrored,
    remove_partials,
)
from ._run import MissingExtraError, SchedulerError, run_jobs
from ._version import __version__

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


def _sample_rate(text: str) -> float | None:
    return None if text == "native" else _positive_float(text)


def _add_common_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis")
    group.add_argument(
        "--sr",
        type=_sample_rate,
        default=22050.0,
        metavar="HZ",
        help="resample to this rate before the analysis, or 'native' (default 22050)",
    )
    group.add_argument(
        "--hop-length",
        type=_positive_int,
        default=512,
        metavar="N",
        help="samples between frame centres (default 512)",
    )
    group.add_argument(
        "--fmin",
        type=_positive_float,
        default=None,
        metavar="HZ",
        help="centre of the lowest bin (default C1 = 32.70319566257483 Hz)",
    )


def _add_cqt_options(parser: argparse.ArgumentParser) -> None:
    _add_common_options(parser)
    group = parser.add_argument_group("constant-Q transform")
    group.add_argument("--n-bins", type=_positive_int, default=84, metavar="N", help="(default 84)")
    group.add_argument(
        "--bins-per-octave", type=_positive_int, default=12, metavar="N", help="(default 12)"
    )
    group.add_argument(
        "--complex", action="store_true", help="keep the complex values (default: magnitude)"
    )


def _add_chroma_options(parser: argparse.ArgumentParser) -> None:
    _add_common_options(parser)
    group = parser.add_argument_group("chromagram")
    group.add_argument("--n-chroma", type=_positive_int, default=12, metavar="N", help="(default 12)")
    group.add_argument("--n-octaves", type=_positive_int, default=7, metavar="N", help="(default 7)")
    group.add_argument(
        "--bins-per-octave", type=_positive_int, default=36, metavar="N", help="(default 36)"
    )


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("run")
    group.add_argument(
        "--out",
        default=os.curdir,
        metavar="DIR",
        help="folder of the .npz outputs (default: the current folder)",
    )
    group.add_argument(
        "--jobs",
        type=_positive_int,
        default=os.cpu_count() or 1,
        metavar="N",
        help="files processed at once (default: one per processor)",
    )
    group.add_argument(
        "--force", action="store_true", help="recompute files whose output is already complete"
    )
    progress = group.add_mutually_exclusive_group()
    progress.add_argument(
        "--progress", dest="progress", action="store_true", default=None, help="always show the progress bar"
    )
    progress.add_argument(
        "--no-progress", dest="progress", action="store_false", help="never show the progress bar"
    )


_OUTPUT_HELP = (
    "Each input becomes an .npz file holding the features under the key 'cqt' or 'chroma' "
    "with the analysis parameters (sr, hop_length, fmin, bins_per_octave, n_bins and kind or "
    "n_chroma and n_octaves), the frame times in seconds ('times') and, for a CQT, the bin "
    "frequencies. A file whose complete output exists is skipped."
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velmorand",
        description="Constant-Q transforms and chromagrams of audio files.",
    )
    parser.add_argument("--version", action="version", version=f"velmorand {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    for feature, adder, summary in (
        ("cqt", _add_cqt_options, "constant-Q transform of audio files"),
        ("chroma", _add_chroma_options, "chromagram of audio files"),
    ):
        sub = commands.add_parser(
            feature,
            help=summary,
            description=f"Writes the {summary} to DIR/NAME.{feature}.npz. {_OUTPUT_HELP}",
        )
        sub.add_argument("files", nargs="+", metavar="FILE", help="WAV, FLAC, OGG, MP3, ... files")
        adder(sub)
        _add_run_options(sub)
        sub.add_argument("--plot", metavar="FILE.png", help="also draw the (single) input's features")

    batch = commands.add_parser(
        "batch",
        help="a folder or glob of files, resumable, locally or on a Dask cluster",
        description=(
            "Processes every audio file of a folder (recursively) or of a glob pattern, "
            "writing DIR/RELATIVE/NAME.FEATURE.npz so the output tree mirrors the input tree. "
            + _OUTPUT_HELP
        ),
    )
    batch_features = batch.add_subparsers(dest="feature", required=True, metavar="FEATURE")
    for feature, adder in (("cqt", _add_cqt_options), ("chroma", _add_chroma_options)):
        sub = batch_features.add_parser(feature, help=f"write {feature} features")
        sub.add_argument("source", metavar="SOURCE", help="a folder, a glob pattern ('**' recurses) or a file")
        adder(sub)
        _add_run_options(sub)
        sub.add_argument(
            "--scheduler",
            metavar="ADDRESS",
            help="run one task per file on this Dask scheduler (tcp://host:port); "
            "the workers must see the input and output paths",
        )
        sub.add_argument(
            "--connect-timeout",
            type=_positive_float,
            default=30.0,
            metavar="SECONDS",
            help="how long to try to reach the scheduler (default 30)",
        )

    demo = commands.add_parser(
        "demo",
        help="chromagram of a synthesised chord sequence, printed as text",
        description="Synthesises C major, F major, G major, A minor (one second each) and "
        "prints which pitch classes lead, second by second.",
    )
    demo.add_argument(
        "--plot",
        nargs="?",
        const="velmorand-demo.png",
        metavar="FILE.png",
        help="also draw the CQT and the chromagram (default file: velmorand-demo.png)",
    )
    demo.add_argument("--save-audio", metavar="FILE.wav", help="also write the chords as a WAV file")
    return parser


def _analysis(args: argparse.Namespace, feature: str) -> Analysis:
    common = dict(
        sr=args.sr,
        hop_length=args.hop_length,
        fmin=_api._effective_fmin(args.fmin),
        bins_per_octave=args.bins_per_octave,
    )
    if feature == "cqt":
        return Analysis("cqt", n_bins=args.n_bins, complex=args.complex, **common)
    return Analysis("chroma", n_chroma=args.n_chroma, n_octaves=args.n_octaves, **common)


def _summary(outcomes: list[Outcome]) -> str:
    counts = {status: sum(o.status == status for o in outcomes) for status in ("written", "skipped", "failed")}
    noun = "file" if len(outcomes) == 1 else "files"
    return (
        f"{len(outcomes)} {noun}: {counts['written']} written, "
        f"{counts['skipped']} skipped (output complete), {counts['failed']} failed"
    )


def _plot_output(path: str, png: str) -> None:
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
    plot.save_figure(figure, png)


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

    feature = args.feature if args.command == "batch" else args.command
    analysis = _analysis(args, feature)
    try:
        analysis.check()
    except (TypeError, ValueError) as err:
        parser.error(str(err))

    try:
        if args.command == "batch":
            root, sources = find_batch_inputs(args.source)
            jobs = plan_mirrored(sources, root, args.out, analysis.output_suffix)
        else:
            if args.plot and len(args.files) != 1:
                parser.error("--plot draws one file; give a single FILE")
            jobs = plan_flat(args.files, args.out, analysis.output_suffix)
    except PlanError as err:
        parser.error(str(err))
    if not jobs:
        print(f"velmorand: error: no audio files found in {args.source!r}", file=sys.stderr)
        return 1

    # A writer killed mid-file leaves a temporary file; nothing is writing now, so clear them.
    n_stale = sum(remove_partials(job.output) for job in jobs)
    scheduler = getattr(args, "scheduler", None)
    connect_timeout = getattr(args, "connect_timeout", 30.0)
    try:
        outcomes = run_jobs(
            jobs,
            analysis,
            n_jobs=args.jobs,
            force=args.force,
            scheduler=scheduler,
            connect_timeout=connect_timeout,
            show_progress=args.progress,
        )
    except MissingExtraError as err:
        parser.error(str(err))
    except SchedulerError as err:
        print(f"velmorand: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("velmorand: interrupted; run the same command again to resume", file=sys.stderr)
        return 130

    status = 0
    if args.command != "batch" and args.plot and outcomes[0].status != "failed":
        try:
            _plot_output(outcomes[0].output, args.plot)
        except ImportError as err:
            print(f"velmorand: error: {err}", file=sys.stderr)
            status = 1
    cleared = f"; cleared {n_stale} stale temporary file{'s' if n_stale != 1 else ''}" if n_stale else ""
    print(_summary(outcomes) + cleared)
    if any(o.status == "failed" for o in outcomes):
        status = 1
    return status

"""Running many file jobs: on local threads or as Dask tasks on a cluster, with a progress
bar and a report of every failure by name as it happens."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, TextIO

from tqdm import tqdm

from ._batch import Analysis, FileJob, Outcome, describe_error, process_file
from ._parallel import cancel_engine_calls, share_engine_threads


class MissingExtraError(ImportError):
    """An optional dependency group (an extra such as velmorand[dask]) is not installed."""


class SchedulerError(RuntimeError):
    """The Dask scheduler cannot be reached."""


def run_jobs(
    jobs: list[FileJob],
    analysis: Analysis,
    *,
    n_jobs: int = 1,
    force: bool = False,
    scheduler: str | None = None,
    connect_timeout: float = 30.0,
    show_progress: bool | None = None,
    errors: TextIO | None = None,
) -> list[Outcome]:
    """Processes every job and returns the outcomes in the order of ``jobs``.

    ``scheduler`` is the address of a Dask distributed scheduler; without it the files are
    spread over ``n_jobs`` threads; ``connect_timeout`` is how long to try to reach the
    scheduler, in seconds. ``show_progress`` None shows the bar only on a terminal.
    Failures are written to ``errors`` (standard error by default) as they happen.
    """
    stream = errors if errors is not None else sys.stderr
    if scheduler is None:
        outcomes = _local_outcomes(jobs, analysis, force, n_jobs)
    else:
        outcomes = _dask_outcomes(jobs, analysis, force, scheduler, connect_timeout)
    by_output: dict[str, Outcome] = {}
    # tqdm's disable=None hides the bar when standard error is not a terminal.
    disable = None if show_progress is None else not show_progress
    with tqdm(total=len(jobs), unit="file", disable=disable, file=sys.stderr) as bar:
        for outcome in outcomes:
            if outcome.status == "failed":
                bar.write(f"velmorand: error: {outcome.name}: {outcome.reason}", file=stream)
            by_output[outcome.output] = outcome
            bar.update()
    return [by_output[job.output] for job in jobs]


def _failure(job: FileJob, err: BaseException) -> Outcome:
    # Errors that process_file does not expect of a bad input (out of memory, a worker that
    # died) still fail only their file; the batch reports them and goes on.
    return Outcome(job.name, "failed", job.output, describe_error(err))


def _local_outcomes(
    jobs: list[FileJob], analysis: Analysis, force: bool, n_jobs: int
) -> Iterator[Outcome]:
    if n_jobs <= 1:
        for job in jobs:
            try:
                yield process_file(job, analysis, force)
            except Exception as err:
                yield _failure(job, err)
        return
    # Files in parallel share the engine's threads instead of each taking all of them.
    idents: list[int] = []
    pool = ThreadPoolExecutor(
        max_workers=n_jobs, initializer=share_engine_threads(n_jobs, idents)
    )
    try:
        futures = {pool.submit(process_file, job, analysis, force): job for job in jobs}
        for future in as_completed(futures):
            try:
                yield future.result()
            except Exception as err:
                yield _failure(futures[future], err)
    except BaseException:
        # An interrupt: the transforms running stop too (their writes are atomic either way).
        cancel_engine_calls(idents)
        raise
    finally:
        # On an interrupt the files not yet started are dropped.
        pool.shutdown(wait=True, cancel_futures=True)


def _dask_outcomes(
    jobs: list[FileJob], analysis: Analysis, force: bool, address: str, timeout: float
) -> Iterator[Outcome]:
    try:
        from distributed import Client, as_completed as dask_completed
    except ImportError as err:
        raise MissingExtraError(
            "running on a Dask cluster needs dask.distributed: pip install 'velmorand[dask]'"
        ) from err
    try:
        client: Any = Client(address, timeout=timeout, set_as_default=False)
    except OSError as err:  # refused, unknown host, timed out (TimeoutError is an OSError)
        raise SchedulerError(f"cannot reach the Dask scheduler at {address}: {err}") from err
    try:
        # One task per file; the task writes its own output on the shared storage, so only
        # the small Outcome comes back.
        futures = client.map(process_file, jobs, analysis=analysis, force=force, pure=False)
        job_of = {future.key: job for future, job in zip(futures, jobs)}
        for future in dask_completed(futures, loop=client.loop):
            try:
                yield future.result()
            except Exception as err:
                yield _failure(job_of[future.key], err)
    finally:
        client.close()

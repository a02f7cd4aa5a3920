"""Running many file jobs: on local threads or as Dask tasks on a cluster, with a progress
bar and a report of every failure by name as it happens."""

from __future__ import annotations

import math
import re
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import Any, TextIO

from . import _core, _memory
from ._audio import read_info, useful_threads
from ._batch import Analysis, FileJob, Outcome, describe_error, process_file
from ._parallel import cancel_engine_calls, engine_threads, share_engine_threads

#: Seconds without a worker before a batch on Dask says it is waiting for one.
NOTICE_AFTER = 5.0

#: Share of the available memory a local batch keeps in flight by default.
MEMORY_SHARE = 0.75

# A Dask address as the command line takes it: a protocol Dask speaks, a host and a port.
_ADDRESS = re.compile(
    r"(?:(?P<protocol>tcp|tls|ws|wss|ucx)://)?(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.\-]+):(?P<port>\d{1,5})"
)


class MissingExtraError(ImportError):
    """An optional dependency group (an extra such as velmorand[dask]) is not installed."""


class SchedulerError(RuntimeError):
    """The Dask scheduler cannot be reached, or no worker joins it in time."""


def check_scheduler_address(address: str) -> str:
    """Returns ``address`` when it has the form [protocol://]host:port with a port from 1 to
    65535, else raises ValueError saying what is wrong; nothing is contacted."""
    match = _ADDRESS.fullmatch(address.strip())
    if not match or not 1 <= int(match.group("port")) <= 65535:
        raise ValueError(
            f"{address!r} is not a scheduler address; expected tcp://HOST:PORT "
            "(or tls://, ws://, wss://, ucx://, or HOST:PORT), with a port from 1 to 65535"
        )
    return address.strip()


def memory_budget(max_memory: int | None) -> int | None:
    """Bytes a local batch may keep in flight: ``max_memory`` when given, else a share of
    the memory available now (None when the system does not say)."""
    if max_memory is not None:
        return max_memory
    available = _memory.available_memory()
    return None if available is None else int(available * MEMORY_SHARE)


def estimate_job_bytes(job: FileJob, analysis: Analysis) -> int:
    """Peak memory of one job, from its file's header; 0 when the header cannot be read (the
    job then fails by itself with the reason)."""
    try:
        info = read_info(job.source)
    except (OSError, ValueError):
        return 0
    return analysis.estimate_bytes(info.frames, info.channels, info.samplerate)


def run_jobs(
    jobs: list[FileJob],
    analysis: Analysis,
    *,
    n_jobs: int = 1,
    force: bool = False,
    scheduler: str | None = None,
    connect_timeout: float = 30.0,
    worker_timeout: float | None = 60.0,
    show_progress: bool | None = None,
    errors: TextIO | None = None,
    allow_short: bool = False,
    max_memory: int | None = None,
    estimate: Callable[[FileJob, Analysis], int] = estimate_job_bytes,
) -> list[Outcome]:
    """Processes every job and returns the outcomes in the order of ``jobs``.

    ``scheduler`` is the address of a Dask distributed scheduler; without it the files are
    spread over ``n_jobs`` threads, with no more files in flight than ``max_memory`` bytes
    hold by their estimated peak (default: three quarters of the memory available; a file
    alone is always started). ``connect_timeout`` is how long to try to reach the
    scheduler, ``worker_timeout`` how long to wait for a first worker (None: for ever), in
    seconds. ``show_progress`` None shows the bar only on a terminal. Failures are written
    to ``errors`` (standard error by default) as they happen.
    """
    stream = errors if errors is not None else sys.stderr
    if scheduler is None:
        budget = memory_budget(max_memory)
        outcomes = _local_outcomes(jobs, analysis, force, allow_short, n_jobs, budget, estimate)
    else:
        outcomes = _dask_outcomes(
            jobs, analysis, force, allow_short, scheduler, connect_timeout, worker_timeout, stream
        )
    by_output: dict[str, Outcome] = {}
    # None shows the bar only when standard error is a terminal; tqdm is imported only then
    # (its import is a good part of a short command's start-up).
    shown = sys.stderr.isatty() if show_progress is None else bool(show_progress)
    with _progress_bar(len(jobs), shown) as bar:
        for outcome in outcomes:
            if outcome.status == "failed":
                # "failed", not "error": the run goes on, and the summary lists these again.
                bar.write(f"velmorand: failed: {outcome.name}: {outcome.reason}", file=stream)
            by_output[outcome.output] = outcome
            bar.update()
    return [by_output[job.output] for job in jobs]


class _NoBar:
    """What run_jobs asks of a progress bar, when none is shown."""

    def __enter__(self) -> _NoBar:
        return self

    def __exit__(self, *exc: Any) -> None:
        pass

    def write(self, text: str, file: TextIO) -> None:
        print(text, file=file)

    def update(self) -> None:
        pass


def _progress_bar(total: int, shown: bool) -> Any:
    if not shown:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(total=total, unit="file", file=sys.stderr)


def _failure(job: FileJob, err: BaseException) -> Outcome:
    # Errors that process_file does not expect of a bad input (out of memory, a worker that
    # died) still fail only their file; the batch reports them and goes on.
    return Outcome(job.name, "failed", job.output, describe_error(err))


# Decoding time per frame and channel of each format, relative to FLAC's, measured with
# libsndfile 1.2 (a WAV block is a copy; Vorbis and MPEG decode slower than FLAC), plus what
# resampling and the transform add for every format: what orders a batch's files by work.
_DECODE_WEIGHT = {"WAV": 0.05, "WAVEX": 0.05, "RF64": 0.05, "W64": 0.05, "AIFF": 0.05, "FLAC": 1.0, "OGG": 1.8, "MP3": 1.35}
_REST_WEIGHT = 0.25


def _work(job: FileJob) -> tuple[float, int]:
    """A file's work (decoding, resampling, transform) in frames of FLAC decoding, and the
    most threads it can keep busy."""
    try:
        info = read_info(job.source)
    except (OSError, ValueError):
        return 0.0, 1  # fails by itself, at once
    work = info.frames * info.channels * (_DECODE_WEIGHT.get(info.format, 1.0) + _REST_WEIGHT)
    return work, useful_threads(info)


def _largest_first(
    jobs: list[FileJob], need_of: Callable[[FileJob], int]
) -> tuple[deque[FileJob], dict[str, int]]:
    """The jobs, those of most work first, and the threads wanted by the files on the
    critical path.

    The last files to finish are then short ones, and the machine does not wait on one long
    file at the end. A file whose work alone is more than the batch's share of one thread
    bounds the batch's time whatever the order: it is critical. Its resampling and transform
    get a thread each, to hide behind its decoding, and its decoding as many as it has shares
    of the work where it runs as ranges, never more than its stages can use. Outcomes still
    come back in job order.
    """
    work = {job.output: _work(job) for job in jobs}
    order = sorted(range(len(jobs)), key=lambda i: (-work[jobs[i].output][0], -need_of(jobs[i])))
    threshold = sum(w for w, _ in work.values()) / max(1, _core.get_num_threads())
    critical = {
        output: max(2, min(useful, math.ceil(w / threshold) + 2))
        for output, (w, useful) in work.items()
        if w > 0 and w >= threshold
    }
    return deque(jobs[i] for i in order), critical


def _process_with_threads(
    threads: int, job: FileJob, analysis: Analysis, force: bool, allow_short: bool, stop: threading.Event
) -> Outcome:
    # The file's share of the engine's threads, which its reading stages come out of too.
    with engine_threads(threads):
        return process_file(job, analysis, force, allow_short, stop)


def _local_outcomes(
    jobs: list[FileJob],
    analysis: Analysis,
    force: bool,
    allow_short: bool,
    n_jobs: int,
    budget: int | None,
    estimate: Callable[[FileJob, Analysis], int],
) -> Iterator[Outcome]:
    # No more workers than files: a single file takes the whole machine (its decoding,
    # resampling and transform overlap on threads of their own), not one share of it.
    n_workers = min(n_jobs, len(jobs))
    if n_workers <= 1:
        for job in jobs:
            try:
                yield process_file(job, analysis, force, allow_short)
            except Exception as err:
                yield _failure(job, err)
        return
    needs: dict[str, int] = {}

    def need_of(job: FileJob) -> int:  # each header read once
        if job.output not in needs:
            needs[job.output] = estimate(job, analysis)
        return needs[job.output]

    pending, critical = _largest_first(jobs, need_of) if len(jobs) > n_workers else (deque(jobs), {})
    stop = threading.Event()
    running: dict[Future[Outcome], tuple[FileJob, int, int]] = {}
    in_flight = 0
    # Files in parallel share the engine's threads instead of each taking all of them: a file
    # gets an equal part of the threads the running files leave free, so the shares never add
    # up to more than the machine's, and the last files of a batch get more than one.
    total_threads = _core.get_num_threads()
    idents: list[int] = []
    pool = ThreadPoolExecutor(max_workers=n_workers, initializer=share_engine_threads(n_workers, idents))
    try:
        while pending or running:
            # Start files while threads are free and their estimated peaks fit the budget;
            # with nothing running, the next file starts whatever its size.
            while pending and len(running) < n_workers:
                need = need_of(pending[0]) if budget is not None else 0
                if running and budget is not None and in_flight + need > budget:
                    break
                free = total_threads - sum(threads for _, _, threads in running.values())
                if running and free < 1 and n_jobs <= total_threads:
                    break  # a critical file's extra threads: the next file waits for a free one
                threads = max(1, free // max(1, min(n_workers - len(running), len(pending))))
                if pending[0].output in critical:
                    threads = max(threads, min(free, critical[pending[0].output]))
                job = pending.popleft()
                future = pool.submit(_process_with_threads, threads, job, analysis, force, allow_short, stop)
                running[future] = (job, need, threads)
                in_flight += need
            done, _ = wait(running, return_when=FIRST_COMPLETED)
            for future in done:
                job, need, _ = running.pop(future)
                in_flight -= need
                try:
                    yield future.result()
                except Exception as err:
                    yield _failure(job, err)
    except BaseException:
        # An interrupt: the files running stop too, in the engine or between two blocks
        # (their writes are atomic either way).
        stop.set()
        cancel_engine_calls(idents)
        raise
    finally:
        # On an interrupt the files not yet started are never submitted.
        pool.shutdown(wait=True, cancel_futures=True)


def _wait_for_a_worker(client: Any, address: str, timeout: float | None, stream: TextIO) -> None:
    # A scheduler without workers accepts tasks and never runs them: say so after a short
    # wait, and give up after the timeout.
    notice_after = NOTICE_AFTER if timeout is None else min(NOTICE_AFTER, timeout)
    try:
        client.wait_for_workers(1, timeout=notice_after)
        return
    except TimeoutError:
        pass
    limit = "" if timeout is None else f" (giving up after {timeout:g} s; see --worker-timeout)"
    print(f"velmorand: waiting for a worker to join the Dask scheduler at {address}{limit}", file=stream)
    # Dask reads a timeout of 0 as none at all, so a wait already used up is not repeated.
    remaining = None if timeout is None else timeout - notice_after
    started = time.monotonic()
    try:
        if remaining is not None and remaining <= 0.0:
            raise TimeoutError
        client.wait_for_workers(1, timeout=remaining)
    except TimeoutError:
        waited = notice_after + (time.monotonic() - started)
        raise SchedulerError(
            f"no worker joined the Dask scheduler at {address} within {waited:.0f} s; start "
            "workers with 'dask worker ADDRESS' or raise --worker-timeout"
        ) from None


def _dask_outcomes(
    jobs: list[FileJob],
    analysis: Analysis,
    force: bool,
    allow_short: bool,
    address: str,
    timeout: float,
    worker_timeout: float | None,
    stream: TextIO,
) -> Iterator[Outcome]:
    try:
        from distributed import Client, as_completed as dask_completed
    except ImportError as err:
        raise MissingExtraError(
            "running on a Dask cluster needs dask.distributed: pip install 'velmorand[dask]'"
        ) from err
    try:
        client: Any = Client(address, timeout=timeout, set_as_default=False)
    except (OSError, ValueError) as err:  # refused, unknown host, timed out, bad address
        raise SchedulerError(f"cannot reach the Dask scheduler at {address}: {err}") from err
    try:
        _wait_for_a_worker(client, address, worker_timeout, stream)
        # One task per file; the task writes its own output on the shared storage, so only
        # the small Outcome comes back. Each worker's memory is Dask's to manage.
        futures = client.map(
            process_file, jobs, analysis=analysis, force=force, allow_short=allow_short, pure=False
        )
        job_of = {future.key: job for future, job in zip(futures, jobs)}
        for future in dask_completed(futures, loop=client.loop):
            try:
                yield future.result()
            except Exception as err:
                yield _failure(job_of[future.key], err)
    finally:
        client.close()

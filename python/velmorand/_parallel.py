"""Signals of shape (..., n) spread over threads without oversubscribing the machine: the
signals of one call share the engine's thread budget instead of each taking all of it."""

from __future__ import annotations

import threading
from typing import Any
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import numpy as np

from . import _core

__all__ = ["cancel_engine_calls", "engine_threads", "share_engine_threads"]



@contextmanager
def engine_threads(n: int | None) -> Iterator[None]:
    """Within the block, transforms started from this thread use ``n`` engine threads (None:
    the process's usual count). Restores the previous count on exit."""
    previous = _core.set_thread_override(n)
    try:
        yield
    finally:
        _core.set_thread_override(previous or None)


def share_engine_threads(
    n_workers: int, idents: list[int] | None = None
) -> Callable[[], None]:
    """An initializer for a thread pool of ``n_workers`` threads that call the engine: each
    gets an equal share (at least 1) of the engine's budget, so that the workers together use
    about as many threads as one transform alone would, not ``n_workers`` times as many. With
    ``idents``, each worker appends its thread ident there (for cancel_engine_calls)."""
    share = max(1, _core.get_num_threads() // max(1, n_workers))

    def initializer() -> None:
        _core.set_thread_override(share)
        if idents is not None:
            idents.append(threading.get_ident())

    return initializer


def cancel_engine_calls(idents: list[int]) -> int:
    """Stops the transforms running on the threads ``idents`` (they raise KeyboardInterrupt
    there) and returns how many were running: a batch interrupted in its caller stops its
    workers within the engine's polling interval instead of running every signal to the end."""
    return int(_core.cancel_calls_of_threads(list(idents)))


def run_tasks(compute: Callable[[Any], Any], tasks: list[Any], n_workers: int) -> list[Any]:
    """compute of every task, in order, on n_workers threads (the calling thread alone for
    1), each thread with its share of the engine's threads. The engine releases the
    interpreter lock for the whole transform, so threads scale. On Ctrl-C or a failed task,
    the tasks not begun are dropped and those running stop, so the exception leaves at once."""
    if n_workers <= 1:
        return [compute(task) for task in tasks]
    idents: list[int] = []
    with ThreadPoolExecutor(max_workers=n_workers, initializer=share_engine_threads(n_workers, idents)) as pool:
        futures = [pool.submit(compute, task) for task in tasks]
        try:
            return [future.result() for future in futures]
        except BaseException:
            for future in futures:
                future.cancel()
            cancel_engine_calls(idents)
            raise


def _map_signals(
    compute: Callable[[np.ndarray], np.ndarray],
    signals: np.ndarray,
    lead_shape: tuple[int, ...],
    n_jobs: int | None,
) -> np.ndarray:
    n_signals = signals.shape[0]
    if not lead_shape:
        return compute(signals[0])
    if n_signals == 0:
        # The result's shape still needs the frame count; only the engine knows it.
        probe = compute(np.zeros(signals.shape[1], dtype=np.float32))
        return np.empty(lead_shape + probe.shape, dtype=probe.dtype)
    # The default spreads signals over the engine's own budget (set_num_threads,
    # VELMORAND_THREADS or the processors); n_jobs asks for that many signals at once.
    budget = _core.get_num_threads()
    n_workers = min(n_signals, n_jobs if n_jobs is not None else budget)
    # One signal at a time (n_workers 1) takes the engine's whole pool for each.
    results = run_tasks(compute, list(signals), n_workers)
    return np.stack(results).reshape(lead_shape + results[0].shape)

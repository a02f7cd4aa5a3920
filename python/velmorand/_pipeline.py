"""Stages of a file's pipeline on threads of their own: decoding, resampling and transforming
overlap, each stage a bounded number of items ahead of the next, so a file's working set
stays a few blocks whatever its length.

The stages are NumPy, libsndfile, soxr and engine calls, all of which release the interpreter
lock, so threads overlap for real. Every item comes out in order; an exception in a stage
reaches the consumer at the point where the item would have been; a consumer that stops
(an exception, an interrupt, a closed generator) stops the stages behind it and waits for
their threads, so nothing runs on once the consumer is gone.
"""

from __future__ import annotations

import queue
import threading
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import TypeVar

__all__ = ["ahead", "ordered_map"]

T = TypeVar("T")
R = TypeVar("R")

# How long a blocked stage sleeps before it looks at the stop flag again: bounds how long a
# consumer that stops waits for a stage stuck on a full queue.
_POLL_SECONDS = 0.05

_DONE = object()


class _Raised:
    def __init__(self, error: BaseException) -> None:
        self.error = error


def ahead(items: Iterator[T], depth: int, name: str = "velmorand-stage") -> Iterator[T]:
    """The items of ``items``, produced on a thread of their own at most ``depth`` ahead of
    the consumer. ``items`` is advanced and closed on that thread only."""
    slots: queue.Queue[object] = queue.Queue(maxsize=max(1, depth))
    stop = threading.Event()

    def put(item: object) -> bool:
        while not stop.is_set():
            try:
                slots.put(item, timeout=_POLL_SECONDS)
                return True
            except queue.Full:
                continue
        return False

    def produce() -> None:
        try:
            for item in items:
                if not put(item):
                    return
            put(_DONE)
        except BaseException as error:  # handed to the consumer, raised there
            put(_Raised(error))
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()

    worker = threading.Thread(target=produce, name=name, daemon=True)
    worker.start()
    try:
        while True:
            try:
                item = slots.get(timeout=_POLL_SECONDS)
            except queue.Empty:
                continue
            if item is _DONE:
                return
            if isinstance(item, _Raised):
                raise item.error
            yield item  # type: ignore[misc]
    finally:
        stop.set()
        worker.join()


def ordered_map(
    work: Callable[[T], R], tasks: Iterator[T], n_threads: int, name: str = "velmorand-reader"
) -> Iterator[R]:
    """``work`` of each task, in the order of ``tasks``, computed on ``n_threads`` threads with
    at most ``n_threads + 1`` results held: a result is started only when one is taken."""
    pool = ThreadPoolExecutor(max_workers=max(1, n_threads), thread_name_prefix=name)
    running: deque[Future[R]] = deque()
    try:
        for task in tasks:
            running.append(pool.submit(work, task))
            if len(running) > n_threads:
                yield running.popleft().result()
        while running:
            yield running.popleft().result()
    finally:
        for future in running:
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)

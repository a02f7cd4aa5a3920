"""How many threads the engine uses: ``set_num_threads`` and ``get_num_threads``, and a
threadpoolctl controller so that ``threadpoolctl.threadpool_limits`` limits velmorand as it
limits BLAS and OpenMP.

The engine runs every transform's parallel work on one persistent pool of threads per process.
A call uses, in this order of precedence: the count set for the calling thread by a batch of
signals (see ``_parallel``), the limit set here or by threadpoolctl, the environment variable
``VELMORAND_THREADS`` (read once per call, on the calling thread), or one thread per processor.
The setting is shared by ``velmorand`` and the bare module ``_velmorand``.

A set ``VELMORAND_THREADS`` is read as C's ``atoi`` reads it (leading blanks and one sign
skipped, digits up to the first other character: '4x' is 4) and is never replaced by the
processor count: 0, a negative number, an empty text or a text without leading digits all
force one thread. Only an unset variable means one thread per processor.
"""

from __future__ import annotations

import operator

from . import _core
from ._version import __version__

__all__ = ["get_num_threads", "set_num_threads"]


def get_num_threads() -> int:
    """Number of threads a transform started now from this thread would use.

    Returns
    -------
    int
        At least 1: the limit of :func:`set_num_threads` when one
        is set, else ``VELMORAND_THREADS`` when it is set (read as ``atoi`` reads it; 0, a
        negative number, an empty text or a text without leading digits give 1, not the
        processor count), else the number of processors.
    """
    return int(_core.get_num_threads())


def set_num_threads(n: int | None) -> int | None:
    """Limits the threads of every later transform in this process.

    Parameters
    ----------
    n : int or None
        Threads per transform, at least 1 (counts above the engine's maximum of 24 mean 24).
        None removes the limit: ``VELMORAND_THREADS`` or the processor count apply again.

    Returns
    -------
    int or None
        The previous limit, None when there was none; pass it back to restore it.

    Raises
    ------
    TypeError
        If ``n`` is neither an integer nor None.
    ValueError
        If ``n`` is below 1.

    Notes
    -----
    The threads are those of one transform; the signals of a batch (``y`` of shape
    ``(..., n_samples)``) share the same budget instead of multiplying it. Results never
    depend on the number of threads.
    """
    if n is not None:
        if isinstance(n, bool):
            raise TypeError(f"n must be an integer or None, got the bool {n!r}")
        try:
            n = operator.index(n)
        except TypeError:
            raise TypeError(f"n must be an integer or None, got {type(n).__name__} {n!r}") from None
        if n < 1:
            raise ValueError(f"n must be at least 1 or None, got {n}")
    previous = _core.set_thread_limit(n)
    return previous or None


# What the controller last reported: [count, limit] (kept outside the controller, whose
# attributes threadpoolctl lists in its info).
_last_read: list[int] = []


def _register_threadpoolctl() -> None:
    try:
        import threadpoolctl
    except ImportError:  # an optional convenience: velmorand works without it
        return
    if not hasattr(threadpoolctl, "register"):  # before threadpoolctl 3.5
        return

    class VelmorandController(threadpoolctl.LibController):  # type: ignore[misc]
        """The engine's pool, found through the loaded bare module ``_velmorand``."""

        user_api = "velmorand"
        internal_api = "velmorand"
        filename_prefixes = ("_velmorand",)

        def get_num_threads(self) -> int:
            # threadpool_limits restores what it read here; remembering whether that was the
            # default lets the restore remove the limit instead of freezing today's default.
            limit = _core.get_thread_limit()
            count = get_num_threads()
            _last_read[:] = [count, limit]
            return count

        def set_num_threads(self, num_threads: int) -> None:
            if _last_read and _last_read[1] == 0 and num_threads == _last_read[0]:
                set_num_threads(None)
            else:
                set_num_threads(num_threads)

        def get_version(self) -> str | None:
            return __version__

    threadpoolctl.register(VelmorandController)


_register_threadpoolctl()

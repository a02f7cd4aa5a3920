"""The engine's cache of octave kernels: what it holds, its byte budget, and clearing it.

Every transform needs one kernel per octave; building one costs an FFT per bin, so the engine
keeps the kernels it builds and serves later requests of the same design from the cache. The
cache holds at most its budget of bytes, dropping the least recently used kernels first. A
dropped kernel is built again, bit for bit the same, when a request needs it: the budget and
clearing change only memory and speed, never a result.

The budget starts as the environment variable ``VELMORAND_KERNEL_CACHE_BYTES`` (a whole number
of bytes, read at the first transform; 0 keeps no kernel beyond the call that uses it) or
else 32 MiB, room for the kernels of more than five hundred ordinary designs (those of 84
bins at 22050 Hz take about 25 KiB). A process that meets
thousands of designs (``tuning=None`` over a corpus: one design per estimated tuning) stays
within it. One cache serves the whole process: ``velmorand`` and the bare module ``_velmorand``
alike.
"""

from __future__ import annotations

import operator

from . import _core

__all__ = ["clear_kernel_cache", "kernel_cache_info", "set_kernel_cache_budget"]


def kernel_cache_info() -> dict[str, int]:
    """What the kernel cache holds now and has done since the process started.

    Returns
    -------
    dict
        ``entries`` (kernels held), ``bytes`` (their size, as counted against the budget),
        ``budget`` (bytes), ``hits`` (requests served from the cache), ``builds`` (kernels
        built) and ``evictions`` (kernels dropped for the budget or by
        :func:`clear_kernel_cache`).

    Raises
    ------
    ValueError
        If ``VELMORAND_KERNEL_CACHE_BYTES`` is set to something other than a whole number of
        bytes and no budget has been set with :func:`set_kernel_cache_budget`.
    """
    return dict(_core.kernel_cache_info())


def set_kernel_cache_budget(n_bytes: int) -> int:
    """Sets how many bytes of kernels the cache keeps; evicts down to it at once.

    Parameters
    ----------
    n_bytes : int
        At least 0. With 0 every transform builds the kernels it needs and keeps none.

    Returns
    -------
    int
        The previous budget; pass it back to restore it.

    Raises
    ------
    TypeError
        If ``n_bytes`` is not an integer.
    ValueError
        If ``n_bytes`` is below 0.
    """
    if isinstance(n_bytes, bool):
        raise TypeError("n_bytes must be an integer, got bool")
    try:
        value = operator.index(n_bytes)
    except TypeError:
        raise TypeError(f"n_bytes must be an integer, got {type(n_bytes).__name__}") from None
    if value < 0:
        raise ValueError(f"n_bytes must be at least 0, got {value}")
    # Budgets past what a 64-bit count holds mean no limit in practice.
    return int(_core.set_kernel_cache_budget(min(value, 2**63 - 1)))


def clear_kernel_cache() -> None:
    """Drops every cached kernel, freeing its memory once no running transform uses it."""
    _core.clear_kernel_cache()

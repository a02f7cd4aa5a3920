"""How much memory a file's decoding and analysis will take, and how much the machine has:
the arithmetic that keeps ``load`` and a batch from asking for more than exists.

The estimates are upper bounds measured on this package's own steps (decoding into float
samples, the downmix, soxr's output and the engine's working copies and planes); they are
meant to be generous, never exact.
"""

from __future__ import annotations

import math
import os
import re

__all__ = ["available_memory", "format_bytes", "parse_size"]

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def _cgroup_headroom() -> int | None:
    # A container's memory limit binds before the machine's: cgroup v2 states it as
    # memory.max (or "max") beside memory.current, under the path /proc/self/cgroup names.
    try:
        with open("/proc/self/cgroup", encoding="utf-8") as cgroups:
            relative = next(line.split("::", 1)[1].strip() for line in cgroups if line.startswith("0::"))
        folder = os.path.join("/sys/fs/cgroup", relative.lstrip("/"))
        with open(os.path.join(folder, "memory.max"), encoding="ascii") as limit_file:
            limit = limit_file.read().strip()
        if limit == "max":
            return None
        with open(os.path.join(folder, "memory.current"), encoding="ascii") as current_file:
            current = int(current_file.read().strip())
        return max(0, int(limit) - current)
    except (OSError, ValueError, StopIteration):
        return None


def _address_space_headroom() -> int | None:
    # A limit on the address space (ulimit -v) makes allocations fail long before the
    # machine runs short: what is left of it is the process's share.
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft == resource.RLIM_INFINITY:
            return None
        with open("/proc/self/status", encoding="ascii") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        return max(0, soft - size)
    except (ImportError, OSError, ValueError, StopIteration):
        return None


def available_memory() -> int | None:
    """Bytes that can be allocated now without swapping (Linux's MemAvailable, bounded by the
    cgroup's limit and the address-space limit when those are set), or None when the system
    does not say."""
    figures = [
        f for f in (_meminfo_available(), _cgroup_headroom(), _address_space_headroom()) if f is not None
    ]
    return min(figures) if figures else None


def parse_size(text: str) -> int:
    """Bytes of a size such as ``4G``, ``512MiB``, ``1.5GB`` or ``1048576`` (binary units)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([KMGT]?)(?:i?B)?\s*", text, re.IGNORECASE)
    if not match:
        raise ValueError(f"expected a size such as 4G, 512M or a number of bytes, got {text!r}")
    value = float(match.group(1)) * _UNITS[match.group(2).upper()]
    if not math.isfinite(value) or value < 1:
        raise ValueError(f"expected a size of at least one byte, got {text!r}")
    return int(value)


def format_bytes(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")


def decode_bytes(n_frames: int, n_channels: int, n_out: int, itemsize: int, mono: bool) -> int:
    """Peak bytes of reading n_frames x n_channels samples and resampling them to n_out
    frames: the decoded block, the downmix, and soxr's output with the final copy."""
    channels_out = 1 if mono else n_channels
    downmix = n_frames if mono and n_channels > 1 else 0
    return itemsize * (n_frames * n_channels + downmix + 2 * n_out * channels_out)


#: Working memory of a file read and transformed in blocks, beside its output: the reader's
#: buffers (BLOCK_BYTES of decoded input, its downmix and resampled copy), soxr's filter
#: state, and the stream's history and frame batches; measured at well under half of this.
BLOCK_WORKING_BYTES = 24 << 20

#: Bytes per bin of the transform for its kernels and FFT setups, which the engine caches.
KERNEL_BYTES_PER_ROW = 64 << 10


def block_analysis_bytes(n_samples: int, n_rows_out: int, n_rows: int, hop_length: int, itemsize: int) -> int:
    """Peak bytes of transforming n_samples read in blocks: the output plane of n_rows_out
    rows by frames of itemsize bytes, the frame times stored beside it (float64, made from an
    int64 count), the kernels of the n_rows bins computed, and the bounded working set."""
    n_frames = max(0, n_samples) // hop_length + 1
    return n_frames * (n_rows_out * itemsize + 16) + n_rows * KERNEL_BYTES_PER_ROW + BLOCK_WORKING_BYTES

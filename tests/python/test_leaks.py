"""Leaks: repeated calls must not grow the process, and references must balance.

Once the caches are warm, 10 000 calls of each function (and 10 000 refused calls) grow the
resident memory by less than 1 MiB. Every call leaves the reference count of its input as it
was and returns a result that nothing else refers to.
"""

import gc
import os
import sys

import numpy as np
import pytest

import _velmorand as vm

N_CALLS = 10_000
MAX_GROWTH = 1 << 20
Y = (np.sin(np.arange(2048) * 0.05) * 0.5).astype(np.float32)

# Small requests, so 10 000 calls take seconds: 24 bins with early decimation, and an odd hop
# that keeps every octave at the input rate.
CALLS = {
    "cqt_complex": lambda y: vm.cqt_complex(y, 22050, 256, 0.0, 24, 12),
    "cqt_magnitude": lambda y: vm.cqt_magnitude(y, 22050, 441, 0.0, 24, 12),
    "chroma_cqt": lambda y: vm.chroma_cqt(y, 22050, 256, 12, 2, 12, 0.0),
}
# Refused after the signal was converted (a copy for a list or a float64 array) and viewed.
REFUSED = {
    "cqt_complex": lambda y: vm.cqt_complex(y, 22050, 0, 0.0, 24, 12),
    "cqt_magnitude": lambda y: vm.cqt_magnitude(y, 22050, 256, 0.0, 1, 12),
    "chroma_cqt": lambda y: vm.chroma_cqt(y, 22050, 256, 12, 2, 13, 0.0),
}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux /proc")
# AddressSanitizer (scripts/sanitize ext-asan) holds freed memory in its quarantine, so the
# resident size grows without a leak; LeakSanitizer checks the engine in the C++ tests instead.
measures_growth = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's quarantine keeps freed memory"
)


def growth_over(n_calls, call):
    for _ in range(200):  # warm: kernels, FFT setups, NumPy's and the allocator's pools
        call()
    gc.collect()
    before = resident_bytes()
    for _ in range(n_calls):
        call()
    gc.collect()
    return resident_bytes() - before


def _refused(fn, y):
    try:
        fn(y)
    except ValueError:
        return
    raise AssertionError("the call was not refused")


@measures_growth
@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("kind", ["float32", "float64", "list"])
def test_repeated_calls_do_not_grow_the_process(name, kind):
    y = {"float32": Y, "float64": Y.astype(np.float64), "list": Y[:512].tolist()}[kind]
    n_calls = N_CALLS if kind != "list" else N_CALLS // 5  # each list call converts 512 objects
    assert growth_over(n_calls, lambda: CALLS[name](y)) < MAX_GROWTH


@measures_growth
@pytest.mark.parametrize("name", list(REFUSED))
@pytest.mark.parametrize("kind", ["float32", "float64"])
def test_refused_calls_do_not_grow_the_process(name, kind):
    y = Y if kind == "float32" else Y.astype(np.float64)
    assert growth_over(N_CALLS, lambda: _refused(REFUSED[name], y)) < MAX_GROWTH


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("kind", ["float32", "float64", "list", "view"])
def test_references_balance(name, kind):
    y = {
        "float32": Y.copy(),
        "float64": Y.astype(np.float64),
        "list": Y[:300].tolist(),
        "view": np.repeat(Y, 2)[::2],
    }[kind]
    before = sys.getrefcount(y)
    result = CALLS[name](y)
    assert sys.getrefcount(y) == before, "the call kept or dropped a reference to its input"
    # Only this frame's variable and getrefcount's own argument refer to the result, and it
    # owns its data (no base object kept alive behind it).
    assert sys.getrefcount(result) == 2
    assert result.base is None and result.flags.owndata
    for _ in range(3):
        _refused(REFUSED[name], y)
    assert sys.getrefcount(y) == before, "a refused call kept or dropped a reference to its input"
    with pytest.raises(TypeError):
        CALLS[name]("not a signal" if kind != "list" else [y, None])
    assert sys.getrefcount(y) == before

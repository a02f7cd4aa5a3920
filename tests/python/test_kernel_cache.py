"""The kernel cache's budget as a program meets it: set from the environment or from Python,
least recently used kernels dropped to stay within it, cleared on request; and never a result
that depends on what the cache held.

Whatever depends on the process's first transform (the environment is read then) runs in a
fresh interpreter of its own.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _velmorand
import velmorand


def _run(code, env):
    full_env = dict(os.environ)
    full_env.pop("VELMORAND_KERNEL_CACHE_BYTES", None)
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=300)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def budget():
    """Restores the budget a test sets."""
    previous = velmorand.kernel_cache_info()["budget"]
    yield velmorand.set_kernel_cache_budget
    velmorand.set_kernel_cache_budget(previous)


def _noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


@pytest.mark.parametrize(("value", "error"), [
    (-1, ValueError), (1.5, TypeError), ("1000", TypeError), (True, TypeError), (None, TypeError),
])
def test_set_kernel_cache_budget_refuses_what_is_not_a_byte_count(budget, value, error):
    with pytest.raises(error, match="n_bytes"):
        budget(value)


def test_clearing_and_a_small_budget_change_no_result(budget):
    y = _noise(22050 * 2)
    calls = [
        lambda: velmorand.cqt(y, sr=22050, tuning=0.13),
        lambda: velmorand.vqt(y, sr=22050, gamma=3.0),
        lambda: velmorand.chroma_cqt(y=y, sr=22050, tuning=-0.2),
        lambda: _velmorand.cqt_complex(y, 22050.0, 256, 0.0, 84, 12),
    ]
    cached = [call() for call in calls]
    velmorand.clear_kernel_cache()
    assert velmorand.kernel_cache_info()["entries"] == 0
    for n_bytes in (0, 20_000):
        budget(n_bytes)
        for call, expected in zip(calls, cached):
            assert np.array_equal(call(), expected)
            assert velmorand.kernel_cache_info()["bytes"] <= n_bytes


def test_many_designs_stay_within_the_budget(budget):
    # A tuning estimated per file makes a new design per file: the cache keeps the most recent
    # within its budget and drops the rest, so a long-lived process stays bounded.
    y = _noise(4096)
    budget(300_000)
    before = velmorand.kernel_cache_info()
    for i in range(200):
        velmorand.cqt(y, sr=22050, tuning=-0.5 + i / 200)
        assert velmorand.kernel_cache_info()["bytes"] <= 300_000
    after = velmorand.kernel_cache_info()
    assert after["builds"] - before["builds"] == 200 * 7
    assert after["evictions"] > before["evictions"]
    # The most recent design is still cached: asking for it again builds nothing.
    velmorand.cqt(y, sr=22050, tuning=-0.5 + 199 / 200)
    assert velmorand.kernel_cache_info()["builds"] == after["builds"]


@pytest.mark.parametrize(("value", "expect"), [
    ("0", "budget 0, rebuilt True, equal True"),
    ("100000", "budget 100000, rebuilt False, equal True"),
    ("", f"budget {32 << 20}, rebuilt False, equal True"),
])
def test_budget_from_the_environment(value, expect):
    code = """
    import numpy as np, _velmorand, velmorand
    y = np.random.default_rng(0).standard_normal(22050).astype(np.float32)
    first = _velmorand.cqt_magnitude(y, 22050.0, 512, 0.0, 84, 12)
    builds = velmorand.kernel_cache_info()["builds"]
    again = velmorand.cqt_magnitude(y, sr=22050)
    info = velmorand.kernel_cache_info()
    print(f"budget {info['budget']}, rebuilt {info['builds'] > builds}, "
          f"equal {np.array_equal(first, again)}")
    """
    rc, out, err = _run(code, {"VELMORAND_KERNEL_CACHE_BYTES": value})
    assert rc == 0, err
    assert out.strip() == expect


@pytest.mark.parametrize("value", ["lots", "-5", "12MB", "1e6"])
def test_a_bad_budget_in_the_environment_fails_every_transform_until_one_is_set(value):
    code = """
    import numpy as np, _velmorand, velmorand
    y = np.zeros(4096, np.float32)
    for call in (lambda: velmorand.cqt(y, sr=22050),
                 lambda: _velmorand.cqt_complex(y, 22050.0, 512, 0.0, 84, 12)):
        try:
            call()
        except ValueError as e:
            print("ValueError:", e)
    velmorand.set_kernel_cache_budget(1 << 20)
    print(velmorand.cqt(y, sr=22050).shape)
    """
    rc, out, err = _run(code, {"VELMORAND_KERNEL_CACHE_BYTES": value})
    assert rc == 0, err
    lines = out.strip().split("\n")
    assert len(lines) == 3
    for line in lines[:2]:
        assert line.startswith("ValueError: VELMORAND_KERNEL_CACHE_BYTES") and repr(value)[1:-1] in line
    assert lines[2] == "(84, 9)"

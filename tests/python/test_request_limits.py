"""Requests whose memory or work no machine could give are refused at once, by the engine, for
every entry point, with the parameters named; legitimate large requests still run."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _velmorand
import velmorand


def test_memory_exhausting_bare_call_is_a_memory_error():
    # 23 octaves from 0.001 Hz up to 7.4 kHz, every filter at least two samples long.
    with pytest.raises(MemoryError, match=r"n_bins 275.*hop 2147483647.*GiB"):
        _velmorand.cqt_magnitude(np.zeros(0, np.float32), 16000.0, 2147483647, 0.001, 275, 12)


@pytest.mark.parametrize("bins_per_octave", [2 * 10**7, 5 * 10**6])
def test_filters_longer_than_any_signal_are_refused(bins_per_octave):
    y = np.zeros(22050, np.float32)
    with pytest.raises(ValueError, match=rf"bins_per_octave {bins_per_octave}.*longer than the longest signal"):
        velmorand.cqt_magnitude(y, bins_per_octave=bins_per_octave, n_bins=3)
    with pytest.raises(ValueError, match="longer than the longest signal"):
        velmorand.CqtStream(bins_per_octave=bins_per_octave, n_bins=3)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's shadow memory does not fit an address-space limit")
def test_refusals_come_fast_under_a_memory_limit():
    # In a child limited to 2 GiB of address space, so that a request that allocated before it
    # was refused would fail here rather than take the machine's memory.
    code = textwrap.dedent(
        """
        import resource, numpy as np
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import _velmorand, velmorand
        calls = [
            lambda: _velmorand.cqt_magnitude(np.zeros(0, np.float32), 16000.0, 2147483647, 0.001, 275, 12),
            lambda: velmorand.cqt_magnitude(np.zeros(22050, np.float32), bins_per_octave=2 * 10**7, n_bins=3),
            lambda: velmorand.cqt_magnitude(np.zeros(22050, np.float32), bins_per_octave=5 * 10**6, n_bins=3),
            lambda: velmorand.cqt(np.zeros(1000, np.float32), sr=16000, hop_length=441, fmin=0.01, n_bins=100),
        ]
        for call in calls:
            try:
                call()
                print("accepted")
            except (MemoryError, ValueError) as err:
                print(type(err).__name__)
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "ValueError", "ValueError", "MemoryError"]


def test_a_large_legitimate_request_still_runs():
    # Bins down to 1 Hz at 44.1 kHz with an odd hop (no decimation): a 2^21-point lowest octave.
    y = np.random.default_rng(0).standard_normal(44100, dtype=np.float32)
    C = velmorand.cqt_magnitude(y, sr=44100, hop_length=4411, fmin=1.0, n_bins=24)
    assert C.shape == (24, 10) and np.isfinite(C).all()

"""Hostile but legal inputs of the tuning and pitch functions: a subnormal resolution, octave
numbers beyond any float, empty signals, and what VELMORAND_THREADS does when it is set to
something other than a positive count."""

from __future__ import annotations

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import velmorand

SR = 22050


def _tone() -> np.ndarray:
    t = np.arange(SR) / SR
    return np.sin(2 * np.pi * 440 * 2 ** (0.25 / 12) * t).astype(np.float32)


FREQS = 55.0 * 2.0 ** ((np.arange(24) + 0.25) / 12)


@pytest.mark.parametrize("resolution", [5e-324, 1e-300, 1e-10, 0.5e-9])
@pytest.mark.parametrize("function", ["estimate_tuning", "pitch_tuning"])
def test_a_resolution_finer_than_the_grid_allows_is_refused(function, resolution):
    # A subnormal step used to overflow the rounding and return +-inf.
    call = (lambda: velmorand.estimate_tuning(y=_tone(), sr=SR, resolution=resolution)) if function == "estimate_tuning" \
        else (lambda: velmorand.pitch_tuning(FREQS, resolution=resolution))
    with pytest.raises(ValueError, match="resolution"):
        call()


@pytest.mark.parametrize("function", ["estimate_tuning", "pitch_tuning"])
def test_the_finest_resolution_gives_a_value_in_range(function):
    value = velmorand.estimate_tuning(y=_tone(), sr=SR, resolution=1e-9) if function == "estimate_tuning" \
        else velmorand.pitch_tuning(FREQS, resolution=1e-9)
    assert math.isfinite(value) and -0.5 <= value < 0.5
    assert abs(value - 0.25) < 0.01


HUGE_NOTE = "C999999999"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: velmorand.note_to_hz(HUGE_NOTE), "note"),
        (lambda: velmorand.note_to_hz(["A4", "C-999999999"]), "note"),
        (lambda: velmorand.estimate_tuning(y=_tone(), sr=SR, fmin=HUGE_NOTE), "fmin"),
        (lambda: velmorand.estimate_tuning(y=_tone(), sr=SR, fmax=HUGE_NOTE), "fmax"),
        (lambda: velmorand.chroma_cqt(_tone(), sr=SR, fmin=HUGE_NOTE), "fmin"),
        (lambda: velmorand.cqt(_tone(), sr=SR, fmin=HUGE_NOTE), "fmin"),
    ],
    ids=["note_to_hz", "note_to_hz underflow", "estimate_tuning fmin", "estimate_tuning fmax", "chroma_cqt",
         "cqt"],
)
def test_a_note_beyond_any_float_is_an_error_naming_the_parameter(call, name):
    # It was an OverflowError carrying an errno, from the power inside the conversion.
    with pytest.raises(ValueError, match=rf"^{name}="):
        call()


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"y": []}, "y"),
        ({"y": np.zeros((2, 0), np.float32)}, "y"),
        ({"S": np.zeros((1025, 0), np.float32)}, "S"),
        ({"S": np.zeros((0, 1025, 4), np.float32)}, "S"),
    ],
    ids=["y []", "y (2, 0)", "S no frames", "S no spectrograms"],
)
def test_empty_input_is_an_error_naming_it(kwargs, name):
    # It used to be NumPy's reshape message, which names neither.
    with pytest.raises(ValueError, match=rf"^{name} must hold at least one"):
        velmorand.estimate_tuning(sr=SR, **kwargs)


# VELMORAND_THREADS, set: read as C's atoi reads it, never replaced by the processor count.
THREAD_VALUES = [("0", 1), ("-3", 1), ("", 1), ("abc", 1), ("4x", 4), (" 7", 7), ("1", 1)]


def test_velmorand_threads_values_that_are_no_positive_count_force_one_thread():
    script = "import velmorand; print(velmorand.get_num_threads())"
    for text, expected in THREAD_VALUES:
        env = dict(os.environ, VELMORAND_THREADS=text)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        assert int(out.stdout) == expected, text
    # And the documentation says so, where it used to promise the processor count.
    module_doc = " ".join(velmorand._threads.__doc__.split())
    function_doc = " ".join(velmorand.get_num_threads.__doc__.split())
    assert "never replaced by the processor count" in module_doc and "force one thread" in module_doc
    assert "give 1, not the processor count" in function_doc

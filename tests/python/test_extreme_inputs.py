"""Inputs at the edges of what a float32 signal can be, through the bare module: coefficients
so large that their squares overflow single precision, and signals held in NumPy views at odd
byte offsets."""

import numpy as np
import pytest

import _velmorand

from _fixtures.audio import noisy_mix

SR = 22050.0


def _cqt_args(y):
    return (y, SR, 512, 0.0, 84, 12)


def _chroma_args(y):
    return (y, SR, 512, 12, 7, 12, 0.0)


@pytest.mark.parametrize("scale", [2.0**70, 2.0**100])
def test_huge_coefficients_have_finite_magnitude_and_chroma(scale):
    y = noisy_mix(SR, 1.0)
    big = (y * np.float32(scale)).astype(np.float32)
    cqt = _velmorand.cqt_complex(*_cqt_args(big))
    assert np.isfinite(cqt).all()
    assert np.abs(cqt).max() > 2e19, "the request must reach past where float32 squares overflow"
    magnitude = _velmorand.cqt_magnitude(*_cqt_args(big))
    assert np.isfinite(magnitude).all()
    # The modulus taken in double precision, to within a few float32 roundings.
    np.testing.assert_allclose(magnitude, np.abs(cqt.astype(np.complex128)), rtol=1e-6)
    chroma = _velmorand.chroma_cqt(*_chroma_args(big))
    assert np.isfinite(chroma).all()
    # Chroma is normalised per frame, so the scale must not change it.
    np.testing.assert_allclose(chroma, _velmorand.chroma_cqt(*_chroma_args(y)), atol=1e-5)


def _at_byte_offset(y, offset):
    raw = np.zeros(y.nbytes + offset, dtype=np.uint8)
    raw[offset:] = np.frombuffer(y.tobytes(), dtype=np.uint8)
    view = np.frombuffer(raw, dtype=np.float32, offset=offset, count=y.size)
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda y: _velmorand.cqt_complex(*_cqt_args(y)), id="cqt_complex"),
        pytest.param(lambda y: _velmorand.cqt_magnitude(y, 44100.0, 512, 0.0, 84, 12), id="early_decimation"),
        pytest.param(lambda y: _velmorand.chroma_cqt(*_chroma_args(y)), id="chroma_cqt"),
    ],
)
def test_misaligned_view_gives_the_aligned_bits(call, offset):
    # Such a view is C-contiguous float32, so it reaches the engine without a copy; under the
    # sanitizer build (scripts/sanitize ext-asan) a misaligned float read would abort here.
    y = noisy_mix(SR, 0.75)
    expected = call(y)
    got = call(_at_byte_offset(y, offset))
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()

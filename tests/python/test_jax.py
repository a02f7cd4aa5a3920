"""velmorand.jax: forward passes against the NumPy API, gradients against the adjoint identity,
finite differences and check_grads, jax.jit and jax.vmap against eager calls."""

import subprocess
import sys

import numpy as np
import pytest

jax = pytest.importorskip("jax", reason="velmorand[jax] not installed (pip install jax)")
import jax.numpy as jnp  # noqa: E402
from jax.test_util import check_grads  # noqa: E402

import velmorand  # noqa: E402
import velmorand.jax as vj  # noqa: E402
from _fixtures.gradients import weighted_adjoint  # noqa: E402

REQUESTS = {
    "early-decimation": dict(sr=22050, hop_length=512, n_bins=24, fmin=55.0),
    "odd-hop": dict(sr=16000, hop_length=331, n_bins=36),
    "vqt": dict(sr=22050, hop_length=256, n_bins=48, gamma=None),
}


@pytest.fixture(autouse=True, scope="module")
def double_precision():
    previous = jax.config.jax_enable_x64
    jax.config.update("jax_enable_x64", True)
    yield
    jax.config.update("jax_enable_x64", previous)


def _call(params, y, magnitude=False):
    params = dict(params)
    if "gamma" in params:
        C = vj.vqt(y, **params)
        return jnp.abs(C) if magnitude else C
    return (vj.cqt_magnitude if magnitude else vj.cqt)(y, **params)


def _numpy(params, y, dtype):
    params = dict(params)
    if "gamma" in params:
        return velmorand.vqt(y, dtype=dtype, **params)
    return velmorand.cqt(y, dtype=dtype, **params)


@pytest.mark.parametrize("name", REQUESTS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_forward_pass_is_the_numpy_call_also_under_jit_and_vmap(name, dtype):
    y = np.random.default_rng(1).standard_normal((2, 3, 6000)).astype(dtype)
    params = REQUESTS[name]
    expected = _numpy(params, y, np.complex128 if dtype == np.float64 else None)
    eager = _call(params, y)
    jitted = jax.jit(lambda t: _call(params, t))(y)
    mapped = jax.vmap(jax.vmap(lambda t: _call(params, t)))(y)
    for got in (eager, jitted, mapped):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(np.asarray(got), expected)


@pytest.mark.parametrize("name", REQUESTS)
def test_the_gradient_satisfies_the_adjoint_identity(name):
    rng = np.random.default_rng(2)
    x = rng.standard_normal(7000)
    C = _call(REQUESTS[name], x)
    g = rng.standard_normal(C.shape) + 1j * rng.standard_normal(C.shape)
    inner = lambda t: jnp.real(jnp.sum(jnp.conj(g) * _call(REQUESTS[name], t)))  # noqa: E731
    grad = jax.grad(inner)(x)
    lhs, rhs = float(inner(x)), float(jnp.dot(grad, x))
    assert abs(lhs - rhs) <= 1e-5 * float(jnp.abs(grad).sum() * np.abs(x).max())


@pytest.mark.parametrize("magnitude", [False, True], ids=["complex", "magnitude"])
@pytest.mark.parametrize("name", REQUESTS)
def test_gradients_match_finite_differences_and_jit(name, magnitude):
    rng = np.random.default_rng(3)
    x = rng.standard_normal(3000)
    out = _call(REQUESTS[name], x, magnitude)
    w = rng.standard_normal(out.shape)

    def loss(t):
        value = _call(REQUESTS[name], t, magnitude)
        return jnp.sum(w * (value if magnitude else value.real + 0.5 * value.imag))

    grad = jax.grad(loss)(x)
    np.testing.assert_array_equal(np.asarray(jax.jit(jax.grad(loss))(x)), np.asarray(grad))
    for _ in range(2):
        d = rng.standard_normal(x.size)
        # The magnitude curves: its difference quotient needs a shorter step than the linear
        # transform's, whose step only has to beat the loss's single-precision rounding.
        h = 1e-3 if magnitude else 1e-2
        fd = float(loss(x + h * d) - loss(x - h * d)) / (2 * h)
        an = float(jnp.dot(grad, d))
        assert abs(fd - an) <= 5e-3 * abs(an) + 1e-3, (fd, an)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_magnitude_gradient_is_the_weighted_adjoint_bit_for_bit(dtype):
    # Eager, jitted and vmapped over the weights with the signals fixed (the cotangent batched,
    # the kept coefficients not): each the adjoint of the weighted coefficients, bit for bit,
    # zero on a silent row.
    params = REQUESTS["early-decimation"]
    rng = np.random.default_rng(8)
    y = rng.standard_normal((3, 6000)).astype(dtype)
    y[1] = 0
    M = _call(params, y, magnitude=True)
    weights = rng.standard_normal((2,) + M.shape).astype(dtype)
    weights[..., ::5] = 0.0

    def grad_of(w):
        return jax.grad(lambda t: jnp.sum(w * _call(params, t, magnitude=True)))(y)

    rows = y.astype(np.float32)
    for w, got in [(weights[0], grad_of(weights[0])), (weights[0], jax.jit(grad_of)(weights[0])),
                   *zip(weights, jax.vmap(grad_of)(weights))]:  # fmt: skip
        expected = weighted_adjoint(params, rows, w).astype(dtype)
        got = np.asarray(got)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got.view(np.uint8), expected.view(np.uint8))
        assert not got[1].any()


def test_check_grads_on_the_complex_transform():
    x = np.random.default_rng(4).standard_normal(700)
    f = lambda t: vj.cqt(t, sr=8000, hop_length=100, n_bins=16, fmin=200.0)  # noqa: E731
    # Single-precision values: check_grads' tolerances at float32's scale.
    check_grads(f, (x,), order=1, modes=["rev"], eps=1e-2, atol=5e-3, rtol=5e-3)


def test_hcqt_and_chroma():
    y = np.random.default_rng(5).standard_normal((2, 5000))
    H = vj.hcqt(y, harmonics=(0.5, 1, 2), n_bins=36)
    expected = velmorand.hcqt(y, harmonics=(0.5, 1, 2), n_bins=36, dtype=np.complex128)
    np.testing.assert_array_equal(np.asarray(H), expected)
    grad = jax.grad(lambda t: jnp.abs(vj.hcqt(t, harmonics=(1, 2), n_bins=36)).sum())(y)
    assert grad.shape == y.shape and np.isfinite(np.asarray(grad)).all()
    chroma = vj.chroma_cqt(y.astype(np.float32))
    # The fold and normalisation are JAX's: equal to single-precision rounding of the sums.
    np.testing.assert_allclose(np.asarray(chroma), velmorand.chroma_cqt(y, tuning=0.0), rtol=0, atol=1e-6)


def test_refusals():
    with pytest.raises(TypeError, match="float32 or float64"):
        vj.cqt(np.zeros(1000, np.int32))
    with pytest.raises(ValueError, match="pad_mode='constant'"):
        vj.cqt(np.zeros(1000), pad_mode="reflect")
    with pytest.raises(ValueError, match="harmonic 3 "):
        vj.hcqt(np.zeros(1000), n_bins=84)


"""The constant-Q family as JAX functions on the CPU, with exact gradients.

``cqt``, ``vqt``, ``cqt_magnitude``, ``chroma_cqt`` and ``hcqt`` take an array of shape
``(..., n_samples)`` and return what the NumPy functions of the same names return (complex64
or float32; complex128 or float64 for float64 input with ``jax_enable_x64``). The engine runs
through ``jax.pure_callback``, so the functions work under ``jax.jit`` and ``jax.vmap`` (a
batch axis reaches the engine as one more leading axis, never as a loop of calls); their
gradients are ``jax.custom_vjp`` rules backed by the engine's exact adjoint, the magnitude's
and the chromagram's chaining through it. Needs the extra velmorand[jax].

>>> import jax, jax.numpy as jnp, velmorand.jax as vj               # doctest: +SKIP
>>> jax.grad(lambda y: vj.cqt_magnitude(y).sum())(jnp.ones(22050))  # doctest: +SKIP
"""

from __future__ import annotations

import functools
from typing import Any

import jax
import jax.numpy as jnp
import numpy as np

from . import _checks, _chroma, _harmonic, _request

__all__ = ["chroma_cqt", "cqt", "cqt_magnitude", "hcqt", "vqt"]

_COMPLEX = {np.dtype(np.float32): np.complex64, np.dtype(np.float64): np.complex128}


def _real_dtype(y: Any) -> np.dtype:
    dtype = np.dtype(y.dtype)
    if dtype.kind != "f":
        raise TypeError(f"y must hold float32 or float64 samples, got {dtype}")
    return dtype if dtype in _COMPLEX else np.dtype(np.float32)


def _engine_forward(key: int, magnitude: bool, y: np.ndarray) -> np.ndarray:
    request = _request.registered(key)
    y = np.asarray(y)
    rows = np.ascontiguousarray(y.reshape(-1, y.shape[-1]), dtype=np.float32)
    out = request.forward(rows, (rows.shape[0],), magnitude=magnitude, double=y.dtype == np.float64)
    return out.reshape(y.shape[:-1] + out.shape[-2:])


def _engine_adjoint(key: int, n_samples: int, c: np.ndarray) -> np.ndarray:
    c = np.asarray(c)
    out = _request.registered(key).adjoint(c.reshape((-1,) + c.shape[-2:]), n_samples)
    real = np.float64 if c.dtype == np.complex128 else np.float32
    return out.astype(real, copy=False).reshape(c.shape[:-2] + (n_samples,))


def _forward_call(key: int, magnitude: bool, y: jax.Array) -> jax.Array:
    dtype = _real_dtype(y)
    shape = tuple(y.shape[:-1]) + (_request.registered(key).n_bins, _request.frame_count(key, int(y.shape[-1])))
    out = jax.ShapeDtypeStruct(shape, dtype if magnitude else _COMPLEX[dtype])
    # The engine takes any leading axes, so a vmapped call passes the batch axis straight in.
    return jax.pure_callback(functools.partial(_engine_forward, key, magnitude), out,
                             y.astype(dtype), vmap_method="expand_dims")


def _adjoint_call(key: int, n_samples: int, c: jax.Array) -> jax.Array:
    real = np.float64 if c.dtype == np.complex128 else np.float32
    out = jax.ShapeDtypeStruct(tuple(c.shape[:-2]) + (n_samples,), real)
    return jax.pure_callback(functools.partial(_engine_adjoint, key, n_samples), out, c,
                             vmap_method="expand_dims")


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _transform(key: int, magnitude: bool, y: jax.Array) -> jax.Array:
    return _forward_call(key, magnitude, y)


def _engine_forward_with_complex(key: int, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    y = np.asarray(y)
    rows = np.ascontiguousarray(y.reshape(-1, y.shape[-1]), dtype=np.float32)
    C, M = _request.registered(key).forward_with_complex(rows, double=y.dtype == np.float64)
    return M.reshape(y.shape[:-1] + M.shape[-2:]), C.reshape(y.shape[:-1] + C.shape[-2:])


def _transform_fwd(key: int, magnitude: bool, y: jax.Array) -> tuple:
    if not magnitude:
        return _forward_call(key, magnitude, y), (y, None)
    # The magnitude's gradient needs the phases: C comes from the same engine pass as |C| and
    # is kept for the backward pass, complex64 of the magnitude's shape (twice its float32
    # bytes), instead of being recomputed from y there.
    dtype = _real_dtype(y)
    shape = tuple(y.shape[:-1]) + (_request.registered(key).n_bins, _request.frame_count(key, int(y.shape[-1])))
    out = (jax.ShapeDtypeStruct(shape, dtype), jax.ShapeDtypeStruct(shape, np.complex64))
    mag, C = jax.pure_callback(functools.partial(_engine_forward_with_complex, key), out, y.astype(dtype),
                               vmap_method="expand_dims")  # fmt: skip
    return mag, (y, C)


def _engine_modulus_vjp(key: int, n_samples: int, dtype: np.dtype, ct: np.ndarray, C: np.ndarray) -> np.ndarray:
    ct, C = np.asarray(ct), np.asarray(C)
    # Under vmap either may carry a batch axis of one where the other's is longer.
    shape = np.broadcast_shapes(ct.shape, C.shape)
    grid = shape[-2:]
    g = np.broadcast_to(ct, shape).reshape((-1,) + grid)
    c = np.broadcast_to(C, shape).reshape((-1,) + grid)
    grad = _request.registered(key).modulus_adjoint(c, g, n_samples)
    return grad.astype(dtype, copy=False).reshape(shape[:-2] + (n_samples,))


def _transform_bwd(key: int, magnitude: bool, saved: tuple, ct: jax.Array) -> tuple:
    y, C = saved
    if magnitude:
        # d|C| = Re(conj(C / |C|) dC), 0 where |C| is 0: one callback weighs the kept C and
        # applies the adjoint.
        out = jax.ShapeDtypeStruct(y.shape, y.dtype)
        vjp = functools.partial(_engine_modulus_vjp, key, int(y.shape[-1]), np.dtype(y.dtype))
        grad = jax.pure_callback(vjp, out, ct, C, vmap_method="expand_dims")
        return (grad,)
    # JAX pairs a cotangent with a tangent without conjugation: Re(ct . A dy), which is
    # <A* conj(ct), dy> in the adjoint's Re(conj(c) . A dy).
    c = jnp.conj(ct).astype(_COMPLEX[np.dtype(y.dtype)])
    return (_adjoint_call(key, int(y.shape[-1]), c).astype(y.dtype),)


_transform.defvjp(_transform_fwd, _transform_bwd)


def _key(**params: Any) -> int:
    if params.get("tuning", 0.0) is None:
        raise ValueError("tuning=None (estimated from the signal) is not differentiable: pass a number")
    return _request.register(_request.resolve(**params))


def _checked(y: Any, key: int) -> jax.Array:
    y = jnp.asarray(y)
    if y.ndim < 1:
        raise ValueError("y must have at least one dimension (..., n_samples), got a scalar")
    _real_dtype(y)
    if not _request.registered(key).differentiable:
        # A forward pass would run; only its gradient would be wrong, so refuse up front.
        raise ValueError("velmorand.jax needs pad_mode='constant': its gradient is the adjoint "
                         "of the zero-padded transform")
    return y


def cqt(y: Any, **params: Any) -> jax.Array:
    """Complex CQT, as :func:`velmorand.cqt` (keyword parameters but dtype and pad_mode)."""
    key = _key(**params)
    return _transform(key, False, _checked(y, key))


def vqt(y: Any, *, gamma: float | None = None, **params: Any) -> jax.Array:
    """Complex VQT, as :func:`velmorand.vqt` (gamma None: ERB-based bandwidths)."""
    key = _key(gamma=gamma, erb_gamma=gamma is None, **params)
    return _transform(key, False, _checked(y, key))


def cqt_magnitude(y: Any, **params: Any) -> jax.Array:
    """``abs(cqt(y))`` as :func:`velmorand.cqt_magnitude` computes it.

    Differentiated, its forward pass keeps the complex64 ``C`` it took the moduli of as a
    residual (8 bytes a coefficient, twice a float32 magnitude's size) for the backward pass,
    which is then one engine call weighing ``C`` and applying the adjoint."""
    key = _key(**params)
    return _transform(key, True, _checked(y, key))


def hcqt(y: Any, *, harmonics: Any = _harmonic.DEFAULT_HARMONICS, sr: Any = 22050, fmin: Any = None,
         n_bins: Any = None, bins_per_octave: Any = 12, tuning: Any = 0.0, **params: Any) -> jax.Array:  # fmt: skip
    """Harmonic CQT, ``(..., len(harmonics), n_bins, n_frames)``, as :func:`velmorand.hcqt`."""
    if tuning is None:
        raise ValueError("tuning=None (estimated from the signal) is not differentiable: pass a number")
    _, requests = _harmonic.harmonic_requests(
        harmonics, sr=sr, fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave, tuning=tuning,
        **params,
    )  # fmt: skip
    parts = []
    for request in requests:
        key = _request.register(request)
        parts.append(_transform(key, False, _checked(y, key)))
    n_frames = min(p.shape[-1] for p in parts)
    return jnp.stack([p[..., :n_frames] for p in parts], axis=-3)


def chroma_cqt(y: Any, *, sr: Any = 22050, hop_length: Any = 512, fmin: Any = None, norm: Any = np.inf,
               tuning: Any = 0.0, n_chroma: Any = 12, n_octaves: Any = 7, bins_per_octave: Any = 36,
               n_jobs: Any = None) -> jax.Array:  # fmt: skip
    """The chromagram of :func:`velmorand.chroma_cqt` with its default fold, differentiable.

    The magnitudes are the engine's; the fold into classes and the frames' normalisation are
    JAX operations, so the values equal the NumPy function's to single-precision rounding
    (not to the bit, as in ``velmorand.torch``). ``window``, ``threshold`` and hybrid
    transforms are not offered here: use the NumPy function for them. ``tuning`` defaults to
    0.0, where the NumPy function's default None estimates it: an estimate is no
    differentiable function of ``y``."""
    bpo = int(n_chroma) if bins_per_octave is None else int(bins_per_octave)
    if bpo % int(n_chroma):
        raise ValueError(f"n_chroma ({n_chroma}) must divide bins_per_octave ({bpo})")
    base = _checks._effective_fmin(fmin)
    n_bins = bpo * int(n_octaves)
    classes = _chroma._bin_classes(n_bins, bpo, int(n_chroma), base)
    basis = np.zeros((int(n_chroma), n_bins), np.float32)
    used = np.flatnonzero(classes >= 0)
    basis[classes[used], used] = 1
    M = cqt_magnitude(y, sr=sr, hop_length=hop_length, fmin=base, n_bins=n_bins, bins_per_octave=bpo,
                      tuning=tuning, n_jobs=n_jobs)  # fmt: skip
    chroma = jnp.einsum("kb,...bt->...kt", basis.astype(M.dtype), M)
    norm_value = _chroma._norm(norm)
    if norm_value is None:
        return chroma
    if np.isinf(norm_value):
        length = jnp.abs(chroma).max(axis=-2, keepdims=True)
    else:
        length = (jnp.abs(chroma) ** norm_value).sum(axis=-2, keepdims=True) ** (1.0 / norm_value)
    return chroma / jnp.where(length > 1e-20, length, 1)

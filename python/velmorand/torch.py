"""The constant-Q family as PyTorch operators on CPU tensors, with exact gradients.

``cqt``, ``vqt``, ``cqt_magnitude`` and ``hcqt`` take a float32 or float64 tensor of shape
``(..., n_samples)`` and return what the NumPy functions of the same names return, as tensors
(complex64/float32 for float32 input, complex128/float64 for float64 input, the numbers computed
in single precision either way). The forward pass is the engine's transform, bit for bit the
NumPy call's; the backward pass of the complex transform is the engine's exact adjoint, and
the magnitudes chain through it. Each is a ``torch.library`` custom operator with a fake
implementation, so it runs inside ``torch.compile`` graphs; under ``torch.no_grad()`` or
inference mode nothing is saved for a backward pass. ``CQT``, ``VQT``, ``ChromaCQT`` and
``HCQT`` check their analysis parameters once, in the constructor, and can be pickled into
DataLoader workers. ``torch.func`` transforms (``grad``, ``vmap``) are not supported: PyTorch
does not carry custom operators' gradients into them; use ``torch.autograd`` (batches need
no ``vmap``: every leading axis is a batch axis). Needs the extra velmorand[torch].

The engine runs on threads of its own, not PyTorch's. PyTorch's OpenMP threads spin on every
core for a while after each of its parallel operators (a ``clone()``, a ``sum()``), and an
engine call that follows at once shares the cores with them: on a 15-core machine a batch's
forward and backward passes took two to three times as long as with the spinning off.
``OMP_WAIT_POLICY=PASSIVE`` in the environment before torch is imported parks those threads
at once, at some cost to PyTorch's own short operators.

>>> import torch, velmorand.torch as vt                          # doctest: +SKIP
>>> y = torch.randn(8, 22050, requires_grad=True)               # doctest: +SKIP
>>> vt.cqt_magnitude(y).sum().backward()                         # doctest: +SKIP
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import torch

from . import _checks, _chroma, _harmonic, _request, _threads

__all__ = ["CQT", "ChromaCQT", "HCQT", "VQT", "chroma_cqt", "cqt", "cqt_magnitude", "hcqt", "vqt"]

_REQUESTS = _request._REQUESTS
_register = _request.register
_n_frames = _request.frame_count


def _check_signal(y: Any, name: str = "y") -> torch.Tensor:
    if not isinstance(y, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(y).__name__}")
    if y.device.type != "cpu":
        raise ValueError(
            f"{name} is on device '{y.device}', but velmorand computes on the CPU: pass "
            f"{name}.cpu() (and move the result back with .to('{y.device}'))"
        )
    if y.dtype not in (torch.float32, torch.float64):
        raise TypeError(f"{name} must be a float32 or float64 tensor, got {y.dtype}")
    if y.dim() < 1:
        raise ValueError(f"{name} must have at least one dimension (..., n_samples), got a scalar")
    return y


def _as_rows(x: torch.Tensor) -> np.ndarray:
    """x (..., n) as a C-contiguous float32 NumPy matrix: a view for contiguous float32 x."""
    rows = x.detach().reshape(-1, x.shape[-1])
    if rows.dtype != torch.float32:
        rows = rows.to(torch.float32)
    return rows.contiguous().numpy()


_COMPLEX = {torch.float32: torch.complex64, torch.float64: torch.complex128}


@torch.library.custom_op("velmorand::cqt", mutates_args=(), device_types="cpu")
def _cqt_op(y: torch.Tensor, key: int, magnitude: bool) -> torch.Tensor:
    request = _REQUESTS[key]
    rows = _as_rows(y)
    out = request.forward(rows, (rows.shape[0],), magnitude=magnitude, double=y.dtype == torch.float64)
    return torch.from_numpy(out).reshape(tuple(y.shape[:-1]) + out.shape[-2:])


@_cqt_op.register_fake
def _(y: torch.Tensor, key: int, magnitude: bool) -> torch.Tensor:
    n_bins = _REQUESTS[key].n_bins
    shape = tuple(y.shape[:-1]) + (n_bins, _n_frames(key, int(y.shape[-1])))
    return y.new_empty(shape, dtype=y.dtype if magnitude else _COMPLEX[y.dtype])


@torch.library.custom_op("velmorand::cqt_adjoint", mutates_args=(), device_types="cpu")
def _adjoint_op(c: torch.Tensor, key: int, n_samples: int) -> torch.Tensor:
    request = _REQUESTS[key]
    flat = c.detach().reshape((-1,) + tuple(c.shape[-2:])).numpy()
    out = request.adjoint(flat, n_samples)
    real = torch.float64 if c.dtype == torch.complex128 else torch.float32
    return torch.from_numpy(out).to(real).reshape(tuple(c.shape[:-2]) + (n_samples,))


@_adjoint_op.register_fake
def _(c: torch.Tensor, key: int, n_samples: int) -> torch.Tensor:
    real = torch.float64 if c.dtype == torch.complex128 else torch.float32
    return c.new_empty(tuple(c.shape[:-2]) + (n_samples,), dtype=real)


def _setup(ctx: Any, inputs: tuple, output: torch.Tensor) -> None:
    y, key, magnitude = inputs
    ctx.key = key
    ctx.magnitude = magnitude
    ctx.n_samples = int(y.shape[-1])
    # _apply takes a magnitude that needs a gradient through _magnitude_keeping_op; should this
    # operator meet one all the same, its backward pass recomputes the phases from y.
    if magnitude:
        ctx.save_for_backward(y)


def _backward(ctx: Any, grad: torch.Tensor) -> tuple:
    if ctx.magnitude:
        (y,) = ctx.saved_tensors
        _, C = _magnitude_keeping_op(y.detach(), ctx.key)
        return _modulus_vjp_op(grad, C, ctx.key, ctx.n_samples), None, None
    return _adjoint_op(grad.contiguous(), ctx.key, ctx.n_samples), None, None


_cqt_op.register_autograd(_backward, setup_context=_setup)


@torch.library.custom_op("velmorand::cqt_magnitude_keeping_complex", mutates_args=(), device_types="cpu")
def _magnitude_keeping_op(y: torch.Tensor, key: int) -> tuple[torch.Tensor, torch.Tensor]:
    """(|C|, C) of y from one engine pass: the magnitude bit for bit _cqt_op's, and the
    complex64 C it is the modulus of, which the magnitude's backward pass needs."""
    rows = _as_rows(y)
    C, M = _REQUESTS[key].forward_with_complex(rows, double=y.dtype == torch.float64)
    lead = tuple(y.shape[:-1])
    return torch.from_numpy(M).reshape(lead + M.shape[-2:]), torch.from_numpy(C).reshape(lead + C.shape[-2:])


@_magnitude_keeping_op.register_fake
def _(y: torch.Tensor, key: int) -> tuple[torch.Tensor, torch.Tensor]:
    shape = tuple(y.shape[:-1]) + (_REQUESTS[key].n_bins, _n_frames(key, int(y.shape[-1])))
    return y.new_empty(shape), y.new_empty(shape, dtype=torch.complex64)


def _keeping_setup(ctx: Any, inputs: tuple, output: tuple) -> None:
    y, key = inputs
    ctx.key = key
    ctx.n_samples = int(y.shape[-1])
    ctx.mark_non_differentiable(output[1])
    # C has no gradient: unmaterialised, its None costs nothing, where zeros would fill a
    # complex array of the magnitude's shape on every backward pass.
    ctx.set_materialize_grads(False)
    ctx.save_for_backward(output[1])


def _keeping_backward(ctx: Any, grad: torch.Tensor | None, _grad_c: Any) -> tuple:
    if grad is None:
        return None, None
    (C,) = ctx.saved_tensors
    return _modulus_vjp_op(grad, C, ctx.key, ctx.n_samples), None


_magnitude_keeping_op.register_autograd(_keeping_backward, setup_context=_keeping_setup)


@torch.library.custom_op("velmorand::cqt_magnitude_vjp", mutates_args=(), device_types="cpu")
def _modulus_vjp_op(grad: torch.Tensor, C: torch.Tensor, key: int, n_samples: int) -> torch.Tensor:
    """d|C| = Re(conj(C / |C|) dC), 0 where |C| is 0, through the adjoint in one engine call,
    which reads grad where it lies: the broadcast ones of a sum are never copied. Not
    differentiable again."""
    grid = tuple(C.shape[-2:])
    g = grad.detach().reshape((-1,) + grid).numpy()
    out = _REQUESTS[key].modulus_adjoint(C.detach().reshape((-1,) + grid).numpy(), g, n_samples)
    return torch.from_numpy(out).to(grad.dtype).reshape(tuple(C.shape[:-2]) + (n_samples,))


@_modulus_vjp_op.register_fake
def _(grad: torch.Tensor, C: torch.Tensor, key: int, n_samples: int) -> torch.Tensor:
    return grad.new_empty(tuple(C.shape[:-2]) + (n_samples,))


def _adjoint_setup(ctx: Any, inputs: tuple, output: torch.Tensor) -> None:
    ctx.key = inputs[1]


def _adjoint_backward(ctx: Any, grad: torch.Tensor) -> tuple:
    # The adjoint is real-linear; its own adjoint is the forward transform.
    return _cqt_op(grad.contiguous(), ctx.key, False), None, None


_adjoint_op.register_autograd(_adjoint_backward, setup_context=_adjoint_setup)


_SHARED_IN: list[int] = []  # the process id whose worker share is set


def _share_cores_in_worker() -> None:
    """In a DataLoader worker, once per process: this worker's share of the engine's threads.

    Every worker would otherwise take the whole machine (as many threads as processors), so
    ``num_workers`` workers would run that many times more threads than cores. PyTorch
    gives its own operators one thread in a worker; velmorand gives each worker
    ``get_num_threads() // num_workers`` (at least 1), which keeps the cores busy when the
    workers outnumber the batches in flight. A worker that wants another count calls
    :func:`velmorand.set_num_threads` after its first transform."""
    pid = os.getpid()
    if _SHARED_IN and _SHARED_IN[0] == pid:
        return
    info = torch.utils.data.get_worker_info()
    if info is None:
        return
    _SHARED_IN[:] = [pid]
    _threads.set_num_threads(max(1, _threads.get_num_threads() // max(1, info.num_workers)))


def _apply(y: torch.Tensor, key: int, magnitude: bool) -> torch.Tensor:
    y = _check_signal(y)
    if not torch.compiler.is_compiling():
        _share_cores_in_worker()
    if y.requires_grad and torch.is_grad_enabled() and not _REQUESTS[key].differentiable:
        raise ValueError(
            "gradients need pad_mode='constant': the engine's adjoint is that of the "
            "zero-padded transform; detach y or use pad_mode='constant'"
        )
    if magnitude and y.requires_grad and torch.is_grad_enabled():
        # The backward pass needs the phases: C is kept from this pass, complex64 of the
        # magnitude's shape (twice its float32 bytes) until the graph is freed.
        return _magnitude_keeping_op(y, key)[0]
    return _cqt_op(y, key, magnitude)


def _key(**params: Any) -> int:
    if params.get("tuning", 0.0) is None:
        raise ValueError("tuning=None (estimated from the signal) is not differentiable: pass a number")
    return _register(_request.resolve(**params))


def cqt(y: torch.Tensor, **params: Any) -> torch.Tensor:
    """Complex CQT of a tensor; the keyword parameters are :func:`velmorand.cqt`'s (but dtype).

    Returns complex64 (float32 ``y``) or complex128 (float64 ``y``) of shape
    ``(..., n_bins, n_frames)``. Differentiable in ``y`` with ``pad_mode='constant'``."""
    return _apply(y, _key(**params), False)


def vqt(y: torch.Tensor, *, gamma: float | None = None, **params: Any) -> torch.Tensor:
    """Complex VQT of a tensor; parameters as :func:`velmorand.vqt` (gamma None: ERB-based)."""
    return _apply(y, _key(gamma=gamma, erb_gamma=gamma is None, **params), False)


def cqt_magnitude(y: torch.Tensor, **params: Any) -> torch.Tensor:
    """``abs(cqt(y))`` as :func:`velmorand.cqt_magnitude` computes it; real tensor.

    Its gradient is ``Re(conj(C / |C|) dC)`` through the adjoint, 0 where ``|C|`` is 0. When
    ``y`` requires grad, the forward pass keeps the complex64 ``C`` it took the moduli of (8
    bytes a coefficient, twice a float32 magnitude's size) until the graph is freed, so that
    the backward pass need not transform ``y`` again; it is one engine call that weighs ``C``
    and applies the adjoint, reading the upstream gradient in place (the broadcast ones of a
    ``sum()`` are never copied)."""
    return _apply(y, _key(**params), True)


def hcqt(y: torch.Tensor, *, harmonics: Any = _harmonic.DEFAULT_HARMONICS, **params: Any) -> torch.Tensor:
    """Harmonic CQT of a tensor, ``(..., len(harmonics), n_bins, n_frames)``, as
    :func:`velmorand.hcqt`; differentiable, each harmonic through its own adjoint."""
    return HCQT(harmonics=harmonics, **params)(y)


class _Transform(torch.nn.Module):
    def __init__(self, magnitude: bool = False, **params: Any) -> None:
        super().__init__()
        self._key = _key(**params)
        self._request = _REQUESTS[self._key]
        self.magnitude = magnitude

    def __setstate__(self, state: dict) -> None:
        # Keys are this process's: a module unpickled elsewhere (a spawned DataLoader worker)
        # registers its request there.
        super().__setstate__(state)
        self._key = _register(self._request)

    def forward(self, y: torch.Tensor) -> torch.Tensor:
        return _apply(y, self._key, self.magnitude)


class CQT(_Transform):
    """``CQT(**params)(y)``: :func:`cqt` (``magnitude=True``: :func:`cqt_magnitude`) with the
    parameters checked once, here."""

    def __init__(self, *, magnitude: bool = False, **params: Any) -> None:
        super().__init__(magnitude, **params)


class VQT(_Transform):
    """``VQT(**params)(y)``: :func:`vqt` with the parameters checked once."""

    def __init__(self, *, magnitude: bool = False, gamma: float | None = None, **params: Any) -> None:
        super().__init__(magnitude, gamma=gamma, erb_gamma=gamma is None, **params)


class HCQT(torch.nn.Module):
    """``HCQT(harmonics=..., **params)(y)``: :func:`hcqt` with the harmonics' requests made once."""

    def __init__(self, *, harmonics: Any = _harmonic.DEFAULT_HARMONICS, magnitude: bool = False,
                 sr: Any = 22050, fmin: Any = None, n_bins: Any = None, bins_per_octave: Any = 12,
                 tuning: Any = 0.0, **params: Any) -> None:  # fmt: skip
        super().__init__()
        if tuning is None:
            raise ValueError("tuning=None (estimated from the signal) is not differentiable: pass a number")
        self.harmonics, requests = _harmonic.harmonic_requests(
            harmonics, sr=sr, fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave,
            tuning=tuning, **params,
        )  # fmt: skip
        self._requests = requests
        self._keys = [_register(r) for r in requests]
        self.magnitude = magnitude

    def __setstate__(self, state: dict) -> None:
        super().__setstate__(state)
        self._keys = [_register(r) for r in self._requests]

    def forward(self, y: torch.Tensor) -> torch.Tensor:
        parts = [_apply(y, key, self.magnitude) for key in self._keys]
        n_frames = min(p.shape[-1] for p in parts)
        return torch.stack([p[..., :n_frames] for p in parts], dim=-3)


def _torch_chroma(magnitude: torch.Tensor, classes: np.ndarray, n_chroma: int, norm: float | None) -> torch.Tensor:
    """The fold and the frames' normalisation of velmorand.chroma_cqt in torch operations, the
    differentiable twin of the NumPy computation (the same values to rounding)."""
    used = np.flatnonzero(classes >= 0)
    basis = torch.zeros((n_chroma, classes.size), dtype=magnitude.dtype)
    basis[torch.from_numpy(classes[used]), torch.from_numpy(used)] = 1
    chroma = torch.einsum("kb,...bt->...kt", basis, magnitude)
    if norm is None:
        return chroma
    if np.isinf(norm):
        length = chroma.abs().amax(dim=-2, keepdim=True)
    else:
        length = chroma.abs().pow(norm).sum(dim=-2, keepdim=True).pow(1.0 / norm)
    big = length > 1e-20
    return chroma / torch.where(big, length, torch.ones_like(length))


def _numpy_chroma(y: torch.Tensor, numpy_params: dict) -> torch.Tensor:
    rows = _as_rows(y)
    out = _chroma.chroma_cqt(y=rows, **numpy_params)
    result = torch.from_numpy(np.ascontiguousarray(out)).reshape(tuple(y.shape[:-1]) + out.shape[-2:])
    return result.to(y.dtype)


class _Chroma(torch.autograd.Function):
    # The forward pass is the NumPy chroma_cqt, bit for bit; the backward pass differentiates
    # its torch twin, whose magnitudes go back through the engine's adjoint.
    @staticmethod
    def forward(ctx: Any, y: torch.Tensor, numpy_params: dict, twin: Any) -> torch.Tensor:
        ctx.save_for_backward(y)
        ctx.twin = twin
        return _numpy_chroma(y, numpy_params)

    @staticmethod
    def backward(ctx: Any, grad: torch.Tensor) -> tuple:
        (y,) = ctx.saved_tensors
        with torch.enable_grad():
            leaf = y.detach().requires_grad_()
            (dy,) = torch.autograd.grad(ctx.twin(leaf), leaf, grad)
        return dy, None, None


class ChromaCQT(torch.nn.Module):
    """``ChromaCQT(**params)(y)``: :func:`velmorand.chroma_cqt` of a tensor, shape
    ``(..., n_chroma, n_frames)``, with the parameters checked once.

    The values are the NumPy function's bit for bit. Gradients flow to ``y`` through the
    magnitude's adjoint for the default fold (no ``window``, ``threshold=0``,
    ``cqt_mode='full'``, a numeric ``tuning``); other settings compute but refuse a ``y``
    that requires grad, saying why. ``tuning`` defaults to 0.0, where the NumPy function's
    default None estimates it: an estimate is no differentiable function of ``y``, so a
    model's features would move under it without a gradient saying so."""

    def __init__(self, *, sr: Any = 22050, hop_length: Any = 512, fmin: Any = None,
                 norm: Any = np.inf, threshold: Any = 0.0, tuning: Any = 0.0, n_chroma: Any = 12,
                 n_octaves: Any = 7, window: Any = None, bins_per_octave: Any = 36,
                 cqt_mode: str = "full", n_jobs: Any = None) -> None:  # fmt: skip
        super().__init__()
        self.numpy_params = dict(
            sr=sr, hop_length=hop_length, fmin=fmin, norm=norm, threshold=threshold,
            tuning=tuning, n_chroma=n_chroma, n_octaves=n_octaves, window=window,
            bins_per_octave=bins_per_octave, cqt_mode=cqt_mode, n_jobs=n_jobs,
        )  # fmt: skip
        # Checks every parameter now, as the NumPy function does, on a short silence.
        _chroma.chroma_cqt(y=np.zeros(16, np.float32), **self.numpy_params)
        reasons = []
        if window is not None:
            reasons.append("window")
        if threshold != 0:
            reasons.append("threshold")
        if cqt_mode != "full":
            reasons.append("cqt_mode='hybrid'")
        if tuning is None:
            reasons.append("tuning=None")
        self._not_differentiable = reasons
        if not reasons:
            bpo = n_chroma if bins_per_octave is None else int(bins_per_octave)
            base = _checks._effective_fmin(fmin)
            n_bins = bpo * int(n_octaves)
            classes = _chroma._bin_classes(n_bins, bpo, int(n_chroma), base)
            magnitude = CQT(magnitude=True, sr=sr, hop_length=hop_length, fmin=base,
                            n_bins=n_bins, bins_per_octave=bpo, tuning=tuning, n_jobs=n_jobs)  # fmt: skip
            norm_value = _chroma._norm(norm)
            self._twin = lambda t: _torch_chroma(magnitude(t), classes, int(n_chroma), norm_value)

    def forward(self, y: torch.Tensor) -> torch.Tensor:
        y = _check_signal(y)
        if y.requires_grad and torch.is_grad_enabled():
            if self._not_differentiable:
                raise ValueError(
                    "chroma_cqt is differentiable only with the default fold; "
                    f"{', '.join(self._not_differentiable)} is not: detach y or drop the option"
                )
            return _Chroma.apply(y, self.numpy_params, self._twin)
        return _numpy_chroma(y, self.numpy_params)


def chroma_cqt(y: Any = None, *, C: Any = None, **params: Any) -> torch.Tensor:
    """:func:`velmorand.chroma_cqt` of a tensor ``y``, differentiable as :class:`ChromaCQT` says.

    ``C=`` (precomputed magnitudes) is folded without gradients: a ``C`` that requires grad
    is refused, since the fold's gradient would not reach the transform; pass ``y`` instead."""
    if C is not None:
        if y is not None:
            raise ValueError("chroma_cqt needs exactly one of y and C")
        if isinstance(C, torch.Tensor) and C.requires_grad and torch.is_grad_enabled():
            raise ValueError(
                "chroma_cqt(C=...) is not differentiable: pass the signal as y to differentiate "
                "through the transform, or C.detach()"
            )
        magnitude = _check_signal(C, "C").detach().numpy()
        return torch.from_numpy(np.ascontiguousarray(_chroma.chroma_cqt(C=magnitude, **params)))
    return ChromaCQT(**params)(y)

"""The reference of the magnitude's gradient that the PyTorch and JAX operators are held to."""

from __future__ import annotations

import numpy as np

from velmorand import _request


def weighted_adjoint(params, rows, grad):
    """The magnitude's gradient as the NumPy weighting has always formed it: the engine's C and
    |C| of float32 rows, w = grad / |C| in float32 (0 where |C| is 0), C times w as a complex
    product, then the engine's adjoint."""
    request = _request.resolve(**params)
    lead = (rows.shape[0],)
    C = request.forward(rows, lead)
    mags = request.forward(rows, lead, magnitude=True)
    weight = np.zeros(C.shape, np.float32)
    np.divide(np.asarray(grad, dtype=np.float32).reshape(C.shape), mags, out=weight, where=mags > 0)
    C *= weight
    return request.adjoint(C, rows.shape[1])

"""Transforms of signals that arrive in blocks: live input, or files too long to hold.

Each ``process(block)`` returns the frames that the block completes and ``flush()`` the rest
once the signal has ended. The outputs, concatenated along the last axis, equal the whole
call (:func:`velmorand.cqt`, :func:`velmorand.cqt_magnitude`,
:func:`velmorand.chroma_cqt`) bit for bit, whatever the block sizes: the engine runs both on
one block pipeline. A stream holds only the history its filters need, so its memory does not
grow with the length of the signal."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._api import _check_below_nyquist, _check_int, _check_real, _check_sr, _effective_fmin

__all__ = ["CqtStream", "ChromaStream"]

# The engine's enumerations, in their declared order.
_WINDOWS = (
    "hann",
    "hamming",
    "blackman",
    "blackmanharris",
    "nuttall",
    "bartlett",
    "boxcar",
    "flattop",
    "kaiser",
    "tukey",
)
_PAD_MODES = ("constant", "edge", "reflect", "wrap")
_KINDS = ("complex", "magnitude")


def _window_code(window: Any) -> tuple[int, float]:
    if isinstance(window, str) and window in _WINDOWS[:8]:
        return _WINDOWS.index(window), 0.0
    if (
        isinstance(window, tuple)
        and len(window) == 2
        and window[0] in ("kaiser", "tukey")
        and isinstance(window[1], numbers.Real)
        and not isinstance(window[1], bool)
    ):
        return _WINDOWS.index(window[0]), _check_real(window[1], "window")
    raise ValueError(
        f"window must be one of {', '.join(_WINDOWS[:8])}, ('kaiser', beta) or "
        f"('tukey', alpha), got {window!r}"
    )


def _norm_code(norm: Any) -> float:
    if norm is None:
        return 0.0
    if isinstance(norm, numbers.Real) and not isinstance(norm, bool):
        value = float(norm)
        if value in (1.0, 2.0) or value == math.inf:
            return value
    raise ValueError(f"norm must be 1, 2, numpy.inf or None, got {norm!r}")


def _pad_code(pad_mode: Any) -> int:
    if pad_mode == "wrap":
        raise ValueError(
            "pad_mode='wrap' cannot stream: the first frames would read the end of the "
            "signal; use the whole call, or 'constant', 'edge' or 'reflect'"
        )
    if not isinstance(pad_mode, str) or pad_mode not in _PAD_MODES:
        raise ValueError(f"pad_mode must be 'constant', 'edge' or 'reflect', got {pad_mode!r}")
    return _PAD_MODES.index(pad_mode)


def _tuned_fmin(fmin: Any, tuning: Any, bins_per_octave: int) -> float:
    base = _effective_fmin(fmin)
    if tuning is None:
        raise ValueError(
            "tuning=None (estimate it) needs the whole signal; a stream takes a number of bins"
        )
    shift = _check_real(tuning, "tuning")
    return base if shift == 0.0 else base * 2.0 ** (shift / bins_per_octave)


def _as_block(block: Any) -> np.ndarray:
    """block as C-contiguous float32 samples, checked before the stream is touched."""
    array = block if isinstance(block, np.ndarray) else np.asarray(block)
    if array.dtype.kind not in "fiu":
        raise TypeError(
            f"block must hold real floating-point or integer samples, got dtype {array.dtype}"
        )
    if array.ndim != 1:
        raise ValueError(
            f"block must be one-dimensional (n_samples,), got shape {array.shape}"
        )
    with np.errstate(over="ignore"):
        samples = np.ascontiguousarray(array, dtype=np.float32)
    # The engine's scan of the bits: no mask the size of the block.
    if array.dtype.kind == "f" and not _core.all_finite(samples, threads=False):
        raise ValueError(
            "block must be finite: it holds NaN or infinite samples (after float32 conversion)"
        )
    return samples


class _Stream:
    _engine: Any
    _shown: tuple[str, ...] = ()

    def process(self, block: npt.ArrayLike) -> np.ndarray:
        """Pushes the next samples; returns the frames they complete, shape (rows, k), k >= 0.

        Raises
        ------
        TypeError
            If ``block`` does not hold real numbers.
        ValueError
            If ``block`` is not one-dimensional or holds NaN or infinity (the stream is left
            as it was), or the stream has been flushed.
        RuntimeError
            If another thread is using the stream at the same moment.
        """
        samples = _as_block(block)
        if self._engine.flushed:
            raise ValueError("process() after flush(): the stream has ended; make a new one")
        return self._engine.process(samples)

    def flush(self) -> np.ndarray:
        """Ends the signal; returns every frame not yet returned, shape (rows, k)."""
        if self._engine.flushed:
            raise ValueError("flush() twice: the stream has already ended")
        return self._engine.flush()

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._shown)
        return f"{type(self).__name__}({fields})"

    @property
    def latency(self) -> int:
        """Input samples needed past a frame's centre before the frame is complete.

        Frame ``t`` (centred on input sample ``t * hop_length``) is returned by the call that
        brings the input to more than ``t * hop_length + latency`` samples. With
        ``pad_mode='reflect'`` this counts the few extra samples that frame 0 waits for (its
        left edge mirrors samples past its end); later frames may come a little sooner.
        """
        return int(self._engine.latency)

    @property
    def samples_seen(self) -> int:
        """Input samples pushed so far."""
        return int(self._engine.samples_seen)

    @property
    def frames_returned(self) -> int:
        """Frames returned so far."""
        return int(self._engine.frames_returned)


class CqtStream(_Stream):
    """Constant-Q transform of a signal that arrives in blocks.

    Parameters are those of :func:`velmorand.cqt` (librosa's names and defaults), all
    keyword-only.

    Parameters
    ----------
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float or None, default None
        Centre frequency of bin 0 in Hz; None or a value not above 0 selects C1.
    n_bins : int, default 84
        Number of bins, the highest below ``sr / 2``.
    bins_per_octave : int, default 12
        Bins per octave.
    kind : {'complex', 'magnitude'}, default 'complex'
        ``'complex'`` returns complex64 frames as :func:`velmorand.cqt`, ``'magnitude'``
        float32 frames as :func:`velmorand.cqt_magnitude`.
    tuning : float, default 0.0
        Tuning offset in fractions of a bin: fmin becomes ``fmin * 2 ** (tuning /
        bins_per_octave)``. None (estimation) is refused: it needs the whole signal.
    filter_scale : float, default 1
        Factor on every filter length.
    norm : {1, 2, numpy.inf, None}, default 1
        Norm of each filter.
    sparsity : float, default 0.01
        Share of each filter's spectral magnitude that may be dropped, in [0, 1).
    window : str or tuple, default 'hann'
        Window of the filters.
    scale : bool, default True
        Scale each bin by the reciprocal square root of its filter length.
    gamma : float, default 0.0
        Bandwidth offset in Hz of a variable-Q transform; 0 is constant-Q.
    pad_mode : {'constant', 'edge', 'reflect'}, default 'constant'
        How each octave's frames see beyond the signal's ends (numpy.pad's modes). 'wrap'
        is refused: it would need the end of the signal before the first frame.

    Notes
    -----
    A stream is used by one thread at a time (a second thread entering it raises
    RuntimeError); distinct streams run in parallel on any threads, the engine releasing the
    interpreter lock. Memory stays bounded by the longest filter and the block size.

    Each call transforms the frames it completes straight away, eight frames to an FFT batch:
    blocks of at least eight hops fill the batches, while blocks of one hop cost several times
    as much per sample (still a small fraction of real time). ``latency`` says when each frame
    comes out.

    Examples
    --------
    >>> import numpy as np, velmorand
    >>> y = np.random.default_rng(0).standard_normal(22050 * 3).astype(np.float32)
    >>> stream = velmorand.CqtStream(sr=22050, kind='magnitude')
    >>> parts = [stream.process(b) for b in np.array_split(y, 7)] + [stream.flush()]
    >>> bool((np.concatenate(parts, axis=-1) == velmorand.cqt_magnitude(y, sr=22050)).all())
    True
    """

    def __init__(
        self,
        *,
        sr: float = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        kind: str = "complex",
        tuning: float | None = 0.0,
        filter_scale: float = 1,
        norm: float | None = 1,
        sparsity: float = 0.01,
        window: Any = "hann",
        scale: bool = True,
        gamma: float = 0.0,
        pad_mode: str = "constant",
    ) -> None:
        if not isinstance(kind, str) or kind not in _KINDS:
            raise ValueError(f"kind must be 'complex' or 'magnitude', got {kind!r}")
        rate = _check_sr(sr)
        hop = _check_int(hop_length, "hop_length", 1)
        n_bins = _check_int(n_bins, "n_bins", 2)
        bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
        base = _tuned_fmin(fmin, tuning, bins_per_octave)
        _check_below_nyquist(rate, base, n_bins, bins_per_octave)
        window_kind, window_param = _window_code(window)
        if not isinstance(scale, (bool, np.bool_)):
            raise TypeError(f"scale must be a bool, got {type(scale).__name__} {scale!r}")
        self.kind = kind
        self.sr, self.hop_length, self.n_bins = rate, hop, n_bins
        self.bins_per_octave, self.pad_mode = bins_per_octave, pad_mode
        self._shown = ("sr", "hop_length", "n_bins", "bins_per_octave", "kind", "pad_mode")
        self._engine = _core.CqtStreamEngine(
            sr=rate,
            hop=hop,
            fmin=base,
            n_bins=n_bins,
            bins_per_octave=bins_per_octave,
            filter_scale=_check_real(filter_scale, "filter_scale"),
            sparsity=_check_real(sparsity, "sparsity"),
            window=window_kind,
            window_param=window_param,
            norm=_norm_code(norm),
            scale=bool(scale),
            gamma=_check_real(gamma, "gamma"),
            pad_mode=_pad_code(pad_mode),
            kind=kind,
            n_chroma=1,
        )


class ChromaStream(_Stream):
    """CQT chromagram of a signal that arrives in blocks, as :func:`velmorand.chroma_cqt`.

    Parameters
    ----------
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float or None, default None
        Centre frequency of the lowest bin in Hz; None or a value not above 0 selects C1.
    n_chroma : int, default 12
        Number of pitch classes, between 1 and ``bins_per_octave``.
    n_octaves : int, default 7
        Octaves analysed.
    bins_per_octave : int, default 36
        Bins per octave of the underlying transform.
    tuning : float, default 0.0
        Tuning offset in fractions of a bin; None (estimation) is refused.
    norm : float, default numpy.inf
        Each frame is scaled so that its largest class is 1 (the only normalisation a
        stream offers).
    threshold : float, default 0.0
        Only 0 (no thresholding) is offered.

    Notes
    -----
    Frames are returned as :class:`CqtStream` returns them; one thread at a time per stream.
    """

    def __init__(
        self,
        *,
        sr: float = 22050,
        hop_length: int = 512,
        fmin: float | None = None,
        n_chroma: int = 12,
        n_octaves: int = 7,
        bins_per_octave: int = 36,
        tuning: float | None = 0.0,
        norm: float = math.inf,
        threshold: float = 0.0,
    ) -> None:
        rate = _check_sr(sr)
        hop = _check_int(hop_length, "hop_length", 1)
        n_chroma = _check_int(n_chroma, "n_chroma", 1)
        n_octaves = _check_int(n_octaves, "n_octaves", 1)
        bins_per_octave = _check_int(bins_per_octave, "bins_per_octave", 1)
        if n_chroma > bins_per_octave:
            raise ValueError(
                f"n_chroma ({n_chroma}) must not exceed bins_per_octave ({bins_per_octave})"
            )
        n_bins = bins_per_octave * n_octaves
        if n_bins < 2 or n_bins > 2**31 - 1:
            raise ValueError(
                f"bins_per_octave * n_octaves must lie between 2 and {2**31 - 1}, got {n_bins}"
            )
        if norm != math.inf:
            raise ValueError(f"norm must be numpy.inf in a chroma stream, got {norm!r}")
        if _check_real(threshold, "threshold") != 0.0:
            raise ValueError(f"threshold must be 0 in a chroma stream, got {threshold!r}")
        base = _tuned_fmin(fmin, tuning, bins_per_octave)
        _check_below_nyquist(rate, base, n_bins, bins_per_octave)
        self.sr, self.hop_length, self.n_chroma = rate, hop, n_chroma
        self.n_octaves, self.bins_per_octave = n_octaves, bins_per_octave
        self._shown = ("sr", "hop_length", "n_chroma", "n_octaves", "bins_per_octave")
        self._engine = _core.CqtStreamEngine(
            sr=rate,
            hop=hop,
            fmin=base,
            n_bins=n_bins,
            bins_per_octave=bins_per_octave,
            filter_scale=1.0,
            sparsity=0.01,
            window=0,
            window_param=0.0,
            norm=1.0,
            scale=True,
            gamma=0.0,
            pad_mode=0,
            kind="chroma",
            n_chroma=n_chroma,
        )

"""Transforms of signals that arrive in blocks: live input, or files too long to hold.

Each ``process(block)`` returns the frames that the block completes and ``flush()`` the rest
once the signal has ended. The outputs, concatenated along the last axis, equal the whole
call (:func:`velmorand.cqt`, :func:`velmorand.cqt_magnitude`,
:func:`velmorand.chroma_cqt`) bit for bit, whatever the block sizes: the engine runs both on
one block pipeline. A stream holds only the history its filters need, so its memory does not
grow with the length of the signal."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _chroma, _core, _request
from ._checks import (
    _PAD_MODES,
    _WINDOWS,
    _as_float32,
    _check_int,
    _check_pad_mode,
    _check_real,
    _check_sr,
    _effective_fmin,
)

__all__ = ["CqtStream", "ChromaStream"]

_KINDS = ("complex", "magnitude")
_FLOAT32 = np.dtype(np.float32)
_MAX_FRAME_GROUP = 4096  # the frames of a group wait in the stream


def _pad_code(pad_mode: Any) -> int:
    name = _check_pad_mode(pad_mode)
    if name == "wrap":
        raise ValueError(
            "pad_mode='wrap' cannot stream: the first frames would read the end of the "
            "signal; use the whole call, or 'constant', 'edge' or 'reflect'"
        )
    return _PAD_MODES.index(name)


# The engine's stream takes its arguments by position only, as all of _core (see
# _request.CQT_OPTIONS): these options by name, then kind, n_chroma, erb_gamma, freqs,
# bin_classes and frame_group.
_STREAM_OPTIONS = (
    "sr", "hop", "fmin", "n_bins", "bins_per_octave", "filter_scale", "sparsity", "window",
    "window_param", "norm", "scale", "gamma", "pad_mode",
)  # fmt: skip


def _open_engine(options: dict[str, Any], kind: str, n_chroma: int, frame_group: int) -> Any:
    return _core.CqtStreamEngine(
        *[options[name] for name in _STREAM_OPTIONS], kind, n_chroma,
        options.get("erb_gamma", False), options.get("freqs"), frame_group, _as_block,
    )


def _frame_group(frame_group: Any) -> int:
    group = _check_int(frame_group, "frame_group", 1)
    if group > _MAX_FRAME_GROUP:
        raise ValueError(f"frame_group must be at most {_MAX_FRAME_GROUP}, got {group}")
    return group


def _stream_tuning(tuning: Any) -> float:
    if tuning is None:
        raise ValueError(
            "tuning=None (estimate it) needs the whole signal; a stream takes a number of bins"
        )
    return _check_real(tuning, "tuning")


def _as_block(block: Any) -> np.ndarray:
    """block as C-contiguous float32 samples; the engine checks that they are finite before
    the stream is touched."""
    if type(block) is np.ndarray and block.dtype is _FLOAT32 and block.flags.c_contiguous:
        return block  # the usual block: nothing to convert (the engine checks its shape)
    array = block if isinstance(block, np.ndarray) else np.asarray(block)
    if array.dtype.kind not in "fiu":
        raise TypeError(
            f"block must hold real floating-point or integer samples, got dtype {array.dtype}"
        )
    if array.ndim != 1:
        raise ValueError(
            f"block must be one-dimensional (n_samples,), got shape {array.shape}"
        )
    # A double beyond float32's range becomes infinite here, and the engine refuses it.
    return _as_float32(array)


class _Stream:
    _engine: Any
    _shown: tuple[str, ...] = ()
    # The engine's frames are returned as they are: no widening, no folding in Python.
    _plain = False

    def _finish(self, frames: np.ndarray, final: bool, earlier: int) -> np.ndarray:
        """The engine's frames of one call as this stream returns them; ``earlier`` frames
        were returned before the call."""
        return frames

    def _bind_process(self) -> None:
        # A stream whose frames need no finishing in Python is called straight at the engine,
        # which converts other blocks with _as_block as this method does: an audio callback's
        # blocks make hundreds of calls a second, and a Python frame per call is a good part of
        # a short block's cost.
        if self._plain:
            self.process = self._engine.process  # type: ignore[method-assign]

    def process(self, block: npt.ArrayLike) -> np.ndarray:
        """Pushes the next samples; returns the frames they complete, shape (rows, k), k >= 0.

        Raises
        ------
        TypeError
            If ``block`` does not hold real numbers.
        ValueError
            If ``block`` is not one-dimensional or holds NaN or infinity (after conversion to
            float32; the stream is left as it was), or the stream has been flushed.
        RuntimeError
            If another thread is using the stream at the same moment, or an earlier call was
            interrupted.
        KeyboardInterrupt
            On Ctrl-C (SIGINT), within a fraction of a second even on a long block. The
            interrupted call's frames are lost, so the stream refuses every later
            ``process()`` and ``flush()`` with RuntimeError saying why; open a new one.
        """
        # The usual block (a float32 array) goes straight to the engine, which checks its shape
        # and copies one that is not contiguous: an audio callback's blocks make hundreds of
        # calls a second.
        if type(block) is np.ndarray and block.dtype is _FLOAT32:
            samples = block
        else:
            samples = _as_block(block)
        if self._plain:
            return self._engine.process(samples)
        earlier = self._engine.frames_returned
        return self._finish(self._engine.process(samples), False, earlier)

    def flush(self) -> np.ndarray:
        """Ends the signal; returns every frame not yet returned, shape (rows, k).

        Raises ValueError after an earlier flush and RuntimeError after an interrupted call,
        as :meth:`process` does."""
        earlier = self._engine.frames_returned
        return self._finish(self._engine.flush(), True, earlier)

    def _no_copy(self, *args: Any) -> Any:
        raise TypeError(
            f"a {type(self).__name__} cannot be copied or pickled: its state is the history of "
            "the signal pushed so far, held by the engine; open a new stream and push the same "
            "blocks to it"
        )

    __copy__ = __deepcopy__ = __reduce_ex__ = __reduce__ = _no_copy

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._shown)
        return f"{type(self).__name__}({fields})"

    @property
    def latency(self) -> int:
        """Input samples needed past a frame's centre before the frame is complete.

        Frame ``t`` (centred on input sample ``t * hop_length``) is returned by the call that
        brings the input to more than ``t * hop_length + latency`` samples; with
        ``frame_group=g``, exactly so for the first frame of each group, and ``t mod g`` hops
        sooner for the others. With ``pad_mode='reflect'`` this counts the few extra samples
        that frame 0 waits for (its left edge mirrors samples past its end); later frames may
        come a little sooner.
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
    """Constant- or variable-Q transform of a signal that arrives in blocks.

    The parameters are those of :func:`velmorand.cqt` and :func:`velmorand.vqt` (librosa's
    names), all keyword-only, checked by the same code with the same messages; the frames,
    concatenated, equal ``cqt``, ``vqt`` or ``cqt_magnitude`` of the whole signal with the
    same options bit for bit.

    Parameters
    ----------
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float, str or None, default None
        Centre frequency of bin 0 in Hz or a note name ('C1', 'A#3', 'C4+25'); None or a
        number not above 0 selects C1.
    n_bins : int or None, default 84
        Number of bins, the highest below ``sr / 2``; None takes as many as fit.
    bins_per_octave : int, default 12
        Bins per octave.
    kind : {'complex', 'magnitude'}, default 'complex'
        ``'complex'`` returns complex frames as :func:`velmorand.cqt`, ``'magnitude'``
        real frames as :func:`velmorand.cqt_magnitude`.
    intervals : 'equal' or array_like, default 'equal'
        Bins within each octave, as for :func:`velmorand.vqt`.
    gamma : float or None, default 0.0
        Bandwidth offset in Hz of a variable-Q transform; 0 is constant-Q (the default here,
        as for ``cqt``), None the ERB-based default of :func:`velmorand.vqt`.
    tuning : float, default 0.0
        Tuning offset in fractions of a bin: fmin becomes ``fmin * 2 ** (tuning /
        bins_per_octave)``. None (estimation) is refused: it needs the whole signal.
    filter_scale : float, default 1
        Factor on every filter length.
    norm : {1, 2, numpy.inf, None}, default 1
        Norm of each filter.
    sparsity : float, default 0.01
        Share of each filter's spectral magnitude that may be dropped, in [0, 1).
    window : str, tuple or float, default 'hann'
        Window of the filters, as for :func:`velmorand.cqt`.
    scale : bool, default True
        Scale each bin by the reciprocal square root of its filter length.
    pad_mode : {'constant', 'edge', 'reflect'}, default 'constant'
        How each octave's frames see beyond the signal's ends (numpy.pad's modes). 'wrap'
        is refused: it would need the end of the signal before the first frame.
    dtype : numpy dtype or None, default None
        As for :func:`velmorand.cqt`: single precision (None) or its double-precision
        widening.
    frame_group : int, default 1
        Frames are returned in whole groups of this many (frames ``g * m`` to ``g * m + g -
        1`` by the one call that completes the last of them; the rest by ``flush()``). 1
        returns each frame as soon as it is complete. 16 fills every FFT batch of the engine
        however short the blocks: blocks of one hop then cost about twice as much per sample as
        long ones instead of two and a third times, for up to 15 hops more latency (``latency``
        includes them). A velmorand
        addition: the values are the same whatever the group.

    Notes
    -----
    A stream is used by one thread at a time (a second thread entering it raises
    RuntimeError); distinct streams run in parallel on any threads, the engine releasing the
    interpreter lock. Memory stays bounded by the longest filter and the block size.

    Each call computes the frames it returns straight away, writing them into the array it
    returns, several frames to an FFT batch; the octaves whose filters are shorter than the
    longest may keep their last few frames (less than a batch) for the next call, whose output
    they are part of anyway. Blocks of at least sixteen hops fill the batches, while blocks of
    one hop cost about two and a third times as much per sample (still a small fraction of real
    time: each call has work of its own, and the slowest octave transforms its one new frame
    per call alone), unless ``frame_group=16`` holds the frames back to fill the batches
    (about twice the cost per sample). ``latency`` says when each frame comes out.

    An interrupt (Ctrl-C) stops a call within a fraction of a second; the call's frames are
    then lost, and the stream refuses every later call (see :meth:`process`). A stream cannot
    be copied or pickled.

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
        fmin: float | str | None = None,
        n_bins: int | None = 84,
        bins_per_octave: int = 12,
        kind: str = "complex",
        intervals: Any = "equal",
        gamma: float | None = 0.0,
        tuning: float | None = 0.0,
        filter_scale: float = 1,
        norm: float | None = 1,
        sparsity: float = 0.01,
        window: Any = "hann",
        scale: bool = True,
        pad_mode: str = "constant",
        dtype: Any = None,
        frame_group: int = 1,
    ) -> None:
        if not isinstance(kind, str) or kind not in _KINDS:
            raise ValueError(f"kind must be 'complex' or 'magnitude', got {kind!r}")
        # The checks of the whole call, in its order, so that a request fails alike in both.
        filters = _request.parse_filters(
            sr=sr, hop_length=hop_length, bins_per_octave=bins_per_octave, fmin=fmin,
            filter_scale=filter_scale, norm=norm, sparsity=sparsity, window=window, scale=scale,
            pad_mode=pad_mode, pad_check=_pad_code, dtype=dtype, complex_output=kind == "complex",
            gamma=gamma, intervals=intervals,
        )  # fmt: skip
        rate, hop, bins_per_octave = filters.sr, filters.hop, filters.bins_per_octave
        self._double = filters.double_precision
        fmin_, n, freqs = _request.place_bins(filters, _stream_tuning(tuning), n_bins)
        options = filters.engine_options(fmin_, max(n, 2), freqs, gamma is None)
        self.kind = kind
        # The engine's banks have two bins at least: one bin is the lower of two, as in the
        # whole call.
        self._plain = not self._double and n >= 2
        self.sr, self.hop_length, self.n_bins = rate, hop, n
        self.bins_per_octave, self.pad_mode = bins_per_octave, _PAD_MODES[filters.pad_mode]
        self._shown = ("sr", "hop_length", "n_bins", "bins_per_octave", "kind", "pad_mode")
        # The stream takes the window by the engine's code.
        options["window"] = _WINDOWS.index(options["window"])
        self._engine = _open_engine(options, kind, 1, _frame_group(frame_group))
        self._bind_process()

    def _finish(self, frames: np.ndarray, final: bool, earlier: int) -> np.ndarray:
        if frames.shape[0] != self.n_bins:
            frames = np.ascontiguousarray(frames[: self.n_bins])
        if not self._double:
            return frames
        # Widening single precision is exact: the whole call's double output is the same.
        return frames.astype(np.complex128 if self.kind == "complex" else np.float64)


class ChromaStream(_Stream):
    """CQT chromagram of a signal that arrives in blocks, as :func:`velmorand.chroma_cqt`.

    The parameters are chroma_cqt's, checked by the same code; the frames, concatenated,
    equal ``chroma_cqt`` of the whole signal with the same options bit for bit.

    Parameters
    ----------
    sr : float, default 22050
        Sample rate in Hz.
    hop_length : int, default 512
        Distance between frame centres in samples.
    fmin : float, str or None, default None
        Centre frequency of the lowest bin in Hz or a note name; None or a value not above 0
        selects C1.
    n_chroma : int, default 12
        Number of pitch classes; must divide ``bins_per_octave``.
    n_octaves : int, default 7
        Octaves analysed.
    bins_per_octave : int or None, default 36
        Bins per octave of the underlying transform; None matches ``n_chroma``.
    tuning : float, default 0.0
        Tuning offset in fractions of a bin, as for :func:`velmorand.chroma_cqt`. Unlike
        ``chroma_cqt``, whose default None estimates the tuning from the whole signal, a stream
        cannot estimate from a signal it has not yet seen and keeps 0.0; None is refused. To
        match ``chroma_cqt(y)``, pass the estimate of the same samples as ``tuning``.
    norm : float or None, default numpy.inf
        Per-frame normalisation, as for :func:`velmorand.chroma_cqt`: ``inf``, ``-inf``, 0, a
        positive ``p`` or None.
    threshold : float, default 0.0
        Classes below it are set to 0 before the normalisation.
    frame_group : int, default 1
        Frames returned in whole groups of this many, as for :class:`CqtStream`.

    Notes
    -----
    chroma_cqt's ``window`` (spreading bins over classes) and ``cqt_mode='hybrid'`` are not
    offered: the hybrid transform's pseudo bins come from one STFT whose frames a stream does
    not keep, and the spreading's matrix product is not summed in the same order for a few
    frames as for many, so a stream could not promise the whole call's bits.

    Frames are returned as :class:`CqtStream` returns them; one thread at a time per stream.
    """

    def __init__(
        self,
        *,
        sr: float = 22050,
        hop_length: int = 512,
        fmin: float | str | None = None,
        n_chroma: int = 12,
        n_octaves: int = 7,
        bins_per_octave: int | None = 36,
        tuning: float | None = 0.0,
        norm: float | None = math.inf,
        threshold: float = 0.0,
        frame_group: int = 1,
    ) -> None:
        # chroma_cqt's checks, in its order.
        rate = _check_sr(sr)
        n_chroma, bpo = _chroma._check_classes(n_chroma, bins_per_octave)
        self._norm = _chroma._norm(norm)
        self._threshold = _check_real(threshold, "threshold")
        tuning_ = _stream_tuning(tuning)
        base = _effective_fmin(fmin)
        hop, n_octaves, n_bins = _chroma._check_octaves(hop_length, n_octaves, bpo)
        tuned, octaves_up = _chroma._tuned_bank(rate, base, tuning_, n_bins, bpo)
        self.sr, self.hop_length, self.n_chroma = rate, hop, n_chroma
        self.n_octaves, self.bins_per_octave = n_octaves, bpo
        self._shown = ("sr", "hop_length", "n_chroma", "n_octaves", "bins_per_octave")
        # The engine folds and normalises the default chromagram itself, as the whole call's
        # compiled path does; every other request streams magnitudes that chroma_cqt's own
        # fold turns into classes of the nominal fmin.
        self._in_engine = self._norm == math.inf and self._threshold == 0.0 and octaves_up == 0.0
        self._plain = self._in_engine
        self._classes = _chroma._bin_classes(n_bins, bpo, n_chroma, base)
        options = dict(
            sr=rate, hop=hop, fmin=tuned, n_bins=n_bins, bins_per_octave=bpo, filter_scale=1.0,
            sparsity=0.01, window=0, window_param=0.0, norm=1.0, scale=True, gamma=0.0, pad_mode=0,
        )  # fmt: skip
        kind = "chroma" if self._in_engine else "magnitude"
        self._engine = _open_engine(options, kind, n_chroma if self._in_engine else 1, _frame_group(frame_group))
        self._bind_process()

    def _finish(self, frames: np.ndarray, final: bool, earlier: int) -> np.ndarray:
        if self._in_engine:
            return frames
        # A frame returned alone is alone in the whole call only when the signal has one frame.
        return _chroma._chromagram(frames, self._classes, self.n_chroma, None, self._threshold, self._norm,
                                   alone=final and earlier == 0)

# Types of the compiled module velmorand._core, for type checkers and editors: every function
# and class it registers, with the argument names and defaults its bindings declare. The
# package's modules check every argument before calling these; the stub says what the
# bindings themselves accept (NumPy arrays are converted to the dtype shown). Every argument is
# positional-only, as the bindings declare it (see bindings/core/core.h).

from collections.abc import Callable, Sequence
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt

_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex

# Transforms (bindings/core/transforms.cpp).
def cqt(
    y: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float = 1.0,
    sparsity: _Float = 0.01,
    gamma: _Float = 0.0,
    erb_gamma: bool = False,
    freqs: Sequence[_Float] | None = None,
    window: str = "hann",
    window_param: _Float = 0.0,
    norm: _Float = 1.0,
    scale: bool = True,
    pad_mode: str = "constant",
    magnitude: bool = False,
    double_precision: bool = False,
    check_finite: bool = False,
    /,
) -> np.ndarray: ...
def cqt_rows(
    y: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float = 1.0,
    sparsity: _Float = 0.01,
    gamma: _Float = 0.0,
    erb_gamma: bool = False,
    freqs: Sequence[_Float] | None = None,
    window: str = "hann",
    window_param: _Float = 0.0,
    norm: _Float = 1.0,
    scale: bool = True,
    pad_mode: str = "constant",
    magnitude: bool = False,
    double_precision: bool = False,
    check_finite: bool = False,
    /,
) -> np.ndarray: ...
def cqt_rows_and_magnitude(
    y: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    gamma: _Float,
    erb_gamma: bool,
    freqs: Sequence[_Float] | None,
    window: str,
    window_param: _Float,
    norm: _Float,
    scale: bool,
    pad_mode: str,
    double_precision: bool,
    check_finite: bool,
    /,
) -> tuple[npt.NDArray[np.complex64], np.ndarray]: ...
def cqt_shared_rows(
    y: npt.ArrayLike,
    fmins: Sequence[_Float],
    freqs: Sequence[Sequence[_Float] | None],
    sr: _Float,
    hop: _Int,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    gamma: _Float,
    erb_gamma: bool,
    window: str,
    window_param: _Float,
    norm: _Float,
    scale: bool,
    pad_mode: str,
    magnitude: bool,
    double_precision: bool,
    check_finite: bool,
    /,
) -> np.ndarray | list[np.ndarray]: ...
def narrow_to_float32(y: npt.ArrayLike, /) -> npt.NDArray[np.float32]: ...
def to_mono(frames: np.ndarray, scale: float, double: bool, /) -> np.ndarray: ...
def read_mono(
    calls: tuple[int, int, int, int, int, int],
    file: int,
    buffer: np.ndarray,
    count: int,
    seek_to: int,
    seekable: bool,
    scale: float,
    double: bool,
    into: np.ndarray | None,
    at: int,
    /,
) -> tuple[int, np.ndarray | None, int]: ...
def keep_frames(out: np.ndarray, filled: int, frames: np.ndarray, /) -> int: ...
WINDOW_NAMES: tuple[str, ...]
PAD_MODES: tuple[str, ...]
DEFAULT_FMIN: float
def check_below_nyquist(sr: _Float, fmin: _Float, n_bins: _Int, bins_per_octave: _Int, /) -> None: ...
def window(window: str, param: _Float, n: _Int, /) -> npt.NDArray[np.float64]: ...
def window_bandwidth(window: str, param: _Float, /) -> float: ...
def kernel_cache_size() -> int: ...
def kernel_cache_info() -> dict[str, int]: ...
def set_kernel_cache_budget(n_bytes: int, /) -> int: ...
def clear_kernel_cache() -> None: ...
def pool_thread_count() -> int: ...
def wake_threads(n_signals: _Int, n_samples: _Int, hop: _Int, /) -> None: ...
def all_finite(y: npt.ArrayLike, threads: bool = True, /) -> bool: ...

# The engine's threads and calls (bindings/core/runtime.cpp).
def simd_path() -> str: ...
def get_num_threads() -> int: ...
def get_thread_limit() -> int: ...
def set_thread_limit(n: object, /) -> int: ...
def get_thread_override() -> int: ...
def set_thread_override(n: object, /) -> int: ...
def cancel_calls_of_threads(threads: Sequence[_Int], /) -> int: ...

# Streams (bindings/core/streams.cpp).
class CqtStreamEngine:
    def __init__(
        self,
        sr: _Float,
        hop: _Int,
        fmin: _Float,
        n_bins: _Int,
        bins_per_octave: _Int,
        filter_scale: _Float,
        sparsity: _Float,
        window: _Int,
        window_param: _Float,
        norm: _Float,
        scale: bool,
        gamma: _Float,
        pad_mode: _Int,
        kind: str,
        n_chroma: _Int,
        erb_gamma: bool = False,
        freqs: Sequence[_Float] | None = None,
        frame_group: _Int = 1,
        convert: Callable[[Any], np.ndarray] | None = None,
        /,
    ) -> None: ...
    def process(self, block: npt.ArrayLike, /) -> np.ndarray: ...
    def flush(self, /) -> np.ndarray: ...
    @property
    def latency(self) -> int: ...
    @property
    def flushed(self) -> bool: ...
    @property
    def samples_seen(self) -> int: ...
    @property
    def frames_returned(self) -> int: ...

# Tuning and the approximate transforms (bindings/core/tuning.cpp).
def tuning_of_signals(
    signals: npt.ArrayLike,
    sr: _Float,
    n_fft: _Int,
    hop: _Int,
    center: bool,
    fmin: _Float,
    fmax: _Float,
    threshold: _Float,
    resolution: _Float,
    bins_per_octave: _Int,
    /,
) -> tuple[float, int]: ...
def tuning_of_spectrograms(
    spectrograms: npt.ArrayLike,
    sr: _Float,
    n_fft: _Int,
    fmin: _Float,
    fmax: _Float,
    threshold: _Float,
    resolution: _Float,
    bins_per_octave: _Int,
    /,
) -> tuple[float, int]: ...
def tuning_of_frequencies(freqs: npt.ArrayLike, resolution: _Float, bins_per_octave: _Int, /) -> tuple[float, int]: ...
def pseudo_cqt(
    y: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    scale: bool,
    pad_mode: _Int,
    window: _Int = 0,
    window_param: _Float = 0.0,
    norm: _Float = 1.0,
    /,
) -> npt.NDArray[np.float32]: ...
def hybrid_cqt(
    y: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    n_bins: _Int,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    scale: bool,
    pad_mode: _Int,
    window: _Int = 0,
    window_param: _Float = 0.0,
    norm: _Float = 1.0,
    /,
) -> npt.NDArray[np.float32]: ...
def hybrid_pseudo_bins(
    sr: _Float, hop: _Int, fmin: _Float, n_bins: _Int, bins_per_octave: _Int, filter_scale: _Float, /
) -> int: ...

# The inverse and phase recovery (bindings/core/inverse.cpp).
def icqt(
    C: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    window: str,
    window_param: _Float,
    norm: _Float,
    scale: bool,
    gamma: _Float,
    n_samples: _Int,
    n_iter: _Int,
    tol: _Float,
    /,
) -> tuple[npt.NDArray[np.float32], int]: ...
def griffinlim_cqt(
    magnitude: npt.ArrayLike,
    init: npt.ArrayLike,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    window: str,
    window_param: _Float,
    norm: _Float,
    scale: bool,
    gamma: _Float,
    n_samples: _Int,
    n_iter: _Int,
    momentum: _Float,
    steps_per_iter: _Int,
    final_steps: _Int,
    /,
) -> npt.NDArray[np.float32]: ...

# The transform's adjoint, for gradients (bindings/core/adjoint.cpp).
def cqt_adjoint(
    C: npt.ArrayLike,
    n_samples: _Int,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    bins_per_octave: _Int,
    filter_scale: _Float = 1.0,
    sparsity: _Float = 0.01,
    gamma: _Float = 0.0,
    erb_gamma: bool = False,
    freqs: Sequence[_Float] | None = None,
    window: str = "hann",
    window_param: _Float = 0.0,
    norm: _Float = 1.0,
    scale: bool = True,
    /,
) -> npt.NDArray[np.float32]: ...
def cqt_modulus_adjoint(
    C: npt.ArrayLike,
    grad: np.ndarray,
    n_samples: _Int,
    sr: _Float,
    hop: _Int,
    fmin: _Float,
    bins_per_octave: _Int,
    filter_scale: _Float,
    sparsity: _Float,
    gamma: _Float,
    erb_gamma: bool,
    freqs: Sequence[_Float] | None,
    window: str,
    window_param: _Float,
    norm: _Float,
    scale: bool,
    /,
) -> npt.NDArray[np.float32]: ...

"""velmorand: fast, reproducible constant-Q transforms and CQT chromagrams.

The numbers come from the compiled engine (``_velmorand``, and ``velmorand._core`` for the
transforms with every analysis option: ``cqt``, ``vqt``, ``cqt_magnitude``); this package adds
keyword defaults, argument checks, batches of signals spread over threads, audio file reading, the
``velmorand`` command line and plots (``velmorand.plot``, needs the extra velmorand[plot]).

>>> import velmorand
>>> y, sr = velmorand.load("song.flac")            # doctest: +SKIP
>>> chroma = velmorand.chroma_cqt(y, sr=sr)         # doctest: +SKIP
"""

from ._api import DEFAULT_FMIN, cqt, cqt_magnitude, vqt
from ._pitch import (
    PITCH_CLASSES,
    cqt_frequencies,
    frames_to_time,
    hz_to_midi,
    hz_to_note,
    interval_frequencies,
    midi_to_hz,
    midi_to_note,
    note_to_hz,
    note_to_midi,
    plimit_intervals,
    pythagorean_intervals,
)
from ._approx import hybrid_cqt, pseudo_cqt
from ._audio import AudioFileError, load
from ._chroma import chroma_cens, chroma_cqt, chroma_vqt
from ._harmonic import hcqt
from ._stream import ChromaStream, CqtStream
from ._threads import get_num_threads, set_num_threads
from ._kernel_cache import clear_kernel_cache, kernel_cache_info, set_kernel_cache_budget
from ._tuning import estimate_tuning, pitch_tuning
from ._inverse import griffinlim_cqt, icqt
from ._version import __version__
from ._versions import show_versions

__all__ = [
    "DEFAULT_FMIN",
    "PITCH_CLASSES",
    "AudioFileError",
    "ChromaStream",
    "CqtStream",
    "__version__",
    "chroma_cens",
    "chroma_cqt",
    "chroma_vqt",
    "clear_kernel_cache",
    "cqt",
    "cqt_frequencies",
    "cqt_magnitude",
    "estimate_tuning",
    "frames_to_time",
    "get_num_threads",
    "hybrid_cqt",
    "hz_to_midi",
    "hz_to_note",
    "interval_frequencies",
    "kernel_cache_info",
    "griffinlim_cqt",
    "hcqt",
    "icqt",
    "load",
    "midi_to_hz",
    "midi_to_note",
    "note_to_hz",
    "note_to_midi",
    "pitch_tuning",
    "plimit_intervals",
    "pseudo_cqt",
    "pythagorean_intervals",
    "set_kernel_cache_budget",
    "set_num_threads",
    "show_versions",
    "vqt",
]

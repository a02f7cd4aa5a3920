"""velmorand: fast, reproducible constant-Q transforms and CQT chromagrams.

The numbers come from the compiled engine ``_velmorand``; this package adds keyword
defaults, argument checks, batches of signals spread over threads, audio file reading, the
``velmorand`` command line and plots (``velmorand.plot``, needs the extra velmorand[plot]).

>>> import velmorand
>>> y, sr = velmorand.load("song.flac")            # doctest: +SKIP
>>> chroma = velmorand.chroma_cqt(y, sr=sr)         # doctest: +SKIP
"""

from ._api import (
    DEFAULT_FMIN,
    PITCH_CLASSES,
    chroma_cqt,
    cqt,
    cqt_frequencies,
    cqt_magnitude,
    frames_to_time,
)
from ._audio import AudioFileError, load
from ._inverse import griffinlim_cqt, icqt
from ._version import __version__

__all__ = [
    "DEFAULT_FMIN",
    "PITCH_CLASSES",
    "AudioFileError",
    "__version__",
    "chroma_cqt",
    "cqt",
    "cqt_frequencies",
    "cqt_magnitude",
    "frames_to_time",
    "griffinlim_cqt",
    "icqt",
    "load",
]

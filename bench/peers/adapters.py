"""How each library benchmarked against velmorand is called, velmorand included.

Every library is driven through the same worker (worker.py) so that all of them are timed by the
same loop. Each adapter turns one analysis setting into a function of the signal alone that
returns what velmorand returns for it: the CQT magnitude (84 bins, 12 per octave, from C1) or
the 12-class chromagram of 7 octaves at 36 bins per octave. Anything that has to be built
once per setting (a torch layer, an audioFlux object) is built by `make_*`, which is part of the
first call and not of later ones. Peers are black boxes used through their public APIs only.

Must run under Python 3.11 (the peers' environment) as well as 3.13 (velmorand's).
"""

from __future__ import annotations

import importlib
import re
from dataclasses import dataclass
from typing import Callable

import numpy as np

C1_HZ = 32.70319566257483
CQT_BINS = 84
CQT_BINS_PER_OCTAVE = 12
CHROMA_BINS_PER_OCTAVE = 36
CHROMA_OCTAVES = 7
CHROMA_CLASSES = 12

Transform = Callable[[np.ndarray], np.ndarray]


@dataclass(frozen=True)
class Library:
    name: str
    # What exactly is timed, printed under the tables.
    timed: str
    version: Callable[[], str]
    # Each takes (sr, hop) and returns the transform, or is None where the library has no
    # counterpart that fits.
    make_cqt: Callable[[int, int], Transform] | None
    make_chroma: Callable[[int, int], Transform] | None
    why_no_chroma: str = ""


def _distribution_version(distribution: str, module: str) -> str:
    importlib.import_module(module)
    from importlib.metadata import version

    return version(distribution)


# velmorand, through its compiled module: the user API adds only argument checks on top.


def _velmorand_cqt(sr: int, hop: int) -> Transform:
    import _velmorand

    return lambda y: _velmorand.cqt_magnitude(y, sr, hop, C1_HZ, CQT_BINS, CQT_BINS_PER_OCTAVE)


def _velmorand_chroma(sr: int, hop: int) -> Transform:
    import _velmorand

    return lambda y: _velmorand.chroma_cqt(
        y, sr, hop, CHROMA_BINS_PER_OCTAVE, CHROMA_OCTAVES, CHROMA_CLASSES, C1_HZ
    )


# librosa: cqt returns complex, so its magnitude is np.abs of it (timed together).


def _librosa_cqt(sr: int, hop: int) -> Transform:
    import librosa

    def transform(y: np.ndarray) -> np.ndarray:
        return np.abs(
            librosa.cqt(
                y,
                sr=sr,
                hop_length=hop,
                fmin=C1_HZ,
                n_bins=CQT_BINS,
                bins_per_octave=CQT_BINS_PER_OCTAVE,
                tuning=0.0,
                res_type="soxr_hq",
            )
        )

    return transform


def _librosa_chroma(sr: int, hop: int) -> Transform:
    import librosa

    def transform(y: np.ndarray) -> np.ndarray:
        return librosa.feature.chroma_cqt(
            y=y,
            sr=sr,
            hop_length=hop,
            fmin=C1_HZ,
            tuning=0,
            n_chroma=CHROMA_CLASSES,
            n_octaves=CHROMA_OCTAVES,
            bins_per_octave=CHROMA_BINS_PER_OCTAVE,
        )

    return transform


# nnAudio on the CPU: its default CQT class (CQT1992v2, one long-kernel convolution) and its
# multirate CQT2010v2, both asked for the magnitude, without autograd.


def _nnaudio_cqt(class_name: str) -> Callable[[int, int], Transform]:
    def make(sr: int, hop: int) -> Transform:
        import torch
        import nnAudio.features as features

        layer = getattr(features, class_name)(
            sr=sr,
            hop_length=hop,
            fmin=C1_HZ,
            n_bins=CQT_BINS,
            bins_per_octave=CQT_BINS_PER_OCTAVE,
            output_format="Magnitude",
            verbose=False,
        )

        def transform(y: np.ndarray) -> np.ndarray:
            with torch.inference_mode():
                return layer(torch.from_numpy(y)).numpy()[0]

        return transform

    return make


def _torch_version() -> str:
    import torch

    return (
        f"{_distribution_version('nnAudio', 'nnAudio')} "
        f"(torch {torch.__version__}, {torch.get_num_threads()} threads)"
    )


# audioFlux: one CQT object per setting; its cqt returns complex, so the magnitude is np.abs.


def _audioflux_cqt(sr: int, hop: int) -> Transform:
    import audioflux

    cqt = audioflux.CQT(
        num=CQT_BINS,
        samplate=sr,
        low_fre=C1_HZ,
        bin_per_octave=CQT_BINS_PER_OCTAVE,
        slide_length=hop,
    )
    return lambda y: np.abs(cqt.cqt(y))


def _audioflux_chroma(sr: int, hop: int) -> Transform:
    import audioflux

    def make_object():
        return audioflux.CQT(
            num=CHROMA_BINS_PER_OCTAVE * CHROMA_OCTAVES,
            samplate=sr,
            low_fre=C1_HZ,
            bin_per_octave=CHROMA_BINS_PER_OCTAVE,
            slide_length=hop,
        )

    # One object's chroma step aborts the process (free(): invalid size) when it is given more
    # frames than at its first use, so each signal length gets an object of its own.
    by_length = {}

    def transform(y: np.ndarray) -> np.ndarray:
        if y.shape[-1] not in by_length:
            by_length[y.shape[-1]] = make_object()
        cqt = by_length[y.shape[-1]]
        return cqt.chroma(cqt.cqt(y), chroma_num=CHROMA_CLASSES)

    return transform


# essentia: SpectrumCQ is a one-frame transform, so it is run over centred frames of the
# length it demands (it names that length when given any other).


def _essentia_frame_size(transform: Callable[[np.ndarray], np.ndarray]) -> int:
    try:
        transform(np.zeros(2, dtype=np.float32))
    except Exception as error:  # essentia raises a plain RuntimeError naming the size
        match = re.search(r"must be equal to: (\d+)", str(error))
        if match:
            return int(match.group(1))
        raise
    return 2


def _essentia_cqt(sr: int, hop: int) -> Transform:
    import essentia

    essentia.log.infoActive = False
    import essentia.standard as es

    spectrum = es.SpectrumCQ(
        sampleRate=sr,
        numberBins=CQT_BINS,
        binsPerOctave=CQT_BINS_PER_OCTAVE,
        minFrequency=C1_HZ,
    )
    frame_size = _essentia_frame_size(spectrum)

    def transform(y: np.ndarray) -> np.ndarray:
        frames = es.FrameGenerator(y, frameSize=frame_size, hopSize=hop, startFromZero=False)
        return np.stack([spectrum(frame) for frame in frames], axis=1)

    return transform


def _essentia_version() -> str:
    import essentia

    essentia.log.infoActive = False
    return _distribution_version("essentia", "essentia")


LIBRARIES = {
    library.name: library
    for library in (
        Library(
            name="velmorand",
            timed="_velmorand.cqt_magnitude / _velmorand.chroma_cqt",
            version=lambda: _distribution_version("velmorand", "_velmorand"),
            make_cqt=_velmorand_cqt,
            make_chroma=_velmorand_chroma,
        ),
        Library(
            name="librosa",
            timed="np.abs(librosa.cqt(..., tuning=0, res_type='soxr_hq')) (cqt is complex); "
            "librosa.feature.chroma_cqt(..., tuning=0)",
            version=lambda: _distribution_version("librosa", "librosa"),
            make_cqt=_librosa_cqt,
            make_chroma=_librosa_chroma,
        ),
        Library(
            name="nnAudio-1992",
            timed="nnAudio.features.CQT1992v2 (its default CQT), magnitude, CPU, inference mode",
            version=_torch_version,
            make_cqt=_nnaudio_cqt("CQT1992v2"),
            make_chroma=None,
            why_no_chroma="nnAudio has no chromagram",
        ),
        Library(
            name="nnAudio-2010",
            timed="nnAudio.features.CQT2010v2 (multirate), magnitude, CPU, inference mode",
            version=_torch_version,
            make_cqt=_nnaudio_cqt("CQT2010v2"),
            make_chroma=None,
            why_no_chroma="nnAudio has no chromagram",
        ),
        Library(
            name="audioFlux",
            timed="np.abs(audioflux.CQT(...).cqt(y)) (complex); CQT(...).chroma(cqt(y), 12)",
            version=lambda: _distribution_version("audioflux", "audioflux"),
            make_cqt=_audioflux_cqt,
            make_chroma=_audioflux_chroma,
        ),
        Library(
            name="essentia",
            timed="essentia.standard.SpectrumCQ over FrameGenerator frames (hop, centred)",
            version=_essentia_version,
            make_cqt=_essentia_cqt,
            make_chroma=None,
            why_no_chroma="its Chromagram folds into bins_per_octave classes, not 12",
        ),
    )
}

PEER_NAMES = [name for name in LIBRARIES if name != "velmorand"]
# The peers that run under the torch environment's Python (bench/peers/requirements-torch.txt).
TORCH_PEERS = ("nnAudio-1992", "nnAudio-2010")

# The pip distribution behind each library, for matching install failures to peers.
DISTRIBUTIONS = {
    "velmorand": ["velmorand"],
    "librosa": ["librosa"],
    "nnAudio-1992": ["nnAudio", "torch"],
    "nnAudio-2010": ["nnAudio", "torch"],
    "audioFlux": ["audioflux"],
    "essentia": ["essentia"],
}

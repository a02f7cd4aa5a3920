# Type stub of the compiled module _velmorand. Every signature is the one its function's
# __doc__ states; the tests compare the two.
import typing

import numpy
import numpy.typing

def chroma_cqt(
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    sr: typing.SupportsFloat | typing.SupportsIndex,
    hop: typing.SupportsInt | typing.SupportsIndex,
    bins_per_octave: typing.SupportsInt | typing.SupportsIndex,
    n_octaves: typing.SupportsInt | typing.SupportsIndex,
    n_chroma: typing.SupportsInt | typing.SupportsIndex,
    fmin: typing.SupportsFloat | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float32]: ...
def cqt_magnitude(
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    sr: typing.SupportsFloat | typing.SupportsIndex,
    hop: typing.SupportsInt | typing.SupportsIndex,
    fmin: typing.SupportsFloat | typing.SupportsIndex,
    n_bins: typing.SupportsInt | typing.SupportsIndex,
    bins_per_octave: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float32]: ...
def cqt_complex(
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    sr: typing.SupportsFloat | typing.SupportsIndex,
    hop: typing.SupportsInt | typing.SupportsIndex,
    fmin: typing.SupportsFloat | typing.SupportsIndex,
    n_bins: typing.SupportsInt | typing.SupportsIndex,
    bins_per_octave: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.complex64]: ...

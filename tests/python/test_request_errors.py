"""Every entry point that reads a transform request reads it through one parse: the same bad
parameter raises the same error, type and message, from each of them, and of two bad
parameters each of them names the one that the parse reads first."""

import itertools
import math

import numpy as np
import pytest

import velmorand
from velmorand import _request

Y = np.zeros(4096, np.float32)

# What every entry point takes; each entry below adds its own.
SHARED = {"sr", "hop_length", "fmin", "bins_per_octave", "tuning", "filter_scale", "norm", "sparsity", "window",
          "scale", "dtype", "n_bins"}
NO_SUCH_DTYPE = "no such type"


def _forward(function, *extra):
    return (lambda kw: function(Y, **kw)), SHARED | set(extra)


def _stream(kind):
    def call(kw):
        velmorand.CqtStream(kind=kind, **kw)

    return call, SHARED | {"pad_mode", "gamma", "intervals"}


def _inverse(function, magnitude, *extra):
    # The inverses read n_bins from C's shape, so only a count that is a shape reaches them.
    def call(kw):
        kw = dict(kw)
        n_bins = kw.pop("n_bins", 84)
        C = np.zeros((n_bins, 4), np.float32 if magnitude else np.complex64)
        return function(C, n_iter=1, **kw)

    return call, SHARED | {"res_type"} | set(extra)


def _resolve(kw):
    _request.resolve(**kw)


def _hcqt(kw):
    # One harmonic, so that the defaults fit below the Nyquist frequency.
    velmorand.hcqt(Y, harmonics=(1,), **kw)


ENTRY_POINTS = {
    "cqt": _forward(velmorand.cqt, "pad_mode", "res_type", "n_jobs"),
    "vqt": _forward(velmorand.vqt, "pad_mode", "res_type", "n_jobs", "gamma", "intervals"),
    "cqt_magnitude": _forward(velmorand.cqt_magnitude, "pad_mode", "res_type", "n_jobs"),
    "pseudo_cqt": _forward(velmorand.pseudo_cqt, "pad_mode", "n_jobs"),
    "hybrid_cqt": _forward(velmorand.hybrid_cqt, "pad_mode", "res_type", "n_jobs"),
    "CqtStream": _stream("complex"),
    "CqtStream magnitude": _stream("magnitude"),
    "icqt": _inverse(velmorand.icqt, False),
    "griffinlim_cqt": _inverse(velmorand.griffinlim_cqt, True, "pad_mode"),
    "hcqt": (_hcqt, SHARED | {"pad_mode", "res_type", "n_jobs"}),
    # The request of hcqt and the PyTorch and JAX operators; it has no output type of its own.
    "resolve": (_resolve, (SHARED - {"dtype"}) | {"pad_mode", "res_type", "n_jobs", "gamma", "intervals"}),
}
INVERSES = {"icqt", "griffinlim_cqt"}
MAGNITUDES = {"cqt_magnitude", "pseudo_cqt", "hybrid_cqt", "CqtStream magnitude"}


def _takes(entry, name, value):
    if name not in ENTRY_POINTS[entry][1]:
        return False
    if name == "n_bins" and entry in INVERSES:
        return isinstance(value, int) and value >= 2
    if name == "n_bins" and entry == "hcqt":
        # Every harmonic has the same bins, two at least, and its own Nyquist message that
        # names the harmonic.
        return isinstance(value, int) and 2 <= value <= 100
    if name == "n_bins" and entry == "resolve":
        # The operators take the engine's bank as it is, of two bins at least: 1 is theirs to
        # refuse, and so is the least count a message names.
        return not (isinstance(value, int) and value < 2)
    if name == "dtype" and value != NO_SUCH_DTYPE:
        # A type is wrong for one kind of output only; a name of no type is wrong for all.
        return entry in MAGNITUDES
    return True


# One bad value of each parameter, in the order in which the parse reads them: where two are
# bad, the earlier one is named. "n_bins=200" is a bank that reaches the Nyquist frequency,
# found only once every other value is known.
ORDERED = [
    ("sr", -1.0),
    ("hop_length", 0),
    ("bins_per_octave", 0),
    ("fmin", 0.0),
    ("filter_scale", 0),
    ("norm", 3),
    ("sparsity", 1.0),
    ("window", "triangle"),
    ("scale", 1),
    ("pad_mode", "symmetric"),
    ("res_type", "soxr_best"),
    ("dtype", NO_SUCH_DTYPE),
    ("gamma", -1.0),
    ("intervals", "ji11"),
    ("n_jobs", 0),
    ("tuning", "sharp"),
    ("n_bins", 0),
    ("n_bins", 200),
]

# More bad values, each read on its own.
MORE = [
    ("sr", "22050"),
    ("sr", math.nan),
    ("hop_length", 1.5),
    ("hop_length", 2**31),
    ("bins_per_octave", 12.0),
    ("bins_per_octave", True),
    ("fmin", "H2"),
    ("fmin", -32.7),
    ("fmin", "C999999999"),
    ("filter_scale", math.inf),
    ("filter_scale", "1"),
    ("norm", 0),
    ("norm", -1),
    ("norm", -math.inf),
    ("norm", "l2"),
    ("sparsity", -0.1),
    ("sparsity", None),
    ("window", "kaiser"),
    ("window", ("kaiser", -1.0)),
    ("window", ("tukey", 1.5)),
    ("window", ("hann", 3)),
    ("window", ("kaiser",)),
    ("window", np.hanning),
    ("window", True),
    ("scale", "yes"),
    ("pad_mode", 0),
    ("res_type", 3),
    ("dtype", np.int16),
    ("dtype", "U4"),
    ("gamma", "erb"),
    ("intervals", [1.0, 2.5]),
    ("n_jobs", 1.0),
    ("tuning", math.inf),
    ("tuning", math.nan),
    ("tuning", 1e6),
    ("tuning", -1e6),
    ("tuning", True),
    ("n_bins", 2.5),
    ("n_bins", "84"),
    ("n_bins", 20000),
]


def _error(entry, kwargs):
    call, _ = ENTRY_POINTS[entry]
    try:
        call(kwargs)
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    return None


def _errors(kwargs):
    """{entry: (type, message)} of every entry point that takes all of kwargs."""
    return {entry: _error(entry, kwargs) for entry in ENTRY_POINTS
            if all(_takes(entry, k, v) for k, v in kwargs.items())}


@pytest.mark.parametrize(("name", "value"), ORDERED + MORE, ids=lambda v: repr(v))
def test_a_bad_parameter_fails_alike_everywhere(name, value):
    errors = _errors({name: value})
    assert len(errors) >= 2, errors
    assert None not in errors.values(), errors
    assert len(set(errors.values())) == 1, errors
    message = next(iter(errors.values()))[1]
    assert ("Nyquist" if (name, value) in (("n_bins", 200), ("n_bins", 20000)) else name) in message


PAIRS = [(a, b) for a, b in itertools.combinations(ORDERED, 2) if a[0] != b[0]]


@pytest.mark.parametrize(("first", "second"), PAIRS, ids=lambda v: f"{v[0]}={v[1]!r}")
def test_of_two_bad_parameters_the_one_read_first_is_named(first, second):
    alone = _errors(dict([first]))
    both = _errors(dict([first, second]))
    assert both, (first, second)
    for entry, error in both.items():
        assert error == alone[entry], (entry, error, alone[entry])


def test_the_defaults_are_a_sound_request_everywhere():
    # Without it, every table above could pass on entry points that refuse everything.
    for entry in ENTRY_POINTS:
        assert _error(entry, {}) is None, entry

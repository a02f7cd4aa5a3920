"""The type stub of velmorand._core against the compiled module: the same functions, classes and
members, and (where mypy is installed) the same signatures, as mypy's stubtest checks them. And
the module's own signatures: every argument positional-only, a keyword call refused, and the
package's calls passing their options in the order the bindings declare."""

import ast
import importlib.util
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import velmorand
from velmorand import _approx, _core, _inverse, _request, _stream

STUB = pathlib.Path(velmorand.__file__).with_name("_core.pyi")


def _public(names):
    return {n for n in names if not n.startswith("_")}


def _stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def test_the_stub_is_installed_with_the_package():
    assert STUB.is_file()


def test_the_stub_names_what_the_module_registers():
    tree = _stub_tree()
    stub = _public(
        [node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))]
        + [node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)]
    )
    assert stub == _public(dir(_core))


def test_the_stub_classes_have_the_module_classes_members():
    for node in _stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        runtime = getattr(_core, node.name)
        members = _public(m.name for m in node.body if isinstance(m, ast.FunctionDef))
        assert members == _public(vars(runtime)), node.name


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
def test_stubtest_finds_the_signatures_equal(tmp_path):
    # pybind11 classes have their own metaclass, which a stub cannot name.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("velmorand._core.CqtStreamEngine\n", encoding="utf-8")
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velmorand._core", "--allowlist", str(allowlist)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def _parameters(function):
    """The parameters pybind11 declares for function (a class: its constructor), read from its
    docstring's signature."""
    signature = (function.__init__ if isinstance(function, type) else function).__doc__.splitlines()[0]
    return ast.parse(f"def {signature}: ...").body[0].args


def _callables():
    """Every function of _core and every method (and constructor) of its classes."""
    for name in sorted(_public(dir(_core))):
        member = getattr(_core, name)
        if not callable(member):  # the engine's names and defaults
            continue
        if not isinstance(member, type):
            yield name, member
            continue
        for method in ["__init__"] + sorted(_public(vars(member))):
            if not isinstance(vars(member)[method], property):
                yield f"{name}.{method}", getattr(member, method)


def test_every_argument_of_the_module_is_positional_only():
    # pybind11's keyword matching can crash when memory runs out (bindings/core/core.h).
    by_keyword = {}
    for name, function in _callables():
        parameters = _parameters(function)
        named = [a.arg for a in parameters.args + parameters.kwonlyargs]
        if named or parameters.vararg or parameters.kwarg:
            by_keyword[name] = named
    assert not by_keyword, by_keyword


SR, HOP, FMIN, BINS, BPO = 22050.0, 256, 110.0, 24, 12
# After the coefficients: sr .. gamma of icqt and griffinlim_cqt (_INVERSE_OPTIONS' order).
INVERSE = (SR, HOP, FMIN, BPO, 1.0, 0.01, "hann", 0.0, 1.0, True, 0.0)
STREAM = (SR, HOP, FMIN, BINS, BPO, 1.0, 0.01, 0, 0.0, 1.0, True, 0.0, 0, "magnitude", 1)


@pytest.fixture(scope="module")
def signal():
    return np.random.default_rng(5).standard_normal(4096).astype(np.float32)


@pytest.fixture(scope="module")
def coefficients(signal):
    return _core.cqt(signal, SR, HOP, FMIN, BINS, BPO)


# (function, its arguments as they are passed positionally; the last one is then given by name)
KEYWORD_CALLS = {
    "cqt": (lambda: _core.cqt, lambda y, C: (y, SR, HOP, FMIN, BINS, BPO)),
    "cqt with a defaulted option": (lambda: _core.cqt, lambda y, C: (y, SR, HOP, FMIN, BINS, BPO, 1.0)),
    "window": (lambda: _core.window, lambda y, C: ("hann", 0.0, 8)),
    "all_finite": (lambda: _core.all_finite, lambda y, C: (y, False)),
    "CqtStreamEngine": (lambda: _core.CqtStreamEngine, lambda y, C: STREAM),
    "CqtStreamEngine.process": (lambda: _core.CqtStreamEngine(*STREAM).process, lambda y, C: (y,)),
    "tuning_of_frequencies": (lambda: _core.tuning_of_frequencies, lambda y, C: (np.array([440.0]), 0.01, BPO)),
    "hybrid_cqt": (lambda: _core.hybrid_cqt, lambda y, C: (y, SR, HOP, FMIN, BINS, BPO, 1.0, 0.01, True, 0)),
    "icqt": (lambda: _core.icqt, lambda y, C: (C, *INVERSE, y.size, 1, 0.0)),
    "griffinlim_cqt": (
        lambda: _core.griffinlim_cqt,
        lambda y, C: (np.abs(C), np.ones_like(C), *INVERSE, y.size, 1, 0.99, 1, 1),
    ),
    "cqt_adjoint": (lambda: _core.cqt_adjoint, lambda y, C: (C[None], y.size, SR, HOP, FMIN, BPO)),
    "cqt_rows_and_magnitude": (
        lambda: _core.cqt_rows_and_magnitude,
        lambda y, C: (y[None], SR, HOP, FMIN, BINS, BPO, 1.0, 0.01, 0.0, False, None, "hann", 0.0, 1.0,
                      True, "constant", False, True),
    ),
    "cqt_modulus_adjoint": (
        lambda: _core.cqt_modulus_adjoint,
        lambda y, C: (C[None], np.ones((1,) + C.shape, np.float32), y.size, SR, HOP, FMIN, BPO, 1.0, 0.01,
                      0.0, False, None, "hann", 0.0, 1.0, True),
    ),
    "cancel_calls_of_threads": (lambda: _core.cancel_calls_of_threads, lambda y, C: ([],)),
    "to_mono": (lambda: _core.to_mono, lambda y, C: (np.zeros((8, 2), np.int16), 2.0**-15, False)),
    "keep_frames": (lambda: _core.keep_frames, lambda y, C: (np.zeros((2, 8), np.float32), 0, np.ones((2, 3), np.float32))),
}


@pytest.mark.parametrize("case", sorted(KEYWORD_CALLS))
def test_a_keyword_call_is_refused_where_the_same_call_by_position_runs(case, signal, coefficients):
    function, arguments = KEYWORD_CALLS[case]
    function, arguments = function(), arguments(signal, coefficients)
    function(*arguments)
    last = [a.arg for a in _parameters(function).posonlyargs if a.arg != "self"][len(arguments) - 1]
    with pytest.raises(TypeError, match="incompatible"):
        function(*arguments[:-1], **{last: arguments[-1]})


# (the package's names of a call's options, the function, the arguments it passes before them,
# and the names of those it passes after them in its own order)
PACKAGE_ORDERS = {
    "cqt": (_request.CQT_OPTIONS, _core.cqt, ["y"], ["magnitude", "double_precision", "check_finite"]),
    "cqt_adjoint": (_request.ADJOINT_OPTIONS, _core.cqt_adjoint, ["C", "n_samples"], []),
    "cqt_rows_and_magnitude": (
        _request.CQT_OPTIONS, _core.cqt_rows_and_magnitude, ["y"], ["double_precision", "check_finite"],
    ),
    "cqt_modulus_adjoint": (_request.ADJOINT_OPTIONS, _core.cqt_modulus_adjoint, ["C", "grad", "n_samples"], []),
    "CqtStreamEngine": (
        _stream._STREAM_OPTIONS, _core.CqtStreamEngine.__init__, ["self"],
        ["kind", "n_chroma", "erb_gamma", "freqs", "frame_group", "convert"],
    ),
    "icqt": (_inverse._INVERSE_OPTIONS, _core.icqt, ["C"], ["n_samples", "n_iter", "tol"]),
    "pseudo_cqt": (_approx._APPROX_OPTIONS, _core.pseudo_cqt, ["y"], []),
    "hybrid_cqt": (_approx._APPROX_OPTIONS, _core.hybrid_cqt, ["y"], []),
    "griffinlim_cqt": (
        _inverse._INVERSE_OPTIONS, _core.griffinlim_cqt, ["magnitude", "init"],
        ["n_samples", "n_iter", "momentum", "steps_per_iter", "final_steps"],
    ),
}


@pytest.mark.parametrize("case", sorted(PACKAGE_ORDERS))
def test_the_package_passes_options_in_the_order_the_bindings_declare(case):
    # Many options share a type (sr, fmin, filter_scale are all floats): a call out of order
    # would compute a different transform rather than fail.
    names, function, before, after = PACKAGE_ORDERS[case]
    declared = [a.arg for a in _parameters(function).posonlyargs]
    assert declared == before + list(names) + after

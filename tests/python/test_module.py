"""The compiled module _velmorand: its surface, argument conversion, results and errors."""

import ast
import glob
import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import _velmorand as vm

SR = 22050
DEFAULT_FMIN = 32.70319566257483
FUNCTIONS = ("chroma_cqt", "cqt_magnitude", "cqt_complex")
PARAMETERS = {
    "chroma_cqt": ("y", "sr", "hop", "bins_per_octave", "n_octaves", "n_chroma", "fmin"),
    "cqt_magnitude": ("y", "sr", "hop", "fmin", "n_bins", "bins_per_octave"),
    "cqt_complex": ("y", "sr", "hop", "fmin", "n_bins", "bins_per_octave"),
}
# The standard request of each function, as keywords.
STANDARD = {
    "chroma_cqt": dict(sr=SR, hop=512, bins_per_octave=12, n_octaves=7, n_chroma=12, fmin=0.0),
    "cqt_magnitude": dict(sr=SR, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12),
    "cqt_complex": dict(sr=SR, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12),
}


def call(name, y, **overrides):
    return getattr(vm, name)(y, **{**STANDARD[name], **overrides})


@pytest.fixture(scope="module")
def signal():
    t = np.arange(SR) / SR
    rng = np.random.default_rng(3)
    y = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 61.7 * t)
    return (y + 0.05 * rng.standard_normal(SR)).astype(np.float32)


# --- the module's surface -------------------------------------------------------------------

Y = "y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"
DOCSTRINGS = {
    "chroma_cqt": f"chroma_cqt({Y}, sr: {FLOAT}, hop: {INT}, bins_per_octave: {INT}, "
    f"n_octaves: {INT}, n_chroma: {INT}, fmin: {FLOAT}) -> numpy.typing.NDArray[numpy.float32]\n",
    "cqt_magnitude": f"cqt_magnitude({Y}, sr: {FLOAT}, hop: {INT}, fmin: {FLOAT}, n_bins: {INT}, "
    f"bins_per_octave: {INT}) -> numpy.typing.NDArray[numpy.float32]\n",
    "cqt_complex": f"cqt_complex({Y}, sr: {FLOAT}, hop: {INT}, fmin: {FLOAT}, n_bins: {INT}, "
    f"bins_per_octave: {INT}) -> numpy.typing.NDArray[numpy.complex64]\n",
}


def test_module_has_exactly_the_three_functions_in_order():
    own = [name for name in vars(vm) if not name.startswith("__")]
    assert own == list(FUNCTIONS)
    assert vm.__doc__ is None
    for name in FUNCTIONS:
        assert getattr(vm, name).__module__ == vm.__name__ == "_velmorand"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_is_the_signature_line(name):
    assert getattr(vm, name).__doc__ == DOCSTRINGS[name]


def test_stub_beside_the_module_matches_the_docstrings():
    stub = pathlib.Path(vm.__file__).with_name("_velmorand.pyi")
    tree = ast.parse(stub.read_text())
    defs = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert [d.name for d in defs] == list(FUNCTIONS)
    for d in defs:
        assert not d.args.defaults and not d.args.kwonlyargs and not d.args.posonlyargs
        params = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in d.args.args)
        assert f"{d.name}({params}) -> {ast.unparse(d.returns)}\n" == getattr(vm, d.name).__doc__


def test_import_does_not_import_numpy():
    code = "import _velmorand, sys; assert 'numpy' not in sys.modules, 'numpy imported'"
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_second_import_gives_the_same_module():
    functions = [getattr(vm, name) for name in FUNCTIONS]
    del sys.modules["_velmorand"]
    try:
        again = importlib.import_module("_velmorand")
    finally:
        sys.modules["_velmorand"] = vm
    assert again is vm
    assert [getattr(again, name) for name in FUNCTIONS] == functions


def _other_interpreters():
    # Real interpreters only, 3.12 first: pyenv's shims are scripts that pick a version.
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for minor in (12, 14, 11):
        pattern = os.path.join(pyenv_root, "versions", f"3.{minor}*", "bin", f"python3.{minor}")
        found += sorted(glob.glob(pattern))
        found.append(shutil.which(f"python3.{minor}"))
    return [p for p in found if p and "/shims/" not in p and os.path.isfile(p)]


def test_other_interpreter_version_is_refused_at_import():
    interpreters = _other_interpreters()
    if not interpreters:
        pytest.skip("no Python other than 3.13 on this machine")
    code = (
        "import importlib.machinery as m, importlib.util as u, os, sys\n"
        # Symbols that only 3.13 has are resolved at their first call, never reached here.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "loader = m.ExtensionFileLoader('_velmorand', sys.argv[1])\n"
        "spec = u.spec_from_file_location('_velmorand', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    loader.create_module(spec)\n"
        "except ImportError as e:\n"
        "    expected = ('Python version mismatch: module was compiled for Python 3.13, but the '\n"
        "                'interpreter version is incompatible: ' + sys.version + '.')\n"
        "    assert str(e) == expected, repr(str(e))\n"
        "else:\n"
        "    raise SystemExit('imported')\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    result = subprocess.run(
        [interpreters[0], "-c", code, vm.__file__], capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, result.stderr + result.stdout


# --- results: shapes, layout, ownership -----------------------------------------------------


@pytest.mark.parametrize(
    "name, shape, strides, dtype",
    [
        ("cqt_complex", (84, 44), (352, 8), np.complex64),
        ("cqt_magnitude", (84, 44), (176, 4), np.float32),
        ("chroma_cqt", (12, 44), (176, 4), np.float32),
    ],
)
def test_result_shape_strides_and_ownership(signal, name, shape, strides, dtype):
    before = signal.copy()
    result = call(name, signal)
    assert (result.shape, result.strides, result.dtype) == (shape, strides, dtype)
    assert result.flags.owndata and result.flags.writeable and result.flags.c_contiguous
    assert result.base is None and not np.shares_memory(result, signal)
    np.testing.assert_array_equal(signal, before)


def test_magnitude_is_the_modulus_of_the_complex_transform(signal):
    z = vm.cqt_complex(signal, SR, 512, 0.0, 84, 12)
    # float32 products, sum and root are IEEE-exact in NumPy as in the engine: bit for bit.
    expected = np.sqrt(z.real * z.real + z.imag * z.imag)
    np.testing.assert_array_equal(vm.cqt_magnitude(signal, SR, 512, 0.0, 84, 12), expected)
    assert np.abs(z).max() > 0


def test_chroma_is_the_fold_of_the_magnitude(signal):
    # 36 bins per octave into 12 classes: bin b goes to class ((b + 1) % 36) // 3.
    magnitude = vm.cqt_magnitude(signal, SR, 512, 0.0, 36 * 6, 36)
    classes = ((np.arange(36 * 6) % 36 + 1) % 36) // 3
    folded = np.stack([magnitude[classes == k].sum(axis=0, dtype=np.float64) for k in range(12)])
    expected = folded / folded.max(axis=0)
    chroma = vm.chroma_cqt(signal, SR, 512, 36, 6, 12, 0.0)
    # Single-precision sums of up to 18 rows against double ones: a few units in the last place.
    np.testing.assert_allclose(chroma, expected, rtol=2e-6, atol=1e-7)
    np.testing.assert_array_equal(chroma.max(axis=0) >= np.float32(1) - 1.2e-7, True)


def test_c_major_triad_leads_on_c_e_and_g():
    t = np.arange(2 * SR) / SR
    notes = (261.6255653005986, 329.6275569128699, 391.99543598174927)  # C4, E4, G4
    y = sum(np.sin(2 * np.pi * f * t) for f in notes)
    chroma = vm.chroma_cqt(y.astype(np.float32), SR, 512, 36, 7, 12, 0.0)
    assert set(np.argsort(chroma.mean(axis=1))[-3:]) == {0, 4, 7}


# --- the signal: any array-like, one signal of all its elements ----------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda y: y.astype(np.float64), id="float64"),
        pytest.param(lambda y: y.tolist(), id="list"),
        pytest.param(lambda y: np.repeat(y, 2)[::2], id="non-contiguous view"),
        pytest.param(lambda y: y.astype(">f4"), id="big-endian float32"),
        pytest.param(lambda y: y.reshape(2, -1), id="2-D, rows in order"),
        pytest.param(lambda y: np.asfortranarray(y.reshape(2, -1)), id="Fortran-ordered 2-D"),
    ],
)
def test_every_form_of_y_gives_what_float32_gives(signal, name, convert):
    y = convert(signal)
    before = np.array(y, copy=True)
    np.testing.assert_array_equal(call(name, y), call(name, signal))
    np.testing.assert_array_equal(np.asarray(y), before)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_float32_c_contiguous_y_is_read_in_place(name):
    # NumPy reports its array allocations to tracemalloc (the engine's own are not traced), so
    # the peak shows whether y was copied: 8 MiB of samples against a result of a few hundred KiB.
    y = np.random.default_rng(1).standard_normal(2**21).astype(np.float32)
    peaks = {}
    tracemalloc.start()
    try:
        for label, form in (("float32", y), ("float64", y.astype(np.float64))):
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            call(name, form, hop=4096)
            peaks[label] = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert peaks["float32"] < y.nbytes // 4, peaks
    assert peaks["float64"] >= y.nbytes, peaks  # the converted copy: the measure can see one


@pytest.mark.parametrize("name", FUNCTIONS)
def test_zero_dimensional_and_empty_y(name):
    np.testing.assert_array_equal(
        call(name, np.float32(0.5)), call(name, np.array([0.5], dtype=np.float32))
    )
    empty = call(name, np.zeros(0, dtype=np.float32))
    rows = 12 if name == "chroma_cqt" else 84
    assert empty.shape == (rows, 1)
    np.testing.assert_array_equal(empty, 0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_non_finite_samples_are_not_errors(name):
    y = np.zeros(4096, dtype=np.float32)
    y[100], y[200] = np.nan, np.inf
    assert call(name, y).shape[1] == 4096 // 512 + 1


# --- argument conversion --------------------------------------------------------------------


@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param(dict(hop=np.int64(512)), id="hop numpy.int64"),
        pytest.param(dict(hop=np.float32(512.9)), id="hop numpy.float32 truncates"),
        pytest.param(dict(n_bins=np.uint8(84)), id="n_bins numpy.uint8"),
        pytest.param(dict(sr=22050), id="sr int"),
        pytest.param(dict(sr=np.float32(22050)), id="sr numpy.float32"),
        pytest.param(dict(fmin=np.int16(0)), id="fmin numpy.int16"),
    ],
)
def test_accepted_numbers(signal, overrides):
    np.testing.assert_array_equal(
        call("cqt_magnitude", signal, **overrides), call("cqt_magnitude", signal)
    )


@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param(dict(hop=512.0), id="hop float"),
        pytest.param(dict(hop=np.float64(512)), id="hop numpy.float64"),
        pytest.param(dict(hop=2**31), id="hop 2**31"),
        pytest.param(dict(n_bins=-(2**31) - 1), id="n_bins below int32"),
        pytest.param(dict(hop="512"), id="hop str"),
        pytest.param(dict(sr="22050"), id="sr str"),
        pytest.param(dict(sr=None), id="sr None"),
        pytest.param(dict(fmin=1j), id="fmin complex"),
        pytest.param(dict(y=object()), id="y not array-like"),
    ],
)
@pytest.mark.parametrize("name", ("cqt_magnitude", "cqt_complex"))
def test_rejected_arguments(signal, name, overrides):
    arguments = {"y": signal, **STANDARD[name], **overrides}
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(vm, name)(**arguments)


def test_type_error_text():
    with pytest.raises(TypeError) as error:
        vm.cqt_magnitude([0.5], 22050, hop=512.0, fmin=0.0, n_bins=84, bins_per_octave=12)
    assert str(error.value) == (
        "cqt_magnitude(): incompatible function arguments. The following argument types are"
        " supported:\n"
        "    1. " + DOCSTRINGS["cqt_magnitude"][len("cqt_magnitude") :].rstrip("\n") + "\n"
        "\n"
        "Invoked with: [0.5], 22050; kwargs: hop=512.0, fmin=0.0, n_bins=84, bins_per_octave=12"
    )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keywords_in_any_order_and_every_argument_required(signal, name):
    parameters = PARAMETERS[name]
    arguments = {"y": signal, **STANDARD[name]}
    positional = getattr(vm, name)(*(arguments[p] for p in parameters))
    reordered = {p: arguments[p] for p in reversed(parameters)}
    np.testing.assert_array_equal(getattr(vm, name)(**reordered), positional)
    for missing in parameters:
        with pytest.raises(TypeError):
            getattr(vm, name)(**{p: v for p, v in arguments.items() if p != missing})
    with pytest.raises(TypeError):
        getattr(vm, name)(**arguments, extra=1)
    with pytest.raises(TypeError):
        getattr(vm, name)(*(arguments[p] for p in parameters), 1)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_fmin_not_above_zero_means_the_default(signal, name):
    default = call(name, signal, fmin=DEFAULT_FMIN)
    for fmin in (0.0, -1.0, float("nan")):
        np.testing.assert_array_equal(call(name, signal, fmin=fmin), default)


# --- errors ---------------------------------------------------------------------------------

CQT_ERRORS = [
    (dict(hop=0), "^hop "),
    (dict(hop=-512), "^hop "),
    (dict(n_bins=0), "^n_bins "),
    (dict(n_bins=1), "^n_bins "),
    (dict(n_bins=-1), "^vector$"),
    (dict(bins_per_octave=0), "^bins_per_octave "),
    (dict(bins_per_octave=-12), "^bins_per_octave "),
    (dict(sr=0.0), "^sr "),
    (dict(sr=-22050.0), "^sr "),
    (dict(sr=float("nan")), "^sr "),
    (dict(sr=float("inf")), "^sr "),
]
CHROMA_ERRORS = [
    (dict(hop=0), "^hop "),
    (dict(sr=float("nan")), "^sr "),
    (dict(n_chroma=0), r"^n_chroma must be between 1 and bins_per_octave \(12\), got 0$"),
    (dict(n_chroma=-3), r"^n_chroma must be between 1 and bins_per_octave \(12\), got -3$"),
    (dict(n_chroma=13), r"^n_chroma must be between 1 and bins_per_octave \(12\), got 13$"),
    (dict(n_octaves=0), "^n_octaves must be other than 0, got 0$"),
    (dict(n_octaves=-7), "^vector$"),
    (dict(bins_per_octave=-12), "^vector$"),
    (dict(bins_per_octave=0), "^bins_per_octave must be at least 1, got 0$"),
    (dict(bins_per_octave=-12, n_octaves=-7), "^bins_per_octave must be at least 1, got -12$"),
    (
        dict(bins_per_octave=1, n_octaves=1, n_chroma=1),
        r"^bins_per_octave \* n_octaves must be at least 2, got 1$",
    ),
    (
        dict(bins_per_octave=2**16, n_octaves=2**15),
        r"^bins_per_octave \* n_octaves must be a 32-bit signed integer, got 2147483648$",
    ),
    (
        dict(bins_per_octave=-(2**16), n_octaves=2**15 + 1),
        r"^bins_per_octave \* n_octaves must be a 32-bit signed integer, got -2147549184$",
    ),
]


@pytest.mark.parametrize(
    "name, overrides, message",
    [(n, o, m) for n in ("cqt_magnitude", "cqt_complex") for o, m in CQT_ERRORS]
    + [("chroma_cqt", o, m) for o, m in CHROMA_ERRORS],
)
def test_value_errors_name_the_parameter(name, overrides, message):
    with pytest.raises(ValueError, match=message):
        call(name, np.zeros(2048, dtype=np.float32), **overrides)


# Two faults at once: the one reported is the first in the order of the checks, the
# transform's own (the design of the whole request included) before chroma_cqt's n_chroma.
TWO_FAULTS = [
    ("cqt_magnitude", dict(hop=0, sr=float("nan")), "^hop "),
    ("cqt_complex", dict(n_bins=1, bins_per_octave=0), "^n_bins "),
    ("cqt_complex", dict(bins_per_octave=0, hop=0), "^bins_per_octave "),
    ("cqt_magnitude", dict(n_bins=-1, hop=0), "^vector$"),
    ("chroma_cqt", dict(n_chroma=13, hop=0), "^hop "),
    ("chroma_cqt", dict(n_chroma=13, sr=float("nan")), "^sr "),
    ("chroma_cqt", dict(n_chroma=13, fmin=5000.0), "^filter_scale give bin 83 a filter of "),
    ("chroma_cqt", dict(n_chroma=0, n_octaves=0), "^n_octaves "),
]


@pytest.mark.parametrize("name, overrides, message", TWO_FAULTS)
def test_the_first_of_two_faults_is_reported(name, overrides, message):
    with pytest.raises(ValueError, match=message):
        call(name, np.zeros(2048, dtype=np.float32), **overrides)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signal_longer_than_the_engine_counts_is_refused(tmp_path, name):
    # A sparse file: the memory map is C-contiguous float32 and costs nothing until read.
    path = tmp_path / "long.f32"
    with open(path, "wb") as f:
        f.truncate((2**31) * 4)
    y = np.memmap(path, dtype=np.float32, mode="r", shape=(2**31,))
    message = "^y must be at most 2147483647 elements long, got 2147483648$"
    with pytest.raises(ValueError, match=message):
        call(name, y)
    del y


# --- threads --------------------------------------------------------------------------------


def _requests():
    rng = np.random.default_rng(5)
    short = rng.standard_normal(SR).astype(np.float32)
    # hop 64 over 70000 samples gives the top octave more than 1024 frames: worker threads too.
    long = rng.standard_normal(70000).astype(np.float32)
    return [
        ("cqt_complex", short, {}),
        ("cqt_magnitude", short, dict(fmin=55.0, n_bins=48, bins_per_octave=24)),
        ("chroma_cqt", short, dict(bins_per_octave=36, n_octaves=6)),
        ("cqt_magnitude", long, dict(hop=64)),
        ("chroma_cqt", long, dict(hop=64)),
    ]


@pytest.mark.parametrize("n_threads", [2, 16])
def test_concurrent_calls_give_the_sequential_results(n_threads):
    requests = _requests()
    expected = [call(name, y, **kw) for name, y, kw in requests]
    start = threading.Barrier(n_threads)
    results = [None] * n_threads
    errors = []

    def worker(index):
        try:
            start.wait()
            # Each thread walks the requests from a different place, so different ones overlap.
            results[index] = {}
            for step in range(len(requests)):
                i = (index + step) % len(requests)
                name, y, overrides = requests[i]
                results[index][i] = call(name, y, **overrides)
        except BaseException as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for per_thread in results:
        for i, want in enumerate(expected):
            np.testing.assert_array_equal(per_thread[i], want)

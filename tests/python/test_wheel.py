"""The built wheel in a clean virtual environment with no compiler on PATH: it installs from
binaries alone, carries both extensions, runs the demo through its console script and passes
the API tests, golden digests included, so a wheel computes the same bits as a source build.

Slow (a virtual environment and a few hundred MB of binary wheels from pip's cache or the
index), so it runs only when selected: ``bash scripts/wheel`` then ``pytest -m wheel``. The
wheel is VELMORAND_WHEEL, or the one for this machine in wheelhouse/.
"""

import os
import pathlib
import platform
import shutil
import subprocess
import sys
import venv

import pytest

import velmorand

pytestmark = pytest.mark.wheel

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The tests that exercise the installed package alone (no build tree, no source files).
API_TESTS = ["test_api.py", "test_golden.py", "test_load.py", "test_plot.py"]
COMPILERS = ["cc", "gcc", "g++", "c++", "clang", "clang++", "cmake", "ninja"]


def _wheel() -> pathlib.Path:
    given = os.environ.get("VELMORAND_WHEEL")
    if given:
        return pathlib.Path(given).resolve()
    pattern = f"velmorand-{velmorand.__version__}-cp313-cp313-manylinux_*_{platform.machine()}.whl"
    found = sorted((ROOT / "wheelhouse").glob(pattern))
    if not found:
        pytest.fail(f"no wheel matching wheelhouse/{pattern}: run `bash scripts/wheel` first")
    return found[-1]


@pytest.fixture(scope="module")
def clean_env(tmp_path_factory):
    """A fresh virtual environment with the wheel and the test requirements installed, and the
    environment variables to run it: PATH holds the environment's bin folder and an empty one."""
    wheel = _wheel()
    base = tmp_path_factory.mktemp("wheel-env")
    env_dir = base / "venv"
    venv.EnvBuilder(with_pip=True, clear=True).create(env_dir)
    empty_bin = base / "bin"
    empty_bin.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = os.pathsep.join([str(env_dir / "bin"), str(empty_bin)])
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    for tool in COMPILERS:
        assert shutil.which(tool, path=env["PATH"]) is None, f"{tool} is on the clean PATH"
    python = env_dir / "bin" / "python"
    # Binaries only: were anything to need compiling, pip would fail instead of building it.
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--only-binary=:all:", f"{wheel}[plot]",
         "-r", ROOT / "requirements-dev.txt"],
        check=True, env=env, cwd=base,
    )
    return python, env, base


def _run(clean_env, *args, **kwargs):
    python, env, cwd = clean_env
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, **kwargs)


def test_the_wheel_installs_both_extensions_into_the_environment(clean_env):
    python, _, _ = clean_env
    result = _run(
        clean_env, python, "-c",
        "import sys, velmorand, _velmorand, velmorand._core as core\n"
        "for m in (velmorand, _velmorand, core): print(m.__file__)\n"
        "print(velmorand.__version__)",
    )
    assert result.returncode == 0, result.stderr
    *files, version = result.stdout.split()
    prefix = str(python.parents[1])
    assert all(f.startswith(prefix) for f in files), files
    assert files[1].endswith(".so") and files[2].endswith(".so")
    assert version == velmorand.__version__


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc to list mappings")
@pytest.mark.parametrize("first", ["_velmorand", "velmorand"])
def test_both_extensions_load_the_one_engine_library_inside_the_package(clean_env, first):
    python, _, _ = clean_env
    result = _run(
        clean_env, python, "-c",
        f"import {first}, _velmorand, velmorand._core\n"
        "print(*sorted({l.split()[-1] for l in open('/proc/self/maps') if 'velmorand_engine' in l}))",
    )
    assert result.returncode == 0, result.stderr
    libraries = result.stdout.split()
    assert len(libraries) == 1, libraries
    assert libraries[0].startswith(str(python.parents[1])), libraries
    assert pathlib.Path(libraries[0]).parent.name == "velmorand"


def test_the_demo_runs_from_the_console_script(clean_env):
    _, _, cwd = clean_env
    result = _run(clean_env, "velmorand", "demo", "--plot", "demo.png")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.count(" ok") == 4 and "MISMATCH" not in result.stdout
    assert (cwd / "demo.png").stat().st_size > 10_000


def test_the_api_tests_pass_against_the_wheel(clean_env):
    python, _, _ = clean_env
    tests = [str(ROOT / "tests" / "python" / name) for name in API_TESTS]
    result = _run(
        clean_env, python, "-m", "pytest", "-p", "no:cacheprovider",
        "-c", str(ROOT / "pyproject.toml"), "--rootdir", str(ROOT), *tests,
    )
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]
    # The header names the module under test: the wheel's, not this tree's.
    assert f"module {python.parents[1]}" in result.stdout

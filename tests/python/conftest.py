"""Shared pytest setup: the run's header says what is under test."""

import importlib.metadata
import importlib.util
import pathlib
import platform
import shutil
import subprocess
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _version():
    try:
        return importlib.metadata.version("velmorand")
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def _simd_path():
    # The bare module has no attribute beyond its three functions; the package's compiled
    # module reports the engine's choice. Without it the path is inferred the way the engine
    # chooses it: AVX-512 (F, DQ, VL, BW) over AVX2 and FMA, else portable.
    try:
        from velmorand import _core

        return _core.simd_path()
    except (ImportError, AttributeError):
        pass
    if platform.machine().lower() not in ("x86_64", "amd64"):
        return "portable"
    try:
        flags = next(
            line.split(":", 1)[1].split()
            for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("flags")
        )
    except (OSError, StopIteration):
        return "unknown"
    if not {"avx2", "fma"} <= set(flags):
        return "portable"
    return "avx512" if {"avx512f", "avx512dq", "avx512vl", "avx512bw"} <= set(flags) else "avx2"


def _build_type(module_file):
    # A module in a CMake build tree says so in the tree's cache; an installed one was built
    # with the type pyproject.toml gives scikit-build-core.
    for parent in pathlib.Path(module_file).resolve().parents:
        cache = parent / "CMakeCache.txt"
        if cache.is_file():
            for line in cache.read_text().splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1] + f" (CMake tree {parent})"
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    build_type = pyproject.get("tool", {}).get("scikit-build", {}).get("cmake", {})
    return build_type.get("build-type", "unknown") + " (pyproject.toml)"


def pytest_report_header(config):
    spec = importlib.util.find_spec("_velmorand")  # locates the module without importing it
    if spec is None or spec.origin is None:
        return ["velmorand: _velmorand not found"]
    return [
        f"velmorand {_version()}, module {spec.origin}",
        f"simd path: {_simd_path()}, "
        f"build type: {_build_type(spec.origin)}",
    ]


def _untracked_files():
    # Files in the checkout that git neither tracks nor ignores; None outside a git checkout.
    if shutil.which("git") is None:
        return None
    done = subprocess.run(
        ["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=all"],
        capture_output=True, text=True,
    )
    if done.returncode != 0:
        return None
    return {line[3:] for line in done.stdout.splitlines() if line.startswith("?? ")}


@pytest.fixture(scope="session", autouse=True)
def _nothing_written_into_the_checkout():
    """Tests write under tmp_path only: a file that appears in the checkout during the run
    (an output of a command run from the repository root, say) fails the session."""
    before = _untracked_files()
    yield
    after = _untracked_files()
    if before is not None and after is not None and after - before:
        pytest.fail(f"tests wrote into the checkout {ROOT}: {sorted(after - before)}")

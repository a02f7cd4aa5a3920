"""What a bug report needs: the versions of velmorand, its engine and the libraries it reads
audio with, the SIMD path the engine runs and how many threads it uses."""

from __future__ import annotations

import importlib.metadata
import os
import platform
import re
import sys
from typing import TextIO

from ._version import __version__

__all__ = ["show_versions", "version_report"]

# The engine never runs more worker threads than this in one loop, whatever is asked for.
_MAX_ENGINE_THREADS = 24


def _distribution_version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def _module_attribute(module_name: str, attribute: str) -> str:
    try:
        module = __import__(module_name)
    except ImportError:
        return "not installed"
    except OSError as err:  # soundfile without its libsndfile
        return f"cannot be loaded: {err}"
    return str(getattr(module, attribute, "unknown"))


def _threads_from_environment() -> str:
    # The engine's own rule, for builds without get_num_threads: VELMORAND_THREADS read as C's
    # atoi reads it when set (even empty), else one thread per processor; at most 24.
    text = os.environ.get("VELMORAND_THREADS")
    if text is None:
        return f"{min(os.cpu_count() or 1, _MAX_ENGINE_THREADS)} (one per processor)"
    match = re.match(r"\s*([+-]?\d+)", text)
    requested = int(match.group(1)) if match else 0
    n_threads = max(1, min(requested, _MAX_ENGINE_THREADS))
    return f"{n_threads} (VELMORAND_THREADS={text!r})"


def _engine_facts() -> list[tuple[str, str]]:
    try:
        from . import _core
    except ImportError as err:
        return [("engine", f"velmorand._core cannot be imported: {err}")]
    # The compiled module carries no version of its own yet; it is built from the same tree
    # as the installed distribution.
    engine = getattr(_core, "__version__", None) or f"{_distribution_version('velmorand')} (installed distribution)"
    facts = [("engine", str(engine)), ("SIMD path", str(_core.simd_path()))]
    get_num_threads = getattr(_core, "get_num_threads", None)
    threads = str(get_num_threads()) if get_num_threads is not None else _threads_from_environment()
    facts.append(("threads", threads))
    return facts


def version_report() -> str:
    """The text :func:`show_versions` prints, one ``name: value`` line per fact."""
    facts = [
        ("velmorand", __version__),
        *_engine_facts(),
        ("python", sys.version.split()[0] + f" ({platform.python_implementation()})"),
        ("platform", f"{platform.system()} {platform.release()} {platform.machine()}"),
        ("numpy", _module_attribute("numpy", "__version__")),
        ("soundfile", _module_attribute("soundfile", "__version__")),
        ("libsndfile", _module_attribute("soundfile", "__libsndfile_version__")),
        ("soxr", _module_attribute("soxr", "__version__")),
    ]
    width = max(len(name) for name, _ in facts)
    return "\n".join(f"{name + ':':<{width + 1}} {value}" for name, value in facts)


def show_versions(file: TextIO | None = None) -> None:
    """Prints the versions and run-time facts worth quoting in a bug report.

    Parameters
    ----------
    file : file-like, optional
        Where to print; standard output by default.

    Notes
    -----
    The lines are velmorand's version, the installed distribution's, the SIMD path the
    engine's kernels run on in this process, the number of threads it uses for a long
    octave, and the versions of Python, NumPy, soundfile (with its libsndfile) and soxr.
    ``velmorand --version`` prints the same text.
    """
    print(version_report(), file=sys.stdout if file is None else file)

"""Prints the requirements that the running Python does not satisfy, one per line, each
followed by a tab and what needs it; prints nothing when all are met. It reads only installed
metadata, so it needs no network: the set-up scripts call it to decide whether pip must run.

usage: python missing_requirements.py [--project PYPROJECT [--extra NAME]... [--build]]
                                      [-r REQUIREMENTS_FILE]...
A requirement counts as met when its distribution is installed at an allowed version and,
recursively, so is everything that distribution needs (with the extras asked for).
"""

from __future__ import annotations

import argparse
import importlib.metadata
import sys
import tomllib

try:
    from packaging.markers import default_environment
    from packaging.requirements import InvalidRequirement, Requirement
    from packaging.utils import canonicalize_name
except ImportError:  # a fresh virtual environment has only pip, which carries packaging
    from pip._vendor.packaging.markers import default_environment
    from pip._vendor.packaging.requirements import InvalidRequirement, Requirement
    from pip._vendor.packaging.utils import canonicalize_name


def _applies(req: Requirement, extras: frozenset[str]) -> bool:
    if req.marker is None:
        return True
    # A marker without `extra` must see an empty one; with extras, any of them may match.
    for extra in extras or {""}:
        env = dict(default_environment(), extra=extra)
        if req.marker.evaluate(env):
            return True
    return False


def _unmet(req: Requirement, seen: set[tuple[str, frozenset[str]]]) -> str | None:
    """Why ``req`` is not met, or None when it and all it needs are installed."""
    name = canonicalize_name(req.name)
    try:
        dist = importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"
    if req.specifier and not req.specifier.contains(dist.version, prereleases=True):
        return f"{dist.version} installed"
    extras = frozenset(canonicalize_name(e) for e in req.extras)
    if (name, extras) in seen:
        return None
    seen.add((name, extras))
    for line in dist.requires or []:
        sub = Requirement(line)
        if not _applies(sub, extras):
            continue
        why = _unmet(sub, seen)
        if why is not None:
            return f"needs {sub} ({why})"
    return None


def _read_file(path: str) -> list[str]:
    lines = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line:
                lines.append(line)
    return lines


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--project", metavar="PYPROJECT")
    parser.add_argument("--extra", action="append", default=[])
    parser.add_argument("--build", action="store_true", help="include the build requirements")
    parser.add_argument("-r", dest="files", action="append", default=[])
    args = parser.parse_args(argv)

    wanted: list[tuple[str, str]] = []
    if args.project:
        with open(args.project, "rb") as f:
            project = tomllib.load(f)
        wanted += [(r, "velmorand") for r in project["project"].get("dependencies", [])]
        optional = project["project"].get("optional-dependencies", {})
        for extra in args.extra:
            wanted += [(r, f"velmorand[{extra}]") for r in optional[extra]]
        if args.build:
            wanted += [(r, "building velmorand") for r in project["build-system"]["requires"]]
    for path in args.files:
        wanted += [(r, path) for r in _read_file(path)]

    seen: set[tuple[str, frozenset[str]]] = set()
    for line, purpose in wanted:
        try:
            req = Requirement(line)
        except InvalidRequirement as err:
            print(f"{line!r} is not a valid requirement: {err}", file=sys.stderr)
            return 2
        if not _applies(req, frozenset()):
            continue
        why = _unmet(req, seen)
        if why is not None:
            print(f"{line}\t{purpose}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The type stub of velmorand._core against the compiled module: the same functions, classes and
members, and (where mypy is installed) the same signatures, as mypy's stubtest checks them."""

import ast
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import velmorand
from velmorand import _core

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

"""The set-up scripts' check of Python requirements, which decides whether pip runs at all:
met, unmet by version, absent, unmet deeper down, and not applicable on this platform."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "missing_requirements.py"


def missing(tmp_path, *lines, extra_args=()):
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("\n".join(lines) + "\n# a comment line\n\n")
    result = subprocess.run(
        [sys.executable, CHECK, "-r", requirements, *extra_args],
        capture_output=True, text=True, check=False,
    )
    assert result.returncode == 0, result.stderr
    return [line.split("\t") for line in result.stdout.splitlines()]


@pytest.mark.parametrize(
    ("line", "reason"),
    [
        ("numpy>=1.0", None),
        ("NumPy >= 1.0  # names compare as pip compares them", None),
        ("numpy>=999", "installed"),
        ("velmorand-surely-absent-package>=1", "not installed"),
        ("numpy>=999; python_version < '3'", None),  # does not apply here
        ("pytest>=8.0", None),  # present with everything it needs
    ],
)
def test_each_requirement_is_reported_only_when_unmet(tmp_path, line, reason):
    found = missing(tmp_path, line)
    if reason is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0][0] == line.split("#")[0].strip()
        assert found[0][1].endswith(reason)


def test_an_unmet_dependency_of_an_installed_package_counts(tmp_path, monkeypatch):
    # A distribution whose metadata needs a package that is not there.
    site = tmp_path / "site"
    info = site / "velmorand_probe-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: velmorand-probe\nVersion: 1.0\n"
        "Requires-Dist: velmorand-surely-absent-package\n"
        "Requires-Dist: numpy>=999; extra == 'big'\n"
    )
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")]))
    [(line, why)] = missing(tmp_path, "velmorand-probe")
    assert "needs velmorand-surely-absent-package (not installed)" in why
    # The extra's requirement is looked at only when the extra is asked for.
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: velmorand-probe\nVersion: 1.0\n"
        "Requires-Dist: numpy>=999; extra == 'big'\n"
    )
    assert missing(tmp_path, "velmorand-probe") == []
    [(line, why)] = missing(tmp_path, "velmorand-probe[big]")
    assert "needs numpy>=999" in why


def test_the_project_file_gives_dependencies_extras_and_build_requirements(tmp_path):
    project = tmp_path / "pyproject.toml"
    project.write_text(
        '[build-system]\nrequires = ["velmorand-absent-builder"]\n'
        '[project]\nname = "x"\ndependencies = ["numpy>=1"]\n'
        '[project.optional-dependencies]\nextra1 = ["velmorand-absent-extra"]\n'
    )
    base = missing(tmp_path, extra_args=("--project", project))
    assert base == []
    full = missing(tmp_path, extra_args=("--project", project, "--extra", "extra1", "--build"))
    assert [line for line, _ in full] == ["velmorand-absent-extra", "velmorand-absent-builder"]
    assert full[0][1].startswith("velmorand[extra1]") and full[1][1].startswith("building velmorand")

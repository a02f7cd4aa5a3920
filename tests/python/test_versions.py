"""show_versions and the engine's thread rule it falls back on."""

import io

import pytest

import velmorand
import velmorand._core
import velmorand._versions


def test_show_versions_names_the_package_engine_and_libraries():
    import numpy
    import soundfile
    import soxr

    stream = io.StringIO()
    velmorand.show_versions(file=stream)
    facts = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in stream.getvalue().splitlines())}
    assert facts["velmorand"] == velmorand.__version__
    assert facts["SIMD path"] == velmorand._core.simd_path()
    assert facts["numpy"] == numpy.__version__ and facts["soxr"] == soxr.__version__
    assert facts["soundfile"] == soundfile.__version__
    assert facts["libsndfile"] == soundfile.__libsndfile_version__
    assert int(facts["threads"].split()[0]) >= 1


@pytest.mark.parametrize(
    ("value", "threads"),
    [("4", 4), ("  7xyz", 7), ("+3", 3), ("0", 1), ("-5", 1), ("", 1), ("lots", 1), ("1000", 24)],
)
def test_the_thread_rule_reads_the_variable_as_atoi_does(monkeypatch, value, threads):
    monkeypatch.setenv("VELMORAND_THREADS", value)
    assert velmorand._versions._threads_from_environment().split()[0] == str(threads)


def test_without_the_variable_there_is_one_thread_per_processor(monkeypatch):
    monkeypatch.delenv("VELMORAND_THREADS", raising=False)
    monkeypatch.setattr(velmorand._versions.os, "cpu_count", lambda: 6)
    assert velmorand._versions._threads_from_environment().startswith("6 ")
    monkeypatch.setattr(velmorand._versions.os, "cpu_count", lambda: 64)
    assert velmorand._versions._threads_from_environment().startswith("24 ")

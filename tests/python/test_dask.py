"""A batch on a Dask cluster (two workers on loopback) gives the files of the local run, bit
for bit, reports the corrupt file the same way and resumes the same way."""

import logging
import pathlib
import socket
import time
import warnings

import numpy as np
import pytest

from _fixtures.audio import tone, write, write_corrupt
import velmorand._run
from velmorand.cli import main

distributed = pytest.importorskip("distributed")


def local_cluster(n_workers):
    # Random ports for the scheduler and its HTTP server (which listens on 8787 even with
    # dashboard_address=None): test runs in parallel, and a user's own cluster, never collide.
    return distributed.LocalCluster(
        n_workers=n_workers,
        threads_per_worker=2,
        processes=False,
        protocol="tcp",
        host="127.0.0.1",
        scheduler_port=0,
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.ERROR,
    )


@pytest.fixture(scope="module")
def cluster():
    with local_cluster(2) as started:
        yield started


def test_clusters_take_no_fixed_port(cluster):
    # A second cluster beside the module's, with the dashboard's usual port held: neither
    # asks for a port another one holds.
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", 8787))
        except OSError:
            pass  # already held by someone else, which serves as well
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # distributed warns when a port it asked for is taken
            with local_cluster(1) as second:
                assert second.scheduler_address != cluster.scheduler_address
                for started in (cluster, second):
                    http = started.scheduler.http_server._sockets.values()
                    ports = {sock.getsockname()[1] for sock in http}
                    assert ports and 8787 not in ports


@pytest.fixture
def corpus(tmp_path):
    root = tmp_path / "corpus"
    for i, freq in enumerate((220.0, 330.0, 494.0, 880.0)):
        write(root / f"set{i % 2}" / f"tone{i}.wav", tone(freq, 22050, 0.7), 22050, "PCM_16")
    write(root / "set1" / "hi.flac", tone(1000.0, 48000, 0.5), 48000, "PCM_24")
    write_corrupt(root / "set0" / "broken.wav")
    return root


def n_executed(cluster):
    """Tasks the cluster's workers have run, so a test can tell a cluster run from a local one."""
    return sum(worker.state.executed_count for worker in cluster.workers.values())


def npz_files(folder):
    return sorted(p.relative_to(folder) for p in pathlib.Path(folder).rglob("*.npz"))


@pytest.mark.parametrize("feature", ["cqt", "chroma"])
def test_cluster_run_matches_the_local_run(capsys, cluster, corpus, tmp_path, feature):
    local, remote = tmp_path / "local", tmp_path / "remote"
    assert main(["batch", feature, str(corpus), "--out", str(local), "--jobs", "2"]) == 1
    capsys.readouterr()

    n_before = n_executed(cluster)
    status = main(
        ["batch", feature, str(corpus), "--out", str(remote), "--scheduler", cluster.scheduler_address]
    )
    out, err = capsys.readouterr()
    assert status == 1
    assert n_executed(cluster) - n_before == 6  # one task per file, the corrupt one included
    assert "set0/broken.wav: cannot decode" in err
    assert "6 files: 5 written, 0 skipped (output complete), 1 failed" in out

    assert npz_files(remote) == npz_files(local) and len(npz_files(local)) == 5
    for name in npz_files(local):
        with np.load(local / name) as a, np.load(remote / name) as b:
            assert a.files == b.files
            for key in a.files:
                assert a[key].dtype == b[key].dtype
                np.testing.assert_array_equal(a[key], b[key], err_msg=f"{name}: {key}")


def test_cluster_run_resumes(capsys, cluster, corpus, tmp_path):
    out = tmp_path / "out"
    argv = ["batch", "chroma", str(corpus), "--out", str(out), "--scheduler", cluster.scheduler_address]
    main(argv)
    (out / "set1" / "hi.flac.chroma.npz").unlink()
    capsys.readouterr()
    assert main(argv) == 1
    assert "6 files: 1 written, 4 skipped (output complete), 1 failed" in capsys.readouterr().out


def test_an_unreachable_scheduler_is_reported(capsys, corpus, tmp_path):
    status = main(
        ["batch", "chroma", str(corpus), "--out", str(tmp_path / "out"),
         "--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "0.5"]
    )
    assert status == 1
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("notice_after", [0.5, 5.0])
def test_a_scheduler_without_workers_is_reported_and_given_up(capsys, monkeypatch, corpus, tmp_path, notice_after):
    monkeypatch.setattr(velmorand._run, "NOTICE_AFTER", notice_after)
    with local_cluster(0) as empty:
        started = time.monotonic()
        status = main(
            ["batch", "chroma", str(corpus), "--out", str(tmp_path / "out"),
             "--scheduler", empty.scheduler_address, "--worker-timeout", "1.5"]
        )
        elapsed = time.monotonic() - started
    err = capsys.readouterr().err
    assert status == 1 and elapsed < 30
    assert f"waiting for a worker to join the Dask scheduler at {empty.scheduler_address}" in err
    assert "no worker joined the Dask scheduler" in err and "--worker-timeout" in err
    assert not (tmp_path / "out").exists()


def test_a_malformed_address_is_a_usage_error_at_once(capsys, corpus, tmp_path):
    for address in ("garbage", "tcp://127.0.0.1", "http://", ""):
        started = time.monotonic()
        with pytest.raises(SystemExit) as exit_info:
            main(["batch", "chroma", str(corpus), "--scheduler", address])
        assert exit_info.value.code == 2 and time.monotonic() - started < 5
        assert "not a scheduler address" in capsys.readouterr().err

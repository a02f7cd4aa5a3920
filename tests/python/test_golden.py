"""The bare module's outputs, bit for bit: SHA-256 digests of a table of requests, recorded
once and never to change. Any change to the engine that moves a single bit of these fails
here, whatever else it improves."""

import hashlib

import numpy as np
import pytest

import _velmorand


def _signal(n: int, seed: int) -> np.ndarray:
    # Integer arithmetic only, so the input is the same bits on every machine: two sawtooth
    # tones and uniform noise.
    rng = np.random.default_rng(seed)
    i = np.arange(n, dtype=np.int64)
    saw1 = ((i * 4096) % 204800).astype(np.float32) / np.float32(204800) - np.float32(0.5)
    saw2 = ((i * 1000) % 227000).astype(np.float32) / np.float32(227000) - np.float32(0.5)
    noise = rng.integers(-32768, 32768, size=n).astype(np.float32) / np.float32(32768)
    return saw1 * np.float32(0.6) + saw2 * np.float32(0.3) + noise * np.float32(0.1)


# (function, request with the signal's length n and seed, shape, digest of the result's bytes)
GOLDEN = [
    ('cqt_complex', {'n': 22050, 'seed': 1, 'sr': 22050.0, 'hop': 512, 'fmin': 0.0, 'n_bins': 84, 'bins_per_octave': 12},
     (84, 44), '9a925df4c028a70fa10a634c1aa0d5909eb062f0014bcafbe1d407cf0551662e'),
    ('cqt_magnitude', {'n': 22050, 'seed': 1, 'sr': 22050.0, 'hop': 512, 'fmin': 0.0, 'n_bins': 84, 'bins_per_octave': 12},
     (84, 44), '83e22a225c57bfb1cb0f6866bed63088859b521515fbcb39e72e1c0c78d0353f'),
    ('cqt_complex', {'n': 44100, 'seed': 2, 'sr': 44100.0, 'hop': 1024, 'fmin': 32.7, 'n_bins': 48, 'bins_per_octave': 12},
     (48, 44), '0caa45e7d2c6ba6299d8cd35a1bc5b35aa2385231b1bf79e65f45ff9282d0f54'),
    ('cqt_complex', {'n': 30000, 'seed': 3, 'sr': 22050.0, 'hop': 333, 'fmin': 55.0, 'n_bins': 60, 'bins_per_octave': 12},
     (60, 91), 'b75c48f450ca4461ae8fe93659c1de676382365fb241b290e6f1b6c2b04f5105'),
    ('cqt_complex', {'n': 20000, 'seed': 4, 'sr': 22050.0, 'hop': 256, 'fmin': 0.0, 'n_bins': 25, 'bins_per_octave': 24},
     (25, 79), '60a1d5988e70c0e61ea6a3c71e6e9120a0d8a32ddaa8dcae1fdd2a774f953977'),
    ('cqt_complex', {'n': 20000, 'seed': 4, 'sr': 22050.0, 'hop': 256, 'fmin': 0.0, 'n_bins': 13, 'bins_per_octave': 12},
     (13, 79), '81a62a204b4e47926d6f5489b6d0ec0fde02b7c9d8a07ab55b14eac37b668a52'),
    ('cqt_magnitude', {'n': 100, 'seed': 5, 'sr': 22050.0, 'hop': 512, 'fmin': 0.0, 'n_bins': 84, 'bins_per_octave': 12},
     (84, 1), 'd0f6fc7fd1f657d63188d197be78c7e070d6f3e9f980613ec079ee87d0e429d7'),
    ('cqt_magnitude', {'n': 0, 'seed': 5, 'sr': 22050.0, 'hop': 512, 'fmin': 0.0, 'n_bins': 84, 'bins_per_octave': 12},
     (84, 1), '52a3e0804d93dc525ec3c67ef8ac5b01756ecf0513e36f3c19435e4c82cb5d29'),
    ('cqt_magnitude', {'n': 661500, 'seed': 6, 'sr': 22050.0, 'hop': 512, 'fmin': 0.0, 'n_bins': 84, 'bins_per_octave': 12},
     (84, 1292), '7cb52d392a92ef82452e183ba0aaaa7bf239d0205877f23cde7449ea0f6d7dfb'),
    ('cqt_complex', {'n': 264600, 'seed': 7, 'sr': 22050.0, 'hop': 64, 'fmin': 0.0, 'n_bins': 96, 'bins_per_octave': 24},
     (96, 4135), 'db27889d6e77c0db83fa9e739301c83399ca5958ad8d29e998e6a9fa50e522d3'),
    ('chroma_cqt', {'n': 66150, 'seed': 8, 'sr': 22050.0, 'hop': 512, 'bins_per_octave': 36, 'n_octaves': 7, 'n_chroma': 12, 'fmin': 0.0},
     (12, 130), '8b0d876513381728fe8d53b891864bc666f018279ff94d2215c49aa8cf17dd69'),
    ('chroma_cqt', {'n': 44100, 'seed': 9, 'sr': 16000.0, 'hop': 160, 'bins_per_octave': 24, 'n_octaves': 5, 'n_chroma': 24, 'fmin': 65.4},
     (24, 276), 'b4e5ce6bd076d68477323cf56d1e24eed1306af0582618c01e76136464b5effe'),
    ('chroma_cqt', {'n': 5000, 'seed': 10, 'sr': 22050.0, 'hop': 100, 'bins_per_octave': 36, 'n_octaves': 6, 'n_chroma': 10, 'fmin': 0.0},
     (10, 51), 'db40a4b957348e6abf69293fff70507000ecb5af6bbeed1fdbb1a03faf057f8b'),
]


def _digest(fn: str, request: dict) -> tuple[tuple[int, ...], str]:
    kw = dict(request)
    y = _signal(kw.pop("n"), kw.pop("seed"))
    result = getattr(_velmorand, fn)(y, **kw)
    return result.shape, hashlib.sha256(np.ascontiguousarray(result).tobytes()).hexdigest()


@pytest.mark.parametrize(("fn", "request_", "shape", "digest"), GOLDEN)
def test_bare_module_outputs_never_change(fn, request_, shape, digest):
    assert _digest(fn, request_) == (shape, digest)


@pytest.mark.parametrize("threads", ["1", "3", "16"])
def test_digests_hold_for_every_thread_count(monkeypatch, threads):
    monkeypatch.setenv("VELMORAND_THREADS", threads)
    for fn, request_, shape, digest in GOLDEN:
        if request_["n"] >= 22050 * 10:
            assert _digest(fn, request_) == (shape, digest), (fn, request_)

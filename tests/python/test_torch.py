"""velmorand.torch: the operators' forward passes against the NumPy API bit for bit, their
gradients against the adjoint identity, finite differences and gradcheck, torch.compile against
eager, a small fit through the magnitude, and DataLoader workers."""

import multiprocessing
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="velmorand[torch] not installed (pip install torch)")
import velmorand  # noqa: E402
import velmorand.torch as vt  # noqa: E402
from _fixtures.gradients import weighted_adjoint  # noqa: E402

# torch.compile's own notices on this interpreter and for complex graphs, not faults here.
COMPILE_WARNINGS = [
    pytest.mark.filterwarnings("ignore:Guards may run slower:RuntimeWarning"),
    pytest.mark.filterwarnings("ignore:Torchinductor does not support code generation:UserWarning"),
]

# Requests that exercise the pipeline's paths: early decimation (few bins at a high rate),
# an odd hop (no decimation between octaves), the VQT, and options.
REQUESTS = {
    "early-decimation": dict(sr=22050, hop_length=512, n_bins=24, fmin=55.0),
    "odd-hop": dict(sr=16000, hop_length=331, n_bins=36),
    "vqt": dict(sr=22050, hop_length=256, n_bins=48, gamma=None),
    "options": dict(sr=22050, hop_length=128, n_bins=30, bins_per_octave=24, window="hamming",
                    norm=2, scale=False, tuning=0.2),
}  # fmt: skip


def _call(params, y, magnitude=False):
    params = dict(params)
    if "gamma" in params:
        return (vt.VQT(magnitude=magnitude, **params))(y)
    return (vt.cqt_magnitude if magnitude else vt.cqt)(y, **params)


def _numpy(params, y, magnitude=False, dtype=None):
    params = dict(params)
    if "gamma" in params:
        C = velmorand.vqt(y, dtype=dtype, **params)
        return np.abs(C) if magnitude else C
    if magnitude:
        return velmorand.cqt_magnitude(y, dtype=dtype, **params)
    return velmorand.cqt(y, dtype=dtype, **params)


@pytest.fixture(scope="module")
def batch():
    return torch.from_numpy(np.random.default_rng(1).standard_normal((2, 3, 6000)).astype(np.float32))


@pytest.mark.parametrize("name", REQUESTS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_the_forward_pass_is_the_numpy_call(batch, name, dtype):
    y = batch.to(dtype)
    params = REQUESTS[name]
    C = _call(params, y)
    wide = np.complex128 if dtype == torch.float64 else None
    expected = _numpy(params, y.numpy(), dtype=wide)
    assert C.dtype == (torch.complex128 if dtype == torch.float64 else torch.complex64)
    np.testing.assert_array_equal(C.numpy(), expected)
    if "gamma" not in params:
        M = _call(params, y, magnitude=True)
        np.testing.assert_array_equal(
            M.numpy(), _numpy(params, y.numpy(), magnitude=True, dtype=np.float64 if wide else None)
        )


def test_a_contiguous_float32_signal_is_read_in_place():
    y = torch.randn(4, 5000)
    rows = vt._as_rows(y)
    assert rows.ctypes.data == y.data_ptr()


@pytest.mark.parametrize("name", REQUESTS)
def test_the_gradient_satisfies_the_adjoint_identity(name):
    # <A x, g> = <x, A* g> for the real-linear A: the backward pass of Re<C, g> is A* g.
    rng = np.random.default_rng(2)
    x = torch.from_numpy(rng.standard_normal(7000)).requires_grad_()
    C = _call(REQUESTS[name], x)
    g = torch.from_numpy(rng.standard_normal(C.shape) + 1j * rng.standard_normal(C.shape))
    inner = (C.conj() * g).real.sum()
    (grad,) = torch.autograd.grad(inner, x)
    lhs = inner.item()
    rhs = torch.dot(grad, x.detach()).item()
    # Both sides are single-precision sums of ~1e5 terms of unit size.
    assert abs(lhs - rhs) <= 1e-4 * (abs(lhs) + float(grad.abs().sum() * x.detach().abs().max()) * 1e-3)


# A batch's backward pass applies the adjoint to its rows on several threads at once, each with
# an adjoint of its own: every row's gradient must be the one it has alone, bit for bit.
@pytest.mark.parametrize(("n_signals", "n_samples", "threads"), [
    (6, 20000, 4),   # short rows: one per thread
    (9, 20000, 4),   # two rounds of four, then the ninth row's blocks on every thread
    (3, 20000, 1),   # one thread: row after row
    (2, 400000, 8),  # long rows: each spread over the threads
    (3, 400000, 2),  # long rows, more than threads: still one after another, in one adjoint's memory
])
def test_a_batchs_gradient_is_each_rows_own(n_signals, n_samples, threads):
    rng = np.random.default_rng(4)
    y = torch.from_numpy(rng.standard_normal((n_signals, n_samples)).astype(np.float32))
    params = dict(sr=22050, hop_length=256, n_bins=48)
    weights = torch.from_numpy(rng.standard_normal(_call(params, y[:1]).shape[1:]).astype(np.float32))

    def gradient(x):
        x = x.clone().requires_grad_()
        ((_call(params, x).real * weights).sum()).backward()
        return x.grad

    previous = velmorand.get_num_threads()
    velmorand.set_num_threads(threads)
    try:
        together = gradient(y)
    finally:
        velmorand.set_num_threads(previous)
    for row in range(n_signals):
        assert torch.equal(together[row], gradient(y[row]))


def _bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint64 if a.dtype == np.float64 else np.uint32)


# (signal dtype, the loss of the magnitudes M and a weight array W of M's shape): a sum (the
# broadcast gradient of ones), weights holding zeros and negative zeros, a gradient that reaches
# M transposed (strided), and float64 weights that float32 cannot hold.
MAGNITUDE_LOSSES = {
    "sum": (torch.float32, lambda M, W: M.sum()),
    "signed-zero-weights": (torch.float32, lambda M, W: (M * W).sum()),
    "strided-gradient": (torch.float32, lambda M, W: (M.transpose(-1, -2) * W.transpose(-1, -2)).sum()),
    "float64": (torch.float64, lambda M, W: (M * W).sum()),
}


@pytest.mark.parametrize("case", MAGNITUDE_LOSSES)
def test_the_magnitude_gradient_is_the_weighted_adjoint_bit_for_bit(batch, case):
    # The forward magnitude of a signal that needs a gradient keeps its bits, and its gradient
    # is the adjoint of the weighted coefficients, with exact zeros where |C| is 0 (a silent row).
    dtype, loss = MAGNITUDE_LOSSES[case]
    params = REQUESTS["early-decimation"]
    y = batch.clone().to(dtype)
    y[1, 2] = 0
    x = y.clone().requires_grad_()
    M = _call(params, x, magnitude=True)
    expected_M = _numpy(params, y.numpy(), magnitude=True, dtype=np.float64 if dtype == torch.float64 else None)
    np.testing.assert_array_equal(_bits(M.detach().numpy()), _bits(expected_M))
    rng = np.random.default_rng(7)
    W = rng.standard_normal(M.shape)
    W[..., ::5] = 0.0
    W[..., 1::5] = -0.0
    W = torch.from_numpy(W).to(dtype)
    (grad,) = torch.autograd.grad(loss(M, W), x)
    g = torch.ones_like(M) if case == "sum" else W
    rows = y.numpy().astype(np.float32).reshape(-1, y.shape[-1])
    expected = weighted_adjoint(params, rows, g.numpy().reshape((-1,) + tuple(M.shape[-2:])))
    assert grad.dtype == dtype
    expected = _bits(expected.astype(grad.numpy().dtype).reshape(y.shape))
    np.testing.assert_array_equal(_bits(grad.numpy()), expected)
    assert not grad[1, 2].any()
    # The plain operator, met with a signal that needs a gradient, recomputes C in its backward
    # pass: the same bits.
    (plain,) = torch.autograd.grad(loss(vt._cqt_op(x, vt._key(**params), True), W), x)
    np.testing.assert_array_equal(_bits(plain.numpy()), expected)


def _finite_difference_check(params, magnitude, n=3000, n_directions=3):
    rng = np.random.default_rng(3)
    x = torch.from_numpy(rng.standard_normal(n))
    x[:50] = 0  # a silent start: magnitude zeros on the edge frames
    weights = None

    def loss(t):
        nonlocal weights
        out = _call(params, t, magnitude=magnitude)
        if weights is None:
            weights = torch.from_numpy(rng.standard_normal(out.shape)).to(out.real.dtype)
        value = out if magnitude else out.real + 0.5 * out.imag
        return (value * weights).sum()

    xg = x.clone().requires_grad_()
    (grad,) = torch.autograd.grad(loss(xg), xg)
    for _ in range(n_directions):
        d = torch.from_numpy(rng.standard_normal(n))
        # Single-precision values: a step of 1e-2 keeps the rounding of the loss (about 1e-7 of
        # its terms) well under the step's effect while the magnitude stays smooth.
        h = 1e-2
        fd = (loss(x + h * d) - loss(x - h * d)).item() / (2 * h)
        an = torch.dot(grad, d).item()
        assert abs(fd - an) <= 2e-3 * max(abs(an), float(grad.norm() * d.norm()) * 1e-2), (fd, an)


@pytest.mark.parametrize("name", ["early-decimation", "odd-hop", "vqt"])
def test_complex_gradients_match_finite_differences(name):
    _finite_difference_check(REQUESTS[name], magnitude=False)


@pytest.mark.parametrize("name", ["early-decimation", "odd-hop"])
def test_magnitude_gradients_match_finite_differences(name):
    _finite_difference_check(REQUESTS[name], magnitude=True)


def test_gradcheck_on_the_complex_transform():
    # gradcheck builds the Jacobian column by column; the values are single precision, so its
    # tolerances are those of float32 at the transform's scale.
    x = torch.randn(700, dtype=torch.float64, requires_grad=True)
    op = vt.CQT(sr=8000, hop_length=100, n_bins=16, fmin=200.0)
    assert torch.autograd.gradcheck(op, (x,), eps=1e-2, atol=2e-4, rtol=1e-3, fast_mode=True)


def test_hcqt_is_stacked_and_differentiable():
    x = torch.randn(2, 5000, dtype=torch.float64, requires_grad=True)
    H = vt.hcqt(x, harmonics=(0.5, 1, 2), n_bins=36)
    expected = velmorand.hcqt(x.detach().numpy(), harmonics=(0.5, 1, 2), n_bins=36, dtype=np.complex128)
    np.testing.assert_array_equal(H.detach().numpy(), expected)
    g = torch.randn_like(H)
    (grad,) = torch.autograd.grad((H.conj() * g).real.sum(), x)
    parts = [vt.cqt(x, fmin=h * velmorand.DEFAULT_FMIN, n_bins=36) for h in (0.5, 1, 2)]
    inner = sum((p[..., : H.shape[-1]].conj() * g[:, i]).real.sum() for i, p in enumerate(parts))
    (expected_grad,) = torch.autograd.grad(inner, x)
    torch.testing.assert_close(grad, expected_grad, rtol=0, atol=0)


@pytest.mark.parametrize("magnitude", [False, True], ids=["complex", "magnitude"])
@pytest.mark.parametrize("name", ["early-decimation", "odd-hop"])
def test_compiled_graphs_give_the_eager_numbers(name, magnitude, batch):
    # The operator's output and its input gradient for a fixed upstream gradient: the
    # compiled graph calls the same engine operators, so both are bit for bit (the
    # magnitude's backward is one operator too, with nothing for inductor to fuse).
    op = vt.CQT(magnitude=magnitude, **REQUESTS[name])
    compiled = torch.compile(lambda t: op(t), fullgraph=True)
    y = batch.clone().requires_grad_()
    out = compiled(y)
    eager = op(y)
    torch.testing.assert_close(out, eager, rtol=0, atol=0)
    g = torch.randn_like(eager)
    (compiled_grad,) = torch.autograd.grad(out, y, g)
    (eager_grad,) = torch.autograd.grad(eager, y, g)
    torch.testing.assert_close(compiled_grad, eager_grad, rtol=0, atol=0)


for _mark in COMPILE_WARNINGS:
    test_compiled_graphs_give_the_eager_numbers = _mark(test_compiled_graphs_give_the_eager_numbers)


def test_no_grad_and_inference_mode_save_nothing(batch):
    with torch.inference_mode():
        C = vt.cqt_magnitude(batch.clone())
    assert not C.requires_grad
    y = batch.clone().requires_grad_()
    with torch.no_grad():
        assert vt.cqt(y).grad_fn is None


def test_refusals():
    with pytest.raises(TypeError, match="float32 or float64"):
        vt.cqt(torch.zeros(1000, dtype=torch.int32))
    with pytest.raises(TypeError, match="torch.Tensor"):
        vt.cqt(np.zeros(1000))
    with pytest.raises(ValueError, match=r"\.cpu\(\)"):
        vt.cqt(torch.zeros(1000, device="meta"))
    with pytest.raises(ValueError, match="pad_mode='constant'"):
        vt.cqt(torch.zeros(1000, requires_grad=True), pad_mode="reflect")
    with pytest.raises(ValueError, match="tuning=None"):
        vt.CQT(tuning=None)
    assert vt.cqt(torch.zeros(1000), pad_mode="reflect").shape == (84, 2)


def test_fit_recovers_a_gain_and_fir_filter_from_a_target_magnitude():
    # A known gain and 3-tap filter shape a signal; starting from identity, Adam on the CQT
    # magnitude error finds them within 120 steps. The bins reach up to near the Nyquist
    # frequency, so that the magnitude sees the filter's whole response.
    rng = np.random.default_rng(5)
    x = torch.from_numpy(rng.standard_normal(8192).astype(np.float32))
    true_gain, true_taps = 0.6, torch.tensor([1.0, 0.5, -0.25])
    op = vt.CQT(magnitude=True, sr=8000, hop_length=128, n_bins=72, fmin=60.0)

    def shaped(gain, taps):
        y = torch.nn.functional.conv1d(x[None, None], taps.flip(0)[None, None], padding=2)[0, 0, : x.numel()]
        return gain * y

    target = op(shaped(torch.tensor(true_gain), true_taps)).detach()
    gain = torch.tensor(1.0, requires_grad=True)
    taps = torch.tensor([1.0, 0.0, 0.0], requires_grad=True)
    opt = torch.optim.Adam([gain, taps], lr=0.05)
    for _ in range(120):
        opt.zero_grad()
        loss = ((op(shaped(gain, taps)) - target) ** 2).mean()
        loss.backward()
        opt.step()
    # The magnitude cannot tell (gain, taps) from (-gain, -taps): compare the product.
    recovered = (gain * taps).detach()
    torch.testing.assert_close(recovered, true_gain * true_taps, atol=0.01, rtol=0)


WORKER_SCRIPT = r"""
import sys, numpy as np, torch, velmorand, velmorand.torch as vt
from torch.utils.data import DataLoader, Dataset

class Clips(Dataset):
    # The module goes to spawned workers pickled, its request registered there anew.
    def __init__(self): self.op = vt.CQT(magnitude=True, hop_length=256)
    def __len__(self): return 6
    def __getitem__(self, i):
        y = torch.from_numpy(np.random.default_rng(i).standard_normal(30000).astype(np.float32))
        return self.op(y), velmorand.get_num_threads()

if __name__ == "__main__":
    loader = DataLoader(Clips(), batch_size=2, num_workers=3, multiprocessing_context=sys.argv[1])
    got = torch.cat([m for m, _ in loader])
    threads = {int(t) for _, ts in loader for t in ts}
    direct = np.stack([velmorand.cqt_magnitude(np.random.default_rng(i).standard_normal(30000)
                       .astype(np.float32), hop_length=256) for i in range(6)])
    assert np.array_equal(got.numpy(), direct), "worker results differ"
    print(max(threads), velmorand.get_num_threads())
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_dataloader_workers_share_the_cores_and_match_the_direct_call(tmp_path, method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"start method {method} not available here")
    script = tmp_path / "loader.py"
    script.write_text(WORKER_SCRIPT, encoding="utf-8")
    run = subprocess.run([sys.executable, str(script), method], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    worker_threads, parent_threads = map(int, run.stdout.split())
    # Three workers share the parent's budget: none takes all of it (on more than 3 cores).
    assert worker_threads <= max(1, parent_threads // 3)



@pytest.mark.parametrize("norm", [np.inf, 2])
def test_chroma_is_the_numpy_chroma_and_differentiable(norm):
    rng = np.random.default_rng(8)
    y = torch.from_numpy(rng.standard_normal((2, 9000))).requires_grad_()
    op = vt.ChromaCQT(norm=norm, hop_length=256)
    chroma = op(y)
    # The operator keeps tuning 0.0 (an estimate is no differentiable function of y).
    expected = velmorand.chroma_cqt(y.detach().numpy(), norm=norm, hop_length=256, tuning=0.0)
    np.testing.assert_array_equal(chroma.detach().numpy(), expected.astype(np.float64))
    if norm == 2:  # the largest class's kink makes the infinity norm's differences uneven
        w = torch.from_numpy(rng.standard_normal(chroma.shape))
        (grad,) = torch.autograd.grad((chroma * w).sum(), y)
        d = torch.from_numpy(rng.standard_normal(y.shape))
        h = 1e-2
        with torch.no_grad():
            fd = (((op(y + h * d) - op(y - h * d)) * w).sum() / (2 * h)).item()
        an = torch.dot(grad.flatten(), d.flatten()).item()
        assert abs(fd - an) <= 1e-2 * abs(an), (fd, an)


def test_chroma_says_what_cannot_be_differentiated():
    with pytest.raises(ValueError, match=r"C=\.\.\.\) is not differentiable"):
        vt.chroma_cqt(C=torch.ones(84, 5, requires_grad=True), bins_per_octave=12)
    with pytest.raises(ValueError, match="threshold"):
        vt.ChromaCQT(threshold=0.1)(torch.zeros(4000, requires_grad=True))
    C = torch.rand(84, 5)
    np.testing.assert_array_equal(
        vt.chroma_cqt(C=C, bins_per_octave=12).numpy(), velmorand.chroma_cqt(C=C.numpy(), bins_per_octave=12)
    )


@pytest.mark.parametrize("order", ["torch, velmorand, _velmorand", "velmorand, torch", "torch, _velmorand, velmorand.torch"])
def test_both_modules_load_whatever_was_imported_first(order):
    # torch loads libstdc++ after start-up and fills the static TLS block's spare room: a
    # module that asked for libstdc++'s thread-locals there would fail to load after it.
    code = f"import {order}; import velmorand; print(velmorand.cqt_magnitude([0.0] * 4096).shape)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines()[-1] == "(84, 9)"

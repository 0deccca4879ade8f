"""The emulated device's execution controls (quenna_emu), and top-k results that do not depend on
how the emulated device orders its threads, fills shared memory or lands its copies."""
import pytest
import torch

import quenna_cuda

quenna_emu = pytest.importorskip("quenna_emu")


@pytest.fixture(autouse=True)
def default_execution():
    quenna_emu.reset_execution()
    yield
    quenna_emu.reset_execution()


def test_settings_round_trip_and_reject_unknown_names():
    quenna_emu.set_execution(order="random", seed=11, smem_fill="zero", late_copies=True,
                             try_wait_timeouts=True, workers=2)
    got = quenna_emu.execution()
    assert got["order"] == "random" and got["seed"] == 11 and got["smem_fill"] == "zero"
    assert got["late_copies"] and got["try_wait_timeouts"] and got["workers"] == 2
    quenna_emu.set_execution(order="reversed")  # the others stay
    assert quenna_emu.execution()["seed"] == 11
    with pytest.raises(ValueError, match="order must be one of"):
        quenna_emu.set_execution(order="sideways")
    with pytest.raises(ValueError, match="smem_fill must be one of"):
        quenna_emu.set_execution(smem_fill="ones")
    quenna_emu.set_execution(check="count")
    assert quenna_emu.execution()["check"] == "count"
    with pytest.raises(ValueError, match="check must be one of"):
        quenna_emu.set_execution(check="always")
    quenna_emu.reset_execution()
    assert quenna_emu.execution()["late_copies"] is False


def topk_indices(x, k):
    # Output rows start on 32-byte boundaries.
    out = torch.full((x.shape[0], -(-k // 8) * 8 + 8), -7, dtype=torch.int32)
    quenna_cuda.topk(x, k, None, None, False, False, None, out[:, :k], None, -1, 0.0, False,
                     False)
    return out


@pytest.mark.parametrize("vocab,k", [(3000, 17), (70000, 1024)])
def test_results_do_not_depend_on_the_execution_policy(vocab, k):
    g = torch.Generator().manual_seed(3)
    pitch = -(-vocab // 512) * 512  # rows start on 1024-byte boundaries
    base = torch.zeros((3, pitch), dtype=torch.bfloat16)
    base[:, :vocab] = torch.randint(-20, 20, (3, vocab), generator=g).to(torch.bfloat16)  # ties
    x = base[:, :vocab]
    reference = topk_indices(x, k)
    stats = quenna_emu.last_launch_stats()
    assert not stats["trapped"] and stats["blocks_run"] >= 3
    assert stats["global_bytes_read"] >= 3 * vocab * 2
    policies = [
        dict(order="reversed"),
        dict(order="random", seed=1, smem_fill="random", late_copies=True),
        dict(order="random", seed=2, late_copies=True, try_wait_timeouts=True, workers=1),
    ]
    for p in policies:
        quenna_emu.reset_execution()
        quenna_emu.set_execution(**p)
        assert torch.equal(topk_indices(x, k), reference), p

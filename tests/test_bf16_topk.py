"""End-to-end tests of `topk` on bfloat16 rows (the single-CTA family) on the emulated device.

The oracle (tests/topk_oracle.py) is torch.topk on the CPU for the values and the processing order
of a row for ties and output order; outputs are padded with a sentinel that must survive.
"""
import os

import numpy as np
import pytest
import torch

import quenna_cuda
from topk_oracle import (NAN_MARKER, SENTINEL, VALUE_SENTINELS, check, check_order_rules,
                         padded_output, processing_order)
from topk_oracle import value_bits as bf16_bits

try:
    import quenna_emu
except ImportError:
    quenna_emu = None

VALUE_SENTINEL = VALUE_SENTINELS[torch.bfloat16]


def make_input(batch, vocab, fill="randn", pitch=None, seed=0):
    """A (batch, vocab) bfloat16 view with row pitch `pitch` (default: vocab rounded up to 512);
    the padding holds NaN, which must never reach a result."""
    g = torch.Generator().manual_seed(seed)
    pitch = pitch or max(512, -(-vocab // 512) * 512)
    base = torch.full((max(batch, 1), pitch), float("nan"), dtype=torch.bfloat16)
    if fill == "randn":
        data = torch.randn(batch, vocab, generator=g)
    elif fill == "ints":  # many ties
        data = torch.randint(-50, 50, (batch, vocab), generator=g).float()
    elif fill == "equal":
        data = torch.full((batch, vocab), 1.5)
    else:
        raise ValueError(fill)
    base[:batch, :vocab] = data.to(torch.bfloat16)
    return base[:batch, :vocab]


def run(x, topk, end=None, offset=None, sorted_index=False, return_value=False,
        index_dtype=torch.int32, idx_fill=-1, value_fill=0.0, abort=False):
    batch = x.shape[0]
    out_idx_full = padded_output(batch, topk, index_dtype, SENTINEL)
    out_val_full = None
    if return_value:
        out_val_full = padded_output(batch, topk, torch.int16, VALUE_SENTINEL).view(torch.bfloat16)
    quenna_cuda.topk(x, topk, None, end, False, sorted_index,
                     out_val_full[:, :topk] if return_value else None, out_idx_full[:, :topk],
                     offset, idx_fill, value_fill, return_value, abort)
    return out_idx_full, out_val_full


# (vocab, batch, topk, fill, sorted_index, return_value, index dtype)
CASES = [
    (1, 1, 1, "randn", False, True, torch.int32),
    (300, 2, 512, "randn", True, True, torch.int64),  # topk above the row length: all short
    (1000, 3, 1, "randn", False, False, torch.int64),
    (1000, 2, 999, "randn", True, True, torch.int32),
    (1024, 2, 513, "ints", False, True, torch.int64),
    (4000, 2, 1024, "ints", True, False, torch.int32),
    (4096, 1, 1025, "randn", False, True, torch.int32),
    (10000, 2, 4096, "randn", False, True, torch.int64),
    (16384, 2, 512, "ints", False, True, torch.int32),
    (16384, 1, 4096, "randn", True, True, torch.int32),
    (16385, 2, 512, "ints", False, False, torch.int32),
    (16385, 1, 4096, "randn", True, True, torch.int64),
    (20480, 2, 1024, "ints", True, True, torch.int32),
    (100000, 1, 512, "randn", False, True, torch.int32),
    (100000, 1, 1000, "ints", True, False, torch.int64),
    (131072, 1, 4096, "randn", False, False, torch.int32),
]


@pytest.mark.parametrize("vocab,batch,topk,fill,sorted_index,return_value,index_dtype", CASES)
def test_rows_against_oracle(vocab, batch, topk, fill, sorted_index, return_value, index_dtype):
    x = make_input(batch, vocab, fill, seed=vocab + topk)
    out_idx, out_val = run(x, topk, sorted_index=sorted_index, return_value=return_value,
                           index_dtype=index_dtype)
    check(x, topk, out_idx, out_val, sorted_index=sorted_index, index_dtype=index_dtype)
    for r in range(batch):
        if vocab > topk:
            check_order_rules(out_idx[r, :topk].numpy().astype(np.int64), vocab, sorted_index)


@pytest.mark.parametrize("sm_count", [1, 148])
def test_long_rows_both_round_sizes(sm_count):
    """With one multiprocessor two rows make two waves (256 threads, B 4096); with 148 one wave
    (512 threads, B 8192). Row lengths with an odd number of 8-segment groups leave the last
    8192-element round half full."""
    if sm_count != 148:
        if quenna_emu is None or not hasattr(quenna_emu, "set_device_properties"):
            pytest.skip("no control of the emulated multiprocessor count")
        quenna_emu.set_device_properties(multiProcessorCount=sm_count)
    try:
        x = make_input(2, 36865, "ints", seed=sm_count)
        end = torch.tensor([36865, 28000], dtype=torch.int32)
        for topk, si in ((512, False), (1000, True)):
            if quenna_emu is not None:
                quenna_emu.clear_records()
            out_idx, out_val = run(x, topk, end=end, sorted_index=si, return_value=True)
            check(x, topk, out_idx, out_val, end=end, sorted_index=si)
            if quenna_emu is not None:
                assert quenna_emu.launches()[-1]["block"][0] == (256 if sm_count == 1 else 512)
    finally:
        if sm_count != 148:
            quenna_emu.reset_device_properties()


def test_longest_row():
    x = make_input(1, 8388607, "randn", seed=7)
    out_idx, out_val = run(x, 1024, sorted_index=True, return_value=True, index_dtype=torch.int64)
    check(x, 1024, out_idx, out_val, sorted_index=True, index_dtype=torch.int64)


@pytest.mark.parametrize("batch", [0, 1, 148, 149, 300])
def test_batches(batch):
    x = make_input(batch, 700, "randn", seed=batch)
    end = torch.randint(0, 701, (batch,), dtype=torch.int32, generator=torch.Generator().manual_seed(1))
    out_idx, out_val = run(x, 64, end=end, return_value=True)
    check(x, 64, out_idx, out_val, end=end)
    if batch == 0:
        assert (out_idx == SENTINEL).all()


def test_end_values_and_offsets():
    """end of 0, topk, topk + 1, vocab_size and out of range (negative, above vocab_size), with
    offsets that wrap in int32 and are sign-extended in int64."""
    vocab, topk = 3000, 100
    end = torch.tensor([0, topk, topk + 1, vocab, -5, vocab + 1, 2**31 - 1, -2**31],
                       dtype=torch.int32)
    offset = torch.tensor([-5, 2**31 - 1, -5, 2**31 - 1, 3, -2**31, 0, -1], dtype=torch.int32)
    x = make_input(len(end), vocab, "randn", pitch=4096, seed=3)
    for index_dtype in (torch.int32, torch.int64):
        for si in (False, True):
            out_idx, out_val = run(x, topk, end=end, offset=offset, sorted_index=si,
                                   return_value=True, index_dtype=index_dtype, idx_fill=-1,
                                   value_fill=1.00390625)
            check(x, topk, out_idx, out_val, end=end, offset=offset, sorted_index=si,
                  index_dtype=index_dtype, idx_fill=-1, value_fill=1.00390625)
            # Row 0 is empty: -1 everywhere (also in int64), and the fill value rounds to 1.0.
            assert (out_idx[0, :topk] == -1).all()
            assert (out_val[0, :topk].float() == 1.0).all()
            # Offset 2^31 - 1 turns column 1 into -2^31 in int32 (wrap), 2^31 in int64.
            assert out_idx[1, 1] == (-2**31 if index_dtype == torch.int32 else 2**31)


def test_vocab_size_zero():
    """Rows of width 0 (a zero-width view of a wider tensor) are all short: only fill values."""
    x = torch.zeros(3, 512, dtype=torch.bfloat16)[:, :0]
    out_idx, out_val = run(x, 5, return_value=True, idx_fill=-7, value_fill=2.5)
    assert (out_idx[:, :5] == -7).all()
    assert (out_val[:, :5].float() == 2.5).all()


def test_input_storage_must_hold_whole_lines():
    """A strided view whose storage ends inside the last row's last 128-byte line is refused."""
    storage = torch.randn(512 + 100).to(torch.bfloat16)
    x = storage.as_strided((2, 100), (512, 1))
    out = padded_output(2, 8, torch.int32, SENTINEL)
    with pytest.raises(RuntimeError, match="128-byte line"):
        quenna_cuda.topk(x, 8, None, None, False, False, None, out[:, :8], None, -1, 0.0, False,
                         False)
    assert (out == SENTINEL).all()
    roomy = torch.randn(512 + 128).to(torch.bfloat16).as_strided((2, 100), (512, 1))
    out_idx, _ = run(roomy, 8)
    check(roomy, 8, out_idx, None)


def special_row(vocab, seed):
    g = torch.Generator().manual_seed(seed)
    v = torch.randn(vocab, generator=g).to(torch.bfloat16)
    bits = v.view(torch.int16)
    k = vocab // 8
    specials = torch.tensor([0x0000, 0x8000, 0x7F80, 0xFF80, 0x0001, 0x8001, 0x007F, 0x0080],
                            dtype=torch.int32).to(torch.int16)
    idx = torch.randperm(vocab, generator=g)[: 8 * k]
    bits[idx] = specials.repeat(k)
    return v


@pytest.mark.parametrize("vocab", [5000, 40000])
def test_special_values(vocab):
    """+-0 (equal), +-infinity, subnormals of both signs: exact values and tie rule."""
    x = make_input(2, vocab, "randn")
    x[0] = special_row(vocab, 1)
    x[1] = special_row(vocab, 2)
    for topk in (1, 300, 3000):
        out_idx, out_val = run(x, topk, return_value=True)
        check(x, topk, out_idx, out_val)


@pytest.mark.parametrize("vocab,topk", [(4000, 1000), (16384, 4096), (100000, 4096), (40000, 512)])
def test_all_equal_rows(vocab, topk):
    """The tie rule alone decides: the first topk elements in processing order win."""
    x = make_input(1, vocab, "equal")
    out_idx, _ = run(x, topk)
    np.testing.assert_array_equal(out_idx[0, :topk].numpy(), processing_order(vocab)[:topk])


@pytest.mark.parametrize("index_dtype", [torch.int32, torch.int64])
@pytest.mark.parametrize("where", ["sample", "streamed", "filler_pattern"])
def test_nan_marker(where, index_dtype):
    vocab, topk = 60000, 100
    x = make_input(3, vocab, "randn", seed=11)
    bits = x.view(torch.int16)
    order = processing_order(vocab)
    if where == "sample":
        bits[0, order[5]] = 0x7FC1
    elif where == "streamed":
        bits[0, order[-3]] = -1  # 0xFFFF: a NaN with the sign bit set, far from the sample
    else:
        bits[0, order[20000]] = 0x7FFF  # the filler's bit pattern is a NaN like any other
    # Row 1 holds a NaN but is short (end = topk): no test, copied like any value.
    bits[1, 3] = 0x7FC0
    end = torch.tensor([vocab, topk, vocab], dtype=torch.int32)
    offset = torch.tensor([1000, 0, 5], dtype=torch.int32)
    out_idx, out_val = run(x, topk, end=end, offset=offset, return_value=True,
                           index_dtype=index_dtype)
    assert out_idx[0, 0] == NAN_MARKER
    assert (out_idx[0, 1:] == SENTINEL).all()
    assert (bf16_bits(out_val[0]) == VALUE_SENTINEL).all()
    np.testing.assert_array_equal(out_idx[1, :topk].numpy(), np.arange(topk))
    assert bf16_bits(out_val[1, 3:4])[0] == 0x7FC0
    check(x[2:], topk, out_idx[2:], out_val[2:], end=end[2:], offset=offset[2:],
          index_dtype=index_dtype)


def test_nan_trap(capfd):
    """With the abort flag a row with a NaN traps after one message; the next call fails."""
    x = make_input(1, 3000, "randn", seed=5)
    x.view(torch.int16)[0, 1234] = 0x7FC0
    out = padded_output(1, 10, torch.int32, SENTINEL)
    quenna_cuda.topk(x, 10, None, None, False, False, None, out[:, :10], None, -1, 0.0, False,
                     True)
    printed = capfd.readouterr().out
    assert printed.count("[topk_select] NaN detected. Calling `trap;` which will result in "
                         "\"unspecified launch failure\"\n") == 1
    try:
        with pytest.raises(RuntimeError, match="unspecified launch failure"):
            run(make_input(1, 100, "randn"), 10)
    finally:
        if quenna_emu is not None and hasattr(quenna_emu, "reset_errors"):
            quenna_emu.reset_errors()


def test_row_pitch_padding():
    """Rows with padding past vocab_size (filled with NaN): the padding never enters a result."""
    for vocab, pitch in ((700, 2048), (17000, 18432), (64, 512)):
        x = make_input(3, vocab, "randn", pitch=pitch, seed=vocab)
        out_idx, out_val = run(x, 40, return_value=True, sorted_index=True)
        check(x, 40, out_idx, out_val, sorted_index=True)


@pytest.mark.skipif(quenna_emu is None, reason="needs the emulated platform's launch records")
@pytest.mark.parametrize("batch,threads", [(148, 512), (149, 256)])
def test_dispatch_reads_each_row_once(batch, threads):
    """148 rows of 100000 take the 512-thread shape, 149 the 256-thread one (148 multiprocessors).
    Every row's input is read once: its 128-byte lines inside the row, plus, with 8192-element
    rounds, the 8 boxes of the half-full last round that nobody reads; only the output slots are
    written."""
    vocab, topk = 100000, 512
    x = make_input(batch, vocab, "randn", seed=batch)
    quenna_emu.clear_records()
    out_idx, out_val = run(x, topk, return_value=True, index_dtype=torch.int64)
    launches = quenna_emu.launches()
    assert len(launches) == 1
    rec = launches[0]
    assert rec["block"][0] == threads and rec["grid"][0] == batch
    nseg = (vocab + 511) // 512
    h = (nseg - 1) & ~7
    extra_boxes = 8 if threads == 512 and ((h + 8) // 8) % 2 == 1 else 0
    per_row = -(-vocab // 64) * 128 + extra_boxes * 1024
    assert rec["global_bytes_read"] == batch * per_row
    assert rec["global_bytes_written"] == batch * topk * (8 + 2)
    check(x[:3], topk, out_idx[:3], out_val[:3], index_dtype=torch.int64)


@pytest.mark.skipif(quenna_emu is None, reason="needs the emulated platform's launch records")
def test_empty_batch_launches_nothing():
    x = make_input(0, 1000, "randn")
    quenna_emu.clear_records()
    out_idx, _ = run(x, 10)
    assert quenna_emu.launches() == []
    assert out_idx.numel() == 0


@pytest.mark.parametrize("topk,sorted_index", [(1, True), (300, True), (300, False)])
def test_results_in_one_segment(topk, sorted_index):
    """A long row whose largest values all lie in one body segment (and a topk of 1): the counting
    sort has a single run."""
    x = make_input(2, 50000, "randn", seed=topk)
    x[:, 30 * 512:31 * 512] += 100
    out_idx, _ = run(x, topk, sorted_index=sorted_index)
    check(x, topk, out_idx, None, sorted_index=sorted_index)


@pytest.mark.parametrize("layout", ["packed", "spread"])
def test_streaming_rounds_with_many_passing_per_lane(layout):
    """Every 512-element segment of a long row holds 16 large values: packed into one lane's
    16-element slice (a passing lane keeps 16 elements: the five-ballot prefix of the candidate
    slots), or spread one per slice (every lane keeps at most one: the one-ballot prefix). The
    large values rise from segment to segment, so the running pivot keeps letting some through in
    the streaming rounds. Both layouts hold the same values and give the oracle's result."""
    segs = 100
    x = make_input(2, segs * 512, "randn", seed=5)
    g = torch.Generator().manual_seed(6)
    big = (100 + torch.randperm(segs * 16, generator=g).float()).to(torch.bfloat16)
    for s in range(segs):
        base = s * 512
        cols = (base + 16 * (s % 32) + torch.arange(16) if layout == "packed"
                else base + 32 * torch.arange(16) + (s % 16))
        x[:, cols] = big[16 * s:16 * s + 16]
    out_idx, out_val = run(x, 1024, return_value=True)
    check(x, 1024, out_idx, out_val)
    assert torch.equal(out_val[:, :1024].float().sort(dim=1).values,
                       big.float().sort(descending=True).values[:1024].sort().values.expand(2, -1))


@pytest.mark.parametrize("vocab", [5000, 16384, 60000])
def test_extreme_high_bytes_in_the_sample(vocab):
    """The first selection counts NaNs only when the high-byte bins of NaN (raw 0x7F and 0xFF)
    hold more than the fillers: values of magnitude 2^127 and above without a NaN select
    normally, a NaN of either sign among them (or alone) gives the marker; rows with a partial
    tail chunk (fillers) and without."""
    x = make_input(4, vocab, "randn", seed=vocab)
    bits = x.view(torch.int16)
    order = processing_order(vocab)
    huge = torch.tensor([0x7F00, 0x7F7F, -0x0100, -0x0081], dtype=torch.int32).to(torch.int16)
    for r in range(3):
        bits[r, order[7:11]] = huge  # +-2^127 and +-max finite, in the sample
    bits[1, order[3]] = 0x7FC1
    bits[2, order[4]] = -0x0001  # 0xFFFF: a NaN with the sign bit set
    bits[3, order[6]] = -0x0040  # 0xFFC0, alone
    for topk in (1, 64, 700):
        out_idx, out_val = run(x, topk, return_value=True)
        check(x[:1], topk, out_idx[:1], out_val[:1])
        for r in (1, 2, 3):
            assert out_idx[r, 0] == NAN_MARKER
            assert (out_idx[r, 1:] == SENTINEL).all()

"""End-to-end tests of `topk` on float32 rows (the float32 family) on the emulated device.

The oracle (tests/topk_oracle.py) is torch.topk on the CPU for the values and the processing order
of a row for ties and output order (a float32 row of at most 8192 elements is read whole); outputs
are padded with a sentinel that must survive. Output sorted by value is tested with its own stage.
"""
import numpy as np
import pytest
import torch

import quenna_cuda
from topk_oracle import (NAN_MARKER, SENTINEL, VALUE_SENTINELS, check, check_order_rules,
                         padded_output, processing_order, value_bits, value_output)

try:
    import quenna_emu
except ImportError:
    quenna_emu = None

F32 = torch.float32
VALUE_SENTINEL = VALUE_SENTINELS[F32]


def make_input(batch, vocab, fill="randn", pitch=None, seed=0):
    """A (batch, vocab) float32 view with row pitch `pitch` (default: vocab rounded up to 256);
    the padding holds NaN, which must never reach a result."""
    g = torch.Generator().manual_seed(seed)
    pitch = pitch or max(256, -(-vocab // 256) * 256)
    base = torch.full((max(batch, 1), pitch), float("nan"), dtype=F32)
    if fill == "randn":
        data = torch.randn(batch, vocab, generator=g)
    elif fill == "ints":  # many ties
        data = torch.randint(-50, 50, (batch, vocab), generator=g).float()
    elif fill == "equal":
        data = torch.full((batch, vocab), 1.5)
    elif fill == "negative":  # every pivot negative
        data = -100.0 - torch.rand(batch, vocab, generator=g) * 1000
    else:
        raise ValueError(fill)
    base[:batch, :vocab] = data
    return base[:batch, :vocab]


def from_bits(bits):
    """A float32 row of the given bit patterns (int64 array), padded like make_input's rows."""
    bits = np.asarray(bits, dtype=np.int64)
    x = make_input(1, len(bits), "randn")
    x.view(torch.int32)[0] = torch.from_numpy(((bits + 2**31) % 2**32 - 2**31).astype(np.int32))
    return x


def run(x, topk, end=None, offset=None, sorted_index=False, return_value=False,
        index_dtype=torch.int32, idx_fill=-1, value_fill=0.0, abort=False):
    batch = x.shape[0]
    out_idx_full = padded_output(batch, topk, index_dtype, SENTINEL)
    out_val_full = value_output(batch, topk, F32) if return_value else None
    quenna_cuda.topk(x, topk, None, end, False, sorted_index,
                     out_val_full[:, :topk] if return_value else None, out_idx_full[:, :topk],
                     offset, idx_fill, value_fill, return_value, abort)
    return out_idx_full, out_val_full


def run_and_check(x, topk, **kw):
    out_idx, out_val = run(x, topk, **kw)
    check(x, topk, out_idx, out_val, end=kw.get("end"), offset=kw.get("offset"),
          sorted_index=kw.get("sorted_index", False), index_dtype=kw.get("index_dtype", torch.int32),
          idx_fill=kw.get("idx_fill", -1), value_fill=kw.get("value_fill", 0.0))
    return out_idx, out_val


# (vocab, batch, topk, fill, sorted_index, return_value, index dtype). Shapes: topk <= 512 the
# 512-thread 512 shape, up to 1024 the 512-thread 1024 shape, above the 256-thread 4096 shape.
CASES = [
    (1, 1, 1, "randn", False, True, torch.int32),
    (300, 2, 512, "randn", True, True, torch.int64),  # topk above the row length: all short
    (1000, 3, 1, "randn", False, False, torch.int64),
    (1024, 2, 513, "ints", False, True, torch.int64),
    (4097, 1, 1025, "randn", False, True, torch.int32),  # two sample rounds of 4096
    (8192, 2, 512, "ints", False, True, torch.int32),  # read whole in the sample round
    (8192, 1, 4096, "randn", True, True, torch.int64),
    (8193, 2, 512, "ints", False, False, torch.int32),  # H = 16, one element in the tail chunk
    (8193, 1, 1024, "randn", True, True, torch.int64),
    (8193, 1, 4096, "ints", False, True, torch.int32),  # one streaming round, every slot real
    (12800, 1, 1000, "randn", True, False, torch.int32),  # a multiple of 512: no partial segment
    (20480, 2, 1025, "ints", True, True, torch.int32),
    (100000, 1, 512, "randn", False, True, torch.int32),
    (100000, 1, 4096, "ints", True, False, torch.int64),
    (131072, 1, 1024, "randn", False, False, torch.int32),
    (300000, 1, 4096, "negative", False, True, torch.int64),
]


@pytest.mark.parametrize("vocab,batch,topk,fill,sorted_index,return_value,index_dtype", CASES)
def test_rows_against_oracle(vocab, batch, topk, fill, sorted_index, return_value, index_dtype):
    x = make_input(batch, vocab, fill, seed=vocab + topk)
    out_idx, _ = run_and_check(x, topk, sorted_index=sorted_index, return_value=return_value,
                               index_dtype=index_dtype)
    for r in range(batch):
        if vocab > topk:
            check_order_rules(out_idx[r, :topk].numpy().astype(np.int64), vocab, sorted_index, F32)


@pytest.mark.parametrize("index_dtype", [torch.int32, torch.int64])
@pytest.mark.parametrize("sorted_index,return_value",
                         [(False, False), (False, True), (True, False), (True, True)])
def test_flag_sets(sorted_index, return_value, index_dtype):
    """The four flag sets without sorting by value, both index types, every shape."""
    x = make_input(2, 30000, "ints", seed=int(sorted_index) * 2 + int(return_value))
    for topk in (512, 1024, 4096):
        run_and_check(x, topk, sorted_index=sorted_index, return_value=return_value,
                      index_dtype=index_dtype)


def test_longest_row():
    x = make_input(1, 8388607, "randn", seed=7)
    run_and_check(x, 1024, sorted_index=True, return_value=True, index_dtype=torch.int64)


@pytest.mark.parametrize("batch", [0, 1, 149])
def test_batches(batch):
    x = make_input(batch, 700, "randn", seed=batch)
    end = torch.randint(0, 701, (batch,), dtype=torch.int32,
                        generator=torch.Generator().manual_seed(1))
    out_idx, _ = run_and_check(x, 64, end=end, return_value=True)
    if batch == 0:
        assert (out_idx == SENTINEL).all()


def test_end_values_and_offsets():
    """end of 0, topk, topk + 1, vocab_size and out of range (negative, above vocab_size), with
    offsets that wrap in int32 and are sign-extended in int64, on short and long rows."""
    vocab, topk = 10000, 100
    end = torch.tensor([0, topk, topk + 1, vocab, -5, vocab + 1, 2**31 - 1, -2**31, 9000],
                       dtype=torch.int32)
    offset = torch.tensor([-5, 2**31 - 1, -5, 2**31 - 1, 3, -2**31, 0, -1, 2**31 - 100],
                          dtype=torch.int32)
    x = make_input(len(end), vocab, "randn", pitch=10240, seed=3)
    for index_dtype in (torch.int32, torch.int64):
        for si in (False, True):
            out_idx, out_val = run_and_check(x, topk, end=end, offset=offset, sorted_index=si,
                                             return_value=True, index_dtype=index_dtype,
                                             idx_fill=-1, value_fill=1.00390625)
            # Row 0 is empty: -1 everywhere (also in int64), and the fill value is kept exactly.
            assert (out_idx[0, :topk] == -1).all()
            assert (out_val[0, :topk] == 1.00390625).all()
            # Offset 2^31 - 1 turns column 1 into -2^31 in int32 (wrap), 2^31 in int64.
            assert out_idx[1, 1] == (-2**31 if index_dtype == torch.int32 else 2**31)


def test_vocab_size_zero():
    """Rows of width 0 (a zero-width view of a wider tensor) are all short: only fill values."""
    x = torch.zeros(3, 256, dtype=F32)[:, :0]
    out_idx, out_val = run(x, 5, return_value=True, idx_fill=-7, value_fill=2.5)
    assert (out_idx[:, :5] == -7).all()
    assert (out_val[:, :5] == 2.5).all()


SPECIALS = [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x00000001, 0x80000001, 0x007FFFFF,
            0x807FFFFF, 0x00800000]


@pytest.mark.parametrize("vocab", [5000, 40000])
def test_special_values(vocab):
    """+-0 (equal), +-infinity, subnormals of both signs: exact values and the tie rule."""
    g = torch.Generator().manual_seed(vocab)
    x = make_input(2, vocab, "randn", seed=vocab)
    for r in range(2):
        idx = torch.randperm(vocab, generator=g)[: vocab // 2]
        specials = torch.tensor(SPECIALS, dtype=torch.int64)
        bits = specials[torch.randint(0, len(SPECIALS), (len(idx),), generator=g)]
        x.view(torch.int32)[r, idx] = ((bits + 2**31) % 2**32 - 2**31).to(torch.int32)
    for topk in (1, 300, 3000):
        run_and_check(x, topk, return_value=True)
    # Mostly zeros of both signs: the pivot is zero and +0 and -0 share the ties in order.
    z = make_input(1, vocab, "randn", seed=1)
    zb = torch.where(torch.rand(vocab, generator=g) < 0.5, 0, -2**31).to(torch.int32)
    z.view(torch.int32)[0, : vocab - 10] = zb[: vocab - 10]
    run_and_check(z, 100, return_value=True)


@pytest.mark.parametrize("vocab,topk", [(4000, 1000), (8192, 4096), (100000, 4096), (40000, 512),
                                        (8193, 1)])
def test_all_equal_rows(vocab, topk):
    """The tie rule alone decides: the first topk elements in processing order win (for a long
    row the tail chunk first); every refinement pass runs down to the last byte."""
    x = make_input(1, vocab, "equal")
    out_idx, _ = run(x, topk)
    np.testing.assert_array_equal(out_idx[0, :topk].numpy(), processing_order(vocab, F32)[:topk])


def byte_rows(vocab, topk, byte, negative, seed):
    """A row whose topk largest elements are told from the others by byte `byte` of the bit
    pattern alone (0 = the top byte, 3 = the lowest; every byte above it is shared), so that the
    pivot search takes the pivot's bucket whole after that byte's pass. Negative rows hold the
    same magnitudes with the sign bit set and the larger byte on the other elements."""
    g = np.random.default_rng(seed)
    is_top = np.zeros(vocab, dtype=bool)
    is_top[g.choice(vocab, topk, replace=False)] = True
    big = ~is_top if negative else is_top
    shift = 24 - 8 * byte
    below = g.integers(0, 1 << shift, vocab, dtype=np.int64) if shift else np.zeros(vocab, np.int64)
    if byte == 0:
        bits = (np.where(big, 0x44, 0x30).astype(np.int64) << 24) | below
    else:
        prefix = (0x42112233 >> (32 - 8 * byte)) << (32 - 8 * byte)
        digit = g.integers(0, 128, vocab, dtype=np.int64) | np.where(big, 0x80, 0)
        bits = prefix | (digit << shift) | below
    if negative:
        bits |= 0x80000000
    return from_bits(bits)


@pytest.mark.parametrize("negative", [False, True])
@pytest.mark.parametrize("byte", [0, 1, 2, 3])
@pytest.mark.parametrize("vocab,topk", [(8000, 300), (30000, 1024)])
def test_whole_bucket_stop(vocab, topk, byte, negative):
    """Rows whose pivot bucket is taken whole after the first pass, after the second and third
    byte, or only at the last byte; positive and negative pivots, short and streamed rows."""
    x = byte_rows(vocab, topk, byte, negative, seed=vocab + byte)
    run_and_check(x, topk, return_value=True)
    run_and_check(x, topk + 1, return_value=True, sorted_index=True)


@pytest.mark.parametrize("vocab,topk", [(6000, 700), (50000, 2000)])
def test_negative_pivots(vocab, topk):
    """Every value negative, with ties: the refinement bytes are inverted."""
    x = make_input(2, vocab, "negative", seed=vocab)
    x[1] = -torch.randint(1, 60, (vocab,), generator=torch.Generator().manual_seed(2)).float()
    run_and_check(x, topk, return_value=True)
    run_and_check(x, topk, sorted_index=True, index_dtype=torch.int64)


@pytest.mark.parametrize("vocab,topk,fill", [(2500, 2000, "ints"), (5000, 1500, "randn"),
                                             (7000, 3000, "negative"), (3001, 1100, "equal")])
def test_partial_sample_of_the_wide_shape(vocab, topk, fill):
    """Short rows on the 256-thread shape: runs of fewer chunks than the registers hold (some
    threads one chunk more than others), fillers after the row's end, ties across threads."""
    x = make_input(2, vocab, fill, seed=vocab)
    run_and_check(x, topk, return_value=True)
    run_and_check(x, topk, sorted_index=True, index_dtype=torch.int64)
    if fill == "equal":
        out_idx, _ = run(x, topk)
        np.testing.assert_array_equal(out_idx[0, :topk].numpy(),
                                      processing_order(vocab, F32)[:topk])


@pytest.mark.parametrize("index_dtype", [torch.int32, torch.int64])
@pytest.mark.parametrize("where", ["sample", "streamed", "filler_pattern", "negative_nan"])
def test_nan_marker(where, index_dtype):
    vocab, topk = 60000, 100
    x = make_input(3, vocab, "randn", seed=11)
    bits = x.view(torch.int32)
    order = processing_order(vocab, F32)
    if where == "sample":
        bits[0, order[5]] = 0x7FC00001
    elif where == "streamed":
        bits[0, order[-3]] = -1  # 0xFFFFFFFF: a NaN with the sign bit set, far from the sample
    elif where == "filler_pattern":
        bits[0, order[20000]] = 0x7FFFFFFF  # the filler's bit pattern is a NaN like any other
    else:
        bits[0, order[100]] = -4194304  # 0xFFC00000, the negative quiet NaN, in the sample
    # Row 1 holds a NaN but is short (end = topk): no test, copied like any value.
    bits[1, 3] = 0x7FC00000
    end = torch.tensor([vocab, topk, vocab], dtype=torch.int32)
    offset = torch.tensor([1000, 0, 5], dtype=torch.int32)
    out_idx, out_val = run(x, topk, end=end, offset=offset, return_value=True,
                           index_dtype=index_dtype)
    assert out_idx[0, 0] == NAN_MARKER
    assert (out_idx[0, 1:] == SENTINEL).all()
    assert (value_bits(out_val[0]) == VALUE_SENTINEL).all()
    np.testing.assert_array_equal(out_idx[1, :topk].numpy(), np.arange(topk))
    assert value_bits(out_val[1, 3:4])[0] == 0x7FC00000
    check(x[2:], topk, out_idx[2:], out_val[2:], end=end[2:], offset=offset[2:],
          index_dtype=index_dtype)


def test_nan_trap(capfd):
    """With the abort flag a row with a NaN traps after one message; the next call fails."""
    x = make_input(1, 30000, "randn", seed=5)
    x.view(torch.int32)[0, 12345] = 0x7FC00000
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
    for vocab, pitch in ((700, 1024), (9000, 9216), (64, 256)):
        x = make_input(3, vocab, "randn", pitch=pitch, seed=vocab)
        run_and_check(x, 40, return_value=True, sorted_index=True)


def test_float32_limits():
    """vocab_size 2^23 and topk 4097 are refused before anything runs (topk before the index
    dtype)."""
    out = padded_output(1, 8, torch.int32, SENTINEL)
    wide = torch.zeros(1, 8388608, dtype=F32)
    with pytest.raises(RuntimeError, match="vocab_size must be < 2\\^23 for float32 input"):
        quenna_cuda.topk(wide, 8, None, None, False, False, None, out[:, :8], None, -1, 0.0,
                         False, False)
    x = make_input(1, 5000)
    bad_index = torch.zeros(1, 4112, dtype=torch.int16)[:, :4097]
    with pytest.raises(RuntimeError, match="topk must be <= 4096"):
        quenna_cuda.topk(x, 4097, None, None, False, False, None, bad_index, None, -1, 0.0, False,
                         False)
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("dtype", [torch.bfloat16, F32])
def test_input_row_stride_limit(dtype):
    """A one-row view whose row stride is 2^40 bytes is refused at the entry with a message naming
    input.stride(0); one 1024-byte step below the limit runs."""
    item = torch.empty(0, dtype=dtype).element_size()
    storage = torch.randn(4096).to(dtype)
    out = padded_output(1, 8, torch.int32, SENTINEL)
    huge = storage.as_strided((1, 1000), (2**40 // item, 1))
    with pytest.raises(RuntimeError, match=r"input\.stride\(0\) \(currently \d+ numbers, "
                                           r"1099511627776 bytes\) must be below 2\^40 bytes"):
        quenna_cuda.topk(huge, 8, None, None, False, False, None, out[:, :8], None, -1, 0.0,
                         False, False)
    assert (out == SENTINEL).all()
    below = storage.as_strided((1, 1000), ((2**40 - 1024) // item, 1))
    out_idx, _ = run(below, 8)
    check(below, 8, out_idx, None)


@pytest.mark.skipif(quenna_emu is None, reason="needs the emulated platform's launch records")
@pytest.mark.parametrize("vocab,topk,threads", [(100000, 512, 512), (100000, 1000, 512),
                                                (70000, 2000, 256), (8193, 512, 512)])
def test_long_rows_are_read_once(vocab, topk, threads):
    """Every row's input is read once: its 128-byte lines inside the row, plus, with 8192-element
    rounds, the 8 boxes of a half-full last round that nobody reads; only the output slots are
    written."""
    batch = 3
    x = make_input(batch, vocab, "randn", seed=vocab + topk)
    quenna_emu.clear_records()
    out_idx, out_val = run(x, topk, return_value=True, index_dtype=torch.int64)
    launches = quenna_emu.launches()
    assert len(launches) == 1
    rec = launches[0]
    assert rec["block"][0] == threads and rec["grid"][0] == batch
    nseg = (vocab + 511) // 512
    h = (nseg - 1) & ~7
    extra_boxes = 8 if threads == 512 and ((h + 8) // 8) % 2 == 1 else 0
    per_row = -(-vocab // 32) * 128 + extra_boxes * 2048
    assert rec["global_bytes_read"] == batch * per_row
    assert rec["global_bytes_written"] == batch * topk * (8 + 4)
    check(x, topk, out_idx, out_val, index_dtype=torch.int64)


@pytest.mark.skipif(quenna_emu is None, reason="needs the emulated platform's launch records")
def test_empty_batch_launches_nothing():
    x = make_input(0, 1000, "randn")
    quenna_emu.clear_records()
    out_idx, _ = run(x, 10)
    assert quenna_emu.launches() == []
    assert out_idx.numel() == 0


@pytest.mark.parametrize("topk,sorted_index", [(1, True), (300, True), (300, False)])
def test_results_in_one_segment(topk, sorted_index):
    """A long row whose largest values all lie in one body segment (and a topk of 1)."""
    x = make_input(2, 50000, "randn", seed=topk)
    x[:, 30 * 512:31 * 512] += 100
    run_and_check(x, topk, sorted_index=sorted_index)


@pytest.mark.parametrize("vocab,topk", [(60000, 512), (60001, 1024), (45000, 4096), (20000, 3000)])
@pytest.mark.parametrize("odd", [False, True])
def test_every_streamed_element_is_a_candidate(vocab, topk, odd):
    """Values rising in processing order: every streamed element passes the running pivot, so each
    full round fills the candidate buffer past the re-selection threshold (a round of 4096 in the
    4096 shape reaches it exactly); with `odd`, one element in three is lowered, leaving odd
    candidate counts for the pad."""
    order = processing_order(vocab, F32)
    values = np.empty(vocab, dtype=np.float32)
    values[order] = np.arange(vocab, dtype=np.float32)
    if odd:
        values[order[::3]] = -1.0
    x = make_input(1, vocab, "randn")
    x[0] = torch.from_numpy(values)
    run_and_check(x, topk, return_value=True)
    run_and_check(x, topk, sorted_index=True, index_dtype=torch.int64)

"""The Python entry on the emulated device: binding, the ordered argument checks, the checks that
keep outputs apart, `get_alignment_requirement` and the dispatch errors.

On the emulated build "on CUDA" means "on the emulated device", whose tensors are CPU tensors, so
tensors on the `meta` device stand for tensors that are not on the device.
"""
import pytest
import torch

import quenna_cuda

ARG_NAMES = ["input", "topk", "begin", "end", "sorted_value", "sorted_index", "output_value",
             "output_index", "output_idx_offset", "idx_oob_fill_value", "value_oob_fill_value",
             "return_value", "abort_when_nan_found"]

SENTINEL = 0x5A5A


def base_call(batch=4, vocab=1024, topk=8, dtype=torch.bfloat16, index_dtype=torch.int32):
    """Arguments of a call that passes every check: input rows of `vocab`, no optional tensors."""
    return {
        "input": torch.randn(batch, vocab).to(dtype),
        "topk": topk,
        "begin": None,
        "end": None,
        "sorted_value": False,
        "sorted_index": False,
        "output_value": None,
        "output_index": index_output(batch, topk, index_dtype),
        "output_idx_offset": None,
        "idx_oob_fill_value": -1,
        "value_oob_fill_value": 0.0,
        "return_value": False,
        "abort_when_nan_found": False,
    }


def index_output(batch, topk, dtype):
    """A (batch, topk) index output whose rows are padded to the 32-byte row pitch."""
    per_row = 32 // torch.empty(0, dtype=dtype).element_size()
    pitch = -(-topk // per_row) * per_row
    return torch.full((batch, pitch), SENTINEL, dtype=dtype)[:, :topk]


def call(args):
    return quenna_cuda.topk(*[args[name] for name in ARG_NAMES])


def first_line(exc):
    return str(exc).splitlines()[0] if str(exc) else ""


def storage_bytes(t):
    """A copy of every byte of the tensor's storage (small for expanded views)."""
    return torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage()).clone()


def meta(t):
    return t.to("meta")


def with_values(args, dtype=None, width=None):
    dtype = dtype or args["input"].dtype
    width = args["topk"] if width is None else width
    args["output_value"] = torch.zeros(args["input"].shape[0], width, dtype=dtype)
    return args


def edit(**changes):
    """A case: the base call with the given arguments replaced; callables receive the arguments."""
    def make():
        ch = dict(changes)
        args = base_call(**ch.pop("_base", {}))
        for key, value in ch.items():
            args[key] = value(args) if callable(value) else value
        return args
    return make


def stride_msg(name, stride, req, numbers):
    return (f"{name}.stride(0) (currently {stride} numbers) must be a multiple of {req} Bytes "
            f"({numbers} numbers)")


def strided_rows(rows, row_stride, width, dtype):
    """A (rows, width) view whose rows are `row_stride` elements apart."""
    return torch.zeros(rows, row_stride, dtype=dtype)[:, :width]


# One row per check, in execution order. Checks 8, 14, 20 and 26 concern `begin`, which check 5
# rejects whenever it is given; checks 19 and 23 compare a tensor with its own dtype; check 34
# needs a device without properties. The cases marked "also" pin down which check wins.
CHECKS = [
    (1, "topk must > 0", edit(topk=0)),
    (1, "topk must > 0", edit(topk=-5)),
    (2, "`return_value` must be enabled when `sorted_value` is True",
     edit(sorted_value=True)),  # also: bfloat16 input would fail check 4
    (3, "`sorted_value` and `sorted_index` cannot be used at the same time",
     edit(_base={"dtype": torch.float32}, sorted_value=True, sorted_index=True, return_value=True,
          output_value=lambda a: with_values(a)["output_value"])),
    (4, "`sorted_value` is only supported for float32 input",
     edit(sorted_value=True, return_value=True,
          output_value=lambda a: with_values(a)["output_value"])),
    (5, "`begin` is not supported currently", edit(begin=torch.zeros(4, dtype=torch.int32))),
    (5, "`begin` is not supported currently",  # also: off the device, wrong shape and dtype
     edit(begin=meta(torch.zeros(3, dtype=torch.int64)))),
    (6, "`output_value` must not be `None` when `return_value` is True", edit(return_value=True)),
    (7, "input must be on CUDA", edit(input=lambda a: meta(a["input"]))),
    (9, "end must be on CUDA", edit(end=meta(torch.zeros(4, dtype=torch.int32)))),
    (10, "output_value must be on CUDA",  # also: return_value is false
     edit(output_value=meta(torch.zeros(4, 8, dtype=torch.bfloat16)))),
    (11, "output_index must be on CUDA", edit(output_index=lambda a: meta(a["output_index"]))),
    (12, "output_idx_offset must be on CUDA",
     edit(output_idx_offset=meta(torch.zeros(4, dtype=torch.int32)))),
    (13, "input must have shape (batch_size, vocab_size)",
     edit(input=torch.zeros(4, 1024, 1, dtype=torch.bfloat16))),
    (13, "input must have shape (batch_size, vocab_size)",  # size 0 does not fit in 32 bits
     edit(input=torch.zeros(1, 1024, dtype=torch.bfloat16).expand(2**31, 1024),
          output_index=torch.zeros(1, 8, dtype=torch.int32).expand(2**31, 8))),
    (15, "end must have shape (batch_size)", edit(end=torch.zeros(5, dtype=torch.int32))),
    (15, "end must have shape (batch_size)", edit(end=torch.zeros(4, 1, dtype=torch.int32))),
    (16, "output_value must have shape (batch_size, topk)",
     edit(output_value=torch.zeros(4, 9, dtype=torch.bfloat16))),
    (17, "output_index must have shape (batch_size, topk)",
     edit(output_index=torch.zeros(4, 16, dtype=torch.int32))),
    (17, "output_index must have shape (batch_size, topk)",
     edit(output_index=torch.zeros(5, 8, dtype=torch.int32))),
    (18, "output_idx_offset must have shape (batch_size)",
     edit(output_idx_offset=torch.zeros(3, dtype=torch.int32))),
    (21, "end must have dtype at::kInt", edit(end=torch.zeros(4, dtype=torch.int64))),
    (22, "output_value must have dtype value_t",
     edit(output_value=torch.zeros(4, 8, dtype=torch.float32))),
    (24, "output_idx_offset must have dtype at::kInt",
     edit(output_idx_offset=torch.zeros(4, dtype=torch.int64))),
    (25, "input must have contiguous last dimension",
     edit(input=torch.zeros(4, 2048, dtype=torch.bfloat16)[:, ::2])),
    (27, "end must be contiguous", edit(end=torch.zeros(8, dtype=torch.int32)[::2])),
    (28, "output_value must have contiguous last dimension",
     edit(output_value=torch.zeros(4, 16, dtype=torch.bfloat16)[:, ::2])),
    (29, "output_index must have contiguous last dimension",
     edit(output_index=torch.zeros(4, 16, dtype=torch.int32)[:, ::2])),
    (30, "output_idx_offset must be contiguous",
     edit(output_idx_offset=torch.zeros(8, dtype=torch.int32)[::2])),
    (31, stride_msg("input", 256, 1024, 512),
     edit(input=torch.zeros(4, 256, dtype=torch.bfloat16))),
    (31, stride_msg("input", 1000, 1024, 256),
     edit(_base={"dtype": torch.float32}, input=torch.zeros(4, 1000, dtype=torch.float32))),
    (32, stride_msg("output_index", 4, 32, 8),
     edit(topk=4, output_index=torch.zeros(4, 4, dtype=torch.int32))),
    (32, stride_msg("output_index", 6, 32, 4),
     edit(topk=6, output_index=torch.zeros(4, 6, dtype=torch.int64))),
    (33, stride_msg("value", 12, 32, 8),
     edit(_base={"dtype": torch.float32, "topk": 12, "index_dtype": torch.int64},
          output_value=torch.zeros(4, 12, dtype=torch.float32))),
    (33, stride_msg("value", 8, 32, 16),  # also: checked when return_value is false
     edit(output_value=torch.zeros(4, 8, dtype=torch.bfloat16))),
]


@pytest.mark.parametrize("number,message,make", CHECKS,
                         ids=[f"check{c[0]}-{i}" for i, c in enumerate(CHECKS)])
def test_argument_checks_in_order(number, message, make):
    args = make()
    outputs = [t for t in (args["output_index"], args["output_value"])
               if t is not None and t.device.type == "cpu"]
    before = [storage_bytes(t) for t in outputs]
    with pytest.raises(RuntimeError) as exc:
        call(args)
    assert first_line(exc.value) == message, f"check {number}"
    for t, b in zip(outputs, before):
        assert torch.equal(storage_bytes(t), b), "a rejected call must leave its outputs untouched"


def test_the_check_table_covers_every_testable_check():
    assert {c[0] for c in CHECKS} == set(range(1, 34)) - {8, 14, 19, 20, 23, 26}
    assert [c[0] for c in CHECKS] == sorted(c[0] for c in CHECKS)


@pytest.mark.parametrize("shape,topk", [((), 3), ((1024,), 3), ((1024,), 0)])
def test_sizes_are_read_before_the_first_check(shape, topk):
    args = base_call()
    args["input"] = torch.zeros(shape, dtype=torch.bfloat16)
    args["topk"] = topk
    with pytest.raises((IndexError, RuntimeError)) as exc:
        call(args)
    assert "Dimension" in str(exc.value)
    assert "topk must > 0" not in str(exc.value)


# Messages of the checks; a call that "passes the checks" may still end at dispatch or in the
# launcher, but never with one of these.
CHECK_MESSAGES = {c[1] for c in CHECKS} | {
    "input must have dtype value_t", "output_index must have dtype output_index_t",
    "begin must be on CUDA", "begin must have shape (batch_size)",
    "begin must have dtype at::kInt", "begin must be contiguous"}
CHECK_PREFIXES = (".stride(0) (currently", "overlap", "must be on the same device",
                  "current CUDA device")


def assert_passes_checks(args):
    try:
        call(args)
    except RuntimeError as exc:
        line = first_line(exc)
        assert line not in CHECK_MESSAGES, line
        assert not any(p in line for p in CHECK_PREFIXES), line


PASSING = {
    # last size 1: any last stride passes check 28
    "value-topk1-last-stride-7": edit(
        topk=1, return_value=True,
        output_index=strided_rows(4, 8, 1, torch.int32),
        output_value=torch.zeros(4, 16 * 7, dtype=torch.bfloat16).as_strided((4, 1), (16, 7))),
    "bf16-input-row-stride-512": edit(input=strided_rows(4, 512, 300, torch.bfloat16)),
    "fp32-input-row-stride-256": edit(input=strided_rows(4, 256, 100, torch.float32),
                                      _base={"dtype": torch.float32}),
    "int64-index-row-stride-4": edit(_base={"topk": 4, "index_dtype": torch.int64}),
    "int32-index-padded-rows": edit(topk=5, output_index=strided_rows(4, 8, 5, torch.int32)),
    "batch-0": edit(_base={"batch": 0}),
    "vocab-0": edit(input=strided_rows(4, 512, 0, torch.bfloat16)),
    "topk-above-vocab": edit(_base={"vocab": 512, "topk": 600}),
    "all-optionals-given": edit(
        return_value=True, end=torch.full((4,), 1024, dtype=torch.int32),
        output_idx_offset=torch.zeros(4, dtype=torch.int32),
        output_value=lambda a: with_values(a, width=16)["output_value"][:, :8]),
    # one row may have any row stride, also one below topk
    "one-row-any-stride": edit(_base={"batch": 1, "topk": 16},
                               output_index=torch.zeros(1, 16, dtype=torch.int32)
                               .as_strided((1, 16), (8, 1))),
    # outputs side by side in one buffer, sharing no byte
    "outputs-side-by-side": edit(
        _base={"dtype": torch.float32}, return_value=True,
        output_index=lambda a: a.setdefault("_buf", torch.zeros(4, 16, dtype=torch.int32))[:, :8],
        output_value=lambda a: a["_buf"][:, 8:].view(torch.float32)),
    # inputs may share memory: they are only read
    "end-is-offset": edit(end=torch.zeros(4, dtype=torch.int32),
                          output_idx_offset=lambda a: a["end"]),
    # the value output is not written without return_value, so it may alias the index output
    "unwritten-value-aliases-index": edit(
        _base={"dtype": torch.float32},
        output_value=lambda a: a["output_index"].view(torch.float32)),
}


@pytest.mark.parametrize("name", sorted(PASSING))
def test_calls_that_pass_every_check(name):
    args = PASSING[name]()
    args.pop("_buf", None)
    assert_passes_checks(args)


# --- binding ---------------------------------------------------------------------------------

def test_get_alignment_requirement():
    assert quenna_cuda.get_alignment_requirement() == (1024, 32)
    with pytest.raises(TypeError):
        quenna_cuda.get_alignment_requirement(1)


def test_module_offers_exactly_two_functions():
    public = {n for n in dir(quenna_cuda) if not n.startswith("_")}
    assert public == {"topk", "get_alignment_requirement"}


def test_thirteen_positional_arguments_only():
    args = base_call(topk=0)  # would fail check 1 if topk were entered
    values = [args[n] for n in ARG_NAMES]
    for count in (0, 12, 14):
        with pytest.raises(TypeError):
            quenna_cuda.topk(*(values + [False])[:count])
    for i, name in enumerate(ARG_NAMES):
        with pytest.raises(TypeError):
            quenna_cuda.topk(*values[:i], **{name: values[i]}, **dict(zip(ARG_NAMES[i + 1:],
                                                                           values[i + 1:])))
    with pytest.raises(TypeError):
        quenna_cuda.topk(*values, abort_when_nan_found=False)


@pytest.mark.parametrize("position,value", [
    (0, None), (7, None),                  # input and output_index are required tensors
    (1, 8.0), (1, 2**31), (1, -2**31 - 1), (1, "8"),
    (9, 2**31), (9, 1.5),                  # idx_oob_fill_value
    (10, "0.0"),                           # value_oob_fill_value
    (2, 3), (3, "end"),                    # optional tensors take a tensor or None
])
def test_unconvertible_arguments_raise_type_error(position, value):
    args = base_call()
    values = [args[n] for n in ARG_NAMES]
    values[position] = value
    before = args["output_index"].clone()
    with pytest.raises(TypeError):
        quenna_cuda.topk(*values)
    assert torch.equal(args["output_index"], before)


def test_none_accepted_for_the_four_optional_tensors():
    # The base call passes None for begin, end, output_value and output_idx_offset; with topk 0
    # the call gets past the binding and fails its first check.
    args = base_call(topk=0)
    with pytest.raises(RuntimeError, match="^topk must > 0"):
        call(args)
    args["topk"] = 2**31 - 1  # the largest int converts; check 17 rejects its shape
    with pytest.raises(RuntimeError, match=r"^output_index must have shape \(batch_size, topk\)"):
        call(args)


# --- outputs kept apart ------------------------------------------------------------------------

OVERLAPS = {
    "index-rows-stride-0": (
        "output_index has overlapping rows",
        edit(output_index=torch.zeros(1, 8, dtype=torch.int32).expand(4, 8))),
    "index-rows-stride-below-topk": (
        "output_index has overlapping rows",
        edit(_base={"topk": 16},
             output_index=torch.zeros(64, dtype=torch.int32).as_strided((4, 16), (8, 1)))),
    "value-rows-stride-below-topk": (
        "output_value has overlapping rows",
        edit(_base={"topk": 32}, return_value=True,
             output_value=torch.zeros(128, dtype=torch.bfloat16).as_strided((4, 32), (16, 1)))),
    "index-over-input": (
        "output_index and input overlap in memory",
        edit(output_index=lambda a: a["input"].view(torch.int32)[:, :8])),
    "index-over-end": (
        "output_index and end overlap in memory",
        edit(end=lambda a: a["output_index"].view(-1)[4:8])),
    "index-over-offset": (
        "output_index and output_idx_offset overlap in memory",
        edit(output_idx_offset=lambda a: a["output_index"].view(-1)[:4])),
    "value-over-input": (
        "output_value and input overlap in memory",
        edit(return_value=True, output_value=lambda a: a["input"][:, 16:24])),
    "value-over-offset": (
        "output_value and output_idx_offset overlap in memory",
        edit(_base={"dtype": torch.float32}, return_value=True,
             output_value=lambda a: with_values(a)["output_value"],
             output_idx_offset=lambda a: a["output_value"].view(torch.int32).view(-1)[4:8])),
    "index-is-value": (
        "output_index and output_value overlap in memory",
        edit(_base={"dtype": torch.float32}, return_value=True,
             output_value=lambda a: a["output_index"].view(torch.float32))),
    "index-rows-interleaved-with-value-rows": (
        "output_index and output_value overlap in memory",
        edit(_base={"dtype": torch.float32, "topk": 16}, return_value=True,
             output_index=lambda a: a.setdefault("_buf", torch.zeros(4, 24, dtype=torch.int32))[:, :16],
             output_value=lambda a: a["_buf"][:, 8:].view(torch.float32))),
}


@pytest.mark.parametrize("name", sorted(OVERLAPS))
def test_overlapping_outputs_are_rejected(name):
    message, make = OVERLAPS[name]
    args = make()
    args.pop("_buf", None)
    before = storage_bytes(args["output_index"])
    with pytest.raises(RuntimeError) as exc:
        call(args)
    assert first_line(exc.value).startswith(message)
    assert torch.equal(storage_bytes(args["output_index"]), before)


def test_overlap_checks_come_after_the_argument_checks():
    args = base_call()
    args["output_index"] = torch.zeros(1, 8, dtype=torch.int32).expand(4, 8)
    args["output_idx_offset"] = torch.zeros(4, dtype=torch.int64)
    with pytest.raises(RuntimeError, match="^output_idx_offset must have dtype at::kInt"):
        call(args)


# --- dispatch errors ---------------------------------------------------------------------------

DISPATCH_ERRORS = [
    ("input dtype must be bfloat16 or float32", edit(_base={"dtype": torch.float16})),
    ("input dtype must be bfloat16 or float32", edit(_base={"dtype": torch.float64})),
    ("topk must be <= 4096", edit(_base={"topk": 4097})),
    ("topk must be <= 4096", edit(_base={"topk": 4097, "index_dtype": torch.int16})),
    ("topk must be <= 4096", edit(_base={"topk": 4097, "dtype": torch.float32,
                                         "index_dtype": torch.int16})),
    ("Unsupported integer dtype: Short", edit(_base={"topk": 16, "index_dtype": torch.int16})),
    ("Unsupported integer dtype: Short", edit(_base={"topk": 16, "index_dtype": torch.int16,
                                                    "dtype": torch.float32})),
    ("Unsupported integer dtype: Float", edit(_base={"index_dtype": torch.float32})),
    ("Unsupported integer dtype: Short",
     edit(_base={"topk": 16, "index_dtype": torch.int16, "dtype": torch.float32},
          sorted_value=True, return_value=True,
          output_value=lambda a: with_values(a)["output_value"])),
]

# Rows of 2^23 elements or more, as zero-stride views: the row pitch rule holds, no memory is used.
LONG_ROWS = [
    ("vocab_size must be < 2^23 for bfloat16 input", torch.bfloat16, 2**23, torch.int32),
    ("vocab_size must be < 2^23 for bfloat16 input", torch.bfloat16, 2**23, torch.int16),
    ("vocab_size must be < 2^23 for float32 input", torch.float32, 2**23, torch.int32),
    ("vocab_size must be < 2^23 for float32 input", torch.float32, 2**24, torch.int16),
]


@pytest.mark.parametrize("message,make", DISPATCH_ERRORS,
                         ids=[f"{i}-{m[:24]}" for i, (m, _) in enumerate(DISPATCH_ERRORS)])
def test_dispatch_errors(message, make):
    args = make()
    with pytest.raises(RuntimeError) as exc:
        call(args)
    assert first_line(exc.value) == message


@pytest.mark.parametrize("message,dtype,vocab,index_dtype", LONG_ROWS)
def test_row_length_limit(message, dtype, vocab, index_dtype):
    args = base_call(topk=16, index_dtype=index_dtype)
    args["input"] = torch.zeros(vocab, dtype=dtype).expand(4, vocab)
    with pytest.raises(RuntimeError) as exc:
        call(args)
    assert first_line(exc.value) == message


def test_longest_rows_pass_the_limit():
    # An empty batch keeps the call cheap if the kernels run.
    for dtype in (torch.bfloat16, torch.float32):
        args = base_call(batch=0, topk=16)
        args["input"] = torch.zeros(2**23 - 1, dtype=dtype).expand(0, 2**23 - 1)
        try:
            call(args)
        except RuntimeError as exc:
            assert "vocab_size must be" not in str(exc)

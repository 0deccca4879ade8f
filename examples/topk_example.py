"""Top-k of a batch of bfloat16 score rows with quenna_cuda, checked against torch.topk.

Runs on a CUDA GPU when PyTorch sees one (the installed device module), otherwise on the emulated
device of the emulated build (build/emulated), whose tensors live in CPU memory.
"""
import os
import sys

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if torch.cuda.is_available():
    device = "cuda"
else:
    sys.path.insert(0, os.path.join(ROOT, "build", "emulated"))
    device = "cpu"  # the emulated device's memory

import quenna_cuda  # noqa: E402

batch_size, vocab_size, topk = 4, 100000, 64
torch.manual_seed(0)
# Rows must start on 1024-byte boundaries and output rows on 32-byte boundaries.
input_pitch, _ = quenna_cuda.get_alignment_requirement()
# A row pitch padded to the input alignment; the scores are a view of the first vocab_size columns.
pitch = -(-vocab_size * 2 // input_pitch) * input_pitch // 2
storage = torch.randn(batch_size, pitch, device=device).to(torch.bfloat16)
scores = storage[:, :vocab_size]
indices = torch.empty(batch_size, topk, dtype=torch.int32, device=device)
values = torch.empty(batch_size, topk, dtype=torch.bfloat16, device=device)

quenna_cuda.topk(
    scores,      # input: (batch_size, vocab_size) bfloat16 or float32
    topk,        # topk: elements to select per row
    None,        # begin: not supported, must be None
    None,        # end: optional int32 per-row lengths
    False,       # sorted_value: float32 only
    True,        # sorted_index: indices ascending within each row
    values,      # output_value: (batch_size, topk) or None
    indices,     # output_index: (batch_size, topk) int32 or int64
    None,        # output_idx_offset: optional int32 per-row offset added to each index
    -1,          # idx_oob_fill_value: index for slots beyond a short row's length
    0.0,         # value_oob_fill_value: value for those slots
    True,        # return_value: write values into output_value
    False,       # abort_when_nan_found: trap on NaN instead of writing the NaN marker
)
if device == "cuda":
    torch.cuda.synchronize()

expected = torch.topk(scores.cpu().float(), topk, dim=1).values
got = values.cpu().float().sort(dim=1, descending=True).values
print(f"device: {'CUDA GPU' if device == 'cuda' else 'emulated device'}")
print("first row, first 8 indices:", indices[0, :8].tolist())
print("first row, first 8 values: ", [round(v, 4) for v in values[0, :8].float().tolist()])
print("matches torch.topk:", bool(torch.equal(expected, got)))
sys.exit(0 if torch.equal(expected, got) else 1)

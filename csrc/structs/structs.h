#pragma once
// The runtime argument record of one top-k call and the limits shared by the Python entry, the
// launchers and the kernels. The record is also the first kernel parameter, passed by value, so its
// layout is the host-to-device parameter format.

#include <cstddef>
#include <cstdint>

#include <quenna_platform/runtime.h>

// Byte multiple required of the input row pitch.
constexpr uint32_t INPUT_STRIDE_ALIGNMENT_REQUIREMENT = 1024;
// Byte multiple required of the output row pitches (index and value).
constexpr uint32_t OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT = 32;
// Below this bound the float sum of two integer bit patterns is their exact integer sum.
constexpr uint32_t MAX_INT_ADDITION_RANGE_BY_FP32_SIMULATION = 8388608;
// Exclusive bound of the row length: every column index stays below 2^23.
constexpr uint32_t MAX_VOCAB_SIZE = 8388608;

struct TopkSelectArgs {
    // Sizes.
    uint32_t batch_size;
    uint32_t vocab_size;
    uint32_t topk;
    // Device addresses.
    void* input;
    void* output_value;
    void* output_index;
    int* begin_ptr;
    int* end_ptr;
    int* output_idx_offset;
    // Row strides, in elements of each tensor's own type.
    uint64_t stride_input_batch;
    uint64_t stride_output_value_batch;
    uint64_t stride_output_index_batch;
    // Per-call options.
    bool sorted_value;
    bool sorted_index;
    bool return_value;
    int32_t idx_oob_fill_value;
    float value_oob_fill_value;
    bool abort_when_nan_found;
    // Launch environment.
    uint64_t shared_memory_size_per_sm;
    cudaStream_t stream;
};

static_assert(sizeof(void*) == 8, "the argument record assumes 64-bit addresses");
static_assert(sizeof(TopkSelectArgs) == 120, "TopkSelectArgs is a 120-byte kernel parameter");
static_assert(offsetof(TopkSelectArgs, batch_size) == 0);
static_assert(offsetof(TopkSelectArgs, vocab_size) == 4);
static_assert(offsetof(TopkSelectArgs, topk) == 8);
static_assert(offsetof(TopkSelectArgs, input) == 16);
static_assert(offsetof(TopkSelectArgs, output_value) == 24);
static_assert(offsetof(TopkSelectArgs, output_index) == 32);
static_assert(offsetof(TopkSelectArgs, begin_ptr) == 40);
static_assert(offsetof(TopkSelectArgs, end_ptr) == 48);
static_assert(offsetof(TopkSelectArgs, output_idx_offset) == 56);
static_assert(offsetof(TopkSelectArgs, stride_input_batch) == 64);
static_assert(offsetof(TopkSelectArgs, stride_output_value_batch) == 72);
static_assert(offsetof(TopkSelectArgs, stride_output_index_batch) == 80);
static_assert(offsetof(TopkSelectArgs, sorted_value) == 88);
static_assert(offsetof(TopkSelectArgs, sorted_index) == 89);
static_assert(offsetof(TopkSelectArgs, return_value) == 90);
static_assert(offsetof(TopkSelectArgs, idx_oob_fill_value) == 92);
static_assert(offsetof(TopkSelectArgs, value_oob_fill_value) == 96);
static_assert(offsetof(TopkSelectArgs, abort_when_nan_found) == 100);
static_assert(offsetof(TopkSelectArgs, shared_memory_size_per_sm) == 104);
static_assert(offsetof(TopkSelectArgs, stream) == 112);

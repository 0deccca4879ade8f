#pragma once
// NaN policy: a row longer than `topk` that holds a NaN gets no top-k result. With
// `abort_when_nan_found` the kernel prints one message and traps; without it, the row's first index
// slot receives the NaN marker and nothing else of the row is written.

#include <cstdint>

#include <lumvex/device/cuda/sm80/intrinsics.h>
#include <lumvex/device/cuda/sm80/rows_ptx.h>
#include <quenna_platform/device.h>
#include <structs/structs.h>

namespace topk_select_common {

// Written into slot 0 of a row that holds a NaN when the abort flag is clear; no offset is added.
constexpr uint32_t NAN_MARKER = 1061109567u;  // 0x3F3F3F3F

template <typename Config>
struct NanPolicyMethods {
    // Called by all threads of the block when the row flag (the block-wide OR of the threads' NaN
    // flags) is set. Returns only without the abort flag; the caller then ends without output.
    static __device__ __forceinline__ void take_action_when_have_nan(const TopkSelectArgs& args,
                                                                     uint32_t row) {
        const uint32_t tid = threadIdx.x;
        if (args.abort_when_nan_found) {
            if (tid == 0) {
                printf(
                    "[topk_select] NaN detected. Calling `trap;` which will result in "
                    "\"unspecified launch failure\"\n");
            }
            // Keeps the other threads from trapping before thread 0 has issued the message.
            __syncthreads();
            lumvex::trap();
        } else if (tid == 0) {
            using IndexT = typename Config::IndexT;
            IndexT* const out = static_cast<IndexT*>(args.output_index) +
                                uint64_t(row) * args.stride_output_index_batch;
            lumvex::st_global_scalar(out, IndexT(NAN_MARKER));
        }
    }
};

}  // namespace topk_select_common

#pragma once
// The integer side of a selection shared by every family: the warp-level search for the pivot bin
// in a 256-bin histogram, the tie quota and output prefix of each thread, and the overlap of two
// ranges. `TopkSelectKernelBase` takes these members from `PivotSearchMethods`.
//
// A selection keeps every element greater than the pivot and fills the remaining places with
// pivot-equal elements in processing order (thread index, then register order). Counts travel as
// packed words (greater << 16) | equal; no selection holds 65536 entries, so the halves never mix.

#include <cstdint>

#include <quenna_platform/device.h>

#include "shared_memory_plan.cuh"
#include "warp_sums.cuh"

namespace topk_select_common {

// Per-thread result of the tie quota: the first output slot of the thread (in selected pairs) and
// how many of its pivot-equal elements it may take.
struct EqualQuotaAndPrefix {
    uint32_t prefix;
    uint32_t equal_quota;
};

template <typename Config>
struct PivotSearchMethods {
    using SearchPlan = SharedMemoryPlan<Config>;
    static constexpr uint32_t SEARCH_WARPS = Config::NUM_THREADS / 32;

    // Run by the 32 lanes of warp 0, converged. Finds the highest bin of `hist` (bins 0 to 255)
    // whose count together with all bins above it reaches `quota`, and stores {bin, quota - count
    // of the bins above} into the pivot slot with one 8-byte store. For 1 <= quota <= total count
    // exactly one lane stores; otherwise the slot is left as it was.
    // With REPORT_WHOLE_BUCKET every lane returns whether the quota takes the pivot bin whole;
    // without it the result is false. With NEGATED_COUNTS a bin holds its count negated in its
    // low 16 bits (the high 16 bits are ignored). With RAW_HIGH_BYTES the histogram is indexed
    // by the raw high byte of bfloat16 values: bin k of the search (the key order) is raw bin
    // k - 128 for k >= 128 and raw bin 255 - k below, so a lane of the lower half reads its eight
    // bins in reverse; the stored bin is still k.
    template <bool REPORT_WHOLE_BUCKET, bool NEGATED_COUNTS = false, bool RAW_HIGH_BYTES = false>
    static __device__ __forceinline__ bool find_pivot_in_histogram(SearchPlan& plan,
                                                                   const uint32_t* hist,
                                                                   uint32_t quota, uint32_t lane) {
        const bool reversed = RAW_HIGH_BYTES && lane < 16;
        const uint32_t at = !RAW_HIGH_BYTES ? 2 * lane
                            : reversed      ? 2 * (31 - lane)
                                            : 2 * (lane - 16);
        const uint4 lo = reinterpret_cast<const uint4*>(hist)[at];
        const uint4 hi = reinterpret_cast<const uint4*>(hist)[at + 1];
        uint32_t b[8] = {lo.x, lo.y, lo.z, lo.w, hi.x, hi.y, hi.z, hi.w};
        if constexpr (RAW_HIGH_BYTES) {
            const uint32_t r[8] = {b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0]};
#pragma unroll
            for (uint32_t j = 0; j < 8; ++j) b[j] = reversed ? r[j] : b[j];
        }
        if constexpr (NEGATED_COUNTS) {
#pragma unroll
            for (uint32_t j = 0; j < 8; ++j) b[j] = (0u - b[j]) & 0xFFFFu;
        }
        uint32_t p[8];
        p[0] = b[0];
#pragma unroll
        for (uint32_t j = 1; j < 8; ++j) p[j] = p[j - 1] + b[j];
        const uint32_t total = p[7];
        // Elements in bins 8 lane and above, and in bins 8 lane + 8 and above.
        const uint32_t s_all = warp_level_inclusive_suffix_sum(total, lane);
        const uint32_t above_lane = s_all - total;
        bool whole = false;
        if (above_lane < quota && quota <= s_all) {
            // s(j) = elements in bins 8 lane + j and above; non-increasing in j.
            uint32_t c = 0;
#pragma unroll
            for (uint32_t j = 1; j < 8; ++j) c += (s_all - p[j - 1] >= quota) ? 1u : 0u;
            // above = s(c + 1), the elements in bins above the pivot bin; s_c = s(c). Selected
            // without indexing the register arrays by a run-time value.
            uint32_t above = 0;
            uint32_t s_c = s_all;
#pragma unroll
            for (uint32_t j = 0; j < 8; ++j) {
                if (j == c) above = s_all - p[j];
                if (j != 0 && j == c) s_c = s_all - p[j - 1];
            }
            *reinterpret_cast<uint2*>(plan.pivot_slot) = make_uint2(8 * lane + c, quota - above);
            if constexpr (REPORT_WHOLE_BUCKET) whole = (quota == s_c);
            (void)s_c;
        }
        if constexpr (REPORT_WHOLE_BUCKET) {
            return __reduce_or_sync(0xFFFFFFFFu, whole ? 1u : 0u) != 0;
        } else {
            return false;
        }
    }

    // Output prefix and pivot-equal allowance of the calling thread from its greater and equal
    // counts. Every thread of the block calls it; one block barrier. `warp_totals` is scratch of
    // NUM_THREADS / 32 shared words (the high-byte histogram, dead at this point).
    static __device__ __forceinline__ EqualQuotaAndPrefix
    compute_equal_quota_and_prefix(uint32_t num_greater, uint32_t num_equal, uint32_t real_quota,
                                   uint32_t lane, uint32_t warp, uint32_t* warp_totals) {
        const uint32_t v = (num_greater << 16) | num_equal;
        const uint32_t warp_total = __reduce_add_sync(0xFFFFFFFFu, v);
        if (lane == 0) warp_totals[warp] = warp_total;
        __syncthreads();
        const uint32_t ex = warp_level_inclusive_prefix_sum(v, lane) - v;
        const uint32_t t = lane < SEARCH_WARPS ? warp_totals[lane] : 0u;
        const uint32_t before = __reduce_add_sync(0xFFFFFFFFu, lane < warp ? t : 0u);
        const uint32_t all = __reduce_add_sync(0xFFFFFFFFu, t);
        const uint32_t greater_all = all >> 16;
        // At most real_quota - 1 elements compare greater than a correct pivot; the guard keeps a
        // corrupted count from handing out more places than the quota.
        const uint32_t qe = real_quota > greater_all ? real_quota - greater_all : 0u;
        const uint32_t p = before + ex;
        const uint32_t greater_before = p >> 16;
        const uint32_t equal_before = p & 0xFFFFu;
        EqualQuotaAndPrefix r;
        r.equal_quota = max(qe, equal_before) - equal_before;
        r.prefix = min(equal_before, qe) + greater_before;
        return r;
    }

    // Number of integers in both [a_begin, a_end) and [b_begin, b_end).
    static __host__ __device__ __forceinline__ uint32_t count_overlap_range(uint32_t a_begin,
                                                                            uint32_t a_end,
                                                                            uint32_t b_begin,
                                                                            uint32_t b_end) {
        const uint32_t lo = a_begin > b_begin ? a_begin : b_begin;
        const uint32_t hi = a_end < b_end ? a_end : b_end;
        const int32_t d = int32_t(hi - lo);
        return d > 0 ? uint32_t(d) : 0u;
    }
};

}  // namespace topk_select_common

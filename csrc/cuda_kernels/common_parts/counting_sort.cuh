#pragma once
// Segment counting sort: reorders a row's final survivor array by segment (column index >> 9),
// keeping the order inside each segment, so that the output of a long row comes out ascending.
//
// The selection leaves the entries of one segment as one run of consecutive positions in ascending
// column order, so counting the entries per segment and subtracting each run's start gives every
// position its destination: d(p) = (counter[segment of p] + p) mod MAX_TOPK. The counters live at
// the start of the candidate buffer (free at this point), the per-warp totals in `warp_counts`.

#include <cstdint>

#include <quenna_platform/device.h>

#include "../utils/utils.cuh"
#include "segments.cuh"
#include "shared_memory_plan.cuh"

namespace topk_select_common {

template <typename Config>
struct SegmentCountingSort {
    using Plan = SharedMemoryPlan<Config>;
    static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
    // Rows hold fewer than 2^23 elements: at most 16384 segments, one 32-bit counter each.
    static constexpr uint32_t MAX_SEGMENTS = (1u << 23) / SEG_SIZE;
    static_assert(sizeof(uint64_t) * (Config::B + Config::B2) >= 4 * MAX_SEGMENTS,
                  "the candidate buffer holds every segment counter");
    static_assert((MAX_TOPK & (MAX_TOPK - 1)) == 0, "MAX_TOPK is a power of two");

    static __device__ __forceinline__ uint32_t* counters(Plan& plan) {
        return reinterpret_cast<uint32_t*>(plan.candidate_pairs);
    }

    // Segment of survivor entry p, bounded to the row's segments so that no counter access leaves
    // the counter array whatever the entry holds.
    static __device__ __forceinline__ uint32_t count_segment_bucket(const uint64_t* survivors,
                                                                    uint32_t p, uint32_t nseg) {
        const uint32_t seg = uint32_t(survivors[p]) >> SEG_SHIFT;
        return seg < nseg ? seg : nseg - 1;
    }

    // Leaves in counter s the exclusive offset of segment s minus the position of its run start.
    // All threads of the block take part; `nseg` is between 1 and MAX_SEGMENTS, `topk` at most
    // MAX_TOPK. Ends with a block barrier.
    static __device__ __forceinline__ void compute_offsets(Plan& plan, const uint64_t* survivors,
                                                           uint32_t nseg, uint32_t topk,
                                                           uint32_t tid) {
        uint32_t* cnt = counters(plan);
        const uint32_t warp = tid / 32;
        const uint32_t lane = tid % 32;
        // 1. Clear.
        for (uint32_t s = tid; s < nseg; s += NUM_THREADS) cnt[s] = 0;
        __syncthreads();
        // 2. Count.
        for (uint32_t p = tid; p < topk; p += NUM_THREADS) {
            atomicAdd(&cnt[count_segment_bucket(survivors, p, nseg)], 1u);
        }
        __syncthreads();
        // 3. Per-thread sums of a contiguous counter range, per-warp totals.
        const uint32_t c = (nseg + NUM_THREADS - 1) / NUM_THREADS;
        const uint32_t lo = min(tid * c, nseg);
        const uint32_t hi = min(tid * c + c, nseg);
        uint32_t total = 0;
        for (uint32_t s = lo; s < hi; ++s) total += cnt[s];
        const uint32_t warp_total = __reduce_add_sync(0xFFFFFFFFu, total);
        if (lane == 0) plan.warp_counts[warp] = warp_total;
        __syncthreads();
        // 4. Exclusive offsets: totals of the lower warps plus the lower lanes of this warp.
        const uint32_t lower = lane < warp ? plan.warp_counts[lane] : 0u;
        uint32_t running = __reduce_add_sync(0xFFFFFFFFu, lower);
        running += warp_level_exclusive_prefix_sum(total, lane);
        for (uint32_t s = lo; s < hi; ++s) {
            const uint32_t old = cnt[s];
            cnt[s] = running;
            running += old;
        }
        __syncthreads();
        // 5. Run starts: one per present segment.
        for (uint32_t p = tid + 1; p < topk; p += NUM_THREADS) {
            const uint32_t seg = count_segment_bucket(survivors, p, nseg);
            if (seg != count_segment_bucket(survivors, p - 1, nseg)) cnt[seg] -= p;
        }
        __syncthreads();
    }

    // Destination of survivor position p < topk after compute_offsets.
    static __device__ __forceinline__ uint32_t destination(Plan& plan, const uint64_t* survivors,
                                                           uint32_t p, uint32_t nseg) {
        return (counters(plan)[count_segment_bucket(survivors, p, nseg)] + p) & (MAX_TOPK - 1);
    }
};

}  // namespace topk_select_common

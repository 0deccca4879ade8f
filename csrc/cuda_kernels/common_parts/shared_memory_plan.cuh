#pragma once
// Layout of a block's dynamic shared-memory workspace and its initialisation.
//
// Every kernel keeps the whole working set of its row in shared memory. `SharedMemoryPlan` is laid
// over the family's dynamic workspace `wksp_buf` (aligned to 1024 bytes); its fields follow each
// other in this order with natural alignment only, so every TMA destination (a segment box in the
// sample area or in a ring stage) starts at a multiple of 1024 bytes from the workspace.

#include <cstddef>
#include <cstdint>

#include <quenna_platform/device.h>

namespace topk_select_common {

// Bit pattern of the filler: a NaN whose distorted key is the largest of all patterns.
template <typename ValueT>
struct FillerBits;
template <>
struct FillerBits<__nv_bfloat16> {
    static constexpr uint32_t value = 0x7FFFu;
};
template <>
struct FillerBits<float> {
    static constexpr uint32_t value = 0x7FFFFFFFu;
};

// The filler pair: column index 0 in the low half, the filler as value in the high half.
template <typename ValueT>
constexpr uint64_t filler_pair() {
    return uint64_t(FillerBits<ValueT>::value) << 32;
}

// Words per histogram: bins 0 to 255, the overflow bin of the low-byte histogram and 3 spare words.
constexpr uint32_t HISTOGRAM_WORDS = 260;
// Bytes of the first rounds of a row that are selected exactly (the sample area).
constexpr uint32_t SAMPLE_AREA_BYTES = 32768;

template <typename Config>
struct SharedMemoryPlan {
    using ValueT = typename Config::ValueT;
    static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
    static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t NUM_WARPS = Config::NUM_THREADS / 32;
    static constexpr uint32_t B = Config::B;
    static constexpr uint32_t B2 = Config::B2;
    static constexpr uint32_t TMA_STAGES = Config::TMA_STAGES;
    // One barrier per sample round: 32768 bytes of sample area in rounds of B elements.
    static constexpr uint32_t NUM_SAMPLE_ROUNDS = SAMPLE_AREA_BYTES / (B * sizeof(ValueT));
    // Elements the sample area holds: 16384 bfloat16 or 8192 float values.
    static constexpr uint32_t SAMPLE_CAPACITY = SAMPLE_AREA_BYTES / sizeof(ValueT);

    uint64_t survivor_pairs[2][MAX_TOPK];
    // The candidate buffer; its first 32768 bytes are also the sample area.
    uint64_t candidate_pairs[B + B2];
    ValueT tma_ring[TMA_STAGES][B];
    uint64_t ring_barriers[TMA_STAGES];
    uint64_t sample_barriers[NUM_SAMPLE_ROUNDS];
    uint32_t warp_counts[NUM_WARPS];
    // Pivot bin and quota left, written by warp 0's pivot search.
    uint32_t pivot_slot[2];
    // [0]: high-byte histogram (also scratch of the tie-quota prefix), [1]: low-byte histogram.
    alignas(16) uint32_t histograms[2][HISTOGRAM_WORDS];

    __device__ __forceinline__ ValueT* sample_area() {
        return reinterpret_cast<ValueT*>(candidate_pairs);
    }
    // Destination of sample round r: r x B elements into the sample area.
    __device__ __forceinline__ ValueT* sample_round_area(uint32_t r) {
        return sample_area() + r * B;
    }
    __device__ __forceinline__ ValueT* ring_stage(uint32_t s) { return tma_ring[s]; }
};

// Byte offsets of the plan's fields, for layout checks on the host and in tests.
template <typename Config>
struct SharedMemoryPlanOffsets {
    using Plan = SharedMemoryPlan<Config>;
    static constexpr size_t survivor_pairs = offsetof(Plan, survivor_pairs);
    static constexpr size_t survivor_array_1 = survivor_pairs + sizeof(uint64_t) * Config::MAX_TOPK;
    static constexpr size_t candidate_pairs = offsetof(Plan, candidate_pairs);
    static constexpr size_t tma_ring = offsetof(Plan, tma_ring);
    static constexpr size_t ring_barriers = offsetof(Plan, ring_barriers);
    static constexpr size_t sample_barriers = offsetof(Plan, sample_barriers);
    static constexpr size_t warp_counts = offsetof(Plan, warp_counts);
    static constexpr size_t pivot_slot = offsetof(Plan, pivot_slot);
    static constexpr size_t high_histogram = offsetof(Plan, histograms);
    static constexpr size_t low_histogram = high_histogram + 4 * HISTOGRAM_WORDS;
    static constexpr size_t end = low_histogram + 4 * HISTOGRAM_WORDS;
};

// The members of the kernel base that prepare the plan.
template <typename Config>
struct SharedMemoryPlanMethods {
    using SharedMemoryPlanBase = SharedMemoryPlan<Config>;
    using PlanValueT = typename Config::ValueT;
    static constexpr uint32_t PLAN_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t PLAN_MAX_TOPK = Config::MAX_TOPK;

    static_assert(Config::MAX_TOPK % Config::NUM_THREADS == 0, "survivors split evenly");
    static_assert(Config::NUM_THREADS >= 2 * HISTOGRAM_WORDS * 4 / 16,
                  "threads 0 to 129 clear the histograms");

    // Zeroes both histograms: threads 0 to 129 each store 16 zero bytes. The caller places a block
    // barrier after it, before the first histogram update.
    static __device__ __forceinline__ void clear_reconstruct_histograms(SharedMemoryPlanBase& plan,
                                                                        uint32_t tid) {
        constexpr uint32_t CHUNKS = 2 * HISTOGRAM_WORDS * 4 / 16;  // 130
        if (tid < CHUNKS) {
            reinterpret_cast<uint4*>(&plan.histograms[0][0])[tid] = make_uint4(0, 0, 0, 0);
        }
    }

    // Run once by every thread at the start of every row that is not a short row: both survivor
    // arrays filled with filler pairs, both histograms cleared, every barrier initialised with
    // arrival count 4 (the four producer warps), then `callback` (the cluster family's receive
    // barriers), the barrier-initialisation fence and a block barrier.
    template <typename Callback>
    static __device__ __forceinline__ void init_shared_memory(SharedMemoryPlanBase& plan,
                                                              uint32_t tid, Callback&& callback) {
        constexpr uint64_t FILLER = filler_pair<PlanValueT>();
#pragma unroll
        for (uint32_t i = 0; i < PLAN_MAX_TOPK / PLAN_THREADS; ++i) {
            plan.survivor_pairs[0][tid + i * PLAN_THREADS] = FILLER;
            plan.survivor_pairs[1][tid + i * PLAN_THREADS] = FILLER;
        }
        clear_reconstruct_histograms(plan, tid);
        if (cutlass::canonical_warp_idx_sync() == 0 && cute::elect_one_sync()) {
#pragma unroll
            for (uint32_t s = 0; s < Config::TMA_STAGES; ++s) {
                cutlass::arch::ClusterTransactionBarrier::init(&plan.ring_barriers[s], 4);
            }
#pragma unroll
            for (uint32_t r = 0; r < SharedMemoryPlanBase::NUM_SAMPLE_ROUNDS; ++r) {
                cutlass::arch::ClusterTransactionBarrier::init(&plan.sample_barriers[r], 4);
            }
            callback();
            cutlass::arch::fence_barrier_init();
        }
        __syncthreads();
    }

    static __device__ __forceinline__ void init_shared_memory(SharedMemoryPlanBase& plan,
                                                              uint32_t tid) {
        init_shared_memory(plan, tid, [] {});
    }
};

}  // namespace topk_select_common

#pragma once
// Compile-time parameters of one kernel configuration.

#include <cstdint>

#include <quenna_platform/bf16.h>

template <typename ValueT_, typename IndexT_, bool SORTED_VALUE_, bool SORTED_INDEX_,
          bool RETURN_VALUE_, uint32_t MAX_TOPK_, uint32_t NUM_THREADS_, uint32_t TARGET_OCCUPANCY_,
          uint32_t B_, uint32_t B2_, uint32_t TMA_STAGES_, uint32_t SEG_SIZE_,
          uint32_t CLUSTER_SIZE_>
struct TopkSelectConfig {
    using ValueT = ValueT_;
    using IndexT = IndexT_;
    static constexpr bool SORTED_VALUE = SORTED_VALUE_;
    static constexpr bool SORTED_INDEX = SORTED_INDEX_;
    static constexpr bool RETURN_VALUE = RETURN_VALUE_;
    static constexpr bool sorted_value = SORTED_VALUE_;
    static constexpr bool sorted_index = SORTED_INDEX_;
    static constexpr bool return_value = RETURN_VALUE_;
    static constexpr uint32_t MAX_TOPK = MAX_TOPK_;
    static constexpr uint32_t NUM_THREADS = NUM_THREADS_;
    static constexpr uint32_t TARGET_OCCUPANCY = TARGET_OCCUPANCY_;
    static constexpr uint32_t B = B_;
    static constexpr uint32_t B2 = B2_;
    static constexpr uint32_t TMA_STAGES = TMA_STAGES_;
    static constexpr uint32_t SEG_SIZE = SEG_SIZE_;
    static constexpr uint32_t CLUSTER_SIZE = CLUSTER_SIZE_;

    // Every thread handles 16 elements of a round: one warp reads one segment.
    static_assert(B == 16 * NUM_THREADS, "a round is 16 elements per thread");
    static_assert(SEG_SIZE == 512 && B2 == 4096, "segments of 512, candidate reserve of 4096");
    static_assert(MAX_TOPK % NUM_THREADS == 0, "survivor arrays split evenly over the threads");
    static_assert(32768 % (B * sizeof(ValueT)) == 0, "sample rounds fill the first 32 KiB exactly");
    static_assert(sizeof(IndexT) == 4 || sizeof(IndexT) == 8, "32- or 64-bit indices");
};

// Dynamic shared memory of a configuration: two survivor arrays, the candidate buffer, the TMA ring
// and 3072 bytes for barriers, per-warp counts, the pivot slot and the histograms.
template <typename Config>
constexpr uint64_t topk_smem_size() {
    return 16ull * Config::MAX_TOPK + 8ull * (Config::B + Config::B2) +
           uint64_t(Config::TMA_STAGES) * Config::B * sizeof(typename Config::ValueT) + 3072;
}

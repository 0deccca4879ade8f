// The per-round steps of the streaming rounds on the emulated device: the filter mask of a bfloat16
// slice against the IEEE definition (greater than the pivot or unordered with it), and the lane
// prefix of the candidate counts, whose one-ballot path (every lane keeps at most one element) and
// five-ballot fall-back (some lane keeps more) must give the exclusive prefix sum of the counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <cuda_kernels/common_parts/selection_bf16.cuh>
#include <cuda_kernels/common_parts/warp_sums.cuh>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

#include "selection_test_util.h"

namespace {

using namespace selection_test;
using Cfg = Bf16Config<1024, 256, 2, 4096, 3>;
using Sel = topk_select_common::TopkSelectKernelBF16Base<Cfg>;

template <typename Kernel, typename... Args>
void launch_warps(Kernel* k, uint32_t threads, Args... args) {
    emudev::register_kernel(k);
    QP_CHEVRON(k, dim3(1), dim3(threads), 0, nullptr)(args...);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- filter mask ---------------------------------------------------------------------------

// Thread t filters the 8 words at words[8 t] against pivots[t] (raw bits in both halves).
__global__ void filter_kernel(const uint32_t* words, const uint32_t* pivots, uint32_t* out) {
    const uint32_t t = threadIdx.x;
    uint32_t w[8];
    for (uint32_t k = 0; k < 8; ++k) w[k] = words[8 * t + k];
    out[t] = Sel::stream_filter_mask(w, topk_select_common::u32_as_bf162(pivots[t]));
}

TEST(StreamingRound, FilterMaskIsGreaterOrUnordered) {
    // Values with every special case of the order: NaNs of both signs, infinities, +-0,
    // subnormals, the filler, and neighbours of the pivots.
    const std::vector<uint16_t> specials = {0x7FC0, 0xFFC0, 0x7FFF, 0x7F80, 0xFF80, 0x0000,
                                            0x8000, 0x0001, 0x8001, 0x3F80, 0x3F81, 0x3F7F,
                                            0xBF80, 0xBF81, 0x7F7F, 0xFF7F};
    const std::vector<uint16_t> pivots = {0xFF80, 0x3F80, 0x0000, 0x8000, 0x7F80, 0xBF80, 0x0001};
    std::mt19937 rng(7);
    constexpr uint32_t THREADS = 128;
    std::vector<uint16_t> elems(16 * THREADS);
    std::vector<uint32_t> pivot_words(THREADS);
    for (uint32_t t = 0; t < THREADS; ++t) {
        const uint16_t p = pivots[t % pivots.size()];
        pivot_words[t] = (uint32_t(p) << 16) | p;
        for (uint32_t e = 0; e < 16; ++e) {
            // Half of the threads see special values only; the others random patterns.
            elems[16 * t + e] = t % 2 ? specials[rng() % specials.size()] : uint16_t(rng());
        }
    }
    std::vector<uint32_t> words(8 * THREADS);
    for (uint32_t i = 0; i < words.size(); ++i) {
        words[i] = uint32_t(elems[2 * i]) | (uint32_t(elems[2 * i + 1]) << 16);
    }
    // The emulated device runs on the host: kernels take host buffers.
    std::vector<uint32_t> out(THREADS);
    launch_warps(filter_kernel, THREADS, words.data(), pivot_words.data(), out.data());
    for (uint32_t t = 0; t < THREADS; ++t) {
        const float p = bf16_to_float(uint16_t(pivot_words[t]));
        uint32_t expected = 0;
        for (uint32_t e = 0; e < 16; ++e) {
            const float x = bf16_to_float(elems[16 * t + e]);
            const bool passes = !(x <= p);  // greater or unordered
            expected |= (passes ? 1u : 0u) << e;
        }
        EXPECT_EQ(out[t], expected) << "thread " << t;
    }
}

// ---- lane prefix of the counts -------------------------------------------------------------

// Per lane: [0] the dispatching prefix, [1] the five-ballot form, [2] the one-ballot form.
__global__ void prefix_kernel(const uint32_t* counts, uint32_t* out) {
    const uint32_t lane = threadIdx.x & 31u;
    const uint32_t c = counts[threadIdx.x];
    const uint32_t below = (1u << lane) - 1u;
    out[3 * threadIdx.x + 0] = topk_select_common::lane_count_prefix(c, below);
    out[3 * threadIdx.x + 1] = topk_select_common::lane_count_prefix_five_ballots(c, below);
    out[3 * threadIdx.x + 2] = topk_select_common::lane_count_prefix_one_ballot(c, below);
}

TEST(StreamingRound, LanePrefixOneBallotAndFallBack) {
    // One warp per case. The first cases keep at most one element per lane (the one-ballot
    // path); the others have a lane that keeps several (the five-ballot fall-back), up to the 16
    // elements of a slice.
    std::vector<std::vector<uint32_t>> cases;
    cases.push_back(std::vector<uint32_t>(32, 0));
    cases.push_back(std::vector<uint32_t>(32, 1));
    {
        std::vector<uint32_t> one(32, 0);
        one[31] = 1;
        cases.push_back(one);
    }
    std::mt19937 rng(11);
    for (int r = 0; r < 4; ++r) {
        std::vector<uint32_t> c(32);
        for (auto& x : c) x = rng() % 4 == 0 ? 1u : 0u;
        cases.push_back(c);
    }
    const size_t single_cases = cases.size();
    {
        std::vector<uint32_t> c(32, 0);
        c[0] = 2;  // one lane keeps two, lane 0: every other lane's prefix moves
        cases.push_back(c);
    }
    {
        std::vector<uint32_t> c(32, 1);
        c[17] = 16;  // a whole slice passes in one lane among lanes with one each
        cases.push_back(c);
    }
    cases.push_back(std::vector<uint32_t>(32, 16));
    for (int r = 0; r < 4; ++r) {
        std::vector<uint32_t> c(32);
        for (auto& x : c) x = rng() % 17;
        cases.push_back(c);
    }
    const uint32_t threads = uint32_t(32 * cases.size());
    std::vector<uint32_t> counts;
    for (const auto& c : cases) counts.insert(counts.end(), c.begin(), c.end());
    std::vector<uint32_t> out(3 * threads);
    launch_warps(prefix_kernel, threads, counts.data(), out.data());
    for (size_t w = 0; w < cases.size(); ++w) {
        uint32_t expected = 0;
        for (uint32_t lane = 0; lane < 32; ++lane) {
            const size_t t = 32 * w + lane;
            EXPECT_EQ(out[3 * t + 0], expected) << "case " << w << " lane " << lane;
            EXPECT_EQ(out[3 * t + 1], expected) << "case " << w << " lane " << lane;
            if (w < single_cases) {
                EXPECT_EQ(out[3 * t + 2], expected) << "case " << w << " lane " << lane;
            }
            expected += cases[w][lane];
        }
    }
}

}  // namespace

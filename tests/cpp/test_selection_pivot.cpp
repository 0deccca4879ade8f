// The selection steps of the bfloat16 kernels on the emulated device: the pivot-bin search of warp
// 0 (worked example), the tie quota and output prefix across warps (worked example), and whole
// selections from registers and from selected pairs in shared memory against the sorting oracle:
// ties decided by processing order, +-0, infinities, subnormals, fillers that never displace real
// elements, NaN counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <cuda_kernels/common_parts/selection_bf16.cuh>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

#include "selection_test_util.h"

namespace {

using namespace selection_test;
using topk_select_common::filler_pair;

using Cfg256 = Bf16Config<1024, 256, 2, 4096, 3>;
using Cfg512 = Bf16Config<512, 512, 1, 8192, 5>;

template <typename C>
using Sel = topk_select_common::TopkSelectKernelBF16Base<C>;
template <typename C>
using Search = topk_select_common::PivotSearchMethods<C>;
template <typename C>
using Plan = topk_select_common::SharedMemoryPlan<C>;

void sync_ok() {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
}

// One block of C::NUM_THREADS threads with the plan of C as dynamic shared memory.
template <typename C, typename Kernel, typename... Args>
void launch(Kernel* k, Args... args) {
    // The emulated runtime knows a kernel's attributes once it has seen the kernel.
    emudev::register_kernel(k);
    ASSERT_EQ(
        cudaFuncSetAttribute(reinterpret_cast<const void*>(k),
                             cudaFuncAttributeMaxDynamicSharedMemorySize, int(sizeof(Plan<C>))),
        cudaSuccess);
    QP_CHEVRON(k, dim3(1), dim3(C::NUM_THREADS), sizeof(Plan<C>), nullptr)(args...);
    sync_ok();
}

// ---- pivot-bin search
// ----------------------------------------------------------------------------

template <typename C, bool WHOLE>
__global__ void find_pivot_kernel(const uint32_t* hist, uint32_t quota, uint32_t* out) {
    QP_DYNAMIC_SMEM(uint8_t, wksp);
    auto& plan = *reinterpret_cast<Plan<C>*>(wksp);
    const uint32_t tid = threadIdx.x;
    for (uint32_t i = tid; i < topk_select_common::HISTOGRAM_WORDS; i += C::NUM_THREADS) {
        plan.histograms[0][i] = hist[i];
    }
    if (tid == 0) {
        plan.pivot_slot[0] = 0xDEADu;
        plan.pivot_slot[1] = 0xBEEFu;
    }
    __syncthreads();
    if (tid / 32 == 0) {
        const bool r = Search<C>::template find_pivot_in_histogram<WHOLE>(plan, plan.histograms[0],
                                                                          quota, tid & 31);
        if (tid == 0) out[2] = r;
    }
    __syncthreads();
    if (tid == 0) {
        out[0] = plan.pivot_slot[0];
        out[1] = plan.pivot_slot[1];
    }
}

template <bool WHOLE>
std::vector<uint32_t> run_find_pivot(const std::vector<uint32_t>& hist, uint32_t quota) {
    std::vector<uint32_t> out(3, 0);
    auto* k = &find_pivot_kernel<Cfg256, WHOLE>;
    launch<Cfg256>(k, hist.data(), quota, out.data());
    return out;
}

// Bin 255 holds 3 elements, bin 254 holds 4.
TEST(PivotSearch, WorkedExample) {
    std::vector<uint32_t> hist(topk_select_common::HISTOGRAM_WORDS, 0);
    hist[255] = 3;
    hist[254] = 4;
    struct Case {
        uint32_t quota, bin, left;
        bool whole;
    };
    const Case cases[] = {{3, 255, 3, true}, {5, 254, 2, false}, {7, 254, 4, true}};
    for (const auto& c : cases) {
        const auto r = run_find_pivot<true>(hist, c.quota);
        EXPECT_EQ(r[0], c.bin) << "quota " << c.quota;
        EXPECT_EQ(r[1], c.left) << "quota " << c.quota;
        EXPECT_EQ(r[2] != 0, c.whole) << "quota " << c.quota;
        const auto plain = run_find_pivot<false>(hist, c.quota);
        EXPECT_EQ(plain[0], c.bin);
        EXPECT_EQ(plain[1], c.left);
    }
    // A quota above the total count leaves the slot as it was.
    const auto r = run_find_pivot<true>(hist, 8);
    EXPECT_EQ(r[0], 0xDEADu);
    EXPECT_EQ(r[1], 0xBEEFu);
    EXPECT_EQ(r[2], 0u);
}

// Random histograms against a linear scan from the top; bins inside one lane's eight and at lane
// boundaries.
TEST(PivotSearch, RandomHistogramsAgainstScan) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint32_t> hist(topk_select_common::HISTOGRAM_WORDS, 0);
        uint32_t total = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            hist[b] = (rng() % 3 == 0) ? rng() % 20 : 0;
            total += hist[b];
        }
        if (total == 0) continue;
        for (uint32_t quota : {1u, total / 3 + 1, total / 2 + 1, total}) {
            uint32_t above = 0, bin = 255;
            while (above + hist[bin] < quota) above += hist[bin--];
            const auto r = run_find_pivot<true>(hist, quota);
            EXPECT_EQ(r[0], bin);
            EXPECT_EQ(r[1], quota - above);
            EXPECT_EQ(r[2] != 0, quota == above + hist[bin]);
        }
    }
}

// ---- tie quota
// -------------------------------------------------------------------------------------

template <typename C>
__global__ void tie_quota_kernel(const uint32_t* greater, const uint32_t* equal,
                                 uint32_t real_quota, uint32_t* prefix, uint32_t* equal_quota) {
    QP_DYNAMIC_SMEM(uint8_t, wksp);
    auto& plan = *reinterpret_cast<Plan<C>*>(wksp);
    const uint32_t tid = threadIdx.x;
    const auto r = Search<C>::compute_equal_quota_and_prefix(
        greater[tid], equal[tid], real_quota, tid & 31, tid / 32, plan.histograms[0]);
    prefix[tid] = r.prefix;
    equal_quota[tid] = r.equal_quota;
}

template <typename C>
void run_tie_quota(const std::vector<uint32_t>& g, const std::vector<uint32_t>& e, uint32_t quota,
                   std::vector<uint32_t>& prefix, std::vector<uint32_t>& eq) {
    prefix.assign(C::NUM_THREADS, 0);
    eq.assign(C::NUM_THREADS, 0);
    auto* k = &tie_quota_kernel<C>;
    launch<C>(k, g.data(), e.data(), quota, prefix.data(), eq.data());
}

// Three threads in processing order with (greater, equal) = (1, 2), (0, 3), (2, 1) and real quota
// 6: prefixes 0, 3, 4 and allowances 3, 1, 0; placed in different warps, the other threads empty.
TEST(TieQuota, WorkedExampleAcrossWarps) {
    for (const uint32_t threads : {256u, 512u}) {
        std::vector<uint32_t> g(threads, 0), e(threads, 0), prefix, eq;
        const uint32_t at[3] = {0, 37, threads - 1};
        g[at[0]] = 1, e[at[0]] = 2;
        g[at[1]] = 0, e[at[1]] = 3;
        g[at[2]] = 2, e[at[2]] = 1;
        if (threads == 256) {
            run_tie_quota<Cfg256>(g, e, 6, prefix, eq);
        } else {
            run_tie_quota<Cfg512>(g, e, 6, prefix, eq);
        }
        EXPECT_EQ(prefix[at[0]], 0u);
        EXPECT_EQ(eq[at[0]], 3u);
        EXPECT_EQ(prefix[at[1]], 3u);
        EXPECT_EQ(eq[at[1]], 1u);
        EXPECT_EQ(prefix[at[2]], 4u);
        EXPECT_EQ(eq[at[2]], 0u);
        // Each thread writes exactly the places up to the next thread's prefix: 6 in all.
        for (uint32_t t = 1; t < at[1]; ++t) EXPECT_EQ(prefix[t], 3u) << t;
        for (uint32_t t = at[1] + 1; t < at[2]; ++t) EXPECT_EQ(prefix[t], 4u) << t;
    }
}

TEST(TieQuota, CountOverlapRange) {
    using S = Search<Cfg256>;
    EXPECT_EQ(S::count_overlap_range(0, 10, 20, 30), 0u);  // disjoint
    EXPECT_EQ(S::count_overlap_range(20, 30, 0, 10), 0u);
    EXPECT_EQ(S::count_overlap_range(0, 10, 10, 20), 0u);  // touching
    EXPECT_EQ(S::count_overlap_range(5, 5, 0, 10), 0u);    // empty
    EXPECT_EQ(S::count_overlap_range(0, 10, 5, 20), 5u);
    EXPECT_EQ(S::count_overlap_range(3, 7, 0, 10), 4u);  // contained
    EXPECT_EQ(S::count_overlap_range(0, 4096, 1000, 1024), 24u);
}

// ---- whole selections
// ------------------------------------------------------------------------------

// Each thread holds `n[t]` words of `words` from word NUM_WORDS x t on; column of word j's low half
// = 2 (NUM_WORDS t + j). First selection path: histogram, pivot and quota, append from registers.
template <typename C, uint32_t NUM_WORDS, uint32_t GROUP>
__global__ void select_from_registers_kernel(const uint32_t* words_in, const uint32_t* n_in,
                                             uint32_t real_quota, uint32_t num_fillers,
                                             uint64_t* out_pairs, uint32_t* out_nan) {
    QP_DYNAMIC_SMEM(uint8_t, wksp);
    auto& plan = *reinterpret_cast<Plan<C>*>(wksp);
    const uint32_t tid = threadIdx.x, warp = tid / 32, lane = tid & 31;
    Sel<C>::init_shared_memory(plan, tid);
    __nv_bfloat162 words[NUM_WORDS];
    for (uint32_t j = 0; j < NUM_WORDS; ++j) {
        words[j] = topk_select_common::u32_as_bf162(words_in[NUM_WORDS * tid + j]);
    }
    const uint32_t n = n_in[tid];
    Sel<C>::template histogram_radix_msb<NUM_WORDS, GROUP>(plan.histograms[0], words, n);
    __syncthreads();
    const auto pq = Sel<C>::template compute_pivot_and_quota<false, NUM_WORDS, GROUP>(
        real_quota, num_fillers, words, n, lane, warp, plan);
    uint8_t* smem = wksp;
    uint32_t dst = Sel<C>::smem_offset(smem, &plan.survivor_pairs[0][0]) + 8 * pq.prefix;
    uint32_t eq = pq.equal_quota;
    for (uint32_t j = 0; j < NUM_WORDS; ++j) {
        if (j < n) {
            const uint32_t col = 2 * (NUM_WORDS * tid + j);
            Sel<C>::template append_selected_pairs_from_registers<false>(smem, dst, eq, pq.pivot,
                                                                         words[j], col, col + 1);
        }
    }
    out_nan[tid] = pq.num_nan;
    __syncthreads();
    for (uint32_t i = tid; i < C::MAX_TOPK; i += C::NUM_THREADS)
        out_pairs[i] = plan.survivor_pairs[0][i];
}

// The re-selection path: the pairs sit in the candidate buffer, thread t owns chunks [cpt t,
// cpt t + n[t]); values words from the chunks, histogram, pivot and quota, copy to survivor 1.
template <typename C, uint32_t NUM_WORDS>
__global__ void select_from_pairs_kernel(const uint64_t* pairs_in, uint32_t num_pairs,
                                         const uint32_t* n_in, uint32_t cpt, uint32_t real_quota,
                                         uint32_t num_fillers, uint64_t* out_pairs,
                                         uint32_t* out_nan) {
    QP_DYNAMIC_SMEM(uint8_t, wksp);
    auto& plan = *reinterpret_cast<Plan<C>*>(wksp);
    const uint32_t tid = threadIdx.x, warp = tid / 32, lane = tid & 31;
    Sel<C>::init_shared_memory(plan, tid);
    for (uint32_t i = tid; i < num_pairs; i += C::NUM_THREADS)
        plan.candidate_pairs[i] = pairs_in[i];
    __syncthreads();
    uint8_t* smem = wksp;
    const uint32_t base = Sel<C>::smem_offset(smem, &plan.candidate_pairs[0]);
    const uint32_t n = n_in[tid];
    __nv_bfloat162 values[NUM_WORDS];
    for (uint32_t j = 0; j < NUM_WORDS; ++j) {
        if (j < n) {
            const uint4 c = *reinterpret_cast<const uint4*>(smem + base + 16 * (cpt * tid + j));
            values[j] = topk_select_common::u32_as_bf162((c.y & 0xFFFFu) | (c.w << 16));
        }
    }
    Sel<C>::template histogram_radix_msb<NUM_WORDS, 1>(plan.histograms[0], values, n);
    __syncthreads();
    const auto pq = Sel<C>::template compute_pivot_and_quota<false, NUM_WORDS, 1>(
        real_quota, num_fillers, values, n, lane, warp, plan);
    uint32_t dst = Sel<C>::smem_offset(smem, &plan.survivor_pairs[1][0]) + 8 * pq.prefix;
    uint32_t eq = pq.equal_quota;
    for (uint32_t j = 0; j < NUM_WORDS; ++j) {
        if (j < n) {
            Sel<C>::template copy_selected_pairs_to_survivor<false>(
                smem, dst, eq, pq.pivot, values[j], base + 16 * (cpt * tid + j));
        }
    }
    out_nan[tid] = pq.num_nan;
    __syncthreads();
    for (uint32_t i = tid; i < C::MAX_TOPK; i += C::NUM_THREADS)
        out_pairs[i] = plan.survivor_pairs[1][i];
}

constexpr uint64_t LOW48 = 0x0000FFFFFFFFFFFFull;

// Expects the survivor array to hold exactly `want` from slot 0 (index and value bits; bits 48-63
// are not defined) and the filler pair everywhere after.
void expect_pairs(const std::vector<uint64_t>& got, const std::vector<Element>& want,
                  const char* what) {
    ASSERT_LE(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const uint64_t w = uint64_t(want[i].index) | (uint64_t(want[i].bits) << 32);
        ASSERT_EQ(got[i] & LOW48, w) << what << ": slot " << i;
    }
    for (size_t i = want.size(); i < got.size(); ++i) {
        ASSERT_EQ(got[i], filler_pair<__nv_bfloat16>()) << what << ": slot " << i;
    }
}

struct ValueMix {
    const char* name;
    std::vector<uint16_t> pool;  // values drawn uniformly from this pool
};

const std::vector<ValueMix>& value_mixes() {
    static const std::vector<ValueMix> mixes = {
        {"few distinct values (many ties)", {0x3F80, 0x4000, 0x4040, 0xBF80}},
        {"all equal", {0x4120}},
        {"both zeros", {0x0000, 0x8000}},
        {"mostly -0 (pivot -0 for large quotas)",
         {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x0000}},
        {"zeros and negatives", {0x0000, 0x8000, 0xBF80, 0xC000}},
        {"infinities", {0x7F80, 0xFF80, 0x3F80, 0x7F7F}},
        {"subnormals", {0x0001, 0x0002, 0x007F, 0x8001, 0x807F, 0x0080, 0x0000}},
        {"wide", {}},
    };
    return mixes;
}

uint16_t draw(const ValueMix& m, std::mt19937& rng) {
    if (!m.pool.empty()) return m.pool[rng() % m.pool.size()];
    for (;;) {
        const uint16_t b = uint16_t(rng());
        if (!std::isnan(bf16_to_float(b))) return b;
    }
}

// First-selection shape of 256 threads: 32 words per thread in groups of 4; uneven valid counts,
// fillers at the end of some threads' words.
TEST(Selection, FromRegistersMatchesOracle) {
    using C = Cfg256;
    constexpr uint32_t NW = 32, T = 256;
    std::mt19937 rng(11);
    for (const auto& mix : value_mixes()) {
        for (const uint32_t real_quota : {1u, 77u, 1024u}) {
            std::vector<uint32_t> words(NW * T, 0), n(T, 0);
            std::vector<Element> order;
            uint32_t fillers = 0;
            for (uint32_t t = 0; t < T; ++t) {
                n[t] = 4 * (rng() % 9);  // 0 to 32 words
                const bool with_fillers = t % 7 == 3;
                for (uint32_t j = 0; j < n[t]; ++j) {
                    uint16_t h[2];
                    for (int s = 0; s < 2; ++s) {
                        const bool filler = with_fillers && j + 2 >= n[t];
                        h[s] = filler ? topk_select_common::BF16_FILLER : draw(mix, rng);
                        fillers += filler ? 1 : 0;
                        order.push_back({h[s], 2 * (NW * t + j) + s});
                    }
                    words[NW * t + j] = uint32_t(h[0]) | (uint32_t(h[1]) << 16);
                }
            }
            const uint32_t real = uint32_t(order.size()) - fillers;
            const uint32_t quota = std::min(real_quota, real);
            std::vector<uint64_t> pairs(C::MAX_TOPK);
            std::vector<uint32_t> nan(T);
            auto* k = &select_from_registers_kernel<C, NW, 4>;
            launch<C>(k, words.data(), n.data(), quota, fillers, pairs.data(), nan.data());
            std::vector<Element> real_only;
            for (const auto& e : order) {
                if (!(e.bits == topk_select_common::BF16_FILLER)) real_only.push_back(e);
            }
            const auto want = oracle_select(order, quota, fillers);
            ASSERT_EQ(want.size(), quota) << mix.name;
            expect_pairs(pairs, want, mix.name);
            // Every filler is counted as a NaN by the census; the threads without fillers count 0.
            uint32_t nan_total = 0;
            for (uint32_t t = 0; t < T; ++t) nan_total += nan[t];
            EXPECT_EQ(nan_total, fillers) << mix.name;
        }
    }
}

// A low half's pair carries the next column's value in bits 48-63; a high half's pair has zeros.
TEST(Selection, AppendedPairLayout) {
    using C = Cfg256;
    constexpr uint32_t NW = 32, T = 256;
    std::vector<uint32_t> words(NW * T, 0), n(T, 0);
    n[5] = 4;
    words[NW * 5 + 0] = 0x40003F80u;  // 1.0 (column 320), 2.0 (column 321)
    words[NW * 5 + 1] = 0x3F800000u;  // 0 and 1.0
    words[NW * 5 + 2] = 0x00000000u;
    words[NW * 5 + 3] = 0x00000000u;
    std::vector<uint64_t> pairs(C::MAX_TOPK);
    std::vector<uint32_t> nan(T);
    auto* k = &select_from_registers_kernel<C, NW, 4>;
    launch<C>(k, words.data(), n.data(), 2u, 0u, pairs.data(), nan.data());
    EXPECT_EQ(pairs[0], (uint64_t(0x40003F80u) << 32) | 320u);
    EXPECT_EQ(pairs[1], (uint64_t(0x4000u) << 32) | 321u);
    EXPECT_EQ(pairs[2], filler_pair<__nv_bfloat16>());
}

// NaNs of both signs are counted per thread and never kept; a real 0x7FFF counts like any NaN.
// Each positive NaN ranks above every value and so costs the selection one place: with p positive
// NaNs at least quota - p pairs are written, none of them NaN, none below the (quota - p)-th
// largest value; with at least `quota` positive NaNs the pivot is a NaN and nothing is written.
TEST(Selection, NanCountedNeverKept) {
    using C = Cfg256;
    constexpr uint32_t NW = 32, T = 256;
    for (const uint32_t rate : {400u, 20u}) {
        std::vector<uint32_t> words(NW * T, 0), n(T, 4);
        std::vector<float> values;
        std::mt19937 rng(5);
        std::vector<uint32_t> want_nan(T, 0);
        uint32_t positive_nans = 0;
        for (uint32_t t = 0; t < T; ++t) {
            for (uint32_t j = 0; j < 4; ++j) {
                uint16_t h[2];
                for (int s = 0; s < 2; ++s) {
                    const uint32_t r = rng() % rate;
                    h[s] = r == 0   ? 0x7FC0
                           : r == 1 ? 0xFFC1
                           : r == 2 ? 0x7FFF
                                    : float_to_bf16(float(rng() % 1000));
                    want_nan[t] += r <= 2 ? 1 : 0;
                    positive_nans += (r == 0 || r == 2) ? 1 : 0;
                    if (r > 2) values.push_back(bf16_to_float(h[s]));
                }
                words[NW * t + j] = uint32_t(h[0]) | (uint32_t(h[1]) << 16);
            }
        }
        const uint32_t quota = 100;
        std::vector<uint64_t> pairs(C::MAX_TOPK);
        std::vector<uint32_t> nan(T);
        auto* k = &select_from_registers_kernel<C, NW, 4>;
        launch<C>(k, words.data(), n.data(), quota, 0u, pairs.data(), nan.data());
        for (uint32_t t = 0; t < T; ++t) EXPECT_EQ(nan[t], want_nan[t]) << t;
        std::sort(values.begin(), values.end(), std::greater<float>());
        uint32_t written = 0;
        for (uint32_t i = 0; i < C::MAX_TOPK; ++i) {
            if (pairs[i] == filler_pair<__nv_bfloat16>()) continue;
            ++written;
            const float v = bf16_to_float(uint16_t(pairs[i] >> 32));
            EXPECT_FALSE(std::isnan(v)) << i;
            EXPECT_GE(v, values[quota - positive_nans - 1]) << i;
        }
        if (positive_nans >= quota) {
            EXPECT_EQ(written, 0u);
        } else {
            EXPECT_GE(written, quota - positive_nans);
            EXPECT_LE(written, quota);
        }
    }
}

// Re-selection shape (1024 / 256: 19 chunks per thread at most): selected pairs are copied whole,
// bits 48-63 included; the pad filler and survivor fillers never win.
TEST(Selection, FromPairsMatchesOracle) {
    using C = Cfg256;
    constexpr uint32_t NW = 19, T = 256;
    std::mt19937 rng(3);
    for (const auto& mix : value_mixes()) {
        const uint32_t num_pairs = 2 * 2300;
        const uint32_t chunks = num_pairs / 2;
        const uint32_t cpt = ((chunks + T - 1) / T) | 1u;
        std::vector<uint64_t> pairs_in(num_pairs);
        std::vector<Element> order;
        uint32_t fillers = 0;
        for (uint32_t i = 0; i < num_pairs; ++i) {
            const bool filler = (i % 97) == 13;
            const uint16_t b = filler ? topk_select_common::BF16_FILLER : draw(mix, rng);
            const uint32_t index = filler ? 0u : 5000u + i;
            pairs_in[i] =
                filler ? filler_pair<__nv_bfloat16>()
                       : (uint64_t(index) | (uint64_t(b) << 32) | (uint64_t(rng() & 0xFFFF) << 48));
            fillers += filler ? 1 : 0;
            order.push_back({b, index});
        }
        std::vector<uint32_t> n(T, 0);
        for (uint32_t t = 0; t < T; ++t) {
            n[t] = cpt * t < chunks ? std::min(cpt, chunks - cpt * t) : 0;
        }
        std::vector<uint64_t> out(C::MAX_TOPK);
        std::vector<uint32_t> nan(T);
        auto* k = &select_from_pairs_kernel<C, NW>;
        launch<C>(k, pairs_in.data(), num_pairs, n.data(), cpt, 1000u, fillers, out.data(),
                  nan.data());
        const auto want = oracle_select(order, 1000, fillers);
        ASSERT_EQ(want.size(), 1000u);
        expect_pairs(out, want, mix.name);
        // Copied unchanged: the full 64 bits of each kept pair are those of its source.
        for (size_t i = 0; i < want.size(); ++i) {
            bool found = false;
            for (const auto p : pairs_in) found = found || p == out[i];
            ASSERT_TRUE(found) << mix.name << ": slot " << i;
        }
    }
}

}  // namespace

#pragma once
// The float32 family: one thread block selects the `topk` largest elements of one float32 row.
// Launcher `run_topk_select_kernel`, the kernel `topk_kernel` and its class
// `TopkSelectKernelFP32`; each configuration unit in instantiations/ instantiates the launcher.
//
// The kernel uses the shared framework of the kernel base (plan, segments, round loading, bin
// search, tie quota, output stage, NaN action) and has its own selection over 32-bit keys: one
// histogram of the top byte of the distorted key, then up to three refinement passes of 8 bits
// each over the elements that share the pivot's prefix, stopping as soon as the quota takes the
// pivot's bucket whole. Elements are compared with the pivot as floats (IEEE: NaN is never greater
// or equal, -0 equals +0).
//
// Selected pair, 64 bits: bits 0-31 the column index, bits 32-63 the raw float bits. The filler
// pair is index 0 with the filler 0x7FFFFFFF (a NaN whose key is the largest) as value.
//
// Column indices and shared offsets of the appending are summed as single-precision additions of
// subnormal patterns (indices below 2^23, offsets below 2^18); the census counts are float sums.
// This relies on subnormals being kept, never flushed.

#include <cstdint>
#include <type_traits>

#include <lumvex/common/exception.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>
#include <structs/structs.h>

#include "../bit_utils/bit_utils.cuh"
#include "../common_parts/kernel_base.cuh"
#include "../common_parts/warp_sums.cuh"
#include "../utils/config.h"
#include "../utils/utils.cuh"
#include "topk_select.h"

namespace topk_select_fp32 {

template <typename Kernel>
static __global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, 1)
    topk_kernel(const TopkSelectArgs args, const QP_GRID_CONSTANT typename Kernel::TmaParams tma);

template <typename Config>
struct TopkSelectKernelFP32 : topk_select_common::TopkSelectKernelBase<Config> {
    using Base = topk_select_common::TopkSelectKernelBase<Config>;
    using TmaParams = typename Base::TmaParams;
    using Plan = typename Base::SharedMemoryPlanBase;
    using Seg = topk_select_common::SegmentMethods<Config>;
    using Ring = topk_select_common::TmaRingMethods<Config>;
    using RowSplit = topk_select_common::RowSplit;

    static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
    static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
    static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t NUM_WARPS = Config::NUM_THREADS / 32;
    static constexpr uint32_t B = Config::B;
    static constexpr uint32_t SEG = topk_select_common::SEG_SIZE;
    static constexpr uint32_t SEGS_PER_ROUND = Config::B / topk_select_common::SEG_SIZE;
    static constexpr uint32_t NUM_PRODUCERS = Ring::NUM_PRODUCERS;
    // The float sample capacity: 8192 elements (32768 bytes), in one or two sample rounds.
    static constexpr uint32_t SAMPLE_CAPACITY = Seg::SAMPLE_CAPACITY;
    static constexpr uint32_t MAX_SAMPLE_ROUNDS = SAMPLE_CAPACITY / Config::B;
    // 16-byte chunks (4 floats) of a full sample per thread: 4 at 512 threads, 8 at 256.
    static constexpr uint32_t SAMPLE_CHUNKS_PER_THREAD = SAMPLE_CAPACITY / 4 / Config::NUM_THREADS;
    // Candidates gathered before a re-selection merges them.
    static constexpr uint32_t RESELECT_THRESHOLD = Config::B2;
    // Largest chunk count (two pairs each) of one thread in a re-selection: the survivor array plus
    // at most threshold - 1 + B candidates and the odd-count pad, made odd.
    static constexpr uint32_t RESELECT_CHUNKS_PER_THREAD =
        (((Config::MAX_TOPK + Config::B2 + Config::B) / 2 + Config::NUM_THREADS - 1) /
         Config::NUM_THREADS) |
        1u;
    // Bit pattern 8 as a float: the step of the appending address.
    static constexpr uint32_t PAIR_BYTES = 8;

    static_assert(std::is_same_v<typename Config::ValueT, float>, "float32 rows");
    static_assert(Config::CLUSTER_SIZE == 1 && Config::TARGET_OCCUPANCY == 1, "one block per SM");
    static_assert(!Config::SORTED_VALUE || (!Config::SORTED_INDEX && Config::RETURN_VALUE),
                  "output sorted by value returns values and is not sorted by index");
    static_assert(SAMPLE_CAPACITY == 8192 && MAX_SAMPLE_ROUNDS == Plan::NUM_SAMPLE_ROUNDS,
                  "the sample rounds fill the sample area");
    static_assert(SAMPLE_CAPACITY % (4 * Config::NUM_THREADS) == 0, "sample runs of whole chunks");
    static_assert(4 * SAMPLE_CHUNKS_PER_THREAD <= 32, "a run's register slots fit one mask word");
    static_assert(topk_select_common::SharedMemoryPlanOffsets<Config>::end <
                      MAX_INT_ADDITION_RANGE_BY_FP32_SIMULATION,
                  "workspace offsets are summed as subnormal floats");

    // Result of one pivot search, per thread.
    struct PivotAndQuota {
        float pivot;         // every kept element is greater than it, or equal while allowed
        uint32_t prefix;     // first output position of the thread, in selected pairs
        uint32_t allowance;  // pivot-equal elements the thread may still take
    };

    // Stores the selected pair {index, bits} at workspace offset `dst` and advances `dst` by one
    // pair, the offset summed as a subnormal float addition.
    static __device__ __forceinline__ void append_pair_at(uint8_t* smem, uint32_t& dst,
                                                          uint32_t index, uint32_t bits) {
        *reinterpret_cast<uint2*>(smem + dst) = make_uint2(index, bits);
        dst = topk_select_common::add_as_subnormal_floats(dst, PAIR_BYTES);
    }

    static __device__ __forceinline__ uint32_t smem_offset(const uint8_t* smem, const void* p) {
        return uint32_t(reinterpret_cast<const uint8_t*>(p) - smem);
    }

    static __device__ __forceinline__ void topk_select_kernel_devfunc(const TopkSelectArgs& args,
                                                                      const TmaParams& tma) {
        QP_DYNAMIC_SMEM(uint8_t, wksp_buf);
        // Carries warp 0's whole-bucket decision of every bin search to the block.
        QP_STATIC_SMEM(topk_kernel<TopkSelectKernelFP32>, uint8_t,
                       should_select_whole_bucket_shared);
        Plan& plan = *reinterpret_cast<Plan*>(wksp_buf);
        uint8_t* const smem = wksp_buf;
        using Epilogue = typename Base::Epilogue;
        using topk_select_common::add_as_subnormal_floats;

        // ---- 1. row set-up ----
        const uint32_t row = blockIdx.x;
        const uint32_t tid = threadIdx.x;
        const uint32_t warp = __shfl_sync(0xFFFFFFFFu, tid / 32, 0);
        const uint32_t lane = tid & 31u;
        const uint32_t row_len = topk_select_common::read_row_len(args, row);
        const uint32_t topk = args.topk;

        // ---- 2. short row: written from its length and the input alone, no NaN test ----
        if (row_len <= topk) {
            Epilogue::template topk_select_epilogue<true>(nullptr, nullptr, args, row, row_len, tid,
                                                          *wksp_buf);
            return;
        }

        // ---- 3. workspace ----
        Base::init_shared_memory(plan, tid);

        // ---- 4. row quantities ----
        const RowSplit split = Seg::split_row(row_len);
        const uint32_t H = split.body_segs;
        const uint32_t first_area = split.tail_chunk_size;
        const uint32_t tail_len = split.tail_len;
        const uint32_t total = SEG * H + first_area;
        const topk_select_common::RoundSchedule rs = Ring::schedule_rounds(split);
        const uint32_t sample_rounds = rs.sample_rounds;
        const uint32_t streaming_rounds = rs.streaming_rounds;
        const uint32_t sample_elems = first_area + SEG * (H < 8 ? H : 8u);
        const uint32_t n = Seg::perm_modulus(H);
        const uint32_t a = Seg::perm_multiplier(n);
        const uint32_t producer_step = (4u * a) % n;

        // ---- 5. sample loads, then the first two streaming rounds ----
        const bool producer = warp < NUM_PRODUCERS;
        uint32_t perm_state = Seg::get_permuted_seg_idx(warp, n, a);
        if (producer) {
            for (uint32_t r = 0; r < sample_rounds; ++r) {
                Ring::issue_sample_round(plan, tma, row, warp, r, rs, perm_state, producer_step, n);
            }
            for (uint32_t i = 0; i + 1 < Config::TMA_STAGES; ++i) {
                Ring::issue_streaming_round(plan, tma, row, warp, i, rs, perm_state, producer_step,
                                            n);
            }
        }
        __syncwarp();

        // ---- 6. long rows: the tail chunk's unloaded segments hold fillers ----
        float* const sample = plan.sample_area();
        if (H != 0) {
            Ring::fill_padded_tail_segments(sample, tail_len, tid);
            __syncthreads();
        }

        // ---- 7. sample rounds: wait, mend the partial last segment ----
        const uint32_t sample_chunks = sample_elems / 4;
        for (uint32_t r = 0; r < sample_rounds; ++r) {
            // sass-cost begin sample-round
            Ring::wait_round(&plan.sample_barriers[r], 0);
            if ((tail_len % SEG) != 0 && tail_len / B == r) {
                // sass-cost begin tail-fill
                Ring::fill_partial_tail_segment(sample, tail_len, tid);
                __syncthreads();
                // sass-cost end tail-fill
            }
            // sass-cost end sample-round
        }

        // ---- 8. the thread's contiguous run of the sample, top-byte histogram ----
        // sass-cost begin sample-select
        const uint32_t run_q = sample_chunks / NUM_THREADS;
        const uint32_t run_rem = sample_chunks % NUM_THREADS;
        const uint32_t first_chunk = run_q * tid + (tid < run_rem ? tid : run_rem);
        const uint32_t my_chunks = run_q + (tid < run_rem ? 1u : 0u);
        // Register slot 4 j + k holds element k of chunk j of the run; the slots past the run hold
        // zeros, kept out of every histogram and never counted.
        uint32_t xs[4 * SAMPLE_CHUNKS_PER_THREAD];
#pragma unroll
        for (uint32_t j = 0; j < SAMPLE_CHUNKS_PER_THREAD; ++j) {
            if (j < my_chunks) {
                topk_select_common::ld_shared<4>(&xs[4 * j],
                                                 sample + 4 * Seg::sw_b128(first_chunk + j));
            } else {
#pragma unroll
                for (uint32_t k = 0; k < 4; ++k) xs[4 * j + k] = 0;
            }
        }
        // The top-byte histogram is counted by the raw top byte, bin x >> 24; warp 0 puts it in key
        // order before its search (`find_top_pivot_bucket`). A zero slot past the run counts in
        // the overflow bin 256, never searched.
        const auto msb_raw = [](uint32_t x) { return x >> 24; };
#pragma unroll
        for (uint32_t j = 0; j < SAMPLE_CHUNKS_PER_THREAD; ++j) {
            uint32_t* const hist = plan.histograms[0] + (j < my_chunks ? 0u : 256u);
#pragma unroll
            for (uint32_t k = 0; k < 4; ++k) atomicAdd(&hist[msb_raw(xs[4 * j + k])], 1u);
        }
        __syncthreads();
        // sass-cost end sample-select

        // ---- pivot search ----
        // Warp 0 searches `hist` for the bin that holds the quota's last element; the block reads
        // the pivot slot and the whole-bucket flag after the next block barrier.
        const auto find_pivot_bucket = [&](uint32_t quota, const uint32_t* hist) {
            if (warp == 0) {
                // sass-cost begin warp0
                const bool whole =
                    Base::template find_pivot_in_histogram<true>(plan, hist, quota, lane);
                if (lane == 0) should_select_whole_bucket_shared = whole ? 1 : 0;
                // sass-cost end warp0
            }
        };
        // The same for the top-byte histogram (area 0), counted by raw top byte: warp 0 first moves
        // it in place into key order. Raw byte r < 128 (positive) is key byte r + 128; raw byte
        // r >= 128 (negative) is key byte 255 - r, so lane l moves its eight bins 8 l to 8 l + 7
        // as one block, reversed for a negative lane.
        const auto find_top_pivot_bucket = [&](uint32_t quota) {
            if (warp == 0) {
                // sass-cost begin warp0
                uint4* const h = reinterpret_cast<uint4*>(plan.histograms[0]);
                const uint4 lo = h[2 * lane];
                const uint4 hi = h[2 * lane + 1];
                __syncwarp();
                if (lane < 16) {
                    h[2 * lane + 32] = lo;
                    h[2 * lane + 33] = hi;
                } else {
                    h[62 - 2 * lane] = make_uint4(hi.w, hi.z, hi.y, hi.x);
                    h[63 - 2 * lane] = make_uint4(lo.w, lo.z, lo.y, lo.x);
                }
                __syncwarp();
                const bool whole = Base::template find_pivot_in_histogram<true>(
                    plan, plan.histograms[0], quota, lane);
                if (lane == 0) should_select_whole_bucket_shared = whole ? 1 : 0;
                // sass-cost end warp0
            }
        };
        // One refinement pass: the 8-bit digit at `shift` of the elements whose raw bits above it
        // equal `p` into the histogram area `into` (a negative bucket's digits complemented by
        // `m`, its keys being the complements); the other elements go to the overflow bin 256,
        // never searched. (x >> shift) ^ (p << 8) ^ m is the bin of a bucket element and 256 or
        // more for any other. Then the bins 0 to 255 of the area searched last (`done`) are
        // cleared for the next pass, and warp 0 searches `into` for the bin of the `left`-th
        // element.
        const auto refine_pass = [&](auto&& visit, uint32_t shift, uint32_t p, uint32_t m,
                                     uint32_t left, uint32_t* into, uint32_t* done) {
            const uint32_t key = (p << 8) ^ m;
            visit([&](uint32_t x, bool live) {
                // A slot that is not live holds 0: the key ~0 sends it to the overflow bin.
                const uint32_t t = (x >> shift) ^ (live ? key : ~0u);
                atomicAdd(&into[t < 256u ? t : 256u], 1u);
            });
            if (tid < 64) reinterpret_cast<uint4*>(done)[tid] = make_uint4(0, 0, 0, 0);
            __syncthreads();
            find_pivot_bucket(left, into);
            __syncthreads();
        };
        // The full pivot search of one selection whose top-byte histogram (area 0) is complete.
        // `visit(f)` applies f(bits, live) to each of the thread's elements (`live` false for a
        // slot that holds no element, and 0). `narrow(q)` returns the visitor of the last two
        // passes, which need only the elements whose upper 16 raw bits are q (and may visit more).
        const auto refine_pivot = [&](uint32_t quota, auto&& visit, auto&& narrow,
                                      auto unrolled) -> float {
            find_top_pivot_bucket(quota);
            __syncthreads();
            const uint32_t b = plan.pivot_slot[0];
            uint32_t left = plan.pivot_slot[1];
            const bool negative = b < 128;
            const uint32_t m = negative ? 255u : 0u;
            uint32_t p = b ^ (negative ? 255u : 128u);
            uint32_t s = 24;
            if (should_select_whole_bucket_shared == 0) {
                refine_pass(visit, 16, p, m, left, plan.histograms[1], plan.histograms[0]);
                p = (p << 8) | (plan.pivot_slot[0] ^ m);
                left = plan.pivot_slot[1];
                s = 16;
                if (should_select_whole_bucket_shared == 0) {
                    const auto members = narrow(p);
                    if constexpr (decltype(unrolled)::value) {
                        refine_pass(members, 8, p, m, left, plan.histograms[0], plan.histograms[1]);
                        p = (p << 8) | (plan.pivot_slot[0] ^ m);
                        left = plan.pivot_slot[1];
                        s = 8;
                        if (should_select_whole_bucket_shared == 0) {
                            refine_pass(members, 0, p, m, left, plan.histograms[1],
                                        plan.histograms[0]);
                            p = (p << 8) | (plan.pivot_slot[0] ^ m);
                            s = 0;
                        }
                    } else {
#pragma unroll 1
                        for (uint32_t pass = 1; pass < 3; ++pass) {
                            const uint32_t shift = 16 - 8 * pass;
                            refine_pass(members, shift, p, m, left,
                                        plan.histograms[(pass + 1) & 1u],
                                        plan.histograms[pass & 1u]);
                            p = (p << 8) | (plan.pivot_slot[0] ^ m);
                            left = plan.pivot_slot[1];
                            s = shift;
                            if (should_select_whole_bucket_shared != 0) break;
                        }
                    }
                }
            }
            // The smallest value of the pivot's bucket.
            const uint32_t low_bits = negative ? uint32_t((uint64_t(1) << s) - 1) : 0u;
            return __uint_as_float((p << s) | low_bits);
        };
        // The search, the census and the tie quota of a re-selection; the thread's NaN flag is set
        // when its NaN count differs from the fillers it holds.
        const auto refine_pivot_and_quota = [&](uint32_t quota, uint32_t real_quota, auto&& visit,
                                                uint32_t expected_fillers,
                                                bool& nan_flag) -> PivotAndQuota {
            const float pivot = refine_pivot(
                quota, visit, [&](uint32_t) { return visit; }, std::false_type{});
            float greater = 0.0f;
            float equal = 0.0f;
            float nans = 0.0f;
            const auto census_element = [&](uint32_t xb, bool) {
                const float x = __uint_as_float(xb);
                greater += x > pivot ? 1.0f : 0.0f;
                equal += x == pivot ? 1.0f : 0.0f;
                nans += x != x ? 1.0f : 0.0f;
            };
            visit(census_element);
            const uint32_t num_greater = __float2uint_rz(greater);
            const uint32_t num_equal = __float2uint_rz(equal);
            const uint32_t num_nan = __float2uint_rz(nans);
            nan_flag = nan_flag || (num_nan != expected_fillers);
            const topk_select_common::EqualQuotaAndPrefix e = Base::compute_equal_quota_and_prefix(
                num_greater, num_equal, real_quota, lane, warp, plan.histograms[0]);
            PivotAndQuota r;
            r.pivot = pivot;
            r.prefix = e.prefix;
            r.allowance = e.equal_quota;
            return r;
        };

        // ---- first selection over the sample ----
        // sass-cost begin sample-select
        const auto for_each_register_element = [&](auto&& f) {
#pragma unroll
            for (uint32_t j = 0; j < SAMPLE_CHUNKS_PER_THREAD; ++j) {
                const bool live = j < my_chunks;
#pragma unroll
                for (uint32_t k = 0; k < 4; ++k) f(xs[4 * j + k], live);
            }
        };
        const uint32_t run_start = 4 * first_chunk;
        const uint32_t run_end = run_start + 4 * my_chunks;
        const uint32_t sample_fillers =
            Base::count_overlap_range(run_start, run_end, tail_len, first_area);
        const uint32_t* const sample_bits = reinterpret_cast<const uint32_t*>(sample);
        // Bits of register slot i, re-read from the sample area.
        const auto slot_bits = [&](uint32_t i) -> uint32_t {
            return sample_bits[4 * Seg::sw_b128(first_chunk + (i >> 2)) + (i & 3u)];
        };
        // The last two refinement passes visit the slots whose upper 16 bits match, few in
        // general, one by one from the sample area.
        const auto narrow_registers = [&](uint32_t q) {
            uint32_t members = 0;
#pragma unroll
            for (uint32_t j = 0; j < SAMPLE_CHUNKS_PER_THREAD; ++j) {
                const uint32_t qj = j < my_chunks ? q : ~0u;
#pragma unroll
                for (uint32_t k = 0; k < 4; ++k) {
                    members |= (xs[4 * j + k] >> 16) == qj ? 1u << (4 * j + k) : 0u;
                }
            }
            return [&, members](auto&& f) {
                uint32_t rest = members;
                while (rest != 0) {
                    const uint32_t i = uint32_t(__ffs(int(rest))) - 1u;
                    rest &= rest - 1u;
                    f(slot_bits(i), true);
                }
            };
        };
        const float pivot = refine_pivot(topk + (total - row_len), for_each_register_element,
                                         narrow_registers, std::true_type{});
        // Census as masks of register slots: greater than the pivot, equal to it; NaNs counted.
        uint32_t greater_mask = 0;
        uint32_t equal_mask = 0;
        float nans = 0.0f;
#pragma unroll
        for (uint32_t i = 0; i < 4 * SAMPLE_CHUNKS_PER_THREAD; ++i) {
            const float x = __uint_as_float(xs[i]);
            greater_mask |= x > pivot ? 1u << i : 0u;
            equal_mask |= x == pivot ? 1u << i : 0u;
            nans += x != x ? 1.0f : 0.0f;
        }
        const uint32_t live_slots = my_chunks != 0 ? ~0u >> (32u - 4u * my_chunks) : 0u;
        greater_mask &= live_slots;
        equal_mask &= live_slots;
        bool nan_flag = __float2uint_rz(nans) != sample_fillers;
        const topk_select_common::EqualQuotaAndPrefix quota_prefix =
            Base::compute_equal_quota_and_prefix(uint32_t(__popc(greater_mask)),
                                                 uint32_t(__popc(equal_mask)), topk, lane, warp,
                                                 plan.histograms[0]);
        {
            // Kept: every greater element and the first `equal_quota` pivot-equal ones in register
            // order, appended in register order from the thread's first output slot.
            uint32_t rest = equal_mask;
            for (uint32_t q = quota_prefix.equal_quota; q != 0 && rest != 0; --q) rest &= rest - 1u;
            uint32_t keep = greater_mask | (equal_mask ^ rest);
            // Column of a body element: its segment times 512 plus its position in the segment.
            // The run meets at most two body segments: the one of its first body element and the
            // next one of the walk.
            uint32_t seg_first = 0;
            uint32_t seg_next = 0;
            uint32_t body_first = 0;
            if (run_end > first_area) {
                const uint32_t pb = run_start > first_area ? run_start : first_area;
                body_first = (pb - first_area) >> 9;
                seg_first = Seg::get_permuted_seg_idx(body_first, n, a);
                seg_next = seg_first;
                Seg::advance_perm_state(seg_next, a, n);
            }
            uint32_t dst =
                smem_offset(smem, &plan.survivor_pairs[0][0]) + PAIR_BYTES * quota_prefix.prefix;
            while (keep != 0) {
                const uint32_t i = uint32_t(__ffs(int(keep))) - 1u;
                keep &= keep - 1u;
                const uint32_t pos = run_start + i;
                uint32_t col;
                if (pos < first_area) {
                    col = add_as_subnormal_floats(SEG * H, pos);
                } else {
                    const uint32_t seg =
                        ((pos - first_area) >> 9) == body_first ? seg_first : seg_next;
                    col = (seg << 9) | (pos & 511u);
                }
                append_pair_at(smem, dst, col, slot_bits(i));
            }
        }
        // sass-cost end sample-select
        __syncthreads();

        // ---- streaming rounds and re-selections ----
        float running_pivot = pivot;
        uint32_t current = 0;
        uint32_t num_candidates = 0;
        // Workspace offset of chunk c (two pairs) of the combined array of survivor array `s` and
        // the candidate buffer.
        const uint32_t survivors_at = smem_offset(smem, &plan.survivor_pairs[0][0]);
        const uint32_t candidates_at = smem_offset(smem, &plan.candidate_pairs[0]);
        const auto chunk_at = [&](uint32_t s, uint32_t c) -> uint32_t {
            return c < MAX_TOPK / 2 ? survivors_at + PAIR_BYTES * MAX_TOPK * s + 16u * c
                                    : candidates_at + 16u * (c - MAX_TOPK / 2);
        };
        // Selects the top `topk` of the current survivors and the candidates into the other
        // survivor array, makes it current, empties the candidate buffer and raises the pivot.
        const auto reselect = [&]() {
            // sass-cost begin reselect
            Base::clear_reconstruct_histograms(plan, tid);
            const uint32_t padded = (num_candidates + 1) & ~1u;
            if ((num_candidates & 1u) != 0 && warp == 0) {
                plan.candidate_pairs[num_candidates] = topk_select_common::filler_pair<float>();
            }
            __syncthreads();
            const uint32_t chunks = (num_candidates + MAX_TOPK + 1) >> 1;
            const uint32_t cpt = ((chunks + NUM_THREADS - 1) / NUM_THREADS) | 1u;
            const uint32_t start = cpt * tid;
            const uint32_t mine =
                start < chunks ? (chunks - start < cpt ? chunks - start : cpt) : 0u;
            const uint32_t from = current;
            const auto candidate_value_at = [&](uint32_t c, uint32_t half) -> uint32_t {
                const uint4 v = *reinterpret_cast<const uint4*>(smem + chunk_at(from, c));
                return half == 0 ? v.y : v.w;
            };
            const auto for_each_candidate = [&](auto&& f) {
#pragma unroll
                for (uint32_t j = 0; j < RESELECT_CHUNKS_PER_THREAD; ++j) {
                    if (j < mine) {
                        f(candidate_value_at(start + j, 0), true);
                        f(candidate_value_at(start + j, 1), true);
                    }
                }
            };
            for_each_candidate(
                [&](uint32_t x, bool) { atomicAdd(&plan.histograms[0][msb_raw(x)], 1u); });
            __syncthreads();
            const uint32_t pair_begin = 2 * start;
            const uint32_t pair_end = 2 * (start + mine);
            const uint32_t expected =
                Base::count_overlap_range(pair_begin, pair_end, topk, MAX_TOPK) +
                Base::count_overlap_range(pair_begin, pair_end, MAX_TOPK + num_candidates,
                                          MAX_TOPK + padded);
            const PivotAndQuota pq = refine_pivot_and_quota(
                MAX_TOPK + (padded - num_candidates), topk, for_each_candidate, expected, nan_flag);
            current ^= 1u;
            num_candidates = 0;
            uint32_t dst = survivors_at + PAIR_BYTES * MAX_TOPK * current + PAIR_BYTES * pq.prefix;
            uint32_t allowance = pq.allowance;
#pragma unroll
            for (uint32_t j = 0; j < RESELECT_CHUNKS_PER_THREAD; ++j) {
                if (j < mine) {
                    const uint4 v =
                        *reinterpret_cast<const uint4*>(smem + chunk_at(from, start + j));
                    const uint32_t lo[2] = {v.x, v.z};
                    const uint32_t hi[2] = {v.y, v.w};
#pragma unroll
                    for (uint32_t h = 0; h < 2; ++h) {
                        const float x = __uint_as_float(hi[h]);
                        const bool take_equal = x == pq.pivot && allowance != 0;
                        allowance -= take_equal ? 1u : 0u;
                        if (x > pq.pivot || take_equal) append_pair_at(smem, dst, lo[h], hi[h]);
                    }
                }
            }
            running_pivot = pq.pivot;
            // sass-cost end reselect
        };

        if (streaming_rounds != 0) {
            // The segment of this warp's slot, walked once per round like the producers' loads.
            uint32_t seg_state =
                Seg::get_permuted_seg_idx(sample_rounds * SEGS_PER_ROUND - 8 + warp, n, a);
            const uint32_t reader_step = ((SEGS_PER_ROUND % n) * a) % n;
            const uint32_t lanes_below = (1u << lane) - 1u;
            typename Ring::Cursor cursor = Ring::first_streaming_round(plan);
            for (uint32_t i = 0; i < streaming_rounds; ++i) {
                if (producer) {
                    // sass-cost begin producer
                    Ring::issue_streaming_round(plan, tma, row, warp, i + Config::TMA_STAGES - 1,
                                                rs, perm_state, producer_step, n);
                    // sass-cost end producer
                }
                __syncwarp();
                const float* const stage = plan.ring_stage(cursor.stage);
                uint32_t mask = 0;
                if ((sample_rounds + i) * SEGS_PER_ROUND + warp < H + 8) {
                    Ring::wait_round(cursor.barrier_addr, cursor.phase);
                    uint4 slice[4];
                    Ring::template load_swizzled_slice<4>(slice, cursor.stage_addr, tid);
                    const uint32_t w[16] = {slice[0].x, slice[0].y, slice[0].z, slice[0].w,
                                            slice[1].x, slice[1].y, slice[1].z, slice[1].w,
                                            slice[2].x, slice[2].y, slice[2].z, slice[2].w,
                                            slice[3].x, slice[3].y, slice[3].z, slice[3].w};
                    // sass-cost begin stream-filter
#pragma unroll
                    for (uint32_t k = 0; k < 16; ++k) {
                        // Greater than the pivot or unordered with it: every NaN passes.
                        mask |= (__uint_as_float(w[k]) <= running_pivot ? 0u : 1u) << k;
                    }
                    // sass-cost end stream-filter
                }
                const uint32_t count = __popc(mask);
                const uint32_t warp_total = __reduce_add_sync(0xFFFFFFFFu, count);
                if (lane == 0) plan.warp_counts[warp] = warp_total;
                __syncthreads();
                const uint32_t t = lane < NUM_WARPS ? plan.warp_counts[lane] : 0u;
                const uint32_t lower_warps = __reduce_add_sync(0xFFFFFFFFu, lane < warp ? t : 0u);
                const uint32_t round_total = __reduce_add_sync(0xFFFFFFFFu, t);
                const uint32_t lane_prefix =
                    topk_select_common::lane_count_prefix(count, lanes_below);
                uint32_t slot = num_candidates + lower_warps + lane_prefix;
                const uint32_t* const stage_bits = reinterpret_cast<const uint32_t*>(stage);
                const uint32_t col0 = (seg_state << 9) + 16 * lane;
                while (mask != 0) {
                    // sass-cost begin append
                    const uint32_t e = uint32_t(__ffs(int(mask))) - 1u;
                    mask &= mask - 1u;
                    const uint32_t value = stage_bits[Seg::sw_elem(16 * tid + e)];
                    plan.candidate_pairs[slot++] = uint64_t(col0 + e) | (uint64_t(value) << 32);
                    // sass-cost end append
                }
                Seg::advance_perm_state(seg_state, reader_step, n);
                num_candidates += round_total;
                __syncthreads();
                if (num_candidates >= RESELECT_THRESHOLD) {
                    // sass-cost begin reselect
                    reselect();
                    // sass-cost end reselect
                }
                cursor.advance();
            }
            if (num_candidates != 0) reselect();
        }

        // ---- end of the row ----
        if (__syncthreads_or(nan_flag)) {
            Base::take_action_when_have_nan(args, row);
            return;
        }
        Base::template stage_output_and_epilogue<Config::SORTED_INDEX>(plan, *wksp_buf, args, row,
                                                                       row_len, current, tid);
    }
};

template <typename Kernel>
static __global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, 1)
    topk_kernel(const TopkSelectArgs args, const QP_GRID_CONSTANT typename Kernel::TmaParams tma) {
    Kernel::topk_select_kernel_devfunc(args, tma);
}

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args) {
    using Kernel = TopkSelectKernelFP32<Config>;
    constexpr uint64_t smem_size = topk_smem_size<Config>();
    static_assert(sizeof(typename Kernel::Plan) <= smem_size, "the plan fits the workspace");

    {
        // The flags are judged by the lowest bit of each byte of the record.
        const TopkSelectArgs& record = args;
        const topk_select_common::DispatchFlags args =
            topk_select_common::DispatchFlags::of(record);
        LVX_ASSERT(args.sorted_value == Config::sorted_value, ": Dispatch failure");
        LVX_ASSERT(args.sorted_index == Config::sorted_index, ": Dispatch failure");
        LVX_ASSERT(args.return_value == Config::return_value, ": Dispatch failure");
    }
    LVX_ASSERT(args.vocab_size < MAX_VOCAB_SIZE, ": `vocab_size` is too big");
    LVX_ASSERT(args.topk <= Kernel::MAX_TOPK, ": topk is too large. Maximum allowed: %d\n",
               int(Kernel::MAX_TOPK));
    LVX_ASSERT(smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm);
    LVX_CHECK_CUDA(cudaFuncSetAttribute(
        topk_kernel<Kernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, int(smem_size)));
    LVX_ASSERT(args.stride_input_batch % 4 == 0, ": stride_input_batch must be 16B-aligned");

    Kernel::launch_rows(args, topk_kernel<Kernel>, dim3(args.batch_size, 1, 1), dim3(1, 1, 1));
}

}  // namespace topk_select_fp32

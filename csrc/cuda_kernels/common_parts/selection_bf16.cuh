#pragma once
// The selection of the bfloat16 kernels and the row scan built on it.
//
// A selection finds the exact 16-bit pivot of its elements with two 8-bit radix passes over
// distorted keys (a high-byte histogram of every element, a low-byte histogram of the elements in
// the pivot's high-byte bin), counts every thread's elements against the pivot (the census), turns
// the counts into each thread's output prefix and share of the pivot-equal elements, and writes the
// kept elements as selected pairs into a survivor array.
//
// The row scan `scan_segs` reads a block's part of a row through the TMA ring: the first up to
// 16384 elements (the sample rounds) are selected exactly, every later element enters the candidate
// buffer only when it is greater than the running pivot (or NaN), and re-selections merge survivors
// and candidates into the other survivor array whenever the buffer fills up, and once at the end.
//
// Selected pair, 64 bits: bits 0-31 the column index, bits 32-47 the raw bfloat16 value, bits 48-63
// undefined (ignored by every reader). The filler pair is index 0 with the filler 0x7FFF as value.
//
// Shared-memory positions handed between the functions here (`dst`, `src`) are 32-bit byte offsets
// from the start of the workspace, which the callers pass as `smem`.

#include <cstdint>
#include <cstring>

#include <quenna_platform/device.h>

#include "../bit_utils/bit_utils.cuh"
#include "kernel_base.cuh"
#include "pivot_search.cuh"
#include "segments.cuh"
#include "shared_memory_plan.cuh"
#include "tma_ring.cuh"
#include "warp_sums.cuh"

namespace topk_select_common {

template <typename Config>
struct TopkSelectKernelBF16Base : TopkSelectKernelBase<Config> {
    using BF16Plan = SharedMemoryPlan<Config>;
    using BF16Seg = SegmentMethods<Config>;
    using BF16Ring = TmaRingMethods<Config>;
    using BF16Search = PivotSearchMethods<Config>;
    using BF16TmaParams = typename BF16Ring::TmaParams;

    static constexpr uint32_t SEL_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t SEL_WARPS = Config::NUM_THREADS / 32;
    static constexpr uint32_t SEL_MAX_TOPK = Config::MAX_TOPK;
    static constexpr uint32_t SEL_B = Config::B;
    static constexpr uint32_t SEL_STAGES = Config::TMA_STAGES;
    // Segments (and warps) per round.
    static constexpr uint32_t SEGS_PER_ROUND = Config::B / SEG_SIZE;
    // Elements of the sample area and the most sample rounds a block runs.
    static constexpr uint32_t SAMPLE_CAPACITY = 16384;
    static constexpr uint32_t MAX_SAMPLE_ROUNDS = SAMPLE_CAPACITY / Config::B;
    // 8-element vectors of a full sample, and at most per thread.
    static constexpr uint32_t SAMPLE_VECTORS = SAMPLE_CAPACITY / 8;
    static constexpr uint32_t SAMPLE_VECTORS_PER_THREAD = SAMPLE_VECTORS / Config::NUM_THREADS;
    // bf16x2 words of a thread's sample slice: 32 at 256 threads, 16 at 512.
    static constexpr uint32_t SAMPLE_WORDS = 4 * SAMPLE_VECTORS_PER_THREAD;
    // Re-selection thresholds: the candidate buffer is merged once it holds this many pairs.
    static constexpr uint32_t RESELECT_THRESHOLD_LONG = 1024;
    static constexpr uint32_t RESELECT_THRESHOLD = Config::B2;
    static constexpr uint32_t STREAMING_ROUNDS_FOR_LONG_THRESHOLD = 16;
    // Largest chunk count of a re-selection: the survivor array plus at most threshold - 1 + B
    // candidates and the odd-count pad, two pairs per chunk; the chunks per thread are made odd.
    static constexpr uint32_t RESELECT_MAX_CHUNKS = (Config::MAX_TOPK + Config::B2 + Config::B) / 2;
    static constexpr uint32_t RESELECT_WORDS =
        ((RESELECT_MAX_CHUNKS + Config::NUM_THREADS - 1) / Config::NUM_THREADS) | 1u;

    static_assert(Config::B * sizeof(typename Config::ValueT) * MAX_SAMPLE_ROUNDS == 32768,
                  "the sample rounds fill the sample area");
    static_assert(SAMPLE_VECTORS % Config::NUM_THREADS == 0, "sample slices of whole vectors");
    static_assert(SEL_WARPS <= 32 && 32 % SEL_WARPS == 0, "a warp's lanes read every warp count");
    static_assert(RESELECT_THRESHOLD_LONG <= RESELECT_THRESHOLD, "thresholds");
    static_assert(SharedMemoryPlanOffsets<Config>::pivot_slot % 8 == 0,
                  "the pivot slot is written with one 8-byte store");

    // Result of one selection's pivot search, per thread.
    struct PivotAndQuota {
        __nv_bfloat162 pivot;  // the pivot's raw bits in both halves
        uint32_t prefix;       // first output slot of the thread, in selected pairs
        uint32_t equal_quota;  // pivot-equal elements the thread may still take
        uint32_t num_nan;      // NaN elements among the thread's valid words
    };

    struct CensusCounts {
        uint32_t num_greater;
        uint32_t num_equal;
        uint32_t num_nan;
    };

    // ---- histograms ----------------------------------------------------------------------------

    // Counts both elements of each of the first n words into `hist` by their raw high byte (n a
    // multiple of GROUP_WORDS, tested once per group). Raw bin r holds key bin r + 128 for r <
    // 128 and key bin 255 - r above (the key is the distorted bit pattern); the searches over
    // this histogram map the bins back (RAW_HIGH_BYTES).
    template <uint32_t NUM_WORDS, uint32_t GROUP_WORDS>
    static __device__ __forceinline__ void histogram_radix_msb(
        uint32_t* hist, const __nv_bfloat162 (&words)[NUM_WORDS], uint32_t n) {
        static_assert(NUM_WORDS % GROUP_WORDS == 0, "whole groups");
        uint8_t* const bins = reinterpret_cast<uint8_t*>(hist);
#pragma unroll
        for (uint32_t g = 0; g < NUM_WORDS; g += GROUP_WORDS) {
            if (g < n) {
#pragma unroll
                for (uint32_t k = 0; k < GROUP_WORDS; ++k) {
                    const uint32_t x = bf162_as_u32(words[g + k]);
                    atomicAdd(reinterpret_cast<uint32_t*>(bins + ((x >> 6) & 0x3FCu)), 1u);
                    atomicAdd(reinterpret_cast<uint32_t*>(bins + ((x >> 22) & 0x3FCu)), 1u);
                }
            }
        }
    }

    // Counts the low key byte of every element whose high key byte is `pivot_msb` into `hist`,
    // negated in the low 16 bits of each bin (read it with a NEGATED_COUNTS search). Every
    // element adds its mask word to the bin of its low key byte: the 0xFFFF of its half when it
    // lies in the pivot's bin (-1 in the low 16 bits), else 0 there, so no element needs a branch
    // or an overflow bin. The raw high bytes are compared with the pivot's raw high byte as
    // bfloat16 values 0 to 255 (non-NaN, 1 to 127 of them subnormal, compared without flush, so
    // the test is bit equality).
    // With EVERY_WORD_SET every word of `words` holds a value and the groups past n count none
    // without a branch: their high bytes are compared as 0x01 above the raw byte, a normal
    // bfloat16 that equals none of the pivot's 0 to 255.
    template <bool IS_CLUSTER, uint32_t NUM_WORDS, uint32_t GROUP_WORDS,
              bool EVERY_WORD_SET = false>
    static __device__ __forceinline__ void histogram_radix_lsb_for_pivot_msb(
        uint32_t* hist, uint32_t pivot_msb, const __nv_bfloat162 (&words)[NUM_WORDS], uint32_t n) {
        static_assert(NUM_WORDS % GROUP_WORDS == 0, "whole groups");
        const bool negative = pivot_msb < 128;
        const uint32_t r = negative ? 255u - pivot_msb : pivot_msb - 128u;
        const uint32_t rr = (r << 16) | r;
        const uint32_t m = negative ? 0x00FF00FFu : 0u;
        uint8_t* const bins = reinterpret_cast<uint8_t*>(hist);
        const auto count_group = [&](uint32_t g, uint32_t above) {
#pragma unroll
            for (uint32_t k = 0; k < GROUP_WORDS; ++k) {
                const uint32_t x = bf162_as_u32(words[g + k]);
                const uint32_t high_bytes = __byte_perm(x, above, 0x4341u);
                const uint32_t in = __heq2_mask(u32_as_bf162(high_bytes), u32_as_bf162(rr));
                // Low key bytes in bytes 0 and 2; lo >> 14 is the high element's byte offset.
                const uint32_t lo = (x ^ m) & 0x00FF00FFu;
                atomicAdd(reinterpret_cast<uint32_t*>(bins + ((lo << 2) & 0x3FCu)), in);
                atomicAdd(reinterpret_cast<uint32_t*>(bins + (lo >> 14)), in >> 16);
            }
        };
#pragma unroll
        for (uint32_t g = 0; g < NUM_WORDS; g += GROUP_WORDS) {
            if constexpr (EVERY_WORD_SET) {
                count_group(g, g < n ? 0u : 1u);
            } else if (g < n) {
                count_group(g, 0u);
            }
        }
    }

    // ---- census and pivot ----------------------------------------------------------------------

    // Greater, equal and NaN counts of the first n words against `pivot` (raw bits in both halves),
    // as IEEE comparisons of the values: NaN is neither greater nor equal, +0 equals -0.
    template <uint32_t NUM_WORDS, uint32_t GROUP_WORDS>
    static __device__ __forceinline__ CensusCounts
    get_census_counts(const __nv_bfloat162 (&words)[NUM_WORDS], uint32_t n, uint32_t pivot) {
        const __nv_bfloat162 pv = u32_as_bf162(pivot);
        __nv_bfloat162 greater = u32_as_bf162(0u);
        __nv_bfloat162 equal = u32_as_bf162(0u);
        __nv_bfloat162 nan = u32_as_bf162(0u);
#pragma unroll
        for (uint32_t g = 0; g < NUM_WORDS; g += GROUP_WORDS) {
            if (g < n) {
#pragma unroll
                for (uint32_t k = 0; k < GROUP_WORDS; ++k) {
                    const __nv_bfloat162 x = words[g + k];
                    greater = __hadd2(greater, __hgt2(x, pv));
                    equal = __hadd2(equal, __heq2(x, pv));
                    nan = __hadd2(nan, __hisnan2(x));
                }
            }
        }
        // Each half counts at most NUM_WORDS <= 33 elements: every partial sum is exact.
        const auto total = [](const __nv_bfloat162& v) {
            return __float2uint_rz(__bfloat162float(__hadd(__low2bfloat16(v), __high2bfloat16(v))));
        };
        CensusCounts c;
        c.num_greater = total(greater);
        c.num_equal = total(equal);
        c.num_nan = total(nan);
        return c;
    }

    // The pivot of one selection: the element at position `quota` in distorted-key order, largest
    // first, found by the high-byte search, the low-byte histogram of the pivot's high-byte bin
    // and the low-byte search. The high-byte histogram holds exactly the selection's elements
    // (fillers included) and a block barrier separates its last update from this call; the
    // low-byte histogram is zero. `after_search` runs in warp 0 after the low-byte search. Returns
    // the pivot's raw bits in both halves. Every thread of the block calls it; three block
    // barriers.
    template <bool IS_CLUSTER, bool EVERY_WORD_SET, uint32_t NUM_WORDS, uint32_t GROUP_WORDS,
              typename AfterSearch>
    static __device__ __forceinline__ uint32_t
    search_pivot(uint32_t quota, const __nv_bfloat162 (&words)[NUM_WORDS], uint32_t n,
                 uint32_t lane, uint32_t warp, BF16Plan& plan, AfterSearch&& after_search) {
        if (warp == 0) {
            // sass-cost begin warp0
            BF16Search::template find_pivot_in_histogram<false, false, true>(
                plan, plan.histograms[0], quota, lane);
            // sass-cost end warp0
        }
        __syncthreads();
        const uint32_t h = plan.pivot_slot[0];
        const uint32_t q1 = plan.pivot_slot[1];
        histogram_radix_lsb_for_pivot_msb<IS_CLUSTER, NUM_WORDS, GROUP_WORDS, EVERY_WORD_SET>(
            plan.histograms[1], h, words, n);
        __syncthreads();
        if (warp == 0) {
            // sass-cost begin warp0
            BF16Search::template find_pivot_in_histogram<false, true>(plan, plan.histograms[1], q1,
                                                                      lane);
            after_search();
            // sass-cost end warp0
        }
        __syncthreads();
        const uint32_t l = plan.pivot_slot[0];
        const uint32_t raw = un_distort<uint16_t>(uint16_t(((h << 8) | l) & 0xFFFFu));
        return (raw << 16) | raw;
    }

    // Pivot search, census and tie quota of one selection, whose histograms are as
    // `search_pivot` needs them. The pivot is the element at position real_quota + num_fillers in
    // distorted-key order, largest first. Every thread of the block calls it; four block barriers.
    template <bool IS_CLUSTER, uint32_t NUM_WORDS, uint32_t GROUP_WORDS>
    static __device__ __forceinline__ PivotAndQuota compute_pivot_and_quota(
        uint32_t real_quota, uint32_t num_fillers, const __nv_bfloat162 (&words)[NUM_WORDS],
        uint32_t n, uint32_t lane, uint32_t warp, BF16Plan& plan) {
        const uint32_t pivot = search_pivot<IS_CLUSTER, false, NUM_WORDS, GROUP_WORDS>(
            real_quota + num_fillers, words, n, lane, warp, plan, [] {});
        const CensusCounts c = get_census_counts<NUM_WORDS, GROUP_WORDS>(words, n, pivot);
        const EqualQuotaAndPrefix e = BF16Search::compute_equal_quota_and_prefix(
            c.num_greater, c.num_equal, real_quota, lane, warp, plan.histograms[0]);
        PivotAndQuota r;
        r.pivot = u32_as_bf162(pivot);
        r.prefix = e.prefix;
        r.equal_quota = e.equal_quota;
        r.num_nan = c.num_nan;
        return r;
    }

    // ---- selected pairs ------------------------------------------------------------------------

    // Next pair position: a single-precision addition of the subnormal patterns of the offset and 8
    // outside the cluster family, an integer addition in it; both give the same offset.
    template <bool IS_CLUSTER>
    static __device__ __forceinline__ uint32_t advance_pair_offset(uint32_t dst) {
        if constexpr (IS_CLUSTER) {
            return dst + 8u;
        } else {
            return add_as_subnormal_floats(dst, 8u);
        }
    }

    // Writes the pair (lo, hi) at `dst`, advancing `dst` by 8 bytes, when its element is kept:
    // greater than the pivot, or equal to it while `equal_quota` lasts.
    template <bool IS_CLUSTER>
    static __device__ __forceinline__ void keep_pair(uint8_t* smem, uint32_t& dst,
                                                     uint32_t& equal_quota, bool greater,
                                                     bool equal, uint32_t lo, uint32_t hi) {
        const bool take_equal = equal && equal_quota != 0;
        equal_quota -= take_equal ? 1u : 0u;
        if (greater || take_equal) {
            *reinterpret_cast<uint2*>(smem + dst) = make_uint2(lo, hi);
            dst = advance_pair_offset<IS_CLUSTER>(dst);
        }
    }

    // Writes the kept elements of one register word (low half first) as selected pairs at `dst`,
    // taking pivot-equal elements while `equal_quota` lasts. Low half: value word = the whole word
    // (bits 48-63 then hold the next column's value); high half: the word shifted right by 16.
    template <bool IS_CLUSTER>
    static __device__ __forceinline__ void append_selected_pairs_from_registers(
        uint8_t* smem, uint32_t& dst, uint32_t& equal_quota, __nv_bfloat162 pivot,
        __nv_bfloat162 word, uint32_t index_lo, uint32_t index_hi) {
        const uint32_t gt = __hgt2_mask(word, pivot);
        const uint32_t eq = __heq2_mask(word, pivot);
        const uint32_t w = bf162_as_u32(word);
        keep_pair<IS_CLUSTER>(smem, dst, equal_quota, gt & 1u, eq & 1u, index_lo, w);
        keep_pair<IS_CLUSTER>(smem, dst, equal_quota, gt >> 31, eq >> 31, index_hi, w >> 16);
    }

    // Copies the kept pairs of the 16-byte chunk at `src` (two selected pairs; `values` holds their
    // values, the first pair's in the low half) unchanged to `dst`, first pair first.
    template <bool IS_CLUSTER>
    static __device__ __forceinline__ void copy_selected_pairs_to_survivor(
        uint8_t* smem, uint32_t& dst, uint32_t& equal_quota, __nv_bfloat162 pivot,
        __nv_bfloat162 values, uint32_t src) {
        const uint4 chunk = *reinterpret_cast<const uint4*>(smem + src);
        const uint32_t gt = __hgt2_mask(values, pivot);
        const uint32_t eq = __heq2_mask(values, pivot);
        keep_pair<IS_CLUSTER>(smem, dst, equal_quota, gt & 1u, eq & 1u, chunk.x, chunk.y);
        keep_pair<IS_CLUSTER>(smem, dst, equal_quota, gt >> 31, eq >> 31, chunk.z, chunk.w);
    }

    // The filter of a streaming slice (16 elements in 8 words, element 2k in the low half of word
    // k): bit e of the mask is set when element e passes, that is when it is greater than the
    // pivot or unordered with it (every NaN passes). The packed comparisons give 0xFFFF per passing
    // half; a byte permute takes one byte of each half of two words (elements 4j to 4j + 3, -1 or
    // 0 as signed bytes) and a signed dot product with the weights -1, -2, -4, -8 turns them into
    // the nibble j, accumulated from elements 12-15 down to 0-3.
    static __device__ __forceinline__ uint32_t stream_filter_mask(const uint32_t (&w)[8],
                                                                  __nv_bfloat162 pivot) {
        constexpr int NIBBLE_WEIGHTS = int(0xF8FCFEFFu);  // -8, -4, -2, -1 from byte 3 down
        int mask = 0;
#pragma unroll
        for (int j = 3; j >= 0; --j) {
            const uint32_t lo = __hgtu2_mask(u32_as_bf162(w[2 * j]), pivot);
            const uint32_t hi = __hgtu2_mask(u32_as_bf162(w[2 * j + 1]), pivot);
            const int bytes = int(__byte_perm(lo, hi, 0x6420u));
            mask = __dp4a(bytes, NIBBLE_WEIGHTS, mask << 4);
        }
        return uint32_t(mask);
    }

    // Byte offset of `p` from the start of the workspace.
    static __device__ __forceinline__ uint32_t smem_offset(const uint8_t* smem, const void* p) {
        return uint32_t(reinterpret_cast<const uint8_t*>(p) - smem);
    }

    // ---- the first selection ----------------------------------------------------------------

    // Bit masks of a sample slice, one bit per element: group i covers words 16 i to 16 i + 15,
    // bit k the low element of word 16 i + k, bit 16 + k its high element.
    static constexpr uint32_t SAMPLE_GROUPS = (SAMPLE_WORDS + 15) / 16;

    // Word masks of the low and of the high elements of the slice (bit w: word w) from its group
    // masks.
    static __device__ __forceinline__ void split_halves(const uint32_t (&m)[SAMPLE_GROUPS],
                                                        uint32_t& low, uint32_t& high) {
        if constexpr (SAMPLE_GROUPS == 1) {
            low = m[0] & 0xFFFFu;
            high = m[0] >> 16;
        } else {
            static_assert(SAMPLE_GROUPS == 2, "at most 32 words");
            low = __byte_perm(m[0], m[1], 0x5410u);
            high = __byte_perm(m[0], m[1], 0x7632u);
        }
    }

    // The first selection: selects the top `real_quota` real elements of the sample (the words
    // of every thread's slice of `my_vecs` vectors from vector `first_vec`) and writes them as
    // selected pairs into survivor array 0: every thread its kept elements from its prefix on, in
    // register order. Sets `nan_flag` when the slice holds a real NaN; returns the pivot (raw bits
    // in both halves). The high-byte histogram holds the whole sample, fillers included. Every
    // word of `words` holds a sample word, those past the slice too. Every thread of the block
    // calls it.
    template <bool IS_CLUSTER>
    static __device__ __forceinline__ uint32_t
    select_sample(uint8_t* smem, BF16Plan& plan, const __nv_bfloat16* sample,
                  const __nv_bfloat162 (&words)[SAMPLE_WORDS], uint32_t first_vec, uint32_t my_vecs,
                  uint32_t real_quota, uint32_t sample_fillers, uint32_t tail_len,
                  uint32_t tail_chunk_size, uint32_t body_segs, uint32_t share_start, uint32_t n,
                  uint32_t a, uint32_t lane, uint32_t warp, bool& nan_flag) {
        // A NaN has the raw high byte 0x7F or 0xFF, like the fillers (0x7FFF) and only the values
        // of magnitude 2^127 and above: when these bins hold the fillers alone, every NaN of the
        // sample is a filler.
        const bool extreme =
            plan.histograms[0][255] != 0 || plan.histograms[0][127] != sample_fillers;
        // After the low-byte search the low-byte histogram is dead (every later user clears it):
        // its first 32 bins take the body segment of every sample slot, lane i slot i.
        const auto fill_segment_table = [&] {
            __syncwarp();
            plan.histograms[1][lane] = BF16Seg::get_permuted_seg_idx(share_start + lane, n, a);
        };
        const uint32_t pivot = search_pivot<IS_CLUSTER, true, SAMPLE_WORDS, 4>(
            real_quota + sample_fillers, words, 4 * my_vecs, lane, warp, plan, fill_segment_table);
        const __nv_bfloat162 pv = u32_as_bf162(pivot);

        // Census: greater and equal masks, as IEEE comparisons (NaN neither, +0 equals -0).
        uint32_t gm[SAMPLE_GROUPS];
        uint32_t em[SAMPLE_GROUPS];
#pragma unroll
        for (uint32_t i = 0; i < SAMPLE_GROUPS; ++i) gm[i] = em[i] = 0;
#pragma unroll
        for (uint32_t w = 0; w < SAMPLE_WORDS; ++w) {
            const uint32_t bit = 0x00010001u << (w % 16);
            gm[w / 16] |= __hgt2_mask(words[w], pv) & bit;
            em[w / 16] |= __heq2_mask(words[w], pv) & bit;
        }
        // Every word slot holds a sample word; the masks keep the slice's words only.
        const uint32_t slice_words = 4 * my_vecs;
#pragma unroll
        for (uint32_t i = 0; i < SAMPLE_GROUPS; ++i) {
            const uint32_t in_group = slice_words > 16 * i ? slice_words - 16 * i : 0u;
            const uint32_t valid = (0xFFFFu >> (16 - min(in_group, 16u))) * 0x00010001u;
            gm[i] &= valid;
            em[i] &= valid;
        }
        uint32_t num_greater = 0;
        uint32_t num_equal = 0;
#pragma unroll
        for (uint32_t i = 0; i < SAMPLE_GROUPS; ++i) {
            num_greater += __popc(gm[i]);
            num_equal += __popc(em[i]);
        }
        const EqualQuotaAndPrefix e = BF16Search::compute_equal_quota_and_prefix(
            num_greater, num_equal, real_quota, lane, warp, plan.histograms[0]);

        const uint32_t first_pos = 8 * first_vec;
        const uint32_t end_pos = first_pos + 8 * my_vecs;
        if (extreme) {
            // sass-cost begin fallback
            const uint32_t fillers =
                BF16Search::count_overlap_range(first_pos, end_pos, tail_len, tail_chunk_size);
            const CensusCounts c = get_census_counts<SAMPLE_WORDS, 4>(words, 4 * my_vecs, pivot);
            nan_flag = c.num_nan != fillers;
            // sass-cost end fallback
        }

        // Column of position p: p plus the base of its segment. A slice spans at most two
        // segments (the tail chunk counts as segments of 512): the first up to `next_seg`.
        // Body column: the segment of its sample slot times 512 plus its position in it; the
        // slots' segments come from the table warp 0 filled (the entries past the sample that a
        // slice at its end reads, still inside the histogram, are never used).
        const uint32_t* const slot_segs = plan.histograms[1];
        const uint32_t pb = first_pos > tail_chunk_size ? first_pos : tail_chunk_size;
        const uint32_t slot = (pb - tail_chunk_size) / SEG_SIZE;
        const uint32_t seg_state = end_pos > tail_chunk_size ? slot_segs[slot] : 0u;
        const uint32_t next_seg = (first_pos | (SEG_SIZE - 1)) + 1;
        const uint32_t tail_base = SEG_SIZE * body_segs;
        const uint32_t base0 = first_pos < tail_chunk_size
                                   ? tail_base
                                   : SEG_SIZE * seg_state - (first_pos & ~(SEG_SIZE - 1));
        const uint32_t seg1 = first_pos >= tail_chunk_size ? slot_segs[slot + 1] : seg_state;
        const uint32_t base1 = next_seg < tail_chunk_size ? tail_base : SEG_SIZE * seg1 - next_seg;

        // Kept elements in register order: the greater ones, and the equal ones while the
        // quota lasts; values re-read from the sample (low half: the whole word).
        uint32_t g_low, g_high, e_low, e_high;
        split_halves(gm, g_low, g_high);
        split_halves(em, e_low, e_high);
        uint32_t todo = g_low | g_high | e_low | e_high;
        uint32_t dst = smem_offset(smem, &plan.survivor_pairs[0][0]) + 8u * e.prefix;
        uint32_t equal_quota = e.equal_quota;
        while (todo != 0) {
            const uint32_t w = uint32_t(__ffs(int(todo))) - 1u;
            todo &= todo - 1u;
            const uint32_t p = first_pos + 2 * w;
            const uint32_t value = *reinterpret_cast<const uint32_t*>(sample + BF16Seg::sw_elem(p));
            const uint32_t col = p + (p < next_seg ? base0 : base1);
            keep_pair<IS_CLUSTER>(smem, dst, equal_quota, (g_low >> w) & 1u, (e_low >> w) & 1u, col,
                                  value);
            keep_pair<IS_CLUSTER>(smem, dst, equal_quota, (g_high >> w) & 1u, (e_high >> w) & 1u,
                                  col + 1, value >> 16);
        }
        return pivot;
    }

    // ---- the row scan --------------------------------------------------------------------------

    // Scans one block's part of a row and leaves its top `topk` as selected pairs in one survivor
    // array, whose index (0 or 1) it returns. Every thread of the block calls it together, after
    // `init_shared_memory`; `topk` is at most MAX_TOPK.
    //   row              third TMA coordinate
    //   tail_chunk_size  positions of the block's tail chunk (multiple of 512; 0 without one)
    //   tail_len         real elements of the tail chunk
    //   body_segs        H, body segments of the whole row (the permutation works modulo max(H, 1))
    //   share_start      first permutation position the block scans
    //   share_count      body segments the block scans
    // Out: `real_pair_count` = real quota of the sample selection; `has_nan` = the thread saw a
    // real NaN in one of its selections (the caller ORs it over the block).
    // `round_slice_limit(i)` tells whether the calling warp's slot of streaming round i holds one
    // of the block's body segments.
    template <bool IS_CLUSTER, typename RoundSliceLimit>
    static __device__ __forceinline__ uint32_t
    scan_segs(const BF16TmaParams& tma, BF16Plan& plan, uint32_t row, uint32_t tail_chunk_size,
              uint32_t tail_len, uint32_t body_segs, uint32_t share_start, uint32_t share_count,
              uint32_t topk, uint32_t tid, uint32_t warp, uint32_t lane, uint32_t& real_pair_count,
              bool& has_nan, RoundSliceLimit&& round_slice_limit) {
        uint8_t* const smem = reinterpret_cast<uint8_t*>(&plan);
        __nv_bfloat16* const sample = plan.sample_area();
        // The launchers admit topk <= MAX_TOPK only; the clamp keeps every survivor write inside
        // its array whatever a caller passes.
        topk = topk < SEL_MAX_TOPK ? topk : SEL_MAX_TOPK;

        // ---- set-up ----
        const RoundSchedule rs =
            BF16Ring::schedule_rounds(tail_chunk_size, tail_len, body_segs, share_count);
        const uint32_t tail_segs = rs.tail_segs;
        const uint32_t total = tail_chunk_size + SEG_SIZE * share_count;
        const uint32_t sample_rounds = rs.sample_rounds;
        const uint32_t streaming_rounds = rs.streaming_rounds;
        const uint32_t n = BF16Seg::perm_modulus(body_segs);
        const uint32_t a = BF16Seg::perm_multiplier(n);
        const uint32_t producer_step = (4u * a) % n;
        const uint32_t sample_body_slots = 32u - tail_segs;
        const uint32_t sample_size =
            tail_chunk_size +
            SEG_SIZE * (share_count < sample_body_slots ? share_count : sample_body_slots);
        const uint32_t sample_fillers = tail_chunk_size - tail_len;
        const uint32_t sample_real = sample_size - sample_fillers;
        const uint32_t real_quota = topk < sample_real ? topk : sample_real;

        uint32_t running_pivot = BF16X2_NEG_INF;
        uint32_t current = 0;
        uint32_t num_candidates = 0;
        bool nan_flag = false;
        real_pair_count = 0;

        // Producers: warps 0 to 3, whose lanes keep the walk's state together; the elected lane
        // issues the loads.
        const bool producer = warp < BF16Ring::NUM_PRODUCERS;
        uint32_t perm_state = BF16Seg::get_permuted_seg_idx(share_start + warp, n, a);

        // Streaming round r into ring stage r mod TMA_STAGES, continuing the producer's walk;
        // nothing when the round does not exist (whole producer warps). A cluster block
        // issues no box past its own sequence.
        const auto issue_streaming_round = [&](uint32_t r) {
            BF16Ring::template issue_streaming_round<IS_CLUSTER>(plan, tma, row, warp, r, rs,
                                                                 perm_state, producer_step, n);
        };

        if (total != 0) {
            // ---- prologue: every sample round, then the first streaming rounds ----
            if (producer) {
                for (uint32_t r = 0; r < sample_rounds; ++r) {
                    BF16Ring::template issue_sample_round<IS_CLUSTER>(plan, tma, row, warp, r, rs,
                                                                      perm_state, producer_step, n);
                }
                for (uint32_t i = 0; i + 1 < SEL_STAGES; ++i) issue_streaming_round(i);
            }
            __syncwarp();
            if (body_segs != 0 && tail_chunk_size != 0) {
                BF16Ring::fill_padded_tail_segments(sample, tail_len, tid);
                __syncthreads();
            }

            // ---- sample rounds: wait, mend the partial segment, high-byte histogram ----
            const uint32_t num_vectors = sample_size / 8;
            // Thread t reads vectors t and t + NUM_THREADS of every round. The swizzle keeps
            // offsets that are multiples of 512 elements: the slots are one pointer plus
            // constants.
            const __nv_bfloat16* const slot = sample + BF16Seg::sw_elem(8 * tid);
            for (uint32_t r = 0; r < sample_rounds; ++r) {
                // sass-cost begin sample-round
                BF16Ring::wait_round(&plan.sample_barriers[r], 0);
                if ((tail_len % SEG_SIZE) != 0 && r == tail_len / SEL_B) {
                    // sass-cost begin tail-fill
                    BF16Ring::fill_partial_tail_segment(sample, tail_len, tid);
                    __syncthreads();
                    // sass-cost end tail-fill
                }
                const uint32_t v0 = r * (SEL_B / 8) + tid;
                if (v0 < num_vectors) {
                    __nv_bfloat162 words[4];
                    ld_shared<4>(&words[0], slot + r * SEL_B);
                    histogram_radix_msb<4, 4>(plan.histograms[0], words, 4);
                }
                if (v0 + SEL_THREADS < num_vectors) {
                    __nv_bfloat162 words[4];
                    ld_shared<4>(&words[0], slot + r * SEL_B + 8 * SEL_THREADS);
                    histogram_radix_msb<4, 4>(plan.histograms[0], words, 4);
                }
                // sass-cost end sample-round
            }

            // ---- first selection over the sample slices ----
            // sass-cost begin sample-select
            const uint32_t q = num_vectors / SEL_THREADS;
            const uint32_t rem = num_vectors % SEL_THREADS;
            const uint32_t first_vec = q * tid + (tid < rem ? tid : rem);
            const uint32_t my_vecs = q + (tid < rem ? 1u : 0u);
            // Every vector slot is loaded, the ones past the slice from the sample's last
            // vector (defined words, no branch per vector): the selection counts and keeps the
            // words of the first my_vecs vectors only.
            const uint32_t last_vec = num_vectors - 1;
            __nv_bfloat162 words[SAMPLE_WORDS];
#pragma unroll
            for (uint32_t j = 0; j < SAMPLE_VECTORS_PER_THREAD; ++j) {
                const uint32_t v = min(first_vec + j, last_vec);
                ld_shared<4>(&words[4 * j], sample + BF16Seg::sw_elem(8 * v));
            }
            __syncthreads();

            if (real_quota != 0) {
                running_pivot = select_sample<IS_CLUSTER>(
                    smem, plan, sample, words, first_vec, my_vecs, real_quota, sample_fillers,
                    tail_len, tail_chunk_size, body_segs, share_start, n, a, lane, warp, nan_flag);
            }
            // sass-cost end sample-select
            real_pair_count = real_quota;
        }
        __syncthreads();

        // ---- streaming rounds and re-selections ----
        // Chunk c of the combined array (current survivors, then candidates), as a workspace
        // offset.
        const uint32_t survivors_at = smem_offset(smem, &plan.survivor_pairs[0][0]);
        const uint32_t candidates_at = smem_offset(smem, &plan.candidate_pairs[0]);
        const auto reselect_chunk = [&](uint32_t c) -> uint32_t {
            return c < SEL_MAX_TOPK / 2 ? survivors_at + 8u * SEL_MAX_TOPK * current + 16u * c
                                        : candidates_at + 16u * (c - SEL_MAX_TOPK / 2);
        };
        // Selects the top `topk` of survivors and candidates into the other survivor array, makes
        // it current, empties the candidate buffer and raises the running pivot.
        const auto reselect = [&]() {
            // sass-cost begin reselect
            BF16Plan* const p = &plan;
            SharedMemoryPlanMethods<Config>::clear_reconstruct_histograms(*p, tid);
            const uint32_t padded = (num_candidates + 1) & ~1u;
            if ((num_candidates & 1u) && warp == 0) {
                p->candidate_pairs[num_candidates] = filler_pair<__nv_bfloat16>();
            }
            __syncthreads();
            const uint32_t chunks = (num_candidates + SEL_MAX_TOPK + 1) / 2;
            const uint32_t cpt = ((chunks + SEL_THREADS - 1) / SEL_THREADS) | 1u;
            const uint32_t first = cpt * tid;
            const uint32_t mine =
                first < chunks ? (chunks - first < cpt ? chunks - first : cpt) : 0u;
            __nv_bfloat162 values[RESELECT_WORDS];
#pragma unroll
            for (uint32_t j = 0; j < RESELECT_WORDS; ++j) {
                if (j < mine) {
                    const uint4 chunk =
                        *reinterpret_cast<const uint4*>(smem + reselect_chunk(first + j));
                    values[j] = u32_as_bf162((chunk.y & 0xFFFFu) | (chunk.w << 16));
                }
            }
            histogram_radix_msb<RESELECT_WORDS, 1>(p->histograms[0], values, mine);
            __syncthreads();
            const PivotAndQuota pq = compute_pivot_and_quota<IS_CLUSTER, RESELECT_WORDS, 1>(
                topk, SEL_MAX_TOPK - topk + (padded - num_candidates), values, mine, lane, warp,
                *p);
            running_pivot = bf162_as_u32(pq.pivot);
            const uint32_t pair_begin = 2 * first;
            const uint32_t pair_end = 2 * (first + mine);
            const uint32_t fillers =
                BF16Search::count_overlap_range(pair_begin, pair_end, topk, SEL_MAX_TOPK) +
                BF16Search::count_overlap_range(pair_begin, pair_end, SEL_MAX_TOPK + num_candidates,
                                                SEL_MAX_TOPK + padded);
            nan_flag = nan_flag || (pq.num_nan != fillers);
            // Source addresses are taken before the current array flips.
            uint32_t src[RESELECT_WORDS];
#pragma unroll
            for (uint32_t j = 0; j < RESELECT_WORDS; ++j) src[j] = reselect_chunk(first + j);
            current ^= 1u;
            num_candidates = 0;
            uint32_t dst = survivors_at + 8u * SEL_MAX_TOPK * current + 8u * pq.prefix;
            uint32_t equal_quota = pq.equal_quota;
#pragma unroll
            for (uint32_t j = 0; j < RESELECT_WORDS; ++j) {
                if (j < mine) {
                    copy_selected_pairs_to_survivor<IS_CLUSTER>(smem, dst, equal_quota, pq.pivot,
                                                                values[j], src[j]);
                }
            }
            // sass-cost end reselect
        };

        if (total != 0 && streaming_rounds != 0) {
            const uint32_t threshold = streaming_rounds > STREAMING_ROUNDS_FOR_LONG_THRESHOLD
                                           ? RESELECT_THRESHOLD_LONG
                                           : RESELECT_THRESHOLD;
            // The segment of this warp's slot, walked once per round like the producers' loads.
            uint32_t seg_state = BF16Seg::get_permuted_seg_idx(
                share_start + sample_rounds * SEGS_PER_ROUND - tail_segs + warp, n, a);
            const uint32_t reader_step = ((SEGS_PER_ROUND % n) * a) % n;
            const uint32_t lanes_below = (1u << lane) - 1u;
            typename BF16Ring::Cursor cursor = BF16Ring::first_streaming_round(plan);
            for (uint32_t i = 0; i < streaming_rounds; ++i) {
                if (producer) {
                    // sass-cost begin producer
                    issue_streaming_round(i + SEL_STAGES - 1);
                    // sass-cost end producer
                }
                __syncwarp();
                const __nv_bfloat16* const stage = plan.ring_stage(cursor.stage);
                const bool reads = round_slice_limit(i);
                uint32_t mask = 0;
                if (reads) {
                    BF16Ring::wait_round(cursor.barrier_addr, cursor.phase);
                    uint4 slice[2];
                    BF16Ring::template load_swizzled_slice<2>(slice, cursor.stage_addr, tid);
                    const uint32_t w[8] = {slice[0].x, slice[0].y, slice[0].z, slice[0].w,
                                           slice[1].x, slice[1].y, slice[1].z, slice[1].w};
                    // sass-cost begin stream-filter
                    mask = stream_filter_mask(w, u32_as_bf162(running_pivot));
                    // sass-cost end stream-filter
                }
                const uint32_t count = __popc(mask);
                const uint32_t warp_total = __reduce_add_sync(0xFFFFFFFFu, count);
                if (lane == 0) plan.warp_counts[warp] = warp_total;
                __syncthreads();
                // Every lane reads a warp's count (lane mod the warp count), so the round total
                // counts each warp 32 / SEL_WARPS times; the warps below this one are read by
                // lanes below SEL_WARPS only.
                const uint32_t t = plan.warp_counts[lane % SEL_WARPS];
                const uint32_t lower_warps = __reduce_add_sync(0xFFFFFFFFu, lane < warp ? t : 0u);
                const uint32_t round_total = __reduce_add_sync(0xFFFFFFFFu, t) / (32u / SEL_WARPS);
                const uint32_t lane_prefix = lane_count_prefix(count, lanes_below);
                if (mask != 0) {
                    // sass-cost begin append
                    uint32_t slot = num_candidates + lower_warps + lane_prefix;
                    const uint16_t* const stage_bits = reinterpret_cast<const uint16_t*>(stage);
                    const uint32_t col0 = SEG_SIZE * seg_state + 16 * lane;
                    do {
                        const uint32_t e = uint32_t(__ffs(int(mask))) - 1u;
                        mask &= mask - 1u;
                        const uint32_t value = stage_bits[BF16Seg::sw_elem(16 * tid + e)];
                        plan.candidate_pairs[slot++] = uint64_t(col0 + e) | (uint64_t(value) << 32);
                    } while (mask != 0);
                    // sass-cost end append
                }
                BF16Seg::advance_perm_state(seg_state, reader_step, n);
                num_candidates += round_total;
                __syncthreads();
                if (num_candidates >= threshold && i + 1 != streaming_rounds) {
                    // sass-cost begin reselect
                    reselect();
                    // sass-cost end reselect
                }
                cursor.advance();
            }
            if (num_candidates != 0) reselect();
        }

        has_nan = nan_flag;
        return current;
    }
};

}  // namespace topk_select_common

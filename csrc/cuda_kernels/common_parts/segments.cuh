#pragma once
// Segments, the row split into tail chunk and body segments, the segment permutation and the
// 128-byte swizzled layout of a segment in shared memory.
//
// A row is read in segments of 512 elements, one TMA box each. A long row is split into a tail
// chunk (the 8 segments that hold its end, read first) and H body segments before it, H a multiple
// of 8, visited in a pseudo-random order; a short row (at most the sample capacity) is its own tail
// chunk. All position arithmetic is unsigned 32-bit; the sizes that occur (rows below 2^23
// elements) keep every intermediate value below 2^32.

#include <cstdint>

#include <quenna_platform/device.h>

namespace topk_select_common {

constexpr uint32_t SEG_SIZE = 512;
constexpr uint32_t SEG_SHIFT = 9;
// Multiplier and offset of the segment permutation k -> ((k mod n) x a + c) mod n, a = M mod n.
constexpr uint32_t PERMUTATION_MULTIPLIER = 3042569077u;  // 0xB559EB75, a prime
constexpr uint32_t PERMUTATION_OFFSET = 572924454u;       // 0x22262226, added unreduced
// Segments of the tail chunk of a long row.
constexpr uint32_t TAIL_SEGMENTS_OF_LONG_ROW = 8;

// How one row is cut. For a short row `body_segs` is 0 and the tail chunk is the whole row.
struct RowSplit {
    uint32_t nseg;             // ceil(row_len / 512)
    uint32_t body_segs;        // H: 0, or (nseg - 1) with the low three bits cleared
    uint32_t tail_segs;        // T: 8 for a long row, nseg for a short one
    uint32_t tail_chunk_size;  // 4096 for a long row, nseg x 512 for a short one
    uint32_t tail_len;         // real elements of the tail chunk: row_len - 512 H
};

template <typename Config>
struct SegmentMethods {
    using SegValueT = typename Config::ValueT;
    // Elements the sample rounds hold: 16384 bfloat16 or 8192 float values.
    static constexpr uint32_t SAMPLE_CAPACITY = 32768 / sizeof(SegValueT);
    // A row is long when row_len + 511 reaches this: more than 32 (bf16) or 16 (fp32) segments.
    static constexpr uint32_t LONG_ROW_THRESHOLD = SAMPLE_CAPACITY + SEG_SIZE;
    static constexpr uint32_t SEGS_PER_ROUND = Config::B / SEG_SIZE;

    static __host__ __device__ __forceinline__ RowSplit split_row(uint32_t row_len) {
        RowSplit s;
        s.nseg = (row_len + (SEG_SIZE - 1)) >> SEG_SHIFT;
        if (row_len + (SEG_SIZE - 1) < LONG_ROW_THRESHOLD) {
            s.body_segs = 0;
            s.tail_segs = s.nseg;
            s.tail_chunk_size = s.nseg * SEG_SIZE;
        } else {
            s.body_segs = (s.nseg - 1) & ~7u;
            s.tail_segs = TAIL_SEGMENTS_OF_LONG_ROW;
            s.tail_chunk_size = TAIL_SEGMENTS_OF_LONG_ROW * SEG_SIZE;
        }
        s.tail_len = row_len - s.body_segs * SEG_SIZE;
        return s;
    }

    // Permutation modulus n = max(H, 1) and multiplier a = 3042569077 mod n.
    static __host__ __device__ __forceinline__ uint32_t perm_modulus(uint32_t body_segs) {
        return body_segs > 1u ? body_segs : 1u;
    }
    static __host__ __device__ __forceinline__ uint32_t perm_multiplier(uint32_t n) {
        return PERMUTATION_MULTIPLIER % n;
    }

    // Body segment visited at permutation position k: ((k mod n) x a + 572924454) mod n. For
    // n <= 16384 the largest intermediate value stays below 2^32, so no widening is needed.
    static __host__ __device__ __forceinline__ uint32_t get_permuted_seg_idx(uint32_t k, uint32_t n,
                                                                             uint32_t a) {
        return ((k % n) * a + PERMUTATION_OFFSET) % n;
    }

    // One step of a walk over permutation positions carried as a state: state < n, step < n.
    static __host__ __device__ __forceinline__ void advance_perm_state(uint32_t& state,
                                                                       uint32_t step, uint32_t n) {
        state += step;
        if (state >= n) state -= n;
    }

    // 128-byte swizzle: chunk c of line L of a 1024-byte block lies at chunk c XOR (L mod 8).
    static __host__ __device__ __forceinline__ uint32_t sw_msk(uint32_t e) {
        return (e >> 3) & 56u;
    }
    static __host__ __device__ __forceinline__ uint32_t sw_elem(uint32_t e) {
        if constexpr (sizeof(SegValueT) == 2) {
            return e ^ sw_msk(e);
        } else {
            return e ^ ((e >> 3) & 28u);
        }
    }
    static __host__ __device__ __forceinline__ uint32_t sw_b128(uint32_t c) {
        return c ^ ((c >> 3) & 7u);
    }
};

}  // namespace topk_select_common

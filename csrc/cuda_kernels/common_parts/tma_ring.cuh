#pragma once
// Round loading: TMA boxes of a round issued by the four producer warps, the waits on the round's
// transaction barrier, the filler writes past the row end, and the read of a streaming round's
// 16-element slice out of the swizzled stage.
//
// A block reads its share of a row in rounds of B elements (B / 512 segment slots). The first
// rounds (sample rounds) land in the sample area, one barrier each; later rounds (streaming rounds)
// pass through the ring of TMA_STAGES stages, one barrier per stage. Warps 0 to 3 are the
// producers: the elected lane of warp w issues slots w, w + 4, ... of every round and arrives
// exactly once per round on the round's barrier (arrival count 4) with the bytes of the boxes it
// issued; the transaction bytes complete the phase.

#include <cstdint>
#include <cstring>

#include <lumvex/device/cuda/sm80/helpers.h>
#include <lumvex/device/cuda/sm90/intrinsics.h>
#include <lumvex/host/math.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

#include "segments.cuh"
#include "shared_memory_plan.cuh"

namespace topk_select_common {

// The second kernel parameter: the 128-byte tiled tensor map of the input rows. Device code passes
// the address of the kernel parameter itself to every TMA load.
struct alignas(128) TopkTmaParams {
    CUtensorMap tensor_map;
};
static_assert(sizeof(TopkTmaParams) == 128 && alignof(TopkTmaParams) == 128,
              "the tensor-map parameter is 128 bytes, 128-byte aligned");

// L2 cache policy of every input load: evict first.
constexpr uint64_t TMA_CACHE_HINT_EVICT_FIRST = 0x12F0000000000000ull;
// Suspend-time hint of the barrier waits, in nanoseconds.
constexpr uint32_t TMA_WAIT_SUSPEND_HINT_NS = 10000000;

// The rounds of one block's sequence of positions: first the T positions of its tail chunk, then
// `share_count` body positions, read B elements (B / 512 positions) per round. The first rounds, up
// to the sample area's capacity, are sample rounds; the rest stream through the ring.
struct RoundSchedule {
    uint32_t body_segs;         // H of the whole row: the permutation works modulo max(H, 1)
    uint32_t tail_segs;         // T: 8 for a long row, the row's segments for a short one, or 0
    uint32_t tail_len;          // real elements of the tail chunk
    uint32_t rounds;            // ceil((512 T + 512 share_count) / B)
    uint32_t sample_rounds;     // min(rounds, sample-area rounds)
    uint32_t streaming_rounds;  // rounds - sample_rounds
    uint32_t seq_segs;          // T + share_count: the positions of the sequence
};

// Copies N values of type T from shared memory at `src` into `dst`: one 16-byte shared load when
// N x sizeof(T) is 16, else one ordinary 4- or 8-byte load.
template <uint32_t N, typename T>
__device__ __forceinline__ void ld_shared(T* dst, const void* src) {
    constexpr uint32_t BYTES = N * sizeof(T);
    static_assert(BYTES == 4 || BYTES == 8 || BYTES == 16, "4-, 8- or 16-byte shared loads");
    if constexpr (BYTES == 16) {
        const auto v = lumvex::ld_shared(src);
        static_assert(sizeof(v) == 16, "a 128-bit shared load");
        memcpy(static_cast<void*>(dst), &v, 16);
    } else if constexpr (BYTES == 8) {
        const uint2 v = *reinterpret_cast<const uint2*>(src);
        memcpy(static_cast<void*>(dst), &v, 8);
    } else {
        const uint32_t v = *reinterpret_cast<const uint32_t*>(src);
        memcpy(static_cast<void*>(dst), &v, 4);
    }
}

// Per-thread position in the TMA ring: stage index and phase bit of the current streaming round,
// and the 32-bit shared window addresses of the stage and of its barrier. After every streaming
// round, waited on or not, the stage advances; on wrap-around the phase flips. The addresses are
// carried from round to round, so the compiler keeps them in registers instead of rebuilding them
// from the shared window base every round.
template <uint32_t TMA_STAGES, uint32_t STAGE_BYTES>
struct RingCursor {
    uint32_t stage = 0;
    uint32_t phase = 0;
    uint32_t stage_addr;
    uint32_t barrier_addr;
    __device__ __forceinline__ RingCursor(uint32_t ring_addr, uint32_t barriers_addr)
        : stage_addr(ring_addr), barrier_addr(barriers_addr) {}
    __device__ __forceinline__ void advance() {
        if (++stage == TMA_STAGES) {
            stage = 0;
            phase ^= 1u;
            stage_addr -= (TMA_STAGES - 1) * STAGE_BYTES;
            barrier_addr -= (TMA_STAGES - 1) * 8u;
        } else {
            stage_addr += STAGE_BYTES;
            barrier_addr += 8u;
        }
    }
};

template <typename Config>
struct TmaRingMethods {
    using RingValueT = typename Config::ValueT;
    using TmaParams = TopkTmaParams;
    using Plan = SharedMemoryPlan<Config>;
    using Seg = SegmentMethods<Config>;

    static constexpr uint32_t NUM_PRODUCERS = 4;
    // Elements per 128-byte line (E) and bytes of one segment box.
    static constexpr uint32_t LINE_ELEMS = 128 / sizeof(RingValueT);
    static constexpr uint32_t BOX_BYTES = SEG_SIZE * sizeof(RingValueT);
    static constexpr uint32_t SLOTS_PER_ROUND = Config::B / SEG_SIZE;
    static constexpr uint32_t SLOTS_PER_PRODUCER = SLOTS_PER_ROUND / NUM_PRODUCERS;
    static constexpr uint32_t NUM_SAMPLE_ROUNDS = Plan::NUM_SAMPLE_ROUNDS;
    // Elements per 16-byte vector.
    static constexpr uint32_t VEC_ELEMS = 16 / sizeof(RingValueT);

    static_assert(SLOTS_PER_ROUND % NUM_PRODUCERS == 0, "slots split evenly over the producers");
    static_assert(SLOTS_PER_ROUND == Config::NUM_THREADS / 32, "one segment slot per warp");

    using Barrier = cutlass::arch::ClusterTransactionBarrier;
    using Cursor = RingCursor<Config::TMA_STAGES, uint32_t(sizeof(RingValueT) * Config::B)>;

    // The cursor of the first streaming round: stage 0, phase 0.
    static __device__ __forceinline__ Cursor first_streaming_round(Plan& plan) {
        static_assert(sizeof(Plan::tma_ring[0]) == sizeof(RingValueT) * Config::B,
                      "the cursor steps by one ring stage");
        return Cursor(cute::cast_smem_ptr_to_uint(plan.ring_stage(0)),
                      cute::cast_smem_ptr_to_uint(&plan.ring_barriers[0]));
    }

    // The schedule of a block that reads a tail chunk of `tail_chunk_size` positions (a multiple
    // of 512, 0 without one) holding `tail_len` real elements, then `share_count` of the row's
    // `body_segs` body segments.
    static __host__ __device__ __forceinline__ RoundSchedule schedule_rounds(
        uint32_t tail_chunk_size, uint32_t tail_len, uint32_t body_segs, uint32_t share_count) {
        RoundSchedule s;
        s.body_segs = body_segs;
        s.tail_segs = tail_chunk_size / SEG_SIZE;
        s.tail_len = tail_len;
        s.rounds = (tail_chunk_size + SEG_SIZE * share_count + Config::B - 1) / Config::B;
        s.sample_rounds = s.rounds < NUM_SAMPLE_ROUNDS ? s.rounds : NUM_SAMPLE_ROUNDS;
        s.streaming_rounds = s.rounds - s.sample_rounds;
        s.seq_segs = s.tail_segs + share_count;
        return s;
    }
    // The schedule of a block that reads the whole row.
    static __host__ __device__ __forceinline__ RoundSchedule
    schedule_rounds(const RowSplit& split) {
        return schedule_rounds(split.tail_chunk_size, split.tail_len, split.body_segs,
                               split.body_segs);
    }

    // The TMA copy of segment `seg` of `row` into slot `slot` of a round's destination `dst`,
    // completing BOX_BYTES on `bar`. Box coordinates { 0, seg x 512 / E, row }.
    static __device__ __forceinline__ void load_box(const TmaParams& tma, RingValueT* dst,
                                                    uint32_t slot, uint32_t seg, uint32_t row,
                                                    uint64_t* bar) {
        cute::SM90_TMA_LOAD_3D::copy(&tma.tensor_map, bar, TMA_CACHE_HINT_EVICT_FIRST,
                                     dst + slot * SEG_SIZE, 0,
                                     int32_t(seg * (SEG_SIZE / LINE_ELEMS)), int32_t(row));
    }

    // Issues producer `warp`'s boxes of round `round` (sequence positions round x S + j for its
    // slots j = warp, warp + 4, ...) into `dst`, arriving once on `bar`. Called by all 32 lanes of
    // every warp together; returns at once in warps 4 and up. The lanes of a producer warp walk the
    // same segments (the walk's state is the same in every lane), so the box coordinates are
    // warp-uniform and the copies take them from uniform registers; the elected lane arrives and
    // issues the boxes.
    //
    // HAS_TAIL: the round may hold tail-chunk positions (p < T, segment H + p, issued only while
    //   p < ceil(tail_len / 512); the rest is left to the filler). Without it every slot is a body
    //   position.
    // TAIL_ONLY: the row has no body segments (a short row, read whole): positions at or beyond T
    //   lie past the row and are not loaded at all.
    // Body positions take the producer's permutation state as segment and then advance it by
    // `producer_step` modulo `n`. Without CLIP they are always issued, also past the end of the
    // block's sequence (a single-CTA row fills its rounds exactly). With CLIP only positions below
    // `seq_segs`, the length of the block's sequence, are issued: a cluster block's last round may
    // be partial, and the positions past its share belong to other blocks.
    template <bool HAS_TAIL, bool TAIL_ONLY, bool CLIP = false>
    static __device__ __forceinline__ void issue_tma_loads_for_round(
        const TmaParams& tma, RingValueT* dst, uint64_t* bar, uint32_t row, uint32_t warp,
        uint32_t round, uint32_t body_segs, uint32_t tail_segs, uint32_t tail_len,
        uint32_t& perm_state, uint32_t producer_step, uint32_t n, uint32_t seq_segs = 0) {
        static_assert(HAS_TAIL || !TAIL_ONLY, "a tail-only round holds tail positions");
        if (warp >= NUM_PRODUCERS) return;
        const uint32_t first = round * SLOTS_PER_ROUND;
        const uint32_t tail_boxes = (tail_len + (SEG_SIZE - 1)) >> SEG_SHIFT;
        // The segment of each of the producer's slots, and whether its box is loaded.
        uint32_t seg[SLOTS_PER_PRODUCER];
        bool load[SLOTS_PER_PRODUCER];
        uint32_t boxes = 0;
#pragma unroll
        for (uint32_t k = 0; k < SLOTS_PER_PRODUCER; ++k) {
            const uint32_t slot = warp + k * NUM_PRODUCERS;
            const uint32_t p = first + slot;
            load[k] = false;
            seg[k] = 0;
            if (HAS_TAIL && p < tail_segs) {
                load[k] = p < tail_boxes;
                seg[k] = body_segs + p;
            } else if (!TAIL_ONLY && (!CLIP || p < seq_segs)) {
                load[k] = true;
                seg[k] = perm_state;
                Seg::advance_perm_state(perm_state, producer_step, n);
            }
            boxes += load[k] ? 1u : 0u;
        }
        if (cute::elect_one_sync()) {
            Barrier::arrive_and_expect_tx(bar, boxes * BOX_BYTES);
#pragma unroll
            for (uint32_t k = 0; k < SLOTS_PER_PRODUCER; ++k) {
                if (load[k]) load_box(tma, dst, warp + k * NUM_PRODUCERS, seg[k], row, bar);
            }
        }
    }

    // Sample round r of the schedule `rs` (r below its sample rounds): into the sample area, on
    // sample barrier r. A row without body segments holds tail positions only; a round starting
    // inside the tail chunk holds tail positions and maybe body positions; later rounds hold body
    // positions only. Picks the instance of issue_tma_loads_for_round accordingly. With CLIP
    // (a cluster block) no box past the schedule's sequence is issued.
    template <bool CLIP = false>
    static __device__ __forceinline__ void issue_sample_round(Plan& plan, const TmaParams& tma,
                                                              uint32_t row, uint32_t warp,
                                                              uint32_t r, const RoundSchedule& rs,
                                                              uint32_t& perm_state,
                                                              uint32_t producer_step, uint32_t n) {
        RingValueT* dst = plan.sample_round_area(r);
        uint64_t* bar = &plan.sample_barriers[r];
        if (rs.body_segs == 0) {
            issue_tma_loads_for_round<true, true, CLIP>(tma, dst, bar, row, warp, r, 0,
                                                        rs.tail_segs, rs.tail_len, perm_state,
                                                        producer_step, n, rs.seq_segs);
        } else if (r * SLOTS_PER_ROUND < rs.tail_segs) {
            issue_tma_loads_for_round<true, false, CLIP>(tma, dst, bar, row, warp, r, rs.body_segs,
                                                         rs.tail_segs, rs.tail_len, perm_state,
                                                         producer_step, n, rs.seq_segs);
        } else {
            issue_tma_loads_for_round<false, false, CLIP>(tma, dst, bar, row, warp, r, rs.body_segs,
                                                          rs.tail_segs, rs.tail_len, perm_state,
                                                          producer_step, n, rs.seq_segs);
        }
    }

    // Streaming round i of the schedule `rs` (round sample_rounds + i) into ring stage
    // i mod TMA_STAGES; nothing when the schedule has no such round. Streaming rounds hold body
    // positions only: they exist only when the sample rounds fill the sample area, which holds
    // every tail position. With CLIP (a cluster block) no box past the schedule's sequence is
    // issued: the last round of a cluster block's share may be partial.
    template <bool CLIP = false>
    static __device__ __forceinline__ void issue_streaming_round(
        Plan& plan, const TmaParams& tma, uint32_t row, uint32_t warp, uint32_t i,
        const RoundSchedule& rs, uint32_t& perm_state, uint32_t producer_step, uint32_t n) {
        if (i >= rs.streaming_rounds) return;
        const uint32_t s = i % Config::TMA_STAGES;
        issue_tma_loads_for_round<false, false, CLIP>(
            tma, plan.ring_stage(s), &plan.ring_barriers[s], row, warp, rs.sample_rounds + i,
            rs.body_segs, rs.tail_segs, rs.tail_len, perm_state, producer_step, n, rs.seq_segs);
    }

    // Waits until the phase of parity `phase` of the round barrier `bar` has completed, with the
    // ring's suspend-time hint. The wait ends with a compiler memory barrier: the ordinary loads
    // and stores of the landed bytes that follow it (slice loads, the filler of the partial
    // segment) stay after it.
    static __device__ __forceinline__ void wait_round(uint64_t* bar, uint32_t phase) {
        lumvex::mbarrier_wait_parity(bar, phase, TMA_WAIT_SUSPEND_HINT_NS);
    }
    // The same wait on the barrier at the 32-bit shared window address `bar_addr`.
    static __device__ __forceinline__ void wait_round(uint32_t bar_addr, uint32_t phase) {
        lumvex::mbarrier_wait_parity(bar_addr, phase, TMA_WAIT_SUSPEND_HINT_NS);
    }

    // Fills the whole tail-chunk segments that were never loaded: positions ceil(tail_len / 512) x
    // 512 to 4095 of the sample area, 16 bytes of filler per store (unswizzled: the segments are
    // uniform). Called by every thread of a block whose sequence holds the tail of a long row,
    // after the sample rounds are issued and before any wait; the caller ends it with a block
    // barrier.
    static __device__ __forceinline__ void fill_padded_tail_segments(RingValueT* sample_area,
                                                                     uint32_t tail_len,
                                                                     uint32_t tid) {
        constexpr uint32_t TAIL_ELEMS = TAIL_SEGMENTS_OF_LONG_ROW * SEG_SIZE;
        __int128 filler;
        if constexpr (sizeof(RingValueT) == 2) {
            const uint64_t half = 0x7FFF7FFF7FFF7FFFull;
            filler = (__int128(half) << 64) | __int128(half);
        } else {
            const uint64_t half = 0x7FFFFFFF7FFFFFFFull;
            filler = (__int128(half) << 64) | __int128(half);
        }
        const uint32_t f = lumvex::ceil(tail_len, uint32_t(SEG_SIZE));
        for (uint32_t p = f + tid * VEC_ELEMS; p < TAIL_ELEMS;
             p += Config::NUM_THREADS * VEC_ELEMS) {
            lumvex::st_shared(sample_area + p, filler);
        }
    }

    // Fills the positions tail_len to ceil(tail_len / 512) x 512 - 1 of the sample area, which hold
    // whatever TMA brought from past the row end, one element per thread and step at its swizzled
    // offset. Run by every thread after the wait of the sample round that holds position tail_len
    // and only when tail_len is not a multiple of 512; the caller follows it with a block barrier.
    static __device__ __forceinline__ void fill_partial_tail_segment(RingValueT* sample_area,
                                                                     uint32_t tail_len,
                                                                     uint32_t tid) {
        const uint32_t end = lumvex::ceil(tail_len, uint32_t(SEG_SIZE));
        for (uint32_t p = tail_len + tid; p < end; p += Config::NUM_THREADS) {
            if constexpr (sizeof(RingValueT) == 2) {
                reinterpret_cast<uint16_t*>(sample_area)[Seg::sw_elem(p)] =
                    uint16_t(FillerBits<RingValueT>::value);
            } else {
                reinterpret_cast<uint32_t*>(sample_area)[Seg::sw_elem(p)] =
                    FillerBits<RingValueT>::value;
            }
        }
    }

    // The calling thread's 16 elements of a streaming round: stage positions 16 tid to 16 tid + 15
    // (elements 16 lane to 16 lane + 15 of the segment in slot `warp`), in ascending position
    // order, as N 16-byte vectors (N = 2 for bfloat16, 4 for float). `dst` receives them in memory
    // order.
    template <uint32_t N>
    static __device__ __forceinline__ void load_swizzled_slice(uint4 (&dst)[N],
                                                               const RingValueT* stage,
                                                               uint32_t tid) {
        load_swizzled_slice<N>(dst, cute::cast_smem_ptr_to_uint(stage), tid);
    }
    // The same slice from the stage at the 32-bit shared window address `stage_addr`: the
    // streaming rounds keep the ring's address in a register across the loop.
    template <uint32_t N>
    static __device__ __forceinline__ void load_swizzled_slice(uint4 (&dst)[N], uint32_t stage_addr,
                                                               uint32_t tid) {
        static_assert(N * VEC_ELEMS == 16, "16 elements in N vectors");
#pragma unroll
        for (uint32_t v = 0; v < N; ++v) {
            const __int128 x = lumvex::ld_shared(
                stage_addr + uint32_t(sizeof(RingValueT)) * Seg::sw_elem(16 * tid + v * (16 / N)));
            memcpy(&dst[v], &x, 16);
        }
    }
};

}  // namespace topk_select_common

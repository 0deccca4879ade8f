// Round loading on the emulated device: which segment lands in which slot of the sample area and of
// the first ring stage, the filler past the row end, the slots that are never loaded, and the bytes
// read. The input row 0 holds each element's segment number, row 1 its position in the segment.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cuda_kernels/common_parts/kernel_base.cuh>
#include <cuda_kernels/utils/config.h>
#include <emudev/control.h>

namespace {

using namespace topk_select_common;

using Cfg256 =
    TopkSelectConfig<__nv_bfloat16, int, false, false, false, 1024, 256, 2, 4096, 4096, 3, 512, 1>;
using Cfg512 =
    TopkSelectConfig<__nv_bfloat16, int, false, false, false, 1024, 512, 1, 8192, 4096, 5, 512, 1>;

constexpr uint16_t UNTOUCHED = 0x1234;
constexpr uint32_t SAMPLE = 16384;

// Dumps, per block (row), the sample area (16384 positions, unswizzled) and the 16 elements of
// every thread of streaming round 0 (B positions) into `out`.
template <typename C>
__global__ void __launch_bounds__(C::NUM_THREADS, 1)
    load_rounds_kernel(const TopkSelectArgs args, const QP_GRID_CONSTANT TopkTmaParams tma,
                       uint16_t* out) {
    QP_DYNAMIC_SMEM(uint8_t, wksp_buf);
    using Base = TopkSelectKernelBase<C>;
    auto& plan = *reinterpret_cast<typename Base::Plan*>(wksp_buf);
    const uint32_t tid = threadIdx.x;
    const uint32_t warp = cutlass::canonical_warp_idx_sync();
    const uint32_t row = blockIdx.x;
    const uint32_t row_len = args.vocab_size;
    __nv_bfloat16* const sample = plan.sample_area();
    uint16_t* const sample_bits = reinterpret_cast<uint16_t*>(sample);
    for (uint32_t p = tid; p < SAMPLE; p += C::NUM_THREADS) sample_bits[p] = UNTOUCHED;
    Base::init_shared_memory(plan, tid);

    const RowSplit s = Base::split_row(row_len);
    const uint32_t n = Base::perm_modulus(s.body_segs);
    const uint32_t a = Base::perm_multiplier(n);
    const uint32_t step = (4 * a) % n;
    const RoundSchedule rs = Base::schedule_rounds(s);
    const uint32_t sample_rounds = rs.sample_rounds;
    const bool streaming = rs.streaming_rounds != 0;
    uint32_t state = Base::get_permuted_seg_idx(warp, n, a);
    for (uint32_t r = 0; r < sample_rounds; ++r) {
        Base::issue_sample_round(plan, tma, row, warp, r, rs, state, step, n);
    }
    Base::issue_streaming_round(plan, tma, row, warp, 0, rs, state, step, n);
    if (s.body_segs != 0) Base::fill_padded_tail_segments(sample, s.tail_len, tid);
    __syncthreads();
    for (uint32_t r = 0; r < sample_rounds; ++r) {
        Base::wait_round(&plan.sample_barriers[r], 0);
        if (s.tail_len % SEG_SIZE != 0 && r == s.tail_len / C::B) {
            Base::fill_partial_tail_segment(sample, s.tail_len, tid);
            __syncthreads();
        }
    }
    uint16_t* const dst = out + uint64_t(row) * (SAMPLE + C::B);
    for (uint32_t p = tid; p < SAMPLE; p += C::NUM_THREADS) {
        dst[p] = p < sample_rounds * C::B ? sample_bits[Base::sw_elem(p)] : sample_bits[p];
    }
    if (streaming) {
        Base::wait_round(&plan.ring_barriers[0], 0);
        uint4 v[2];
        Base::template load_swizzled_slice<2>(v, plan.ring_stage(0), tid);
        memcpy(dst + SAMPLE + 16 * tid, v, 32);
    }
}

struct Loaded {
    std::vector<uint16_t> seg, pos;  // per row: segment number and position of every loaded slot
    uint64_t bytes_read = 0;
};

template <typename C>
Loaded load_row(uint32_t row_len) {
    const uint32_t pitch = (row_len + 511) / 512 * 512 + 512;
    std::vector<uint16_t> input(2 * uint64_t(pitch), 0xFFFF);
    for (uint32_t c = 0; c < row_len; ++c) {
        input[c] = uint16_t(c >> 9);
        input[pitch + c] = uint16_t(c & 511);
    }
    std::vector<uint16_t> out(2 * uint64_t(SAMPLE + C::B), 0);
    TopkSelectArgs args{};
    args.batch_size = 2;
    args.vocab_size = row_len;
    args.topk = 1;
    args.input = input.data();
    args.stride_input_batch = pitch;
    const TopkTmaParams tma = TopkSelectKernelBase<C>::make_topk_tensor_map(args);
    const auto kernel = load_rounds_kernel<C>;
    constexpr uint64_t smem = topk_smem_size<C>();
    EXPECT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, int(smem)),
              cudaSuccess);
    emudev::clear_records();
    QP_CHEVRON(kernel, dim3(2), dim3(C::NUM_THREADS), smem, nullptr)(args, tma, out.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    Loaded l;
    const auto launches = emudev::launches();
    EXPECT_EQ(launches.size(), 1u);
    if (!launches.empty()) l.bytes_read = launches.back().stats.global_bytes_read;
    l.seg.assign(out.begin(), out.begin() + SAMPLE + C::B);
    l.pos.assign(out.begin() + SAMPLE + C::B, out.end());
    return l;
}

// The segment held by slot `slot` of the sample area (or UNTOUCHED / the filler), checked element
// by element: every position of the slot holds that segment and its own position.
void expect_slot(const Loaded& l, uint32_t base, uint32_t slot, uint32_t seg, uint32_t real = 512) {
    for (uint32_t i = 0; i < 512; ++i) {
        const uint32_t p = base + slot * 512 + i;
        if (i < real) {
            ASSERT_EQ(l.seg[p], seg) << "slot " << slot << " element " << i;
            ASSERT_EQ(l.pos[p], i) << "slot " << slot << " element " << i;
        } else {
            ASSERT_EQ(l.seg[p], seg == UNTOUCHED ? UNTOUCHED : 0x7FFF) << "slot " << slot;
            ASSERT_EQ(l.pos[p], seg == UNTOUCHED ? UNTOUCHED : 0x7FFF) << "slot " << slot;
        }
    }
}

constexpr uint32_t FILLER_SLOT = 0xFFFFu;

void expect_filler_slot(const Loaded& l, uint32_t slot) {
    for (uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(l.seg[slot * 512 + i], 0x7FFF) << "slot " << slot;
        ASSERT_EQ(l.pos[slot * 512 + i], 0x7FFF) << "slot " << slot;
    }
}

TEST(RoundLoading, RowOf100000With4096ElementRounds) {
    const Loaded l = load_row<Cfg256>(100000);
    // Tail chunk: segments 192 to 195 (195 up to position 159), 196 to 199 filler.
    for (uint32_t j = 0; j < 3; ++j) expect_slot(l, 0, j, 192 + j);
    expect_slot(l, 0, 3, 195, 160);
    for (uint32_t j = 4; j < 8; ++j) expect_filler_slot(l, j);
    // Body: permutation positions 0 to 23.
    const uint32_t body[24] = {102, 91,  80,  69,  58,  47,  36, 25, 14, 3,  184, 173,
                               162, 151, 140, 129, 118, 107, 96, 85, 74, 63, 52,  41};
    for (uint32_t j = 0; j < 24; ++j) {
        ASSERT_EQ(SegmentMethods<Cfg256>::get_permuted_seg_idx(j, 192, 181), body[j]);
        expect_slot(l, 0, 8 + j, body[j]);
    }
    // Streaming round 0: slot w holds permutation position 24 + w (warp 0: segment 30).
    for (uint32_t w = 0; w < 8; ++w) {
        const uint32_t seg = SegmentMethods<Cfg256>::get_permuted_seg_idx(24 + w, 192, 181);
        if (w == 0) {
            ASSERT_EQ(seg, 30u);
        }
        expect_slot(l, SAMPLE, w, seg);
    }
    // Bytes read per row: 3 whole tail boxes, the 3 lines of segment 195 inside the row's extent
    // (1563 lines), 24 sample body boxes and 8 streaming boxes.
    EXPECT_EQ(l.bytes_read, 2u * ((3 + 24 + 8) * 1024 + 3 * 128));
}

TEST(RoundLoading, ShortRowLoadsOnlyItsSegments) {
    // 600 elements: one round; slots 0 and 1 loaded, positions 600 to 1023 filled, the rest of the
    // round never loaded (positions from 1024 on keep what the block wrote there).
    const Loaded l = load_row<Cfg256>(600);
    expect_slot(l, 0, 0, 0);
    expect_slot(l, 0, 1, 1, 88);
    for (uint32_t p = 1024; p < SAMPLE; ++p) {
        ASSERT_EQ(l.seg[p], UNTOUCHED) << p;
        ASSERT_EQ(l.pos[p], UNTOUCHED) << p;
    }
    // Segment 1 has 2 of its 8 lines inside the row's extent (10 lines).
    EXPECT_EQ(l.bytes_read, 2u * (1024 + 2 * 128));
}

TEST(RoundLoading, ShortRowOfWholeSegmentsWith8192ElementRounds) {
    // 10240 elements = 20 segments: two rounds of 16 slots, slots 20 to 31 never loaded.
    const Loaded l = load_row<Cfg512>(10240);
    for (uint32_t j = 0; j < 20; ++j) expect_slot(l, 0, j, j);
    for (uint32_t p = 20 * 512; p < SAMPLE; ++p) ASSERT_EQ(l.seg[p], UNTOUCHED) << p;
    EXPECT_EQ(l.bytes_read, 2u * 20 * 1024);
}

TEST(RoundLoading, LongRowTailCases) {
    // Tail length 4096 (20480 elements): all 8 tail boxes, no filler.
    {
        const Loaded l = load_row<Cfg512>(20480);
        for (uint32_t j = 0; j < 8; ++j) expect_slot(l, 0, j, 32 + j);
        // B 8192: round 0 holds the tail chunk and permutation positions 0 to 7.
        for (uint32_t j = 0; j < 24; ++j) {
            expect_slot(l, 0, 8 + j, SegmentMethods<Cfg512>::get_permuted_seg_idx(j, 32, 21));
        }
    }
    // Tail length 1 (16385 elements): one tail box, 7 whole filler segments, 511 filler positions.
    {
        const Loaded l = load_row<Cfg256>(16385);
        expect_slot(l, 0, 0, 32, 1);
        for (uint32_t j = 1; j < 8; ++j) expect_filler_slot(l, j);
        for (uint32_t j = 0; j < 8; ++j) {
            expect_slot(l, SAMPLE, j, SegmentMethods<Cfg256>::get_permuted_seg_idx(24 + j, 32, 21));
        }
    }
}

// Initialises a workspace full of garbage and dumps both survivor arrays and both histograms.
template <typename C>
__global__ void __launch_bounds__(C::NUM_THREADS, 1) init_kernel(uint64_t* pairs, uint32_t* hist) {
    QP_DYNAMIC_SMEM(uint8_t, wksp_buf);
    using Base = TopkSelectKernelBase<C>;
    auto& plan = *reinterpret_cast<typename Base::Plan*>(wksp_buf);
    const uint32_t tid = threadIdx.x;
    for (uint32_t i = tid; i < sizeof(plan); i += C::NUM_THREADS) wksp_buf[i] = 0xAB;
    __syncthreads();
    Base::init_shared_memory(plan, tid);
    for (uint32_t i = tid; i < 2 * C::MAX_TOPK; i += C::NUM_THREADS) {
        pairs[i] = plan.survivor_pairs[i / C::MAX_TOPK][i % C::MAX_TOPK];
    }
    for (uint32_t i = tid; i < 2 * HISTOGRAM_WORDS; i += C::NUM_THREADS) {
        hist[i] = plan.histograms[i / HISTOGRAM_WORDS][i % HISTOGRAM_WORDS];
    }
}

template <typename C>
void expect_initialised() {
    std::vector<uint64_t> pairs(2 * C::MAX_TOPK, 0);
    std::vector<uint32_t> hist(2 * HISTOGRAM_WORDS, 1);
    const auto kernel = init_kernel<C>;
    constexpr uint64_t smem = topk_smem_size<C>();
    ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, int(smem)),
              cudaSuccess);
    QP_CHEVRON(kernel, dim3(1), dim3(C::NUM_THREADS), smem, nullptr)(pairs.data(), hist.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint64_t p : pairs) ASSERT_EQ(p, 0x00007FFF00000000ull);
    for (uint32_t h : hist) ASSERT_EQ(h, 0u);
}

TEST(SharedMemoryInit, FillerPairsAndZeroHistogramsWhateverTheWorkspaceHeld) {
    expect_initialised<Cfg256>();
    expect_initialised<Cfg512>();
    expect_initialised<TopkSelectConfig<__nv_bfloat16, long, false, true, true, 4096, 512, 1, 8192,
                                        4096, 3, 512, 1>>();
    expect_initialised<TopkSelectConfig<__nv_bfloat16, int, false, false, false, 512, 256, 2, 4096,
                                        4096, 4, 512, 1>>();
}

}  // namespace

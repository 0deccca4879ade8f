// A whole TMA ring pipeline on the engine, as the top-k kernels run it: four producer warps, each
// through its elected lane, issue the boxes of every round with arrive.expect_tx (tail rounds with
// the copies first), every warp waits on the stage's parity, reads its swizzled slice, counts
// into a shared histogram with atomics, and the block passes a barrier before the stage is
// refilled. The counts are compared with a host oracle under every order policy and with copies
// landing as late as allowed.

#include <cstring>
#include <vector>

#include <emudev/tensor_map.h>

#include "engine_test_util.h"
#include "tensor_map_util.h"

using engine_test::EngineTest;
using engine_test::expect_clean;

namespace {

constexpr uint32_t THREADS = 256;  // 8 warps: one 512-element slot each
constexpr uint32_t ROUND = 4096;
constexpr uint32_t STAGES = 3;
constexpr uint32_t STAGE_BYTES = ROUND * 2;
constexpr uint32_t HIST = STAGES * STAGE_BYTES;
constexpr uint32_t BARS = HIST + 256 * 4;
constexpr uint32_t SMEM = BARS + 8 * STAGES;

struct Args {
    uint32_t rounds;
    uint32_t* hist_out;  // 256 counters per row
};

// Slots of producer w: w and w + 4. Odd rounds use the tail form (copies before the arrival).
void issue(const CUtensorMap* map, uint8_t* s, uint32_t round, uint32_t w) {
    const uint32_t stage = round % STAGES;
    const uint32_t bar = emudev::smem_addr(s + BARS + 8 * stage);
    const bool tail_form = round % 2 == 1;
    if (!tail_form) emudev::mbar_arrive_expect_tx(bar, 2 * 1024);
    for (uint32_t j = w; j < 8; j += 4) {
        const int32_t coords[3] = {0, static_cast<int32_t>((round * 8 + j) * 8),
                                   static_cast<int32_t>(blockIdx.x)};
        emudev::tma_load_tile(map, bar, emudev::smem_addr(s + stage * STAGE_BYTES + j * 1024),
                              coords, 3, 0x12F0000000000000ull);
    }
    if (tail_form) emudev::mbar_arrive_expect_tx(bar, 2 * 1024);
}

__global__ void ring_kernel(const CUtensorMap map, Args a) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    uint32_t* hist = reinterpret_cast<uint32_t*>(s + HIST);
    const uint32_t t = threadIdx.x, w = t / 32;
    hist[t] = 0;
    if (w == 0 && emudev::warp_collective(emudev::WarpOp::Elect, 0, 0xFFFFFFFFu)) {
        for (uint32_t i = 0; i < STAGES; ++i)
            emudev::mbar_init(emudev::smem_addr(s + BARS + 8 * i), 4);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    const bool elected =
        w < 4 && emudev::warp_collective(emudev::WarpOp::Elect, 0, 0xFFFFFFFFu) != 0;
    if (elected) {
        for (uint32_t r = 0; r < STAGES - 1 && r < a.rounds; ++r) issue(&map, s, r, w);
    }
    uint32_t phase = 0, stage = 0;
    for (uint32_t r = 0; r < a.rounds; ++r) {
        if (elected && r + STAGES - 1 < a.rounds) issue(&map, s, r + STAGES - 1, w);
        const uint32_t bar = emudev::smem_addr(s + BARS + 8 * stage);
        while (!emudev::mbar_try_wait_parity(bar, phase, 10000000)) {
        }
        const uint32_t base = emudev::smem_addr(s + stage * STAGE_BYTES);
        const uint32_t e0 = ((16 * t) ^ ((2 * t) & 48)) | ((2 * t) & 8);
        const uint32_t e1 = ((16 * t) ^ ((2 * t) & 48)) | (8 ^ ((2 * t) & 8));
        const __int128 v0 = emudev::ld_shared_b128(base + 2 * e0);
        const __int128 v1 = emudev::ld_shared_b128(base + 2 * e1);
        uint16_t e[16];
        std::memcpy(e, &v0, 16);
        std::memcpy(e + 8, &v1, 16);
        // Elements 16 l .. 16 l + 15 of slot w, in order: weight them by position so that a slice
        // read out of order shows up in the histogram.
        for (uint32_t i = 0; i < 16; ++i) atomicAdd(&hist[(e[i] + i) & 255], 1u);
        __syncthreads();
        if (++stage == STAGES) {
            stage = 0;
            phase ^= 1;
        }
    }
    a.hist_out[blockIdx.x * 256 + t] = hist[t];
}

}  // namespace

TEST_F(EngineTest, RingPipelineUnderEveryPolicy) {
    const uint32_t rounds = 11, rows = 3, row_len = rounds * ROUND;
    std::vector<uint16_t> data(static_cast<size_t>(row_len) * rows);
    uint32_t x = 12345;
    for (auto& v : data) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<uint16_t>(x >> 16);
    }
    std::vector<uint32_t> want(256 * rows, 0);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t i = 0; i < row_len; ++i) {
            ++want[r * 256 + ((data[static_cast<size_t>(r) * row_len + i] + i % 16) & 255)];
        }
    }
    const CUtensorMap map = emudev_test::bf16_row_map(data.data(), row_len, rows, row_len);
    struct Policy {
        emudev::FiberOrder order;
        bool late, timeouts;
        emudev::SmemFill fill;
    };
    const Policy policies[] = {
        {emudev::FiberOrder::InOrder, false, false, emudev::SmemFill::Pattern},
        {emudev::FiberOrder::Reversed, true, false, emudev::SmemFill::Random},
        {emudev::FiberOrder::Random, true, true, emudev::SmemFill::Random},
        {emudev::FiberOrder::Random, false, true, emudev::SmemFill::Zero},
    };
    for (const Policy& p : policies) {
        emudev::ExecutionControl ctl;
        ctl.order = p.order;
        ctl.late_copies = p.late;
        ctl.try_wait_timeouts = p.timeouts;
        ctl.smem_fill = p.fill;
        ctl.seed = 99;
        emudev::set_execution_control(ctl);
        std::vector<uint32_t> got(256 * rows, 0);
        const Args a{rounds, got.data()};
        const auto stats = ENGINE_RUN(ring_kernel, dim3(rows), dim3(THREADS), SMEM, map, a);
        expect_clean(stats);
        EXPECT_EQ(stats.global_bytes_read, static_cast<uint64_t>(row_len) * rows * 2)
            << "every element is read exactly once";
        EXPECT_EQ(got, want) << "order " << static_cast<int>(p.order) << " late " << p.late;
    }
}

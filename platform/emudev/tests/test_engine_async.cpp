// mbarriers, TMA tiled loads, asynchronous remote stores and the cluster barrier of the engine.

#include <cstring>
#include <vector>

#include <emudev/tensor_map.h>

#include "engine_test_util.h"
#include "tensor_map_util.h"

using engine_test::EngineTest;
using engine_test::expect_clean;
using engine_test::expect_fault;

namespace {

// --- mbarrier semantics, one thread driving a barrier step by step -------------------------------

enum Op : int { END = 0, ARRIVE, ARRIVE_TX, EXPECT_TX, COMPLETE_TX };
struct Step {
    int op;
    uint32_t arg;
};
struct Script {
    uint32_t count;
    Step steps[8];
};

// After every step, records the parity of the number of completed phases: test_wait on parity 0
// is true exactly when an odd number of phases has completed (phase 0 done, phase 1 not yet).
__global__ void mbar_script_kernel(Script s, int* phases) {
    const uint32_t bar = emudev::smem_addr(emudev::dynamic_smem());
    emudev::mbar_init(bar, s.count);
    for (int i = 0; i < 8 && s.steps[i].op != END; ++i) {
        const Step st = s.steps[i];
        switch (st.op) {
            case ARRIVE:
                emudev::mbar_arrive(bar, st.arg);
                break;
            case ARRIVE_TX:
                emudev::mbar_arrive_expect_tx(bar, st.arg);
                break;
            case EXPECT_TX:
                emudev::mbar_expect_tx(bar, st.arg);
                break;
            case COMPLETE_TX:
                emudev::mbar_complete_tx(bar, st.arg);
                break;
        }
        phases[i] = emudev::mbar_test_wait_parity(bar, 0) ? 1 : 0;
    }
}

struct ScriptCase {
    const char* name;
    Script script;
    std::vector<int> phases;
};

}  // namespace

TEST_F(EngineTest, MbarrierPhaseCompletesOnlyWhenArrivalsAndTransactionsAreBothDone) {
    const ScriptCase cases[] = {
        {"two arrivals", {2, {{ARRIVE, 1}, {ARRIVE, 1}}}, {0, 1}},
        {"arrive with count", {3, {{ARRIVE, 2}, {ARRIVE, 1}}}, {0, 1}},
        {"expect then bytes",
         {1, {{ARRIVE_TX, 128}, {COMPLETE_TX, 64}, {COMPLETE_TX, 64}}},
         {0, 0, 1}},
        {"copy completes before its expectation",
         {1, {{COMPLETE_TX, 1024}, {ARRIVE_TX, 1024}}},
         {0, 1}},
        {"negative count does not complete with arrivals done",
         {2, {{COMPLETE_TX, 64}, {ARRIVE, 1}, {ARRIVE, 1}, {EXPECT_TX, 64}}},
         {0, 0, 0, 0}},
        {"separate expect_tx", {1, {{EXPECT_TX, 32}, {ARRIVE, 1}, {COMPLETE_TX, 32}}}, {0, 0, 1}},
        {"zero-byte arrival",
         {4, {{ARRIVE_TX, 0}, {ARRIVE_TX, 0}, {ARRIVE_TX, 0}, {ARRIVE_TX, 0}}},
         {0, 0, 0, 1}},
        {"second phase",
         {1, {{ARRIVE_TX, 16}, {COMPLETE_TX, 16}, {COMPLETE_TX, 8}, {ARRIVE_TX, 8}}},
         {0, 1, 1, 0}},
    };
    for (const ScriptCase& c : cases) {
        std::vector<int> phases(8, -1);
        expect_clean(ENGINE_RUN(mbar_script_kernel, dim3(1), dim3(1), 64, c.script, phases.data()));
        phases.resize(c.phases.size());
        EXPECT_EQ(phases, c.phases) << c.name;
    }
}

TEST_F(EngineTest, MbarrierCountErrors) {
    const Script overflow{1, {{EXPECT_TX, (1u << 20) - 1}, {EXPECT_TX, 1}}};
    std::vector<int> phases(8, -1);
    expect_fault(ENGINE_RUN(mbar_script_kernel, dim3(1), dim3(1), 64, overflow, phases.data()),
                 {"mbar_script_kernel", "mbarrier.expect_tx", "transaction count", "range"});
    const Script underflow{1, {{COMPLETE_TX, 1u << 20}}};
    expect_fault(ENGINE_RUN(mbar_script_kernel, dim3(1), dim3(1), 64, underflow, phases.data()),
                 {"mbarrier.complete_tx", "transaction count"});
    const Script too_many{2, {{COMPLETE_TX, 8}, {ARRIVE, 2}, {ARRIVE, 1}}};
    expect_fault(ENGINE_RUN(mbar_script_kernel, dim3(1), dim3(1), 64, too_many, phases.data()),
                 {"mbarrier.arrive", "1 arrivals", "0 pending arrivals"});
}

namespace {

// Producers 0 and 1 publish a value per phase; every thread waits on the phase's parity and
// reads it. Threads that never arrive still wait.
__global__ void parity_phases_kernel(unsigned* out) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    unsigned* data = reinterpret_cast<unsigned*>(s + 64);
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 2);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    for (unsigned phase = 0; phase < 5; ++phase) {
        if (threadIdx.x < 2) {
            data[threadIdx.x] = phase * 10 + threadIdx.x;
            emudev::mbar_arrive(bar);
        }
        emudev::mbar_wait_parity(bar, phase % 2);
        out[phase * blockDim.x + threadIdx.x] = data[0] + data[1];
        __syncthreads();  // nobody writes the next phase's data before everyone read this one
    }
}

__global__ void never_completes_kernel() {
    const uint32_t bar = emudev::smem_addr(emudev::dynamic_smem());
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 4);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    if (threadIdx.x < 3) emudev::mbar_arrive(bar);  // one producer is missing
    emudev::mbar_wait_parity(bar, 0);
}

}  // namespace

TEST_F(EngineTest, ParityWaitsAcrossPhases) {
    for (bool timeouts : {false, true}) {
        emudev::ExecutionControl ctl;
        ctl.order = emudev::FiberOrder::Random;
        ctl.try_wait_timeouts = timeouts;
        emudev::set_execution_control(ctl);
        std::vector<unsigned> out(5 * 64, 0);
        expect_clean(ENGINE_RUN(parity_phases_kernel, dim3(1), dim3(64), 128, out.data()));
        for (unsigned phase = 0; phase < 5; ++phase) {
            for (unsigned t = 0; t < 64; ++t) ASSERT_EQ(out[phase * 64 + t], phase * 20 + 1);
        }
    }
}

TEST_F(EngineTest, PhaseThatCanNeverCompleteIsReportedAsDeadlock) {
    expect_fault(ENGINE_RUN(never_completes_kernel, dim3(1), dim3(64), 64),
                 {"never_completes_kernel", "deadlock", "mbarrier.try_wait.parity",
                  "phase parity 0", "1 pending arrivals"});
}

// --- TMA tiled loads ----------------------------------------------------------------------------

namespace {

// A bf16 row-major tensor of `rows` rows of `row_len` elements, seen as the 3-D map of the input
// rows: dimension 0 = 64 elements (128 bytes), dimension 1 = row_len / 64, dimension 2 = rows; a
// box of {64, 8, 1} = one 512-element segment of 1024 bytes.

using emudev_test::bf16_row_map;

struct TmaArgs {
    int32_t seg[2];  // segments loaded into slots 0 and 1
    int32_t row;
    uint32_t dst_offset;  // of slot 0 from the start of dynamic shared memory
    bool wait;
};

// One elected lane of warp 0 loads two segments into consecutive 1024-byte slots; everyone waits
// and thread 0 copies the 1024 staged elements out.
__global__ void tma_kernel(const CUtensorMap map, TmaArgs a, uint16_t* out) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    uint8_t* dst = s + a.dst_offset;
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    if (threadIdx.x < 32 && emudev::warp_collective(emudev::WarpOp::Elect, 0, 0xFFFFFFFFu)) {
        // The tail form: copies first, then the arrival with their bytes.
        for (int j = 0; j < 2; ++j) {
            const int32_t coords[3] = {0, a.seg[j] * 8, a.row};
            emudev::tma_load_tile(&map, bar, emudev::smem_addr(dst + j * 1024), coords, 3,
                                  0x12F0000000000000ull);
        }
        emudev::mbar_arrive_expect_tx(bar, 2048);
    }
    if (a.wait) emudev::mbar_wait_parity(bar, 0);
    if (threadIdx.x == 0) std::memcpy(out, dst, 2048);
    if (!a.wait) emudev::mbar_wait_parity(bar, 0);
}

uint32_t sw_elem(uint32_t p) {
    return p ^ ((p >> 3) & 56);
}

}  // namespace

TEST_F(EngineTest, TmaBoxLandsSwizzledAsTheReadersExpect) {
    EXPECT_EQ(sw_elem(64), 72u);
    EXPECT_EQ(sw_elem(960), 1016u);
    const uint32_t row_len = 4096, rows = 3;
    std::vector<uint16_t> in(row_len * rows);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i * 7 + 1);
    const CUtensorMap map = bf16_row_map(in.data(), row_len, rows, row_len);
    for (bool late : {false, true}) {
        emudev::ExecutionControl ctl;
        ctl.late_copies = late;
        emudev::set_execution_control(ctl);
        std::vector<uint16_t> out(1024, 0);
        const TmaArgs a{{5, 2}, 1, 1024, true};
        const auto stats = ENGINE_RUN(tma_kernel, dim3(1), dim3(64), 4096, map, a, out.data());
        expect_clean(stats);
        EXPECT_EQ(stats.global_bytes_read, 2048u);
        for (uint32_t p = 0; p < 1024; ++p) {
            const uint32_t seg = p < 512 ? 5 : 2;
            const uint16_t want = in[1 * row_len + seg * 512 + p % 512];
            ASSERT_EQ(out[sw_elem(p)], want) << "position " << p << (late ? " (late)" : "");
        }
    }
}

TEST_F(EngineTest, TmaZeroFillsOutsideTheExtentAndCreditsTheWholeBox) {
    // The map's extent ends 128 elements into segment 3; segment 4 lies wholly outside.
    const uint32_t row_len = 4096;
    std::vector<uint16_t> in(row_len, 0x1234);
    const CUtensorMap map = bf16_row_map(in.data(), row_len, 1, 3 * 512 + 128);
    std::vector<uint16_t> out(1024, 0xFFFF);
    const TmaArgs a{{3, 4}, 0, 1024, true};
    const auto stats = ENGINE_RUN(tma_kernel, dim3(1), dim3(32), 4096, map, a, out.data());
    expect_clean(stats);  // the barrier expected and got the full 2048 bytes
    EXPECT_EQ(stats.global_bytes_read, 128u * 2);
    for (uint32_t p = 0; p < 1024; ++p) {
        ASSERT_EQ(out[sw_elem(p)], p < 128 ? 0x1234 : 0) << p;
    }
}

TEST_F(EngineTest, LateLandingExposesAReaderThatDoesNotWait) {
    std::vector<uint16_t> in(4096, 0x4242);
    const CUtensorMap map = bf16_row_map(in.data(), 4096, 1, 4096);
    emudev::ExecutionControl ctl;
    ctl.late_copies = true;
    ctl.smem_fill = emudev::SmemFill::Zero;
    emudev::set_execution_control(ctl);
    std::vector<uint16_t> out(1024, 0xFFFF);
    const TmaArgs a{{0, 1}, 0, 1024, false};
    expect_clean(ENGINE_RUN(tma_kernel, dim3(1), dim3(32), 4096, map, a, out.data()));
    EXPECT_EQ(out[0], 0) << "the copy had not landed when thread 0 read without waiting";
}

TEST_F(EngineTest, TmaDestinationMisalignedForTheSwizzleIsAFault) {
    std::vector<uint16_t> in(4096, 1);
    const CUtensorMap map = bf16_row_map(in.data(), 4096, 1, 4096);
    std::vector<uint16_t> out(1024);
    const TmaArgs a{{0, 1}, 0, 1024 + 64, true};
    expect_fault(ENGINE_RUN(tma_kernel, dim3(1), dim3(32), 8192, map, a, out.data()),
                 {"tma_kernel", "cp.async.bulk.tensor", "not 128-byte aligned", "swizzle"},
                 cudaErrorMisalignedAddress);
    // Without a swizzle 16 bytes suffice.
    const CUtensorMap plain = bf16_row_map(in.data(), 4096, 1, 4096, CU_TENSOR_MAP_SWIZZLE_NONE);
    const TmaArgs b{{0, 1}, 0, 1024 + 16, true};
    expect_clean(ENGINE_RUN(tma_kernel, dim3(1), dim3(32), 8192, plain, b, out.data()));
}

TEST_F(EngineTest, TmaBoxOutsideSharedMemoryIsAFault) {
    std::vector<uint16_t> in(4096, 1);
    const CUtensorMap map = bf16_row_map(in.data(), 4096, 1, 4096);
    std::vector<uint16_t> out(1024);
    const TmaArgs a{{0, 1}, 0, 3072, true};  // the second box would end at 4096 + 1024
    expect_fault(ENGINE_RUN(tma_kernel, dim3(1), dim3(32), 4096, map, a, out.data()),
                 {"cp.async.bulk.tensor", "outside"}, cudaErrorIllegalAddress);
}

namespace {
__global__ void unfenced_kernel(const CUtensorMap map) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    emudev::mbar_init(bar, 1);  // no fence before the copy
    const int32_t coords[3] = {0, 0, 0};
    emudev::tma_load_tile(&map, bar, bar + 1024, coords, 3);
}
}  // namespace

namespace {
// Block 1 loads into block 0's shared memory but names its own barrier.
__global__ void tma_cross_block_kernel(const CUtensorMap map) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (emudev::cluster_rank() == 1 && threadIdx.x == 0) {
        const int32_t coords[3] = {0, 0, 0};
        emudev::tma_load_tile(&map, bar, emudev::smem_map_rank(bar + 1024, 0), coords, 3);
    }
}
}  // namespace

TEST_F(EngineTest, TmaBarrierInAnotherBlockThanTheDestinationIsAFault) {
    std::vector<uint16_t> in(4096, 1);
    const CUtensorMap map = bf16_row_map(in.data(), 4096, 1, 4096);
    expect_fault(ENGINE_RUN_CLUSTER(tma_cross_block_kernel, dim3(2), dim3(32), 4096, dim3(2), map),
                 {"block (1, 0, 0)", "cp.async.bulk.tensor", "different blocks"});
}

TEST_F(EngineTest, CopyOnAnUnfencedBarrierIsAFault) {
    std::vector<uint16_t> in(4096, 1);
    const CUtensorMap map = bf16_row_map(in.data(), 4096, 1, 4096);
    expect_fault(ENGINE_RUN(unfenced_kernel, dim3(1), dim3(1), 4096, map),
                 {"cp.async.bulk.tensor", "without a following fence"});
}

// --- clusters
// -------------------------------------------------------------------------------------

namespace {

// Every block inits its receive barrier (count 1) at the same offset; after the cluster barrier
// block 0 arms it with the bytes of the other blocks; blocks 1 to n-1 store 16 bytes each into
// block 0 (barrier mapped like the data) and exit at once.
__global__ void exchange_kernel(unsigned* out, int map_barrier) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    const uint32_t area = bar + 1024;
    const uint32_t rank = emudev::cluster_rank(), n = emudev::cluster_size();
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (rank == 0 && threadIdx.x == 0) emudev::mbar_arrive_expect_tx(bar, (n - 1) * 16);
    if (rank != 0) {
        if (threadIdx.x == 0) {
            const unsigned v[4] = {rank, rank * 10, rank * 100, rank * 1000};
            const uint32_t dst = emudev::smem_map_rank(area + 16 * rank, 0);
            const uint32_t mbar = map_barrier ? emudev::smem_map_rank(bar, 0) : bar;
            emudev::st_async(dst, v, 16, mbar);
        }
        return;
    }
    emudev::mbar_wait_parity(bar, 0, emudev::MemScope::Cluster);
    if (threadIdx.x == 0) {
        for (uint32_t r = 1; r < n; ++r) {
            std::memcpy(out + 4 * r, s + 1024 + 16 * r, 16);
        }
    }
}

}  // namespace

TEST_F(EngineTest, RemoteStoresCompleteTheBarrierOfTheDestinationBlock) {
    for (bool late : {false, true}) {
        emudev::ExecutionControl ctl;
        ctl.late_copies = late;
        ctl.order = late ? emudev::FiberOrder::Random : emudev::FiberOrder::InOrder;
        emudev::set_execution_control(ctl);
        const unsigned n = 16;
        std::vector<unsigned> out(4 * n, 0);
        expect_clean(ENGINE_RUN_CLUSTER(exchange_kernel, dim3(2 * n), dim3(64), 2048 + 16 * n,
                                        dim3(n), out.data(), 1));
        for (unsigned r = 1; r < n; ++r) {
            EXPECT_EQ(out[4 * r + 0], r);
            EXPECT_EQ(out[4 * r + 3], r * 1000);
        }
    }
}

TEST_F(EngineTest, RemoteStoreWithBarrierInAnotherBlockIsAFault) {
    std::vector<unsigned> out(16, 0);
    expect_fault(
        ENGINE_RUN_CLUSTER(exchange_kernel, dim3(4), dim3(32), 2048 + 64, dim3(4), out.data(), 0),
        {"exchange_kernel", "st.async", "same block"});
}

namespace {
__global__ void st_async_no_cluster_kernel() {
    const uint32_t bar = emudev::smem_addr(emudev::dynamic_smem());
    emudev::mbar_init(bar, 1);
    emudev::mbar_fence_init();
    const unsigned v = 1;
    emudev::st_async(bar + 64, &v, 4, bar);
}

// Threads exit before and after arriving; the barrier counts only those that have not exited.
__global__ void cluster_exit_kernel(unsigned* out) {
    const uint32_t rank = emudev::cluster_rank();
    if (rank == 1 && threadIdx.x >= 16) return;  // exits without arriving
    emudev::cluster_arrive();
    if (rank == 2) return;  // arrives, then exits without waiting
    emudev::cluster_wait();
    atomicAdd(out, 1u);
    emudev::cluster_arrive();  // a second phase among the survivors
    emudev::cluster_wait();
    atomicAdd(out + 1, 1u);
}

__global__ void cluster_wait_first_kernel() {
    emudev::cluster_wait();
}
}  // namespace

namespace {
// Block 0 leaves right after the cluster barrier; block 1 then stores into it.
__global__ void store_to_exited_block_kernel() {
    const uint32_t bar = emudev::smem_addr(emudev::dynamic_smem());
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (emudev::cluster_rank() == 0) return;
    __syncthreads();  // in the default order, block 0's threads have run to their end by now
    if (threadIdx.x == 0) {
        const unsigned v[4] = {1, 2, 3, 4};
        emudev::st_async(emudev::smem_map_rank(bar + 64, 0), v, 16, emudev::smem_map_rank(bar, 0));
    }
}
}  // namespace

TEST_F(EngineTest, RemoteStoreIntoAnExitedBlockIsAFault) {
    expect_fault(ENGINE_RUN_CLUSTER(store_to_exited_block_kernel, dim3(2), dim3(32), 1024, dim3(2)),
                 {"block (1, 0, 0)", "st.async", "destination block rank 0 has exited"});
}

namespace {
// Block 0 inits its barrier without the fence; block 1 stores into block 0 after the cluster
// barrier; block 0 fences only then (too late for a store issued before).
__global__ void st_async_unfenced_kernel() {
    const uint32_t bar = emudev::smem_addr(emudev::dynamic_smem());
    const uint32_t rank = emudev::cluster_rank();
    if (rank == 0 && threadIdx.x == 0) emudev::mbar_init(bar, 1);
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (rank == 1 && threadIdx.x == 0) {
        const unsigned v = 7;
        emudev::st_async(emudev::smem_map_rank(bar + 64, 0), &v, 4, emudev::smem_map_rank(bar, 0));
    }
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (rank == 0 && threadIdx.x == 0) {
        emudev::mbar_fence_init();
        emudev::mbar_arrive_expect_tx(bar, 4);
        emudev::mbar_wait_parity(bar, 0);
    }
}
}  // namespace

// The store checks at issue that its barrier's init was fenced, as the TMA load does, whether it
// lands at once or late.
TEST_F(EngineTest, RemoteStoreOnAnUnfencedBarrierIsAFaultAtIssue) {
    for (bool late : {false, true}) {
        emudev::ExecutionControl ctl;
        ctl.late_copies = late;
        emudev::set_execution_control(ctl);
        expect_fault(ENGINE_RUN_CLUSTER(st_async_unfenced_kernel, dim3(2), dim3(32), 1024, dim3(2)),
                     {"block (1, 0, 0)", "st.async", "without a following fence before this copy"});
    }
}

TEST_F(EngineTest, RemoteStoreNeedsAClusterOfSeveralBlocks) {
    expect_fault(ENGINE_RUN(st_async_no_cluster_kernel, dim3(1), dim3(1), 1024),
                 {"st.async", "no cluster of more than one block"});
}

TEST_F(EngineTest, ClusterBarrierCountsThreadsThatHaveNotExited) {
    std::vector<unsigned> out(2, 0);
    expect_clean(
        ENGINE_RUN_CLUSTER(cluster_exit_kernel, dim3(4), dim3(32), 0, dim3(4), out.data()));
    EXPECT_EQ(out[0], 32u + 16u + 32u);
    EXPECT_EQ(out[1], 32u + 16u + 32u);
}

TEST_F(EngineTest, ClusterWaitWithoutArrivalIsAFault) {
    expect_fault(ENGINE_RUN_CLUSTER(cluster_wait_first_kernel, dim3(2), dim3(32), 0, dim3(2)),
                 {"barrier.cluster.wait", "without having arrived"});
}

namespace {
__global__ void cluster_ids_kernel(unsigned* out) {
    if (threadIdx.x != 0) return;
    const unsigned b = blockIdx.x + gridDim.x * blockIdx.y;
    const uint3 ci = emudev::cluster_block_idx();
    out[b * 3 + 0] = emudev::cluster_rank();
    out[b * 3 + 1] = emudev::cluster_size();
    out[b * 3 + 2] = ci.x + 10 * ci.y;
}
}  // namespace

TEST_F(EngineTest, ClusterRanksTileTheGrid) {
    std::vector<unsigned> out(8 * 2 * 3, 0);
    expect_clean(
        ENGINE_RUN_CLUSTER(cluster_ids_kernel, dim3(8, 2), dim3(32), 0, dim3(4, 2), out.data()));
    for (unsigned y = 0; y < 2; ++y) {
        for (unsigned x = 0; x < 8; ++x) {
            const unsigned* o = out.data() + (x + 8 * y) * 3;
            EXPECT_EQ(o[0], (x % 4) + 4 * y);
            EXPECT_EQ(o[1], 8u);
            EXPECT_EQ(o[2], (x % 4) + 10 * y);
        }
    }
}

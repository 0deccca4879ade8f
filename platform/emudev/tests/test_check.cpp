// The shared-memory checker: each fault planted once in a small kernel and reported, the mended
// kernel not reported. The kernels here are instrumented (this file is compiled for the checker
// in every flavour but the AddressSanitizer one, where the tests skip).

#include "engine_test_util.h"

#include <cstring>
#include <vector>

#include <emudev/check.h>
#include <emudev/engine.h>
#include <emudev/tensor_map.h>

namespace {

using engine_test::expect_clean;
using engine_test::expect_fault;

class Check : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        if (!emudev::check_instrumented()) GTEST_SKIP() << "built without the instrumentation";
        // The findings name the threads involved, which depends on the order the threads run in:
        // the tests run in order (those about orders set their own) whatever the environment says.
        emudev::ExecutionControl c = emudev::execution_control();
        c.check = emudev::CheckMode::Fault;
        c.order = emudev::FiberOrder::InOrder;
        emudev::set_execution_control(c);
        emudev::reset_check_counts();
    }
    void set_order(emudev::FiberOrder order) {
        emudev::ExecutionControl c = emudev::execution_control();
        c.order = order;
        emudev::set_execution_control(c);
    }
};

uint32_t* smem_words() {
    return static_cast<uint32_t*>(emudev::dynamic_smem());
}

// Thread 0 writes a word that thread 1 then reads; `form` puts an ordering between them: 0 none,
// 1 __syncthreads, 2 to 4 its OR, AND and count forms, 5 the cluster barrier.
void write_then_read(int form, uint32_t* out) {
    uint32_t* s = smem_words();
    if (threadIdx.x == 0) s[4] = 7;
    switch (form) {
        case 1:
            __syncthreads();
            break;
        case 2:
            out[1] = __syncthreads_or(threadIdx.x == 0);
            break;
        case 3:
            out[1] = __syncthreads_and(threadIdx.x == 0);
            break;
        case 4:
            out[1] = __syncthreads_count(threadIdx.x == 0);
            break;
        case 5:
            emudev::cluster_arrive();
            emudev::cluster_wait();
            break;
        default:
            break;
    }
    if (threadIdx.x == 1) out[0] = s[4];
}
// Thread 1 reads a word that thread 0 then overwrites (run in reversed order).
void read_then_write(int mended, uint32_t* out) {
    uint32_t* s = smem_words();
    s[threadIdx.x + 8] = threadIdx.x;  // written by each thread, read by nobody else
    if (threadIdx.x == 1) s[4] = 1;
    __syncthreads();
    if (threadIdx.x == 1) out[0] = s[4];
    if (mended) __syncthreads();
    if (threadIdx.x == 0) s[4] = 2;
}

TEST_F(Check, MissingBarrierIsReported) {
    uint32_t out[2] = {};
    for (int form = 0; form <= 5; ++form) {
        SCOPED_TRACE(form);
        set_order(emudev::FiberOrder::InOrder);
        // A cluster of two blocks for the cluster barrier.
        auto st = ENGINE_RUN_CLUSTER(write_then_read, dim3(2), dim3(64), 256, dim3(2), form, out);
        if (form != 0) {
            expect_clean(st);
            EXPECT_EQ(out[0], 7u);
        } else {
            expect_fault(st, {"write_then_read", "block (0, 0, 0)", "shared-memory check", "race",
                              "read of 4 bytes at byte offset 0x10", "thread (1, 0, 0)",
                              "write of byte offset 0x10 by thread (0, 0, 0)"});
        }
    }
    for (int mended = 0; mended < 2; ++mended) {
        SCOPED_TRACE(mended);
        set_order(emudev::FiberOrder::Reversed);
        auto st = ENGINE_RUN(read_then_write, dim3(1), dim3(64), 256, mended, out);
        if (mended) {
            expect_clean(st);
        } else {
            expect_fault(st, {"read_then_write", "race", "write of 4 bytes at byte offset 0x10",
                              "thread (0, 0, 0)", "read of byte offset 0x10 by thread (1, 0, 0)"});
        }
    }
}

// A thread writes and exits; the others pass a barrier and read: the exited thread did not pass
// the barrier, so nothing orders its write (the mended thread waits at the barrier first).
void write_and_exit(int mended, uint32_t* out) {
    uint32_t* s = smem_words();
    if (threadIdx.x == 0) {
        s[2] = 9;
        if (!mended) return;
    }
    __syncthreads();
    if (threadIdx.x == 1) out[0] = s[2];
}

TEST_F(Check, WriteOfAnExitedThreadIsNotOrderedByLaterBarriers) {
    uint32_t out[1] = {};
    expect_fault(ENGINE_RUN(write_and_exit, dim3(1), dim3(32), 64, 0, out),
                 {"write_and_exit", "race", "read of 4 bytes at byte offset 0x8",
                  "write of byte offset 0x8 by thread (0, 0, 0)"});
    expect_clean(ENGINE_RUN(write_and_exit, dim3(1), dim3(32), 64, 1, out));
    EXPECT_EQ(out[0], 9u);
}

// A read of a word nobody wrote since the block started.
void uninitialised_read(int mended, uint32_t* out) {
    uint32_t* s = smem_words();
    if (mended) s[threadIdx.x] = threadIdx.x;
    __syncthreads();
    out[threadIdx.x] = s[(threadIdx.x + 1) % 32];
}

TEST_F(Check, UninitialisedReadIsReported) {
    uint32_t out[32] = {};
    auto st = ENGINE_RUN(uninitialised_read, dim3(1), dim3(32), 128, 0, out);
    expect_fault(st, {"uninitialised_read", "never written since the block started",
                      "byte offset 0x4", "thread (0, 0, 0)"});
    expect_clean(ENGINE_RUN(uninitialised_read, dim3(1), dim3(32), 128, 1, out));
    EXPECT_EQ(out[31], 0u);
}

// All lanes store the same word (counted, not reported); with different values, reported.
void same_value_store(int distinct) {
    uint32_t* s = smem_words();
    s[0] = distinct ? threadIdx.x : 5u;
    __syncthreads();
}

TEST_F(Check, SameValueWritesAreCountedDifferentValuesReported) {
    expect_clean(ENGINE_RUN(same_value_store, dim3(1), dim3(32), 64, 0));
    EXPECT_EQ(emudev::check_counts().same_value_writes, 31u);
    auto st = ENGINE_RUN(same_value_store, dim3(1), dim3(32), 64, 1);
    expect_fault(st, {"same_value_store", "write-write race", "byte offset 0x0", "thread (1, 0, 0)",
                      "thread (0, 0, 0)"});
}

// Atomics do not race with each other; a plain read of the counter needs a barrier.
void atomic_counter(int mended, uint32_t* out) {
    uint32_t* s = smem_words();
    if (threadIdx.x == 0) s[0] = 0;
    __syncthreads();
    atomicAdd(&s[0], 1u);
    if (mended) __syncthreads();
    if (threadIdx.x == 0) out[0] = s[0];
}

TEST_F(Check, AtomicsDoNotRaceButAPlainReadAfterThemDoes) {
    uint32_t out[1] = {};
    expect_fault(ENGINE_RUN(atomic_counter, dim3(1), dim3(64), 64, 0, out),
                 {"atomic_counter", "race", "atomic read-modify-write of 4 bytes",
                  "read of byte offset 0x0 by thread (0, 0, 0)"});
    expect_clean(ENGINE_RUN(atomic_counter, dim3(1), dim3(64), 64, 1, out));
    EXPECT_EQ(out[0], 64u);
}

// Ordering through an mbarrier (producer arrives after its write, consumer waits) and through
// __syncwarp.
void mbarrier_handoff(int mended, uint32_t* out) {
    uint32_t* s = smem_words();
    const uint32_t bar = emudev::smem_addr(s + 16);
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    if (threadIdx.x == 32) {
        s[0] = 11;
        emudev::mbar_arrive(bar);
    } else if (threadIdx.x == 0) {
        if (mended) emudev::mbar_wait_parity(bar, 0);
        out[0] = s[0];
    }
    __syncthreads();
}

TEST_F(Check, MbarrierAndSyncwarpOrder) {
    uint32_t out[2] = {};
    set_order(emudev::FiberOrder::Reversed);
    expect_fault(ENGINE_RUN(mbarrier_handoff, dim3(1), dim3(64), 256, 0, out),
                 {"mbarrier_handoff", "race", "thread (0, 0, 0)", "thread (32, 0, 0)"});
    // Lane 1 reads lane 0's word after a __syncwarp.
    void (*k)(int, uint32_t*) = [](int, uint32_t* o) {
        uint32_t* s = smem_words();
        if (threadIdx.x == 0) s[1] = 12;
        __syncwarp();
        if (threadIdx.x == 1) o[1] = s[1];
    };
    expect_clean(ENGINE_RUN(k, dim3(1), dim3(32), 64, 1, out));
    EXPECT_EQ(out[1], 12u);
    expect_clean(ENGINE_RUN(mbarrier_handoff, dim3(1), dim3(64), 256, 1, out));
    EXPECT_EQ(out[0], 11u);
}

// TMA: a stage of 1024 bytes loaded by thread 0, read by every thread.
//   fault 1: a read of the stage before the wait for the completing phase;
//   fault 2: the next copy into the stage while other threads may still read it (the mended
//            kernel puts a barrier between the reads and the copy).
struct alignas(64) Map {
    emudev::TensorMapLayout m;
};

Map bf16_map(const uint16_t* base, uint32_t rows) {
    Map mp;
    std::memset(&mp, 0, sizeof mp);
    emudev::TensorMapLayout& m = mp.m;
    m.magic = emudev::TensorMapLayout::MAGIC;
    m.data_type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
    m.rank = 3;
    m.elem_bytes = 2;
    m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
    m.box_dim_minus1[0] = 63;
    m.box_dim_minus1[1] = 7;
    m.box_dim_minus1[2] = 0;
    for (int d = 0; d < 3; ++d) m.element_stride[d] = 1;
    m.global_address = reinterpret_cast<uint64_t>(base);
    m.global_dim_minus1[0] = 63;
    m.global_dim_minus1[1] = 7;
    m.global_dim_minus1[2] = rows - 1;
    m.global_stride[0] = 128;
    m.global_stride[1] = 1024;
    return mp;
}

enum TmaCase : int { TMA_CLEAN = 0, TMA_EARLY_READ = 1, TMA_REUSE = 2 };

void tma_stage(const Map* map, int which, uint32_t* out) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    uint16_t* stage = reinterpret_cast<uint16_t*>(s + 1024);
    const uint32_t bar = emudev::smem_addr(s);
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    for (uint32_t round = 0; round < 2; ++round) {
        if (threadIdx.x == 0) {
            emudev::mbar_arrive_expect_tx(bar, 1024);
            const int32_t coords[3] = {0, 0, static_cast<int32_t>(round)};
            emudev::tma_load_tile(map, bar, emudev::smem_addr(stage), coords, 3);
        }
        if (!(which == TMA_EARLY_READ && threadIdx.x == 1)) emudev::mbar_wait_parity(bar, round);
        if (threadIdx.x == 0 && round == 0) {
            for (int i = 0; i < 4; ++i) emudev::yield();  // the readers go first
        }
        out[round * 64 + threadIdx.x] = stage[threadIdx.x * 7];
        if (which != TMA_REUSE) __syncthreads();
    }
    __syncthreads();
}

TEST_F(Check, TmaEarlyReadAndStageReuseAreReported) {
    std::vector<uint16_t> input(2 * 512);
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>(i + 1);
    const Map map = bf16_map(input.data(), 2);
    uint32_t out[128] = {};
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late);
        emudev::ExecutionControl c = emudev::execution_control();
        c.late_copies = late;
        c.order = emudev::FiberOrder::Reversed;
        emudev::set_execution_control(c);
        expect_clean(ENGINE_RUN(tma_stage, dim3(1), dim3(64), 2048, &map, int(TMA_CLEAN), out));
        EXPECT_EQ(out[64 + 3], input[512 + 21]);
        c.order = emudev::FiberOrder::InOrder;  // thread 0 issues before thread 1 reads
        emudev::set_execution_control(c);
        expect_fault(ENGINE_RUN(tma_stage, dim3(1), dim3(64), 2048, &map, int(TMA_EARLY_READ), out),
                     {"tma_stage", "asynchronous copy before the thread waited", "thread (1, 0, 0)",
                      "mbarrier at 0x00000400"});
        c.order = emudev::FiberOrder::Reversed;
        emudev::set_execution_control(c);
        expect_fault(ENGINE_RUN(tma_stage, dim3(1), dim3(64), 2048, &map, int(TMA_REUSE), out),
                     {"tma_stage", "cp.async.bulk.tensor issued by thread (0, 0, 0)",
                      "the stage is still in use"});
    }
}

// Remote stores: block 1 stores 16 bytes into block 0, completing block 0's barrier; block 0's
// thread 1 reads them. Only a wait at cluster scope acquires block 1's release: the read is a
// fault before any wait and after a CTA-scope wait (thread 1's own, or thread 0's followed by a
// block barrier), and clean after a cluster-scope wait made either way.
enum RemoteRead {
    READ_BEFORE_WAIT,
    READ_AFTER_CTA_WAIT,
    READ_AFTER_CLUSTER_WAIT,
    READ_AFTER_BARRIER_AFTER_CTA_WAIT,
    READ_AFTER_BARRIER_AFTER_CLUSTER_WAIT,
};
void remote_store(int form, uint32_t* out) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    const uint32_t bar = emudev::smem_addr(s);
    const uint32_t area = bar + 64;
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
    }
    __syncthreads();
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (emudev::cluster_rank() == 1) {
        if (threadIdx.x == 0) {
            const uint32_t v[4] = {1, 2, 3, 4};
            emudev::st_async(emudev::smem_map_rank(area, 0), v, 16, emudev::smem_map_rank(bar, 0));
        }
        return;
    }
    using emudev::MemScope;
    if (threadIdx.x == 0) emudev::mbar_arrive_expect_tx(bar, 16);
    switch (form) {
        case READ_AFTER_CTA_WAIT:
        case READ_AFTER_CLUSTER_WAIT:
            if (threadIdx.x == 1) {
                emudev::mbar_wait_parity(
                    bar, 0, form == READ_AFTER_CTA_WAIT ? MemScope::Cta : MemScope::Cluster);
            }
            break;
        case READ_AFTER_BARRIER_AFTER_CTA_WAIT:
        case READ_AFTER_BARRIER_AFTER_CLUSTER_WAIT:
            if (threadIdx.x == 0) {
                emudev::mbar_wait_parity(
                    bar, 0,
                    form == READ_AFTER_BARRIER_AFTER_CTA_WAIT ? MemScope::Cta : MemScope::Cluster);
            }
            __syncthreads();
            break;
        default:
            break;
    }
    if (threadIdx.x == 1) out[0] = reinterpret_cast<const uint32_t*>(s + 64)[2];
    // The block lives until the store has landed.
    if (threadIdx.x == 0) emudev::mbar_wait_parity(bar, 0, MemScope::Cluster);
}

TEST_F(Check, RemoteStoreReadBeforeItsClusterScopeWaitIsReported) {
    uint32_t out[1] = {};
    set_order(emudev::FiberOrder::Reversed);  // block 1 stores before block 0's thread 1 reads
    expect_fault(
        ENGINE_RUN_CLUSTER(remote_store, dim3(2), dim3(32), 1024, dim3(2), READ_BEFORE_WAIT, out),
        {"remote_store", "block (0, 0, 0)", "asynchronous copy before the thread waited",
         "byte offset 0x48", "thread (1, 0, 0)"});
    for (const int form : {READ_AFTER_CTA_WAIT, READ_AFTER_BARRIER_AFTER_CTA_WAIT}) {
        SCOPED_TRACE(form);
        expect_fault(
            ENGINE_RUN_CLUSTER(remote_store, dim3(2), dim3(32), 1024, dim3(2), form, out),
            {"remote_store", "block (0, 0, 0)", "read of 4 bytes at byte offset 0x48",
             "by thread (1, 0, 0)", "stored asynchronously by thread (0, 0, 0) of block rank 1",
             "wait at CTA scope only", "mbarrier at 0x00000400 (byte offset 0x0)"});
    }
    for (const int form : {READ_AFTER_CLUSTER_WAIT, READ_AFTER_BARRIER_AFTER_CLUSTER_WAIT}) {
        SCOPED_TRACE(form);
        out[0] = 0;
        expect_clean(ENGINE_RUN_CLUSTER(remote_store, dim3(2), dim3(32), 1024, dim3(2), form, out));
        EXPECT_EQ(out[0], 3u);
    }
}

// Stage reuse by a remote store: block 0's thread 1 reads the receive area, then block 1 stores
// into it; the mended kernel (1) passes the cluster barrier between the read and the store. With a
// relaxed arrival (2) the barrier orders execution only: the read is still not ordered before the
// store.
void remote_reuse(int mended, uint32_t* out) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    uint32_t* area = reinterpret_cast<uint32_t*>(s + 64);
    const uint32_t bar = emudev::smem_addr(s);
    const uint32_t rank = emudev::cluster_rank();
    if (threadIdx.x == 0) {
        emudev::mbar_init(bar, 1);
        emudev::mbar_fence_init();
        for (int i = 0; i < 4; ++i) area[i] = 0;
    }
    __syncthreads();
    emudev::cluster_arrive();
    emudev::cluster_wait();
    if (rank == 0 && threadIdx.x == 1) out[0] = area[1];
    if (rank == 0 && threadIdx.x == 0) emudev::mbar_arrive_expect_tx(bar, 16);
    if (mended) {
        emudev::cluster_arrive(mended == 1);
        emudev::cluster_wait();
    }
    if (rank == 1) {
        if (threadIdx.x == 0) {
            const uint32_t v[4] = {5, 6, 7, 8};
            emudev::st_async(emudev::smem_map_rank(emudev::smem_addr(area), 0), v, 16,
                             emudev::smem_map_rank(bar, 0));
        }
        return;
    }
    emudev::mbar_wait_parity(bar, 0, emudev::MemScope::Cluster);
    if (threadIdx.x == 1) out[1] = area[2];
}

TEST_F(Check, RemoteStoreIntoBytesStillReadIsReported) {
    uint32_t out[2] = {};
    expect_fault(
        ENGINE_RUN_CLUSTER(remote_reuse, dim3(2), dim3(32), 1024, dim3(2), 0, out),
        {"remote_reuse", "block (0, 0, 0)", "st.async issued by thread (0, 0, 0) of block rank 1",
         "read of it by thread (1, 0, 0)", "the stage is still in use"});
    expect_clean(ENGINE_RUN_CLUSTER(remote_reuse, dim3(2), dim3(32), 1024, dim3(2), 1, out));
    EXPECT_EQ(out[1], 7u);
    expect_fault(
        ENGINE_RUN_CLUSTER(remote_reuse, dim3(2), dim3(32), 1024, dim3(2), 2, out),
        {"remote_reuse", "block (0, 0, 0)", "st.async issued by thread (0, 0, 0) of block rank 1",
         "read of it by thread (1, 0, 0)", "the stage is still in use"});
}

// Count mode: the launch goes on, the findings are counted.
TEST_F(Check, CountModeCountsAndGoesOn) {
    emudev::ExecutionControl c = emudev::execution_control();
    c.check = emudev::CheckMode::Count;
    emudev::set_execution_control(c);
    uint32_t out[32] = {};
    expect_clean(ENGINE_RUN(uninitialised_read, dim3(2), dim3(32), 128, 0, out));
    EXPECT_EQ(emudev::check_counts().uninitialised_reads, 64u);
    EXPECT_GT(emudev::check_counts().accesses, 0u);
}

// Off: nothing is checked, even in instrumented code.
TEST_F(Check, OffChecksNothing) {
    emudev::ExecutionControl c = emudev::execution_control();
    c.check = emudev::CheckMode::Off;
    emudev::set_execution_control(c);
    uint32_t out[32] = {};
    expect_clean(ENGINE_RUN(uninitialised_read, dim3(1), dim3(32), 128, 0, out));
    EXPECT_EQ(emudev::check_counts().accesses, 0u);
}

}  // namespace

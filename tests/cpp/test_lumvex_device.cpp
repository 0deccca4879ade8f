// The utility layer's mbarrier parity wait on the emulated device: a wait for a phase that has not
// completed holds the thread until the arrival that completes it and then sees the stores made
// before that arrival; a wait for the parity of the phase before the current one returns at once.
// Run in every fiber order, with try-waits that time out once before they suspend. The scope of
// the wait: only a cluster-scope wait acquires another block's remote stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <lumvex/device/cuda/sm90/intrinsics.h>
#include <lumvex/host/launch.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

#include <emudev/check.h>
#include <emudev/exec_control.h>

namespace {

constexpr uint32_t HINT_NS = 10000000;

// Block of 64 threads: warp 0 writes 32 words, then lane 0 arrives on a one-arrival barrier; every
// thread waits for phase 0 and reads the word of its lane. Before the arrival every thread waits
// for parity 1, the phase before the first, which counts as complete.
__global__ void wait_kernel(uint32_t* out) {
    QP_DYNAMIC_SMEM(uint64_t, smem);
    uint64_t* const bar = smem;
    uint32_t* const words = reinterpret_cast<uint32_t*>(smem + 8);
    const uint32_t tid = threadIdx.x;
    const uint32_t lane = tid & 31u;
    if (tid == 0) {
        cutlass::arch::ClusterBarrier::init(bar, 1);
        cutlass::arch::fence_barrier_init();
    }
    __syncthreads();
    lumvex::mbarrier_wait_parity(bar, 1, HINT_NS);
    if (tid < 32) {
        words[lane] = 1000u * blockIdx.x + lane;
        __syncwarp();
        if (lane == 0) cutlass::arch::ClusterBarrier::arrive(bar);
    }
    lumvex::mbarrier_wait_parity(bar, 0, HINT_NS);
    out[blockIdx.x * 64 + tid] = words[lane];
}

struct WaitCase {
    const char* what;
    emudev::FiberOrder order;
    bool try_wait_timeouts;
};

TEST(LumvexDevice, MbarrierWaitParity) {
    const WaitCase cases[] = {
        {"in order", emudev::FiberOrder::InOrder, false},
        {"reversed", emudev::FiberOrder::Reversed, false},
        {"random, try-waits time out", emudev::FiberOrder::Random, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emudev::ExecutionControl control = emudev::execution_control();
        control.order = c.order;
        control.seed = 5;
        control.try_wait_timeouts = c.try_wait_timeouts;
        emudev::set_execution_control(control);
        std::vector<uint32_t> out(2 * 64, 0);
        QP_CHEVRON(wait_kernel, dim3(2), dim3(64), 8 * 8 + 32 * 4, nullptr)(out.data());
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        emudev::reset_execution_control();
        for (uint32_t b = 0; b < 2; ++b) {
            for (uint32_t t = 0; t < 64; ++t) {
                EXPECT_EQ(out[b * 64 + t], 1000u * b + t % 32) << "block " << b << " thread " << t;
            }
        }
    }
}

// Cluster of 2 blocks of 32 threads: block 1 sends 16 words into block 0 with st.async on block
// 0's barrier; every thread of block 0 waits for the phase at scope SCOPE and reads word `lane %
// 16`.
template <lumvex::WaitScope SCOPE>
__global__ void remote_wait_kernel(uint32_t* out) {
    QP_DYNAMIC_SMEM(uint64_t, smem);
    uint64_t* const bar = smem;
    uint32_t* const words = reinterpret_cast<uint32_t*>(smem + 2);  // 16-byte aligned
    const uint32_t rank = cute::block_rank_in_cluster();
    const uint32_t tid = threadIdx.x;
    if (tid == 0) {
        cutlass::arch::ClusterTransactionBarrier::init(bar, 1);
        cutlass::arch::fence_barrier_init();
    }
    lumvex::barrier_cluster_arrive_release();
    lumvex::barrier_cluster_wait_acquire();
    if (rank == 1) {
        if (tid < 4) {
            const uint4 v = make_uint4(4 * tid + 100, 4 * tid + 101, 4 * tid + 102, 4 * tid + 103);
            const uint32_t dst =
                cute::set_block_rank(cute::cast_smem_ptr_to_uint(words + 4 * tid), 0);
            lumvex::st_async(dst, v, cute::cast_smem_ptr_to_uint(bar));
        }
        return;
    }
    if (tid == 0) cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(bar, 64);
    lumvex::mbarrier_wait_parity<SCOPE>(bar, 0, HINT_NS);
    out[tid] = words[tid % 16];
}

// The kernel's device fault, if any.
template <lumvex::WaitScope SCOPE>
cudaError_t launch_remote_wait(uint32_t* out) {
    emudev::clear_device_fault();
    lumvex::KernelLaunchConfig cfg;
    cfg.grid = dim3(2);
    cfg.block = dim3(32);
    cfg.smem = 16 + 16 * 4;
    cfg.cluster = dim3(2);
    lumvex::launch_kernel(cfg, remote_wait_kernel<SCOPE>, out);
    return emudev::last_device_fault_code();
}

TEST(LumvexDevice, OnlyAClusterScopeWaitAcquiresRemoteStores) {
    for (const auto order : {emudev::FiberOrder::InOrder, emudev::FiberOrder::Reversed}) {
        emudev::ExecutionControl control = emudev::execution_control();
        control.order = order;
        control.check = emudev::CheckMode::Fault;
        emudev::set_execution_control(control);
        std::vector<uint32_t> out(32, 0);
        EXPECT_EQ(launch_remote_wait<lumvex::WaitScope::CLUSTER>(out.data()), cudaSuccess);
        for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(out[t], 100 + t % 16) << "thread " << t;
        // Without the instrumentation the checker sees no loads and the CTA-scope wait goes
        // unreported.
        if (emudev::check_instrumented()) {
            EXPECT_EQ(launch_remote_wait<lumvex::WaitScope::CTA>(out.data()),
                      cudaErrorLaunchFailure);
            const std::string msg = emudev::last_device_fault();
            for (const char* part : {"remote_wait_kernel", "block (0, 0, 0)", "of block rank 1",
                                     "wait at CTA scope only", "(byte offset 0x0)"}) {
                EXPECT_NE(msg.find(part), std::string::npos) << part << " not in: " << msg;
            }
        }
        emudev::clear_device_fault();
        emudev::reset_execution_control();
    }
}

}  // namespace

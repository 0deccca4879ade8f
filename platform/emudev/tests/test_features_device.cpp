// Kernels on the emulated device that use each CuTe/CUTLASS/CUB facility and lumvex device helper
// the top-k kernels use, checked against independent results (std::stable_sort for the radix
// sort, the readers' swizzle formula for TMA, the documented lane masks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <lumvex/device/cuda/sm80/helpers.h>
#include <lumvex/device/cuda/sm80/intrinsics.h>
#include <lumvex/device/cuda/sm90/intrinsics.h>
#include <lumvex/host/math.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

#include <emudev/control.h>
#include <emudev/exec_control.h>
#include <emudev/tensor_map.h>

#include "tensor_map_util.h"

namespace {

// After a test that ends in a device fault: the sticky error and the fault record go, so later
// tests start on a clean device.
void clear_fault() {
    emudev::clear_device_fault();
    emudev::reset_errors();
}

// ---- block radix sort --------------------------------------------------------------------------

template <int THREADS, int ITEMS, bool DESCENDING>
__global__ void radix_sort_kernel(const unsigned* keys_in, unsigned* keys_out, unsigned* vals_out,
                                  int begin_bit, int end_bit) {
    using Sort = cub::BlockRadixSort<unsigned, THREADS, ITEMS, unsigned, 4, true,
                                     cub::BLOCK_SCAN_WARP_SCANS, cudaSharedMemBankSizeFourByte>;
    QP_DYNAMIC_SMEM(typename Sort::TempStorage, temp);
    const int t = threadIdx.x;
    unsigned keys[ITEMS], vals[ITEMS];
    for (int i = 0; i < ITEMS; ++i) {
        keys[i] = keys_in[t * ITEMS + i];
        vals[i] = static_cast<unsigned>(t * ITEMS + i);
    }
    __syncthreads();
    if (DESCENDING) {
        Sort(*temp).SortDescending(keys, vals, begin_bit, end_bit);
    } else {
        Sort(*temp).Sort(keys, vals, begin_bit, end_bit);
    }
    for (int i = 0; i < ITEMS; ++i) {
        keys_out[t * ITEMS + i] = keys[i];
        vals_out[t * ITEMS + i] = vals[i];
    }
}

template <int THREADS, int ITEMS, bool DESCENDING>
void check_radix_sort(uint32_t seed, unsigned key_range, int begin_bit = 0, int end_bit = 32) {
    using Sort = cub::BlockRadixSort<unsigned, THREADS, ITEMS, unsigned, 4, true,
                                     cub::BLOCK_SCAN_WARP_SCANS, cudaSharedMemBankSizeFourByte>;
    constexpr int N = THREADS * ITEMS;
    std::mt19937 rng(seed);
    std::vector<unsigned> keys(N), out_keys(N), out_vals(N);
    for (auto& k : keys) k = key_range == 0 ? static_cast<unsigned>(rng()) : rng() % key_range;
    if (key_range == 0) keys[0] = 0xFFFFFFFFu, keys[1] = 0;  // both ends of the key range
    auto* kernel = &radix_sort_kernel<THREADS, ITEMS, DESCENDING>;
    QP_CHEVRON(kernel, dim3(1), dim3(THREADS), sizeof(typename Sort::TempStorage), nullptr)
    (keys.data(), out_keys.data(), out_vals.data(), begin_bit, end_bit);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    // Oracle: a stable sort of the indices by the key bits that take part.
    const unsigned mask =
        end_bit - begin_bit >= 32 ? 0xFFFFFFFFu : ((1u << (end_bit - begin_bit)) - 1u) << begin_bit;
    std::vector<unsigned> order(N);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
        return DESCENDING ? (keys[a] & mask) > (keys[b] & mask)
                          : (keys[a] & mask) < (keys[b] & mask);
    });
    for (int p = 0; p < N; ++p) {
        ASSERT_EQ(out_vals[p], order[p]) << "position " << p;
        ASSERT_EQ(out_keys[p], keys[order[p]]) << "position " << p;
    }
}

// The shapes of the value-sorted output (S1, S2, S3) and smaller ones; many equal keys show
// stability, full-range keys the digit order.
TEST(BlockRadixSort, DescendingStableAgainstStableSort) {
    check_radix_sort<512, 2, true>(1, 0);
    check_radix_sort<512, 2, true>(2, 7);
    check_radix_sort<256, 16, true>(3, 0);
    check_radix_sort<256, 16, true>(4, 100);
    check_radix_sort<512, 1, true>(5, 3);
    check_radix_sort<64, 3, true>(6, 0);
}

TEST(BlockRadixSort, AscendingAndBitRange) {
    check_radix_sort<128, 4, false>(7, 0);
    check_radix_sort<128, 4, false>(8, 5);
    // Only bits 4 to 11 take part: keys equal in those bits keep their input order.
    check_radix_sort<128, 4, true>(9, 0, 4, 12);
    check_radix_sort<32, 1, false>(10, 0, 0, 3);
}

// The sort's own barriers must order every reuse of its storage: random fiber order and garbage
// in shared memory at block start must not change the result.
TEST(BlockRadixSort, RandomFiberOrderAndGarbageSharedMemory) {
    emudev::ExecutionControl control;
    control.order = emudev::FiberOrder::Random;
    control.smem_fill = emudev::SmemFill::Random;
    for (uint64_t seed : {1u, 2u, 3u}) {
        control.seed = seed;
        emudev::set_execution_control(control);
        check_radix_sort<256, 16, true>(static_cast<uint32_t>(11 + seed), 50);
        check_radix_sort<512, 2, true>(static_cast<uint32_t>(21 + seed), 0);
    }
    control.order = emudev::FiberOrder::Reversed;
    emudev::set_execution_control(control);
    check_radix_sort<512, 1, true>(31, 9);
    emudev::reset_execution_control();
}

__global__ void radix_sort_wrong_block_kernel(unsigned* out) {
    using Sort = cub::BlockRadixSort<unsigned, 128, 2, unsigned>;
    QP_DYNAMIC_SMEM(Sort::TempStorage, temp);
    unsigned keys[2] = {threadIdx.x, 0}, vals[2] = {0, 0};
    Sort(*temp).SortDescending(keys, vals);
    out[threadIdx.x] = keys[0];
}

TEST(BlockRadixSort, WrongBlockShapeIsReported) {
    std::vector<unsigned> out(64, 0);
    QP_CHEVRON(radix_sort_wrong_block_kernel, dim3(1), dim3(64),
               sizeof(cub::BlockRadixSort<unsigned, 128, 2, unsigned>::TempStorage), nullptr)
    (out.data());
    cudaGetLastError();
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
    EXPECT_NE(emudev::last_device_fault().find("cub::BlockRadixSort"), std::string::npos)
        << emudev::last_device_fault();
    clear_fault();
}

TEST(BlockRadixSort, TempStorageNoLargerThanCub) {
    // sizeof(TempStorage) of the toolkit's class (CUDA 13, nvcc for sm_100a) for the same
    // parameters: 18528 (512 threads, 2 or 1 items), 16896 (256, 16), 4640 (128, 4), 1184 (32, 1).
    EXPECT_LE(sizeof(cub::BlockRadixSort<unsigned, 512, 2, unsigned>::TempStorage), 18528u);
    EXPECT_LE(sizeof(cub::BlockRadixSort<unsigned, 512, 1, unsigned>::TempStorage), 18528u);
    EXPECT_LE(sizeof(cub::BlockRadixSort<unsigned, 256, 16, unsigned>::TempStorage), 16896u);
    EXPECT_LE(sizeof(cub::BlockRadixSort<unsigned, 128, 4, unsigned>::TempStorage), 4640u);
    EXPECT_LE(sizeof(cub::BlockRadixSort<unsigned, 32, 1, unsigned>::TempStorage), 1184u);
    EXPECT_EQ(alignof(cub::BlockRadixSort<unsigned, 512, 2, unsigned>::TempStorage), 16u);
}

// ---- lumvex integer helpers, from device code -------------------------------------------------

__global__ void ceil_kernel(const unsigned* a, const unsigned* b, unsigned* out) {
    const unsigned t = threadIdx.x;
    out[2 * t] = lumvex::ceil_div(a[t], b[t]);
    out[2 * t + 1] = lumvex::ceil(a[t], b[t]);
}

TEST(LumvexDevice, CeilDivAndCeil) {
    struct Case {
        unsigned a, b, div, up;
    };
    const Case cases[] = {
        {0, 512, 0, 0},        {512, 512, 1, 512},
        {513, 512, 2, 1024},   {1, 512, 1, 512},
        {5, 2, 3, 6},          {7, 7, 1, 7},
        {8, 7, 2, 14},         {0, 1, 0, 0},
        {4095, 4096, 1, 4096}, {8388607, 512, 16384, 8388608},
    };
    const unsigned n = sizeof(cases) / sizeof(cases[0]);
    std::vector<unsigned> a(n), b(n), out(2 * n);
    for (unsigned i = 0; i < n; ++i) a[i] = cases[i].a, b[i] = cases[i].b;
    QP_CHEVRON(ceil_kernel, dim3(1), dim3(n), 0, nullptr)(a.data(), b.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(out[2 * i], cases[i].div) << cases[i].a << " / " << cases[i].b;
        EXPECT_EQ(out[2 * i + 1], cases[i].up) << cases[i].a << " up to " << cases[i].b;
        EXPECT_EQ(lumvex::ceil_div(cases[i].a, cases[i].b), cases[i].div);  // host side too
    }
}

// ---- lumvex shared access, lane masks, trap ----------------------------------------------------

__global__ void shared_round_trip_kernel(unsigned* out) {
    QP_DYNAMIC_SMEM(uint4, buf);
    const unsigned t = threadIdx.x;
    const __int128 v = (static_cast<__int128>(0x0123456789ABCDEFull ^ t) << 64) |
                       static_cast<__int128>(0xFEDCBA9876543210ull + t);
    lumvex::st_shared(&buf[t], v);
    __syncthreads();
    // Read a neighbour's 16 bytes back; also through the plain vector view.
    const unsigned n = (t + 1) % blockDim.x;
    const __int128 r = lumvex::ld_shared(&buf[n]);
    const __int128 want = (static_cast<__int128>(0x0123456789ABCDEFull ^ n) << 64) |
                          static_cast<__int128>(0xFEDCBA9876543210ull + n);
    uint4 raw;
    std::memcpy(&raw, &want, 16);
    out[t] = (r == want) && buf[n].x == raw.x && buf[n].w == raw.w;
}

TEST(LumvexDevice, StSharedThenLdSharedRoundTrip) {
    std::vector<unsigned> out(64, 0);
    QP_CHEVRON(shared_round_trip_kernel, dim3(2), dim3(64), 64 * 16, nullptr)(out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(out[t], 1u) << t;
}

__global__ void lane_mask_kernel(unsigned* out) {
    const unsigned t = threadIdx.x;
    out[5 * t + 0] = lumvex::lanemask_lt();
    out[5 * t + 1] = lumvex::lanemask_le();
    out[5 * t + 2] = lumvex::lanemask_eq();
    out[5 * t + 3] = lumvex::lanemask_ge();
    out[5 * t + 4] = lumvex::lanemask_gt();
}

TEST(LumvexDevice, LaneMasks) {
    std::vector<unsigned> out(5 * 64);
    QP_CHEVRON(lane_mask_kernel, dim3(1), dim3(64), 0, nullptr)(out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned t = 0; t < 64; ++t) {
        const unsigned lane = t % 32;
        const uint64_t eq = 1ull << lane;
        EXPECT_EQ(out[5 * t + 0], static_cast<uint32_t>(eq - 1)) << t;
        EXPECT_EQ(out[5 * t + 1], static_cast<uint32_t>(2 * eq - 1)) << t;
        EXPECT_EQ(out[5 * t + 2], static_cast<uint32_t>(eq)) << t;
        EXPECT_EQ(out[5 * t + 3], ~static_cast<uint32_t>(eq - 1)) << t;
        EXPECT_EQ(out[5 * t + 4], ~static_cast<uint32_t>(2 * eq - 1)) << t;
    }
}

__global__ void trap_kernel(unsigned* out) {
    __syncthreads();
    if (threadIdx.x == 3) lumvex::trap();
    out[threadIdx.x] = 1;
}

TEST(LumvexDevice, TrapLeavesStickyLaunchFailure) {
    std::vector<unsigned> out(32, 0);
    QP_CHEVRON(trap_kernel, dim3(1), dim3(32), 0, nullptr)(out.data());
    // The launch's own error check still sees success; the next runtime call reports the fault.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFuncSetAttribute(trap_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
              cudaErrorLaunchFailure);
    clear_fault();
}

// ---- read-only global loads are counted --------------------------------------------------------

__global__ void ldg_kernel(const uint4* v, const unsigned* u, const float* f, unsigned* out) {
    const unsigned t = threadIdx.x;
    const uint4 a = __ldg(v + t);
    out[t] = a.x + a.y + a.z + a.w + __ldg(u + t) + static_cast<unsigned>(__ldg(f + t));
}

TEST(Intrinsics, LdgCountsGlobalReads) {
    const unsigned n = 96;
    std::vector<uint4> v(n);
    std::vector<unsigned> u(n), out(n);
    std::vector<float> f(n);
    for (unsigned i = 0; i < n; ++i) {
        v[i] = make_uint4(i, 1, 2, 3);
        u[i] = 10 * i;
        f[i] = static_cast<float>(i);
    }
    QP_CHEVRON(ldg_kernel, dim3(1), dim3(n), 0, nullptr)(v.data(), u.data(), f.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(emudev::last_launch_stats().global_bytes_read, uint64_t{n} * (16 + 4 + 4));
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(out[i], i + 6 + 10 * i + i);
}

__global__ void ldg_misaligned_kernel(const uint8_t* p, unsigned* out) {
    out[0] = __ldg(reinterpret_cast<const uint4*>(p + 8)).x;
}

TEST(Intrinsics, MisalignedLdgIsReported) {
    alignas(16) uint8_t buf[64] = {};
    unsigned out = 0;
    QP_CHEVRON(ldg_misaligned_kernel, dim3(1), dim3(1), 0, nullptr)(buf, &out);
    cudaGetLastError();
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
    EXPECT_NE(emudev::last_device_fault().find("ld.global.nc"), std::string::npos)
        << emudev::last_device_fault();
    clear_fault();
}

// ---- CuTe: election, warp index, TMA load through a transaction barrier ------------------------

// Election is deterministic: the same lane for the same set of lanes, the lowest that has not
// exited; lanes 0 to 4 of warp 1 exit first.
__global__ void elect_kernel(unsigned* out) {
    const unsigned t = threadIdx.x;
    if (t >= 32 && t < 37) return;
    for (int round = 0; round < 3; ++round) {
        if (cute::elect_one_sync()) atomicAdd(&out[(t / 32) * 64 + (t % 32)], 1u);
    }
}

TEST(CuteDevice, ElectOneIsDeterministic) {
    std::vector<unsigned> out(128, 0);
    QP_CHEVRON(elect_kernel, dim3(1), dim3(64), 0, nullptr)(out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned lane = 0; lane < 32; ++lane) {
        EXPECT_EQ(out[lane], lane == 0 ? 3u : 0u) << lane;
        EXPECT_EQ(out[64 + lane], lane == 5 ? 3u : 0u) << lane;
    }
}

struct alignas(128) MapParam {
    CUtensorMap map;
};

// Warp 1's elected lane loads segments 0 and 1 of row `row` into a 2-segment stage (after the
// barrier area), arriving with the expected bytes after issuing the copies, so the copies may
// complete before the expectation. Every thread waits on phase 0, then reads the stage through
// the readers' formula.
__global__ void tma_stage_kernel(const MapParam QP_GRID_CONSTANT param, unsigned row, uint16_t* out,
                                 unsigned* info) {
    QP_DYNAMIC_SMEM(uint8_t, smem);
    auto* bar = reinterpret_cast<uint64_t*>(smem);
    auto* stage = reinterpret_cast<uint16_t*>(smem + 1024);
    using Barrier = cutlass::arch::ClusterTransactionBarrier;
    const int warp = cutlass::canonical_warp_idx_sync();
    if (warp == 0 && cute::elect_one_sync()) {
        Barrier::init(bar, 1);
        cutlass::arch::fence_barrier_init();
    }
    __syncthreads();
    if (warp == 1) {
        const uint32_t elected = cute::elect_one_sync();
        if (elected) {
            info[0] = cutlass::canonical_lane_idx();
            for (int s = 0; s < 2; ++s) {
                cute::SM90_TMA_LOAD_3D::copy(
                    &param.map, bar, static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_FIRST),
                    stage + 512 * s, 0, 8 * s, static_cast<int32_t>(row));
            }
            Barrier::arrive_and_expect_tx(bar, 2048);
        }
    }
    Barrier::wait(bar, 0);
    // After the wait the phase of parity 0 has completed for every kind of wait; a predicate other
    // than 1 skips the test.
    info[1 + threadIdx.x] = Barrier::test_wait(bar, 0, 1) && Barrier::try_wait(bar, 0) &&
                            !Barrier::test_wait(bar, 0, 0);
    info[1 + blockDim.x + threadIdx.x] = static_cast<unsigned>(warp);
    for (unsigned p = threadIdx.x; p < 1024; p += blockDim.x) {
        out[p] = stage[p ^ ((p >> 3) & 56)];
    }
    info[1 + 2 * blockDim.x] = cute::cast_smem_ptr_to_uint(stage) % 1024;
}

void run_tma_stage_case();
TEST(CuteDevice, TmaLoadThroughTransactionBarrier) {
    run_tma_stage_case();
}
// Copies that land as late as allowed: after the expectation is posted and every thread waits.
TEST(CuteDevice, TmaLoadWithLateCopiesAndRandomOrder) {
    emudev::ExecutionControl control;
    control.late_copies = true;
    control.order = emudev::FiberOrder::Random;
    control.try_wait_timeouts = true;
    control.seed = 7;
    emudev::set_execution_control(control);
    run_tma_stage_case();
    emudev::reset_execution_control();
}

void run_tma_stage_case() {
    const uint32_t vocab = 1000, rows = 2, stride = 1024;
    std::vector<uint16_t> input(rows * stride);
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>(3 * i + 1);
    const MapParam param{emudev_test::bf16_row_map(input.data(), stride, rows, vocab)};
    const unsigned threads = 128;
    std::vector<uint16_t> out(1024, 0xEEEE);
    std::vector<unsigned> info(2 + 2 * threads, 0xFFFFFFFFu);
    QP_CHEVRON(tma_stage_kernel, dim3(1), dim3(threads), 1024 + 2048, nullptr)
    (param, 1u, out.data(), info.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(info[0], 0u);  // the lowest lane is elected
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(info[1 + t], 1u) << t;                // phase 0 complete
        EXPECT_EQ(info[1 + threads + t], t / 32) << t;  // warp-uniform warp index
    }
    EXPECT_EQ(info[1 + 2 * threads], 0u);  // the stage lies on a 1024-byte boundary
    // Elements inside the map's extent (1024 of them: 16 lines) are read, including 1000..1023.
    for (uint32_t p = 0; p < 1024; ++p) ASSERT_EQ(out[p], input[stride + p]) << p;
    EXPECT_EQ(emudev::last_launch_stats().global_bytes_read, 2048u);
}

// ---- clusters: block rank, mapped addresses, st_async, cluster barrier -----------------------

// Blocks 1 to 3 of a cluster of 4 store one uint4 and one ulonglong2 with the same 16 bytes, and
// one 32-bit word, into block 0's receive area and exit; block 0 armed its barrier with 3 x 36
// bytes and waits at cluster scope.
__global__ void st_async_kernel(unsigned* out) {
    QP_DYNAMIC_SMEM(uint8_t, smem);
    auto* bar = reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(smem);
    auto* recv = reinterpret_cast<uint4*>(smem + 128);
    const uint32_t rank = cute::block_rank_in_cluster();
    if (threadIdx.x == 0) {
        cutlass::arch::ClusterTransactionBarrier::init(reinterpret_cast<uint64_t*>(bar), 1);
        cutlass::arch::fence_barrier_init();
    }
    lumvex::barrier_cluster_arrive_relaxed();
    lumvex::barrier_cluster_wait_acquire();
    if (rank == 0) {
        if (threadIdx.x == 0) bar->arrive_and_expect_tx(3 * 36);
        // The bytes come from other blocks: the wait acquires at cluster scope.
        lumvex::mbarrier_wait_parity<lumvex::WaitScope::CLUSTER>(
            reinterpret_cast<const uint64_t*>(bar), 0, 10000000);
        if (threadIdx.x < 6) {
            const uint4 v = recv[threadIdx.x];
            out[4 * threadIdx.x + 0] = v.x;
            out[4 * threadIdx.x + 1] = v.y;
            out[4 * threadIdx.x + 2] = v.z;
            out[4 * threadIdx.x + 3] = v.w;
        }
        if (threadIdx.x < 3)
            out[24 + threadIdx.x] = reinterpret_cast<const uint32_t*>(&recv[6])[threadIdx.x];
    } else if (threadIdx.x == 0) {
        const uint32_t own = cute::cast_smem_ptr_to_uint(&recv[2 * (rank - 1)]);
        const uint32_t remote = cute::set_block_rank(own, 0);
        const uint4 u = make_uint4(rank, rank << 8, rank << 16, rank << 24);
        ulonglong2 l;
        std::memcpy(&l, &u, 16);
        // The uint4 goes with the block's own barrier, the ulonglong2 with the barrier's address
        // already mapped to the destination: both must land on block 0's barrier. The
        // destination goes as the 32-bit shared::cluster address itself.
        lumvex::st_async(remote, u, *bar);
        lumvex::st_async(remote + 16, l, cute::set_block_rank(cute::cast_smem_ptr_to_uint(bar), 0));
        // The 4-byte form with the block's own barrier: mapped to block 0's like the 16-byte one.
        const uint32_t word = cute::set_block_rank(
            cute::cast_smem_ptr_to_uint(reinterpret_cast<uint32_t*>(&recv[6]) + rank - 1), 0);
        lumvex::st_async_b32(word, 0xA0000000u | rank, *bar);
    }
}

TEST(CuteDevice, StAsyncCompletesOnDestinationBarrier) {
    std::vector<unsigned> out(27, 0);
    cudaLaunchAttribute attr;
    std::memset(&attr, 0, sizeof attr);
    attr.id = cudaLaunchAttributeClusterDimension;
    attr.val.clusterDim.x = 4;
    attr.val.clusterDim.y = 1;
    attr.val.clusterDim.z = 1;
    // Grid of one cluster of 4 blocks of 64 threads, 1024 bytes of dynamic shared memory.
    cudaLaunchConfig_t config{dim3(4), dim3(64), 1024, nullptr, &attr, 1};
    ASSERT_EQ(cudaLaunchKernelEx(&config, st_async_kernel, out.data()), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned r = 1; r <= 3; ++r) {
        for (unsigned h = 0; h < 2; ++h) {
            const unsigned* v = &out[4 * (2 * (r - 1) + h)];
            EXPECT_EQ(v[0], r);
            EXPECT_EQ(v[1], r << 8);
            EXPECT_EQ(v[2], r << 16);
            EXPECT_EQ(v[3], r << 24);
        }
        EXPECT_EQ(out[24 + r - 1], 0xA0000000u | r);
    }
}

// The member forms of the barriers: init, expect_transaction then complete_transaction (local
// and to another block), plain and remote arrives, several phases waited on by parity.
__global__ void barrier_members_kernel(unsigned* out) {
    QP_DYNAMIC_SMEM(uint8_t, smem);
    auto& tx = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(smem);
    auto& plain = *reinterpret_cast<cutlass::arch::ClusterBarrier*>(smem + 8);
    const uint32_t rank = cute::block_rank_in_cluster();
    if (threadIdx.x == 0) {
        tx.init(1);
        plain.init(2);  // this block's thread 0 and block 1's thread 0 (remote)
        cutlass::arch::fence_barrier_init();
    }
    cutlass::arch::fence_view_async_shared();
    cute::cluster_arrive_relaxed();
    cute::cluster_wait();
    for (uint32_t phase = 0; phase < 3; ++phase) {
        if (threadIdx.x == 0) {
            tx.expect_transaction(64);
            tx.complete_transaction(32);
            tx.complete_transaction(rank, 32, 1);
            tx.complete_transaction(rank, 1000, 0);  // predicate off: no effect
            tx.arrive();
            plain.arrive();
            plain.arrive(rank ^ 1u, 1);  // the other block's barrier
        }
        tx.wait(phase & 1u);
        while (!plain.try_wait(phase & 1u)) {
        }
        if (threadIdx.x == 0) out[rank * 3 + phase] = tx.test_wait(phase & 1u) ? 1u : 0u;
        // Each phase's arrives must follow every thread's wait on the previous phase.
        cute::cluster_sync();
    }
}

TEST(CuteDevice, BarrierMemberForms) {
    std::vector<unsigned> out(6, 0);
    cudaLaunchAttribute attr;
    std::memset(&attr, 0, sizeof attr);
    attr.id = cudaLaunchAttributeClusterDimension;
    attr.val.clusterDim.x = 2;
    attr.val.clusterDim.y = 1;
    attr.val.clusterDim.z = 1;
    cudaLaunchConfig_t config{dim3(2), dim3(64), 64, nullptr, &attr, 1};
    ASSERT_EQ(cudaLaunchKernelEx(&config, barrier_members_kernel, out.data()), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(out[i], 1u) << i;
}

}  // namespace

#pragma once
// Intrinsics of compute capability 9.0 and up: the mbarrier parity wait with a suspend-time hint
// (acquiring at CTA or at cluster scope), the asynchronous remote stores completing their bytes on
// a transaction barrier, and the cluster barrier's arrive (release or relaxed) and acquire wait.

#include <cstdint>
#include <cstring>

#include <quenna_platform/device.h>

namespace lumvex {

// The scope at which an mbarrier wait acquires. CTA (the instruction's default) orders the waiting
// thread after what the threads and copies of its own block released in the phase: enough for a
// barrier that only the block itself completes (its TMA loads, its own arrivals). CLUSTER also
// orders it after what other blocks of the cluster released, as st.async does when its bytes
// complete on the barrier; it costs more (an L1 invalidation on sm_100).
enum class WaitScope { CTA, CLUSTER };

// Waits until the phase of parity `phase` of the mbarrier at `bar` (in the calling block's shared
// memory) has completed: mbarrier.try_wait.parity.shared::cta.b64 (acquire at CTA scope), or
// mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64, in a loop, each try suspending the
// thread for at most `suspend_hint_ns` nanoseconds before it answers. The wait ends with a
// compiler memory barrier, so the compiler keeps ordinary loads and stores of the bytes the phase
// publishes (TMA copies or remote stores landed in shared memory) below it.
// One try of the wait: true when the phase has completed.
template <WaitScope SCOPE = WaitScope::CTA>
__device__ __forceinline__ bool mbarrier_try_wait_parity(uint32_t addr, uint32_t phase,
                                                         uint32_t suspend_hint_ns) {
#ifdef QUENNA_EMULATED
    return ::emudev::mbar_try_wait_parity(
        addr, phase, suspend_hint_ns,
        SCOPE == WaitScope::CLUSTER ? ::emudev::MemScope::Cluster : ::emudev::MemScope::Cta);
#else
    uint32_t done;
    if constexpr (SCOPE == WaitScope::CLUSTER) {
        asm volatile(
            "{\n"
            ".reg .pred complete;\n"
            "mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64 complete, [%1], %2, %3;\n"
            "selp.u32 %0, 1, 0, complete;\n"
            "}\n"
            : "=r"(done)
            : "r"(addr), "r"(phase), "r"(suspend_hint_ns)
            : "memory");
    } else {
        asm volatile(
            "{\n"
            ".reg .pred complete;\n"
            "mbarrier.try_wait.parity.shared::cta.b64 complete, [%1], %2, %3;\n"
            "selp.u32 %0, 1, 0, complete;\n"
            "}\n"
            : "=r"(done)
            : "r"(addr), "r"(phase), "r"(suspend_hint_ns)
            : "memory");
    }
    return done != 0;
#endif
}

// The wait on the mbarrier at the 32-bit shared window address `addr`.
template <WaitScope SCOPE = WaitScope::CTA>
__device__ __forceinline__ void mbarrier_wait_parity(uint32_t addr, uint32_t phase,
                                                     uint32_t suspend_hint_ns) {
    if (!mbarrier_try_wait_parity<SCOPE>(addr, phase, suspend_hint_ns)) {
        // sass-cost begin retry
        while (!mbarrier_try_wait_parity<SCOPE>(addr, phase, suspend_hint_ns)) {
        }
        // sass-cost end retry
    }
    asm volatile("" ::: "memory");
}

template <WaitScope SCOPE = WaitScope::CTA>
__device__ __forceinline__ void mbarrier_wait_parity(const uint64_t* bar, uint32_t phase,
                                                     uint32_t suspend_hint_ns) {
    mbarrier_wait_parity<SCOPE>(cute::cast_smem_ptr_to_uint(bar), phase, suspend_hint_ns);
}

namespace detail {

// The barrier operand of st.async: the barrier at the same offset as `bar_addr` in the block that
// owns `remote` (getctarank, then mapa). The instruction requires barrier and destination in the
// same block; the callers pass their own block's barrier, whose offset is the same in every block.
__device__ __forceinline__ uint32_t st_async_barrier(uint32_t remote, uint32_t bar_addr) {
#ifdef QUENNA_EMULATED
    return ::emudev::map_shared_rank(bar_addr, ::emudev::shared_rank(remote));
#else
    uint32_t rank;
    asm volatile("getctarank.shared::cluster.u32 %0, %1;" : "=r"(rank) : "r"(remote));
    uint32_t remote_bar;
    asm volatile("mapa.shared::cluster.u32 %0, %1, %2;"
                 : "=r"(remote_bar)
                 : "r"(bar_addr), "r"(rank));
    return remote_bar;
#endif
}

}  // namespace detail

// One 16-byte asynchronous store into the shared memory of a block of the cluster:
// st.async.shared::cluster.mbarrier::complete_tx::bytes.v2.s64 with weak semantics; the store
// completes 16 bytes of transaction count on the barrier when it lands.
//
// `remote` is a 32-bit shared::cluster address of the destination block (a shared address of the
// caller's own block mapped to the target rank with cute::set_block_rank, the mapa operation); it
// goes to the instruction as it is: a shared::cluster address is no generic pointer and is never
// converted through one. `bar_addr` is a shared address of the barrier, in the caller's own block
// or already mapped to the destination; it is mapped to the rank that owns `remote` either way.
// The value's 16 bytes go as two 64-bit halves in memory order (for uint4 {x, y, z, w}: x | y <<
// 32, then z | w << 32). The function neither arrives at nor waits on the barrier.
template <typename T>
static __device__ __forceinline__ void st_async(uint32_t remote, const T& value,
                                                uint32_t bar_addr) {
    static_assert(sizeof(T) == 16, "st_async stores 16 bytes");
    const uint32_t remote_bar = detail::st_async_barrier(remote, bar_addr);
    int64_t halves[2];
    memcpy(halves, &value, 16);
#ifdef QUENNA_EMULATED
    ::emudev::st_async_b128(remote, halves, remote_bar);
#else
    asm volatile(
        "st.async.shared::cluster.mbarrier::complete_tx::bytes.v2.s64 [%0], {%1, %2}, [%3];" ::"r"(
            remote),
        "l"(halves[0]), "l"(halves[1]), "r"(remote_bar)
        : "memory");
#endif
}

// The same with the caller's own block's barrier.
template <typename T>
static __device__ __forceinline__ void st_async(uint32_t remote, const T& value,
                                                cutlass::arch::ClusterTransactionBarrier& bar) {
    st_async(remote, value, cute::cast_smem_ptr_to_uint(&bar));
}

// One 4-byte asynchronous store: st.async.shared::cluster.mbarrier::complete_tx::bytes.b32,
// completing 4 bytes on the barrier at `bar`'s offset in the destination block, mapped as in
// st_async.
static __device__ __forceinline__ void st_async_b32(uint32_t remote, uint32_t value,
                                                    cutlass::arch::ClusterTransactionBarrier& bar) {
    const uint32_t remote_bar = detail::st_async_barrier(remote, cute::cast_smem_ptr_to_uint(&bar));
#ifdef QUENNA_EMULATED
    ::emudev::st_async(remote, &value, 4, remote_bar);
#else
    asm volatile(
        "st.async.shared::cluster.mbarrier::complete_tx::bytes.b32 [%0], %1, [%2];" ::"r"(remote),
        "r"(value), "r"(remote_bar)
        : "memory");
#endif
}

// barrier.cluster.arrive.release (non-aligned form): the calling thread arrives at the cluster
// barrier; its earlier memory accesses (and those it has observed) are ordered before every access
// that another thread of the cluster makes after its matching acquire wait.
__device__ __forceinline__ void barrier_cluster_arrive_release() {
#ifdef QUENNA_EMULATED
    ::emudev::cluster_arrive(true);
#else
    asm volatile("barrier.cluster.arrive.release;" ::: "memory");
#endif
}

// barrier.cluster.arrive.relaxed (non-aligned form): the calling thread arrives at the cluster
// barrier without release semantics: its earlier memory accesses are not ordered by the arrival.
__device__ __forceinline__ void barrier_cluster_arrive_relaxed() {
#ifdef QUENNA_EMULATED
    ::emudev::cluster_arrive(false);
#else
    asm volatile("barrier.cluster.arrive.relaxed;" ::: "memory");
#endif
}

// barrier.cluster.wait.acquire (non-aligned form): waits until every non-exited thread of the
// cluster has arrived, with acquire semantics.
__device__ __forceinline__ void barrier_cluster_wait_acquire() {
#ifdef QUENNA_EMULATED
    ::emudev::cluster_wait();
#else
    asm volatile("barrier.cluster.wait.acquire;" ::: "memory");
#endif
}

}  // namespace lumvex

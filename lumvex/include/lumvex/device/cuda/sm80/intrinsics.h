#pragma once
// Single-instruction device intrinsics (compute capability 8.0 and up): trap, the lane-mask
// special registers, and the byte permute with sign replication.

#include <cstdint>

#include <quenna_platform/device.h>

namespace lumvex {

// PTX trap: the kernel stops at once; the CUDA context reports the fault to the host at a later
// runtime call.
__device__ __forceinline__ void trap() {
#ifdef QUENNA_EMULATED
    __trap();
#else
    asm volatile("trap;");
#endif
}

#ifdef QUENNA_EMULATED
namespace detail {
__device__ __forceinline__ uint32_t lane_id() {
    const uint32_t linear = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    return linear % 32u;
}
}  // namespace detail
#endif

// %lanemask_lt: bits of the lanes below the calling lane.
__device__ __forceinline__ uint32_t lanemask_lt() {
#ifdef QUENNA_EMULATED
    return (1u << detail::lane_id()) - 1u;
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_lt;" : "=r"(m));
    return m;
#endif
}

// %lanemask_le: bits of the lanes up to and including the calling lane.
__device__ __forceinline__ uint32_t lanemask_le() {
#ifdef QUENNA_EMULATED
    return static_cast<uint32_t>((2ull << detail::lane_id()) - 1u);
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_le;" : "=r"(m));
    return m;
#endif
}

// %lanemask_eq: the calling lane's bit.
__device__ __forceinline__ uint32_t lanemask_eq() {
#ifdef QUENNA_EMULATED
    return 1u << detail::lane_id();
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_eq;" : "=r"(m));
    return m;
#endif
}

// %lanemask_ge: bits of the calling lane and the lanes above it.
__device__ __forceinline__ uint32_t lanemask_ge() {
#ifdef QUENNA_EMULATED
    return ~((1u << detail::lane_id()) - 1u);
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_ge;" : "=r"(m));
    return m;
#endif
}

// %lanemask_gt: bits of the lanes above the calling lane.
__device__ __forceinline__ uint32_t lanemask_gt() {
#ifdef QUENNA_EMULATED
    return static_cast<uint32_t>(~((2ull << detail::lane_id()) - 1u));
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_gt;" : "=r"(m));
    return m;
#endif
}

// PTX prmt.b32 (default mode): result byte n is byte (c >> 4n) & 7 of {b, a}, or, when bit 3 of
// that selector nibble is set, that byte's sign bit replicated over all eight bits. Unlike
// __byte_perm, whose selector the compiler masks to three bits per nibble, this keeps the sign
// replication.
__device__ __forceinline__ uint32_t prmt(uint32_t a, uint32_t b, uint32_t c) {
#ifdef QUENNA_EMULATED
    return ::emudev::prmt(a, b, c);
#else
    uint32_t d;
    asm("prmt.b32 %0, %1, %2, %3;" : "=r"(d) : "r"(a), "r"(b), "r"(c));
    return d;
#endif
}

}  // namespace lumvex

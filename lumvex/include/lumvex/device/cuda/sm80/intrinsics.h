#pragma once
// Single-instruction device intrinsics (compute capability 8.0 and up): trap and the lane-mask
// special registers.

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

// %lanemask_lt: bits of the lanes below the calling lane.
__device__ __forceinline__ uint32_t lanemask_lt() {
#ifdef QUENNA_EMULATED
    return (1u << ::emudev::lane_id()) - 1u;
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_lt;" : "=r"(m));
    return m;
#endif
}

// %lanemask_le: bits of the lanes up to and including the calling lane.
__device__ __forceinline__ uint32_t lanemask_le() {
#ifdef QUENNA_EMULATED
    return static_cast<uint32_t>((2ull << ::emudev::lane_id()) - 1u);
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_le;" : "=r"(m));
    return m;
#endif
}

// %lanemask_eq: the calling lane's bit.
__device__ __forceinline__ uint32_t lanemask_eq() {
#ifdef QUENNA_EMULATED
    return 1u << ::emudev::lane_id();
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_eq;" : "=r"(m));
    return m;
#endif
}

// %lanemask_ge: bits of the calling lane and the lanes above it.
__device__ __forceinline__ uint32_t lanemask_ge() {
#ifdef QUENNA_EMULATED
    return ~((1u << ::emudev::lane_id()) - 1u);
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_ge;" : "=r"(m));
    return m;
#endif
}

// %lanemask_gt: bits of the lanes above the calling lane.
__device__ __forceinline__ uint32_t lanemask_gt() {
#ifdef QUENNA_EMULATED
    return static_cast<uint32_t>(~((2ull << ::emudev::lane_id()) - 1u));
#else
    uint32_t m;
    asm("mov.u32 %0, %%lanemask_gt;" : "=r"(m));
    return m;
#endif
}

}  // namespace lumvex

#pragma once
// 128-bit shared-memory access (compute capability 8.0 and up): the generic pointer is converted to
// its 32-bit shared window address (or the caller passes that address), then one ld.shared.b128 /
// st.shared.b128 (weak) moves the 16 bytes. The address must be 16-byte aligned.

#include <cstdint>

#include <quenna_platform/device.h>

namespace lumvex {

// The load at a 32-bit shared window address (for loops that keep the address, not the pointer).
__device__ __forceinline__ __int128 ld_shared(uint32_t addr) {
#ifdef QUENNA_EMULATED
    return ::emudev::smem_load<__int128>(addr, "ld.shared.b128");
#else
    __int128 v;
    asm volatile("ld.shared.b128 %0, [%1];" : "=q"(v) : "r"(addr) : "memory");
    return v;
#endif
}

__device__ __forceinline__ __int128 ld_shared(const void* ptr) {
    return ld_shared(cute::cast_smem_ptr_to_uint(ptr));
}

__device__ __forceinline__ void st_shared(void* ptr, __int128 value) {
    const uint32_t addr = cute::cast_smem_ptr_to_uint(ptr);
#ifdef QUENNA_EMULATED
    ::emudev::smem_store<__int128>(addr, value, "st.shared.b128");
#else
    asm volatile("st.shared.b128 [%0], %1;" ::"r"(addr), "q"(value) : "memory");
#endif
}

}  // namespace lumvex

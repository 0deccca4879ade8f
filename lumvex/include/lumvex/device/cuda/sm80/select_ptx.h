#pragma once
// PTX instructions of the selection code that have no CUDA intrinsic with the same semantics.
//
// prmt_sign: `prmt.b32` in its default mode, with the sign-replicating selector bit. The CUDA
// intrinsic __byte_perm masks its selector with 0x7777 and so never replicates a sign bit; the
// distorted keys of bfloat16 pairs need exactly that replication.

#include <cstdint>

#include <quenna_platform/device.h>

namespace lumvex {

// Result byte n is chosen by selector nibble n of c: its low three bits name one of the eight
// source bytes {b, a} (a = bytes 0 to 3, b = bytes 4 to 7); bit 3 set replicates the sign bit of
// that byte over all eight bits (0x00 or 0xFF). The upper 16 bits of c are unused.
__device__ __forceinline__ uint32_t prmt_sign(uint32_t a, uint32_t b, uint32_t c) {
#ifdef QUENNA_EMULATED
    return ::emudev::prmt(a, b, c);
#else
    uint32_t d;
    asm("prmt.b32 %0, %1, %2, %3;" : "=r"(d) : "r"(a), "r"(b), "r"(c));
    return d;
#endif
}

}  // namespace lumvex

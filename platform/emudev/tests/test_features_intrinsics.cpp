// Bit, integer and float intrinsics of the emulated device against the documented instruction
// semantics.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <emudev/intrinsics.h>

namespace {

TEST(BytePerm, SelectorTable) {
    struct Case {
        uint32_t x, y, s, expected;
    };
    const Case cases[] = {
        {0x33221100, 0x77665544, 0x3210, 0x33221100},  // identity
        {0x33221100, 0x77665544, 0x7654, 0x77665544},  // bytes of y
        {0x33221100, 0x77665544, 0x0123, 0x00112233},  // byte reverse
        {0x33221100, 0x77665544, 0x5140, 0x55114400},
        {0x33221100, 0x77665544, 0xFFFF3210, 0x33221100},  // upper 16 bits unused
        // Bit 3 of each nibble is ignored by __byte_perm (the compiler masks the selector with
        // 0x7777): no sign replication.
        {0x80FF0081, 0x00000000, 0x8888, 0x81818181},
        {0x80FF0081, 0x00000000, 0xBB99, 0x80800000},
        {0x80FF0081, 0x00000000, 0x3311, 0x80800000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__byte_perm(c.x, c.y, c.s), c.expected)
            << std::hex << c.x << " " << c.y << " " << c.s;
    }
}

TEST(BytePerm, PrmtSignReplication) {
    struct Case {
        uint32_t a, b, c, expected;
    };
    const Case cases[] = {
        // Sign of byte 1 over bytes 0 and 1, sign of byte 3 over bytes 2 and 3: the mask of the
        // paired bfloat16 key transform.
        {0xFFFF0000, 0, 0xBB99, 0xFFFF0000},          {0x7FFF8000, 0, 0xBB99, 0x0000FFFF},
        {0x7FFF7FFF, 0, 0xBB99, 0x00000000},          {0x80008000, 0, 0xBB99, 0xFFFFFFFF},
        {0x00000080, 0x80000000, 0xF808, 0xFFFF80FF},  // byte 7 (b's top) and byte 0
        {0x33221100, 0x77665544, 0x3210, 0x33221100},  // bit 3 clear: plain copies
        {0x33221100, 0x77665544, 0x7654, 0x77665544},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(emudev::prmt(c.a, c.b, c.c), c.expected)
            << std::hex << c.a << " " << c.b << " " << c.c;
    }
}

TEST(Dp4a, SignedAndUnsigned) {
    // Signed: -128 * 127 four times.
    EXPECT_EQ(__dp4a(static_cast<int>(0x80808080u), 0x7F7F7F7F, 0), -65024);
    EXPECT_EQ(__dp4a(static_cast<int>(0xFFFFFFFFu), static_cast<int>(0xFFFFFFFFu), 10), 14);
    EXPECT_EQ(__dp4a(0x01020304, 0x01010101, 100), 110);
    EXPECT_EQ(__dp4a(static_cast<int>(0xFF000001u), 0x00000001, 0), 1);  // -1 * 0 + 1 * 1
    // Unsigned: 255 * 255 four times.
    EXPECT_EQ(__dp4a(0xFFFFFFFFu, 0xFFFFFFFFu, 0u), 260100u);
    EXPECT_EQ(__dp4a(0x80808080u, 0x01010101u, 1u), 513u);
    // 32-bit accumulation wraps.
    EXPECT_EQ(__dp4a(0x01010101, 0x01010101, 0x7FFFFFFF), static_cast<int>(0x80000003u));
    EXPECT_EQ(__dp4a(0xFFu, 0xFFu, 0xFFFFFFFFu), 65024u);
    EXPECT_EQ(__dp4a(make_char4(-1, 2, -3, 4), make_char4(1, 1, 1, 1), 0), 2);
}

TEST(BitOps, CountsAndReversal) {
    EXPECT_EQ(__popc(0u), 0);
    EXPECT_EQ(__popc(0xFFFFFFFFu), 32);
    EXPECT_EQ(__popcll(0xFFFFFFFFFFFFFFFFull), 64);
    EXPECT_EQ(__clz(0), 32);
    EXPECT_EQ(__clz(1), 31);
    EXPECT_EQ(__clz(-1), 0);
    EXPECT_EQ(__clzll(0), 64);
    EXPECT_EQ(__clzll(1), 63);
    EXPECT_EQ(__ffs(0), 0);
    EXPECT_EQ(__ffs(1), 1);
    EXPECT_EQ(__ffs(static_cast<int>(0x80000000u)), 32);
    EXPECT_EQ(__ffsll(1ll << 40), 41);
    EXPECT_EQ(__brev(1u), 0x80000000u);
    EXPECT_EQ(__brev(0x12345678u), 0x1E6A2C48u);
    EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
    EXPECT_EQ(__umulhi(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
    EXPECT_EQ(__mulhi(-1, 1), -1);
}

TEST(BitOps, FunnelShifts) {
    EXPECT_EQ(__funnelshift_l(0x80000000u, 0x00000001u, 1), 0x00000003u);
    EXPECT_EQ(__funnelshift_l(0x80000000u, 0x00000001u, 33), 0x00000003u);   // shift & 31
    EXPECT_EQ(__funnelshift_lc(0x80000000u, 0x00000001u, 40), 0x80000000u);  // clamped to 32
    EXPECT_EQ(__funnelshift_r(0x00000001u, 0x00000001u, 1), 0x80000000u);
    EXPECT_EQ(__funnelshift_r(0x00000001u, 0x00000001u, 32), 0x00000001u);  // shift 0
    EXPECT_EQ(__funnelshift_rc(0x00000001u, 0x00000002u, 32), 0x00000002u);
    EXPECT_EQ(__funnelshift_rc(0x00000001u, 0x00000002u, 100), 0x00000002u);
}

float f(uint32_t u) {
    return __uint_as_float(u);
}

TEST(FloatOps, ConversionsSaturate) {
    EXPECT_EQ(__float2uint_rz(1.9f), 1u);
    EXPECT_EQ(__float2uint_rz(-1.0f), 0u);
    EXPECT_EQ(__float2uint_rz(-0.5f), 0u);
    EXPECT_EQ(__float2uint_rz(f(0x7FC00000)), 0u);
    EXPECT_EQ(__float2uint_rz(4294967040.0f), 4294967040u);
    EXPECT_EQ(__float2uint_rz(4294967296.0f), 0xFFFFFFFFu);
    EXPECT_EQ(__float2uint_rz(f(0x7F800000)), 0xFFFFFFFFu);
    EXPECT_EQ(__float2uint_rz(f(0x00000001)), 0u);
    EXPECT_EQ(__float2int_rz(-1.9f), -1);
    EXPECT_EQ(__float2int_rz(3e9f), 0x7FFFFFFF);
    EXPECT_EQ(__float2int_rz(-3e9f), static_cast<int>(0x80000000u));
    EXPECT_EQ(__float2int_rz(f(0xFFC00000)), 0);
    EXPECT_EQ(__float_as_uint(1.0f), 0x3F800000u);
    EXPECT_EQ(__float_as_int(-0.0f), static_cast<int>(0x80000000u));
    EXPECT_EQ(__int_as_float(0x3F800000), 1.0f);
}

// The kernels add an integer n to 8 by adding the floats whose bit patterns they are; the sum's
// pattern is n + 8 exactly while n is below 2^23 (subnormal), whatever the host's FP modes.
void check_subnormal_adds() {
    const uint32_t ns[] = {
        0, 1, 7, 8, 1000, 1u << 22, (1u << 23) - 9, (1u << 23) - 8, (1u << 23) - 1};
    for (uint32_t n : ns) {
        EXPECT_EQ(__float_as_uint(__fadd_rn(f(n), f(8))), n + 8) << n;
        EXPECT_EQ(__float_as_uint(__fadd_rn(f(8), f(n))), n + 8) << n;
    }
    // Signed cases: -0 + -0 = -0; x + (-x) = +0; mixed signs subtract.
    EXPECT_EQ(__float_as_uint(__fadd_rn(f(0x80000000), f(0x80000000))), 0x80000000u);
    EXPECT_EQ(__float_as_uint(__fadd_rn(f(0x00000005), f(0x80000005))), 0x00000000u);
    EXPECT_EQ(__float_as_uint(__fadd_rn(f(0x00000005), f(0x80000007))), 0x80000002u);
    EXPECT_EQ(__float_as_uint(__fsub_rn(f(0x00000010), f(0x00000008))), 0x00000008u);
    EXPECT_EQ(__float_as_uint(__fadd_rn(f(0x007FFFFF), f(0x007FFFFF))), 0x00FFFFFEu);
}

TEST(FloatOps, SubnormalPatternAdds) {
    check_subnormal_adds();
}

#if defined(__x86_64__)
TEST(FloatOps, SubnormalPatternAddsUnderHostFlushModes) {
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);  // FTZ and DAZ on
    check_subnormal_adds();
    _mm_setcsr(saved);
}
#endif

TEST(FloatOps, NormalAddsAreIeee) {
    EXPECT_EQ(__fadd_rn(1.0f, 2.0f), 3.0f);
    EXPECT_EQ(__float_as_uint(__fadd_rn(f(0x00800000), f(0x00000008))), 0x00800008u);
    EXPECT_EQ(__fadd_rn(1.0f, f(0x33800000)), 1.0f);  // 1 + 2^-24: tie to even
}

TEST(MinMax, Overloads) {
    EXPECT_EQ(min(3, -4), -4);
    EXPECT_EQ(max(3u, 4u), 4u);
    EXPECT_EQ(min(-1, 1u), 1u);  // mixed signedness compares as unsigned, as in CUDA
    EXPECT_EQ(max(5ll, 7ll), 7ll);
    EXPECT_EQ(min(f(0x7FC00000), 2.0f), 2.0f);  // a NaN operand yields the other
    EXPECT_EQ(max(1.0f, f(0x7FC00000)), 1.0f);
}

}  // namespace

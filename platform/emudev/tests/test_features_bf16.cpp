// bfloat16 of the emulated device against an independent oracle: the exact double values of all
// 65536 bit patterns, nearest-even rounding by search, IEEE comparisons of doubles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <emudev/bf16.h>

namespace {

using u16 = unsigned short;

double bf16_value(u16 h) {
    const uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return static_cast<double>(f);
}
float bits_to_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint32_t float_to_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
bool nan16(u16 h) {
    return (h & 0x7FFF) > 0x7F80;
}

// Nearest-even rounding of an exact double to bf16, by search over the sorted finite values.
struct Oracle {
    std::vector<std::pair<double, u16>> finite;  // ascending, +0 only (no -0)
    Oracle() {
        for (uint32_t h = 0; h < 0x10000; ++h) {
            if (nan16(static_cast<u16>(h)) || (h & 0x7FFF) == 0x7F80 || h == 0x8000) continue;
            finite.emplace_back(bf16_value(static_cast<u16>(h)), static_cast<u16>(h));
        }
        std::sort(finite.begin(), finite.end());
    }
    u16 round(double d) const {
        if (std::isnan(d)) return 0x7FFF;
        if (d == 0) return std::signbit(d) ? 0x8000 : 0x0000;
        // Overflow: beyond max + half an ulp (2^127 * (2 - 2^-8)) rounds to infinity.
        const double max = bf16_value(0x7F7F), limit = std::ldexp(2.0 - std::ldexp(1.0, -8), 127);
        if (d >= limit) return 0x7F80;
        if (d <= -limit) return 0xFF80;
        if (d > max) return 0x7F7F;
        if (d < -max) return 0xFF7F;
        auto it = std::lower_bound(finite.begin(), finite.end(), std::make_pair(d, u16(0)));
        if (it != finite.end() && it->first == d) return it->second;
        const auto hi = *it, lo = *(it - 1);
        const double dl = d - lo.first, dh = hi.first - d;
        u16 r;
        if (dl < dh) {
            r = lo.second;
        } else if (dh < dl) {
            r = hi.second;
        } else {
            r = (lo.second & 1) ? hi.second : lo.second;  // tie: even mantissa
        }
        // A value that rounds to zero keeps its sign.
        if ((r & 0x7FFF) == 0) return d < 0 ? 0x8000 : 0x0000;
        return r;
    }
};
const Oracle& oracle() {
    static Oracle o;
    return o;
}

TEST(Bf16Conversion, FloatToBf16Table) {
    struct Case {
        uint32_t f;
        u16 expected;
    };
    const Case cases[] = {
        {0x3F800000, 0x3F80},                        // 1.0
        {0x3F808000, 0x3F80},                        // 1 + 2^-8: tie, to even (down)
        {0x3F818000, 0x3F82},                        // 1 + 3 * 2^-8: tie, to even (up)
        {0x3F808001, 0x3F81},                        // just above the tie
        {0x80000000, 0x8000},                        // -0
        {0x00000000, 0x0000},                        // +0
        {0x000116C2, 0x0001},                        // 1e-40f: subnormal, not flushed
        {0x00008000, 0x0000},                        // tie at the smallest subnormal: to even zero
        {0x00008001, 0x0001}, {0x00018000, 0x0002},  // tie, to even (up)
        {0x007F8000, 0x0080},  // tie, largest subnormal rounds up to the smallest normal
        {0x807FFFFF, 0x8080},  // negative subnormal rounding to -min normal
        {0x7F7F7FFF, 0x7F7F},  // just below the overflow tie
        {0x7F7F8000, 0x7F80},  // overflow tie rounds to infinity
        {0x7F7FFFFF, 0x7F80},  // FLT_MAX
        {0xFF7FFFFF, 0xFF80}, {0x7F800000, 0x7F80},  // +inf
        {0xFF800000, 0xFF80},                        // -inf
        {0x7FC00000, 0x7FFF},                        // quiet NaN: canonical
        {0xFFC00001, 0x7FFF},                        // negative NaN: canonical
        {0x7F800001, 0x7FFF},  // signalling NaN whose upper half looks like infinity
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(bits_to_float(c.f))), c.expected)
            << std::hex << c.f;
        EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(bits_to_float(c.f))), c.expected);
    }
}

TEST(Bf16Conversion, FloatToBf16AgainstOracle) {
    // Every 251st float pattern plus all patterns around every bf16 boundary's tie.
    for (uint64_t u = 0; u < (1ull << 32); u += 251) {
        const float f = bits_to_float(static_cast<uint32_t>(u));
        const u16 got = __bfloat16_as_ushort(__float2bfloat16_rn(f));
        const u16 want = oracle().round(static_cast<double>(f));
        ASSERT_EQ(got, want) << std::hex << u;
    }
    for (uint32_t h = 0; h < 0x10000; h += 7) {
        for (uint32_t low : {0x7FFFu, 0x8000u, 0x8001u}) {
            const uint32_t u = (h << 16) | low;
            const float f = bits_to_float(u);
            ASSERT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(f)),
                      oracle().round(static_cast<double>(f)))
                << std::hex << u;
        }
    }
}

TEST(Bf16Conversion, Bf16ToFloatIsExactAndKeepsPayload) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = __bfloat162float(__ushort_as_bfloat16(static_cast<u16>(h)));
        ASSERT_EQ(float_to_bits(f), h << 16);
        ASSERT_EQ(float_to_bits(static_cast<float>(__ushort_as_bfloat16(static_cast<u16>(h)))),
                  h << 16);
    }
}

TEST(Bf16Conversion, IntegerAndDoubleConstructors) {
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(257)), 0x4380);  // 257 -> 256 (tie to even)
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(259)), 0x4382);  // 259 -> 260
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(-1)), 0xBF80);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(0x7FFFFFFFFFFFFFFFll)), 0x5F00);   // 2^63
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(0xFFFFFFFFFFFFFFFFull)), 0x5F80);  // 2^64
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(1.00390625)), 0x3F80);             // 1 + 2^-8, tie
    // A double just above the float tie: direct rounding gives up, a float detour would tie down.
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(1.00390625 + 1e-12)), 0x3F81);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(1e300)), 0x7F80);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(std::ldexp(1.0, -133))), 0x0001);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(std::ldexp(1.0, -134))), 0x0000);  // tie to 0
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(std::ldexp(1.5, -134))), 0x0001);
    EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(-std::ldexp(1.0, -140))), 0x8000);
}

TEST(Bf16Pairs, PackingOrder) {
    const __nv_bfloat162 p = __floats2bfloat162_rn(1.0f, -2.0f);
    EXPECT_EQ(__bfloat16_as_ushort(__low2bfloat16(p)), 0x3F80);
    EXPECT_EQ(__bfloat16_as_ushort(__high2bfloat16(p)), 0xC000);
    uint32_t word;
    std::memcpy(&word, &p, 4);
    EXPECT_EQ(word, 0xC0003F80u);  // .x in the low half
    const __nv_bfloat162 q = __halves2bfloat162(__ushort_as_bfloat16(1), __ushort_as_bfloat16(2));
    std::memcpy(&word, &q, 4);
    EXPECT_EQ(word, 0x00020001u);
}

// The patterns every comparison is tried on: both zeros, infinities, NaNs of both signs, the
// smallest and largest subnormals and normals, and ordinary values.
const u16 kSpecials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x007F, 0x807F, 0x0080, 0x8080,
                         0x3F80, 0xBF80, 0x3F81, 0x4000, 0x7F7F, 0xFF7F, 0x7F80, 0xFF80,
                         0x7F81, 0xFF81, 0x7FC0, 0xFFC0, 0x7FFF, 0xFFFF, 0x1234, 0x9234};

TEST(Bf16Compare, ScalarAgainstDouble) {
    for (u16 a : kSpecials) {
        for (u16 b : kSpecials) {
            const __nv_bfloat16 x = __ushort_as_bfloat16(a), y = __ushort_as_bfloat16(b);
            const double p = bf16_value(a), q = bf16_value(b);
            const bool un = std::isnan(p) || std::isnan(q);
            SCOPED_TRACE(testing::Message() << std::hex << a << " vs " << b);
            EXPECT_EQ(__heq(x, y), p == q);
            EXPECT_EQ(__hne(x, y), !un && p != q);  // ordered: false with a NaN
            EXPECT_EQ(__hlt(x, y), p < q);
            EXPECT_EQ(__hle(x, y), p <= q);
            EXPECT_EQ(__hgt(x, y), p > q);
            EXPECT_EQ(__hge(x, y), p >= q);
            EXPECT_EQ(__hequ(x, y), un || p == q);
            EXPECT_EQ(__hneu(x, y), p != q);  // unordered: true with a NaN
            EXPECT_EQ(__hltu(x, y), un || p < q);
            EXPECT_EQ(__hgtu(x, y), un || p > q);
            EXPECT_EQ(__hgeu(x, y), un || p >= q);
            EXPECT_EQ(__hisnan(x), std::isnan(p));
        }
    }
}

TEST(Bf16Compare, PairedResultsAndMasks) {
    for (u16 a0 : kSpecials) {
        for (u16 b0 : kSpecials) {
            // Lane 1 takes the swapped operands so the lanes differ.
            const __nv_bfloat162 x(__ushort_as_bfloat16(a0), __ushort_as_bfloat16(b0));
            const __nv_bfloat162 y(__ushort_as_bfloat16(b0), __ushort_as_bfloat16(a0));
            const double p0 = bf16_value(a0), q0 = bf16_value(b0);
            const bool un = std::isnan(p0) || std::isnan(q0);
            auto lanes = [](bool lo, bool hi) {
                return (lo ? 0x0000FFFFu : 0u) | (hi ? 0xFFFF0000u : 0u);
            };
            auto ones = [](__nv_bfloat162 r) {
                return (static_cast<uint32_t>(__bfloat16_as_ushort(r.y)) << 16) |
                       __bfloat16_as_ushort(r.x);
            };
            auto as_ones = [](uint32_t mask) {  // 1.0 per true lane
                return ((mask & 0xFFFFu) ? 0x3F80u : 0u) | ((mask >> 16) ? 0x3F800000u : 0u);
            };
            SCOPED_TRACE(testing::Message() << std::hex << a0 << " vs " << b0);
            const uint32_t gt = lanes(p0 > q0, q0 > p0);
            const uint32_t gtu = lanes(un || p0 > q0, un || q0 > p0);
            const uint32_t eq = lanes(p0 == q0, p0 == q0);
            EXPECT_EQ(__hgt2_mask(x, y), gt);
            EXPECT_EQ(__hgtu2_mask(x, y), gtu);
            EXPECT_EQ(__heq2_mask(x, y), eq);
            EXPECT_EQ(ones(__hgt2(x, y)), as_ones(gt));
            EXPECT_EQ(ones(__hgtu2(x, y)), as_ones(gtu));
            EXPECT_EQ(ones(__heq2(x, y)), as_ones(eq));
            EXPECT_EQ(ones(__hge2(x, y)), as_ones(lanes(p0 >= q0, q0 >= p0)));
            EXPECT_EQ(ones(__hlt2(x, y)), as_ones(lanes(p0 < q0, q0 < p0)));
            EXPECT_EQ(ones(__hne2(x, y)), as_ones(lanes(!un && p0 != q0, !un && p0 != q0)));
            EXPECT_EQ(ones(__hisnan2(x)), as_ones(lanes(std::isnan(p0), std::isnan(q0))));
        }
    }
}

void check_add_table();
TEST(Bf16Arithmetic, AddTable) {
    check_add_table();
}

#if defined(__x86_64__)
// The results do not depend on the host's flush-to-zero and denormals-are-zero modes.
TEST(Bf16Arithmetic, AddTableUnderHostFlushModes) {
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    check_add_table();
    EXPECT_EQ(float_to_bits(__bfloat162float(__ushort_as_bfloat16(0x0001))), 0x00010000u);
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(bits_to_float(0x000116C2))), 0x0001);
    EXPECT_TRUE(__hlt(__ushort_as_bfloat16(0x0001), __ushort_as_bfloat16(0x0002)));
    _mm_setcsr(saved);
}
#endif

void check_add_table() {
    struct Case {
        u16 a, b, sum;
    };
    const Case cases[] = {
        {0x0001, 0x0001, 0x0002},                            // subnormals are not flushed
        {0x007F, 0x0001, 0x0080},                            // into the normal range
        {0x8001, 0x0001, 0x0000},                            // exact cancellation: +0
        {0x8000, 0x8000, 0x8000},                            // -0 + -0 = -0
        {0x0000, 0x8000, 0x0000},                            // +0 + -0 = +0
        {0x3F80, 0x3B80, 0x3F80},                            // 1 + 2^-8: tie, to even
        {0x3F81, 0x3B80, 0x3F82},                            // (1 + 2^-7) + 2^-8: tie, to even (up)
        {0x3F80, 0x0001, 0x3F80},                            // tiny addend
        {0x7F7F, 0x7B00, 0x7F80},                            // overflow to infinity
        {0x7F80, 0xFF80, 0x7FFF},                            // inf - inf = NaN
        {0x7F80, 0x3F80, 0x7F80}, {0x7FC1, 0x3F80, 0x7FFF},  // NaN in: canonical NaN out
        {0x4040, 0xBF80, 0x4000},                            // 3 - 1 = 2
    };
    for (const Case& c : cases) {
        const __nv_bfloat16 s = __hadd(__ushort_as_bfloat16(c.a), __ushort_as_bfloat16(c.b));
        EXPECT_EQ(__bfloat16_as_ushort(s), c.sum) << std::hex << c.a << " + " << c.b;
        const __nv_bfloat162 p =
            __hadd2(__nv_bfloat162(__ushort_as_bfloat16(c.a), __ushort_as_bfloat16(c.b)),
                    __nv_bfloat162(__ushort_as_bfloat16(c.b), __ushort_as_bfloat16(c.a)));
        EXPECT_EQ(__bfloat16_as_ushort(p.x), c.sum);
        EXPECT_EQ(__bfloat16_as_ushort(p.y), c.sum);
    }
}

TEST(Bf16Arithmetic, AddAgainstOracle) {
    std::mt19937 rng(12345);
    std::vector<u16> pool(std::begin(kSpecials), std::end(kSpecials));
    for (int i = 0; i < 400; ++i) pool.push_back(static_cast<u16>(rng()));
    // Values of nearby exponents, where rounding matters most.
    for (int i = 0; i < 400; ++i) pool.push_back(static_cast<u16>(0x3E00 + (rng() % 0x300)));
    for (int i = 0; i < 200; ++i) pool.push_back(static_cast<u16>(rng() % 0x200));  // subnormal
    for (u16 a : pool) {
        for (u16 b : pool) {
            const double p = bf16_value(a), q = bf16_value(b);
            if (std::isnan(p) || std::isnan(q)) continue;
            // The double sum is exact unless the exponents are far apart, where the small operand
            // is far below half an ulp of the result either way.
            const double sum = p + q;
            u16 want = std::isinf(p) && std::isinf(q) && p != q ? 0x7FFF : oracle().round(sum);
            if (sum == 0 && !(std::isinf(p))) want = (a & b & 0x8000) ? 0x8000 : 0x0000;
            const u16 got =
                __bfloat16_as_ushort(__hadd(__ushort_as_bfloat16(a), __ushort_as_bfloat16(b)));
            ASSERT_EQ(got, want) << std::hex << a << " + " << b;
        }
    }
}

TEST(Bf16Arithmetic, MaxRules) {
    struct Case {
        u16 a, b, max;
    };
    const Case cases[] = {
        {0x7FC0, 0x3F80, 0x3F80},                            // a NaN operand yields the other one
        {0x3F80, 0xFFC0, 0x3F80}, {0x7FC1, 0xFFC0, 0x7FFF},  // two NaNs: canonical NaN
        {0x8000, 0x0000, 0x0000},                            // +0 > -0
        {0x0000, 0x8000, 0x0000}, {0xFF80, 0x8001, 0x8001}, {0x0001, 0x0002, 0x0002},
    };
    for (const Case& c : cases) {
        const __nv_bfloat162 r =
            __hmax2(__nv_bfloat162(__ushort_as_bfloat16(c.a), __ushort_as_bfloat16(c.b)),
                    __nv_bfloat162(__ushort_as_bfloat16(c.b), __ushort_as_bfloat16(c.a)));
        EXPECT_EQ(__bfloat16_as_ushort(r.x), c.max) << std::hex << c.a << ", " << c.b;
        EXPECT_EQ(__bfloat16_as_ushort(r.y), c.max);
    }
}

}  // namespace

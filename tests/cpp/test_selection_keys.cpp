// Distorted keys of the selection: the worked table of bfloat16 patterns (NaNs of both signs,
// +-0, +-infinity, subnormals, the filler), the paired form on whole words, the inverse, the
// bijection on all 2^16 patterns, and the float32 forms. The oracle for the order is the value
// order of the patterns as floats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include <cuda_kernels/bit_utils/bit_utils.cuh>

namespace {

using namespace topk_select_common;

float bf16_to_float(uint16_t b) {
    const uint32_t u = uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint16_t key_of(uint16_t bits) {
    uint16_t k[2];
    distort_x2(k, uint32_t(bits) | (uint32_t(bits) << 16));
    EXPECT_EQ(k[0], k[1]) << std::hex << bits;
    return k[0];
}

struct KeyCase {
    uint16_t bits;
    uint16_t key;
    const char* what;
};

TEST(DistortedKeys, Bf16Table) {
    const KeyCase cases[] = {
        {0xFFFF, 0x0000, "NaN, sign 1, largest payload"},
        {0xFF81, 0x007E, "NaN, sign 1, smallest payload"},
        {0xFF80, 0x007F, "-infinity"},
        {0xFF7F, 0x0080, "most negative finite"},
        {0x8001, 0x7FFE, "negative smallest subnormal"},
        {0x8000, 0x7FFF, "-0"},
        {0x0000, 0x8000, "+0"},
        {0x0001, 0x8001, "smallest positive subnormal"},
        {0x007F, 0x807F, "largest positive subnormal"},
        {0x0080, 0x8080, "smallest positive normal"},
        {0x3F80, 0xBF80, "1.0"},
        {0x7F7F, 0xFF7F, "largest finite"},
        {0x7F80, 0xFF80, "+infinity"},
        {0x7F81, 0xFF81, "NaN, sign 0, smallest payload"},
        {0x7FFE, 0xFFFE, "NaN, sign 0, second largest payload"},
        {0x7FFF, 0xFFFF, "the filler"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_of(c.bits), c.key) << c.what;
        EXPECT_EQ(distort_bf16(c.bits), c.key) << c.what;
        EXPECT_EQ(un_distort<uint16_t>(c.key), c.bits) << c.what;
    }
    EXPECT_EQ(un_distort<uint16_t>(0x8000), 0x0000);  // +0
    EXPECT_EQ(un_distort<uint16_t>(0x7FFF), 0x8000);  // -0
    EXPECT_EQ(un_distort<uint16_t>(0xFFFF), BF16_FILLER);
    EXPECT_EQ(un_distort<uint16_t>(0x0000), 0xFFFF);
}

// The two halves of a word are transformed independently; no carry crosses them.
TEST(DistortedKeys, Bf16PairsOnWholeWords) {
    EXPECT_EQ(distort_x2_word(0x7FFF7FFFu), 0xFFFFFFFFu);  // two fillers
    EXPECT_EQ(distort_x2_word(0xFFFF0000u), 0x00008000u);  // NaN (sign 1) above +0
    EXPECT_EQ(distort_x2_word(0x80000000u), 0x7FFF8000u);  // -0 above +0
    EXPECT_EQ(distort_x2_word(0x00008000u), 0x80007FFFu);  // +0 above -0
    EXPECT_EQ(distort_x2_word(0x7F80FF80u), 0xFF80007Fu);  // +inf above -inf
    uint16_t k[2];
    distort_x2(k, 0x3F80BF80u);  // 1.0 above -1.0
    EXPECT_EQ(k[0], 0x407Fu);
    EXPECT_EQ(k[1], 0xBF80u);
}

// All 2^16 patterns: a bijection inverted by un_distort; every non-NaN pair ordered by value has
// keys in the same order (-0 just below +0); NaNs of sign 1 lie below -inf, NaNs of sign 0 above
// +inf and below the filler.
TEST(DistortedKeys, Bf16BijectionAndOrder) {
    static bool seen[65536];
    std::memset(seen, 0, sizeof seen);
    for (uint32_t b = 0; b < 65536; ++b) {
        const uint16_t k = key_of(uint16_t(b));
        ASSERT_FALSE(seen[k]) << std::hex << b;
        seen[k] = true;
        ASSERT_EQ(un_distort<uint16_t>(k), uint16_t(b));
        const float f = bf16_to_float(uint16_t(b));
        if (std::isnan(f)) {
            if (b & 0x8000) {
                ASSERT_LT(k, 0x007Fu);
            } else {
                ASSERT_GT(k, 0xFF80u);
            }
        }
    }
    // Walking the keys upwards, the non-NaN values never decrease and -0 precedes +0.
    float last = -INFINITY;
    for (uint32_t k = 0x007F; k <= 0xFF80; ++k) {
        const float f = bf16_to_float(un_distort<uint16_t>(uint16_t(k)));
        ASSERT_FALSE(std::isnan(f));
        ASSERT_LE(last, f) << std::hex << k;
        if (k > 0x007F) {
            ASSERT_TRUE(last < f || (last == 0.0f && f == 0.0f)) << std::hex << k;
        }
        last = f;
    }
    EXPECT_TRUE(std::signbit(bf16_to_float(un_distort<uint16_t>(0x7FFF))));
    EXPECT_FALSE(std::signbit(bf16_to_float(un_distort<uint16_t>(0x8000))));
}

TEST(DistortedKeys, Float32) {
    EXPECT_EQ(distort<uint32_t>(0x7FFFFFFFu), 0xFFFFFFFFu);  // the filler
    EXPECT_EQ(distort<uint32_t>(0x80000000u), 0x7FFFFFFFu);  // -0
    EXPECT_EQ(distort<uint32_t>(0x00000000u), 0x80000000u);  // +0
    EXPECT_EQ(distort<uint32_t>(0x3F800000u), 0xBF800000u);  // 1.0
    EXPECT_EQ(distort<uint32_t>(0xFF800000u), 0x007FFFFFu);  // -inf
    EXPECT_EQ(distort<uint32_t>(0x00000001u), 0x80000001u);  // smallest subnormal
    EXPECT_EQ(un_distort<uint32_t>(0xBF800000u), 0x3F800000u);
    EXPECT_EQ(un_distort<uint32_t>(0x7FFFFFFFu), 0x80000000u);
    EXPECT_EQ(un_distort<uint32_t>(0xFFFFFFFFu), FP32_FILLER);
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1664525u + 1013904223u;
        ASSERT_EQ(un_distort<uint32_t>(distort<uint32_t>(x)), x);
    }
}

// Integer sums formed as single-precision additions of subnormal patterns are exact, also where
// the sum leaves the subnormal range.
TEST(DistortedKeys, SubnormalAdditionIsIntegerAddition) {
    const uint32_t cases[][2] = {{0, 0},
                                 {0, 7},
                                 {8388600, 7},
                                 {8388607, 1},
                                 {8388607, 8388607},
                                 {1000, 8},
                                 {4194304, 4194304}};
    for (const auto& c : cases) EXPECT_EQ(add_as_subnormal_floats(c[0], c[1]), c[0] + c[1]);
}

}  // namespace

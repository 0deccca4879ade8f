// The emulated TMA box copy: a row segment lands in the 128-byte swizzled layout the kernels'
// readers undo (p ^ ((p >> 3) & 56) for bfloat16, p ^ ((p >> 3) & 28) for float32), lines outside
// the tensor's extent arrive as zero bits, the whole box is credited and only in-bounds bytes are
// read.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <emudev/tma_copy.h>

namespace {

using emudev::TensorMapLayout;

// The rank-3 map of the kernels: {E, lines, rows}, strides {128, row stride}, box {E, 512 / E, 1}.
TensorMapLayout row_map(const void* base, uint32_t elem_bytes, uint32_t data_type, uint64_t vocab,
                        uint64_t rows, uint64_t row_stride_elems) {
    TensorMapLayout m;
    std::memset(&m, 0, sizeof m);
    const uint32_t e = 128 / elem_bytes;
    m.magic = TensorMapLayout::MAGIC;
    m.data_type = data_type;
    m.rank = 3;
    m.elem_bytes = elem_bytes;
    m.swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
    m.box_dim_minus1[0] = static_cast<uint8_t>(e - 1);
    m.box_dim_minus1[1] = static_cast<uint8_t>(512 / e - 1);
    m.box_dim_minus1[2] = 0;
    for (int d = 0; d < 3; ++d) m.element_stride[d] = 1;
    m.global_address = reinterpret_cast<uint64_t>(base);
    m.global_dim_minus1[0] = e - 1;
    m.global_dim_minus1[1] = static_cast<uint32_t>((vocab + e - 1) / e - 1);
    m.global_dim_minus1[2] = static_cast<uint32_t>(rows - 1);
    m.global_stride[0] = 128;
    m.global_stride[1] = row_stride_elems * elem_bytes;
    return m;
}

uint32_t sw_elem_bf16(uint32_t p) {
    return p ^ ((p >> 3) & 56);
}
uint32_t sw_elem_fp32(uint32_t p) {
    return p ^ ((p >> 3) & 28);
}

TEST(TmaCopy, ReaderFormulaWorkedExamples) {
    EXPECT_EQ(sw_elem_bf16(64), 72u);
    EXPECT_EQ(sw_elem_bf16(520), 520u);
    EXPECT_EQ(sw_elem_bf16(960), 1016u);
    for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(sw_elem_bf16(p), p);
}

// A stage of two bfloat16 segments loaded back to back, as a round does, read back through the
// readers' formula; the second segment is the row's partial last one.
TEST(TmaCopy, Bf16SegmentsMatchReaderFormula) {
    const uint32_t vocab = 1000, rows = 3, stride = 1024;
    std::vector<uint16_t> input(rows * stride);
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>(i * 7 + 1);
    const TensorMapLayout map =
        row_map(input.data(), 2, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, vocab, rows, stride);
    alignas(1024) uint16_t stage[1024];
    std::memset(stage, 0xCD, sizeof stage);
    const uint32_t row = 1;
    for (uint32_t s = 0; s < 2; ++s) {
        const int32_t coords[3] = {0, static_cast<int32_t>(8 * s), static_cast<int32_t>(row)};
        const emudev::TmaBoxCopy r =
            emudev::tma_copy_box(map, coords, 3, stage + 512 * s, 2048 + 1024 * s);
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(r.bytes_credited, 1024u);  // the whole box, also where it is zero-filled
        // Lines of the row's extent: ceil(1000 / 64) = 16; segment 1 holds lines 8 to 15.
        EXPECT_EQ(r.global_bytes_read, 1024u);
    }
    const uint32_t extent = (vocab + 63) / 64 * 64;  // 1024: elements 1000..1023 are real reads
    for (uint32_t p = 0; p < 1024; ++p) {
        const uint16_t want = p < extent ? input[row * stride + p] : 0;
        ASSERT_EQ(stage[sw_elem_bf16(p)], want) << p;
    }
    // Positions 64 and 960 of the stage land at 72 and 1016.
    EXPECT_EQ(stage[72], input[row * stride + 64]);
    EXPECT_EQ(stage[1016], input[row * stride + 960]);
}

TEST(TmaCopy, Fp32SegmentMatchesReaderFormula) {
    const uint32_t vocab = 700, rows = 2, stride = 704;
    std::vector<uint32_t> input(rows * stride);
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = 0x40000000u + i;
    const TensorMapLayout map =
        row_map(input.data(), 4, CU_TENSOR_MAP_DATA_TYPE_FLOAT32, vocab, rows, stride);
    alignas(1024) uint32_t seg[1024];
    std::memset(seg, 0xCD, sizeof seg);
    // Segment 1 of row 1: lines 16 to 31; the extent has ceil(700 / 32) = 22 lines.
    const int32_t coords[3] = {0, 16, 1};
    const emudev::TmaBoxCopy r = emudev::tma_copy_box(map, coords, 3, seg, 0);
    ASSERT_EQ(r.error, nullptr);
    EXPECT_EQ(r.bytes_credited, 2048u);
    EXPECT_EQ(r.global_bytes_read, 6u * 128u);
    for (uint32_t p = 0; p < 512; ++p) {
        const uint32_t line = 16 + p / 32;
        const uint32_t want = line < 22 ? input[1 * stride + 512 + p] : 0u;
        ASSERT_EQ(seg[sw_elem_fp32(p)], want) << p;
    }
}

// Out-of-range coordinates: negative lines, a row past the batch, a box straddling the extent's
// end. Each case names the box start, the expected in-bounds lines and the credited bytes.
TEST(TmaCopy, OutOfBoundsZeroFill) {
    const uint32_t vocab = 640, rows = 2, stride = 640;  // 10 lines per row
    std::vector<uint16_t> input(rows * stride, 0x1111);
    const TensorMapLayout map =
        row_map(input.data(), 2, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, vocab, rows, stride);
    struct Case {
        int32_t line, row;
        uint32_t first_in, last_in;  // in-bounds box lines [first_in, last_in)
    };
    const Case cases[] = {
        {0, 0, 0, 8}, {8, 1, 0, 2},  {-4, 0, 4, 8}, {-8, 0, 0, 0},
        {0, 2, 0, 0}, {0, -1, 0, 0}, {16, 0, 0, 0},
    };
    for (const Case& c : cases) {
        alignas(1024) uint16_t dst[512];
        std::memset(dst, 0xAB, sizeof dst);
        const int32_t coords[3] = {0, c.line, c.row};
        const emudev::TmaBoxCopy r = emudev::tma_copy_box(map, coords, 3, dst, 1024);
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(r.bytes_credited, 1024u);
        EXPECT_EQ(r.global_bytes_read, (c.last_in - c.first_in) * 128u) << c.line << "," << c.row;
        for (uint32_t p = 0; p < 512; ++p) {
            const uint32_t l = p / 64;
            const uint16_t want = (l >= c.first_in && l < c.last_in) ? 0x1111 : 0;
            ASSERT_EQ(dst[sw_elem_bf16(p)], want) << c.line << "," << c.row << " p=" << p;
        }
    }
}

// A box starting left of the line (negative first coordinate) or reaching past the extent of
// dimension 0: the elements outside are zero, the others shift by the coordinate.
TEST(TmaCopy, PartialInnerDimension) {
    std::vector<uint16_t> input(2 * 512);
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint16_t>(i + 1);
    const TensorMapLayout map =
        row_map(input.data(), 2, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 512, 2, 512);
    for (int32_t c0 : {-16, -8, 8, 56, 64, -64}) {
        alignas(1024) uint16_t dst[512];
        const int32_t coords[3] = {c0, 0, 1};
        const emudev::TmaBoxCopy r = emudev::tma_copy_box(map, coords, 3, dst, 0);
        ASSERT_EQ(r.error, nullptr);
        EXPECT_EQ(r.bytes_credited, 1024u);
        uint32_t in = 0;
        for (uint32_t p = 0; p < 512; ++p) {
            const int32_t col = c0 + static_cast<int32_t>(p % 64);
            const bool inside = col >= 0 && col < 64;
            in += inside;
            const uint16_t want = inside ? input[512 + (p / 64) * 64 + col] : 0;
            ASSERT_EQ(dst[sw_elem_bf16(p)], want) << c0 << " p=" << p;
        }
        EXPECT_EQ(r.global_bytes_read, 2u * in) << c0;
    }
}

// The swizzle follows the absolute shared address: a destination on a 128-byte but not 1024-byte
// boundary starts the pattern at its own line of the 1024-byte repeat.
TEST(TmaCopy, SwizzleUsesAbsoluteAddress) {
    std::vector<uint16_t> input(512);
    for (uint32_t i = 0; i < 512; ++i) input[i] = static_cast<uint16_t>(i);
    const TensorMapLayout map =
        row_map(input.data(), 2, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 512, 1, 512);
    alignas(1024) uint16_t dst[512];
    const uint32_t addr = 1024 + 384;  // line 3 of the repeat
    const int32_t coords[3] = {0, 0, 0};
    ASSERT_EQ(emudev::tma_copy_box(map, coords, 3, dst, addr).error, nullptr);
    for (uint32_t p = 0; p < 512; ++p) {
        const uint32_t a = addr + 2 * p;
        const uint32_t phys = a ^ (((a >> 7) & 7) << 4);
        ASSERT_EQ(dst[(phys - addr) / 2], p) << p;
    }
}

TEST(TmaCopy, InvalidRequests) {
    std::vector<uint16_t> input(512);
    TensorMapLayout map = row_map(input.data(), 2, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 512, 1, 512);
    alignas(1024) uint16_t dst[512];
    const int32_t coords[3] = {0, 0, 0};
    EXPECT_NE(emudev::tma_copy_box(map, coords, 3, dst, 64).error, nullptr);  // misaligned
    EXPECT_NE(emudev::tma_copy_box(map, coords, 2, dst, 0).error, nullptr);   // wrong rank
    TensorMapLayout bad = map;
    bad.magic = 0;
    EXPECT_NE(emudev::tma_copy_box(bad, coords, 3, dst, 0).error, nullptr);
    // Unswizzled maps need only 16-byte alignment.
    TensorMapLayout plain = map;
    plain.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
    EXPECT_EQ(emudev::tma_copy_box(plain, coords, 3, dst, 16).error, nullptr);
    EXPECT_NE(emudev::tma_copy_box(plain, coords, 3, dst, 8).error, nullptr);
}

}  // namespace

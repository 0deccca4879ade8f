// The emulated cuTensorMapEncodeTiled: the map it writes, and the driver's documented rejections
// as a table of single changes to a valid request, each of which must leave the map untouched.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <emudev/control.h>
#include <emudev/runtime.h>
#include <emudev/tensor_map.h>

namespace {

// A valid request: a bfloat16 tensor of 64-element lines, 4 lines a row, 3 rows, boxes of 8 lines
// with the 128-byte swizzle (the shape of the top-k input maps).
struct Request {
    // Only the rejection table changes this, to 32; since MapBuffer is 128-byte aligned, offset 0
    // satisfies the 64-byte rule and 32 breaks it.
    uintptr_t map_offset = 0;  // added to the 64-byte aligned map address
    CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
    uint32_t rank = 3;
    uintptr_t address = 0x10000;
    // Entries past the rank stay set so that a higher-rank case such as rank 5 still has valid
    // extents to read.
    uint64_t dims[5] = {64, 4, 3, 1, 1};
    // Byte strides of dimensions 1 to 4: 64 bf16 elements are 128 bytes, times 4 lines is 512,
    // times 3 rows is 1536; a rank-3 map reads only the first two.
    uint64_t strides[4] = {128, 512, 1536, 1536};
    // The inner box of 64 bf16 elements is 128 bytes, exactly the span of the 128B swizzle, so any
    // larger inner box is rejected.
    uint32_t box[5] = {64, 8, 1, 1, 1};
    uint32_t element_strides[5] = {1, 1, 1, 1, 1};
    CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
    CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
    CUtensorMapL2promotion l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_256B;
    CUtensorMapFloatOOBfill oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

// The 256 bytes leave room past the CUtensorMap, so tests can check that the encoder writes
// nothing beyond it.
struct alignas(128) MapBuffer {
    unsigned char bytes[256];
};

CUresult encode(const Request& r, MapBuffer& buf) {
    // The map pointer is offset inside the buffer, which is how a misaligned map is requested
    // without a second buffer type.
    auto* map = reinterpret_cast<CUtensorMap*>(buf.bytes + r.map_offset);
    return cuTensorMapEncodeTiled(map, r.type, r.rank, reinterpret_cast<void*>(r.address), r.dims,
                                  r.strides, r.box, r.element_strides, r.interleave, r.swizzle,
                                  r.l2, r.oob);
}

// The 0xAB fill marks every byte the encoder does not write, so stale bytes show up as failures.
TEST(Encoder, WritesTheEmulatedLayoutAndZeroesTheRest) {
    Request r;
    // A non-default element stride in one dimension shows that strides are copied per dimension,
    // not assumed to be 1.
    r.element_strides[1] = 2;
    MapBuffer buf;
    std::memset(buf.bytes, 0xAB, sizeof(buf.bytes));
    ASSERT_EQ(encode(r, buf), CUDA_SUCCESS);
    emudev::TensorMapLayout layout;
    // The bytes are copied into the layout struct instead of cast, reading the map through the
    // emulator's own field layout.
    std::memcpy(&layout, buf.bytes, sizeof(layout));
    EXPECT_EQ(layout.magic, emudev::TensorMapLayout::MAGIC);
    EXPECT_EQ(layout.data_type, uint32_t(CU_TENSOR_MAP_DATA_TYPE_BFLOAT16));
    EXPECT_EQ(layout.rank, 3u);
    EXPECT_EQ(layout.elem_bytes, 2u);
    EXPECT_EQ(layout.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
    EXPECT_EQ(layout.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(layout.l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_256B);
    EXPECT_EQ(layout.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    EXPECT_EQ(layout.global_address, 0x10000u);
    for (int i = 0; i < 3; ++i) {
        // Extents and boxes are stored minus one, e.g. dims[0] = 64 becomes 63 and box[1] = 8
        // becomes 7.
        EXPECT_EQ(layout.global_dim_minus1[i], r.dims[i] - 1);
        EXPECT_EQ(layout.box_dim_minus1[i], r.box[i] - 1);
        EXPECT_EQ(layout.element_stride[i], r.element_strides[i]);
    }
    // Only rank - 1 strides exist for rank 3, so the stored strides are 128 and 512; strides[2] =
    // 1536 in the request is ignored.
    EXPECT_EQ(layout.global_stride[0], 128u);
    EXPECT_EQ(layout.global_stride[1], 512u);
    // Dimensions past the rank and the bytes past the layout are zero; bytes past the map
    // untouched.
    EXPECT_EQ(layout.global_dim_minus1[3], 0u);
    // This stays zero although the request holds 1536 there, since the encoder reads no stride
    // past rank - 1.
    EXPECT_EQ(layout.global_stride[2], 0u);
    // Every byte from the end of the layout to the end of CUtensorMap must be overwritten with
    // zero, not left at 0xAB.
    for (size_t i = sizeof(layout); i < sizeof(CUtensorMap); ++i) EXPECT_EQ(buf.bytes[i], 0) << i;
    // The first byte past the map keeps the fill, so the write stops exactly at
    // sizeof(CUtensorMap).
    EXPECT_EQ(buf.bytes[sizeof(CUtensorMap)], 0xAB);
}

// Each case makes one change to a fresh valid request and must still be accepted; SCOPED_TRACE
// names the case on failure.
TEST(Encoder, ExtremesThatAreAllowed) {
    struct Case {
        const char* label;
        void (*change)(Request&);
    };
    const Case cases[] = {
        {"rank 1", [](Request& r) { r.rank = 1; }},
        {"rank 5", [](Request& r) { r.rank = 5; }},
        {"extent 2^32", [](Request& r) { r.dims[2] = uint64_t(1) << 32; }},
        {"stride just below 2^40", [](Request& r) { r.strides[1] = (uint64_t(1) << 40) - 16; }},
        {"box 256 in an outer dimension", [](Request& r) { r.box[1] = 256; }},
        {"element stride 8", [](Request& r) { r.element_strides[2] = 8; }},
        {"inner box of 16 bytes", [](Request& r) { r.box[0] = 8; }},
        {"inner box equal to the 64B span",
         [](Request& r) {
             // 32 bf16 elements are 64 bytes, exactly the 64B swizzle span, so the limit is
             // inclusive.
             r.box[0] = 32;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_64B;
         }},
        {"no swizzle, inner box of 256 elements",
         [](Request& r) {
             // 256 elements are 512 bytes, which is allowed only because no swizzle span applies;
             // 256 is also the per-dimension box maximum.
             r.box[0] = 256;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
         }},
        {"NaN fill for a float type",
         [](Request& r) { r.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }},
        {"32B interleave, rank 3, 32B swizzle, 32-byte alignment",
         [](Request& r) {
             // The 32B interleave needs all of these together: rank of at least 3, the 32B
             // swizzle, a 32-byte aligned address (0x10020) and a stride that is a multiple of 32
             // (160 = 5 × 32).
             r.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
             r.address = 0x10020;
             r.strides[0] = 160;
         }},
        {"null global address", [](Request& r) { r.address = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Request r;
        c.change(r);
        MapBuffer buf;
        EXPECT_EQ(encode(r, buf), CUDA_SUCCESS);
    }
}

// Every case must return CUDA_ERROR_INVALID_VALUE and leave all 256 buffer bytes at 0x5C, so a
// rejection never leaves a partly written map.
TEST(Encoder, Rejections) {
    struct Case {
        const char* label;
        void (*change)(Request&);
    };
    const Case cases[] = {
        {"map not 64-byte aligned", [](Request& r) { r.map_offset = 32; }},
        {"data type out of range",
         [](Request& r) { r.type = static_cast<CUtensorMapDataType>(13); }},
        {"rank 0", [](Request& r) { r.rank = 0; }},
        {"rank 6", [](Request& r) { r.rank = 6; }},
        {"interleave below rank 3",
         [](Request& r) {
             // Rank 2 with any interleave is rejected; the same interleave at rank 3 is accepted
             // in the allowed table.
             r.rank = 2;
             r.interleave = CU_TENSOR_MAP_INTERLEAVE_16B;
         }},
        {"address 8-byte aligned", [](Request& r) { r.address = 0x10008; }},
        {"32B interleave with a 16-byte aligned address",
         [](Request& r) {
             r.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
             // 0x10010 is 16-byte aligned, enough without interleave, but not a multiple of 32.
             r.address = 0x10010;
         }},
        {"32B interleave with a stride that is not a multiple of 32",
         [](Request& r) {
             r.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
             // 144 = 9 × 16 passes the general 16-byte stride rule but fails the 32-byte rule of
             // this interleave.
             r.strides[0] = 144;
         }},
        {"32B interleave without the 32B swizzle",
         [](Request& r) { r.interleave = CU_TENSOR_MAP_INTERLEAVE_32B; }},
        {"zero extent", [](Request& r) { r.dims[1] = 0; }},
        {"extent above 2^32", [](Request& r) { r.dims[2] = (uint64_t(1) << 32) + 1; }},
        {"stride not a multiple of 16", [](Request& r) { r.strides[1] = 520; }},
        {"stride of 2^40", [](Request& r) { r.strides[0] = uint64_t(1) << 40; }},
        {"box extent 0", [](Request& r) { r.box[2] = 0; }},
        {"box extent 257", [](Request& r) { r.box[1] = 257; }},
        {"inner box not a multiple of 16 bytes", [](Request& r) { r.box[0] = 12; }},
        {"inner box beyond the 128B span", [](Request& r) { r.box[0] = 128; }},
        {"inner box beyond the 32B span",
         [](Request& r) {
             // 32 elements are 64 bytes, twice the 32-byte span; the same box is accepted with the
             // 64B swizzle.
             r.box[0] = 32;
             r.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
         }},
        {"element stride 0", [](Request& r) { r.element_strides[0] = 0; }},
        {"element stride 9", [](Request& r) { r.element_strides[1] = 9; }},
        {"interleave out of range",
         [](Request& r) { r.interleave = static_cast<CUtensorMapInterleave>(3); }},
        {"swizzle out of range",
         [](Request& r) { r.swizzle = static_cast<CUtensorMapSwizzle>(4); }},
        {"L2 promotion out of range",
         [](Request& r) { r.l2 = static_cast<CUtensorMapL2promotion>(4); }},
        {"fill out of range", [](Request& r) { r.oob = static_cast<CUtensorMapFloatOOBfill>(2); }},
        {"negative enumeration value",
         [](Request& r) { r.swizzle = static_cast<CUtensorMapSwizzle>(-1); }},
        {"NaN fill for an integer type",
         [](Request& r) {
             // UINT16 is an integer type, so the NaN fill that is allowed for bfloat16 is rejected
             // here.
             r.type = CU_TENSOR_MAP_DATA_TYPE_UINT16;
             r.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Request r;
        c.change(r);
        MapBuffer buf;
        std::memset(buf.bytes, 0x5C, sizeof(buf.bytes));
        EXPECT_EQ(encode(r, buf), CUDA_ERROR_INVALID_VALUE);
        for (size_t i = 0; i < sizeof(buf.bytes); ++i) {
            // ASSERT stops at the first changed byte, so one bad case reports one byte, not up to
            // 256.
            ASSERT_EQ(buf.bytes[i], 0x5C) << "map changed at byte " << i;
        }
    }
}

// Each call passes exactly one null pointer with everything else valid, so each rejection is
// caused by that pointer alone.
TEST(Encoder, NullArraysAndMapAreRejected) {
    Request r;
    MapBuffer buf;
    auto* map = reinterpret_cast<CUtensorMap*>(buf.bytes);
    void* addr = reinterpret_cast<void*>(r.address);
    EXPECT_EQ(cuTensorMapEncodeTiled(nullptr, r.type, 3, addr, r.dims, r.strides, r.box,
                                     r.element_strides, r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuTensorMapEncodeTiled(map, r.type, 3, addr, nullptr, r.strides, r.box,
                                     r.element_strides, r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuTensorMapEncodeTiled(map, r.type, 3, addr, r.dims, nullptr, r.box,
                                     r.element_strides, r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuTensorMapEncodeTiled(map, r.type, 3, addr, r.dims, r.strides, nullptr,
                                     r.element_strides, r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuTensorMapEncodeTiled(map, r.type, 3, addr, r.dims, r.strides, r.box, nullptr,
                                     r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_ERROR_INVALID_VALUE);
    // Rank 1 has no strides to read.
    EXPECT_EQ(cuTensorMapEncodeTiled(map, r.type, 1, addr, r.dims, nullptr, r.box,
                                     r.element_strides, r.interleave, r.swizzle, r.l2, r.oob),
              CUDA_SUCCESS);
}

// Clearing the records first makes this call the only entry; box[1] = 0 makes it fail, showing
// that failed calls are recorded with their result.
TEST(Encoder, CallsAreRecorded) {
    emudev::clear_records();
    Request r;
    MapBuffer buf;
    r.box[1] = 0;
    EXPECT_EQ(encode(r, buf), CUDA_ERROR_INVALID_VALUE);
    const auto calls = emudev::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "cuTensorMapEncodeTiled");
    EXPECT_EQ(calls[0].result, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(calls[0].arg("tensorRank"), 3u);
    // Array arguments are recorded only up to the rank: 3 extents, rank - 1 = 2 strides, and 3 box
    // extents including the offending 0.
    EXPECT_EQ(calls[0].find_arg("globalDim")->values, (std::vector<uint64_t>{64, 4, 3}));
    EXPECT_EQ(calls[0].find_arg("globalStrides")->values, (std::vector<uint64_t>{128, 512}));
    EXPECT_EQ(calls[0].find_arg("boxDim")->values, (std::vector<uint64_t>{64, 0, 1}));
}

}  // namespace

#pragma once
// The emulated device's layout of the 128-byte tensor map: what the emulated encoder writes and
// what the emulated TMA unit reads. A map that does not carry the magic word was not written by the
// encoder, and a TMA load through it is an error.

#include <cstdint>

#include <emudev/runtime.h>

namespace emudev {

struct TensorMapLayout {
    static constexpr uint32_t MAGIC = 0x414d5451;  // "QTMA"
    uint32_t magic;
    uint32_t data_type;   // CUtensorMapDataType
    uint32_t rank;        // 1 to 5
    uint32_t elem_bytes;  // size of one element
    uint8_t interleave;   // CUtensorMapInterleave
    uint8_t swizzle;      // CUtensorMapSwizzle
    uint8_t l2_promotion;
    uint8_t oob_fill;
    uint8_t box_dim_minus1[5];  // box extent - 1 per dimension (extents 1 to 256)
    uint8_t element_stride[5];  // traversal stride per dimension (1 to 8)
    uint8_t reserved0[2];
    uint64_t global_address;
    uint32_t global_dim_minus1[5];  // extent - 1 per dimension (extents 1 to 2^32)
    uint32_t reserved1;
    uint64_t global_stride[4];  // byte stride of dimensions 1 to rank - 1
};
static_assert(sizeof(TensorMapLayout) <= sizeof(CUtensorMap), "a tensor map is 128 bytes");
static_assert(sizeof(CUtensorMap) == 128, "a tensor map is 128 bytes");

// Whether a tensor-map data type holds floating-point values (only those may ask for the NaN fill).
inline bool tensor_map_type_is_float(uint32_t data_type) {
    switch (data_type) {
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT64:
        case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ:
            return true;
        default:
            return false;
    }
}

}  // namespace emudev

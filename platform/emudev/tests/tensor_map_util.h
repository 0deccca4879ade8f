#pragma once
// A tensor map of bf16 rows as the kernels' maps view them, written straight in the emulated
// layout (no encoder call): 128-byte lines of 64 elements, boxes of one 512-element segment, the
// 128-byte swizzle unless told otherwise.

#include <cstdint>
#include <cstring>

#include <emudev/runtime.h>
#include <emudev/tensor_map.h>

namespace emudev_test {

// `pitch` elements from one row to the next; `row_extent` elements of each row are inside the map
// (rounded up to whole lines).
inline CUtensorMap bf16_row_map(const uint16_t* data, uint32_t pitch, uint32_t rows,
                                uint32_t row_extent,
                                uint32_t swizzle = CU_TENSOR_MAP_SWIZZLE_128B) {
    emudev::TensorMapLayout l{};
    l.magic = emudev::TensorMapLayout::MAGIC;
    l.data_type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
    l.rank = 3;
    l.elem_bytes = 2;
    l.swizzle = static_cast<uint8_t>(swizzle);
    l.l2_promotion = CU_TENSOR_MAP_L2_PROMOTION_L2_256B;
    l.box_dim_minus1[0] = 63;
    l.box_dim_minus1[1] = 7;
    l.box_dim_minus1[2] = 0;
    l.element_stride[0] = l.element_stride[1] = l.element_stride[2] = 1;
    l.global_address = reinterpret_cast<uint64_t>(data);
    l.global_dim_minus1[0] = 63;
    l.global_dim_minus1[1] = (row_extent + 63) / 64 - 1;
    l.global_dim_minus1[2] = rows - 1;
    l.global_stride[0] = 128;
    l.global_stride[1] = uint64_t{pitch} * 2;
    CUtensorMap map{};
    std::memcpy(&map, &l, sizeof l);
    return map;
}

}  // namespace emudev_test

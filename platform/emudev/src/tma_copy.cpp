// The data movement of one tiled TMA load: gather the box from global memory, zero fill outside the
// tensor's extent, and scatter it into shared memory with the map's swizzle.

#include <emudev/tma_copy.h>

#include <cstring>

namespace emudev {

namespace {

// Span in bytes of one swizzle row (0 without a swizzle).
uint32_t swizzle_span(uint32_t swizzle) {
    switch (swizzle) {
        case CU_TENSOR_MAP_SWIZZLE_32B:
            return 32;
        case CU_TENSOR_MAP_SWIZZLE_64B:
            return 64;
        case CU_TENSOR_MAP_SWIZZLE_128B:
            return 128;
        default:
            return 0;
    }
}

uint32_t box_extent(const TensorMapLayout& map, uint32_t dim) {
    const uint32_t box = map.box_dim_minus1[dim] + 1u;
    const uint32_t stride = map.element_stride[dim] == 0 ? 1u : map.element_stride[dim];
    return (box + stride - 1) / stride;
}

// The fill pattern of an out-of-bounds element (little-endian bytes of the element).
void oob_pattern(const TensorMapLayout& map, uint8_t* out) {
    std::memset(out, 0, map.elem_bytes);
    if (map.oob_fill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA ||
        !tensor_map_type_is_float(map.data_type)) {
        return;
    }
    switch (map.data_type) {
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: {
            const uint16_t nan = 0x7FFF;  // a quiet NaN in both 16-bit formats
            std::memcpy(out, &nan, 2);
            break;
        }
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: {
            const uint64_t nan = 0x7FFFFFFFFFFFFFFFull;
            std::memcpy(out, &nan, 8);
            break;
        }
        default: {
            const uint32_t nan = 0x7FFFFFFFu;
            std::memcpy(out, &nan, 4);
            break;
        }
    }
}

}  // namespace

uint32_t tma_swizzled_offset(uint32_t swizzle, uint32_t dst_shared_addr, uint32_t offset) {
    const uint32_t a = dst_shared_addr + offset;
    uint32_t p = a;
    switch (swizzle) {
        case CU_TENSOR_MAP_SWIZZLE_32B:
            p = a ^ (((a >> 7) & 1u) << 4);
            break;
        case CU_TENSOR_MAP_SWIZZLE_64B:
            p = a ^ (((a >> 7) & 3u) << 4);
            break;
        case CU_TENSOR_MAP_SWIZZLE_128B:
            p = a ^ (((a >> 7) & 7u) << 4);
            break;
        default:
            break;
    }
    return p - dst_shared_addr;
}

uint64_t tma_box_footprint(const TensorMapLayout& map) {
    if (map.rank == 0 || map.rank > 5) return 0;
    uint64_t inner = static_cast<uint64_t>(box_extent(map, 0)) * map.elem_bytes;
    const uint32_t span = swizzle_span(map.swizzle);
    if (span != 0 && inner < span) inner = span;
    uint64_t rows = 1;
    for (uint32_t d = 1; d < map.rank; ++d) rows *= box_extent(map, d);
    return inner * rows;
}

TmaBoxCopy tma_copy_box(const TensorMapLayout& map, const int32_t* coords, uint32_t ncoords,
                        void* dst, uint32_t dst_shared_addr) {
    TmaBoxCopy result;
    if (map.magic != TensorMapLayout::MAGIC) {
        result.error = "the tensor map was not written by cuTensorMapEncodeTiled";
        return result;
    }
    if (map.rank == 0 || map.rank > 5 || map.rank != ncoords) {
        result.error = "the coordinate count differs from the tensor map's rank";
        return result;
    }
    if (map.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE) {
        result.error = "interleaved tensor maps are not supported by the emulated TMA unit";
        return result;
    }
    if (map.elem_bytes == 0 || map.elem_bytes > 8) {
        result.error = "the tensor map's element size is invalid";
        return result;
    }
    const uint32_t span = swizzle_span(map.swizzle);
    const uint32_t align = span != 0 ? 128u : 16u;
    if (dst_shared_addr % align != 0) {
        result.error = span != 0 ? "the TMA destination is not 128-byte aligned (swizzled map)"
                                 : "the TMA destination is not 16-byte aligned";
        return result;
    }

    const uint32_t rank = map.rank;
    const uint32_t eb = map.elem_bytes;
    uint32_t extent[5] = {1, 1, 1, 1, 1};
    uint32_t estride[5] = {1, 1, 1, 1, 1};
    for (uint32_t d = 0; d < rank; ++d) {
        extent[d] = box_extent(map, d);
        estride[d] = map.element_stride[d] == 0 ? 1u : map.element_stride[d];
    }
    const uint32_t inner_bytes = extent[0] * eb;
    const uint32_t row_pitch = (span != 0 && inner_bytes < span) ? span : inner_bytes;
    if (span != 0 && inner_bytes > span) {
        result.error = "the box's inner dimension exceeds the swizzle span";
        return result;
    }

    uint8_t fill[8];
    oob_pattern(map, fill);
    uint8_t* const out = static_cast<uint8_t*>(dst);
    const uint8_t* const base = reinterpret_cast<const uint8_t*>(map.global_address);

    // Walk the rows of the box (dimensions 1 to rank - 1); within a row, elements of dimension 0.
    uint64_t rows = 1;
    for (uint32_t d = 1; d < rank; ++d) rows *= extent[d];
    uint32_t idx[5] = {0, 0, 0, 0, 0};
    uint8_t line[256 * 8];
    for (uint64_t r = 0; r < rows; ++r) {
        // Global coordinates of this row and whether the row lies inside the extent.
        bool row_in = true;
        int64_t row_offset = 0;
        for (uint32_t d = 1; d < rank; ++d) {
            const int64_t c =
                static_cast<int64_t>(coords[d]) + static_cast<int64_t>(idx[d]) * estride[d];
            if (c < 0 || c > static_cast<int64_t>(map.global_dim_minus1[d])) row_in = false;
            row_offset += c * static_cast<int64_t>(map.global_stride[d - 1]);
        }
        // Gather the row.
        uint32_t in_bytes = 0;
        const int64_t c_first = coords[0];
        const int64_t c_last = c_first + static_cast<int64_t>(extent[0] - 1) * estride[0];
        if (row_in && estride[0] == 1 && c_first >= 0 &&
            c_last <= static_cast<int64_t>(map.global_dim_minus1[0])) {
            // The whole row lies inside the extent: one contiguous read.
            std::memcpy(line, base + row_offset + c_first * eb, inner_bytes);
            in_bytes = inner_bytes;
        } else {
            for (uint32_t i = 0; i < extent[0]; ++i) {
                const int64_t c =
                    static_cast<int64_t>(coords[0]) + static_cast<int64_t>(i) * estride[0];
                uint8_t* e = line + static_cast<size_t>(i) * eb;
                if (row_in && c >= 0 && c <= static_cast<int64_t>(map.global_dim_minus1[0])) {
                    std::memcpy(e, base + row_offset + c * eb, eb);
                    in_bytes += eb;
                } else {
                    std::memcpy(e, fill, eb);
                }
            }
        }
        result.global_bytes_read += in_bytes;
        // Scatter it: whole 16-byte chunks move under the swizzle (rows are multiples of 16 bytes
        // for swizzled maps, as the encoder requires).
        const uint32_t row_start = static_cast<uint32_t>(r) * row_pitch;
        if (span == 0) {
            std::memcpy(out + row_start, line, inner_bytes);
        } else {
            for (uint32_t o = 0; o < inner_bytes; o += 16) {
                const uint32_t n = inner_bytes - o < 16 ? inner_bytes - o : 16;
                std::memcpy(out + tma_swizzled_offset(map.swizzle, dst_shared_addr, row_start + o),
                            line + o, n);
            }
        }
        // Next row index.
        for (uint32_t d = 1; d < rank; ++d) {
            if (++idx[d] < extent[d]) break;
            idx[d] = 0;
        }
    }
    result.bytes_credited = rows * inner_bytes;
    return result;
}

}  // namespace emudev

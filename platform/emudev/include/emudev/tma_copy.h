#pragma once
// The data movement of one tiled TMA load, as a pure function: the execution engine calls it when a
// copy lands, then completes the returned byte count on the copy's mbarrier.

#include <cstdint>

#include <emudev/tensor_map.h>

namespace emudev {

struct TmaBoxCopy {
    // Bytes the copy completes on its mbarrier: the whole box, including the zero-filled parts that
    // lie outside the tensor's extent.
    uint64_t bytes_credited = 0;
    // Bytes read from global memory: the box's elements inside the tensor's extent.
    uint64_t global_bytes_read = 0;
    // Set when the copy is invalid (the map or the destination); nothing was written then.
    const char* error = nullptr;
};

// Bytes of shared memory a box of `map` occupies at its destination (the box bytes; with a
// swizzle whose span exceeds the box's inner row, every row takes the full span).
uint64_t tma_box_footprint(const TensorMapLayout& map);

// Copies the box of `map` that starts at element coordinates coords[0 .. ncoords - 1] (dimension 0
// first; negative values allowed) into `dst`, the running block's buffer at shared window address
// `dst_shared_addr`:
//  - the box lands densely, dimension 0 fastest, each dimension traversed with its element stride;
//  - with a swizzle mode, each 16-byte chunk moves within its line by the documented pattern,
//  computed
//    on the absolute shared address (128-byte mode: address bits [6:4] ^= bits [9:7]; 64-byte mode:
//    bits [5:4] ^= bits [8:7]; 32-byte mode: bit 4 ^= bit 7);
//  - elements outside the tensor's extent in any dimension are filled with zero bits (with the
//    NaN-request fill mode, float types get the canonical NaN of their type);
//  - global memory is read exactly at the in-bounds elements the map names.
// Errors: a map not written by the encoder, a coordinate count different from the map's rank, an
// interleaved map, a destination not aligned to 128 bytes (16 bytes without a swizzle).
TmaBoxCopy tma_copy_box(const TensorMapLayout& map, const int32_t* coords, uint32_t ncoords,
                        void* dst, uint32_t dst_shared_addr);

// The swizzled byte offset, relative to the destination, of the unswizzled box byte `offset` of a
// destination at shared address `dst_shared_addr` (exposed for tests and readers).
uint32_t tma_swizzled_offset(uint32_t swizzle, uint32_t dst_shared_addr, uint32_t offset);

}  // namespace emudev

#pragma once
// Encoding of tiled TMA descriptors through the driver's cuTensorMapEncodeTiled.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <lumvex/common/exception.h>
#include <quenna_platform/runtime.h>

namespace lumvex {

// Encodes the tiled descriptor of a strided global tensor. `size` holds the extent of each
// dimension in elements, innermost first (its length is the rank); `strides` the byte strides of
// dimensions 1 to rank - 1; `box_size` the box extent per dimension; `element_strides` the
// traversal strides, empty for 1 in every dimension. The encoder is looked up anew on every call.
// A request the driver rejects is printed in full (two lines on stderr, ten rows on stdout) before
// the failure is thrown.
[[maybe_unused]] static CUtensorMap make_tensor_map(
    const std::vector<uint64_t>& size, const std::vector<uint64_t>& strides,
    const std::vector<uint32_t>& box_size, void* global_ptr, CUtensorMapDataType data_type,
    CUtensorMapSwizzle swizzle_mode, CUtensorMapL2promotion l2_promotion,
    CUtensorMapInterleave interleave_mode, CUtensorMapFloatOOBfill oob_fill,
    const std::vector<uint32_t>& element_strides) {
    const int dim = static_cast<int>(size.size());
    LVX_ASSERT(dim >= 1);

    const std::vector<uint32_t> effective_element_strides =
        element_strides.empty() ? std::vector<uint32_t>(dim, 1u) : element_strides;
    {
        // The lengths are checked against the element strides the encoder will receive.
        const std::vector<uint32_t>& element_strides = effective_element_strides;
        // clang-format off
        LVX_ASSERT(strides.size() == (uint32_t)dim-1 && box_size.size() == (uint32_t)dim && element_strides.size() == (uint32_t)dim);
        // clang-format on
    }

    PFN_cuTensorMapEncodeTiled_v12000 encode = nullptr;
    // Anything but a reported success counts as failure, also if the runtime leaves it unwritten.
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    LVX_CHECK_CUDA(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled",
                                                    reinterpret_cast<void**>(&encode), 12000,
                                                    cudaEnableDefault, &status));
    // A null encoder is never called, whatever the status says.
    if (status != cudaDriverEntryPointSuccess || encode == nullptr) {
        LVX_ASSERT(false, ": Failed to load `cuTensorMapEncodeTiled`. cuda_status = %d",
                   static_cast<int>(status));
    }

    // The driver writes into a local of its own: a result object may live in a return slot the
    // caller did not align to the 64 bytes the driver requires.
    alignas(128) CUtensorMap encoded{};
    const CUresult result =
        encode(&encoded, data_type, static_cast<cuuint32_t>(dim), global_ptr, size.data(),
               strides.data(), box_size.data(), effective_element_strides.data(), interleave_mode,
               swizzle_mode, l2_promotion, oob_fill);
    if (result != CUDA_SUCCESS) {
        std::fprintf(stderr, "Failed to create tensormap\n");
        std::fprintf(stderr, "Dim: %d\n", dim);
        std::printf("size: ");
        for (const uint64_t v : size) std::printf("%lu ", static_cast<unsigned long>(v));
        std::printf("\n");
        std::printf("strides: ");
        for (const uint64_t v : strides) std::printf("%lu ", static_cast<unsigned long>(v));
        std::printf("\n");
        std::printf("box_size: ");
        for (const uint32_t v : box_size) std::printf("%u ", static_cast<unsigned>(v));
        std::printf("\n");
        std::printf("element_strides: ");
        for (const uint32_t v : effective_element_strides) {
            std::printf("%u ", static_cast<unsigned>(v));
        }
        std::printf("\n");
        std::printf("global ptr: 0x%lx\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(global_ptr)));
        std::printf("data_type: %d\n", static_cast<int>(data_type));
        std::printf("swizzle_mode: %d\n", static_cast<int>(swizzle_mode));
        std::printf("l2_promotion: %d\n", static_cast<int>(l2_promotion));
        std::printf("interleave_mode: %d\n", static_cast<int>(interleave_mode));
        std::printf("oob_fill: %d\n", static_cast<int>(oob_fill));
        LVX_ASSERT(false);
    }
    CUtensorMap tensor_map;
    std::memcpy(&tensor_map, &encoded, sizeof(CUtensorMap));
    return tensor_map;
}

}  // namespace lumvex

#pragma once
// Shared pieces of the selection tests: bfloat16 conversions, the configurations under test and the
// independent selection oracle (sort the distorted keys, take the pivot at the quota, then keep in
// processing order every element greater than the pivot and the first pivot-equal ones).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <cuda_kernels/bit_utils/bit_utils.cuh>
#include <cuda_kernels/utils/config.h>

namespace selection_test {

inline float bf16_to_float(uint16_t b) {
    const uint32_t u = uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Round to nearest even; NaN stays NaN.
inline uint16_t float_to_bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if (std::isnan(f)) return 0x7FC0;
    u += 0x7FFFu + ((u >> 16) & 1u);
    return uint16_t(u >> 16);
}

template <uint32_t MAX_TOPK, uint32_t NUM_THREADS, uint32_t OCC, uint32_t B, uint32_t STAGES>
using Bf16Config = TopkSelectConfig<__nv_bfloat16, int, false, false, false, MAX_TOPK, NUM_THREADS,
                                    OCC, B, 4096, STAGES, 512, 1>;

struct Element {
    uint16_t bits;
    uint32_t index;
};

// The pairs a selection keeps, in processing order: `elems` is the selection's input in processing
// order (fillers included), `quota` = real quota + fillers.
inline std::vector<Element> oracle_select(const std::vector<Element>& elems, uint32_t real_quota,
                                          uint32_t num_fillers) {
    std::vector<uint16_t> keys;
    for (const auto& e : elems) keys.push_back(topk_select_common::distort_bf16(e.bits));
    std::sort(keys.begin(), keys.end(), std::greater<uint16_t>());
    const uint16_t pivot_bits =
        topk_select_common::un_distort<uint16_t>(keys[real_quota + num_fillers - 1]);
    const float pivot = bf16_to_float(pivot_bits);
    uint32_t greater = 0;
    for (const auto& e : elems) greater += bf16_to_float(e.bits) > pivot ? 1u : 0u;
    uint32_t equal_left = real_quota - greater;
    std::vector<Element> out;
    for (const auto& e : elems) {
        const float v = bf16_to_float(e.bits);
        if (v > pivot) {
            out.push_back(e);
        } else if (v == pivot && equal_left != 0) {
            out.push_back(e);
            --equal_left;
        }
    }
    return out;
}

}  // namespace selection_test

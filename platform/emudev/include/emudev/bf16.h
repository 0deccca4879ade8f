#pragma once
// bfloat16 on the emulated device.
#include <cstdint>

struct __nv_bfloat16 {
    uint16_t __x;
};
struct __nv_bfloat162 {
    __nv_bfloat16 x, y;
};

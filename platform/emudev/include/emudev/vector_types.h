#pragma once
// The CUDA vector types of the emulated device, with the sizes and alignments of the CUDA headers
// (a 16-byte vector is 16-byte aligned, which the emulated vector loads and stores check), and
// their make_* functions. uint3 and dim3 come with the runtime interface.

#include <emudev/runtime.h>

struct alignas(2) char2 {
    signed char x, y;
};
static_assert(sizeof(char2) == 2 * sizeof(signed char) && alignof(char2) == 2, "char2 layout");
inline constexpr char2 make_char2(signed char x, signed char y) {
    return char2{x, y};
}

struct alignas(2) uchar2 {
    unsigned char x, y;
};
static_assert(sizeof(uchar2) == 2 * sizeof(unsigned char) && alignof(uchar2) == 2, "uchar2 layout");
inline constexpr uchar2 make_uchar2(unsigned char x, unsigned char y) {
    return uchar2{x, y};
}

struct alignas(4) char4 {
    signed char x, y, z, w;
};
static_assert(sizeof(char4) == 4 * sizeof(signed char) && alignof(char4) == 4, "char4 layout");
inline constexpr char4 make_char4(signed char x, signed char y, signed char z, signed char w) {
    return char4{x, y, z, w};
}

struct alignas(4) uchar4 {
    unsigned char x, y, z, w;
};
static_assert(sizeof(uchar4) == 4 * sizeof(unsigned char) && alignof(uchar4) == 4, "uchar4 layout");
inline constexpr uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z,
                                    unsigned char w) {
    return uchar4{x, y, z, w};
}

struct alignas(4) short2 {
    short x, y;
};
static_assert(sizeof(short2) == 2 * sizeof(short) && alignof(short2) == 4, "short2 layout");
inline constexpr short2 make_short2(short x, short y) {
    return short2{x, y};
}

struct alignas(4) ushort2 {
    unsigned short x, y;
};
static_assert(sizeof(ushort2) == 2 * sizeof(unsigned short) && alignof(ushort2) == 4,
              "ushort2 layout");
inline constexpr ushort2 make_ushort2(unsigned short x, unsigned short y) {
    return ushort2{x, y};
}

struct alignas(8) short4 {
    short x, y, z, w;
};
static_assert(sizeof(short4) == 4 * sizeof(short) && alignof(short4) == 8, "short4 layout");
inline constexpr short4 make_short4(short x, short y, short z, short w) {
    return short4{x, y, z, w};
}

struct alignas(8) ushort4 {
    unsigned short x, y, z, w;
};
static_assert(sizeof(ushort4) == 4 * sizeof(unsigned short) && alignof(ushort4) == 8,
              "ushort4 layout");
inline constexpr ushort4 make_ushort4(unsigned short x, unsigned short y, unsigned short z,
                                      unsigned short w) {
    return ushort4{x, y, z, w};
}

struct alignas(8) int2 {
    int x, y;
};
static_assert(sizeof(int2) == 2 * sizeof(int) && alignof(int2) == 8, "int2 layout");
inline constexpr int2 make_int2(int x, int y) {
    return int2{x, y};
}

struct alignas(8) uint2 {
    unsigned int x, y;
};
static_assert(sizeof(uint2) == 2 * sizeof(unsigned int) && alignof(uint2) == 8, "uint2 layout");
inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) {
    return uint2{x, y};
}

struct alignas(4) int3 {
    int x, y, z;
};
static_assert(sizeof(int3) == 3 * sizeof(int) && alignof(int3) == 4, "int3 layout");
inline constexpr int3 make_int3(int x, int y, int z) {
    return int3{x, y, z};
}

struct alignas(16) int4 {
    int x, y, z, w;
};
static_assert(sizeof(int4) == 4 * sizeof(int) && alignof(int4) == 16, "int4 layout");
inline constexpr int4 make_int4(int x, int y, int z, int w) {
    return int4{x, y, z, w};
}

struct alignas(16) uint4 {
    unsigned int x, y, z, w;
};
static_assert(sizeof(uint4) == 4 * sizeof(unsigned int) && alignof(uint4) == 16, "uint4 layout");
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
    return uint4{x, y, z, w};
}

struct alignas(8) float2 {
    float x, y;
};
static_assert(sizeof(float2) == 2 * sizeof(float) && alignof(float2) == 8, "float2 layout");
inline constexpr float2 make_float2(float x, float y) {
    return float2{x, y};
}

struct alignas(4) float3 {
    float x, y, z;
};
static_assert(sizeof(float3) == 3 * sizeof(float) && alignof(float3) == 4, "float3 layout");
inline constexpr float3 make_float3(float x, float y, float z) {
    return float3{x, y, z};
}

struct alignas(16) float4 {
    float x, y, z, w;
};
static_assert(sizeof(float4) == 4 * sizeof(float) && alignof(float4) == 16, "float4 layout");
inline constexpr float4 make_float4(float x, float y, float z, float w) {
    return float4{x, y, z, w};
}

struct alignas(16) longlong2 {
    long long x, y;
};
static_assert(sizeof(longlong2) == 2 * sizeof(long long) && alignof(longlong2) == 16,
              "longlong2 layout");
inline constexpr longlong2 make_longlong2(long long x, long long y) {
    return longlong2{x, y};
}

struct alignas(16) ulonglong2 {
    unsigned long long x, y;
};
static_assert(sizeof(ulonglong2) == 2 * sizeof(unsigned long long) && alignof(ulonglong2) == 16,
              "ulonglong2 layout");
inline constexpr ulonglong2 make_ulonglong2(unsigned long long x, unsigned long long y) {
    return ulonglong2{x, y};
}

struct alignas(16) double2 {
    double x, y;
};
static_assert(sizeof(double2) == 2 * sizeof(double) && alignof(double2) == 16, "double2 layout");
inline constexpr double2 make_double2(double x, double y) {
    return double2{x, y};
}

inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) {
    return uint3{x, y, z};
}

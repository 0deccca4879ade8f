#pragma once
// Integer, bit and float intrinsics of the emulated device, with the CUDA names and the semantics
// of the PTX instructions they stand for. Pure functions: usable from host code too, except __ldg,
// which is a global load of a running kernel (see emudev/ldg.h).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <emudev/engine.h>
#include <emudev/vector_types.h>

namespace emudev::intrinsics_detail {
template <typename To, typename From>
inline To bit_cast(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "same size");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}
}  // namespace emudev::intrinsics_detail

// ---- bit counts ------------------------------------------------------------------------------

inline int __popc(unsigned int x) {
    return __builtin_popcount(x);
}
inline int __popcll(unsigned long long x) {
    return __builtin_popcountll(x);
}
// Leading zeros: 32 (64) for zero.
inline int __clz(int x) {
    return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x));
}
inline int __clzll(long long x) {
    return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
// Position of the least significant set bit, counted from 1; 0 for zero.
inline int __ffs(int x) {
    return __builtin_ffs(x);
}
inline int __ffsll(long long x) {
    return __builtin_ffsll(x);
}
inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    return (x >> 16) | (x << 16);
}
inline unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
           __brev(static_cast<unsigned int>(x >> 32));
}

// ---- byte permute ----------------------------------------------------------------------------

namespace emudev {
// PTX prmt.b32 in its default mode: the eight source bytes are {b, a} (a = bytes 0 to 3, b = bytes
// 4 to 7); result byte n is chosen by selector nibble n (bits 4n to 4n + 3 of c): its low three
// bits name the source byte, and bit 3 set replicates that byte's sign bit over all eight bits
// (0x00 or 0xFF). The upper 16 bits of c are unused.
inline constexpr uint32_t prmt(uint32_t a, uint32_t b, uint32_t c) {
    const uint64_t src = (static_cast<uint64_t>(b) << 32) | a;
    uint32_t d = 0;
    for (int n = 0; n < 4; ++n) {
        const uint32_t nib = (c >> (4 * n)) & 0xF;
        uint32_t byte = static_cast<uint32_t>(src >> (8 * (nib & 7))) & 0xFF;
        if (nib & 8) byte = (byte & 0x80) ? 0xFF : 0x00;
        d |= byte << (8 * n);
    }
    return d;
}
}  // namespace emudev

// __byte_perm(x, y, s): the selector is three bits per nibble (s<2:0>, s<6:4>, s<10:8>, s<14:12>);
// bit 3 of each nibble is ignored, as the CUDA compiler masks the selector with 0x7777 before its
// prmt. Sign replication is only available through the PTX instruction (emudev::prmt).
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
    return emudev::prmt(x, y, s & 0x7777u);
}

// ---- four-way byte dot product ---------------------------------------------------------------

namespace emudev::intrinsics_detail {
template <bool SIGNED_A, bool SIGNED_B>
inline uint32_t dp4a(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t acc = c;
    for (int i = 0; i < 4; ++i) {
        const uint32_t ua = (a >> (8 * i)) & 0xFF, ub = (b >> (8 * i)) & 0xFF;
        const int32_t va =
            SIGNED_A ? static_cast<int32_t>(static_cast<int8_t>(ua)) : static_cast<int32_t>(ua);
        const int32_t vb =
            SIGNED_B ? static_cast<int32_t>(static_cast<int8_t>(ub)) : static_cast<int32_t>(ub);
        // Each product fits in 17 bits; accumulate in 32 bits with two's-complement wrap.
        acc += static_cast<uint32_t>(va * vb);
    }
    return acc;
}
}  // namespace emudev::intrinsics_detail

inline int __dp4a(int srcA, int srcB, int c) {
    return static_cast<int>(emudev::intrinsics_detail::dp4a<true, true>(
        static_cast<uint32_t>(srcA), static_cast<uint32_t>(srcB), static_cast<uint32_t>(c)));
}
inline unsigned int __dp4a(unsigned int srcA, unsigned int srcB, unsigned int c) {
    return emudev::intrinsics_detail::dp4a<false, false>(srcA, srcB, c);
}
inline int __dp4a(char4 srcA, char4 srcB, int c) {
    using emudev::intrinsics_detail::bit_cast;
    return __dp4a(bit_cast<int>(srcA), bit_cast<int>(srcB), c);
}
inline unsigned int __dp4a(uchar4 srcA, uchar4 srcB, unsigned int c) {
    using emudev::intrinsics_detail::bit_cast;
    return __dp4a(bit_cast<unsigned int>(srcA), bit_cast<unsigned int>(srcB), c);
}

// ---- funnel shifts ---------------------------------------------------------------------------

// The 64-bit value hi:lo shifted left by (shift & 31); the upper 32 bits.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift & 31)) >> 32);
}
// As __funnelshift_l with the shift clamped to 32.
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift > 32 ? 32 : shift)) >> 32);
}
// The 64-bit value hi:lo shifted right by (shift & 31); the lower 32 bits.
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift & 31));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift > 32 ? 32 : shift));
}

// ---- multiplication high halves --------------------------------------------------------------

inline unsigned int __umulhi(unsigned int a, unsigned int b) {
    return static_cast<unsigned int>((static_cast<uint64_t>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) {
    return static_cast<int>((static_cast<int64_t>(a) * b) >> 32);
}
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
    return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}

// ---- reinterpretations -----------------------------------------------------------------------

inline unsigned int __float_as_uint(float x) {
    return emudev::intrinsics_detail::bit_cast<unsigned int>(x);
}
inline float __uint_as_float(unsigned int x) {
    return emudev::intrinsics_detail::bit_cast<float>(x);
}
inline int __float_as_int(float x) {
    return emudev::intrinsics_detail::bit_cast<int>(x);
}
inline float __int_as_float(int x) {
    return emudev::intrinsics_detail::bit_cast<float>(x);
}
inline long long __double_as_longlong(double x) {
    return emudev::intrinsics_detail::bit_cast<long long>(x);
}
inline double __longlong_as_double(long long x) {
    return emudev::intrinsics_detail::bit_cast<double>(x);
}

// ---- conversions -----------------------------------------------------------------------------

// cvt.rzi.u32.f32: toward zero, saturating to [0, 2^32 - 1]; NaN gives 0.
inline unsigned int __float2uint_rz(float x) {
    if (std::isnan(x) || x <= 0.0f) return 0u;
    if (x >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<unsigned int>(x);
}
// cvt.rzi.s32.f32: toward zero, saturating to [-2^31, 2^31 - 1]; NaN gives 0.
inline int __float2int_rz(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return 0x7FFFFFFF;
    if (x <= -2147483648.0f) return static_cast<int>(0x80000000u);
    return static_cast<int>(x);
}

// ---- float adds ------------------------------------------------------------------------------

namespace emudev::intrinsics_detail {
// The add of two float bit patterns with round to nearest even. When both operands are zero or
// subnormal the sum is computed on the integer encodings: the result is exact (it needs at most one
// more bit, which the smallest normal binade holds at the same spacing), and it does not depend on
// the host's flush-to-zero or denormals-are-zero modes. Other operands take the host's IEEE add
// (the engine keeps those modes off in every fiber).
inline float fadd_rn(float a, float b) {
    const uint32_t ua = bit_cast<uint32_t>(a), ub = bit_cast<uint32_t>(b);
    if ((ua & 0x7F800000u) == 0 && (ub & 0x7F800000u) == 0) {
        const int64_t ma = ua & 0x007FFFFFu, mb = ub & 0x007FFFFFu;
        const int64_t sa = (ua >> 31) ? -ma : ma, sb = (ub >> 31) ? -mb : mb;
        const int64_t sum = sa + sb;
        if (sum == 0) {
            // Exact zero: -0 only when both operands are -0 (x + -x is +0 under round to nearest).
            return bit_cast<float>((ua & ub) & 0x80000000u);
        }
        const uint32_t mag = static_cast<uint32_t>(sum < 0 ? -sum : sum);
        return bit_cast<float>((sum < 0 ? 0x80000000u : 0u) | mag);
    }
    volatile float va = a, vb = b;  // keep the add at run time, in the fiber's FP environment
    return va + vb;
}
}  // namespace emudev::intrinsics_detail

inline float __fadd_rn(float a, float b) {
    return emudev::intrinsics_detail::fadd_rn(a, b);
}
inline float __fsub_rn(float a, float b) {
    return emudev::intrinsics_detail::fadd_rn(a, __uint_as_float(__float_as_uint(b) ^ 0x80000000u));
}
inline float __fmul_rn(float a, float b) {
    volatile float va = a, vb = b;
    return va * vb;
}

// ---- min and max -----------------------------------------------------------------------------
// The overloads of the CUDA math header: integers of the same signedness, mixed 32-bit signedness
// compared as unsigned, floats with fminf/fmaxf semantics (a NaN operand yields the other one).

#define EMUDEV_MINMAX(T)      \
    inline T min(T a, T b) {  \
        return b < a ? b : a; \
    }                         \
    inline T max(T a, T b) {  \
        return a < b ? b : a; \
    }
EMUDEV_MINMAX(int)
EMUDEV_MINMAX(unsigned int)
EMUDEV_MINMAX(long)
EMUDEV_MINMAX(unsigned long)
EMUDEV_MINMAX(long long)
EMUDEV_MINMAX(unsigned long long)
#undef EMUDEV_MINMAX
#define EMUDEV_MINMAX_MIXED(S, U)         \
    inline U min(S a, U b) {              \
        return min(static_cast<U>(a), b); \
    }                                     \
    inline U min(U a, S b) {              \
        return min(a, static_cast<U>(b)); \
    }                                     \
    inline U max(S a, U b) {              \
        return max(static_cast<U>(a), b); \
    }                                     \
    inline U max(U a, S b) {              \
        return max(a, static_cast<U>(b)); \
    }
EMUDEV_MINMAX_MIXED(int, unsigned int)
EMUDEV_MINMAX_MIXED(long, unsigned long)
EMUDEV_MINMAX_MIXED(long long, unsigned long long)
#undef EMUDEV_MINMAX_MIXED
inline float min(float a, float b) {
    return std::fmin(a, b);
}
inline float max(float a, float b) {
    return std::fmax(a, b);
}
inline double min(double a, double b) {
    return std::fmin(a, b);
}
inline double max(double a, double b) {
    return std::fmax(a, b);
}
inline double min(float a, double b) {
    return std::fmin(static_cast<double>(a), b);
}
inline double min(double a, float b) {
    return std::fmin(a, static_cast<double>(b));
}
inline double max(float a, double b) {
    return std::fmax(static_cast<double>(a), b);
}
inline double max(double a, float b) {
    return std::fmax(a, static_cast<double>(b));
}

// ---- read-only global loads ------------------------------------------------------------------

namespace emudev::intrinsics_detail {
template <typename T>
struct ldg_type : std::bool_constant<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> {};
#define EMUDEV_LDG_VECTOR(T) \
    template <>              \
    struct ldg_type<T> : std::true_type {};
EMUDEV_LDG_VECTOR(char2)
EMUDEV_LDG_VECTOR(char4)
EMUDEV_LDG_VECTOR(uchar2)
EMUDEV_LDG_VECTOR(uchar4)
EMUDEV_LDG_VECTOR(short2)
EMUDEV_LDG_VECTOR(short4)
EMUDEV_LDG_VECTOR(ushort2)
EMUDEV_LDG_VECTOR(ushort4)
EMUDEV_LDG_VECTOR(int2)
EMUDEV_LDG_VECTOR(int4)
EMUDEV_LDG_VECTOR(uint2)
EMUDEV_LDG_VECTOR(uint4)
EMUDEV_LDG_VECTOR(float2)
EMUDEV_LDG_VECTOR(float4)
EMUDEV_LDG_VECTOR(longlong2)
EMUDEV_LDG_VECTOR(ulonglong2)
EMUDEV_LDG_VECTOR(double2)
#undef EMUDEV_LDG_VECTOR
}  // namespace emudev::intrinsics_detail

// ld.global.nc: the value at `ptr`, which must be aligned to its size; the bytes count as global
// reads of the running launch.
template <typename T>
inline T __ldg(const T* ptr) {
    static_assert(emudev::intrinsics_detail::ldg_type<T>::value,
                  "__ldg takes the CUDA scalar and vector types");
    if (reinterpret_cast<uintptr_t>(ptr) % alignof(T) != 0) {
        emudev::fault("ld.global.nc", "misaligned %zu-byte read-only load at %p", sizeof(T),
                      static_cast<const void*>(ptr));
    }
    T v;
    std::memcpy(&v, ptr, sizeof(T));
    emudev::count_global_read(sizeof(T));
    return v;
}

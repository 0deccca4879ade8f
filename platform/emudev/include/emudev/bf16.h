#pragma once
// bfloat16 on the emulated device, with the names of cuda_bf16.h.
//
// Semantics follow the hardware instructions the device build uses:
//  - float -> bf16 rounds to nearest, ties to even, with no flush of subnormal inputs or results;
//    overflow rounds to infinity; every NaN becomes the canonical NaN 0x7FFF.
//  - bf16 -> float is exact (the bits shifted up by 16, NaN payload kept).
//  - Comparisons are IEEE: the ordered forms are false when either operand is a NaN, the unordered
//    forms (…u) true; +0 and -0 compare equal; subnormals compare as values (bf16 has no .ftz).
//  - x2 comparisons give 1.0 (0x3F80) or 0.0 per lane; the _mask forms give 0xFFFF or 0 per lane,
//    lane 0 (.x) in the low half.
//  - Arithmetic is computed exactly and rounded once to nearest even; NaN results are 0x7FFF.
// Everything here is computed on the bit patterns with integer operations, so the results do not
// depend on the host's floating-point environment (flush-to-zero or denormals-are-zero modes).
// Usable from host code too (the Python entry and the tests use the type).

#include <cstdint>
#include <cstring>
#include <type_traits>

struct __nv_bfloat16_raw {
    unsigned short x;
};
struct __nv_bfloat162_raw {
    unsigned short x;
    unsigned short y;
};

struct __nv_bfloat16;
namespace emudev::bf16_detail {
constexpr unsigned short bits(const __nv_bfloat16& h);
}

namespace emudev::bf16_detail {

inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline uint64_t double_bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

constexpr unsigned short CANONICAL_NAN = 0x7FFF;

// Round-to-nearest-even of the float bit pattern u to the upper 16 bits.
constexpr unsigned short round_float_bits(uint32_t u) {
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return CANONICAL_NAN;
    const uint32_t lsb = (u >> 16) & 1u;
    // Adding 0x7FFF + lsb rounds ties to even; a carry out of the mantissa bumps the exponent,
    // which gives infinity on overflow as IEEE rounding does.
    return static_cast<unsigned short>((u + 0x7FFFu + lsb) >> 16);
}

// Rounds sign * mag * 2^exp2 (mag > 0) to bf16 with round to nearest even; handles subnormal
// results and overflow to infinity. Used for the integer and double conversions.
inline unsigned short round_scaled(bool neg, uint64_t mag, int exp2) {
    const unsigned short sign = neg ? 0x8000 : 0;
    if (mag == 0) return sign;
    // Normalise: value = mag * 2^exp2 with mag's top bit at position 63.
    const int lead = 63 - __builtin_clzll(mag);
    const uint64_t m = mag << (63 - lead);
    int e = exp2 + lead;  // value = 1.f * 2^e
    // bf16: 7 mantissa bits, exponent bias 127, minimum normal exponent -126.
    int keep;  // number of significant bits kept (including the leading one)
    unsigned biased;
    if (e >= -126) {
        keep = 8;
        biased = static_cast<unsigned>(e + 127);
    } else {
        keep = 8 - (-126 - e);  // subnormal: fewer bits
        biased = 0;
        if (keep < 0) return sign;  // far below half the smallest subnormal
    }
    // Keep the top `keep` bits of m, round on the rest.
    uint64_t kept = keep == 0 ? 0 : (m >> (64 - keep));
    const uint64_t rest = keep == 0 ? m : (m << keep);
    const uint64_t half = 1ull << 63;
    if (rest > half || (rest == half && (kept & 1))) ++kept;
    uint32_t result;
    if (biased == 0) {
        // kept counts units of the smallest subnormal; reaching 0x80 gives the smallest normal.
        result = static_cast<uint32_t>(kept);
    } else {
        if (kept == (1u << 8)) {  // mantissa overflow by rounding
            kept >>= 1;
            ++biased;
        }
        if (biased >= 0xFF) return sign | 0x7F80;
        result = (biased << 7) | (static_cast<uint32_t>(kept) & 0x7F);
    }
    return static_cast<unsigned short>(sign | result);
}

inline unsigned short from_double(double d) {
    const uint64_t u = double_bits(d);
    const bool neg = u >> 63;
    const unsigned exp = static_cast<unsigned>((u >> 52) & 0x7FF);
    const uint64_t frac = u & ((1ull << 52) - 1);
    if (exp == 0x7FF)
        return frac ? CANONICAL_NAN : static_cast<unsigned short>(neg ? 0xFF80 : 0x7F80);
    if (exp == 0) return round_scaled(neg, frac, -1074);
    return round_scaled(neg, frac | (1ull << 52), static_cast<int>(exp) - 1075);
}

template <typename I>
inline unsigned short from_integer(I v) {
    if constexpr (std::is_signed_v<I>) {
        if (v < 0) {
            // Magnitude without overflow for the most negative value.
            const uint64_t mag = static_cast<uint64_t>(-(static_cast<int64_t>(v) + 1)) + 1;
            return round_scaled(true, mag, 0);
        }
    }
    return round_scaled(false, static_cast<uint64_t>(v), 0);
}

constexpr bool is_nan(unsigned short h) {
    return (h & 0x7FFF) > 0x7F80;
}
constexpr bool is_inf(unsigned short h) {
    return (h & 0x7FFF) == 0x7F80;
}

// Total order key of a non-NaN pattern: -0 and +0 map to the same key.
constexpr int32_t order_key(unsigned short h) {
    const int32_t mag = h & 0x7FFF;
    return (h & 0x8000) ? -mag : mag;
}

// bf16 -> double is exact; the double sum or product of two bf16 values is the exact result
// rounded to 53 bits, more than 2 x 8 + 2, so rounding it again to bf16 gives the correctly rounded
// result (double rounding is innocuous at that precision). bf16 values are far from the double
// subnormal range, so the host's flush modes play no part; IEEE double arithmetic also gives the
// signed zeros and the infinities and NaNs of the special cases, and every NaN leaves as 0x7FFF.
// The double is built from the bits (a float detour would meet the host's denormals-are-zero mode
// for subnormal values).
inline double to_double(unsigned short h) {
    const uint64_t sign = static_cast<uint64_t>(h >> 15) << 63;
    const uint32_t e = (h >> 7) & 0xFF;
    uint64_t f = h & 0x7F;
    uint64_t bits;
    if (e == 0xFF) {
        bits = sign | (0x7FFull << 52) | (f << 45);  // infinity or NaN
    } else if (e != 0) {
        bits = sign | (static_cast<uint64_t>(e - 127 + 1023) << 52) | (f << 45);
    } else if (f == 0) {
        bits = sign;  // signed zero
    } else {
        // f x 2^-133: normalise the 7-bit fraction.
        const int lead = 63 - __builtin_clzll(f);  // 0 to 6
        f = (f << (52 - lead)) & ((1ull << 52) - 1);
        bits = sign | (static_cast<uint64_t>(lead - 133 + 1023) << 52) | f;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline unsigned short add(unsigned short a, unsigned short b) {
    return from_double(to_double(a) + to_double(b));
}

inline unsigned short mul(unsigned short a, unsigned short b) {
    return from_double(to_double(a) * to_double(b));
}

}  // namespace emudev::bf16_detail

struct alignas(2) __nv_bfloat16 {
  protected:
    unsigned short __x;

  public:
    __nv_bfloat16() = default;
    constexpr __nv_bfloat16(const __nv_bfloat16_raw& hr) : __x(hr.x) {}
    __nv_bfloat16& operator=(const __nv_bfloat16_raw& hr) {
        __x = hr.x;
        return *this;
    }
    constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }

    __nv_bfloat16(float f)
        : __x(emudev::bf16_detail::round_float_bits(emudev::bf16_detail::float_bits(f))) {}
    __nv_bfloat16(double d) : __x(emudev::bf16_detail::from_double(d)) {}
    __nv_bfloat16(short v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(unsigned short v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(int v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(unsigned int v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(long v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(unsigned long v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(long long v) : __x(emudev::bf16_detail::from_integer(v)) {}
    __nv_bfloat16(unsigned long long v) : __x(emudev::bf16_detail::from_integer(v)) {}

    __nv_bfloat16& operator=(float f) { return *this = __nv_bfloat16(f); }
    __nv_bfloat16& operator=(double d) { return *this = __nv_bfloat16(d); }

    operator float() const {
        return emudev::bf16_detail::bits_float(static_cast<uint32_t>(__x) << 16);
    }

    friend constexpr unsigned short emudev::bf16_detail::bits(const __nv_bfloat16& h);
};

struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x;
    __nv_bfloat16 y;

    __nv_bfloat162() = default;
    constexpr __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
    constexpr __nv_bfloat162(const __nv_bfloat162_raw& h)
        : x(__nv_bfloat16_raw{h.x}), y(__nv_bfloat16_raw{h.y}) {}
    __nv_bfloat162& operator=(const __nv_bfloat162_raw& h) { return *this = __nv_bfloat162(h); }
    constexpr operator __nv_bfloat162_raw() const {
        return __nv_bfloat162_raw{static_cast<__nv_bfloat16_raw>(x).x,
                                  static_cast<__nv_bfloat16_raw>(y).x};
    }
};

static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2, "bf16 is 2 bytes");
static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4, "bf16x2 is 4 bytes");

namespace emudev::bf16_detail {
constexpr unsigned short bits(const __nv_bfloat16& h) {
    return h.__x;
}
constexpr __nv_bfloat16 make(unsigned short b) {
    return __nv_bfloat16(__nv_bfloat16_raw{b});
}

// Comparison of two non-NaN or NaN patterns; `unordered` is the result when either is a NaN.
enum class Cmp { EQ, NE, LT, LE, GT, GE };
constexpr bool compare(Cmp op, unsigned short a, unsigned short b, bool unordered) {
    if (is_nan(a) || is_nan(b)) return unordered;
    const int32_t x = order_key(a), y = order_key(b);
    switch (op) {
        case Cmp::EQ:
            return x == y;
        case Cmp::NE:
            return x != y;
        case Cmp::LT:
            return x < y;
        case Cmp::LE:
            return x <= y;
        case Cmp::GT:
            return x > y;
        case Cmp::GE:
            return x >= y;
    }
    return false;
}
constexpr unsigned short ONE = 0x3F80;
}  // namespace emudev::bf16_detail

// ---- conversions and reinterpretations ------------------------------------------------------

inline __nv_bfloat16 __float2bfloat16_rn(const float a) {
    return emudev::bf16_detail::make(
        emudev::bf16_detail::round_float_bits(emudev::bf16_detail::float_bits(a)));
}
inline __nv_bfloat16 __float2bfloat16(const float a) {
    return __float2bfloat16_rn(a);
}
inline __nv_bfloat16 __float2bfloat16_rz(const float a) {
    const uint32_t u = emudev::bf16_detail::float_bits(a);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return emudev::bf16_detail::make(0x7FFF);
    return emudev::bf16_detail::make(static_cast<unsigned short>(u >> 16));
}
inline __nv_bfloat16 __double2bfloat16(const double a) {
    return emudev::bf16_detail::make(emudev::bf16_detail::from_double(a));
}
inline float __bfloat162float(const __nv_bfloat16 a) {
    return emudev::bf16_detail::bits_float(static_cast<uint32_t>(emudev::bf16_detail::bits(a))
                                           << 16);
}
inline __nv_bfloat162 __floats2bfloat162_rn(const float a, const float b) {
    return __nv_bfloat162(__float2bfloat16_rn(a), __float2bfloat16_rn(b));
}
inline __nv_bfloat162 __float2bfloat162_rn(const float a) {
    return __nv_bfloat162(__float2bfloat16_rn(a), __float2bfloat16_rn(a));
}
inline constexpr __nv_bfloat162 __halves2bfloat162(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    return __nv_bfloat162(a, b);
}
inline constexpr __nv_bfloat162 __bfloat162bfloat162(const __nv_bfloat16 a) {
    return __nv_bfloat162(a, a);
}
inline constexpr __nv_bfloat16 __low2bfloat16(const __nv_bfloat162 a) {
    return a.x;
}
inline constexpr __nv_bfloat16 __high2bfloat16(const __nv_bfloat162 a) {
    return a.y;
}
inline constexpr __nv_bfloat162 __lows2bfloat162(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(a.x, b.x);
}
inline constexpr __nv_bfloat162 __highs2bfloat162(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(a.y, b.y);
}
inline float __low2float(const __nv_bfloat162 a) {
    return __bfloat162float(a.x);
}
inline float __high2float(const __nv_bfloat162 a) {
    return __bfloat162float(a.y);
}
inline constexpr unsigned short __bfloat16_as_ushort(const __nv_bfloat16 h) {
    return emudev::bf16_detail::bits(h);
}
inline constexpr __nv_bfloat16 __ushort_as_bfloat16(const unsigned short i) {
    return emudev::bf16_detail::make(i);
}
inline constexpr short __bfloat16_as_short(const __nv_bfloat16 h) {
    return static_cast<short>(emudev::bf16_detail::bits(h));
}
inline constexpr __nv_bfloat16 __short_as_bfloat16(const short i) {
    return emudev::bf16_detail::make(static_cast<unsigned short>(i));
}

// ---- scalar comparisons ----------------------------------------------------------------------

#define EMUDEV_BF16_CMP(name, op, unordered)                                          \
    inline constexpr bool name(const __nv_bfloat16 a, const __nv_bfloat16 b) {        \
        return emudev::bf16_detail::compare(emudev::bf16_detail::Cmp::op,             \
                                            emudev::bf16_detail::bits(a),             \
                                            emudev::bf16_detail::bits(b), unordered); \
    }
EMUDEV_BF16_CMP(__heq, EQ, false)
EMUDEV_BF16_CMP(__hne, NE, false)
EMUDEV_BF16_CMP(__hlt, LT, false)
EMUDEV_BF16_CMP(__hle, LE, false)
EMUDEV_BF16_CMP(__hgt, GT, false)
EMUDEV_BF16_CMP(__hge, GE, false)
EMUDEV_BF16_CMP(__hequ, EQ, true)
EMUDEV_BF16_CMP(__hneu, NE, true)
EMUDEV_BF16_CMP(__hltu, LT, true)
EMUDEV_BF16_CMP(__hleu, LE, true)
EMUDEV_BF16_CMP(__hgtu, GT, true)
EMUDEV_BF16_CMP(__hgeu, GE, true)
#undef EMUDEV_BF16_CMP

inline constexpr bool __hisnan(const __nv_bfloat16 a) {
    return emudev::bf16_detail::is_nan(emudev::bf16_detail::bits(a));
}
inline constexpr int __hisinf(const __nv_bfloat16 a) {
    const unsigned short b = emudev::bf16_detail::bits(a);
    return b == 0x7F80 ? 1 : (b == 0xFF80 ? -1 : 0);
}

// ---- paired comparisons ----------------------------------------------------------------------

#define EMUDEV_BF16_CMP2(name, all_name, op, unordered)                                           \
    inline constexpr __nv_bfloat162 name(const __nv_bfloat162 a, const __nv_bfloat162 b) {        \
        using namespace emudev::bf16_detail;                                                      \
        return __nv_bfloat162(make(compare(Cmp::op, bits(a.x), bits(b.x), unordered) ? ONE : 0),  \
                              make(compare(Cmp::op, bits(a.y), bits(b.y), unordered) ? ONE : 0)); \
    }                                                                                             \
    inline constexpr unsigned int name##_mask(const __nv_bfloat162 a, const __nv_bfloat162 b) {   \
        using namespace emudev::bf16_detail;                                                      \
        return (compare(Cmp::op, bits(a.x), bits(b.x), unordered) ? 0x0000FFFFu : 0u) |           \
               (compare(Cmp::op, bits(a.y), bits(b.y), unordered) ? 0xFFFF0000u : 0u);            \
    }                                                                                             \
    inline constexpr bool all_name(const __nv_bfloat162 a, const __nv_bfloat162 b) {              \
        return name##_mask(a, b) == 0xFFFFFFFFu;                                                  \
    }
EMUDEV_BF16_CMP2(__heq2, __hbeq2, EQ, false)
EMUDEV_BF16_CMP2(__hne2, __hbne2, NE, false)
EMUDEV_BF16_CMP2(__hlt2, __hblt2, LT, false)
EMUDEV_BF16_CMP2(__hle2, __hble2, LE, false)
EMUDEV_BF16_CMP2(__hgt2, __hbgt2, GT, false)
EMUDEV_BF16_CMP2(__hge2, __hbge2, GE, false)
EMUDEV_BF16_CMP2(__hequ2, __hbequ2, EQ, true)
EMUDEV_BF16_CMP2(__hneu2, __hbneu2, NE, true)
EMUDEV_BF16_CMP2(__hltu2, __hbltu2, LT, true)
EMUDEV_BF16_CMP2(__hleu2, __hbleu2, LE, true)
EMUDEV_BF16_CMP2(__hgtu2, __hbgtu2, GT, true)
EMUDEV_BF16_CMP2(__hgeu2, __hbgeu2, GE, true)
#undef EMUDEV_BF16_CMP2

inline constexpr __nv_bfloat162 __hisnan2(const __nv_bfloat162 a) {
    using namespace emudev::bf16_detail;
    return __nv_bfloat162(make(is_nan(bits(a.x)) ? ONE : 0), make(is_nan(bits(a.y)) ? ONE : 0));
}

// ---- arithmetic ------------------------------------------------------------------------------

inline __nv_bfloat16 __hadd(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    using namespace emudev::bf16_detail;
    return make(add(bits(a), bits(b)));
}
inline __nv_bfloat16 __hsub(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    using namespace emudev::bf16_detail;
    return make(add(bits(a), static_cast<unsigned short>(bits(b) ^ 0x8000)));
}
inline __nv_bfloat16 __hmul(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    using namespace emudev::bf16_detail;
    return make(mul(bits(a), bits(b)));
}
inline constexpr __nv_bfloat16 __hneg(const __nv_bfloat16 a) {
    using namespace emudev::bf16_detail;
    return make(static_cast<unsigned short>(bits(a) ^ 0x8000));
}
inline constexpr __nv_bfloat16 __habs(const __nv_bfloat16 a) {
    using namespace emudev::bf16_detail;
    return make(static_cast<unsigned short>(bits(a) & 0x7FFF));
}

namespace emudev::bf16_detail {
// max/min: a NaN operand yields the other one, two NaNs the canonical NaN, +0 > -0.
constexpr unsigned short max_bits(unsigned short a, unsigned short b) {
    if (is_nan(a)) return is_nan(b) ? CANONICAL_NAN : b;
    if (is_nan(b)) return a;
    const int32_t x = order_key(a), y = order_key(b);
    if (x != y) return x > y ? a : b;
    return (a & 0x8000) ? b : a;  // equal values: prefer +0
}
constexpr unsigned short min_bits(unsigned short a, unsigned short b) {
    if (is_nan(a)) return is_nan(b) ? CANONICAL_NAN : b;
    if (is_nan(b)) return a;
    const int32_t x = order_key(a), y = order_key(b);
    if (x != y) return x < y ? a : b;
    return (a & 0x8000) ? a : b;  // equal values: prefer -0
}
}  // namespace emudev::bf16_detail

inline constexpr __nv_bfloat16 __hmax(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    using namespace emudev::bf16_detail;
    return make(max_bits(bits(a), bits(b)));
}
inline constexpr __nv_bfloat16 __hmin(const __nv_bfloat16 a, const __nv_bfloat16 b) {
    using namespace emudev::bf16_detail;
    return make(min_bits(bits(a), bits(b)));
}
inline __nv_bfloat162 __hadd2(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(__hadd(a.x, b.x), __hadd(a.y, b.y));
}
inline __nv_bfloat162 __hsub2(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(__hsub(a.x, b.x), __hsub(a.y, b.y));
}
inline __nv_bfloat162 __hmul2(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(__hmul(a.x, b.x), __hmul(a.y, b.y));
}
inline constexpr __nv_bfloat162 __hmax2(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(__hmax(a.x, b.x), __hmax(a.y, b.y));
}
inline constexpr __nv_bfloat162 __hmin2(const __nv_bfloat162 a, const __nv_bfloat162 b) {
    return __nv_bfloat162(__hmin(a.x, b.x), __hmin(a.y, b.y));
}
inline constexpr __nv_bfloat162 __hneg2(const __nv_bfloat162 a) {
    return __nv_bfloat162(__hneg(a.x), __hneg(a.y));
}

// ---- operators, as cuda_bf16.h defines them --------------------------------------------------

inline __nv_bfloat16 operator+(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hadd(a, b);
}
inline __nv_bfloat16 operator-(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hsub(a, b);
}
inline __nv_bfloat16 operator*(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hmul(a, b);
}
inline __nv_bfloat16& operator+=(__nv_bfloat16& a, const __nv_bfloat16& b) {
    return a = __hadd(a, b);
}
inline __nv_bfloat16& operator-=(__nv_bfloat16& a, const __nv_bfloat16& b) {
    return a = __hsub(a, b);
}
inline __nv_bfloat16& operator*=(__nv_bfloat16& a, const __nv_bfloat16& b) {
    return a = __hmul(a, b);
}
inline constexpr __nv_bfloat16 operator-(const __nv_bfloat16& a) {
    return __hneg(a);
}
inline constexpr __nv_bfloat16 operator+(const __nv_bfloat16& a) {
    return a;
}
inline constexpr bool operator==(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __heq(a, b);
}
inline constexpr bool operator!=(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hneu(a, b);
}
inline constexpr bool operator<(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hlt(a, b);
}
inline constexpr bool operator<=(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hle(a, b);
}
inline constexpr bool operator>(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hgt(a, b);
}
inline constexpr bool operator>=(const __nv_bfloat16& a, const __nv_bfloat16& b) {
    return __hge(a, b);
}

inline __nv_bfloat162 operator+(const __nv_bfloat162& a, const __nv_bfloat162& b) {
    return __hadd2(a, b);
}
inline __nv_bfloat162 operator-(const __nv_bfloat162& a, const __nv_bfloat162& b) {
    return __hsub2(a, b);
}
inline __nv_bfloat162 operator*(const __nv_bfloat162& a, const __nv_bfloat162& b) {
    return __hmul2(a, b);
}
inline constexpr bool operator==(const __nv_bfloat162& a, const __nv_bfloat162& b) {
    return __hbeq2(a, b);
}
inline constexpr bool operator!=(const __nv_bfloat162& a, const __nv_bfloat162& b) {
    return __hbneu2(a, b);
}

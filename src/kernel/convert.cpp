// Buffer formats to doubles and back (see convert.hpp).
#include "kernel/convert.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace voduv::kernel {
namespace {

// Goes through memcpy because an item in a strided buffer need not be aligned for T; a swapped
// item has its bytes reversed first.
template <class T>
T load(const char *p, bool swap) noexcept {
    T v;
    if (!swap) {
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    char b[sizeof(T)];
    for (std::size_t k = 0; k < sizeof(T); ++k) b[k] = p[sizeof(T) - 1 - k];
    std::memcpy(&v, b, sizeof v);
    return v;
}

// A half's bits as a double, exact; a NaN keeps its sign and payload bits as NumPy keeps them.
double from_half(std::uint16_t h) noexcept {
    // Moves the sign from bit 15 to bit 63. The shifts by 42 below likewise widen the 10-bit
    // mantissa to the top of the 52-bit one.
    const std::uint64_t sign = std::uint64_t(h & 0x8000u) << 48;
    const unsigned exp = (h >> 10) & 0x1fu;
    std::uint64_t mant = h & 0x3ffu;
    if (exp == 0x1f) return std::bit_cast<double>(sign | 0x7ff0000000000000ull | (mant << 42));
    if (exp == 0) {
        if (mant == 0) return std::bit_cast<double>(sign);
        // Each shift that brings the leading one towards bit 10 lowers the exponent by one: 0x0001
        // takes ten shifts, so e ends at -24 and the result is 2^-24. A zero mantissa would never
        // leave the loop, hence the return above.
        int e = -14; // subnormal: normalise the mantissa
        while (!(mant & 0x400u)) {
            mant <<= 1;
            --e;
        }
        mant &= 0x3ffu;
        return std::bit_cast<double>(sign | (std::uint64_t(e + 1023) << 52) | (mant << 42));
    }
    // Rebiases the exponent from 15 to 1023: 0x3c00 has exponent field 15, which becomes 1023 and
    // gives 1.0.
    return std::bit_cast<double>(sign | (std::uint64_t(int(exp) - 15 + 1023) << 52) |
                                 (mant << 42));
}

// Tag type that sends read() through from_half; with plain uint16_t the same two bytes would be
// converted as an integer.
struct Half {};

template <class T, bool Swap>
inline double value(const char *p) noexcept {
    if constexpr (std::is_same_v<T, Half>)
        return from_half(load<std::uint16_t>(p, Swap));
    else if constexpr (std::is_same_v<T, bool>)
        return *p != 0 ? 1.0 : 0.0;
    else
        return static_cast<double>(load<T>(p, Swap));
}

// A contiguous run is a loop of its own, which the compiler turns into vector conversions.
template <class T, bool Swap>
void read(const char *p, std::ptrdiff_t stride, std::ptrdiff_t n, double *dst) noexcept {
    constexpr std::ptrdiff_t item = std::is_same_v<T, Half> ? 2 : sizeof(T);
    if (stride == item) {
        for (std::ptrdiff_t i = 0; i < n; ++i) dst[i] = value<T, Swap>(p + i * item);
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i, p += stride) dst[i] = value<T, Swap>(p);
}

template <class T>
void write(const double *src, char *p, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    if (stride == sizeof(T)) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const T v = static_cast<T>(src[i]);
            std::memcpy(p + i * sizeof(T), &v, sizeof v);
        }
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i, p += stride) {
        const T v = static_cast<T>(src[i]);
        std::memcpy(p, &v, sizeof v);
    }
}

template <class T>
Reader pick(bool swap) noexcept {
    return swap ? read<T, true> : read<T, false>;
}

// Splits a format into its byte order (true: swapped against this machine) and its code.
// The prefixes are those of the struct module and PEP 3118, and every one NumPy exports: '@'
// (native, aligned; also the default), '=' (native byte order, standard sizes: NumPy's form for
// an unaligned item of a standard size), '^' (native, unaligned: NumPy's form for an unaligned
// long double), '<', '>' and '!'. Items are read through memcpy, so alignment never matters.
bool parse(const char *format, bool *swap, char *code) noexcept {
    if (format == nullptr) format = "B";
    constexpr bool little = std::endian::native == std::endian::little;
    *swap = false;
    switch (*format) {
    case '@': case '=': case '^': ++format; break;
    case '<': *swap = !little; ++format; break;
    case '>': case '!': *swap = little; ++format; break;
    default: break;
    }
    if (format[0] == '\0' || format[1] != '\0') return false;
    *code = format[0];
    return true;
}

} // namespace

Reader reader_for(const char *format, std::ptrdiff_t itemsize, bool *native_double) noexcept {
    bool swap;
    char code;
    *native_double = false;
    if (!parse(format, &swap, &code)) return nullptr;
    switch (code) {
    case '?': return itemsize == 1 ? read<bool, false> : nullptr;
    case 'e': return itemsize == 2 ? pick<Half>(swap) : nullptr;
    case 'f': return itemsize == 4 ? pick<float>(swap) : nullptr;
    case 'd':
        if (itemsize != 8) return nullptr;
        *native_double = !swap;
        return pick<double>(swap);
    case 'g': return itemsize == sizeof(long double) && !swap ? read<long double, false> : nullptr;
    // The letter decides only the signedness and the item size decides the width, so 'l' works
    // whether it is 4 or 8 bytes.
    case 'b': case 'h': case 'i': case 'l': case 'q':
        switch (itemsize) {
        case 1: return pick<std::int8_t>(swap);
        case 2: return pick<std::int16_t>(swap);
        case 4: return pick<std::int32_t>(swap);
        case 8: return pick<std::int64_t>(swap);
        default: return nullptr;
        }
    case 'B': case 'H': case 'I': case 'L': case 'Q':
        switch (itemsize) {
        case 1: return pick<std::uint8_t>(swap);
        case 2: return pick<std::uint16_t>(swap);
        case 4: return pick<std::uint32_t>(swap);
        case 8: return pick<std::uint64_t>(swap);
        default: return nullptr;
        }
    default: return nullptr;
    }
}

Writer writer_for(const char *format, std::ptrdiff_t itemsize, bool *native_double) noexcept {
    bool swap;
    char code;
    *native_double = false;
    // Output must be in this machine's byte order: on a little-endian one "<d" is accepted and
    // ">d" gets null.
    if (!parse(format, &swap, &code) || swap) return nullptr;
    if (code == 'd' && itemsize == 8) {
        *native_double = true;
        return write<double>;
    }
    if (code == 'f' && itemsize == 4) return write<float>;
    return nullptr;
}

} // namespace voduv::kernel

// Reading a strided run of any numeric buffer format as doubles, and writing doubles out as
// float64 or float32. Each value becomes the double NumPy's astype(float64) makes of it; a
// double becomes the float32 that a C cast (and astype) rounds it to, rounded once.
#pragma once

#include <cstddef>

namespace voduv::kernel {

// Reads n items from p (byte stride `stride`) into dst.
using Reader = void (*)(const char *p, std::ptrdiff_t stride, std::ptrdiff_t n,
                        double *dst) noexcept;
// Writes n doubles from src to p (byte stride `stride`).
using Writer = void (*)(const double *src, char *p, std::ptrdiff_t stride,
                        std::ptrdiff_t n) noexcept;

// The reader for a buffer-protocol format and item size, or null for a format the kernel does
// not read (then *name is left alone). `native_double` is set when items are native doubles,
// which the kernel can read in place where they are contiguous.
Reader reader_for(const char *format, std::ptrdiff_t itemsize, bool *native_double) noexcept;

// The writer for a native float64 or float32 buffer, or null.
Writer writer_for(const char *format, std::ptrdiff_t itemsize, bool *native_double) noexcept;

} // namespace voduv::kernel

// One line's interior in cache-sized tiles: each tile's inputs are read as doubles into a
// conversion buffer (or used in place when they are contiguous native doubles), correlated,
// and written out (in place when the output is contiguous native float64).
#pragma once

#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"

#include <cstddef>

namespace voduv::kernel {

// Outputs per tile: a tile's inputs and outputs stay in a core's first two cache levels.
inline constexpr std::ptrdiff_t tile_points = 4096;

struct Line {
    std::ptrdiff_t outputs;                 // outputs per line
    const double *weights;
    std::ptrdiff_t size;                    // number of weights
    Branch branch;
    LineKernel kernel;
    Reader read;
    std::ptrdiff_t src_stride;              // bytes between inputs along the line
    bool src_in_place;                      // contiguous native doubles
    Writer write;
    std::ptrdiff_t out_stride;
    bool out_in_place;                      // contiguous native float64
};

// Doubles of scratch space `run_line` needs.
std::ptrdiff_t scratch_doubles(const Line &line) noexcept;

void run_line(const Line &line, const char *src, char *out, double *scratch) noexcept;

} // namespace voduv::kernel

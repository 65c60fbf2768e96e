// One line's interior in cache-sized tiles: each tile's inputs are read as doubles into a
// conversion buffer (or used in place when they are contiguous native doubles), correlated,
// and written out (in place when the output is contiguous native float64). With several
// passes, a tile goes through all of them while it is in cache: pass k computes the tile's
// outputs widened by the reach of the passes after it, from the outputs of pass k - 1, and
// the values between passes are what a pass stores (rounded to float32 for float32 output),
// so that they are what the next pass would read from a whole smoothed line.
#pragma once

#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"

#include <cstddef>

namespace voduv::kernel {

// Outputs per tile: a tile's inputs and outputs stay in a core's first two cache levels.
inline constexpr std::ptrdiff_t tile_points = 4096;

struct Line {
    std::ptrdiff_t outputs;                 // outputs per line (of the last pass)
    std::ptrdiff_t passes;                  // at least 1
    bool round_to_float;                    // passes store float32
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

// Tiles of a line (see tiles.hpp).
#include "kernel/tiles.hpp"

#include <algorithm>

namespace voduv::kernel {

namespace {

// The values a float32 pass stores, as the next pass reads them.
void round_to_float(double *y, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = static_cast<double>(static_cast<float>(y[i]));
}

} // namespace

// Scratch: the tile's inputs (unless read in place), two buffers between passes (with more
// than one), and the last pass's outputs (unless written in place).
std::ptrdiff_t scratch_doubles(const Line &line) noexcept {
    const std::ptrdiff_t tile = std::min(tile_points, line.outputs);
    const std::ptrdiff_t reach = line.size - 1;
    const std::ptrdiff_t between = line.passes > 1 ? 2 * (tile + (line.passes - 1) * reach) : 0;
    return (line.src_in_place ? 0 : tile + line.passes * reach) + between +
           (line.out_in_place ? 0 : tile);
}

void run_line(const Line &line, const char *src, char *out, double *scratch) noexcept {
    const std::ptrdiff_t tile = std::min(tile_points, line.outputs);
    const std::ptrdiff_t reach = line.size - 1;
    const std::ptrdiff_t widest = tile + (line.passes - 1) * reach;
    double *in_buf = scratch;
    double *between[2] = {in_buf + (line.src_in_place ? 0 : tile + line.passes * reach), nullptr};
    between[1] = between[0] + (line.passes > 1 ? widest : 0);
    double *out_buf = between[1] + (line.passes > 1 ? widest : 0);
    for (std::ptrdiff_t start = 0; start < line.outputs; start += tile) {
        const std::ptrdiff_t n = std::min(tile, line.outputs - start);
        const char *first = src + start * line.src_stride;
        const double *x;
        if (line.src_in_place) {
            x = reinterpret_cast<const double *>(first);
        } else {
            line.read(first, line.src_stride, n + line.passes * reach, in_buf);
            x = in_buf;
        }
        for (std::ptrdiff_t k = 1; k < line.passes; ++k) {
            double *y = between[k % 2];
            const std::ptrdiff_t count = n + (line.passes - k) * reach;
            line.kernel(x, y, count, line.weights, line.size, line.branch);
            if (line.round_to_float) round_to_float(y, count);
            x = y;
        }
        char *target = out + start * line.out_stride;
        double *y = line.out_in_place ? reinterpret_cast<double *>(target) : out_buf;
        line.kernel(x, y, n, line.weights, line.size, line.branch);
        if (!line.out_in_place) line.write(y, target, line.out_stride, n);
    }
}

} // namespace voduv::kernel

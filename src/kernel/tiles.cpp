// Tiles of a line (see tiles.hpp).
#include "kernel/tiles.hpp"

#include <algorithm>

namespace voduv::kernel {

std::ptrdiff_t scratch_doubles(const Line &line) noexcept {
    const std::ptrdiff_t tile = std::min(tile_points, line.outputs);
    return (line.src_in_place ? 0 : tile + line.size - 1) + (line.out_in_place ? 0 : tile);
}

void run_line(const Line &line, const char *src, char *out, double *scratch) noexcept {
    const std::ptrdiff_t tile = std::min(tile_points, line.outputs);
    double *in_buf = scratch;
    double *out_buf = scratch + (line.src_in_place ? 0 : tile + line.size - 1);
    for (std::ptrdiff_t start = 0; start < line.outputs; start += tile) {
        const std::ptrdiff_t n = std::min(tile, line.outputs - start);
        const char *first = src + start * line.src_stride;
        const double *x;
        if (line.src_in_place) {
            x = reinterpret_cast<const double *>(first);
        } else {
            line.read(first, line.src_stride, n + line.size - 1, in_buf);
            x = in_buf;
        }
        char *target = out + start * line.out_stride;
        double *y = line.out_in_place ? reinterpret_cast<double *>(target) : out_buf;
        line.kernel(x, y, n, line.weights, line.size, line.branch);
        if (!line.out_in_place) line.write(y, target, line.out_stride, n);
    }
}

} // namespace voduv::kernel

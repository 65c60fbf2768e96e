// A whole in-memory smoothing (see whole.hpp).
//
// Every line goes through all its passes before the next line (with 'interp', whose end fits
// are the caller's, every line goes through one pass, then the fits, then the next pass).
// Between passes the values are what a pass stores (rounded to float32 for float32 output).
//
// A long line's points whose windows lie inside the line, through every pass, go through the
// tiles of kernel/tiles.hpp: read (converted) a tile at a time, all passes in cache. Its first
// and last points, which the extension reaches, are computed pass by pass on the line's two
// ends alone: pass k needs pass k - 1 only a window's width further in (and, for 'wrap', at
// the other end). A short line goes through its passes whole, in doubles, its ends through a
// small buffer that holds the extended line around them.
#include "kernel/whole.hpp"

#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"
#include "kernel/extend.hpp"
#include "kernel/fit.hpp"
#include "kernel/scratch.hpp"
#include "kernel/tiles.hpp"
#include "kernel/view.hpp"

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <utility>

namespace voduv::kernel {
namespace {

// Point-passes of work above which the interpreter lock is released, and between two polls
// of the stop hook.
constexpr std::ptrdiff_t release_above = 1 << 15;
constexpr std::ptrdiff_t poll_every = 1 << 19;
// More passes than this (whose sizes could overflow) are left to savgol_filter.
constexpr std::ptrdiff_t max_passes = 1 << 20;

// The floating-point exception flags as they were, put back when it goes away.
class KeepFlags {
public:
    KeepFlags() noexcept { std::fegetexceptflag(&flags_, FE_ALL_EXCEPT); }
    KeepFlags(const KeepFlags &) = delete;
    KeepFlags &operator=(const KeepFlags &) = delete;
    ~KeepFlags() { std::fesetexceptflag(&flags_, FE_ALL_EXCEPT); }

private:
    std::fexcept_t flags_;
};

// The interpreter lock, released around the arithmetic of large calls and held for hooks.
class Lock {
public:
    explicit Lock(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { hold(); }
    void hold() noexcept {
        if (state_ != nullptr) PyEval_RestoreThread(std::exchange(state_, nullptr));
    }
    void release(bool again) noexcept {
        if (again && state_ == nullptr) state_ = PyEval_SaveThread();
    }

private:
    PyThreadState *state_;
};

void round_to_float(double *y, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = static_cast<double>(static_cast<float>(y[i]));
}

// Where a buffer's lines start: an odometer over every axis but the line's, stepping `block`
// lines at a time along the axis `across` (none: -1).
class Lines {
public:
    Lines(const Py_buffer &v, int axis, int across = -1, std::ptrdiff_t block = 1) noexcept
        : v_(v), axis_(axis), across_(across), block_(block) {}
    // The next line's (or block's) first byte, or null after the last; *count: lines in it.
    char *next(std::ptrdiff_t *count = nullptr) noexcept {
        if (done_) return nullptr;
        char *p = static_cast<char *>(v_.buf);
        for (int d = 0; d < v_.ndim; ++d) p += index_[d] * v_.strides[d];
        if (count != nullptr)
            *count = across_ < 0 ? 1 : std::min(block_, v_.shape[across_] - index_[across_]);
        int d = v_.ndim - 1;
        for (; d >= 0; --d) {
            if (d == axis_) continue;
            if ((index_[d] += d == across_ ? block_ : 1) < v_.shape[d]) break;
            index_[d] = 0;
        }
        done_ = d < 0;
        return p;
    }

private:
    const Py_buffer &v_;
    int axis_, across_;
    std::ptrdiff_t block_;
    Py_ssize_t index_[PyBUF_MAX_NDIM] = {};
    bool done_ = false;
};

// How a buffer's line is read and written as doubles.
struct Access {
    Reader read = nullptr;
    Writer write = nullptr;
    std::ptrdiff_t stride = 0;
    bool doubles = false;           // native float64
    bool aligned = false;           // every item at a double's alignment
    bool in_place() const noexcept { return doubles && aligned && stride == sizeof(double); }
};

// What every line of one call goes through: the coefficients reversed (output i reads the
// points i - before .. i + after), the kernel's branch for them, the extension, whether the
// passes store float32, and the line's length; with `fits`, every pass's first and last
// window // 2 points are then 'interp''s end fits (kernel/fit.hpp), made line by line, which
// is SciPy's one solve per end only for a line alone in its array.
struct Filter {
    const double *weights;
    std::ptrdiff_t size, before, after;
    Branch branch;
    Extension how;
    bool to_float;
    std::ptrdiff_t n;
    bool fits = false;
    std::ptrdiff_t window = 0, polyorder = 0;
};

// The passes of one line, from a line of `from` into a line of `to`.
class Smoother {
public:
    Smoother(const Width &unit, const Filter &filter, std::ptrdiff_t passes) noexcept
        : kernel_(unit.run), f_(filter) {
        fused_ = f_.n >= head_len(passes, 0) + tail_len(passes, 0) + f_.size;
    }

    // Doubles of scratch space for lines of up to `passes` passes.
    std::ptrdiff_t scratch_doubles(std::ptrdiff_t passes) const noexcept {
        const std::ptrdiff_t gather = gather_len(passes);
        if (!fused_) return gather + 3 * f_.n;
        Line widest{};
        widest.outputs = tile_points;
        widest.passes = passes;
        widest.size = f_.size;
        return gather + 4 * ends_room(passes) + kernel::scratch_doubles(widest);
    }
    void use(double *scratch) noexcept { scratch_ = scratch; }

    // `passes` passes of the line at `s` (read through `reader`) into the line at `t`.
    // `poll` is asked between stretches of the work; false when it says stop.
    template <class Poll>
    bool run(const char *s, const Access &reader, char *t, const Access &writer,
             std::ptrdiff_t passes, Poll &poll) const noexcept {
        if (!fused_) return whole(s, reader, t, writer, passes, poll);
        if (!ends(s, reader, t, writer, passes)) return false;
        Line line{};
        line.passes = passes;
        line.round_to_float = f_.to_float;
        line.weights = f_.weights;
        line.size = f_.size;
        line.branch = f_.branch;
        line.kernel = kernel_;
        line.read = reader.read;
        line.src_stride = reader.stride;
        line.src_in_place = reader.in_place();
        line.write = writer.write;
        line.out_stride = writer.stride;
        line.out_in_place = writer.in_place();
        // The outputs between the ends, from the inputs their passes read.
        const std::ptrdiff_t head = head_len(passes, passes), tail = tail_len(passes, passes);
        const std::ptrdiff_t outputs = f_.n - head - tail;
        const char *from = s + (head - passes * f_.before) * reader.stride;
        char *first = t + head * writer.stride;
        for (std::ptrdiff_t start = 0; start < outputs; start += stretch) {
            line.outputs = std::min(stretch, outputs - start);
            run_line(line, from + start * reader.stride, first + start * writer.stride,
                     scratch_ + gather_len(passes) + 4 * ends_room(passes));
            if (poll(line.outputs * passes)) return false;
        }
        return true;
    }

private:
    // Interior outputs between two polls.
    static constexpr std::ptrdiff_t stretch = 1 << 18;

    // How many points at the first and last end pass k of `passes` computes (pass 0: the
    // input): the last pass's outputs that the extension or the end fits decide (the first
    // pass's `reach`, or its fitted points where more, and `reach` more per later pass), and
    // a window's width more for each pass still to come.
    std::ptrdiff_t end_len(std::ptrdiff_t reach, std::ptrdiff_t passes,
                           std::ptrdiff_t k) const noexcept {
        const std::ptrdiff_t first = f_.fits ? std::max(reach, f_.window / 2) : reach;
        return first + (passes - 1) * reach + (passes - k) * f_.size;
    }
    std::ptrdiff_t head_len(std::ptrdiff_t passes, std::ptrdiff_t k) const noexcept {
        return end_len(f_.before, passes, k);
    }
    std::ptrdiff_t tail_len(std::ptrdiff_t passes, std::ptrdiff_t k) const noexcept {
        return end_len(f_.after, passes, k);
    }
    // Doubles of each of the four buffers of a long line's ends (two per end).
    std::ptrdiff_t ends_room(std::ptrdiff_t passes) const noexcept {
        return end_len(std::max(f_.before, f_.after), passes, 0);
    }

    // 'interp': the first and last window // 2 of a pass's outputs y[0 .. n-1], fitted to
    // its inputs x[0 .. n-1]; either may be known only by its two ends (Pieces).
    bool fit(const Pieces &x, double *head, double *tail_end) const noexcept {
        if (!f_.fits) return true;
        const std::ptrdiff_t w = f_.window, half = w / 2;
        const bool single = f_.to_float;
        return fit_window(x.head, w, f_.polyorder, single, 0, half, head) &&
               fit_window(x.tail + x.tail_len - w, w, f_.polyorder, single, w - half, w,
                          tail_end - half);
    }
    // Doubles of the buffer that holds an extended stretch of a line (the ends of a long
    // line's first pass are the longest).
    std::ptrdiff_t gather_len(std::ptrdiff_t passes) const noexcept {
        return (fused_ ? 2 * passes * f_.size : 0) + 2 * f_.size;
    }

    // Outputs y[0 .. count-1] of one pass at line indices first ..., from `line`.
    void some(const Pieces &line, std::ptrdiff_t first, std::ptrdiff_t count,
              double *y) const noexcept {
        if (count <= 0) return;
        double *gathered = scratch_;
        extended(line, first - f_.before, count + f_.size - 1, f_.how, gathered);
        kernel_(gathered, y, count, f_.weights, f_.size, f_.branch);
    }

    // A long line's outputs at its two ends (head_len and tail_len of the last pass).
    bool ends(const char *s, const Access &reader, char *t, const Access &writer,
              std::ptrdiff_t passes) const noexcept {
        const std::ptrdiff_t gather = gather_len(passes);
        const std::ptrdiff_t room = ends_room(passes);
        double *heads[2] = {scratch_ + gather, scratch_ + gather + room};
        double *tails[2] = {scratch_ + gather + 2 * room, scratch_ + gather + 3 * room};
        std::ptrdiff_t head_n = head_len(passes, 0), tail_n = tail_len(passes, 0);
        reader.read(s, reader.stride, head_n, heads[0]);
        reader.read(s + (f_.n - tail_n) * reader.stride, reader.stride, tail_n, tails[0]);
        for (std::ptrdiff_t k = 1; k <= passes; ++k) {
            const Pieces before{heads[(k - 1) % 2], head_n, tails[(k - 1) % 2], tail_n, f_.n};
            head_n = head_len(passes, k);
            tail_n = tail_len(passes, k);
            double *head = heads[k % 2], *tail = tails[k % 2];
            some(before, 0, head_n, head);
            some(before, f_.n - tail_n, tail_n, tail);
            if (f_.to_float && k < passes) {
                round_to_float(head, head_n);
                round_to_float(tail, tail_n);
            }
            if (!fit(before, head, tail + tail_n)) return false;
        }
        writer.write(heads[passes % 2], t, writer.stride, head_n);
        writer.write(tails[passes % 2], t + (f_.n - tail_n) * writer.stride, writer.stride,
                     tail_n);
        return true;
    }

    // A short line: every pass over all of it, in doubles.
    template <class Poll>
    bool whole(const char *s, const Access &reader, char *t, const Access &writer,
               std::ptrdiff_t passes, Poll &poll) const noexcept {
        const std::ptrdiff_t n = f_.n;
        double *line[2] = {scratch_ + gather_len(passes), scratch_ + gather_len(passes) + n};
        double *last_line = line[1] + n;
        const double *x;
        if (reader.in_place()) {
            x = reinterpret_cast<const double *>(s);
        } else {
            reader.read(s, reader.stride, n, line[0]);
            x = line[0];
        }
        for (std::ptrdiff_t k = 0; k < passes; ++k) {
            const bool last = k == passes - 1;
            double *y = last ? (writer.in_place() ? reinterpret_cast<double *>(t) : last_line)
                             : line[(k + 1) % 2];
            const std::ptrdiff_t lo = std::min(f_.before, n);
            const std::ptrdiff_t hi = std::max(lo, n - f_.after);
            if (hi > lo)
                kernel_(x + lo - f_.before, y + lo, hi - lo, f_.weights, f_.size, f_.branch);
            const Pieces all{x, n, x, n, n};
            some(all, 0, lo, y);
            some(all, hi, n - hi, y + hi);
            if (!last && f_.to_float) round_to_float(y, n);
            if (!fit(all, y, y + n)) return false;
            if (last && !writer.in_place()) writer.write(y, t, writer.stride, n);
            x = y;
            if (poll(n + f_.size)) return false;   // a short line under a long window
        }
        return true;
    }

    LineKernel kernel_;
    const Filter &f_;
    bool fused_;
    double *scratch_ = nullptr;
};

// Lines side by side: up to `width` lines adjacent along another axis, smoothed together
// point after point (row r of the block holds point r of every line), so that a vector of
// lanes reads the same point of neighbouring lines, which lie close in memory, instead of
// every line read on its own through strides. Each pass extends the rows at both ends as the
// extension extends every line, and runs the kernel with taps a row apart.
class Side {
public:
    Side(const Width &unit, const Filter &filter, std::ptrdiff_t width) noexcept
        : kernel_(unit.across), f_(filter), width_(width) {}

    std::ptrdiff_t scratch_doubles() const noexcept { return 2 * rows() * width_; }
    void use(double *scratch) noexcept { scratch_ = scratch; }

    // `passes` passes of `count` lines, the first at `s` (the next `across` bytes further),
    // into those at `t`.
    template <class Poll>
    bool run(const char *s, const Access &reader, std::ptrdiff_t across, char *t,
             const Access &writer, std::ptrdiff_t out_across, std::ptrdiff_t count,
             std::ptrdiff_t passes, Poll &poll) const noexcept {
        double *rows_of[2] = {scratch_, scratch_ + rows() * count};
        for (std::ptrdiff_t r = 0; r < f_.n; ++r)
            reader.read(s + r * reader.stride, across, count, rows_of[0] + (f_.before + r) * count);
        extend(rows_of[0], count);
        for (std::ptrdiff_t k = 0; k < passes; ++k) {
            const double *x = rows_of[k % 2];
            double *y = rows_of[(k + 1) % 2];
            kernel_(x, y + f_.before * count, f_.n * count, f_.weights, f_.size, f_.branch, count);
            if (k + 1 < passes) {
                if (f_.to_float) round_to_float(y + f_.before * count, f_.n * count);
                extend(y, count);
            }
            // Asked after every pass: a block of lines may take many passes of long lines.
            if (poll((f_.n + f_.size) * count)) return false;
        }
        const double *y = rows_of[passes % 2] + f_.before * count;
        for (std::ptrdiff_t r = 0; r < f_.n; ++r)
            writer.write(y + r * count, t + r * writer.stride, out_across, count);
        return true;
    }

private:
    std::ptrdiff_t rows() const noexcept { return f_.n + f_.size - 1; }

    // The rows beyond both ends, from the `count` lines' own points.
    void extend(double *block, std::ptrdiff_t count) const noexcept {
        double *first = block + f_.before * count;
        for (std::ptrdiff_t i = -f_.before; i < f_.n + f_.after; ++i) {
            if (i == 0) i = f_.n;
            if (i >= f_.n + f_.after) break;
            double *row = first + i * count;
            const std::ptrdiff_t from = source_of(i, f_.n, f_.how);
            if (from < 0) {
                for (std::ptrdiff_t l = 0; l < count; ++l) row[l] = 0.0;
            } else {
                std::memcpy(row, first + from * count, sizeof(double) * std::size_t(count));
            }
        }
    }

    AcrossKernel kernel_;
    const Filter &f_;
    std::ptrdiff_t width_;
    double *scratch_ = nullptr;
};

// The axis along which lines are smoothed side by side, or -1 to smooth them one by one:
// where the line's points lie further apart than its neighbours' (axis 0 of a C array), the
// closest neighbours, if a block of at least a few of them fits the budget.
int side_axis(const Py_buffer &src, int axis, std::ptrdiff_t size,
              std::ptrdiff_t *width) noexcept {
    constexpr std::ptrdiff_t widest = 64, narrowest = 4, budget = std::ptrdiff_t(1) << 20;
    auto apart = [&](int d) { return src.strides[d] < 0 ? -src.strides[d] : src.strides[d]; };
    int best = -1;
    for (int d = 0; d < src.ndim; ++d)
        if (d != axis && src.shape[d] > 1 && (best < 0 || apart(d) <= apart(best))) best = d;
    if (best < 0 || apart(best) >= apart(axis)) return -1;
    const std::ptrdiff_t rows = src.shape[axis] + size - 1;
    *width = std::min({widest, src.shape[best], budget / (2 * rows)});
    return *width >= narrowest ? best : -1;
}

bool same_shape(const Py_buffer &a, const Py_buffer &b) noexcept {
    if (a.ndim != b.ndim || a.strides == nullptr || b.strides == nullptr) return false;
    for (int d = 0; d < a.ndim; ++d)
        if (a.shape[d] != b.shape[d]) return false;
    return true;
}

// The stop hook, asked once per `poll_every` point-passes (with the lock held).
class Poll {
public:
    Poll(const Whole &req, Lock &lock, bool released) noexcept
        : req_(req), lock_(lock), released_(released) {}
    bool operator()(std::ptrdiff_t work) noexcept {
        if (req_.should_stop == nullptr || (work_ += work) < poll_every) return false;
        work_ = 0;
        return ask();
    }
    bool ask() noexcept {
        if (req_.should_stop == nullptr) return false;
        lock_.hold();
        const bool stop = req_.should_stop(req_.context);
        lock_.release(released_);
        return stop;
    }

private:
    const Whole &req_;
    Lock &lock_;
    bool released_;
    std::ptrdiff_t work_ = 0;
};

} // namespace

Outcome smooth_whole(const Whole &req, const Width &unit) noexcept {
    if (req.src == nullptr || req.out == nullptr || req.coeffs == nullptr || req.size < 1 ||
        req.passes < 1 || req.passes > max_passes)
        return Outcome::slow;
    const Py_buffer &src = *req.src, &out = *req.out;
    const int ndim = src.ndim;
    if (ndim < 1 || ndim > PyBUF_MAX_NDIM || !same_shape(src, out) || out.readonly)
        return Outcome::slow;
    const int axis = req.axis < 0 ? req.axis + ndim : req.axis;
    if (axis < 0 || axis >= ndim) return Outcome::slow;
    for (int d = 0; d < ndim; ++d)
        if (src.shape[d] < 1) return Outcome::slow;
    const std::ptrdiff_t n = src.shape[axis];
    const bool interp = req.mode == Mode::interp;
    // The end fits read `window` points of buffers sized for the weights.
    if (interp && (req.window < 1 || req.window > n || req.window > req.size ||
                   req.polyorder >= req.window ||
                   (req.passes > 1 && req.spare == nullptr && req.fit_ends != nullptr)))
        return Outcome::slow;

    Access in, result;
    in.read = reader_for(src.format, src.itemsize, &in.doubles);
    result.write = writer_for(out.format, out.itemsize, &result.doubles);
    if (in.read == nullptr || result.write == nullptr) return Outcome::slow;
    bool unused;
    result.read = reader_for(out.format, out.itemsize, &unused);
    // savgol_filter keeps native float32 as float32 and makes float64 of all else.
    const bool src_float32 = !in.doubles && writer_for(src.format, src.itemsize, &unused);
    if (src_float32 == result.doubles) return Outcome::slow;
    if (interp && req.fit_ends == nullptr &&
        !native_fits_available(req.window, req.polyorder, src_float32))
        return Outcome::slow;
    if (overlap(out, src)) return Outcome::slow;
    Py_ssize_t own_strides[PyBUF_MAX_NDIM];
    std::ptrdiff_t points = 1;
    for (int d = ndim; d-- > 0;) {
        own_strides[d] = points * out.itemsize;
        points *= src.shape[d];
    }
    // A line alone in its array takes its native end fits line by line, with every pass;
    // several lines take them pass by pass (one solve for all lines, as SciPy's).
    const bool line_fits = interp && req.fit_ends == nullptr && points == n;
    const bool by_pass = interp && !line_fits && req.passes > 1;
    const Py_buffer *spare = by_pass ? req.spare : nullptr;
    // The native fits need no object between passes: memory of the call does, in C order.
    Py_buffer own{};
    Scratch<char> own_memory(by_pass && spare == nullptr ? points * out.itemsize : 0);
    if (!own_memory) return Outcome::slow;
    if (own_memory.get() != nullptr) {
        own = out;
        own.buf = own_memory.get();
        own.obj = nullptr;
        own.readonly = 0;
        own.strides = own_strides;
        own.suboffsets = nullptr;
        spare = &own;
    }
    Access other;
    if (spare != nullptr) {
        if (!same_shape(*spare, out) || spare->readonly || spare->itemsize != out.itemsize ||
            overlap(*spare, src) || overlap(*spare, out))
            return Outcome::slow;
        bool spare_doubles;
        other.write = writer_for(spare->format, spare->itemsize, &spare_doubles);
        other.read = reader_for(spare->format, spare->itemsize, &unused);
        if (other.write == nullptr || spare_doubles != result.doubles) return Outcome::slow;
        other.doubles = spare_doubles;
        other.aligned = aligned(*spare);
        other.stride = spare->strides[axis];
    }
    in.stride = src.strides[axis];
    in.aligned = aligned(src);
    result.stride = out.strides[axis];
    result.aligned = aligned(out);

    const std::ptrdiff_t size = req.size;
    Extension how = Extension::zeros;
    switch (req.mode) {
    case Mode::mirror: how = Extension::mirror; break;
    case Mode::nearest: how = Extension::nearest; break;
    case Mode::wrap: how = Extension::wrap; break;
    case Mode::interp: how = Extension::zeros; break;
    }
    // Passes per line: all of them, or one at a time with the end fits between them.
    const std::ptrdiff_t passes = interp && !line_fits ? 1 : req.passes;
    Scratch<double> weights(size);
    if (!weights) return Outcome::slow;
    for (std::ptrdiff_t k = 0; k < size; ++k) weights.get()[k] = req.coeffs[size - 1 - k];
    const Filter filter{weights.get(), size, size - 1 - size / 2, size / 2,
                        branch_of(weights.get(), size), how, !result.doubles, n, line_fits,
                        req.window, req.polyorder};
    Smoother smoother(unit, filter, passes);
    std::ptrdiff_t width = 1;
    const int across = side_axis(src, axis, size, &width);
    Side side(unit, filter, width);
    Scratch<double> scratch(across < 0 ? smoother.scratch_doubles(passes)
                                       : side.scratch_doubles());
    if (!scratch) return Outcome::slow;
    smoother.use(scratch.get());
    side.use(scratch.get());

    KeepFlags flags;
    const bool release = points >= release_above / req.passes;
    Lock lock(release);
    Poll poll(req, lock, release);

    // One run of `passes` over every line of `from` into `to`.
    auto run = [&](const Py_buffer &from, const Access &reader, const Py_buffer &to,
                   const Access &writer) noexcept -> bool {
        if (across < 0) {
            Lines sources(from, axis), targets(to, axis);
            for (const char *s; (s = sources.next()) != nullptr;)
                if (!smoother.run(s, reader, targets.next(), writer, passes, poll)) return false;
            return true;
        }
        Lines sources(from, axis, across, width), targets(to, axis, across, width);
        std::ptrdiff_t count;
        for (const char *s; (s = sources.next(&count)) != nullptr;)
            if (!side.run(s, reader, from.strides[across], targets.next(), writer,
                          to.strides[across], count, passes, poll))
                return false;
        return true;
    };

    if (!interp || line_fits) return run(src, in, out, result) ? Outcome::done : Outcome::slow;
    // 'interp': pass by pass, the last one into `out`, the one before into `spare`, and so on.
    const Py_buffer *from = &src;
    const Access *reader = &in;
    for (std::ptrdiff_t k = 0; k < req.passes; ++k) {
        const bool into_out = (req.passes - 1 - k) % 2 == 0;
        const Py_buffer *to = into_out ? &out : spare;
        const Access *writer = into_out ? &result : &other;
        if (!run(*from, *reader, *to, *writer)) return Outcome::slow;
        if (req.fit_ends == nullptr) {
            const EndFits fits{from, reader->read, to, writer->write, axis, req.window,
                               req.polyorder, src_float32};
            if (!fit_ends_natively(fits)) return Outcome::slow;
        } else {
            lock.hold();
            const Outcome fitted = req.fit_ends(req.context, k, from, to);
            lock.release(release);
            if (fitted != Outcome::done) return Outcome::slow;
        }
        if (k + 1 < req.passes && poll.ask()) return Outcome::slow;
        from = to;
        reader = writer;
    }
    return Outcome::done;
}

Outcome smooth_whole(const Whole &req) noexcept { return smooth_whole(req, *widest_width()); }

} // namespace voduv::kernel

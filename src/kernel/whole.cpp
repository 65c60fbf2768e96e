// A whole in-memory smoothing (see whole.hpp).
//
// Every line goes through its passes while it is in cache (with 'interp', whose end fits are
// the caller's, every line goes through one pass, then the fits, then the next pass). A pass
// reads a line of contiguous doubles: its interior straight through the vector kernel, its
// first and last points through a small buffer that holds the extended line around them.
// Between passes the values are what a pass stores (rounded to float32 for float32 output).
#include "kernel/whole.hpp"

#include "kernel/convert.hpp"
#include "kernel/correlate.hpp"
#include "kernel/extend.hpp"
#include "kernel/view.hpp"

#include <algorithm>
#include <cfenv>
#include <utility>

namespace voduv::kernel {
namespace {

// Point-passes of work above which the interpreter lock is released, and between two polls
// of the stop hook.
constexpr std::ptrdiff_t release_above = 1 << 15;
constexpr std::ptrdiff_t poll_every = 1 << 19;

// Scratch memory of the call, freed when it goes away (PyMem_RawMalloc needs no lock).
class Doubles {
public:
    Doubles() noexcept = default;
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
    ~Doubles() { PyMem_RawFree(p_); }
    bool allocate(std::ptrdiff_t n) noexcept {
        p_ = static_cast<double *>(PyMem_RawMalloc(sizeof(double) * std::size_t(n)));
        return p_ != nullptr;
    }
    double *get() const noexcept { return p_; }

private:
    double *p_ = nullptr;
};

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

// One pass over one line: y[0 .. n-1] from x[0 .. n-1], both contiguous doubles.
struct Pass {
    LineKernel kernel;
    const double *weights;          // the coefficients reversed: output i reads x[i-before ..]
    std::ptrdiff_t size, before, after;
    Branch branch;
    Extension how;
    double *gathered;               // 2 * size doubles

    void run(const double *x, double *y, std::ptrdiff_t n) const noexcept {
        const std::ptrdiff_t lo = std::min(before, n);
        const std::ptrdiff_t hi = std::max(lo, n - after);
        if (hi > lo) kernel(x + lo - before, y + lo, hi - lo, weights, size, branch);
        ends(x, y, n, 0, lo);
        ends(x, y, n, hi, n);
    }

    // Outputs [first, last) from the extended line.
    void ends(const double *x, double *y, std::ptrdiff_t n, std::ptrdiff_t first,
              std::ptrdiff_t last) const noexcept {
        if (last <= first) return;
        const std::ptrdiff_t count = last - first;
        extended(x, n, first - before, count + size - 1, how, gathered);
        kernel(gathered, y + first, count, weights, size, branch);
    }
};

void round_to_float(double *y, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = static_cast<double>(static_cast<float>(y[i]));
}

// Where a buffer's lines start: an odometer over every axis but the line's.
class Lines {
public:
    Lines(const Py_buffer &v, int axis) noexcept : v_(v), axis_(axis) {}
    // The next line's first byte, or null after the last line.
    char *next() noexcept {
        if (done_) return nullptr;
        char *p = static_cast<char *>(v_.buf);
        for (int d = 0; d < v_.ndim; ++d) p += index_[d] * v_.strides[d];
        int d = v_.ndim - 1;
        for (; d >= 0; --d) {
            if (d == axis_) continue;
            if (++index_[d] < v_.shape[d]) break;
            index_[d] = 0;
        }
        done_ = d < 0;
        return p;
    }

private:
    const Py_buffer &v_;
    int axis_;
    Py_ssize_t index_[PyBUF_MAX_NDIM] = {};
    bool done_ = false;
};

// How a buffer's line is read and written as doubles.
struct Access {
    Reader read = nullptr;
    Writer write = nullptr;
    std::ptrdiff_t stride = 0;
    bool doubles = false;           // native float64
    bool in_place() const noexcept { return doubles && stride == sizeof(double); }
};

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
    bool stop(std::ptrdiff_t work) noexcept {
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
        req.passes < 1)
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
    if (interp && (req.fit_ends == nullptr || req.window < 1 || req.window > n ||
                   (req.passes > 1 && req.spare == nullptr)))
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
    if (overlap(out, src)) return Outcome::slow;
    const Py_buffer *spare = interp && req.passes > 1 ? req.spare : nullptr;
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
        other.stride = spare->strides[axis];
    }
    in.stride = src.strides[axis];
    result.stride = out.strides[axis];

    const std::ptrdiff_t size = req.size;
    Doubles scratch;
    if (!scratch.allocate(3 * n + 3 * size)) return Outcome::slow;
    double *line[2] = {scratch.get(), scratch.get() + n};
    double *last_line = scratch.get() + 2 * n;
    double *weights = scratch.get() + 3 * n;
    for (std::ptrdiff_t k = 0; k < size; ++k) weights[k] = req.coeffs[size - 1 - k];
    Pass pass{};
    pass.kernel = unit.run;
    pass.weights = weights;
    pass.size = size;
    pass.after = size / 2;
    pass.before = size - 1 - pass.after;
    pass.branch = branch_of(weights, size);
    pass.gathered = weights + size;
    switch (req.mode) {
    case Mode::mirror: pass.how = Extension::mirror; break;
    case Mode::nearest: pass.how = Extension::nearest; break;
    case Mode::wrap: pass.how = Extension::wrap; break;
    case Mode::interp: pass.how = Extension::zeros; break;
    }
    const bool to_float = !result.doubles;
    std::ptrdiff_t points = 1;
    for (int d = 0; d < ndim; ++d) points *= src.shape[d];

    KeepFlags flags;
    const bool release = points * req.passes >= release_above;
    Lock lock(release);
    Poll poll(req, lock, release);

    // `passes` passes of every line of `from` into `to` (through `reader` and `writer`).
    auto run = [&](const Py_buffer &from, const Access &reader, const Py_buffer &to,
                   const Access &writer, std::ptrdiff_t passes) noexcept -> bool {
        Lines sources(from, axis), targets(to, axis);
        for (const char *s; (s = sources.next()) != nullptr;) {
            char *t = targets.next();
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
                pass.run(x, y, n);
                if (last) {
                    if (!writer.in_place()) writer.write(y, t, writer.stride, n);
                } else if (to_float) {
                    round_to_float(y, n);
                }
                x = y;
                if (poll.stop(n)) return false;
            }
        }
        return true;
    };

    if (!interp) return run(src, in, out, result, req.passes) ? Outcome::done : Outcome::slow;
    // 'interp': pass by pass, the last one into `out`, the one before into `spare`, and so on.
    const Py_buffer *from = &src;
    const Access *reader = &in;
    for (std::ptrdiff_t k = 0; k < req.passes; ++k) {
        const bool into_out = (req.passes - 1 - k) % 2 == 0;
        const Py_buffer *to = into_out ? &out : spare;
        const Access *writer = into_out ? &result : &other;
        if (!run(*from, *reader, *to, *writer, 1)) return Outcome::slow;
        lock.hold();
        const Outcome fitted = req.fit_ends(req.context, k, from, to);
        lock.release(release);
        if (fitted != Outcome::done) return Outcome::slow;
        if (k + 1 < req.passes && poll.ask()) return Outcome::slow;
        from = to;
        reader = writer;
    }
    return Outcome::done;
}

Outcome smooth_whole(const Whole &req) noexcept { return smooth_whole(req, *widest_width()); }

} // namespace voduv::kernel

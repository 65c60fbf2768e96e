// A buffer view of an object, released when it goes away; the memory views span.
#pragma once

#include <Python.h>

#include <cstdint>

namespace voduv::kernel {

class View {
public:
    View() noexcept = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Takes the view (false with the exception set when the object refuses it).
    bool get(PyObject *obj, int flags) noexcept {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer &operator*() const noexcept { return view_; }
    const Py_buffer *operator->() const noexcept { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The bytes a view spans, [first, last): its strides may be negative.
struct Span {
    const char *first, *last;
};

inline Span span_of(const Py_buffer &v) noexcept {
    const char *lo = static_cast<const char *>(v.buf), *hi = lo;
    for (int d = 0; d < v.ndim; ++d) {
        if (v.shape[d] == 0) return {lo, lo};
        const Py_ssize_t reach = (v.shape[d] - 1) * (v.strides ? v.strides[d] : v.itemsize);
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi + v.itemsize};
}

inline bool overlap(const Py_buffer &a, const Py_buffer &b) noexcept {
    const Span x = span_of(a), y = span_of(b);
    return x.first < x.last && y.first < y.last && x.first < y.last && y.first < x.last;
}

// Whether every item of a view lies at an address a double may be read from in place (the
// formats '=d' and '^d' describe unaligned ones).
inline bool aligned(const Py_buffer &v) noexcept {
    if (reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) != 0) return false;
    for (int d = 0; d < v.ndim; ++d)
        if ((v.strides ? v.strides[d] : v.itemsize) % static_cast<Py_ssize_t>(alignof(double)))
            return false;
    return true;
}

} // namespace voduv::kernel

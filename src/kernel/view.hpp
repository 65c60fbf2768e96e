// A buffer view of an object, released when it goes away.
#pragma once

#include <Python.h>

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

} // namespace voduv::kernel

// Owned reference to a Python object.
//
// A Ref holds one strong reference and releases it when it goes away, so that every early
// return of a function body drops what it took. Raw PyObject* in this module always means a
// borrowed reference.
#pragma once

#include <Python.h>

#include <utility>

namespace voduv {

class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject *p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference to the held object, for APIs that steal.
    PyObject *new_ref() const noexcept { return Py_XNewRef(p_); }
    // Replaces the held object; the old one is released after the new one is in place.
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

} // namespace voduv

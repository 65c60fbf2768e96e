// Scratch memory of one call, freed when it goes away. PyMem_RawMalloc needs no interpreter
// lock, so the kernel's arithmetic may allocate without it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace voduv::kernel {

template <class T>
class Scratch {
public:
    explicit Scratch(std::ptrdiff_t n) noexcept
        : p_(n > 0 ? static_cast<T *>(PyMem_RawMalloc(sizeof(T) * std::size_t(n))) : nullptr),
          ok_(n <= 0 || p_ != nullptr) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { PyMem_RawFree(p_); }
    T *get() const noexcept { return p_; }
    // False when the allocation failed.
    explicit operator bool() const noexcept { return ok_; }

private:
    T *p_;
    bool ok_;
};

} // namespace voduv::kernel

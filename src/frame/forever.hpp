// Storage for a table that lives for the whole process and is never destroyed, as the module
// state (its references outlive no interpreter, and no destructor runs at exit).
#pragma once

namespace voduv {

template <class T>
union Forever {
    T value;
    constexpr Forever() : value() {}
    ~Forever() {}
};

} // namespace voduv

// The coefficients of savgol_filter's passes, remembered per key.
//
// Key: the window and the polynomial order with their exact types (an int, or the np.int64 that
// np.clip returns, for the window; an int for the order), the delta with its exact type (int or
// float) and value bits, and the result dtype. An entry is what one call of the tree's own
// savgol_coeffs(window, polyorder, deriv=0, delta=delta, xp=..., device='cpu') returned, the
// call savgol_filter makes for the same arguments: its bits are savgol_coeffs' by construction,
// and a new key costs that one call. The entry depends on savgol_coeffs and what it runs, which
// the fast path's guards keep unchanged (guards.hpp); the entries are forgotten whenever the
// tree has to be proven again with its bytecode hashes (a function event).
#pragma once

#include "frame/guards.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voduv::coefficients {

struct Key {
    std::int64_t window;
    std::int64_t polyorder;
    std::uint64_t delta_bits;
    std::uint8_t window_is_int64, delta_is_float, result_float32;
    bool operator==(const Key &) const = default;
};

// The coefficients for `key`, computed through `tree` on a miss (window, polyorder and delta
// are the objects savgol_filter would be given), or null when savgol_coeffs did not give a
// plain float64 array: then no exception is left set, unless savgol_coeffs was interrupted
// by an exception of another origin (fast_path::failed_quietly), which is left set. May run Python code on a miss: the
// tree's own savgol_coeffs, and nothing else.
// `ran_code` tells whether Python code ran (a miss).
const std::vector<double> *lookup(const Key &key, const guards::Tree &tree, PyObject *window,
                                  PyObject *polyorder, PyObject *delta, bool &ran_code);

// Forgets every entry.
void forget();

} // namespace voduv::coefficients

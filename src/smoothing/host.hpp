// What the module takes from its host package, tarvo._algos.voduv, when it loads:
//   np         NumPy: clip, isnan, full, nan; arrays with shape, size and sum()
//   signal     SciPy's signal module: savgol_filter(x, window, polyorder, delta=, mode=, axis=)
//   error      a module with the exception class VoduvError(errors=..., all_sels=...)
//   axis_init  axis_init(data, axis) -> (data as an array, normalised axis)
// Each is looked up in the module's globals at every use (remembered only while the globals do not
// change), so rebinding one takes effect at once.
#pragma once

#include "frame/state.hpp"

namespace voduv {

inline constexpr name::Id kHostNames[] = {name::np, name::signal, name::error, name::axis_init};

} // namespace voduv

// savitzky_golay() and moving_average(): one Smooth object per call, then its method.
#include "frame/construct.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"
#include "smoothing/bodies.hpp"

namespace voduv {
namespace {

// Smooth(data, window_size, times, edge_mode, axis).<method>(*method_args)
PyObject *smooth_with(const Site &site, int line, PyObject *const *constructor_args,
                      name::Id method, PyObject *const *method_args, std::size_t method_nargs) {
    Ref smooth_class = lookup_module_global(name::Smooth);
    if (!smooth_class) return site.fail(line);
    Ref result = call_method_of_new(smooth_class, constructor_args, 5, method, method_args,
                                    method_nargs);
    if (!result) return site.fail(line);
    return result.release();
}

} // namespace

// savitzky_golay(data, window_size=5, times=1, edge_mode='interp', polyorder=2, delta=1, axis=0)
PyObject *module_savitzky_golay(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.savitzky_golay"};
    PyObject *constructor_args[] = {args[0], args[1], args[2], args[3], args[6]};
    return smooth_with(site, 91, constructor_args, name::savitzky_golay, args + 4, 2);
}

// moving_average(data, window_size=5, times=1, edge_mode='interp', axis=0)
PyObject *module_moving_average(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.moving_average"};
    return smooth_with(site, 124, args, name::moving_average, nullptr, 0);
}

} // namespace voduv

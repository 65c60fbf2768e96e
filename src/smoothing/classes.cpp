// SmoothUtils and Smooth: validated smoothing parameters and the smoothing passes.
#include "frame/fast_path.hpp"
#include "frame/function.hpp"
#include "frame/ops.hpp"
#include "frame/traceback.hpp"
#include "smoothing/bodies.hpp"

namespace voduv {

// SmoothUtils.__init__(self, data, window_size, times=1, edge_mode='interp', axis=None)
PyObject *smooth_utils_init(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.SmoothUtils.__init__"};
    PyObject *self = args[0], *data = args[1], *window_size = args[2], *times = args[3],
             *edge_mode = args[4], *axis = args[5];
    const ModuleState &st = state();

    // self._data, self._axis = axis_init(data, axis)
    // (Each temporary is let go where the interpreter's evaluation stack lets go of it: the
    // callee once the call returns, arguments from the last, an attribute's owner once the
    // attribute is read, a stored value once it is stored.)
    Ref axis_init = lookup_module_global(name::axis_init);
    if (!axis_init) return site.fail(12);
    PyObject *init_args[] = {nullptr, data, axis};
    Ref normalised = call(axis_init.get(), init_args + 1, 2, nullptr, true);
    axis_init.reset();
    if (!normalised) return site.fail(12);
    Ref new_data, new_axis;
    if (unpack_pair(normalised.get(), new_data, new_axis) < 0) return site.fail(12);
    normalised.reset();
    if (set_attr(self, name::_data, new_data.get()) < 0) return site.fail(12);
    new_data.reset();
    if (set_attr(self, name::_axis, new_axis.get()) < 0) return site.fail(12);
    new_axis.reset();

    // max_window_size = self._data.shape[self._axis]
    Ref max_window_size;
    {
        Ref shape = attr_of_attr(self, name::_data, name::shape);
        if (!shape) return site.fail(14);
        Ref stored_axis = get_attr(self, name::_axis);
        if (!stored_axis) return site.fail(14);
        max_window_size = Ref::steal(PyObject_GetItem(shape.get(), stored_axis.get()));
        stored_axis.reset();
        shape.reset();
        if (!max_window_size) return site.fail(14);
    }

    // self._window_size = np.clip(window_size, 1, max_window_size)
    {
        // (at once where nothing a caller can observe can tell: fast_path.hpp)
        Ref clipped = fast_path::clip_window(window_size, max_window_size.get());
        if (!clipped) {
            Ref clip = global_attr(name::np, name::clip);
            if (!clip) return site.fail(15);
            PyObject *clip_args[] = {nullptr, window_size, st.int1.get(), max_window_size.get()};
            clipped = call(clip.get(), clip_args + 1, 3, nullptr, true);
            clip.reset();
            if (!clipped) return site.fail(15);
        }
        if (set_attr(self, name::_window_size, clipped.get()) < 0) return site.fail(15);
    }

    if (set_attr(self, name::_times, times) < 0) return site.fail(17);

    // if edge_mode in ['mirror', 'nearest', 'wrap', 'interp']: the list itself is only made
    // when VoduvError needs it; the test compares like list membership (element == edge_mode).
    static constexpr name::Id kModes[] = {name::mirror, name::nearest, name::wrap, name::interp};
    int known = contains_name(edge_mode, kModes, 4);
    if (known < 0) return site.fail(20);
    if (known) {
        if (set_attr(self, name::_edge_mode, edge_mode) < 0) return site.fail(23);
        Py_RETURN_NONE;
    }
    Ref modes = Ref::steal(PyList_New(4));
    if (!modes) return site.fail(19);
    for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(modes.get(), i, Py_NewRef(N(kModes[i])));

    // raise error.VoduvError(errors=edge_mode, all_sels=modes)
    Ref error_class = global_attr(name::error, name::VoduvError);
    if (!error_class) return site.fail(21);
    PyObject *error_args[] = {nullptr, edge_mode, modes.get()};
    Ref exception = call(error_class.get(), error_args + 1, 0, st.kwnames_error.get(), true);
    error_class.reset();
    if (!exception) return site.fail(21);
    raise_object(exception.get());
    return site.fail(21);
}

// Smooth.__init__(self, data, window_size, times=1, edge_mode='interp', axis=None)
PyObject *smooth_init(PyObject *function, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.Smooth.__init__"};
    // super().__init__(data, window_size, times, edge_mode, axis)
    // (The class is held for the step, as a frame holds its function and with it the cell: an
    // outside caller may let go of the function object while the step runs.)
    Ref cls = Ref::borrow(as_function(function)->class_cell);
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        return site.fail(28);
    }
    Ref result = call_super_method(cls.get(), args[0], name::__init__, args + 1, 5);
    if (!result) return site.fail(28);
    Py_RETURN_NONE;
}

// Smooth._smooth_base_(self, polyorder=2, delta=1)
PyObject *smooth_base(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.Smooth._smooth_base_"};
    PyObject *self = args[0], *polyorder = args[1], *delta = args[2];
    const ModuleState &st = state();

    // if np.isnan(self._data).sum() == self._data.size:
    // (at once where nothing a caller can observe can tell: fast_path.hpp)
    int all_nan = fast_path::all_nan(self);
    if (all_nan < 0) {
        Ref isnan = global_attr(name::np, name::isnan);
        if (!isnan) return site.fail(32);
        Ref data = get_attr(self, name::_data);
        if (!data) return site.fail(32);
        PyObject *isnan_args[] = {nullptr, data.get()};
        Ref mask = call(isnan.get(), isnan_args + 1, 1, nullptr, true);
        data.reset();
        isnan.reset();
        if (!mask) return site.fail(32);
        PyObject *sum_args[] = {mask.get()};
        Ref count = call_method(name::sum, sum_args, 1);
        mask.reset();
        if (!count) return site.fail(32);
        Ref size = attr_of_attr(self, name::_data, name::size);
        if (!size) return site.fail(32);
        all_nan = truth_of_equal(count, size);
        if (all_nan < 0) return site.fail(32);
    }
    if (all_nan) {
        // return np.full(self._data.shape, np.nan): `np` is read twice, before and after the
        // shape, as the line reads it.
        Ref full = global_attr(name::np, name::full);
        if (!full) return site.fail(33);
        Ref shape = attr_of_attr(self, name::_data, name::shape);
        if (!shape) return site.fail(33);
        Ref nan = global_attr(name::np, name::nan);
        if (!nan) return site.fail(33);
        PyObject *full_args[] = {nullptr, shape.get(), nan.get()};
        Ref filled = call(full.get(), full_args + 1, 2, nullptr, true);
        nan.reset();
        shape.reset();
        full.reset();
        if (!filled) return site.fail(33);
        return filled.release();
    }

    Ref sm_data = get_attr(self, name::_data);
    if (!sm_data) return site.fail(35);

    // for i in range(self._times):
    RangeLoop loop;
    {
        Ref times = get_attr(self, name::_times);
        if (!times) return site.fail(36);
        if (loop.start(times) < 0) return site.fail(36);
    }
    // (The whole loop in one step, where nothing a caller can observe can tell: fast_path.hpp.)
    if (const int done = fast_path::savgol_passes(self, polyorder, delta, loop.counted_rounds(),
                                                  sm_data)) {
        if (done < 0) return site.fail(37);
        loop.finish();
    }
    for (;;) {
        const int more = loop.next();
        if (more < 0) return site.fail(36);
        if (!more) break;
        // sm_data = signal.savgol_filter(sm_data, self._window_size, polyorder, delta=delta,
        //                                mode=self._edge_mode, axis=self._axis)
        Ref savgol_filter = global_attr(name::signal, name::savgol_filter);
        if (!savgol_filter) return site.fail(37);
        Ref window = get_attr(self, name::_window_size);
        if (!window) return site.fail(37);
        Ref mode = get_attr(self, name::_edge_mode);
        if (!mode) return site.fail(39);
        Ref axis = get_attr(self, name::_axis);
        if (!axis) return site.fail(39);
        PyObject *filter_args[] = {nullptr,   sm_data.get(), window.get(), polyorder,
                                   delta,     mode.get(),    axis.get()};
        Ref filtered = call(savgol_filter.get(), filter_args + 1, 3, st.kwnames_savgol.get(), true);
        axis.reset();
        mode.reset();
        window.reset();
        savgol_filter.reset();
        if (!filtered) return site.fail(37);
        sm_data = std::move(filtered);
    }
    return sm_data.release();
}

// Smooth.savitzky_golay(self, polyorder=2, delta=1): self._smooth_base_(polyorder, delta)
PyObject *smooth_savitzky_golay(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.Smooth.savitzky_golay"};
    PyObject *call_args[] = {args[0], args[1], args[2]};
    // Looked up by name on self, so a subclass that overrides _smooth_base_ is honoured.
    Ref sg_data = call_method(name::_smooth_base_, call_args, 3);
    if (!sg_data) return site.fail(44);
    return sg_data.release();
}

// Smooth.moving_average(self): self._smooth_base_(1, 1), an order-1 fit over each window
PyObject *smooth_moving_average(PyObject *, PyObject *const *args) {
    static constexpr Site site{"tarvo._algos.voduv.signal.Smooth.moving_average"};
    PyObject *order_and_delta = state().args_1_1.get();
    // The items are borrowed from the tuple held in the module state. At the centre of an odd
    // window a straight-line fit equals the mean: 1, 2, 6 gives 3. With 'interp' the edge points
    // come from the fitted line instead, here 0.5 and 5.5.
    PyObject *call_args[] = {args[0], PyTuple_GET_ITEM(order_and_delta, 0),
                             PyTuple_GET_ITEM(order_and_delta, 1)};
    Ref ma_data = call_method(name::_smooth_base_, call_args, 3);
    if (!ma_data) return site.fail(50);
    return ma_data.release();
}

} // namespace voduv

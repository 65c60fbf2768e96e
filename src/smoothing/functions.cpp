// The table of the module's seven functions and its two classes.
#include "frame/binding.hpp"
#include "frame/code.hpp"
#include "smoothing/bodies.hpp"

namespace voduv {
namespace {

using namespace name;

// The table below stores addresses of members of this state, such as &S.int1, not the objects
// themselves, so it can be set up without those objects existing yet.
ModuleState &S = g_state.s;

// The code flags of an ordinary Python function: fast locals and a new local namespace for each
// call.
constexpr int kOptimizedNewLocals = CO_OPTIMIZED | CO_NEWLOCALS;

// Classes, in the order of the module body.
enum ClassIndex { kSmoothUtils, kSmooth };

constexpr const char kSavitzkyGolayDoc[] =
    "\n    Data smoothing based on Savitzky-Golay method.\n\n    Parameters\n    ----------\n"
    "    data: array.\n        Data that needs smoothing.\n        \n    **Optional\n"
    "    ----------\n    window_size = int. Default 5. \n"
    "        Smoothing window size. Must be a positive odd number.\n\n"
    "    times = int. Default 1. \n        Smoothing times.\n\n"
    "    edge_mode = str. Default 'interp'.\n"
    "        Edge data processing methods. Supported methods include: \n\n"
    "        'nearest', 'mirror', 'interp', 'wrap'.\n\n"
    "    polyorder = int. Default 2. \n        Smoothing polynomial order. \n\n"
    "    delta = float. Default 1. \n"
    "        The sample spacing at which the filter will be applied.            \n\n"
    "    axis = int. Default 0. \n        The axis to use for data smoothing.\n        \n"
    "    Returns\n    ----------\n    Type: array.\n    \n    ";

// Unlike the text above, this one has no polyorder or delta, because Smooth.moving_average fixes
// both at 1.
constexpr const char kMovingAverageDoc[] =
    "\n    Data smoothing based on moving average method.\n\n    Parameters\n    ----------\n"
    "    data: array.\n        Data that needs smoothing.\n        \n    **Optional\n"
    "    ----------\n    window_size = int. Default 5. \n"
    "        Smoothing window size. Must be a positive odd number.\n\n"
    "    times = int. Default 1. \n        Smoothing times.\n\n"
    "    edge_mode = str. Default 'interp'.\n"
    "        Edge data processing methods. Supported methods include: \n\n"
    "        'nearest', 'mirror', 'interp', 'wrap'.\n\n"
    "    axis = int. Default 0. \n        The axis to use for data smoothing. \n        \n"
    "    Returns\n    ----------\n    Type: array.\n    \n    ";

// Location tables: (line, code units) per statement of each function.
constexpr LineTable kLinesUtilsInit = make_line_table(
    10, {{10, 4}, {12, 8}, {14, 7}, {15, 8}, {17, 3}, {19, 6}, {20, 4}, {21, 8}, {23, 3}});
// The first argument repeats the line of the first entry. Each line a body passes to site.fail()
// has an entry in its table, here 28 for smooth_init, so a changed line number must be changed in
// both places.
constexpr LineTable kLinesSmoothInit = make_line_table(27, {{27, 4}, {28, 9}});
constexpr LineTable kLinesSmoothBase = make_line_table(
    30, {{30, 3}, {32, 12}, {33, 9}, {35, 3}, {36, 6}, {37, 8}, {38, 2}, {39, 6}, {40, 2}});
constexpr LineTable kLinesSavitzkyGolayMethod = make_line_table(42, {{42, 3}, {44, 6}, {46, 2}});
constexpr LineTable kLinesMovingAverageMethod = make_line_table(48, {{48, 1}, {50, 6}, {52, 2}});
constexpr LineTable kLinesSavitzkyGolay = make_line_table(54, {{54, 7}, {91, 12}});
constexpr LineTable kLinesMovingAverage = make_line_table(93, {{93, 5}, {124, 10}});

// Parameters come first, then the other locals. Both constructors share this list:
// SmoothUtils.__init__ declares 8 locals and uses it all, Smooth.__init__ declares 6 and so covers
// only the parameters.
constexpr Id kLocalsInit[] = {self, data, window_size, times, edge_mode, axis, max_window_size, modes};
// These are the names of the Python body, not of the C++ one: i is listed although smooth_base
// keeps its count inside RangeLoop. The length, 5, must agree with the nlocals given to
// descriptor().
constexpr Id kLocalsSmoothBase[] = {self, polyorder, delta, sm_data, i};
constexpr Id kLocalsSavitzkyGolayMethod[] = {self, polyorder, delta, sg_data};
constexpr Id kLocalsMovingAverageMethod[] = {self, ma_data};
constexpr Id kLocalsSavitzkyGolay[] = {data, window_size, times, edge_mode, polyorder, delta, axis};
constexpr Id kLocalsMovingAverage[] = {data, window_size, times, edge_mode, axis};

// Index selects a separate instantiation of bound_entry for each function. The rows of kFunctions
// use 0 to 6 in table order, so inserting or moving a row means renumbering.
template <int Index>
constexpr PyMethodDef method_def(const char *name, const char *doc) {
    // A METH_FASTCALL | METH_KEYWORDS function has a different signature from PyCFunction. The
    // flags tell the interpreter which one to call it with, and the step through void (*)(void) is
    // the customary way to cast without a function-type warning.
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bound_entry<Index>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// nlocals includes the parameters: _smooth_base_ passes 3 and 5, for self, polyorder and delta
// plus sm_data and i.
constexpr std::uint64_t descriptor(unsigned argcount, unsigned nlocals, unsigned first_line,
                                   const LineTable &table) {
    return code_descriptor(argcount, 0, 0, nlocals, kOptimizedNewLocals, first_line, table.size);
}

} // namespace

// Rows follow ClassIndex, which the function table uses to name an owner. Smooth has SmoothUtils
// as its base, so the base stands first.
const ClassSpec kClasses[] = {
    {SmoothUtils, kNoName, kNoName, 8},
    {Smooth, SmoothUtils, smooth_doc, 25},
};
const int kClassCount = sizeof kClasses / sizeof kClasses[0];

// The attributes smooth_utils_init sets on self, in the order it sets them.
const name::Id kInstanceAttributes[5] = {_data, _axis, _window_size, _times, _edge_mode};

// In the parameter group, the names are followed by the number of required parameters, the total,
// and one default per parameter, null where it is required. Module-level savitzky_golay has 1 and
// 7: only data must be given, and window_size falls back to S.int5. The body receives its
// arguments in this same order, so reordering the names means changing the args indices there too.
// The defaults are given again as a group in the S.defaults_ member, null for the moving_average
// method, which has none. The final flag is true only for Smooth.__init__, the one body that reads
// class_cell.
FunctionSpec kFunctions[kFunctionCount] = {
    {method_def<0>("__init__", "初始化 平滑参数"),
     qn_SmoothUtils_init, "tarvo._algos.voduv.signal.SmoothUtils.__init__", 10,
     {{self, data, window_size, times, edge_mode, axis}, 3, 6,
      {nullptr, nullptr, nullptr, &S.int1, &S.names[interp], &S.none}},
     smooth_utils_init,
     {descriptor(6, 8, 10, kLinesUtilsInit), __init__, kLocalsInit, kLinesUtilsInit.bytes},
     &S.defaults_init, kSmoothUtils, __init__, false},
    {method_def<1>("__init__", nullptr),
     qn_Smooth_init, "tarvo._algos.voduv.signal.Smooth.__init__", 27,
     {{self, data, window_size, times, edge_mode, axis}, 3, 6,
      {nullptr, nullptr, nullptr, &S.int1, &S.names[interp], &S.none}},
     smooth_init,
     {descriptor(6, 6, 27, kLinesSmoothInit), __init__, kLocalsInit, kLinesSmoothInit.bytes},
     &S.defaults_init, kSmooth, __init__, true},
    {method_def<2>("_smooth_base_", "基础平滑"),
     qn_Smooth_smooth_base, "tarvo._algos.voduv.signal.Smooth._smooth_base_", 30,
     {{self, polyorder, delta}, 1, 3, {nullptr, &S.int2, &S.int1}},
     smooth_base,
     {descriptor(3, 5, 30, kLinesSmoothBase), _smooth_base_, kLocalsSmoothBase,
      kLinesSmoothBase.bytes},
     &S.defaults_2_1, kSmooth, _smooth_base_, false},
    {method_def<3>("savitzky_golay", "【Savitzky-Golay】。利用 SavitzkyGolay 方法对数据进行平滑。"),
     qn_Smooth_savitzky_golay, "tarvo._algos.voduv.signal.Smooth.savitzky_golay", 42,
     {{self, polyorder, delta}, 1, 3, {nullptr, &S.int2, &S.int1}},
     smooth_savitzky_golay,
     {descriptor(3, 4, 42, kLinesSavitzkyGolayMethod), savitzky_golay, kLocalsSavitzkyGolayMethod,
      kLinesSavitzkyGolayMethod.bytes},
     &S.defaults_2_1, kSmooth, savitzky_golay, false},
    {method_def<4>("moving_average", "【滑动平均】平滑。"),
     qn_Smooth_moving_average, "tarvo._algos.voduv.signal.Smooth.moving_average", 48,
     {{self}, 1, 1, {nullptr}},
     smooth_moving_average,
     {descriptor(1, 2, 48, kLinesMovingAverageMethod), moving_average, kLocalsMovingAverageMethod,
      kLinesMovingAverageMethod.bytes},
     nullptr, kSmooth, moving_average, false},
    {method_def<5>("savitzky_golay", kSavitzkyGolayDoc),
     savitzky_golay, "tarvo._algos.voduv.signal.savitzky_golay", 54,
     {{data, window_size, times, edge_mode, polyorder, delta, axis}, 1, 7,
      {nullptr, &S.int5, &S.int1, &S.names[interp], &S.int2, &S.int1, &S.int0}},
     module_savitzky_golay,
     {descriptor(7, 7, 54, kLinesSavitzkyGolay), savitzky_golay, kLocalsSavitzkyGolay,
      kLinesSavitzkyGolay.bytes},
     &S.defaults_savgol, kModuleLevel, savitzky_golay, false},
    {method_def<6>("moving_average", kMovingAverageDoc),
     moving_average, "tarvo._algos.voduv.signal.moving_average", 93,
     {{data, window_size, times, edge_mode, axis}, 1, 5,
      {nullptr, &S.int5, &S.int1, &S.names[interp], &S.int0}},
     module_moving_average,
     {descriptor(5, 5, 93, kLinesMovingAverage), moving_average, kLocalsMovingAverage,
      kLinesMovingAverage.bytes},
     &S.defaults_moving, kModuleLevel, moving_average, false},
};

} // namespace voduv

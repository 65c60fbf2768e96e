// The process-wide module state: everything that calls need repeatedly, made once by exec.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

namespace voduv {

namespace name {
enum Id : int {
#define NAME(id, text, kind) id,
#include "frame/names.def"
#undef NAME
    kCount
};
} // namespace name

// A row of the interned name table: zero-terminated UTF-8 text, its length including the
// terminator, and a flag word.
struct NameRow {
    const char *text;
    std::uint16_t length;
    std::uint32_t flags;
};
inline constexpr std::uint32_t kRowEncodingMask = 0x1f; // bits 0-4: encoding index, 0 is UTF-8
inline constexpr std::uint32_t kRowIsText = 1u << 5;    // clear: a bytes object
inline constexpr std::uint32_t kRowInterned = 1u << 6;
extern const NameRow kNameRows[];

// The seven function objects of the module, in the order exec creates them.
inline constexpr int kFunctionCount = 7;

struct ModuleState {
    Ref module;
    Ref module_dict;
    Ref builtins;
    std::int64_t owner_interpreter = -1;
    Ref empty_tuple, empty_bytes, empty_text;
    Ref function_metatype;
    Ref function_type;
    Ref names[name::kCount];
    Ref int0, int1, int2, int5;
    Ref none; // None, so that the binding tables can point at every default alike
    // (1, 1): the arguments with which moving_average calls _smooth_base_.
    Ref args_1_1;
    // Defaults tuples of the functions.
    Ref defaults_init;     // (1, "interp", None)
    Ref defaults_2_1;      // (2, 1)
    Ref defaults_savgol;   // (5, 1, "interp", 2, 1, 0)
    Ref defaults_moving;   // (5, 1, "interp", 0)
    // Keyword names of the calls that pass keywords: savgol_filter and VoduvError.
    Ref kwnames_savgol;    // ("delta", "mode", "axis")
    Ref kwnames_error;     // ("errors", "all_sels")
    Ref code[kFunctionCount];
    Ref builtin_super, builtin_range;
};

// The state lives until the process ends: it is never destroyed, not even at exit, when the
// interpreter that owns its objects is already gone.
union StateHolder {
    ModuleState s;
    constexpr StateHolder() : s() {}
    ~StateHolder() {}
};
extern constinit StateHolder g_state;

inline ModuleState &state() noexcept { return g_state.s; }
inline PyObject *N(name::Id id) noexcept { return g_state.s.names[id].get(); }

// Exec steps 5-7: the empty constants, the interned names and the integers. -1 on failure.
int create_base_constants();
// Exec step 12: the constant tuples. -1 on failure.
int create_constant_tuples();

} // namespace voduv

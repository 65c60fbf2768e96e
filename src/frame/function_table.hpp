// The shape of the module's table of functions and classes: one row per function drives its
// method definition, argument binding, traceback entries, code object and place in the module.
#pragma once

#include "frame/state.hpp"

#include <cstdint>

namespace voduv {

inline constexpr int kMaxParams = 7;
inline constexpr int kModuleLevel = -1; // owner of a function bound in the module dictionary
inline constexpr name::Id kNoName = name::kCount;

// The body of a function: the function object and one bound value per parameter.
using Body = PyObject *(*)(PyObject *function, PyObject *const *bound);

struct ParamTable {
    name::Id names[kMaxParams];
    int min; // leading parameters that must be bound
    int max; // number of parameters
    // The default of each optional parameter (positions min .. max-1): a field of the state.
    const Ref *defaults[kMaxParams];
};

struct CodeSpec {
    std::uint64_t descriptor; // see code.hpp
    name::Id co_name;
    const name::Id *local_names;
    const unsigned char *line_table;
};

struct FunctionSpec {
    PyMethodDef def;      // name (the short name in messages), entry, flags, doc
    name::Id qualname;    // "Smooth.savitzky_golay"
    const char *dotted;   // "tarvo._algos.voduv.signal.Smooth.savitzky_golay"
    int line;             // definition line: binding failures and creation at exec
    ParamTable params;
    Body body;
    CodeSpec code;
    const Ref *defaults;  // the tuple stored as __defaults__, or null
    int owner;            // index into kClasses, or kModuleLevel
    name::Id attribute;   // the name it is bound under
    bool class_cell;      // receives its class in the class cell (zero-argument super())
};

struct ClassSpec {
    name::Id name;     // also the qualified name
    name::Id base;     // a module global holding the one base, or kNoName for none
    name::Id doc;      // or kNoName
    int line;
};

extern FunctionSpec kFunctions[kFunctionCount];
// The attributes that the module's __init__ bodies store on instances.
extern const name::Id kInstanceAttributes[5];
extern const ClassSpec kClasses[];
extern const int kClassCount;

} // namespace voduv

// Code objects that describe the module's functions to introspection (never executed).
#pragma once

#include "frame/function_table.hpp"

#include <cstdint>
#include <initializer_list>

namespace voduv {

// The descriptor word of a code object:
//   bits 0-2 argument count, 3 positional-only count, 4 keyword-only count,
//   5-8 number of local names, 9-18 code flags, 19-25 first line, 32-43 line-table length.
constexpr std::uint64_t code_descriptor(unsigned argcount, unsigned posonly, unsigned kwonly,
                                        unsigned nlocals, unsigned flags, unsigned first_line,
                                        unsigned table_length) {
    if (argcount > 7 || posonly > 1 || kwonly > 1 || nlocals > 15 || flags > 0x3ff ||
        first_line > 127 || table_length > 4095)
        throw "code descriptor field out of range"; // rejected at compile time
    return std::uint64_t{argcount} | std::uint64_t{posonly} << 3 | std::uint64_t{kwonly} << 4 |
           std::uint64_t{nlocals} << 5 | std::uint64_t{flags} << 9 |
           std::uint64_t{first_line} << 19 | std::uint64_t{table_length} << 32;
}

struct DecodedDescriptor {
    int argcount, posonly, kwonly, nlocals, flags, first_line, table_length;
};

constexpr DecodedDescriptor decode_descriptor(std::uint64_t d) {
    return {static_cast<int>(d & 0x7),         static_cast<int>(d >> 3 & 0x1),
            static_cast<int>(d >> 4 & 0x1),    static_cast<int>(d >> 5 & 0xf),
            static_cast<int>(d >> 9 & 0x3ff),  static_cast<int>(d >> 19 & 0x7f),
            static_cast<int>(d >> 32 & 0xfff)};
}

// A location table in the interpreter's format, one entry per code unit, built at compile time
// from runs of (line, number of code units).
struct LineRun {
    int line;
    int units;
};

struct LineTable {
    unsigned char bytes[512] = {};
    unsigned size = 0;
    constexpr void put(unsigned value) { bytes[size++] = static_cast<unsigned char>(value); }
    constexpr void put_varint(unsigned value) {
        while (value >= 64) {
            put(64 | (value & 63));
            value >>= 6;
        }
        put(value);
    }
};

inline constexpr int kColumnStart = 4, kColumnEnd = 60;

constexpr LineTable make_line_table(int first_line, std::initializer_list<LineRun> runs) {
    LineTable table;
    int previous = first_line;
    for (LineRun run : runs)
        for (int unit = 0; unit < run.units; ++unit) {
            int delta = run.line - previous;
            if (delta >= 0 && delta <= 2) { // one-line form: codes 10-12, then the two columns
                table.put(0x80 | (10 + delta) << 3);
                table.put(kColumnStart);
                table.put(kColumnEnd);
            } else { // long form: line delta, end-line delta, columns + 1
                table.put(0x80 | 14 << 3);
                table.put_varint(delta < 0 ? static_cast<unsigned>(-delta) << 1 | 1
                                           : static_cast<unsigned>(delta) << 1);
                table.put_varint(0);
                table.put_varint(kColumnStart + 1);
                table.put_varint(kColumnEnd + 1);
            }
            previous = run.line;
        }
    return table;
}

// A new code object from its descriptor, local names, file name, name and location table.
Ref new_code_object(std::uint64_t descriptor, const name::Id *local_names, PyObject *file_name,
                    PyObject *code_name, const unsigned char *line_table);

// Exec: the seven code objects into the module state. -1 on failure.
int create_code_objects();

} // namespace voduv

#include "frame/binding.hpp"

#include "frame/traceback.hpp"

#include <cstring>
#include <type_traits>

namespace voduv {

static_assert(std::is_standard_layout_v<FunctionSpec> && offsetof(FunctionSpec, def) == 0,
              "a function object's method definition leads to its row of the table");

constinit PyObject *const *g_method_call_args = nullptr;

namespace {

// An outside caller's argument values, copied with a reference of our own to each, released
// (in order, as a frame clears its locals) when the call is over.
class HeldArguments {
public:
    HeldArguments(PyObject *const *args, Py_ssize_t count) : count_(count) {
        if (count > kInline) [[unlikely]] {
            values_ = PyMem_New(PyObject *, static_cast<std::size_t>(count));
            if (!values_) {
                count_ = 0;
                PyErr_NoMemory();
                return;
            }
        }
        for (Py_ssize_t i = 0; i < count; ++i) values_[i] = Py_NewRef(args[i]);
    }
    HeldArguments(const HeldArguments &) = delete;
    HeldArguments &operator=(const HeldArguments &) = delete;
    ~HeldArguments() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(values_[i]);
        if (values_ != inline_) [[unlikely]] PyMem_Free(values_);
    }
    // Null after a failed allocation (MemoryError set).
    PyObject *const *values() const { return values_; }

private:
    // Every argument list that can bind fits: at most one value per parameter.
    static constexpr Py_ssize_t kInline = kMaxParams;
    PyObject *inline_[kInline];
    PyObject **values_ = inline_;
    Py_ssize_t count_;
};

// Raises the TypeError for a wrong number of positionals. With min 1 and max 3, four given reads
// "at most 3 positional arguments (4 given)" and none given reads "at least 1 positional argument
// (0 given)"; with min equal to max it reads "exactly" either way.
void positional_count_error(const FunctionSpec &spec, bool too_few, Py_ssize_t given) {
    const ParamTable &p = spec.params;
    const char *word = p.min == p.max ? "exactly" : too_few ? "at least" : "at most";
    Py_ssize_t expected = p.min == p.max || !too_few ? p.max : p.min;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.def.ml_name, word, expected, expected == 1 ? "" : "s", given);
}

// Exact str against a parameter name: cached hash, length, width, then the characters.
bool same_text(PyObject *keyword, Py_hash_t keyword_hash, PyObject *param) {
    // The parameter's hash is read straight from the object, so a name whose hash had not been
    // computed yet (-1) would match nothing.
    if (_PyASCIIObject_CAST(param)->hash != keyword_hash) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(keyword);
    if (PyUnicode_GET_LENGTH(param) != length) return false;
    int kind = PyUnicode_KIND(keyword);
    // A str is stored in the narrowest width that fits its characters, so equal texts have equal
    // kinds, and the byte comparison below needs equal widths.
    if (PyUnicode_KIND(param) != kind) return false;
    return std::memcmp(PyUnicode_DATA(keyword), PyUnicode_DATA(param),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Position of the parameter that `keyword` names within [from, to): -1 none, -2 error.
int find_exact(PyObject *keyword, Py_hash_t hash, const name::Id *params, int from, int to) {
    for (int i = from; i < to; ++i)
        if (same_text(keyword, hash, N(params[i]))) return i;
    return -1;
}

// For str subclasses, whose __eq__ may run Python code and raise: -2 reports that exception, -1
// means no parameter matched.
int find_by_equality(PyObject *keyword, const name::Id *params, int from, int to) {
    for (int i = from; i < to; ++i) {
        int equal = PyObject_RichCompareBool(N(params[i]), keyword, Py_EQ);
        if (equal < 0) return -2;
        if (equal) return i;
    }
    return -1;
}

} // namespace

// Returns 0, or -1 with an exception set. Slots nargs .. count-1 must be null on entry; parameters
// left unnamed stay null for the caller to fill. Values are stored borrowed.
int bind_keyword_arguments(PyObject *kwnames, PyObject *const *kwvalues, const name::Id *params,
                           int count, PyObject **slots, Py_ssize_t nargs, const char *short_name) {
    const int first_free = static_cast<int>(nargs);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        int at = -1;
        // Identity first: keywords written in source are normally interned, so this usually
        // succeeds without comparing text.
        for (int i = first_free; i < count; ++i)
            if (N(params[i]) == keyword) {
                at = i;
                break;
            }
        if (at < 0) {
            bool duplicate = false;
            if (PyUnicode_CheckExact(keyword)) {
                Py_hash_t hash = PyObject_Hash(keyword);
                at = find_exact(keyword, hash, params, first_free, count);
                // The parameters already given by position are searched only to choose the error
                // text: for (a, b) with nargs 1, a="x" is "multiple values", z="x" is
                // "unexpected".
                if (at < 0) duplicate = find_exact(keyword, hash, params, 0, first_free) >= 0;
            } else if (PyUnicode_Check(keyword)) {
                at = find_by_equality(keyword, params, first_free, count);
                if (at == -2) return -1;
                if (at < 0) {
                    int before = find_by_equality(keyword, params, 0, first_free);
                    if (before == -2) return -1;
                    duplicate = before >= 0;
                }
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", short_name);
                return -1;
            }
            if (at < 0) {
                PyErr_Format(PyExc_TypeError,
                             duplicate ? "%s() got multiple values for keyword argument '%U'"
                                       : "%s() got an unexpected keyword argument '%U'",
                             short_name, keyword);
                return -1;
            }
        }
        if (slots[at]) { // the same parameter named twice in one keyword tuple
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         short_name, keyword);
            return -1;
        }
        slots[at] = kwvalues[k];
    }
    return 0;
}

// The bound values are borrowed: the array's holder keeps its values for the whole call, the
// module's constant defaults live for the process, and no body stores into its slots.
PyObject *bind_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) {
    const ParamTable &p = spec.params;
    PyObject *slots[kMaxParams];

    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        // Checked before the copy below, which would otherwise write past the parameters' slots.
        if (nargs > p.max) {
            positional_count_error(spec, false, nargs);
            goto failed;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (int i = static_cast<int>(nargs); i < p.max; ++i) slots[i] = nullptr;
        // Keywords that are the interned names of free parameters, each once, bind directly;
        // anything else goes through the full matching with its error texts.
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        Py_ssize_t k = 0;
        for (; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            // Starting after the positionals makes a keyword for an already given parameter run to
            // p.max and take the slower path, which raises the error.
            int at = static_cast<int>(nargs);
            while (at < p.max && N(p.names[at]) != keyword) ++at;
            if (at == p.max || slots[at]) break;
            // Keyword values follow the positionals in `args`: for f(1, c=3), nargs is 1 and the
            // value of c is args[1 + 0].
            slots[at] = args[nargs + k];
        }
        if (k < nkw) {
            // Undo the partial direct binding: a filled slot would be reported as a parameter
            // named twice.
            for (int i = static_cast<int>(nargs); i < p.max; ++i) slots[i] = nullptr;
            if (bind_keyword_arguments(kwnames, args + nargs, p.names, p.max, slots, nargs,
                                       spec.def.ml_name) < 0)
                goto failed;
        }
        for (int i = static_cast<int>(nargs); i < p.max; ++i) {
            if (slots[i]) continue;
            if (i < p.min) {
                // The count reported is the index of the first gap, not nargs: with min 2, f(b=1)
                // reports 0 given.
                positional_count_error(spec, true, i);
                goto failed;
            }
            slots[i] = p.defaults[i]->get();
        }
        return spec.body(function, slots);
    }
    // Also reached with an empty keyword tuple; the caller's array already has the bound layout,
    // so nothing is copied.
    if (nargs == p.max) return spec.body(function, args);
    if (nargs < p.min || nargs > p.max) {
        positional_count_error(spec, nargs < p.min, nargs);
        goto failed;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // Here p.min <= nargs < p.max, so each parameter from p.min on needs an entry in `defaults`.
    for (int i = static_cast<int>(nargs); i < p.max; ++i) slots[i] = p.defaults[i]->get();
    return spec.body(function, slots);

// Only binding errors come here; an exception raised by the body is returned directly, without
// this entry.
failed:
    add_traceback_entry(spec.dotted, spec.line, kFileName);
    return nullptr;
}

PyObject *bind_held_and_call(const FunctionSpec &spec, PyObject *function, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames) {
    // Taken before anything else: a keyword name's __eq__ runs Python code during binding.
    const Py_ssize_t count = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    HeldArguments held(args, count);
    if (!held.values()) {
        add_traceback_entry(spec.dotted, spec.line, kFileName);
        return nullptr;
    }
    // Every parameter given by position: the bound values are the arguments as they stand.
    if (!kwnames && nargs == spec.params.max) return spec.body(function, held.values());
    return bind_and_call(spec, function, held.values(), nargs, kwnames);
}

} // namespace voduv

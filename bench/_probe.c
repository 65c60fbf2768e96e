/* Measurement helpers for the benchmarks, built by bench/probe.py.
 *
 *   on_valgrind()            true when the process runs under valgrind
 *   callgrind_start/stop()   switch callgrind's instrumentation on and off (run valgrind with
 *                            --instr-atstart=no so that interpreter start-up is not counted)
 *   count_start/stop()       count the objects created in between (a reference tracer sees
 *                            every new object, those taken from free lists included);
 *                            count_stop(True) gives {type name: count} instead
 *   call_sequence(n, steps)  call each (callable, args, kwnames) of `steps` in order, n times,
 *                            from C, dropping the results: the cost of the callees alone
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
/* Set only when the valgrind header is found; otherwise the module still builds, on_valgrind()
   answers False and the callgrind switches do nothing. */
#define PROBE_HAVE_VALGRIND 1
#endif
#endif

/* 1 << 20 is 1,048,576 entries. Objects past that are still counted in `created` but their types
   are not recorded, so the per-type counts can add up to less than the plain count. */
#define PROBE_MAX_RECORDED (1 << 20)

static Py_ssize_t created;
/* Borrowed type pointers in a fixed array: recording takes no references and allocates nothing, so
   the tracer creates no objects of its own. */
static PyTypeObject *recorded[PROBE_MAX_RECORDED];
static int counting;
/* The tracer that was installed before count_start(), with its data: count_created() forwards to
   it and count_stop() puts it back. */
static PyRefTracer previous_tracer;
static void *previous_data;

/* The tracer callback. Destruction events arrive here too and are not counted, but both kinds go
   on to the earlier tracer, whose result is returned. */
static int
count_created(PyObject *op, PyRefTracerEvent event, void *data)
{
    (void)data;
    if (event == PyRefTracer_CREATE) {
        if (created < PROBE_MAX_RECORDED)
            recorded[created] = Py_TYPE(op);
        ++created;
    }
    return previous_tracer ? previous_tracer(op, event, previous_data) : 0;
}

static PyObject *
on_valgrind(PyObject *module, PyObject *unused)
{
#ifdef PROBE_HAVE_VALGRIND
    return PyBool_FromLong(RUNNING_ON_VALGRIND != 0);
#else
    Py_RETURN_FALSE;
#endif
}

static PyObject *
callgrind_start(PyObject *module, PyObject *unused)
{
#ifdef PROBE_HAVE_VALGRIND
    CALLGRIND_START_INSTRUMENTATION;
#endif
    Py_RETURN_NONE;
}

static PyObject *
callgrind_stop(PyObject *module, PyObject *unused)
{
#ifdef PROBE_HAVE_VALGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
    Py_RETURN_NONE;
}

static PyObject *
count_start(PyObject *module, PyObject *unused)
{
    /* A second start would fetch count_created itself as the previous tracer, and it would then
       call itself without end. */
    if (counting) {
        PyErr_SetString(PyExc_RuntimeError, "already counting");
        return NULL;
    }
    previous_tracer = PyRefTracer_GetTracer(&previous_data);
    if (PyRefTracer_SetTracer(count_created, NULL) < 0)
        return NULL;
    counting = 1;
    /* Zeroed after the tracer is in place, so whatever it saw while being installed is left out. */
    created = 0;
    Py_RETURN_NONE;
}

static PyObject *
count_stop(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    int by_type = nargs > 0 && PyObject_IsTrue(args[0]) == 1;
    if (!counting) {
        PyErr_SetString(PyExc_RuntimeError, "not counting");
        return NULL;
    }
    /* Taken before the tracer is swapped back; the result objects built below are created after
       the swap and so are not counted. */
    Py_ssize_t n = created;
    counting = 0;
    if (PyRefTracer_SetTracer(previous_tracer, previous_data) < 0)
        return NULL;
    if (!by_type)
        return PyLong_FromSsize_t(n);
    /* The types of objects made while counting are still alive: the loops measured here only
     * create instances of long-lived classes. */
    PyObject *counts = PyDict_New();
    if (!counts)
        return NULL;
    for (Py_ssize_t i = 0; i < n && i < PROBE_MAX_RECORDED; ++i) {
        /* A new reference, released on each path below. Types that share a fully qualified name
           share one count. */
        PyObject *name = PyType_GetFullyQualifiedName(recorded[i]);
        if (!name)
            goto fail;
        PyObject *old = NULL;
        if (PyDict_GetItemRef(counts, name, &old) < 0) {
            Py_DECREF(name);
            goto fail;
        }
        /* The first object of a type stores 1, the next reads that 1 and stores 2, and so on. */
        long value = old ? PyLong_AsLong(old) + 1 : 1;
        Py_XDECREF(old);
        PyObject *number = PyLong_FromLong(value);
        /* A failed number becomes rc = -1, so one check after the releases covers both failures. */
        int rc = number ? PyDict_SetItem(counts, name, number) : -1;
        Py_XDECREF(number);
        Py_DECREF(name);
        if (rc < 0)
            goto fail;
    }
    return counts;
fail:
    Py_DECREF(counts);
    return NULL;
}

static PyObject *
call_sequence(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "call_sequence(n, steps: tuple)");
        return NULL;
    }
    Py_ssize_t n = PyLong_AsSsize_t(args[0]);
    /* -1 is also a valid integer, so only a pending exception marks failure; a real -1 makes the
       loop below run zero times. */
    if (n == -1 && PyErr_Occurred())
        return NULL;
    PyObject *steps = args[1];
    Py_ssize_t count = PyTuple_GET_SIZE(steps);
    /* All steps are checked before the first call, so the measured loop carries no type checks and
       a malformed step means nothing is called. */
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *step = PyTuple_GET_ITEM(steps, i);
        if (!PyTuple_Check(step) || PyTuple_GET_SIZE(step) != 3 ||
            !PyTuple_Check(PyTuple_GET_ITEM(step, 1)) ||
            (PyTuple_GET_ITEM(step, 2) != Py_None && !PyTuple_Check(PyTuple_GET_ITEM(step, 2)))) {
            PyErr_SetString(PyExc_TypeError, "each step is (callable, args: tuple, kwnames: tuple or None)");
            return NULL;
        }
    }
    for (Py_ssize_t round = 0; round < n; ++round) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *step = PyTuple_GET_ITEM(steps, i);
            PyObject *callable = PyTuple_GET_ITEM(step, 0);
            PyObject *call_args = PyTuple_GET_ITEM(step, 1);
            PyObject *kwnames = PyTuple_GET_ITEM(step, 2);
            Py_ssize_t total = PyTuple_GET_SIZE(call_args);
            if (kwnames == Py_None)
                kwnames = NULL;
            /* Keyword values sit at the end of `args`, and the vector call wants the number of
               positionals alone: args (1, 2, 3) with kwnames ("c",) gives 3 - 1 = 2. */
            Py_ssize_t positional = total - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
            PyObject *result = PyObject_Vectorcall(callable, &PyTuple_GET_ITEM(call_args, 0),
                                                   (size_t)positional, kwnames);
            /* The first exception ends the whole run and reaches the caller. */
            if (!result)
                return NULL;
            Py_DECREF(result);
        }
    }
    Py_RETURN_NONE;
}

/* The METH_FASTCALL functions take other parameters than PyCFunction, hence their casts through a
   generic function pointer. */
static PyMethodDef probe_methods[] = {
    {"on_valgrind", on_valgrind, METH_NOARGS, NULL},
    {"callgrind_start", callgrind_start, METH_NOARGS, NULL},
    {"callgrind_stop", callgrind_stop, METH_NOARGS, NULL},
    {"count_start", count_start, METH_NOARGS, NULL},
    {"count_stop", (PyCFunction)(void (*)(void))count_stop, METH_FASTCALL, NULL},
    {"call_sequence", (PyCFunction)(void (*)(void))call_sequence, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_probe", NULL, 0, probe_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__probe(void)
{
    return PyModuleDef_Init(&probe_module);
}

// Interop helpers shared by every quorvel extension module.
//
// - QV_MODULE: a module entry point that lets the body's own Python error escape
//   unchanged (pybind11's own macro wraps it in ImportError).
// - call-time look-up of module globals, so callers and tests that rebind a
//   module name are obeyed;
// - "catch every Exception" with re-throw of BaseException-only errors;
// - plain Python classes built with type(name, (object,), ns);
// - safe replacement of files the package writes over.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

namespace detail {
// Runs a module body inside the module's exec slot. Returns 0, or -1 with the
// original Python error set.
int run_module_body(PyObject *module, void (*body)(py::module_ &));
}  // namespace detail

// ---------------------------------------------------------------- globals

// sys.modules[module].<name>, read at every call.
py::object mod_global(const char *module, const char *name);

// The module's logger (its global `logger`), read at call time.
inline py::object module_logger(const char *module) { return mod_global(module, "logger"); }

// Imports `name` (e.g. "pandas") through Python's import system.
inline py::object import(const char *name) { return py::module_::import(name); }

// `from <package>.<module> import <name>` as the interpreter runs it inside the
// package (level-1 import with a fromlist): a failing import raises its own
// error, a missing name raises ImportError "cannot import name ...". An empty
// `module` is `from . import <name>`: a sibling module by its name.
py::object import_from(const char *package, const char *module, const char *name);

// `from <package>.<module> import a, b, ...` as one statement: the module is
// imported once, then each name is taken in order (the first missing one
// raises ImportError "cannot import name ...").
std::vector<py::object> import_from(const char *package, const char *module, std::initializer_list<const char *> names);

// The same statement in a module body: each name is bound in `m`, in order.
void import_into(py::module_ &m, const char *package, const char *module, std::initializer_list<const char *> names);

// ---------------------------------------------------------------- Python rules

// The built-in types `str` and `object`, e.g. for astype(str) or to_numpy(dtype=object).
inline py::object str_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}
inline py::object object_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
}

// bool(obj) by Python's rules (raises what __bool__ raises).
inline bool truthy(const py::handle &obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A new reference from the C API, or the pending Python error thrown.
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// a <op> b by Python's rules (op: Py_LT, Py_EQ, ...): the result object, which
// is an element-wise mask for a Series or an array.
inline py::object compare(const py::handle &a, const py::handle &b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// bool(a <op> b) by Python's rules.
inline bool compare_bool(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// value == text, by Python's rules.
inline bool equals_text(const py::handle &value, const char *text) { return compare_bool(value, py::str(text), Py_EQ); }

// obj[key] = value, through the bound __setitem__, so that a frame has as many
// references as in the same statement written in Python (pandas takes a frame
// with fewer for an intermediate and warns of chained assignment).
inline void set_item(const py::handle &obj, const py::handle &key, const py::handle &value) {
    obj.attr("__setitem__")(key, value);
}

// isinstance(obj, type) by Python's rules.
inline bool is_instance(const py::handle &obj, const py::handle &type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a, b, ... = obj` with exactly `n` targets, by the interpreter's rules and
// messages: at most n + 1 items are taken from the iterator.
std::vector<py::object> unpack(const py::handle &obj, std::size_t n);

// fn(*args, **kwargs, **mapping) as the interpreter makes the call: `mapping`
// must have keys() (else TypeError "<fn>() argument after ** must be a mapping,
// not <type>"), a key already among `kwargs` raises "<fn>() got multiple values
// for keyword argument '<key>'", and keys must be text. `kwargs` is not changed.
py::object call_spread(const py::handle &fn, const py::tuple &args, const py::dict &kwargs, const py::handle &mapping);

// ---------------------------------------------------------------- idioms
// Python expressions in C++, one form for each, as the chart code writes them:
//   obj[key], obj[py::int_(i)]     item look-up (a frame is assigned into through set_item)
//   a + b, a - b, a * b, a / b     arithmetic by Python's rules (pybind11's operators)
//   mask_a & mask_b                element-wise and; the masks themselves come from compare,
//                                  since ==, < of py::object give a C++ bool and raise on a Series
//   f(x, "name"_a = value)         keyword arguments
//   truthy(x)                      bool(x)
//   contains(c, x)                 x in c
//   raise_value_error(text)        raise ValueError(text)
//   logger().attr("warning")(text) a record through the module's logger of the moment
using namespace pybind11::literals;

// `item in container` by Python's rules.
inline bool contains(const py::handle &container, const py::handle &item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// raise ValueError(message), the message being any Python text.
[[noreturn]] inline void raise_value_error(const py::handle &message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- frames

// df.columns = df.columns.str.<method>() (method "upper" or "lower"); returns df.
py::object set_columns_case(py::object df, const char *method);

// Which index name upper_case_names() upper-cases as well.
enum class IndexName {
    Truthy,  // any truthy name (name.upper() then raises for a name that is no text)
    Text,    // only a non-empty text; any other name is left as it is
};

// Upper-cases the frame's column labels (columns.str.upper()) and, by `rule`,
// its index name, in place.
void upper_case_names(const py::handle &df, IndexName rule);

// ---------------------------------------------------------------- sample-rate ids

// A SAMPLERATE value read as a sample-rate id (the ids are in samplerate.h):
// its text (str(value); a text is taken as it is), stripped of white space at
// both ends, cut at the first ".", filled on the left with "0" to two
// characters. So 1, 1.0, "1" and " 1 " give "01", 90.0 gives "90", 5 gives "05".
py::str sample_rate_id(const py::handle &value);

// ---------------------------------------------------------------- errors

// str(exc) of the Python error.
std::string exc_str(const py::error_already_set &e);

// True when the error is an `Exception` (not KeyboardInterrupt / SystemExit).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Runs body(); an error that is an `Exception` goes to handler(e), anything
// else propagates unchanged. C++ errors raised by pybind11 casts are turned
// (cast errors included) into their Python form first, so they are handled like Python ones.
template <class Body, class Handler>
auto catch_exception(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return handler(e);
    } catch (py::builtin_exception &be) {
        be.set_error();
        py::error_already_set e;
        return handler(e);
    }
}

// Runs fn() with `err` as the exception being handled, as Python code in an
// `except` block runs: an exception raised meanwhile gets `err` as its
// __context__. The previous handled exception is restored afterwards.
template <class Fn>
auto while_handling(const py::error_already_set &err, Fn &&fn) -> decltype(fn()) {
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(err.value().ptr());
    struct Restore {
        PyObject *previous;
        ~Restore() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } restore{previous};
    return fn();
}

// Raises `type(message)` from `cause` (sets __cause__), as `raise ... from cause`.
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, const std::string &message);

// Raises an exception object (already built) as a Python error.
[[noreturn]] void raise_object(const py::object &exc);

// ---------------------------------------------------------------- classes

// A real Python class: type(name, (object,), ns), with __module__, __qualname__
// and __doc__ (when given) set. Each function of `ns` made at module level
// (make_function; also inside staticmethod or classmethod) is named
// "<name>.<key>", as a def in the class body would be.
py::object make_class(const char *name, py::dict ns, const py::module_ &module, const char *doc = nullptr);

inline py::object staticmethod(const py::object &f) {
    return py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
}
inline py::object classmethod(const py::object &f) {
    return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
}

// A real Python function (with __defaults__, keyword names) that forwards
// every argument, in order, to `target`. `params` is the parameter list as
// Python writes it, e.g. "conn, startdate=_d0, enddate=_d1"; `defaults` maps
// the names used there to their values.
py::object make_forwarder(const py::module_ &module, const char *name, const char *params,
                          const char *call_args, const py::object &target, const py::dict &defaults,
                          const char *doc);

// The call text of a parameter list: every parameter's name in order, without
// its default ("a, b=1, *rest, c=None, **kw" -> "a, b, rest, c, kw"); the
// markers "*" and "/" are dropped. Commas inside brackets or quotes of a
// default are not separators.
std::string call_args_of(const char *params);

// A parameter in a table of them: its name and its default as Python writes it
// (null: the parameter has no default).
struct Param {
    const char *name;
    const char *default_text;
};

// The parameter text of a table, in order: "a, b=1, c='x'".
std::string param_text(std::span<const Param> params);

// make_forwarder with the call text derived from `params` (call_args_of): the
// target gets every parameter by position, a `*args` as one tuple and a
// `**kwargs` as one dict.
py::object make_function(const py::module_ &module, const char *name, const char *params, const py::object &target,
                         const char *doc, const py::dict &defaults = py::dict());

// ---------------------------------------------------------------- files

// Writes the file at `target` so that a failed write never destroys what was
// there. A regular file (new or existing) is written through a temporary file
// in its folder and moved into place with os.replace, keeping the old file's
// mode; on any error the temporary file is removed, the old file stays and
// the error propagates. Symbolic links are followed (a relative one against
// its own folder): the file a link points to is replaced or created, and the
// link stays. A FIFO, device or socket is not replaced: `write` gets it opened
// for writing (an unbuffered binary file object) and writes into it directly.
// Otherwise `write` gets the temporary path (str). A missing folder raises
// FileNotFoundError naming the target. Like any atomic replace, a file with
// several hard links is replaced under this name only: its other names keep
// the old data.
void atomic_write(const py::object &target, const std::function<void(const py::object &where)> &write);

// Writes `target` the way the Arrow writers take it, but safely: a local path
// (text that names no other file system, or an os.PathLike; a leading "~" is
// expanded as the writers do) goes through atomic_write; anything else (a file
// object, a "scheme://" address, bytes) is handed to `write` unchanged, so the
// writer itself accepts or rejects it.
void write_target(const py::object &target, const std::function<void(const py::object &where)> &write);

// True when `path` (text or os.PathLike), with every symbolic link resolved,
// names an entry strictly inside `folder` (resolved too): no "..", absolute
// part or link leads out of it. Used before writing a file whose name comes
// from the caller.
bool stays_inside(const py::object &folder, const py::object &path);

}  // namespace qv

// Module entry point: QV_MODULE(name, m) { ...body... }
// The modules keep state that is per process (pybind11's internals, the Oracle
// client flag), so they declare that they cannot be loaded in sub-interpreters.
#define QV_MODULE(name, m)                                                                      \
    static void qv_body_##name(::pybind11::module_ &);                                          \
    static int qv_exec_##name(PyObject *pm) { return ::qv::detail::run_module_body(pm, &qv_body_##name); } \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                      \
        static PyModuleDef_Slot slots[] = {                                                     \
            {Py_mod_exec, reinterpret_cast<void *>(&qv_exec_##name)},                           \
            {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},         \
            {0, nullptr}};                                                                      \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,     \
                                  nullptr, nullptr, nullptr};                                    \
        return PyModuleDef_Init(&def);                                                          \
    }                                                                                           \
    static void qv_body_##name(::pybind11::module_ &m)

#include "qvcore.h"

#include <pybind11/eval.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

namespace qv {

namespace detail {
int run_module_body(PyObject *module, void (*body)(py::module_ &)) {
    try {
        // The one use of pybind11's private API: PYBIND11_MODULE sets up the
        // shared internals (type registry, exception translators) before the
        // body runs; a module made through PyModuleDef_Init must do the same.
        // pyproject.toml bounds pybind11 to the major version the tests cover.
        py::detail::ensure_internals();
        // Every docstring is exactly the one we give: no generated signature line.
        py::options options;
        options.disable_function_signatures();
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();  // the original error escapes the import, not an ImportError
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}
}  // namespace detail

py::object mod_global(const char *module, const char *name) {
    py::object mod = py::module_::import(module);
    return mod.attr(name);
}

std::vector<py::object> import_from(const char *package, const char *module, std::initializer_list<const char *> names) {
    py::dict globals;
    globals["__name__"] = py::str(package);
    globals["__package__"] = py::str(package);
    py::list fromlist;
    for (const char *name : names) fromlist.append(name);
    py::object mod = steal(PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), 1));
    std::vector<py::object> values;
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            if (*module)
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s.%s'", name, package, module);
            else  // `from <package> import <name>`
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
            throw py::error_already_set();
        }
        values.push_back(py::reinterpret_steal<py::object>(value));
    }
    return values;
}

void import_into(py::module_ &m, const char *package, const char *module, std::initializer_list<const char *> names) {
    std::vector<py::object> values = import_from(package, module, names);
    auto value = values.begin();
    for (const char *name : names) m.attr(name) = *value++;
}

py::object import_from(const char *package, const char *module, const char *name) {
    return import_from(package, module, {name}).front();
}

py::object set_columns_case(py::object df, const char *method) {
    df.attr("columns") = df.attr("columns").attr("str").attr(method)();
    return df;
}

void upper_case_names(const py::handle &df, IndexName rule) {
    set_columns_case(py::reinterpret_borrow<py::object>(df), "upper");
    py::object index = df.attr("index");
    py::object name = index.attr("name");
    bool upper = rule == IndexName::Truthy ? truthy(name) : PyUnicode_Check(name.ptr()) && truthy(name);
    if (upper) index.attr("name") = name.attr("upper")();
}

py::str sample_rate_id(const py::handle &value) {
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : steal(PyObject_Str(value.ptr()));
    text = text.attr("strip")();
    text = text.attr("partition")(".")[py::int_(0)];
    return text.attr("zfill")(2);
}

std::vector<py::object> unpack(const py::handle &obj, std::size_t n) {
    PyObject *iterator = PyObject_GetIter(obj.ptr());
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj.ptr())->tp_iter && !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> values;
    values.reserve(n);
    while (values.size() < n) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                  std::to_string(values.size()) + ")");
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

namespace {
// How the interpreter names a callable in its argument errors: "module.qualname()".
std::string function_text(const py::handle &fn) {
    PyObject *qualname = PyObject_GetAttrString(fn.ptr(), "__qualname__");
    if (!qualname) {
        PyErr_Clear();
        return py::str(fn).cast<std::string>();
    }
    std::string text = py::reinterpret_steal<py::str>(py::str(qualname)).cast<std::string>();
    PyObject *module = PyObject_GetAttrString(fn.ptr(), "__module__");
    if (!module) PyErr_Clear();
    py::object mod = py::reinterpret_steal<py::object>(module);
    if (mod && PyUnicode_Check(mod.ptr()) && mod.cast<std::string>() != "builtins") {
        text = mod.cast<std::string>() + "." + text;
    }
    return text + "()";
}
}  // namespace

py::object call_spread(const py::handle &fn, const py::tuple &args, const py::dict &kwargs, const py::handle &mapping) {
    py::dict merged(kwargs.attr("copy")());
    py::object keys;
    if (PyDict_Check(mapping.ptr())) {
        keys = py::list(py::reinterpret_borrow<py::dict>(mapping).attr("keys")());
    } else {
        if (!py::hasattr(mapping, "keys")) {
            throw py::type_error(function_text(fn) + " argument after ** must be a mapping, not " +
                                 std::string(Py_TYPE(mapping.ptr())->tp_name));
        }
        keys = mapping.attr("keys")();
    }
    for (auto key : keys) {
        py::object value = steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
        if (merged.contains(key)) {
            throw py::type_error(function_text(fn) + " got multiple values for keyword argument '" +
                                 py::str(key).cast<std::string>() + "'");
        }
        merged[key] = value;
    }
    for (auto item : merged) {
        if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("keywords must be strings");
    }
    return steal(PyObject_Call(fn.ptr(), args.ptr(), merged.ptr()));
}

std::string exc_str(const py::error_already_set &e) {
    // Error texts may carry lone surrogates (undecodable file names): escape them
    // rather than fail while reporting the real error.
    py::bytes utf8 = py::str(e.value()).attr("encode")("utf-8", "backslashreplace");
    return std::string(utf8);
}

void raise_from(py::error_already_set &cause, PyObject *type, const std::string &message) {
    py::raise_from(cause, type, message.c_str());
    throw py::error_already_set();
}

void raise_object(const py::object &exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object make_class(const char *name, py::dict ns, const py::module_ &module, const char *doc) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    for (auto item : ns) {
        py::object fn = py::reinterpret_borrow<py::object>(item.second);
        if (PyObject_TypeCheck(fn.ptr(), &PyStaticMethod_Type) || PyObject_TypeCheck(fn.ptr(), &PyClassMethod_Type))
            fn = fn.attr("__func__");
        if (PyFunction_Check(fn.ptr()) && compare_bool(fn.attr("__qualname__"), item.first, Py_EQ))
            fn.attr("__qualname__") = py::str(name) + py::str(".") + py::str(item.first);
    }
    if (doc) ns["__doc__"] = py::str(doc);
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name), py::make_tuple(object_type()), ns);
}

py::object make_forwarder(const py::module_ &module, const char *name, const char *params,
                          const char *call_args, const py::object &target, const py::dict &defaults,
                          const char *doc) {
    py::dict scope;
    for (auto item : defaults) scope[item.first] = item.second;
    scope["_qv_target"] = target;
    scope["__name__"] = module.attr("__name__");
    std::string src = std::string("def ") + name + "(" + params + "):\n    return _qv_target(" + call_args + ")\n";
    py::exec(py::str(src), scope);
    py::object fn = scope[name];
    fn.attr("__module__") = module.attr("__name__");
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return fn;
}

std::string call_args_of(const char *params) {
    std::string out, current;
    bool in_default = false;
    int depth = 0;
    char quote = 0;
    auto flush = [&] {
        std::size_t b = current.find_first_not_of(" \t\n*");
        std::size_t e = current.find_last_not_of(" \t\n");
        std::string name = b == std::string::npos ? std::string() : current.substr(b, e - b + 1);
        if (!name.empty() && name != "/") {
            if (!out.empty()) out += ", ";
            out += name;
        }
        current.clear();
        in_default = false;
    };
    for (const char *p = params; *p; ++p) {
        char c = *p;
        if (quote) {
            if (c == '\\' && p[1]) ++p;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) flush();
        else if (c == '=' && depth == 0) in_default = true;
        else if (!in_default) current += c;
    }
    flush();
    return out;
}

std::string param_text(std::span<const Param> params) {
    std::string text;
    for (const Param &param : params) {
        if (!text.empty()) text += ", ";
        text += param.name;
        if (param.default_text) text += std::string("=") + param.default_text;
    }
    return text;
}

py::object make_function(const py::module_ &module, const char *name, const char *params, const py::object &target,
                         const char *doc, const py::dict &defaults) {
    return make_forwarder(module, name, params, call_args_of(params).c_str(), target, defaults, doc);
}

namespace {
// "scheme://..." targets name another file system; the writer resolves them
// itself and they cannot be replaced through a local temporary file.
bool is_uri(const py::handle &target) {
    if (!PyUnicode_Check(target.ptr())) return false;
    std::string text = target.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
    auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    for (std::size_t i = 0; i < sep; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

// The process umask, read without changing it where /proc allows.
int current_umask(const py::module_ &os) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return std::stoi(line.substr(6), nullptr, 8);
            } catch (...) {
                break;
            }
        }
    }
    int mask = os.attr("umask")(022).cast<int>();
    os.attr("umask")(mask);
    return mask;
}

// Runs a clean-up step on an error path: a Python error it raises is
// dropped, and the error being handled stays pending.
template <class Fn>
void clean_up(Fn &&step) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        step();
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, tb);
}

struct FinalFile {
    py::object path;
    std::optional<unsigned long> mode;  // st_mode of what is there, if anything
};

// The file a path finally names: symbolic links at the end of the path are
// followed, each relative link against the folder of the link itself. A path
// that cannot be looked at counts as naming nothing; the checks that follow
// report it.
FinalFile follow_links(const py::module_ &os, py::object path) {
    constexpr int kMaxLinks = 40;  // as the kernel counts them
    for (int hops = 0;; ++hops) {
        unsigned long mode;
        try {
            mode = os.attr("lstat")(path).attr("st_mode").cast<unsigned long>();
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            return {path, std::nullopt};
        }
        if (!S_ISLNK(mode)) return {path, mode};
        if (hops == kMaxLinks) {
            errno = ELOOP;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        py::object link = os.attr("readlink")(path);
        path = os.attr("path").attr("join")(os.attr("path").attr("dirname")(path), link);
    }
}

// A FIFO, a device or a socket cannot be swapped for a new file: the writer
// streams into it directly, through a file opened unbuffered (such files
// cannot seek, and a buffered writer asks where it is).
void write_in_place(const py::object &path, const std::function<void(const py::object &where)> &write) {
    py::object file = import("builtins").attr("open")(path, "wb", py::arg("buffering") = 0);
    try {
        write(file);
    } catch (...) {
        clean_up([&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
}
}  // namespace

void atomic_write(const py::object &target, const std::function<void(const py::object &where)> &write) {
    py::module_ os = py::module_::import("os");
    py::module_ tempfile = py::module_::import("tempfile");
    py::object given = os.attr("fspath")(target);
    if (PyBytes_Check(given.ptr())) given = os.attr("fsdecode")(given);
    // A link stays a link: the file it points to is the one replaced, or
    // created when the link dangles.
    FinalFile final = follow_links(os, given);
    py::object path = final.path;
    if (final.mode && !S_ISREG(*final.mode) && !S_ISDIR(*final.mode)) {
        write_in_place(path, write);
        return;
    }
    py::object folder = os.attr("path").attr("dirname")(path);
    py::object base = os.attr("path").attr("basename")(path);
    if (!py::bool_(folder)) folder = py::str(".");
    if (!py::bool_(os.attr("path").attr("isdir")(folder))) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(ENOENT, "No such file or directory", path).ptr());
        throw py::error_already_set();
    }
    // Only the start of the name goes into the temporary name, so that a target
    // whose name is near the file system's length limit can still be written.
    py::object stem = base[py::slice(0, 32, 1)];
    py::tuple made = tempfile.attr("mkstemp")(py::arg("dir") = folder,
                                              py::arg("prefix") = py::str(".") + py::str(stem) + py::str("."),
                                              py::arg("suffix") = ".tmp");
    os.attr("close")(made[0]);
    py::object tmp = made[1];
    try {
        write(tmp);
        // Keep the mode of the file we replace; a new file gets the usual 0666 & ~umask.
        int mode;
        if (py::bool_(os.attr("path").attr("exists")(path))) {
            mode = os.attr("stat")(path).attr("st_mode").cast<int>() & 07777;
        } else {
            mode = 0666 & ~current_umask(os);
        }
        os.attr("chmod")(tmp, mode);
        os.attr("replace")(tmp, path);
    } catch (...) {
        clean_up([&] {
            if (py::bool_(os.attr("path").attr("exists")(tmp))) os.attr("unlink")(tmp);
        });
        throw;
    }
}

void write_target(const py::object &target, const std::function<void(const py::object &where)> &write) {
    bool local = PyUnicode_Check(target.ptr()) ? !is_uri(target) : py::hasattr(target, "__fspath__");
    if (!local) {
        write(target);
        return;
    }
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path").attr("expanduser")(os.attr("fspath")(target));
    atomic_write(path, write);
}

bool stays_inside(const py::object &folder, const py::object &path) {
    py::object ospath = py::module_::import("os").attr("path");
    py::object root = ospath.attr("realpath")(folder);
    py::object target = ospath.attr("realpath")(path);
    if (compare_bool(target, root, Py_EQ)) return false;
    py::list both;
    both.append(root);
    both.append(target);
    return compare_bool(ospath.attr("commonpath")(both), root, Py_EQ);
}

}  // namespace qv

// Helpers of the chart modules (serieschart, yearchart, plotting): writing a
// figure to exactly the file that was checked, and closing the figures of a
// chart call that fails.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "qvcore.h"

namespace qv {
namespace py = pybind11;

// Where fig.savefig(path) writes, and how to make it write there and
// nowhere else. Matplotlib takes the image format from the name's extension;
// a name without one (empty, ending in "." or "/", or a last part that only
// starts with ".") gets the canvas's default format (savefig.format), and its
// extension is *appended* after the name's trailing full stops are dropped.
// `file` is the name that Matplotlib writes for `path` (`path` itself when it
// has an extension) and is the one to check before saving; `format` is None
// for a name with an extension (Matplotlib writes it as it is, or refuses an
// extension it cannot write with its ValueError before opening anything), else
// the default format, passed explicitly so that nothing is appended to `file`.
struct FigureFile {
    py::object file;
    py::object format;
};

inline FigureFile figure_file(const py::object &fig, const py::object &path) {
    py::object extension = py::module_::import("os").attr("path").attr("splitext")(path)[py::int_(1)];
    if (py::len(extension) > 1) return {path, py::none()};
    py::object format = fig.attr("canvas").attr("get_default_filetype")();
    return {path.attr("rstrip")(".") + py::str(".") + py::str(format), format};
}

// fig.savefig(target.file, dpi=dpi, bbox_inches="tight"), with `format=` when
// figure_file decided it: the file written is exactly target.file.
inline void savefig_exactly(const py::object &fig, const FigureFile &target, const py::object &dpi) {
    if (target.format.is_none()) {
        fig.attr("savefig")(target.file, py::arg("dpi") = dpi, py::arg("bbox_inches") = "tight");
    } else {
        fig.attr("savefig")(target.file, py::arg("dpi") = dpi, py::arg("bbox_inches") = "tight",
                            py::arg("format") = target.format);
    }
}

namespace detail {
// pyplot.get_fignums() as a sorted list of numbers.
inline std::vector<long long> open_figures(const py::object &pyplot) {
    std::vector<long long> numbers;
    for (auto number : pyplot.attr("get_fignums")()) numbers.push_back(number.cast<long long>());
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}
}  // namespace detail

// `target` wrapped so that a call that raises closes every figure it made:
// the numbers of the open figures are noted on entry, and when the call
// raises (any exception), each figure open then that was not open before is
// closed through pyplot.close, and the exception goes on unchanged. A
// successful call changes nothing. `pyplot` gives the module's pyplot at call
// time. When the figures cannot be listed (a caller's stand-in for pyplot),
// the call runs without this guard; an `Exception` while closing is dropped
// in favour of the call's own error.
inline py::object closing_figures_on_error(const py::object &target, py::object (*pyplot)()) {
    return py::cpp_function(
        [target, pyplot](py::args args) -> py::object {
            std::vector<long long> before;
            bool guarded = qv::catch_exception(
                [&] {
                    before = detail::open_figures(pyplot());
                    return true;
                },
                [](py::error_already_set &) { return false; });
            if (!guarded) return target(*args);
            try {
                return target(*args);
            } catch (...) {
                qv::catch_exception(
                    [&] {
                        py::object plt = pyplot();
                        for (long long number : detail::open_figures(plt))
                            if (!std::binary_search(before.begin(), before.end(), number)) plt.attr("close")(number);
                    },
                    [](py::error_already_set &) {});
                throw;
            }
        },
        py::name(py::str(target.attr("__name__")).cast<std::string>().c_str()));
}

}  // namespace qv

// Placeholder until the Kp panel and the chart methods land: each method exists
// with its name and raises NotImplementedError.
#include "serieschart.h"

namespace qv::serieschart {
namespace {
py::object placeholder(const py::module_ &m, const char *name) {
    py::cpp_function target([name](py::args, py::kwargs) -> py::object {
        throw py::type_error(std::string(name) + " is not built yet");
    });
    return qv::make_forwarder(m, name, "*args, **kwargs", "*args, **kwargs", target, py::dict(), nullptr);
}
}  // namespace

py::object make_prepare_kp(const py::module_ &m) { return placeholder(m, "_prepare_kp"); }
py::object make_draw_kp(const py::module_ &m) { return placeholder(m, "_draw_kp"); }
py::object make_plot(const py::module_ &m) { return placeholder(m, "plot"); }
py::object make_plot_by_items(const py::module_ &m) { return placeholder(m, "plot_by_items"); }
py::object make_plot_by_stations(const py::module_ &m) { return placeholder(m, "plot_by_stations"); }

}  // namespace qv::serieschart

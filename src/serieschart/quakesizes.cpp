// The earthquake overlay's marker sizes: rows that cannot be drawn are left
// out, the others get a bounded area.
#include "quakesizes.h"

namespace qv::serieschart {

// The size column is read as float64, so both the finiteness test and the cap compare plain
// numbers.
py::object drawable_quakes(const py::object &quakes) {
    py::object numpy = np();
    py::object table = quakes;
    py::object sizes = numpy.attr("asarray")(table["size"], "dtype"_a = "float64");
    py::object finite = numpy.attr("isfinite")(sizes);
    // Rows are filtered only when some size is not finite, so a fully finite table passes on
    // unchanged.
    if (!qv::truthy(finite.attr("all")())) {
        py::object skipped = table.attr("loc")[numpy.attr("logical_not")(finite)];
        py::list labels;
        for (auto label : skipped["text"]) labels.append(py::str(label).attr("replace")("\n", " "));
        logger().attr("warning")(py::str("地震标记大小不是有限值，未绘制: ") + py::str("; ").attr("join")(labels));
        // The same mask filters the table and the size array, keeping them row-aligned for the cap
        // below.
        table = table.attr("loc")[finite];
        if (qv::truthy(table.attr("empty"))) return py::none();
        sizes = sizes[finite];
    }
    py::float_ bound(kMaxQuakeMarkerArea);
    if (qv::truthy(qv::compare(sizes, bound, Py_GT).attr("any")())) {
        table = table.attr("copy")();
        // Example: sizes [20, 1e30] become [20, 100], since each size is the smaller of itself and
        // the bound.
        qv::set_item(table, py::str("size"), numpy.attr("minimum")(sizes, bound));
    }
    return table;
}

}  // namespace qv::serieschart

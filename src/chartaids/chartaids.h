// quorvel.chartaids: what every chart of the package shares. The module body
// (chartaids.cpp) imports its names, writes the chart style, creates the font
// dictionaries and then the four functions below, each a real Python function
// (qv::make_function) whose target is the C++ code of its file.
#pragma once

#include <string>

#include "seams.h"

namespace qv::chartaids {

// In definition order.
py::object make_create_figures_folder(const py::module_ &m);  // (figures.cpp)
py::object make_calculate_stats(const py::module_ &m);        // (figures.cpp)
py::object make_get_freq_str(const py::module_ &m);           // (grid.cpp)
py::object make_reindex_df_by_interval(const py::module_ &m); // (grid.cpp)

// The frequency text of a step of `seconds` (its magnitude): whole seconds,
// minutes or hours rounded down, "1D" from a day on; steps under a second in
// whole milliseconds, microseconds or nanoseconds; "min" for a zero step.
// NaN passes no threshold and gives "1D".                            (grid.cpp)
std::string freq_text(double seconds);

}  // namespace qv::chartaids

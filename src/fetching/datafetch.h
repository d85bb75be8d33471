// Small helpers shared by the DataFetcher operations and the module
// functions built on them (datafetcher.cpp, compat.cpp).
#pragma once

#include "fetching.h"

namespace qv::fetching::df_util {

// A global of quorvel.fetching, read at call time.
inline py::object global(const char *name) { return qv::mod_global(kModule, name); }

// frame[key] = value. Called through the bound __setitem__, so that the frame
// has as many references as in the same statement written in Python: pandas
// takes a frame with fewer for an intermediate and warns of chained assignment.
inline void set_column(const py::object &frame, const py::object &key, const py::object &value) {
    frame.attr("__setitem__")(key, value);
}

}  // namespace qv::fetching::df_util

// Names of quorvel.plotting that its functions read from the module at every
// call, so that a caller or a test that rebinds one is obeyed.
#pragma once

#include "qvcore.h"

namespace qv::plotting {
namespace py = pybind11;

constexpr const char *kModule = "quorvel.plotting";

// The plotter class each call builds (a caller may rebind it, e.g. to a subclass).
inline py::object TSPlotter() { return qv::mod_global(kModule, "TSPlotter"); }
// The pyplot that the plotter draws through (plotting binds none of its own):
// a failing call closes the figures it left open through it.
inline py::object plt() { return qv::mod_global("quorvel.serieschart", "plt"); }

}  // namespace qv::plotting

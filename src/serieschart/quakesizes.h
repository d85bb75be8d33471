// The marker sizes of the earthquake overlay, made safe to draw.
#pragma once

#include "serieschart.h"

namespace qv::serieschart {

// The largest marker area drawn, in points². A catalogue size is
// (magnitude - 3) x 5, which reaches 35 at magnitude 10, above any recorded
// event; 100 (a marker about 10 points across, as large as its label) keeps
// every real size as it is, while a bogus magnitude such as 1e30 would
// otherwise ask Agg for a disc far larger than the page and keep it busy for
// minutes.
constexpr double kMaxQuakeMarkerArea = 100.0;

// The rows of the overlay table `quakes` (its `size` column present) as they
// are drawn: a row whose size is not finite (an infinite magnitude; NaN) is
// left out with a warning, since no marker can be drawn for it and Matplotlib
// fails on it at saving time; sizes above kMaxQuakeMarkerArea are lowered to
// it. The caller's table is not changed (a copy is made when a size is
// lowered). None when no row is left.
py::object drawable_quakes(const py::object &quakes);

}  // namespace qv::serieschart

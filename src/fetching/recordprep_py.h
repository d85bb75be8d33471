// Binding of the record-preparation kernel (recordprep.h) for the observation
// fetch: the decompression of OBSVALUE and the expansion of "NULLALL" over
// the text cells of a record-form table.
#pragma once

#include "qvcore.h"

namespace qv::fetching {
// The decompressed values of the OBSVALUE column `values` as a list of str,
// in row order: None gives "", every other value gzip.decompress(value)
// decoded as UTF-8, with the module's `gzip` read at call time. Errors are
// Python's own, raised at the first failing row. With `null_day` not None,
// every "NULLALL" of each result is replaced by it as well (one pass).
py::list decompress_values(const py::object &values, const py::object &null_day);

// True when decompress_values() runs on the native kernel (the module's gzip
// is the standard one).
bool native_gzip();

// True when expand_null_days() gives exactly what pandas'
// df.replace("NULLALL", null_day, regex=True, inplace=True) gives: string
// inference off, every column of a NumPy dtype, and no object column (the one
// at `skip` aside) that pandas would convert after the replacement.
bool native_expand_possible(const py::object &df, py::ssize_t skip);

// Replaces every "NULLALL" in every text cell of every column but the one at
// position `skip` (-1: none) by `null_day`. Only when native_expand_possible().
void expand_null_days(const py::object &df, const py::str &null_day, py::ssize_t skip);

}  // namespace qv::fetching

// quorvel.cleaning: split_lines, which turns day records of blank-separated
// samples into one row per sample with its own time (intervals of an hour or
// less), or indexes the records by their start time (longer intervals).
//
// The splitting itself runs in the kernel of daysplit.h without the
// interpreter lock; this file checks the input, hands the kernel the
// records' text buffers and start times, and builds the result frame in bulk.
#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daysplit.h"
#include "seams.h"

namespace qv::cleaning {
namespace {

namespace ds = qv::daysplit;

// Intervals above an hour: one row per record, indexed and converted in place.
py::object index_records(py::object df, const py::object &pd) {
    py::list by;
    by.append("STARTDATE");
    df.attr("sort_values")(py::arg("by") = by, py::arg("inplace") = true);
    df.attr("set_index")("STARTDATE", py::arg("inplace") = true);
    py::str obs("OBSVALUE");
    df[obs] = pd.attr("to_numeric")(df[obs], py::arg("errors") = "coerce");
    df[obs] = df[obs].attr("astype")("float32");
    return df;
}

// A new writable 1-d array left for the caller to fill. (np.empty would fill
// an object array with None first; this one starts zeroed, lazily.)
py::array new_array(const py::dtype &dtype, std::size_t rows) {
    py::array out(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
    out.attr("setflags")(py::arg("write") = true);
    return out;
}

bool is_datetime(const py::object &pd, const py::object &values) {
    return py::bool_(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(values.attr("dtype")));
}

// The records' start times as a DatetimeIndex in ns. A column that is not
// date-time gets the library's own error for adding durations to it; one
// whose sums index as date-times (Python datetime objects) is taken as such.
py::object start_times(const py::object &start, const py::object &pd, const char *unit) {
    if (!is_datetime(pd, start)) {
        py::object np = qv::import("numpy");
        py::object zero = pd.attr("to_timedelta")(np.attr("zeros")(py::len(start)), py::arg("unit") = unit);
        py::object warnings = qv::import("warnings");
        py::object quiet = warnings.attr("catch_warnings")();
        quiet.attr("__enter__")();
        py::object shifted;
        try {
            warnings.attr("simplefilter")("ignore", pd.attr("errors").attr("PerformanceWarning"));
            shifted = start + zero;
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        // Timestamp objects, once inferred, are date-times (as in the index they become).
        shifted = shifted.attr("infer_objects")();
        if (!is_datetime(pd, shifted)) {
            if (py::len(start) != 0)
                throw py::type_error("STARTDATE must hold date-times, not " +
                                     std::string(py::str(start.attr("dtype"))));
            shifted = pd.attr("Series")(py::list(), py::arg("dtype") = "datetime64[ns]");
        }
        return pd.attr("DatetimeIndex")(shifted).attr("as_unit")("ns");
    }
    return pd.attr("DatetimeIndex")(start).attr("as_unit")("ns");
}

// A carried column repeated along the output rows: each row gets its
// record's value (by position). NumPy columns are laid out by the kernel
// without the lock; other arrays use their own take with the rows' records.
py::object repeat_column(const py::object &column, const ds::Splitter &splitter, py::object &records,
                         const py::object &np) {
    if (py::isinstance(column.attr("dtype"), np.attr("dtype"))) {
        // A private copy (one cell per record): what the references are
        // counted for is exactly what the kernel copies, whatever else runs.
        py::array source = np.attr("ascontiguousarray")(column.attr("to_numpy")(py::arg("copy") = true));
        const py::dtype dtype = source.dtype();
        const std::size_t size = static_cast<std::size_t>(dtype.itemsize());
        const bool objects = dtype.kind() == 'O';
        const bool plain = std::string("biufcmM").find(dtype.kind()) != std::string::npos;
        if ((objects || plain) && (size == 1 || size == 2 || size == 4 || size == 8 || size == 16)) {
            py::array out = new_array(dtype, splitter.rows());
            if (objects) {
                // Each output cell holds a reference: record r's value is
                // referenced rows_of(r) more times (immortal objects ignore it).
                auto *cells = static_cast<PyObject *const *>(source.data());
                for (py::ssize_t r = 0; r < source.shape(0); ++r)
                    if (PyObject *cell = cells[r])
                        Py_SET_REFCNT(cell, Py_REFCNT(cell) + static_cast<Py_ssize_t>(splitter.rows_of(r)));
            }
            const void *from = source.data();
            void *to = out.mutable_data();
            {
                py::gil_scoped_release nogil;
                splitter.repeat(from, size, to);
            }
            return out;  // with the lock held again
        }
    }
    if (records.is_none()) {
        py::array rows = new_array(py::dtype("int64"), splitter.rows());
        auto *to = static_cast<std::int64_t *>(rows.mutable_data());
        {
            py::gil_scoped_release nogil;
            splitter.records(to);
        }
        records = rows;
    }
    return column.attr("array").attr("take")(records);
}

// The stripped text must still be text to split, with pandas' own errors:
// its string accessor refuses a column with no text at all (AttributeError),
// and splitting refuses bytes (TypeError), before any work is done.
void require_text(const py::object &stripped, const py::object &pd) {
    py::object accessor = stripped.attr("str");
    py::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(stripped, py::arg("skipna") = true);
    if (qv::equals_text(inferred, "bytes")) accessor.attr("split")(" ", py::arg("expand") = true);
}

// The records' texts, stripped, as an object array. The pieces are taken
// from the stripped text; anything that is not text (null, bytes, numbers
// among texts) is a record without samples.
py::array stripped_texts(const py::object &stripped, const py::object &np) {
    return np.attr("ascontiguousarray")(stripped.attr("to_numpy")(py::arg("dtype") = qv::object_type()),
                                        py::arg("dtype") = qv::object_type());
}

// Positions of every other column, in order: they are repeated by record
// position (not by label). The positions and pieces join the frame as
// `timespan` and OBSVALUE: a join without suffixes refuses a frame that has
// such a column already.
py::object carried_positions(const py::object &columns, const py::object &pd, const py::object &np) {
    py::list special;
    special.append("STARTDATE");
    special.append("OBSVALUE");
    py::object keep = np.attr("flatnonzero")(columns.attr("isin")(special).attr("__invert__")());
    py::list added;
    added.append("timespan");
    added.append("OBSVALUE");
    py::object overlap = columns.attr("__getitem__")(keep).attr("intersection")(pd.attr("Index")(added));
    if (py::len(overlap) != 0)
        qv::raise_object(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            py::str("columns overlap but no suffix specified: {}").format(overlap)));
    return keep;
}

// The pieces keep the stripped text's type, and with it to_numeric's rule
// for missing values: pandas' string type masks them, Arrow text leaves
// missing texts out, anything else reads them as floats.
ds::Missing missing_rule(const py::object &text_type, const py::object &pd) {
    if (qv::is_instance(text_type, pd.attr("ArrowDtype"))) return ds::Missing::Dropped;
    if (qv::is_instance(text_type, pd.attr("StringDtype")) &&
        !py::str(text_type.attr("storage")).equal(py::str("pyarrow_numpy")))
        return ds::Missing::Masked;
    return ds::Missing::Float;
}

// The kernel over the records' text buffers and start times (ns). `texts`
// keeps every str alive (and str is immutable) while the kernel reads the
// buffers without the lock.
std::unique_ptr<ds::Splitter> make_splitter(const py::array &texts, const py::object &starts_index,
                                            std::int64_t step_ns, ds::Missing missing, const py::object &np) {
    py::array starts_ns = np.attr("ascontiguousarray")(starts_index.attr("asi8"), py::arg("dtype") = "int64");
    const std::size_t n = static_cast<std::size_t>(texts.shape(0));
    if (static_cast<std::size_t>(starts_ns.shape(0)) != n) throw py::value_error("STARTDATE and OBSVALUE differ in length");
    std::vector<ds::Text> refs(n);
    std::vector<std::int64_t> starts(n);
    auto *cells = static_cast<PyObject *const *>(texts.data());
    auto *start_values = static_cast<const std::int64_t *>(starts_ns.data());
    for (std::size_t r = 0; r < n; ++r) {
        PyObject *cell = cells[r];
        if (cell && PyUnicode_Check(cell))
            refs[r] = ds::Text{PyUnicode_DATA(cell), static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell)),
                               static_cast<unsigned>(PyUnicode_KIND(cell))};
        starts[r] = start_values[r];
    }
    py::gil_scoped_release nogil;
    return std::make_unique<ds::Splitter>(std::move(refs), std::move(starts), step_ns, 0u, missing);
}

// The samples' times as the STARTDATE index, in the start times' zone and,
// for Arrow start times, of the type Arrow date-times plus durations have.
py::object sample_index(const py::array &times, const py::object &starts_index, const py::object &start_column,
                        const py::object &pd, const char *unit) {
    py::object index = pd.attr("DatetimeIndex")(times, py::arg("name") = "STARTDATE");
    py::object tz = starts_index.attr("tz");
    if (!tz.is_none()) index = index.attr("tz_localize")("UTC").attr("tz_convert")(tz);
    if (qv::is_instance(start_column.attr("dtype"), pd.attr("ArrowDtype"))) {
        py::object no_time = pd.attr("Series")(pd.attr("to_timedelta")(py::list(), py::arg("unit") = unit));
        py::object no_start = start_column.attr("iloc")[py::slice(0, 0, 1)].attr("reset_index")(py::arg("drop") = true);
        py::object sum = qv::steal(PyNumber_Add(no_start.ptr(), no_time.ptr()));
        index = index.attr("astype")(sum.attr("dtype"));
    }
    return index;
}

// The result: the carried columns repeated along the samples, then OBSVALUE.
py::object assemble(const py::object &df, const py::object &keep, const ds::Splitter &splitter,
                    const py::array &values, const py::object &index, const py::object &pd, const py::object &np) {
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    py::dict arrays;
    py::object records = py::none();  // made when a column needs it
    long out = 0;
    for (py::handle pos : keep) {
        py::object column = df.attr("iloc")[py::make_tuple(all_rows, pos)];
        arrays[py::int_(out++)] = repeat_column(column, splitter, records, np);
    }
    arrays[py::int_(out)] = values;
    py::object result = pd.attr("DataFrame")(arrays, py::arg("index") = index, py::arg("copy") = false);
    py::list last;
    last.append("OBSVALUE");
    result.attr("columns") = df.attr("columns").attr("__getitem__")(keep).attr("append")(pd.attr("Index")(last));
    return result;
}

// Intervals of an hour or less: one row per sample, in a new frame.
py::object split_records(const py::object &df, const py::object &pd, const char *unit, std::int64_t step_ns) {
    py::object np = qv::import("numpy");
    py::object stripped = df[py::str("OBSVALUE")].attr("str").attr("strip")();
    require_text(stripped, pd);
    py::array texts = stripped_texts(stripped, np);
    py::object keep = carried_positions(df.attr("columns"), pd, np);

    py::object start_column = df[py::str("STARTDATE")];
    py::object starts_index = start_times(start_column, pd, unit);
    std::unique_ptr<ds::Splitter> splitter =
        make_splitter(texts, starts_index, step_ns, missing_rule(stripped.attr("dtype"), pd), np);

    const std::size_t rows = splitter->rows();
    py::array times = new_array(py::dtype("datetime64[ns]"), rows);
    py::array values = new_array(py::dtype("float32"), rows);
    {
        auto *t = static_cast<std::int64_t *>(times.mutable_data());
        auto *v = static_cast<float *>(values.mutable_data());
        py::gil_scoped_release nogil;
        splitter->fill(t, v);
    }
    return assemble(df, keep, *splitter, values, sample_index(times, starts_index, start_column, pd, unit), pd, np);
}

py::object split_lines(py::object df, py::object sample_by_seconds) {
    logger().attr("debug")("Splitting data...");
    py::object pandas = pd();

    auto equals = [&](long seconds) { return qv::compare_bool(sample_by_seconds, py::int_(seconds), Py_EQ); };
    const char *unit = "minutes";
    std::int64_t step_ns = 60'000'000'000;
    if (equals(1)) {
        unit = "seconds";
        step_ns = 1'000'000'000;
    } else if (equals(60)) {
        unit = "minutes";
    } else if (equals(3600)) {
        unit = "hours";
        step_ns = 3'600'000'000'000;
    }
    if (!qv::compare_bool(sample_by_seconds, py::int_(3600), Py_LE)) return index_records(std::move(df), pandas);
    return split_records(df, pandas, unit, step_ns);
}

}  // namespace
}  // namespace qv::cleaning

QV_MODULE(cleaning, m) {
    using namespace qv::cleaning;
    m.attr("np") = qv::import("numpy");
    m.attr("pd") = qv::import("pandas");
    m.attr("logger") = qv::import_from("quorvel", "journalsetup", "cleaning_logger");
    m.attr("split_lines") = qv::make_function(m, "split_lines", "df, sample_by_seconds",
                                              py::cpp_function(&split_lines, py::name("split_lines")), nullptr);
}

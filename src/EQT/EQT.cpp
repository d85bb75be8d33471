// quorvel.EQT: earthquake catalogues in the EQT text format.
//
// read_EQT reads a catalogue file into a table (index `ind`; columns lon, lat,
// magnitude, name); the line loop is the native parser of eqtparse.h, and the
// few fields it leaves open are decided by the interpreter's own float() and
// by pandas' to_datetime. filtered_eqts adds, for one station, the geodesic
// distance, a flag from distance/magnitude rules, a marker size and a label.
// Nothing is logged: every failure goes to the caller. `pd` and `geodesic`
// are read from the module at every call (seams.h).
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "eqtparse.h"
#include "seams.h"

namespace qv::EQT {
namespace {

namespace ep = qv::eqtparse;

constexpr const char *kDateFormat = "%Y%m%d%H%M%S";
constexpr const char *kTimeCut = "1970-01-01";

constexpr const char *kReadDoc =
    "Parse earthquake text file and return as a pandas DataFrame.\n"
    "\n"
    "Parameters:\n"
    "    eqt_dir: path to the EQT file.\n"
    "\n"
    "Returns:\n"
    "    DataFrame indexed by the origin time (ind) with the columns lon, lat,\n"
    "    magnitude and name.";

constexpr const char *kFilterDoc =
    "筛选地震数据，支持多条件筛选\n"
    "\n"
    "参数:\n"
    "    df: 地震数据（时间索引，列 lat、lon、magnitude、name），通常为 read_EQT 的结果\n"
    "    station: 台站位置 (纬度, 经度)，默认 (40.47, 115.94)\n"
    "    filters: 筛选条件 [(距离上限km, 最小震级), ...]，\n"
    "             例如 [(200, 3.0), (300, 4.0), (500, 5.0)]；也可只给一个条件；\n"
    "             距离小于上限且震级不小于最小震级的地震满足该条件\n"
    "    default_magnitude: 未给 filters 时的最小震级，默认 3.0\n"
    "    default_distance: 未给 filters 时的距离上限 (km)，默认 300\n"
    "\n"
    "返回:\n"
    "    筛选后的地震数据：1970-01-01 之后的全部地震，另加 distance（km）、\n"
    "    flag（满足任一条件为 1）、size（标记大小）和 text（标记文字）列";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------ helpers

py::object logical_and(const py::handle &a, const py::handle &b) { return qv::steal(PyNumber_And(a.ptr(), b.ptr())); }

py::object column(const py::handle &frame, const char *name) { return frame.attr("__getitem__")(name); }

// frame.loc[mask, name] = value
void set_where(const py::handle &frame, const py::handle &mask, const char *name, const py::handle &value) {
    frame.attr("loc").attr("__setitem__")(py::make_tuple(mask, name), value);
}

template <class T>
py::array_t<T> to_array(const std::vector<T> &values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// ------------------------------------------------------------------ read_EQT

// The whole file as text, read with the platform's default encoding and
// universal newlines. The file is closed on every path. The location must be
// text or a path object: os.fspath's TypeError refuses anything else before
// open() sees it, for open() takes an integer as a file descriptor and would
// read and then close the caller's own open file.
py::object read_text(const py::object &path) {
    py::object location = qv::steal(PyOS_FSPath(path.ptr()));
    py::object file = py::module_::import("builtins").attr("open")(location, "r");
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
            // the reading error is the one that matters
        }
        throw;
    }
    file.attr("close")();
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("the catalogue file did not yield text");
    return text;
}

// float() of one field, NaN where float() refuses it (ValueError, IndexError).
double python_float(const py::object &field) {
    PyObject *value = PyFloat_FromString(field.ptr());
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_IndexError)) {
            PyErr_Clear();
            return kNaN;
        }
        throw py::error_already_set();
    }
    double result = PyFloat_AS_DOUBLE(value);
    Py_DECREF(value);
    return result;
}

// The catalogue text and where its lines start. A UTF-8 byte-order mark
// decodes to U+FEFF, which is no white space and would shift every column of
// the first line: it is not part of the text.
struct Catalogue {
    py::object text;
    Py_ssize_t offset = 0;  // code points skipped at the start
    Py_ssize_t length = 0;  // code points after them
    int kind = 1;           // bytes per code point

    explicit Catalogue(py::object whole) : text(std::move(whole)) {
        const Py_ssize_t total = PyUnicode_GET_LENGTH(text.ptr());
        if (total > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) offset = 1;
        length = total - offset;
        kind = PyUnicode_KIND(text.ptr());
    }

    // The parser's rows; `text` is immutable and held, so the lock is released.
    std::vector<ep::Row> parse() const {
        const char *data = static_cast<const char *>(PyUnicode_DATA(text.ptr())) + offset * kind;
        py::gil_scoped_release nogil;
        return ep::parse_catalogue(data, kind, static_cast<std::size_t>(length));
    }

    py::object substring(const ep::Span &span) const {
        return qv::steal(PyUnicode_Substring(text.ptr(), offset + static_cast<Py_ssize_t>(span.begin),
                                             offset + static_cast<Py_ssize_t>(span.end)));
    }
};

// The frame's columns, gathered row by row. Dates the parser left open are
// collected with their rows, for one conversion by pandas afterwards.
struct Columns {
    std::vector<double> numbers[ep::kNumbers];
    std::vector<std::int64_t> dates;
    py::list names;
    py::list open_dates;
    std::vector<std::size_t> open_rows;

    Columns(const Catalogue &catalogue, const std::vector<ep::Row> &rows)
        : dates(rows.size(), std::numeric_limits<std::int64_t>::min()),  // NaT
          names(static_cast<py::ssize_t>(rows.size())) {
        py::object nan = py::float_(kNaN);
        for (auto &values : numbers) values.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ep::Row &row = rows[i];
            for (int k = 0; k < ep::kNumbers; ++k) {
                switch (row.state[k]) {
                    case ep::Field::Value: numbers[k][i] = row.number[k]; break;
                    case ep::Field::Missing: numbers[k][i] = kNaN; break;
                    case ep::Field::Deferred: numbers[k][i] = python_float(catalogue.substring(row.field[k])); break;
                }
            }
            if (row.date_ok) {
                dates[i] = row.date_ns;
            } else {
                open_dates.append(catalogue.substring(row.date));
                open_rows.push_back(i);
            }
            py::object name = row.name.empty() ? nan : catalogue.substring(row.name);
            PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name.release().ptr());
        }
    }

    // The open dates by pandas' own rule (NaT where it cannot read them).
    void settle_open_dates(const py::object &pd) {
        if (open_rows.empty()) return;
        py::object parsed = pd.attr("to_datetime")(open_dates, py::arg("format") = kDateFormat,
                                                   py::arg("errors") = "coerce");
        auto ns = py::array_t<std::int64_t>::ensure(
            pd.attr("DatetimeIndex")(parsed).attr("as_unit")("ns").attr("asi8"));
        if (!ns || static_cast<std::size_t>(ns.size()) != open_rows.size())
            throw py::value_error("unexpected result of the date conversion");
        auto values = ns.unchecked<1>();
        for (std::size_t j = 0; j < open_rows.size(); ++j) dates[open_rows[j]] = values(static_cast<py::ssize_t>(j));
    }

    py::object frame(const py::object &pd) const {
        py::object times = to_array(dates).attr("view")("M8[ns]");
        py::object index = pd.attr("DatetimeIndex")(times, py::arg("name") = "ind");
        py::dict columns;
        columns["lon"] = to_array(numbers[ep::kLon]);
        columns["lat"] = to_array(numbers[ep::kLat]);
        columns["magnitude"] = to_array(numbers[ep::kMagnitude]);
        columns["name"] = names;
        return pd.attr("DataFrame")(columns, py::arg("index") = index);
    }
};

py::object read_eqt(const py::object &eqt_dir) {
    const Catalogue catalogue(read_text(eqt_dir));
    Columns columns(catalogue, catalogue.parse());
    py::object pandas = pd();
    columns.settle_open_dates(pandas);
    return columns.frame(pandas);
}

// ------------------------------------------------------------------ filtered_eqts

py::object normalise_rules(const py::object &filters, const py::object &default_magnitude,
                           const py::object &default_distance) {
    if (filters.is_none()) {
        py::list rules;
        rules.append(py::make_tuple(default_distance, default_magnitude));
        return rules;
    }
    if (PyList_Check(filters.ptr())) return filters;
    py::list rules;
    rules.append(filters);
    return rules;
}

// Geodesic distance in km from the epicentre of every row to the station;
// infinity where it cannot be computed.
py::object distances(const py::object &frame, const py::object &station) {
    py::object distance = geodesic();
    std::vector<double> result;
    for (py::handle item : frame.attr("iterrows")()) {
        py::object row = py::reinterpret_borrow<py::tuple>(item)[1];
        py::tuple epicentre = py::make_tuple(row.attr("lat"), row.attr("lon"));
        result.push_back(qv::catch_exception(
            [&] { return py::float_(distance(epicentre, station).attr("kilometers")).cast<double>(); },
            [](py::error_already_set &) { return kInf; }));
    }
    return to_array(result);
}

py::object filtered_eqts(const py::object &df, const py::object &station, const py::object &filters,
                         const py::object &default_magnitude, const py::object &default_distance) {
    py::object rules = normalise_rules(filters, default_magnitude, default_distance);

    df.attr("index").attr("name") = "date";
    py::object later = qv::compare(df.attr("index"), py::str(kTimeCut), Py_GT);
    py::object result = df.attr("loc").attr("__getitem__")(later).attr("copy")();

    qv::set_item(result, py::str("distance"), distances(result, station));

    qv::set_item(result, py::str("flag"), py::int_(0));
    for (py::handle rule : rules) {
        auto limits = qv::unpack(rule, 2);
        py::object dist_limit = limits[0], mag_limit = limits[1];
        py::object mask = logical_and(qv::compare(column(result, "distance"), dist_limit, Py_LT),
                                      qv::compare(column(result, "magnitude"), mag_limit, Py_GE));
        set_where(result, mask, "flag", py::int_(1));
    }

    py::object magnitude = column(result, "magnitude");
    qv::set_item(result, py::str("size"), (magnitude - py::int_(3)) * py::int_(5));
    set_where(result, qv::compare(column(result, "size"), py::int_(5), Py_LT), "size", py::int_(5));

    py::object name = column(result, "name");
    // A catalogue without any place name holds the names as an all-NaN float
    // column; as objects they give missing labels instead of a type error.
    if (py::str(name.attr("dtype").attr("kind")).cast<std::string>() == "f" &&
        qv::truthy(name.attr("isna")().attr("all")()))
        name = name.attr("astype")("object");
    py::object as_text = qv::str_type();
    py::object distance_text = column(result, "distance").attr("round")(1).attr("astype")(as_text);
    py::object text = name + py::str("Ml") + magnitude.attr("astype")(as_text) + py::str("\n") + distance_text +
                      py::str("km");
    qv::set_item(result, py::str("text"), text);
    return result;
}

}  // namespace
}  // namespace qv::EQT

QV_MODULE(EQT, m) {
    using namespace qv::EQT;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("geodesic") = py::module_::import("geopy.distance").attr("geodesic");

    m.attr("read_EQT") =
        qv::make_function(m, "read_EQT", "eqt_dir", py::cpp_function(&read_eqt, py::name("read_EQT")), kReadDoc);
    py::dict defaults;
    defaults["_station"] = py::make_tuple(40.47, 115.94);
    m.attr("filtered_eqts") = qv::make_function(
        m, "filtered_eqts", "df, station=_station, filters=None, default_magnitude=3.0, default_distance=300",
        py::cpp_function(&filtered_eqts, py::name("filtered_eqts")), kFilterDoc, defaults);
}

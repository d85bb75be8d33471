#include "recordprep_py.h"

#include "fetching.h"
#include "recordprep.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv::fetching {

namespace rp = qv::recordprep;

namespace {

// Records decompressed per round: bounds the memory held outside Python.
constexpr std::size_t kBatch = 32;

// gzip.decompress(value).decode(), as Python does it.
py::object python_decompress(const py::object &gzip, const py::handle &value) {
    return gzip.attr("decompress")(value).attr("decode")();
}

py::object marker() { return py::str(std::string(rp::kNullDayMarker)); }

// str.replace("NULLALL", null_day) of a text: for a literal pattern the same
// as the regular-expression substitution.
py::object replace_markers(const py::object &text, const py::object &null_day) {
    if (!PyUnicode_Check(text.ptr())) return text;
    PyObject *replaced = PyUnicode_Replace(text.ptr(), marker().ptr(), null_day.ptr(), -1);
    if (!replaced) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(replaced);
}

bool is_standard_decompress(const py::object &gzip) {
    py::object fn = gzip.attr("decompress");
    if (!PyFunction_Check(fn.ptr())) return false;
    return py::str(fn.attr("__module__")).cast<std::string>() == "gzip" &&
           py::str(fn.attr("__qualname__")).cast<std::string>() == "decompress";
}

// The 1-byte payload of a text whose characters all fit in one byte, or
// nothing. "NULLALL" is ASCII, so a byte search finds it in such a text.
bool one_byte_view(PyObject *text, std::string_view &view) {
    if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return false;
    view = std::string_view(static_cast<const char *>(PyUnicode_DATA(text)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

// The job's bytes decoded as UTF-8; empty when they are not valid UTF-8 (the
// caller then lets Python's own path raise its error, with positions in the
// original text).
py::object decode_utf8(const rp::GzipJob &job) {
    PyObject *s = PyUnicode_DecodeUTF8(job.text.data(), static_cast<Py_ssize_t>(job.text.size()), "strict");
    if (s) return py::reinterpret_steal<py::object>(s);
    PyErr_Clear();
    return py::object();
}

// One bytes value per job; the values stay referenced by `cells`, and bytes
// are immutable, so their buffers can be read without the GIL. job_of[row]
// is the row's job, or -1 for a row Python handles.
void collect_jobs(const py::list &cells, std::vector<rp::GzipJob> &jobs, std::vector<std::ptrdiff_t> &job_of) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        PyObject *v = cells[i].ptr();
        if (!PyBytes_CheckExact(v)) continue;
        rp::GzipJob job;
        job.data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(v));
        job.size = static_cast<std::size_t>(PyBytes_GET_SIZE(v));
        job_of[i] = static_cast<std::ptrdiff_t>(jobs.size());
        jobs.push_back(std::move(job));
    }
}

// Runs the jobs a batch at a time, as the rows ask for them. Each record
// whose trailer announces its length is offered a new ASCII str of that
// length as room, and is decompressed into it on the worker threads (a str is
// ours alone until it is handed out); the other ASCII texts (markers
// expanded, several members) are copied into new str objects, again on the
// worker threads. A batch bounds the memory held outside Python.
class Batches {
  public:
    Batches(std::vector<rp::GzipJob> &jobs, const std::string_view *replacement)
        : jobs_(jobs), made_(jobs.size()), replacement_(replacement),
          threads_(rp::worker_count(std::min(jobs.size(), kBatch))) {}

    // The text of job j (running its batch first when needed); empty when
    // the kernel rejected it or its bytes are not valid UTF-8.
    py::object take(std::size_t j) {
        if (j >= done_) run(j);
        rp::GzipJob &job = jobs_[j];
        py::object text;
        if (made_[j]) {
            text = std::move(made_[j]);
        } else if (job.ok) {
            text = decode_utf8(job);
        }
        std::string().swap(job.text);
        return text;
    }

  private:
    static py::object new_ascii(std::size_t length) {
        PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }

    void run(std::size_t first) {
        const std::size_t end = std::min(first + kBatch, jobs_.size());
        for (std::size_t k = first; k < end; ++k) {
            rp::GzipJob &job = jobs_[k];
            std::size_t length = rp::text_length_hint(job.data, job.size);
            if (length == 0) continue;
            PyObject *room = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
            if (!room) {  // no room: the record takes the kernel's own buffer
                PyErr_Clear();
                continue;
            }
            made_[k] = py::reinterpret_steal<py::object>(room);
            job.room = static_cast<char *>(PyUnicode_DATA(room));
            job.room_size = length;
        }
        {
            py::gil_scoped_release release;
            rp::gunzip_jobs(jobs_, first, end, replacement_, threads_);
        }
        std::vector<char *> targets(end - first, nullptr);
        for (std::size_t k = first; k < end; ++k) {
            rp::GzipJob &job = jobs_[k];
            if (job.ok && job.in_room) continue;
            made_[k] = py::object();
            if (!job.ok || !job.ascii) continue;
            made_[k] = new_ascii(job.text.size());
            targets[k - first] = static_cast<char *>(PyUnicode_DATA(made_[k].ptr()));
        }
        {
            py::gil_scoped_release release;
            rp::move_texts(jobs_, first, targets, threads_);
        }
        done_ = end;
    }

    std::vector<rp::GzipJob> &jobs_;
    std::vector<py::object> made_;
    const std::string_view *replacement_;
    unsigned threads_;
    std::size_t done_ = 0;  // jobs [0, done_) have run
};

}  // namespace

bool native_gzip() { return is_standard_decompress(gzip()); }

py::list decompress_values(const py::object &values, const py::object &null_day) {
    py::object gzip = fetching::gzip();
    const bool expand = !null_day.is_none();
    py::list cells = values.attr("tolist")();
    const std::size_t n = cells.size();

    std::vector<rp::GzipJob> jobs;
    std::vector<std::ptrdiff_t> job_of(n, -1);
    if (native_gzip()) collect_jobs(cells, jobs, job_of);
    std::string replacement = expand ? null_day.cast<std::string>() : std::string();
    const std::string_view replacement_view = replacement;
    Batches batches(jobs, expand ? &replacement_view : nullptr);

    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::handle v = cells[i];
        py::object text;
        if (v.is_none()) {
            text = py::str("");
        } else if (job_of[i] >= 0) {
            text = batches.take(static_cast<std::size_t>(job_of[i]));
        }
        if (!text) {  // Python's own path: its result, or its error
            text = python_decompress(gzip, v);
            if (expand) text = replace_markers(text, null_day);
        }
        out[i] = text;
    }
    return out;
}

bool native_expand_possible(const py::object &df, py::ssize_t skip) {
    py::object pd = fetching::pd();
    if (py::bool_(pd.attr("get_option")("future.infer_string"))) return false;
    py::object np_dtype = py::module_::import("numpy").attr("dtype");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    py::object iloc = df.attr("iloc");
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(dtypes.size()); ++i) {
        py::object dtype = dtypes[i];
        if (!py::isinstance(dtype, np_dtype)) return false;
        if (i == skip || dtype.attr("kind").cast<std::string>() != "O") continue;
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::list cells = column.attr("tolist")();
        bool has_text = false;
        for (auto c : cells) {
            if (PyUnicode_Check(c.ptr())) {
                has_text = true;
                break;
            }
        }
        // A column with text stays object after pandas' conversion; one without
        // text might become numeric or date-time, which pandas must decide.
        if (!has_text && column.attr("infer_objects")().attr("dtype").attr("kind").cast<std::string>() != "O")
            return false;
    }
    return true;
}

void expand_null_days(const py::object &df, const py::str &null_day, py::ssize_t skip) {
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    py::object iloc = df.attr("iloc");
    for (py::ssize_t col = 0; col < static_cast<py::ssize_t>(dtypes.size()); ++col) {
        if (col == skip || dtypes[col].attr("kind").cast<std::string>() != "O") continue;
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
        py::list cells = column.attr("tolist")();
        const std::size_t n = cells.size();

        // Texts of one-byte characters are scanned natively; wider ones by Python.
        std::vector<std::string_view> views;
        std::vector<std::size_t> view_row;
        std::vector<std::size_t> hits;
        for (std::size_t r = 0; r < n; ++r) {
            PyObject *c = cells[r].ptr();
            if (!PyUnicode_Check(c)) continue;
            std::string_view view;
            if (one_byte_view(c, view)) {
                views.push_back(view);
                view_row.push_back(r);
            } else {
                int has = PySequence_Contains(c, marker().ptr());
                if (has < 0) throw py::error_already_set();
                if (has) hits.push_back(r);
            }
        }
        std::vector<char> found;
        {
            py::gil_scoped_release release;
            found = rp::contains_markers(views, rp::worker_count(views.size() / 16 + 1));
        }
        for (std::size_t k = 0; k < found.size(); ++k)
            if (found[k]) hits.push_back(view_row[k]);
        if (hits.empty()) continue;

        py::object array = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
        for (std::size_t r : hits) array[py::int_(r)] = replace_markers(cells[r], null_day);
        df.attr("isetitem")(col, array);
    }
}

}  // namespace qv::fetching

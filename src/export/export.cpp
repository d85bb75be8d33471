// quorvel.export: QZAD tables and files.
//
// `to_qzad` turns a DataFrame into an Arrow table whose schema metadata holds
// the pandas description, the QZAD format marks and the caller's metadata as
// JSON text; `export_qzad` writes it as Parquet, `export_to_feather` as a
// Feather (version 2) file. Path targets are written through a temporary file
// in the same folder, so a failed write leaves an existing file untouched.
#include "seams.h"

#include <string>

namespace qv::exporting {
namespace {

constexpr const char *kToQzadDoc =
    "将带有元数据的 Pandas DataFrame 转换为 QZAD (Derevoza Arrow Data) 格式。\n"
    "\n"
    "参数:\n"
    "    df (pd.DataFrame): 要转换的数据表，本身不被修改。\n"
    "    metadata (dict, 可选): 附加元数据，每个值以 JSON 文本写入 schema 元数据，\n"
    "        排在 format_name 与 format_version 之后。\n"
    "\n"
    "返回:\n"
    "    pa.Table: 带有 QZAD schema 元数据的 Arrow Table。\n";

constexpr const char *kExportQzadDoc =
    "将数据导出为 QZAD 格式 (基于 Parquet 存储)。\n"
    "\n"
    "参数:\n"
    "    df (pd.DataFrame): 要导出的数据表。\n"
    "    file_path (str): 目标文件路径。\n"
    "    metadata (dict, 可选): 附加元数据，以 JSON 文本保存。\n";

constexpr const char *kExportFeatherDoc = "将数据导出为 Feather 格式，包含元数据。";

constexpr const char *kConversionFailed = "转换 Arrow Table 失败: ";
constexpr const char *kExported = "数据已导出至 ";

py::bytes utf8(const py::handle &text) { return text.attr("encode")("utf-8"); }

// The frame's own description lives under this key; a second entry of that
// name would make the table unreadable as a frame.
void refuse_reserved_key(const py::handle &key) {
    bool reserved = (PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str("pandas"))) ||
                    (PyBytes_Check(key.ptr()) && py::reinterpret_borrow<py::bytes>(key).equal(py::bytes("pandas")));
    if (reserved) {
        throw py::value_error("metadata key \"pandas\" is reserved for the table's pandas description");
    }
}

// The format marks followed by the caller's entries (values as JSON text).
py::dict qzad_entries(const py::object &metadata) {
    py::dict base;
    base["format_name"] = py::str("QZAD");
    base["format_version"] = py::str("1.0.0");
    if (truthy(metadata)) {
        py::object dumps = json().attr("dumps");
        py::dict decoded;
        for (py::handle pair : metadata.attr("items")()) {
            // `for key, value in metadata.items()`
            auto entry = qv::unpack(pair, 2);
            py::object key = entry[0], value = entry[1];
            refuse_reserved_key(key);
            decoded[key] = utf8(dumps(value));
        }
        base.attr("update")(decoded);
        return base;
    }
    py::dict encoded;
    for (auto item : base) {
        encoded[item.first] = PyUnicode_Check(item.second.ptr()) ? utf8(item.second)
                                                                  : utf8(json().attr("dumps")(item.second));
    }
    return encoded;
}

py::object convert(const py::object &df, const py::object &metadata) {
    return qv::catch_exception(
        [&]() -> py::object {
            py::object table = pa().attr("Table").attr("from_pandas")(df);
            py::dict entries = qzad_entries(metadata);
            py::object existing = table.attr("schema").attr("metadata");
            py::dict merged = truthy(existing) ? py::dict(existing) : py::dict();
            merged.attr("update")(entries);
            return table.attr("replace_schema_metadata")(merged);
        },
        [&](py::error_already_set &e) -> py::object {
            // Built as Python text: the error's text may hold characters
            // (lone surrogates) that have no UTF-8 form.
            logger().attr("error")(py::str(kConversionFailed) + py::str(e.value()));
            throw e;
        });
}

// Converts, writes with `write(table, target)` and logs the INFO record.
void export_table(const py::object &df, const py::object &file_path, const py::object &metadata,
                  py::object (*writer)(), const char *suffix) {
    py::object table = to_qzad()(df, metadata);
    py::object write = writer();
    qv::write_target(file_path, [&](const py::object &target) { write(table, target); });
    // Built as Python text: the target's text may hold lone surrogates.
    logger().attr("info")(py::str(kExported) + py::str(file_path) + py::str(suffix));
}

py::object parquet_writer() { return pq().attr("write_table"); }

// The Feather module is imported at each call, after the conversion.
py::object feather_writer() { return py::module_::import("pyarrow.feather").attr("write_feather"); }

// `from .journalsetup import fetching_logger`; only an import error (missing
// module or name) falls back to the logger "export".
void bind_logger(py::module_ &m) {
    std::string package = py::str(m.attr("__name__").attr("rpartition")(".")[py::int_(0)]).cast<std::string>();
    try {
        m.attr("logger") = qv::import_from(package.c_str(), "journalsetup", "fetching_logger");
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("logger") = logging.attr("getLogger")("export");
}

// The two writers of the module: the same steps, each with its file format.
void export_qzad(const py::object &df, const py::object &file_path, const py::object &metadata) {
    export_table(df, file_path, metadata, &parquet_writer, " (QZAD 格式)");
}

void export_to_feather(const py::object &df, const py::object &file_path, const py::object &metadata) {
    export_table(df, file_path, metadata, &feather_writer, "");
}

}  // namespace
}  // namespace qv::exporting

QV_MODULE(export, m) {
    using namespace qv::exporting;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pa") = py::module_::import("pyarrow");
    m.attr("pq") = py::module_::import("pyarrow.parquet");
    m.attr("json") = py::module_::import("json");
    bind_logger(m);

    m.attr("to_qzad") = qv::make_function(m, "to_qzad", "df, metadata=None",
                                          py::cpp_function(&convert, py::name("to_qzad")), kToQzadDoc);
    m.attr("export_qzad") = qv::make_function(m, "export_qzad", "df, file_path, metadata=None",
                                              py::cpp_function(&export_qzad, py::name("export_qzad")),
                                              kExportQzadDoc);
    m.attr("export_to_feather") = qv::make_function(m, "export_to_feather", "df, file_path, metadata=None",
                                                    py::cpp_function(&export_to_feather, py::name("export_to_feather")),
                                                    kExportFeatherDoc);
}

// DatabaseType and SampleRateType: the two constant tables that turn a
// caller's Chinese names into the codes of the data-table names. Each call
// rebuilds its table from the class attributes as they are at that moment, so
// a caller that rebinds a constant is obeyed, and every record is new.
#include "fetching.h"
#include "samplerate.h"

namespace qv::fetching {
namespace {

struct RateRow {
    const char *constant;  // class attribute holding the canonical name
    const char *name;
    const char *alias;
    const char *id;
    long rate;  // seconds between samples
};

// The names of the shared sample rates; the id and seconds are theirs.
constexpr RateRow named(const char *constant, const char *name, const char *alias, const samplerate::Rate &rate) {
    return {constant, name, alias, rate.id, rate.seconds};
}

constexpr RateRow kRates[] = {
    named("SECOND", "秒钟值", "秒值", samplerate::kSecond),
    named("MINUTE", "分钟值", "分值", samplerate::kMinute),
    named("HOUR", "小时值", "整点值", samplerate::kHour),
    named("DAY", "日均值", "日值", samplerate::kDay),
};

struct BaseRow {
    const char *constant;
    const char *name;
    const char *code;  // the code that the data-table names contain
};

constexpr BaseRow kBases[] = {
    {"RAW", "原始库", "DYS"},
    {"PREPROCESSED", "预处理库", "DYU"},
    {"PRODUCT", "产品库", "CP"},
};

py::object database_type_get_id(const py::object &db_type) {
    py::object cls = DatabaseType();
    py::dict codes;
    for (const auto &row : kBases) codes[cls.attr(row.constant)] = py::str(row.code);
    return codes.attr("get")(db_type);
}

py::object sample_rate_get_config(py::object rate_type) {
    py::object cls = SampleRateType();
    py::dict configs;
    for (const auto &row : kRates) {
        py::dict config;
        config["id"] = py::str(row.id);
        config["rate"] = py::int_(row.rate);
        config["null_count"] = py::int_(86400 / row.rate);
        configs[cls.attr(row.constant)] = config;
    }
    py::dict aliases;
    for (const auto &row : kRates) aliases[py::str(row.alias)] = cls.attr(row.constant);
    if (aliases.contains(rate_type)) rate_type = aliases[rate_type];
    return configs.attr("get")(rate_type);
}

py::object sample_rate_get_rate_by_id(py::object rate_id) {
    py::dict rates;
    for (const auto &row : kRates) rates[py::str(row.id)] = py::int_(row.rate);
    if (!PyUnicode_Check(rate_id.ptr())) rate_id = py::str(rate_id);
    return rates.attr("get")(rate_id);
}

}  // namespace

void add_type_tables(py::module_ &m) {
    py::dict base_ns;
    for (const auto &row : kBases) base_ns[row.constant] = py::str(row.name);
    base_ns["get_id"] = static_operation(m, "get_id", "db_type", &database_type_get_id, nullptr);
    m.attr("DatabaseType") = make_class("DatabaseType", base_ns, m);

    py::dict rate_ns;
    for (const auto &row : kRates) rate_ns[row.constant] = py::str(row.name);
    rate_ns["get_config"] =
        static_operation(m, "get_config", "rate_type", &sample_rate_get_config, nullptr);
    rate_ns["get_rate_by_id"] = static_operation(m, "get_rate_by_id", "rate_id",
                                                 &sample_rate_get_rate_by_id, "根据采样率ID获取对应的秒数");
    m.attr("SampleRateType") = make_class("SampleRateType", rate_ns, m);
}

}  // namespace qv::fetching

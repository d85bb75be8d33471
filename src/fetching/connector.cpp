// DatabaseConnector and conn_to_Oracle: connections by alias of default.conf
// (working directory, then ~/.quorv), the one-time thick-mode initialisation
// of the Oracle client, and the cache namespace and alias in `conn.info`.
//
// The password never reaches a log record: it is escaped into the URL (so any
// character survives the URL parser), the URL itself is never logged, reader
// errors that can quote a raw value are reported by class, section and option
// only, and any other error text is logged with the password masked.
#include "fetching.h"

namespace qv::fetching {
namespace {

constexpr const char *kConfigMissing = "数据库配置文件缺失或不完整，请检查default.conf";
constexpr const char *kConnectError = "数据库连接错误: ";
constexpr const char *kConnectDoc = "连接到Oracle数据库";
constexpr const char *kThickDoc = "Initialize python-oracledb in Thick mode for legacy Oracle compatibility.";
constexpr const char *kRequiredKeys[] = {"HOST", "PORT", "USERNAME", "PASSWORD", "TNSNAME"};

py::object thick_mode_folder(const py::object &config, const py::object &db, const char *key) {
    return config.attr("get")(db, key, py::arg("fallback") = "").attr("strip")();
}

py::none init_oracle_thick_mode(const py::object &config, const py::object &db) {
    if (thick_mode_ready()) return py::none();
    py::object driver = oracledb();
    if (driver.is_none()) {
        PyErr_SetString(PyExc_ImportError, "oracledb is not installed");
        throw py::error_already_set();
    }
    py::object lib_dir = thick_mode_folder(config, db, "ORACLE_CLIENT_LIB_DIR");
    py::object config_dir = thick_mode_folder(config, db, "ORACLE_CONFIG_DIR");
    py::dict kwargs;
    if (py::bool_(lib_dir)) kwargs["lib_dir"] = lib_dir;
    if (py::bool_(config_dir)) kwargs["config_dir"] = config_dir;
    driver.attr("init_oracle_client")(**kwargs);
    set_thick_mode_ready();
    logger().attr("debug")("python-oracledb Thick mode initialized.");
    return py::none();
}

// The text logged for a failed connection attempt. The reader's errors about a
// missing section or option name only names; its other errors (interpolation
// errors) can quote the raw value, so they are described by class, section and
// option. Any other text has the password, raw or URL-escaped, masked.
std::string describe_failure(const py::error_already_set &e, const py::object &configparser,
                             const py::object &password, const py::object &quoted_password) {
    py::object value = e.value();
    if (e.matches(configparser.attr("Error").ptr())) {
        if (e.matches(configparser.attr("NoOptionError").ptr()) || e.matches(configparser.attr("NoSectionError").ptr()))
            return exc_str(e);
        std::string text = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
        text += " (value not shown)";
        for (const char *field : {"section", "option"}) {
            py::object part = py::getattr(value, field, py::none());
            if (!part.is_none()) text += std::string(", ") + field + " " + py::repr(part).cast<std::string>();
        }
        return text;
    }
    py::object text = py::str(value);
    for (const py::object &secret : {password, quoted_password}) {
        if (PyUnicode_Check(secret.ptr()) && py::len(secret) > 0) text = text.attr("replace")(secret, "***");
    }
    return text.cast<std::string>();
}

py::object connect_to_oracle(const py::object &db) {
    py::object reader = configparser();
    py::object log = logger();

    py::object config = reader.attr("ConfigParser")();
    py::object path = os().attr("path");
    py::object home_copy = path.attr("join")(path.attr("expanduser")("~"), ".quorv", "default.conf");
    py::list locations;
    locations.append("default.conf");
    locations.append(home_copy);
    config.attr("read")(locations);

    if (!py::bool_(config.attr("sections")()) || !py::bool_(config.attr("__contains__")(db))) {
        log.attr("error")(kConfigMissing);
        return py::none();
    }

    py::object password = py::none(), quoted_password = py::none();
    return catch_exception(
        [&]() -> py::object {
            py::object values[5];
            for (int i = 0; i < 5; ++i) values[i] = config.attr("get")(db, kRequiredKeys[i]);
            const py::object &host = values[0], &port = values[1], &user = values[2], &tns = values[4];
            password = values[3];

            DatabaseConnector().attr("_init_oracle_thick_mode")(config, db);

            py::object quote = py::module_::import("urllib.parse").attr("quote");
            quoted_password = quote(password, py::arg("safe") = "");
            py::object url = py::str("oracle+oracledb://") + quote(user, py::arg("safe") = "") + py::str(":") +
                             quoted_password + py::str("@") + host + py::str(":") + port + py::str("/") + tns;
            py::object engine = create_engine()(url, py::arg("echo") = false);
            py::object conn = engine.attr("connect")();

            py::object info = conn.attr("info");
            info["quorvel_cache_namespace"] = host;
            info["quorvel_db_alias"] = db;
            log.attr("debug")(host + py::str(" 已连接..."));
            return conn;
        },
        [&](py::error_already_set &e) -> py::object {
            std::string text = describe_failure(e, reader, password, quoted_password);
            log.attr("error")(py::str(std::string(kConnectError) + text));
            return py::none();
        });
}

py::object conn_to_oracle(const py::object &db) {
    return DatabaseConnector().attr("connect_to_oracle")(db);
}

}  // namespace

void add_database_connector(py::module_ &m) {
    py::dict ns;
    ns["_init_oracle_thick_mode"] = static_operation(m, "_init_oracle_thick_mode", "config, db",
                                                     &init_oracle_thick_mode, kThickDoc);
    ns["connect_to_oracle"] =
        static_operation(m, "connect_to_oracle", "db", &connect_to_oracle, kConnectDoc);
    m.attr("DatabaseConnector") = make_class("DatabaseConnector", ns, m, "数据库连接管理类");
}

void add_connection_function(py::module_ &m) {
    module_function(m, "conn_to_Oracle", "db", &conn_to_oracle, kConnectDoc);
}

}  // namespace qv::fetching

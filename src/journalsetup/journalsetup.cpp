// quorvel.journalsetup: the package's one log file and process-wide logging
// configuration, and the three named loggers. All work happens at first import.
#include "qvcore.h"

namespace py = pybind11;

namespace {
constexpr const char *kFormat = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
constexpr const char *kDateFormat = "%Y-%m-%d %H:%M:%S";
}  // namespace

QV_MODULE(journalsetup, m) {
    py::module_ logging = py::module_::import("logging");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::module_ os = py::module_::import("os");
    m.attr("logging") = logging;
    m.attr("Path") = Path;
    m.attr("os") = os;

    py::object log_dir;
    if (py::str(os.attr("name")).equal(py::str("nt"))) {
        // The home folder is determined even when LOCALAPPDATA is set; an empty
        // LOCALAPPDATA is used as it is (relative to the working directory).
        py::object fallback = Path.attr("home")() / py::str("AppData/Local");
        py::object base = os.attr("environ").attr("get")("LOCALAPPDATA", fallback);
        log_dir = Path(base) / py::str("quorvel") / py::str("logs");
    } else {
        log_dir = Path.attr("home")() / py::str(".local") / py::str("share") / py::str("quorvel") / py::str("logs");
    }
    m.attr("log_dir") = log_dir;
    log_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::object log_file = log_dir / py::str("app.log");
    m.attr("log_file") = log_file;

    py::list handlers;
    handlers.append(logging.attr("FileHandler")(log_file));
    handlers.append(logging.attr("StreamHandler")());
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"), py::arg("format") = kFormat,
                                py::arg("datefmt") = kDateFormat, py::arg("handlers") = handlers);

    for (const char *name : {"plotting", "fetching", "cleaning"}) {
        py::object logger = logging.attr("getLogger")(name);
        logger.attr("setLevel")(logging.attr("INFO"));
        m.attr((std::string(name) + "_logger").c_str()) = logger;
    }
}

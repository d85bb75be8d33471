// quorvel.chartaids module body: the process-wide chart style and the font
// dictionaries that every chart module binds, then the four helper functions.
#include <utility>

#include "chartaids.h"

namespace py = pybind11;

namespace {

// matplotlib.rcParams[key] = value, with `matplotlib` looked up in the module's
// namespace and rcParams read afresh for every write.
void set_style(py::module_ &m, const char *key, const py::object &value) {
    qv::set_item(m.attr("matplotlib").attr("rcParams"), py::str(key), value);
}

// A new dictionary filled key by key, in the order given.
py::dict font(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[key, value] : items) d[py::str(key)] = value;
    return d;
}

}  // namespace

QV_MODULE(chartaids, m) {
    using namespace qv::chartaids;
    m.attr("os") = qv::import("os");
    m.attr("matplotlib") = qv::import("matplotlib");
    m.attr("pd") = qv::import("pandas");
    m.attr("logger") = qv::import_from("quorvel", "journalsetup", "plotting_logger");

    // The chart style: one assignment each, in this order. A rejected value ends
    // the import with the writes before it kept.
    set_style(m, "axes.unicode_minus", py::bool_(false));
    set_style(m, "axes.spines.top", py::bool_(false));
    set_style(m, "svg.fonttype", py::str("none"));
    set_style(m, "axes.spines.right", py::bool_(false));
    set_style(m, "xtick.direction", py::str("out"));
    set_style(m, "ytick.direction", py::str("out"));
    set_style(m, "font.family", py::str("serif"));
    py::list serif;
    for (const char *family : {"STSong", "SimSun", "DengXian", "Times New Roman", "serif"}) serif.append(family);
    set_style(m, "font.serif", serif);
    set_style(m, "font.size", py::int_(12));
    set_style(m, "mathtext.fontset", py::str("stix"));
    set_style(m, "pdf.fonttype", py::int_(42));
    set_style(m, "axes.xmargin", py::float_(0.01));

    // The font dictionaries: one object each per process; the chart modules bind
    // these very objects, so a caller's change reaches every later chart.
    const py::str song("STSong"), black("black"), normal("normal");
    m.attr("font_title") = font({{"family", song}, {"color", black}, {"weight", normal}, {"size", py::int_(11)}});
    m.attr("font_xlabel") = font({{"family", song}, {"weight", normal}, {"size", py::int_(11)}});
    m.attr("font_unit") = font({{"family", song}, {"weight", normal}, {"size", py::int_(11)}});
    m.attr("font_suptitle") =
        font({{"family", py::str("SimHei")}, {"color", black}, {"weight", normal}, {"size", py::int_(16)}});
    m.attr("legend_font") = font({{"family", song}, {"size", py::int_(9)}});

    m.attr("create_figures_folder") = make_create_figures_folder(m);
    m.attr("calculate_stats") = make_calculate_stats(m);
    m.attr("get_freq_str") = make_get_freq_str(m);
    m.attr("reindex_df_by_interval") = make_reindex_df_by_interval(m);
}

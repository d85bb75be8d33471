// calculate_stats and create_figures_folder: the statistics lines' numbers and
// the folder every figure is saved into.
#include "chartaids.h"

namespace qv::chartaids {
namespace {

constexpr const char *kStatsDoc =
    "计算统计信息，包括均值、标准差和上下限\n\n    参数:\n    df: 包含观测值的 DataFrame\n    column: 要分析的列名\n"
    "    multiplier: 用于计算上下限的倍数\n\n    返回:\n    dict: 包含统计信息的字典\n    ";
constexpr const char *kFolderDoc = "创建保存图像的文件夹";

// The library's own reductions with their defaults (NaN skipped, std with one
// degree of freedom); the limits from the values stored under mean and std.
py::object calculate_stats(const py::object &df, const py::object &column, const py::object &multiplier) {
    py::dict stats;
    for (const char *reduction : {"mean", "median", "std", "min", "max"})
        stats[reduction] = df[column].attr(reduction)();
    // mean -/+ multiplier * std, both read back from the dictionary each time.
    auto mean = [&] { return py::object(stats["mean"]); };
    auto spread = [&] { return multiplier * py::object(stats["std"]); };
    stats["lower_limit"] = mean() - spread();
    stats["upper_limit"] = mean() + spread();
    return stats;
}

void create_figures_folder() {
    py::object os = chartaids::os();
    py::object cwd = os.attr("getcwd")();
    logger().attr("info")(py::str("Current working directory: ") + py::str(qv::steal(PyObject_Format(cwd.ptr(), nullptr))));
    py::str folder("figures");
    if (qv::truthy(os.attr("path").attr("exists")(folder))) return;
    try {
        os.attr("makedirs")(folder);
    } catch (py::error_already_set &e) {
        // Another process made the folder between the test and the creation: it
        // is there, which is all a chart needs. Anything else (a plain file that
        // appeared meanwhile included) is the caller's error.
        if (!e.matches(PyExc_FileExistsError) || !qv::truthy(chartaids::os().attr("path").attr("isdir")(folder))) throw;
        return;
    }
    logger().attr("info")("Created figures folder");
}

}  // namespace

py::object make_create_figures_folder(const py::module_ &m) {
    py::cpp_function target([]() { create_figures_folder(); }, py::name("create_figures_folder"));
    return qv::make_function(m, "create_figures_folder", "", target, kFolderDoc);
}

py::object make_calculate_stats(const py::module_ &m) {
    py::cpp_function target(&calculate_stats, py::name("calculate_stats"));
    return qv::make_function(m, "calculate_stats", "df, column='OBSVALUE', multiplier=2.0", target, kStatsDoc);
}

}  // namespace qv::chartaids

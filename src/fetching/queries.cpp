#include "fetching.h"

namespace qv::fetching {

void add_query_builder(py::module_ &) {}  // placeholder until written

bool is_plain_identifier(const std::string &name) {
    if (name.empty() || name.size() > 128) return false;
    if (name[0] < 'A' || name[0] > 'Z') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qv::fetching

#include "fetching.h"

namespace qv::fetching {

void add_query_builder(py::module_ &) {}  // placeholder until written

bool is_plain_identifier(const std::string &) { return false; }  // placeholder until written

}  // namespace qv::fetching

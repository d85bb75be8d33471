#include "fetching.h"

namespace qv::fetching {

void add_query_builder(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

#include "fetching.h"

namespace qv::fetching {

void add_type_tables(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

#include "fetching.h"

namespace qv::fetching {

void add_compat_functions(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

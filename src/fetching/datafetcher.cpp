#include "fetching.h"

namespace qv::fetching {

void add_data_fetcher(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

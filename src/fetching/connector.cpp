#include "fetching.h"

namespace qv::fetching {

void add_database_connector(py::module_ &) {}  // placeholder until written
void add_connection_function(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

#include "fetching.h"

namespace qv::fetching {

void add_metadata_fetcher(py::module_ &) {}  // placeholder until written
void add_dictionary_functions(py::module_ &) {}  // placeholder until written

}  // namespace qv::fetching

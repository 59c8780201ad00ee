// What the domestic and foreign account record modules (quvo.account.vorlen,
// quvo.account.kaspel) share: the names they pass on and their reply records.
#pragma once

#include <string>

#include "qv/qv.hpp"

namespace account_records {

namespace py = pybind11;

// Every public name of quvo.core.common, dataclass and List, as the record
// modules pass them on to the account clients.
inline void import_names(py::module_& m) {
  qv::import_public_names(m, "quvo.core.common");
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("List") = qv::import_attr("typing", "List");
}

// A reply record: the data class (ok, error, data) with `data_type` declared
// for its data.
template <class Tag>
void define_response(py::module_& m, const char* name, const char* data_type, const char* text) {
  qv::bind_result_record<Tag>(m, name, data_type, text);
}

}  // namespace account_records

// quvo.product.morrigal: Foreign contract records.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(morrigal, m) {
  qv::guard_object_base();
  m.doc() = "Foreign contract records.";
  // Only the record class is bound here, with no catalogue, from the foreign contract field table.
  qv::bind_keyed_record(m, "quvo.product.morrigal", "Morrigal", catalogue::kForeignContractDoc, catalogue::kForeignContract);
}

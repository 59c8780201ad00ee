// quvo.product.drevanti: Foreign contract records under another name.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(drevanti, m) {
  qv::guard_object_base();
  m.doc() = "Foreign contract records under another name.";
  qv::bind_keyed_record(m, "quvo.product.drevanti", "DREVANTI", catalogue::kForeignContractDoc, catalogue::kForeignContract);
}

// quvo.product.kt2: Domestic contract records under another name.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(kt2, m) {
  qv::guard_object_base();
  m.doc() = "Domestic contract records under another name.";
  qv::bind_keyed_record(m, "quvo.product.kt2", "KT2", catalogue::kDomesticContractDoc, catalogue::kDomesticContract);
}

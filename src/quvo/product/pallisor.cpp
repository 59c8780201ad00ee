// quvo.product.pallisor: Domestic contract records.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(pallisor, m) {
  qv::guard_object_base();
  m.doc() = "Domestic contract records.";
  // Same domestic contract fields and docs as kt2; only the class name and module differ.
  qv::bind_keyed_record(m, "quvo.product.pallisor", "Pallisor", catalogue::kDomesticContractDoc, catalogue::kDomesticContract);
}

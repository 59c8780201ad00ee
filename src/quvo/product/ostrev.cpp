// quvo.product.ostrev: Domestic product records and the process-wide domestic product catalogue.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(ostrev, m) {
  qv::guard_object_base();
  m.doc() = "Domestic product records and the process-wide domestic product catalogue.";
  catalogue::define_holder_and_record(m, "quvo.product.ostrev", "Ostrevs", "Ostrev", catalogue::kDomesticProductDoc,
                                      catalogue::kDomesticProduct);
}

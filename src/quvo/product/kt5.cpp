// quvo.product.kt5: Domestic product records under another name, with a catalogue of their own.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(kt5, m) {
  qv::guard_object_base();
  m.doc() = "Domestic product records under another name, with a catalogue of their own.";
  catalogue::define_holder_and_record(m, "quvo.product.kt5", "KT5S", "KT5", catalogue::kDomesticProductDoc,
                                      catalogue::kDomesticProduct);
}

// quvo.product.yorvast: Foreign product records and the process-wide foreign product catalogue.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(yorvast, m) {
  qv::guard_object_base();
  m.doc() = "Foreign product records and the process-wide foreign product catalogue.";
  catalogue::define_holder_and_record(m, "quvo.product.yorvast", "Yorvasts", "Yorvast", catalogue::kForeignProductDoc,
                                      catalogue::kForeignProduct);
}

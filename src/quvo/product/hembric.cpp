// quvo.product.hembric: Foreign product records under another name, with a catalogue of their own.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(hembric, m) {
  qv::guard_object_base();
  m.doc() = "Foreign product records under another name, with a catalogue of their own.";
  catalogue::define_holder_and_record(m, "quvo.product.hembric", "HEMBRICS", "HEMBRIC", catalogue::kForeignProductDoc,
                                      catalogue::kForeignProduct);
}

// quvo.product.exchange: Foreign exchange records and the process-wide exchange catalogue.
#include "quvo/product/catalogue.hpp"

PYBIND11_MODULE(exchange, m) {
  qv::guard_object_base();
  m.doc() = "Foreign exchange records and the process-wide exchange catalogue.";
  catalogue::define_holder_and_record(m, "quvo.product.exchange", "EXCHANGES", "EXCHANGE", catalogue::kExchangeDoc,
                                      catalogue::kExchange);
}

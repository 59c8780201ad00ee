// The catalogue records of quvo.product: field tables shared by each module
// and its twin, and the two shapes of module (holder and record, or record
// alone).
#pragma once

#include <vector>

#include "qv/qv.hpp"

namespace catalogue {

namespace py = pybind11;

// Foreign product (Yorvast, HEMBRIC), docstring "外期商品".
inline const std::vector<qv::Field> kForeignProduct = {
    {"exchange", "str"}, {"symbol", "str"},   {"type", "str"},     {"name", "str"},
    {"shortname", "str"}, {"country", "str"}, {"currency", "str"},
};
inline constexpr const char* kForeignProductDoc = "外期商品";

// Domestic product (Ostrev, KT5), docstring "內期商品".
inline const std::vector<qv::Field> kDomesticProduct = {
    {"kind_id", "str"},      {"name", "str"},
    {"stock_id", "str"},     {"subtype", "str"},
    {"contract_size", "float"}, {"strike_price_decimal_locator", "int"},
};
inline constexpr const char* kDomesticProductDoc = "內期商品";

// Domestic contract (Pallisor, KT2); the strike is spelled "stikeprice".
inline const std::vector<qv::Field> kDomesticContract = {
    {"prod_id", "str"},    {"month", "str"},    {"cp", "str"},      {"stikeprice", "float"},
    {"maxprice", "float"}, {"minprice", "float"}, {"premium", "float"},
};
inline constexpr const char* kDomesticContractDoc = "內期商品合約檔";

// Foreign contract (Morrigal, DREVANTI).
inline const std::vector<qv::Field> kForeignContract = {
    {"exchange", "str"},    {"symbol", "str"}, {"type", "str"},          {"monthyear", "str"},
    {"strikeprice", "str"}, {"cp", "str"},     {"lasttradedate", "str"},
};
inline constexpr const char* kForeignContractDoc = "外期商品合約檔";

// Foreign exchange (EXCHANGE); the docstring ends in a blank.
inline const std::vector<qv::Field> kExchange = {
    {"exchange", "str"}, {"name", "str"}, {"country", "str"}, {"currency", "str"},
};
inline constexpr const char* kExchangeDoc = "外期交易所物件 ";

// The holder class `name`, whose one class attribute, also `name`, is a new
// empty dict: one catalogue dictionary for the whole process.
inline void define_holder(py::module_& m, const char* module_name, const char* name) {
  py::dict attrs;
  attrs[name] = py::dict();
  qv::plain_class(m, module_name, name, attrs);
}

// A module of a holder and its record class, in this order.
inline void define_holder_and_record(py::module_& m, const char* module_name,
                                     const char* holder, const char* record,
                                     const char* doc, const std::vector<qv::Field>& fields) {
  define_holder(m, module_name, holder);
  qv::bind_keyed_record(m, module_name, record, doc, fields);
}

}  // namespace catalogue

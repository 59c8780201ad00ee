// quvo.quote.kaspel: the records of the foreign quote channel: the contract
// identity FContract, one tick record per message kind ("P1" to "P7") and one
// query result per tick record.
//
// A tick record is built on the receive thread for every real-time package,
// so its constructor is native: it reads the contract's seven values, converts
// the fields of the message element by position with the number parsers that Common
// uses, and assigns each attribute as soon as its value is ready.
#include <array>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "quvo/quote/record_tables.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.quote.kaspel";

struct FContractTag {};

// FContract fields, in declaration order.
const std::vector<qv::Field> kContractFields = {
    {"exchage", "str"}, {"symbol", "str"}, {"ym", "str"},
    {"strike", "str"},  {"cp", "str"},     {"display_denominator", "float"},
    {"display_multiply", "float"},
};

// The contract values a tick record takes first, in its own order (cp before
// strike), with the index of each in FContract.
constexpr size_t kContractValues = 7;
constexpr std::array<size_t, kContractValues> kFromContract = {0, 1, 2, 4, 3, 5, 6};
constexpr size_t kFirstFactor = 5;  // the two display factors go through parse_float

using Conv = qv::FieldConv;

struct OwnField {
  std::string name;
  Conv conv;
};

// One kind of foreign quote element: the tick record, its own fields (read
// from data[1], data[2], ... in this order) and its query result.
struct TickKind {
  const char* name;
  const char* doc;
  std::vector<OwnField> fields;
  const char* response;
  const char* response_doc;
};

std::vector<OwnField> depth_fields(const char* side) {
  std::vector<OwnField> out;
  for (int k = 1; k <= 10; ++k) {
    const std::string level = std::string(side) + "DOM" + std::to_string(k);
    out.push_back({level + "Price", Conv::price});
    out.push_back({level + "Volume", Conv::quantity});
  }
  return out;
}

const std::vector<TickKind>& tick_kinds() {
  static const std::vector<TickKind> kinds = {
      {"FTickDataTrade", "即時成交價量",
       {{"total", Conv::quantity},
        {"lastprice", Conv::price},
        {"lastvolume", Conv::quantity},
        {"time", Conv::text}},
       "FTickDataTradeResponse", "成交價量查詢回覆物件"},
      {"FTickDataBid", "即時最佳買進報價", depth_fields("Bid"), "FTickDataBidResponse",
       "最佳買價量查詢回覆物件"},
      {"FTickDataOffer", "即時最佳賣出報價", depth_fields("Offer"), "FTickDataOfferResponse",
       "最佳賣價量查詢回覆物件"},
      {"FTickDataImplied", "即時隱含買賣價量",
       {{"ImpliedBidPrice", Conv::price},
        {"ImpliedBidVolume", Conv::quantity},
        {"ImpliedOfferPrice", Conv::price},
        {"ImpliedOfferVolume", Conv::quantity}},
       "FTickDataImpliedResponse", "隱含價量查詢回覆物件"},
      {"FTickDataHighLow", "即時最高最低價", {{"High", Conv::price}, {"Low", Conv::price}},
       "FTickDataHighLowResponse", "最高最低價查詢回覆物件"},
      {"FTickDataOpenclose", "即時開收盤價",
       {{"Opening", Conv::price}, {"Closing", Conv::price}}, "FTickDataOpencloseResponse",
       "開收盤價查詢回覆物件"},
      {"FTickDataSettle", "即時結算價", {{"CurrStl", Conv::price}, {"NewStl", Conv::price}},
       "FTickDataSettleResponse", "結算價查詢回覆物件"},
  };
  return kinds;
}

using qv::convert;
using qv::type_of;

// Everything a tick record's constructor needs, shared by its calls.
struct TickLayout {
  std::vector<Conv> convs;  // own fields
  qv::AttrNames names;      // seven contract attributes, then the own fields
  PyTypeObject* contract_type;   // FContract
  qv::AttrNames contract_names;  // its fields, in its own order
};

// The seven contract values in tick order. An exact FContract holds them
// first in its instance dictionary, in declaration order: one pass reads
// them; any other contract is read attribute by attribute.
std::array<py::object, kContractValues> contract_values(const TickLayout& t,
                                                        py::handle contract) {
  std::array<py::object, kContractValues> out;
  if (Py_TYPE(contract.ptr()) == t.contract_type) {
    std::array<py::object, kContractValues> in_contract_order;
    if (qv::read_leading_attrs(contract, t.contract_names, in_contract_order.data())) {
      for (size_t i = 0; i < kContractValues; ++i)
        out[i] = std::move(in_contract_order[kFromContract[i]]);
      return out;
    }
  }
  for (size_t i = 0; i < kContractValues; ++i) {
    PyObject* v = PyObject_GetAttr(contract.ptr(), t.names[i].ptr());
    if (!v) throw py::error_already_set();
    out[i] = py::reinterpret_steal<py::object>(v);
  }
  return out;
}

void build_tick(const TickLayout& t, py::handle self, py::handle contract, py::handle data) {
  qv::require_list(data, "data");
  const auto values = contract_values(t, contract);
  const qv::AttrNames::Setter set = t.names.setter(self);
  for (size_t i = 0; i < kContractValues; ++i)
    set(i, i < kFirstFactor ? values[i] : qv::parse_float(values[i]));
  for (size_t j = 0; j < t.convs.size(); ++j) {
    const Py_ssize_t pos = static_cast<Py_ssize_t>(j + 1);
    if (pos >= PyList_GET_SIZE(data.ptr())) throw py::index_error("list index out of range");
    const py::object field = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), pos));
    set(kContractValues + j, convert(t.convs[j], field));
  }
}

py::object define_tick(py::module_& m, const TickKind& kind, const py::object& contract_type) {
  std::vector<qv::Field> fields;
  for (size_t i = 0; i < kContractValues; ++i) fields.push_back(kContractFields[kFromContract[i]]);
  std::vector<Conv> convs;
  for (const OwnField& f : kind.fields) {
    fields.emplace_back(f.name, std::string(type_of(f.conv)));
    convs.push_back(f.conv);
  }
  py::object cls = qv::plain_record_class(m, kModule, kind.name, kind.doc, fields);
  auto layout = std::make_shared<const TickLayout>(
      TickLayout{std::move(convs), qv::AttrNames(cls, fields),
                 reinterpret_cast<PyTypeObject*>(contract_type.ptr()),
                 qv::AttrNames(contract_type, kContractFields)});
  qv::def_init(cls, {"contract", "data"}, [layout](py::handle self, const py::handle* args) {
    build_tick(*layout, self, args[0], args[1]);
  });
  return cls;
}

template <size_t N>
struct ResponseTag {};

template <size_t N>
void define_response(py::module_& m, const TickKind& kind) {
  qv::bind_result_record<ResponseTag<N>>(m, kind.response, kind.name, kind.response_doc);
}

template <size_t... N>
void define_responses(py::module_& m, std::index_sequence<N...>) {
  (define_response<N>(m, tick_kinds()[N]), ...);
}

// No docstring of its own: the decorator's text names the fields.
py::object define_contract(py::module_& m) {
  return qv::bind_record<FContractTag>(m, "FContract", kContractFields);
}

// The quote client builds one contract per received package: this makes it
// from the first seven items of a list of fields, as FContract(*fields[:7])
// would, without running __init__. New reference, or nullptr with an
// exception set. GIL held.
extern "C" PyObject* make_contract(PyObject* fields) {
  if (!fields || !PyList_Check(fields) || PyList_GET_SIZE(fields) < 7) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return qv::c_entry([&] {
    std::vector<py::object> values;
    values.reserve(7);
    for (Py_ssize_t i = 0; i < 7; ++i)
      values.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(fields, i)));
    return qv::make_record<FContractTag>(values);
  });
}

}  // namespace

PYBIND11_MODULE(kaspel, m) {
  qv::guard_object_base();
  m.doc() = "外期行情物件";
  qv::import_public_names(m, "quvo.core.common");
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  const py::object contract_type = define_contract(m);
  static const quote_tables::ContractTable table{&make_contract};
  m.attr(quote_tables::kContractCapsule.attr) =
      py::capsule(static_cast<const void*>(&table), quote_tables::kContractCapsule.name);
  for (const TickKind& kind : tick_kinds()) define_tick(m, kind, contract_type);
  define_responses(m, std::make_index_sequence<7>{});
}

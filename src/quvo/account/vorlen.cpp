// quvo.account.vorlen: the records of the domestic account queries: margin
// (DMargin), real-time position (DPosition) and open position
// (DUnliquidation), each built from one account-server row keyed "TAG0",
// "TAG1", ... in field order, and their three reply records.
//
// Numbers of DMargin and DUnliquidation go through the number parsers that
// Common uses; DPosition uses the interpreter's own int() and float() and
// asks Common.get_productid for its product kind and id.
#include <string>
#include <utility>
#include <vector>

#include "qv/qv.hpp"
#include "quvo/account/records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.account.vorlen";

// How a row value becomes a field value: text is kept as given, parse_number and parse_float use
// the parsers Common uses, and to_int and to_float call the interpreter's int() and float().
enum class Conv { text, parse_number, parse_float, to_int, to_float };

// One field of a row table: its attribute name and its conversion. Its position in the table is
// the N of its key "TAGN".
struct RowField {
  const char* name;
  Conv conv;
};

// Short names keep the row tables one field per line.
constexpr Conv T = Conv::text;
constexpr Conv N = Conv::parse_number;
constexpr Conv F = Conv::parse_float;
constexpr Conv I = Conv::to_int;
constexpr Conv D = Conv::to_float;

// Entry i is read from key "TAGi"; for example, actno is the fifth entry, so it comes from TAG4.
const std::vector<RowField> kMargin = {
    {"total_count", N},
    {"current_count", N},
    {"network_id", T},
    {"company", T},
    {"actno", T},
    {"account_date", T},
    {"currency", T},
    {"exrate", F},
    {"lctdab", F},
    {"ltdab", F},
    {"dwamt", F},
    {"osprtlos", F},
    {"prtlos", F},
    {"optosprtlos", F},
    {"optprtlos", F},
    {"tpremium", F},
    {"orignfee", F},
    {"ctaxamt", F},
    {"ordpremium", F},
    {"ctdab", F},
    {"ordiamt", F},
    {"iamt", F},
    {"mamt", F},
    {"ordcexcess", F},
    {"bpremium", F},
    {"spremium", F},
    {"optequity", F},
    {"inirate", F},
    {"matrate", F},
    {"liquidation_ratio", F},
    {"twdoptequity", F},
    {"twdinirate", T},
    {"twdordexcess", F},
    {"securities_payment_amount", F},
    {"tmp1prices", F},
    {"optrate", F},
    {"update_date", T},
    {"update_time", T},
    {"securities_valuation", T},
    {"excerciseprice", F},
    {"transaction_total_quota", F},
    {"excess_margin", F},
    {"data_source_type", T},
    {"night_session_closing_ctdab", F},
    {"night_session_optrate", F},
    {"night_session_optequity", F},
    {"night_session_iamt", F},
    {"night_session_mamt", F},
};

// Unlike the other two tables, this one uses int() and float(). So an empty total_count raises
// ValueError here, while parse_number in kMargin gives 0 for it. The 35 entries are read from TAG0
// to TAG34.
const std::vector<RowField> kPosition = {
    {"total_count", I},
    {"current_count", I},
    {"network_id", T},
    {"company", T},
    {"actno", T},
    {"currency", T},
    {"product", T},
    {"month", T},
    {"call_put", T},
    {"strike_price", D},
    {"ot_qty_b", I},
    {"ot_qty_s", I},
    {"noworder_qty_b", I},
    {"noworder_qty_s", I},
    {"nowmatch_qty_b", I},
    {"nowmatch_qty_s", I},
    {"today_close_position", I},
    {"current_buy_open_position", I},
    {"current_sell_open_position", I},
    {"combined_buy_balance", D},
    {"combined_sell_balance", D},
    {"open_buy_position_average_cost", D},
    {"open_sell_position_average_cost", D},
    {"buyer_IAMT", D},
    {"seller_IAMT", D},
    {"buyer_MAMT", D},
    {"seller_MAMT", D},
    {"product_base_number", I},
    {"reference_realPrice", D},
    {"close_position_pnl", D},
    {"product_name", T},
    {"buy_spread_points", D},
    {"sell_spread_points", D},
    {"floating_pnl", D},
    {"data_source_type", T},
};
// Row fields of DPosition that feed Common.get_productid.
constexpr size_t kProduct = 6, kMonth = 7, kCallPut = 8, kStrike = 9;

// The 31 entries are read from TAG0 to TAG30; leg strike prices stay text.
const std::vector<RowField> kUnliquidation = {
    {"total_count", N},
    {"current_count", N},
    {"network_id", T},
    {"company", T},
    {"actno", T},
    {"productid", T},
    {"bs", T},
    {"totalotqty", N},
    {"avgmatchprice", F},
    {"realprice", F},
    {"reftotalpl", F},
    {"ctaxamt", F},
    {"commission_fee", F},
    {"net_profit_loss", F},
    {"leg1_product_category", T},
    {"leg1_product_date", T},
    {"leg1_strike_price", T},
    {"leg1_call_put", T},
    {"leg1_buy_sell", T},
    {"leg1_average_price", F},
    {"leg2_product_category", T},
    {"leg2_product_date", T},
    {"leg2_strike_price", T},
    {"leg2_call_put", T},
    {"leg2_buy_sell", T},
    {"leg2_average_price", F},
    {"product_name", T},
    {"leg1_productid", T},
    {"leg2_productid", T},
    {"multiname", T},
    {"data_source_type", T},
};

// Both number conversions declare "int", both float conversions "float", and text falls through to
// "str".
const char* type_of(Conv c) {
  switch (c) {
    case Conv::parse_number:
    case Conv::to_int: return "int";
    case Conv::parse_float:
    case Conv::to_float: return "float";
    case Conv::text: break;
  }
  return "str";
}

// A null result from a C API call means a Python error is set, so it is rethrown; otherwise the
// new reference is owned by the returned object.
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object convert(Conv c, py::handle value) {
  switch (c) {
    case Conv::parse_number: return qv::parse_number(value);
    case Conv::parse_float: return qv::parse_float(value);
    case Conv::to_int: return steal(PyNumber_Long(value.ptr()));      // int(value)
    case Conv::to_float: return steal(PyNumber_Float(value.ptr()));  // float(value)
    case Conv::text: break;
  }
  // Text gives back the row's own value, borrowed and unchecked.
  return py::reinterpret_borrow<py::object>(value);
}

// Keeps table order, so attribute index i matches key "TAGi" in RowLayout.
std::vector<qv::Field> fields_of(const std::vector<RowField>& row) {
  std::vector<qv::Field> out;
  for (const RowField& f : row) out.emplace_back(f.name, type_of(f.conv));
  return out;
}

// One row layout: the conversions and the interned keys "TAG0", "TAG1", ...
struct RowLayout {
  std::vector<Conv> convs;
  std::vector<py::object> keys;

  // convs and keys run parallel to the table, index for index; the keys are interned in one call.
  explicit RowLayout(const std::vector<RowField>& row) {
    std::vector<std::string> names;
    for (size_t i = 0; i < row.size(); ++i) {
      convs.push_back(row[i].conv);
      names.push_back("TAG" + std::to_string(i));
    }
    keys = qv::interned(names);
  }

  // Field i of the row, converted.
  py::object field(py::handle data, size_t i) const {
    // Reads data["TAGi"] and converts it. Every key of the table is read, unlike kaspel, which
    // stops at the first missing one.
    return convert(convs[i], qv::subscript(data, keys[i]));
  }
};


// ---- DMargin: a plain class ----

void define_margin(py::module_& m) {
  const std::vector<qv::Field> fields = fields_of(kMargin);
  const std::string doc = qv::indented_doc("內期保證金物件");
  py::object cls = qv::plain_record_class(m, kModule, "DMargin", doc.c_str(), fields);
  // The closure holds names and layout through shared pointers, so both live as long as the
  // constructor does.
  auto names = std::make_shared<const qv::AttrNames>(cls, fields);
  auto layout = std::make_shared<const RowLayout>(kMargin);
  qv::def_init(cls, {"data"}, [names, layout](py::handle self, const py::handle* args) {
    const qv::AttrNames::Setter set = names->setter(self);
    // Setter index i is field i of fields_of(kMargin), so attribute i takes TAGi for all 48
    // fields.
    for (size_t i = 0; i < layout->keys.size(); ++i) set(i, layout->field(args[0], i));
  });
}

// ---- DPosition and DUnliquidation: data classes with their own constructor ----

struct PositionTag {};
// Each tag gives bind_record or define_response its own instantiation, one per class.
struct UnliquidationTag {};
struct MarginResponseTag {};
struct PositionResponseTag {};
struct UnliquidationResponseTag {};

[[noreturn]] void need_more_values(size_t got) {
  throw py::value_error("need more than " + std::to_string(got) + " value" +
                        (got == 1 ? "" : "s") + " to unpack");
}

// (kind, id) = result, as the interpreter unpacks into two names.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  PyObject* r = result.ptr();
  // Exact tuples and lists are sized without iterating; ("1", "TXFL6") gives kind "1" and id
  // "TXFL6", and a three-item tuple raises at once.
  if (PyTuple_CheckExact(r) || PyList_CheckExact(r)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
    if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (n < 2) need_more_values(static_cast<size_t>(n));
    PyObject** items = PySequence_Fast_ITEMS(r);
    return {py::reinterpret_borrow<py::object>(items[0]),
            py::reinterpret_borrow<py::object>(items[1])};
  }
  // Any other iterable is stepped item by item, and a third item is enough to raise.
  py::object it = steal(PyObject_GetIter(r));
  py::object got[2];
  for (size_t i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      need_more_values(i);
    }
    got[i] = py::reinterpret_steal<py::object>(item);
  }
  if (PyObject* extra = PyIter_Next(it.ptr())) {
    Py_DECREF(extra);
    throw py::value_error("too many values to unpack (expected 2)");
  }
  // A null from PyIter_Next means either exhaustion or an error, so the error flag decides.
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(got[0]), std::move(got[1])};
}

// Declared ... productkind, productid (equality and text form follow that
// order), but the constructor stores productid first, so vars() lists it
// before productkind.
void define_position(py::module_& m) {
  std::vector<qv::Field> fields = fields_of(kPosition);
  // kind_at is 35, the count of row fields, so productkind is attribute 35 and productid is
  // attribute 36.
  const size_t kind_at = fields.size();
  fields.emplace_back("productkind", "str");
  fields.emplace_back("productid", "str");
  const std::string doc = qv::indented_doc("內期即時部位物件");
  auto cls = qv::bind_record<PositionTag>(m, "DPosition", fields, doc.c_str(),
                                          qv::RecordInit::custom);
  auto names = std::make_shared<const qv::AttrNames>(cls, fields);
  auto layout = std::make_shared<const RowLayout>(kPosition);
  // Common is looked up once, when the class is defined, and the constructor reuses it.
  py::object common = qv::import_attr("quvo.core.common", "Common");
  qv::def_init(cls, {"data"}, [names, layout, common, kind_at](py::handle self,
                                                               const py::handle* args) {
    const py::handle data = args[0];
    qv::require_dict(data, "data");
    std::vector<py::object> values;
    values.reserve(layout->keys.size());
    // All 35 fields are converted first, so a conversion failure stops construction before Common
    // is called or any attribute is set.
    for (size_t i = 0; i < layout->keys.size(); ++i) values.push_back(layout->field(data, i));
    const py::str blank("");
    // Only product, month, call_put and strike are used; the other six positions get "". For
    // example, "TXO", "202612", "C", 18000.0 gives ("2", "TXO18000L6"), and a blank call_put with
    // "TXF" gives ("1", "TXFL6").
    py::object result = common.attr("get_productid")(
        values[kProduct], blank, values[kMonth], blank, values[kCallPut], blank,
        values[kStrike], blank, blank, blank);
    auto [kind, id] = unpack_pair(result);
    const qv::AttrNames::Setter set = names->setter(self);
    for (size_t i = 0; i < values.size(); ++i) set(i, values[i]);
    set(kind_at + 1, id);
    set(kind_at, kind);
  });
}

void define_unliquidation(py::module_& m) {
  const std::string doc = qv::indented_doc("內期未平倉物件");
  auto cls = qv::bind_record<UnliquidationTag>(m, "DUnliquidation", fields_of(kUnliquidation),
                                               doc.c_str(), qv::RecordInit::custom);
  auto layout = std::make_shared<const RowLayout>(kUnliquidation);
  // Values are appended in table order, so value i is attribute i of fields_of(kUnliquidation); no
  // dict check comes before the reads.
  cls.def(py::init([layout](py::handle data) {
            auto rec = qv::new_record<UnliquidationTag>();
            for (size_t i = 0; i < layout->keys.size(); ++i)
              rec.values.push_back(layout->field(data, i));
            return rec;
          }),
          py::arg("data"));
}

}  // namespace

PYBIND11_MODULE(vorlen, m) {
  qv::guard_object_base();
  m.doc() = "Domestic account records: margin, positions and open positions.";
  account_records::import_names(m);
  define_margin(m);
  // DMarginResponse declares a single DMargin as its data, where the other two replies declare
  // lists.
  account_records::define_response<MarginResponseTag>(m, "DMarginResponse", "DMargin", "保證金查詢回覆物件");
  define_position(m);
  account_records::define_response<PositionResponseTag>(m, "DPositionResponse", "List[DPosition]",
                                       "即時部位查詢回覆物件");
  define_unliquidation(m);
  account_records::define_response<UnliquidationResponseTag>(m, "DUnliquidationResponse",
                                            "List[DUnliquidation]", "未平倉查詢回覆物件");
}

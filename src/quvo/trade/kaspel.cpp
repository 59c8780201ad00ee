// quvo.trade.kaspel: the records of foreign orders.
//
// FOrderReply (one order as the caller sees it) and FMatchReply (one fill)
// are made with no arguments and then filled attribute by attribute, by the
// order logic on the link's receive thread and per history row; they are
// plain records whose attributes live in the instance dictionary from
// creation on, each at its default. The order response, the two history
// results and the caller's two request objects are data-class records; the
// request objects take every field by keyword, with defaults, and show them
// all in their text form, which the trading client logs.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.kaspel";

enum class Kind { text, integer, real, flag };

struct FieldSpec {
  const char* name;
  Kind kind;
};

const char* type_of(Kind k) {
  switch (k) {
    case Kind::integer: return "int";
    case Kind::real: return "float";
    case Kind::flag: return "bool";
    case Kind::text: break;
  }
  return "str";
}

py::object default_of(Kind k) {
  switch (k) {
    case Kind::integer: return py::int_(0);
    case Kind::real: return py::float_(0.0);
    case Kind::flag: return py::bool_(false);
    case Kind::text: break;
  }
  return py::str("");
}

std::vector<qv::Field> fields_of(const std::vector<FieldSpec>& specs) {
  std::vector<qv::Field> out;
  for (const FieldSpec& f : specs) out.emplace_back(f.name, type_of(f.kind));
  return out;
}

constexpr Kind T = Kind::text;
constexpr Kind I = Kind::integer;
constexpr Kind R = Kind::real;
constexpr Kind B = Kind::flag;

// The 42 keys of an order-reply history row, in their order, then `op`.
const std::vector<FieldSpec> kOrderReply = {
    {"brokerid", T},      {"investoracno", T},       {"networkid", T},   {"ordertime", T},
    {"orderno", T},       {"subact", T},             {"productkind", T}, {"exchange", T},
    {"symbol", T},        {"maturitymonthyear", T},  {"putorcall", T},   {"strikeprice", T},
    {"symbol2", T},       {"maturitymonthyear2", T}, {"putorcall2", T},  {"strikeprice2", T},
    {"side1", T},         {"side2", T},              {"bs", T},          {"ordertype", T},
    {"price", R},         {"stopprice", R},          {"orderqty", I},    {"nomatchqty", I},
    {"matchqty", I},      {"delqty", I},             {"pricebase", I},   {"ordercondition", T},
    {"opencloseflag", T}, {"ae", T},                 {"odrsrc", T},      {"odrmedia", T},
    {"order_src", T},     {"tradedate", T},          {"note", T},        {"aeflag", T},
    {"loginid", T},       {"mdate", T},              {"orderstatus", T}, {"statuscode", T},
    {"seq", T},           {"rawstatus", T},          {"op", T},
};

// The 23 keys of a fill history row, in their order, then the two fields
// only the fill processing sets.
const std::vector<FieldSpec> kMatchReply = {
    {"brokerid", T},     {"investoracno", T},       {"networkid", T},   {"matchtime", T},
    {"orderno", T},      {"subact", T},             {"exchange", T},    {"symbol", T},
    {"maturitymonthyear", T}, {"putorcall", T},     {"strikeprice", T}, {"symbol2", T},
    {"maturitymonthyear2", T}, {"putorcall2", T},   {"strikeprice2", T}, {"side1", T},
    {"side2", T},        {"bs", T},                 {"matchprice", R},  {"matchqty", I},
    {"matchseq", T},     {"pricebase", I},          {"note", T},        {"productkind", T},
    {"mdate", T},
};

const std::vector<FieldSpec> kOrderResponse = {
    {"ok", B}, {"errorcode", T}, {"errormsg", T}, {"note", T}, {"issend", B}, {"seq", T},
};

// What order entry reads of the caller's new order.
const std::vector<FieldSpec> kOrderObject = {
    {"actno", T},         {"subactno", T},          {"exchange", T},    {"symbol", T},
    {"maturitymonthyear", T}, {"putorcall", T},     {"strikeprice", T}, {"side1", T},
    {"symbol2", T},       {"maturitymonthyear2", T}, {"putorcall2", T}, {"strikeprice2", T},
    {"side2", T},         {"bs", T},                {"ordertype", T},   {"price", R},
    {"stopprice", R},     {"orderqty", I},          {"ordercondition", T},
    {"opencloseflag", T}, {"kovrin", T},            {"note", T},
};

// What change and cancel read of the caller's change request.
const std::vector<FieldSpec> kReplaceObject = {
    {"actno", T},     {"orderno", T},   {"replacetype", T},    {"ordertype", T}, {"price", R},
    {"stopprice", R}, {"orderqty", I},  {"ordercondition", T}, {"note", T},
};

// ---- plain records made with no arguments ----

struct PlainLayout {
  qv::AttrNames names;
  std::vector<py::object> defaults;
};

// "Name(a=1, b='x')" from the instance's own attributes, in their order.
py::str attrs_repr(py::handle self) {
  std::string out = py::str(py::type::handle_of(self).attr("__qualname__"));
  out += "(";
  const py::dict attrs = py::reinterpret_borrow<py::dict>(PyObject_GenericGetDict(self.ptr(), nullptr));
  bool first = true;
  for (auto item : attrs) {
    if (!first) out += ", ";
    first = false;
    out += std::string(py::str(item.first)) + "=" + std::string(py::repr(item.second));
  }
  return py::str(out + ")");
}

void define_plain(py::module_& m, const char* name, const char* doc,
                  const std::vector<FieldSpec>& specs) {
  const std::vector<qv::Field> fields = fields_of(specs);
  const std::string docstring = qv::indented_doc(doc);
  py::object cls = qv::plain_record_class(m, kModule, name, docstring.c_str(), fields);
  std::vector<py::object> defaults;
  for (const FieldSpec& f : specs) defaults.push_back(default_of(f.kind));
  auto layout = std::make_shared<const PlainLayout>(
      PlainLayout{qv::AttrNames(cls, fields), std::move(defaults)});
  qv::def_init(cls, {}, [layout](py::handle self, const py::handle*) {
    const qv::AttrNames::Setter set = layout->names.setter(self);
    for (size_t i = 0; i < layout->defaults.size(); ++i) set(i, layout->defaults[i]);
  });
  cls.attr("__repr__") = py::cpp_function(&attrs_repr, py::is_method(cls), py::name("__repr__"));
}

// ---- data-class records with defaults ----

template <class Tag>
void define_defaulted(py::module_& m, const char* name, const char* doc,
                      const std::vector<FieldSpec>& specs) {
  const std::string docstring = qv::indented_doc(doc);
  auto cls = qv::bind_record<Tag>(m, name, fields_of(specs), docstring.c_str(),
                                  qv::RecordInit::custom);
  auto names = std::make_shared<std::vector<const char*>>();
  auto defaults = std::make_shared<std::vector<py::object>>();
  for (const FieldSpec& f : specs) {
    names->push_back(f.name);
    defaults->push_back(default_of(f.kind));
  }
  cls.def(py::init([names, defaults](const py::args& args, const py::kwargs& kwargs) {
    qv::Record<Tag> rec;
    rec.values = qv::bind_params("__init__", *names, 0, args, kwargs, *defaults);
    return rec;
  }));
}

struct OrderResponseTag {};
struct OrderObjectTag {};
struct ReplaceObjectTag {};
struct QueryReplyTag {};
struct QueryMatchTag {};

}  // namespace

PYBIND11_MODULE(kaspel, m) {
  m.doc() = "外期交易物件";
  define_plain(m, "FOrderReply", "外期委託回報", kOrderReply);
  define_plain(m, "FMatchReply", "外期成交回報", kMatchReply);
  define_defaulted<OrderResponseTag>(m, "FOrderResponse", "外期下單回覆物件", kOrderResponse);
  define_defaulted<OrderObjectTag>(m, "FOrderObject", "外期下單物件", kOrderObject);
  define_defaulted<ReplaceObjectTag>(m, "FReplaceObject", "外期改單物件", kReplaceObject);
  const std::string reply_doc = qv::indented_doc("外期委託回報查詢回覆物件");
  qv::bind_record<QueryReplyTag>(m, "FQueryReplyResponse",
                                 {{"ok", "bool"}, {"error", "str"}, {"data", "list"}},
                                 reply_doc.c_str());
  const std::string match_doc = qv::indented_doc("外期成交回報查詢回覆物件");
  qv::bind_record<QueryMatchTag>(m, "FQueryMatchResponse",
                                 {{"ok", "bool"}, {"error", "str"}, {"data", "list"}},
                                 match_doc.c_str());
}

// quvo.trade.kaspel: the records of foreign orders.
//
// FOrderReply (one order as the caller sees it) and FMatchReply (one fill)
// are made with no arguments and then filled attribute by attribute, by the
// order logic on the link's receive thread and per history row; they are
// plain records whose attributes live in the instance dictionary from
// creation on, each at its default. The order response and the caller's two
// request objects are plain records too, every field an optional keyword;
// all of them show their fields in their text form (the trading client logs
// the requests). The two history results are data-class records.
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

// `ok` is not stored: it is `issend` itself (see define_order_response).
const std::vector<FieldSpec> kOrderResponse = {
    {"issend", B}, {"errorcode", T}, {"errormsg", T}, {"note", T}, {"seq", T},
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

// ---- plain records ----

// "Name(a=1, b='x')" from the instance's own attributes, in their order.
py::str attrs_repr(py::handle self) {
  std::string out = py::str(py::type::handle_of(self).attr("__qualname__"));
  out += "(";
  const py::object attrs =
      py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!attrs) throw py::error_already_set();
  bool first = true;
  for (auto item : py::reinterpret_borrow<py::dict>(attrs)) {
    if (!first) out += ", ";
    first = false;
    out += std::string(py::str(item.first)) + "=" + std::string(py::repr(item.second));
  }
  return py::str(out + ")");
}

// What a record class's constructor needs, made once.
struct PlainLayout {
  qv::AttrNames names;
  std::vector<py::object> defaults;
  py::object fresh;  // {name: default} in field order
  PyTypeObject* cls;
};

// A new record of exactly the class takes a copy of the defaults as its
// attribute dictionary at once (one copy instead of a growing dictionary);
// a subclass gets each attribute assigned in order.
void set_defaults(const PlainLayout& layout, py::handle self) {
  if (Py_TYPE(self.ptr()) == layout.cls) {
    const py::object attrs = py::reinterpret_steal<py::object>(PyDict_Copy(layout.fresh.ptr()));
    if (!attrs || PyObject_GenericSetDict(self.ptr(), attrs.ptr(), nullptr) != 0)
      throw py::error_already_set();
    return;
  }
  const qv::AttrNames::Setter set = layout.names.setter(self);
  for (size_t i = 0; i < layout.defaults.size(); ++i) set(i, layout.defaults[i]);
}

std::shared_ptr<const PlainLayout> layout_of(const py::object& cls,
                                             const std::vector<FieldSpec>& specs) {
  qv::AttrNames names(cls, fields_of(specs));
  std::vector<py::object> defaults;
  py::dict fresh;
  for (size_t i = 0; i < specs.size(); ++i) {
    defaults.push_back(default_of(specs[i].kind));
    fresh[names[i]] = defaults.back();
  }
  return std::make_shared<const PlainLayout>(
      PlainLayout{std::move(names), std::move(defaults), std::move(fresh),
                  reinterpret_cast<PyTypeObject*>(cls.ptr())});
}

py::object record_class(py::module_& m, const char* name, const char* doc,
                        const std::vector<FieldSpec>& specs) {
  const std::string docstring = qv::indented_doc(doc);
  py::object cls = qv::plain_record_class(m, kModule, name, docstring.c_str(), fields_of(specs));
  cls.attr("__repr__") = py::cpp_function(&attrs_repr, py::is_method(cls), py::name("__repr__"));
  return cls;
}

// A record made with no arguments, every attribute at its default.
void define_blank(py::module_& m, const char* name, const char* doc,
                  const std::vector<FieldSpec>& specs) {
  const py::object cls = record_class(m, name, doc, specs);
  auto layout = layout_of(cls, specs);
  qv::def_init(cls, {}, [layout](py::handle self, const py::handle*) {
    set_defaults(*layout, self);
  });
}

// A record whose fields are all optional, by position or keyword.
void define_defaulted(py::module_& m, const char* name, const char* doc,
                      const std::vector<FieldSpec>& specs) {
  const py::object cls = record_class(m, name, doc, specs);
  auto layout = layout_of(cls, specs);
  auto params = std::make_shared<std::vector<const char*>>();
  for (const FieldSpec& f : specs) params->push_back(f.name);
  py::cpp_function init(
      [layout, params](py::handle self, const py::args& args, const py::kwargs& kwargs) {
        const std::vector<py::object> values =
            qv::bind_params("__init__", *params, 0, args, kwargs, layout->defaults);
        const qv::AttrNames::Setter set = layout->names.setter(self);
        for (size_t i = 0; i < values.size(); ++i) set(i, values[i]);
      },
      py::name("init"));  // "__init__" would make pybind11 treat it as its own constructor
  PyObject* method = PyInstanceMethod_New(init.ptr());
  if (!method) throw py::error_already_set();
  py::setattr(cls, "__init__", py::reinterpret_steal<py::object>(method));
}

// An order response's `ok` is True exactly when the order was sent: it reads
// `issend`, and setting it sets `issend`, so no path can report a refusal as
// a success or the other way round.
void define_order_response(py::module_& m) {
  define_defaulted(m, "FOrderResponse", "外期下單回覆物件", kOrderResponse);
  py::object cls = m.attr("FOrderResponse");
  static PyObject* const issend = PyUnicode_InternFromString("issend");
  py::cpp_function get(
      [](py::handle self) {
        const py::object sent = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), issend));
        if (!sent) throw py::error_already_set();
        return sent.ptr() == Py_True;
      },
      py::name("ok"));
  py::cpp_function set(
      [](py::handle self, py::handle value) {
        if (PyObject_SetAttr(self.ptr(), issend, qv::truthy(value) ? Py_True : Py_False) != 0)
          throw py::error_already_set();
      },
      py::name("ok"));
  cls.attr("ok") = qv::import_attr("builtins", "property")(get, set, py::none(),
                                                           "True 成功 /False 失敗");
  py::dict annotations = cls.attr("__annotations__");
  annotations["ok"] = "bool";
}

struct QueryReplyTag {};
struct QueryMatchTag {};

}  // namespace

PYBIND11_MODULE(kaspel, m) {
  m.doc() = "外期交易物件";
  define_blank(m, "FOrderReply", "外期委託回報", kOrderReply);
  define_blank(m, "FMatchReply", "外期成交回報", kMatchReply);
  define_order_response(m);
  define_defaulted(m, "FOrderObject", "外期下單物件", kOrderObject);
  define_defaulted(m, "FReplaceObject", "外期改單物件", kReplaceObject);
  qv::bind_result_record<QueryReplyTag>(m, "FQueryReplyResponse", "list",
                                        "外期委託回報查詢回覆物件");
  qv::bind_result_record<QueryMatchTag>(m, "FQueryMatchResponse", "list",
                                        "外期成交回報查詢回覆物件");
}

// quvo.trade.vorlen: the records of domestic trading: one order's state
// (DOrderReply), one fill (DMatchReply), the result of an order operation
// (DOrderResponse), the results of the reply and fill histories, and the
// caller's new-order and change requests (DOrderObject, DReplaceObject).
//
// The order, fill and request records are plain records: their attributes
// live in the instance dictionary, every one set by the constructor, which
// takes each field by position or keyword and gives the rest their
// defaults (quantities 0, prices 0.0, texts ""). Their text form names the
// class and shows every field. The two history results behave as data
// classes.
#include <string>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.vorlen";

enum class Default { text, zero, zero_float, no };

struct FieldSpec {
  const char* name;
  Default value;
};

constexpr Default S = Default::text;
constexpr Default I = Default::zero;
constexpr Default F = Default::zero_float;

// The keys of a reply history row, then `op`.
const std::vector<FieldSpec> kOrderReply = {
    {"brokerid", S},     {"investoracno", S},   {"networkid", S}, {"ordertime", S},
    {"orderno", S},      {"subact", S},         {"productkind", S}, {"productid", S},
    {"bs", S},           {"ordertype", S},      {"price", F},     {"orderqty", I},
    {"nomatchqty", I},   {"matchqty", I},       {"delqty", I},    {"ordercondition", S},
    {"opencloseflag", S}, {"ae", S},            {"odrsrc", S},    {"odrmedia", S},
    {"order_src", S},    {"tradedate", S},      {"note", S},      {"aeflag", S},
    {"loginid", S},      {"mdate", S},          {"orderstatus", S}, {"statuscode", S},
    {"seq", S},          {"rawstatus", S},      {"op", S},
};

// The keys of a fill history row, then `mdate`.
const std::vector<FieldSpec> kMatchReply = {
    {"brokerid", S},  {"investoracno", S}, {"networkid", S},      {"matchtime", S},
    {"orderno", S},   {"subact", S},       {"productkind", S},    {"productid", S},
    {"bs", S},        {"matchprice", F},   {"matchqty", I},       {"matchseq", S},
    {"matchpricefoot1", F}, {"matchpricefoot2", F}, {"note", S},  {"mdate", S},
};

const std::vector<FieldSpec> kOrderResponse = {
    {"issend", Default::no}, {"errorcode", S}, {"errormsg", S}, {"note", S}, {"seq", S},
};

const std::vector<FieldSpec> kOrderObject = {
    {"actno", S},          {"subactno", S},      {"productid", S}, {"bs", S},
    {"ordertype", S},      {"price", I},         {"orderqty", I},  {"ordercondition", S},
    {"opencloseflag", S},  {"kovrin", S},        {"note", S},
};

const std::vector<FieldSpec> kReplaceObject = {
    {"actno", S},  {"orderno", S}, {"replacetype", S}, {"ordertype", S},
    {"price", I},  {"orderqty", I}, {"ordercondition", S}, {"note", S},
};

py::object default_of(Default d) {
  switch (d) {
    case Default::zero: return py::int_(0);
    case Default::zero_float: return py::float_(0.0);
    case Default::no: return py::bool_(false);
    case Default::text: break;
  }
  return py::str("");
}

const char* type_of(Default d) {
  switch (d) {
    case Default::zero: return "int";
    case Default::zero_float: return "float";
    case Default::no: return "bool";
    case Default::text: break;
  }
  return "str";
}

// "Name(a=1, b='x')": the fields the instance has, in declaration order.
std::string fields_repr(py::handle self, const std::vector<py::object>& names) {
  std::string out = std::string(Py_TYPE(self.ptr())->tp_name) + "(";
  bool first = true;
  for (const py::object& name : names) {
    PyObject* v = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    const py::object value = py::reinterpret_steal<py::object>(v);
    if (!first) out += ", ";
    first = false;
    out += std::string(py::str(name)) + "=" + std::string(py::repr(value));
  }
  return out + ")";
}

// How a record class's constructor sets its fields: a fresh instance of
// exactly the class gets a copy of the dictionary of defaults with the given
// values put in (one copy instead of one attribute store per field); any
// other instance is assigned field by field, in order.
class Layout {
 public:
  Layout(py::handle cls, const std::vector<qv::Field>& fields,
         const std::vector<py::object>& defaults)
      : type_(reinterpret_cast<PyTypeObject*>(cls.ptr())), names_(cls, fields),
        defaults_(defaults), default_dict_(py::dict()) {
    for (size_t i = 0; i < names_.size(); ++i) default_dict_[names_[i]] = defaults_[i];
  }

  void construct(py::handle self, const py::handle* args) const {
    if (Py_TYPE(self.ptr()) == type_ && PyDict_GET_SIZE(qv::instance_dict(self).ptr()) == 0) {
      PyObject* copy = PyDict_Copy(default_dict_.ptr());
      if (!copy) throw py::error_already_set();
      const py::object values = py::reinterpret_steal<py::object>(copy);
      for (size_t i = 0; i < names_.size(); ++i)
        if (args[i].ptr() != defaults_[i].ptr() &&
            PyDict_SetItem(copy, names_[i].ptr(), args[i].ptr()) != 0)
          throw py::error_already_set();
      qv::set_instance_dict(self, values);
      return;
    }
    const qv::AttrNames::Setter set = names_.setter(self);
    for (size_t i = 0; i < names_.size(); ++i) set(i, args[i]);
  }

 private:
  PyTypeObject* type_;
  qv::AttrNames names_;
  std::vector<py::object> defaults_;
  py::dict default_dict_;
};

// A plain record class whose constructor takes every field, by position or
// keyword, each defaulting as its table says. `shown` are the names of the
// text form (the fields, unless given).
py::object define_plain(py::module_& m, const char* name, const char* doc,
                        const std::vector<FieldSpec>& spec,
                        std::vector<std::string> shown = {}) {
  std::vector<qv::Field> fields;
  std::vector<std::string> params;
  std::vector<py::object> defaults;
  for (const FieldSpec& f : spec) {
    fields.emplace_back(f.name, type_of(f.value));
    params.emplace_back(f.name);
    defaults.push_back(default_of(f.value));
  }
  const std::string text = qv::indented_doc(doc);
  py::object cls = qv::plain_record_class(m, kModule, name, text.c_str(), fields);
  auto layout = std::make_shared<const Layout>(cls, fields, defaults);
  qv::def_init(
      cls, params,
      [layout](py::handle self, const py::handle* args) { layout->construct(self, args); },
      std::move(defaults));
  if (shown.empty()) shown = params;
  auto repr_names = std::make_shared<const std::vector<py::object>>(qv::interned(shown));
  cls.attr("__repr__") = py::cpp_function(
      [repr_names](py::handle self) { return fields_repr(self, *repr_names); },
      py::is_method(cls), py::name("__repr__"));
  return cls;
}

// `ok` of an order response is `issend` itself: true exactly when the
// request went out, false on every refusal and failure.
void define_order_response(py::module_& m) {
  py::object cls = define_plain(m, "DOrderResponse", "下單回覆物件", kOrderResponse,
                                {"ok", "issend", "errorcode", "errormsg", "note", "seq"});
  static PyObject* const issend = PyUnicode_InternFromString("issend");
  py::object property = qv::import_attr("builtins", "property");
  py::cpp_function get(
      [](py::handle self) {
        PyObject* v = PyObject_GetAttr(self.ptr(), issend);
        if (!v) throw py::error_already_set();
        const bool sent = v == Py_True;
        Py_DECREF(v);
        return sent;
      },
      py::name("ok"));
  py::cpp_function set(
      [](py::handle self, py::handle value) {
        if (PyObject_SetAttr(self.ptr(), issend, qv::truthy(value) ? Py_True : Py_False) != 0)
          throw py::error_already_set();
      },
      py::name("ok"));
  cls.attr("ok") = property(get, set, py::none(), "True 成功 /False 失敗");
  py::dict annotations = cls.attr("__annotations__");
  annotations["ok"] = "bool";
}

struct ReplyResponseTag {};
struct MatchResponseTag {};


}  // namespace

PYBIND11_MODULE(vorlen, m) {
  m.doc() = "Domestic trading records: order state, fills, order results and requests.";
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("List") = qv::import_attr("typing", "List");
  define_plain(m, "DOrderReply", "內期委託回報物件", kOrderReply);
  define_plain(m, "DMatchReply", "內期成交回報物件", kMatchReply);
  define_order_response(m);
  qv::bind_result_record<ReplyResponseTag>(m, "DQueryReplyResponse", "List[DOrderReply]",
                                          "委託回報查詢回覆物件");
  qv::bind_result_record<MatchResponseTag>(m, "DQueryMatchResponse", "List[DMatchReply]",
                                          "成交回報查詢回覆物件");
  define_plain(m, "DOrderObject", "內期下單物件", kOrderObject);
  define_plain(m, "DReplaceObject", "內期改單物件", kReplaceObject);
}

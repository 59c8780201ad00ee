// What the domestic and foreign order-message modules and their record
// modules share: the 36 constants of the order vocabulary, and the way an
// order record module declares its records.
//
// Order records (one order, one fill, the caller's requests, the order
// response) are plain records: their attributes live in the instance
// dictionary, each set by the constructor, which takes every field by
// position or keyword and gives the others their defaults (quantities 0,
// prices 0.0, texts ""). A record made with no arguments, of exactly its
// class, takes a copy of a prepared {field: default} dictionary at once
// (the order logic makes these on the link's receive thread). Their text
// form names the class and shows every field.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/method.hpp"
#include "qv/ops.hpp"
#include "qv/record.hpp"

namespace qv {

namespace py = pybind11;

// The order vocabulary: status texts and codes, execution types, source
// codes and error texts, in their order of definition; every value a text.
// The same names and values stand on both order-message classes and on
// both trading clients.
constexpr std::pair<const char*, const char*> kOrderVocabulary[] = {
    {"START", "STAR"},
    {"ORDERING", "委託中"},
    {"ORDERINGCANCEL", "取消中"},
    {"ORDERINGDEL", "減量中"},
    {"ORDERINGCHANGE", "改價中"},
    {"ORDERED", "委託成功"},
    {"ORDEREDCANCEL", "刪單成功"},
    {"ORDEREDDEL", "減量成功"},
    {"ORDEREDCHANGE", "改價成功"},
    {"MATCHED", "完全成交"},
    {"MATCHEDPART", "部份成交"},
    {"ORDERED_CODE", "0000"},
    {"ORDEREDCANCEL_CODE", "0002"},
    {"ORDEREDDEL_CODE", "0001"},
    {"ORDEREDCHANGE_CODE", "0006"},
    {"MATCHED_CODE", "0004"},
    {"MATCHEDPART_CODE", "0003"},
    {"ERR1", "委託傳送失敗"},
    {"ERR1_CODE", "ERR1"},
    {"ERR3", "驗章失敗"},
    {"ERR3_CODE", "ERR3"},
    {"ERR2", "尚未開盤,委託傳送失敗"},
    {"ERR2_CODE", "ERR2"},
    {"ERR5", "已收盤,委託傳送失敗"},
    {"ERR5_CODE", "ERR5"},
    {"NEW_ORDER", "0"},
    {"CANCEL_ORDER", "4"},
    {"DELETE_ORDER", "5"},
    {"CHANGE_ORDER", "m"},
    {"ERROR_REPLY", "8"},
    {"PART_MATCH", "1"},
    {"FULL_MATCH", "2"},
    {"ODRSRC", "s"},
    {"ODRMEDIA", ""},
    {"ORDER_SRC", "A"},
    {"INFOR_SRC", "999"},
};

// Put the vocabulary on `cls` as class attributes, in order.
inline void def_order_vocabulary(py::handle cls) {
  for (const auto& [name, value] : kOrderVocabulary) py::setattr(cls, name, py::str(value));
}

// ---- order record classes ----

enum class Default { text, zero, zero_float, no };

struct RecordField {
  const char* name;
  Default value;
};

inline py::object default_of(Default d) {
  switch (d) {
    case Default::zero: return py::int_(0);
    case Default::zero_float: return py::float_(0.0);
    case Default::no: return py::bool_(false);
    case Default::text: break;
  }
  return py::str("");
}

inline const char* type_of(Default d) {
  switch (d) {
    case Default::zero: return "int";
    case Default::zero_float: return "float";
    case Default::no: return "bool";
    case Default::text: break;
  }
  return "str";
}

// "Name(a=1, b='x')": the named fields the instance has, in order. Made in
// one buffer: it is the text of every order's begin line.
inline py::str fields_repr(py::handle self, const std::vector<py::object>& names) {
  std::string out = Py_TYPE(self.ptr())->tp_name;
  out += '(';
  bool first = true;
  for (const py::object& name : names) {
    PyObject* v = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    const py::object value = py::reinterpret_steal<py::object>(v);
    const py::str shown = repr_of(value);
    if (!first) out.append(", ", 2);
    first = false;
    const std::string_view key = utf8_view(name), text = utf8_view(shown);
    out.append(key.data(), key.size());
    out += '=';
    out.append(text.data(), text.size());
  }
  out += ')';
  return to_str(out);
}

namespace detail {

struct OrderRecordLayout {
  AttrNames names;
  std::vector<py::object> defaults;
  py::object fresh;  // {field: default}, in field order
  PyTypeObject* cls;
};

// Every field by position or keyword; a record of exactly the class made
// with no arguments takes a copy of `fresh` as its attribute dictionary.
inline void init_order_record(const OrderRecordLayout& layout, py::handle self,
                              const py::handle* args, size_t given) {
  if (given == 0 && Py_TYPE(self.ptr()) == layout.cls) {
    take_attrs_copy(self, layout.fresh);
    return;
  }
  const AttrNames::Setter set = layout.names.setter(self);
  for (size_t i = 0; i < layout.names.size(); ++i) set(i, args[i]);
}

}  // namespace detail

// Define the order record class `name` in module `m` (named `module_name`).
// `shown` names the fields of the text form (every field, unless given).
inline py::object define_order_record(py::module_& m, const char* module_name, const char* name,
                                      const char* doc, const std::vector<RecordField>& declared,
                                      std::vector<std::string> shown = {}) {
  std::vector<Field> fields;
  std::vector<std::string> params;
  std::vector<py::object> defaults;
  py::dict fresh;
  for (const RecordField& f : declared) {
    fields.emplace_back(f.name, type_of(f.value));
    params.emplace_back(f.name);
    defaults.push_back(default_of(f.value));
    fresh[py::str(f.name)] = defaults.back();
  }
  const std::string text = indented_doc(doc);
  py::object cls = plain_record_class(m, module_name, name, text.c_str(), fields);
  auto layout = std::make_shared<const detail::OrderRecordLayout>(detail::OrderRecordLayout{
      AttrNames(cls, fields), defaults, std::move(fresh),
      reinterpret_cast<PyTypeObject*>(cls.ptr())});
  // Which arguments were given is told by comparing with the defaults
  // themselves: the binder passes the very default objects for the others.
  def_method(
      cls, "__init__", params,
      [layout](py::handle self, const py::handle* args) {
        size_t given = 0;
        for (size_t i = 0; i < layout->defaults.size(); ++i)
          if (args[i].ptr() != layout->defaults[i].ptr()) ++given;
        detail::init_order_record(*layout, self, args, given);
        return py::none();
      },
      std::move(defaults));
  if (shown.empty()) shown = params;
  auto repr_names = std::make_shared<const std::vector<py::object>>(interned(shown));
  def_method<0>(cls, "__repr__", {},
                [repr_names](py::handle self) { return fields_repr(self, *repr_names); });
  return cls;
}

// The order response: `ok` is not stored but is `issend` itself, True
// exactly when the request went out (setting it sets `issend`), so no path
// can report a refusal as a success. The fields are issend, errorcode,
// errormsg, note and seq.
inline py::object define_order_response(py::module_& m, const char* module_name,
                                        const char* name, const char* doc) {
  py::object cls = define_order_record(
      m, module_name, name, doc,
      {{"issend", Default::no}, {"errorcode", Default::text}, {"errormsg", Default::text},
       {"note", Default::text}, {"seq", Default::text}},
      {"ok", "issend", "errorcode", "errormsg", "note", "seq"});
  static PyObject* const issend = PyUnicode_InternFromString("issend");
  py::object property = qv::import_module("builtins").attr("property");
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
        if (PyObject_SetAttr(self.ptr(), issend, truthy(value) ? Py_True : Py_False) != 0)
          throw py::error_already_set();
      },
      py::name("ok"));
  cls.attr("ok") = property(get, set, py::none(), "True 成功 /False 失敗");
  py::dict annotations = cls.attr("__annotations__");
  annotations["ok"] = "bool";
  return cls;
}

}  // namespace qv

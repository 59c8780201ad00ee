// quvo.quote.vorlen: the records of the domestic quote streams and the
// results of their tick-data queries.
//
// A stream record keeps the text fields of one query answer or real-time
// package, in the order received, as its attribute `fields` (a list of its
// own); it gives no meaning to their positions. Records and results behave
// as data classes: field-wise equality, a text form listing their fields, not
// hashable.
//
// The quote client builds one record per received package; the capsule
// `_stream_records` hands it a C function that makes the record of stream
// `index` (the order of kStreams) from a new list of fields, which the record
// takes as its own, without running __init__.
#include <array>
#include <string>
#include <utility>

#include "quvo/quote/record_tables.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

namespace qt = quote_tables;
using qt::kStreamCount;

template <size_t N>
struct RecordTag {};
template <size_t N>
struct ResponseTag {};


// A copy of the received fields, so the record does not change with the list.
py::object own_fields(py::handle data) {
  qv::require_list(data, "data");
  PyObject* copy = PyList_GetSlice(data.ptr(), 0, PyList_GET_SIZE(data.ptr()));
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

template <size_t N>
void define_stream(py::module_& m) {
  const qt::StreamClasses& s = qt::kStreamClasses[N];
  const std::string doc = qv::indented_doc(s.doc);
  auto cls = qv::bind_record<RecordTag<N>>(m, s.record, {{"fields", "list"}}, doc.c_str(),
                                           qv::RecordInit::custom);
  cls.def(py::init([](py::handle data) {
            auto rec = qv::new_record<RecordTag<N>>();
            rec.values.push_back(own_fields(data));
            return rec;
          }),
          py::arg("data"));
  qv::bind_result_record<ResponseTag<N>>(m, s.response, s.record, s.response_doc);
}

template <size_t... N>
void define_streams(py::module_& m, std::index_sequence<N...>) {
  (define_stream<N>(m), ...);
}

// The record of stream `index` holding `fields` (a list it takes over; the
// caller made it and keeps no other reference). New reference, or nullptr
// with an exception set. GIL held.
using MakeRecord = py::object (*)(py::object);
template <size_t... N>
constexpr std::array<MakeRecord, kStreamCount> record_makers(std::index_sequence<N...>) {
  return {+[](py::object fields) { return qv::make_record<RecordTag<N>>({std::move(fields)}); }...};
}
constexpr auto kRecordMakers = record_makers(std::make_index_sequence<kStreamCount>{});

extern "C" PyObject* make_stream_record(int index, PyObject* fields) {
  if (index < 0 || static_cast<size_t>(index) >= kStreamCount || !fields || !PyList_Check(fields)) {
    PyErr_SetString(PyExc_ValueError, "no such stream record");
    return nullptr;
  }
  return qv::c_entry([&] {
    return kRecordMakers[static_cast<size_t>(index)](py::reinterpret_borrow<py::object>(fields));
  });
}

}  // namespace

PYBIND11_MODULE(vorlen, m) {
  qv::guard_object_base();
  m.doc() = "內期行情物件";
  define_streams(m, std::make_index_sequence<kStreamCount>{});
  static const qt::StreamRecordTable table{&make_stream_record};
  m.attr(qt::kStreamRecordCapsule.attr) =
      py::capsule(static_cast<const void*>(&table), qt::kStreamRecordCapsule.name);
}

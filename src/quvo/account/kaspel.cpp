// quvo.account.kaspel: the records of the foreign account queries: margin
// (FMargin), real-time position (FPosition) and open position
// (FUnliquidation), each built from one account-server row, and their three
// reply records.
//
// The layout of the foreign rows is the server's: a record keeps the row's
// values in field order, "TAG0", "TAG1", ... up to the first key the row
// lacks, as its list `fields`, and gives no meaning to their positions.
// FMargin is a plain record; the others are data-class records.
#include <string>
#include <vector>

#include "qv/qv.hpp"
#include "quvo/account/records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.account.kaspel";

// "TAG0", "TAG1", ...: interned, made as far as rows have needed them.
py::handle tag_key(size_t i) {
  static std::vector<py::object>* keys = new std::vector<py::object>();  // never freed
  while (keys->size() <= i)
    keys->push_back(qv::interned({"TAG" + std::to_string(keys->size())})[0]);
  return (*keys)[i];
}

// The row's values in field order: TAG0, TAG1, ... while the row has them.
py::list row_fields(py::handle data) {
  qv::require_dict(data, "data");
  py::list out;
  for (size_t i = 0;; ++i) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), tag_key(i).ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return out;
    }
    out.append(py::handle(v));
  }
}

const std::vector<qv::Field> kFields = {{"fields", "list"}};

void define_margin(py::module_& m) {
  const std::string doc = qv::indented_doc("外期保證金物件");
  py::object cls = qv::plain_record_class(m, kModule, "FMargin", doc.c_str(), kFields);
  auto names = std::make_shared<const qv::AttrNames>(cls, kFields);
  qv::def_init(cls, {"data"}, [names](py::handle self, const py::handle* args) {
    names->setter(self)(0, row_fields(args[0]));
  });
}

template <class Tag>
void define_row_record(py::module_& m, const char* name, const char* text) {
  const std::string doc = qv::indented_doc(text);
  auto cls = qv::bind_record<Tag>(m, name, kFields, doc.c_str(), qv::RecordInit::custom);
  cls.def(py::init([](py::handle data) {
            auto rec = qv::new_record<Tag>();
            rec.values.push_back(row_fields(data));
            return rec;
          }),
          py::arg("data"));
}


struct PositionTag {};
struct UnliquidationTag {};
struct MarginResponseTag {};
struct PositionResponseTag {};
struct UnliquidationResponseTag {};

}  // namespace

PYBIND11_MODULE(kaspel, m) {
  qv::guard_object_base();
  m.doc() = "Foreign account records: margin, positions and open positions.";
  account_records::import_names(m);
  define_margin(m);
  account_records::define_response<MarginResponseTag>(m, "FMarginResponse", "List[FMargin]",
                                     "保證金查詢回覆物件");
  define_row_record<PositionTag>(m, "FPosition", "外期即時部位物件");
  account_records::define_response<PositionResponseTag>(m, "FPositionResponse", "List[FPosition]",
                                       "即時部位查詢回覆物件");
  define_row_record<UnliquidationTag>(m, "FUnliquidation", "外期未平倉物件");
  account_records::define_response<UnliquidationResponseTag>(m, "FUnliquidationResponse",
                                            "List[FUnliquidation]", "未平倉查詢回覆物件");
}

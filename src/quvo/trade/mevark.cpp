// quvo.trade.mevark: Mevark, the domestic order-message logic: the status
// vocabulary, the order request (Send200) with its 200 body and signed text,
// the client-side order book with its sequence numbers, and the processing
// of order replies (300), fills (301) and rejections (200) into order state.
//
// The book (qv::OrderBook) is shared with the foreign twin: five dictionaries
// whose values are the order records themselves, the serial with its prefix,
// and one lock. order_send runs on the caller's thread, the reply, fill and
// rejection processing on the link's receive thread; each holds the book's
// lock for its whole change of the book, and reads what it needs of the
// request or message before taking it. The rules (which reply gives which
// status, which markers join the trail) are this module's own.
//
// Records are the interpreter objects of quvo.trade.vorlen (DOrderReply,
// DMatchReply), looked up in this module's namespace at each use; their
// quantities follow the interpreter's arithmetic (qv::qty).
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/compat.hpp"
#include "qv/message_record.hpp"
#include "qv/method.hpp"
#include "qv/orderbook.hpp"
#include "qv/qv.hpp"
#include "qv/trade_records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.mevark";

// ---- vocabulary ----

// The texts the rules use, made once.
struct Texts {
  PyObject* start = qv::constant_text("STAR");
  PyObject* ordering = qv::constant_text("委託中");
  PyObject* ordering_cancel = qv::constant_text("取消中");
  PyObject* ordering_del = qv::constant_text("減量中");
  PyObject* ordering_change = qv::constant_text("改價中");
  PyObject* err1 = qv::constant_text("委託傳送失敗");
  PyObject* err1_code = qv::constant_text("ERR1");
  PyObject* new_order = qv::constant_text("0");
  PyObject* cancel_order = qv::constant_text("4");
  PyObject* delete_order = qv::constant_text("5");
  PyObject* change_order = qv::constant_text("m");
  PyObject* change_order_upper = qv::constant_text("M");
  PyObject* error_reply = qv::constant_text("8");
  PyObject* part_match = qv::constant_text("1");
  PyObject* full_match = qv::constant_text("2");
  PyObject* cond_r = qv::constant_text("R");
  PyObject* cond_i = qv::constant_text("I");
  PyObject* cond_f = qv::constant_text("F");
  PyObject* frozen = qv::constant_text("9948");
  PyObject* odrsrc = qv::constant_text("s");
  PyObject* odrmedia = qv::constant_text("");
  PyObject* order_src = qv::constant_text("A");
  PyObject* infor_src = qv::constant_text("999");
  PyObject* empty = qv::constant_text("");
  PyObject* id_default = qv::constant_text("N");
  PyObject* aeflag_default = qv::constant_text("0");
  PyObject* function_200 = qv::constant_text("200");
  // Trail markers.
  PyObject* sent = qv::constant_text("1");
  PyObject* new_replied = qv::constant_text("2");
  PyObject* modify_replied = qv::constant_text("3");
  PyObject* filled = qv::constant_text("4");
  PyObject* rejected = qv::constant_text("5");
  PyObject* no_new_reply = qv::constant_text("E");
  PyObject* filled_early = qv::constant_text("e");
};

const Texts& T() {
  static const Texts* texts = new Texts();  // kept for the life of the process
  return *texts;
}

// Status pairs: the text constant and the code constant of the same name.
enum class Status { ordered, ordered_del, ordered_cancel, matched_part, matched, ordered_change };

struct StatusPair {
  PyObject* text;
  PyObject* code;
};

const StatusPair& status_pair(Status s) {
  static const std::array<StatusPair, 6>* pairs = new std::array<StatusPair, 6>{{
      {qv::constant_text("委託成功"), qv::constant_text("0000")},
      {qv::constant_text("減量成功"), qv::constant_text("0001")},
      {qv::constant_text("刪單成功"), qv::constant_text("0002")},
      {qv::constant_text("部份成交"), qv::constant_text("0003")},
      {qv::constant_text("完全成交"), qv::constant_text("0004")},
      {qv::constant_text("改價成功"), qv::constant_text("0006")},
  }};
  return (*pairs)[static_cast<size_t>(s)];
}

// ---- attribute names ----

enum class A {
  exectype, orderno, productkind, brokerid, investoracno, subact, productid, bs, ordertype,
  price, orderqty, ordercondition, opencloseflag, ae, odrsrc, odrmedia, order_src, infor_src,
  device, flowgroup, tradedate, ip, id, oridata, signdata, note, op, aeflag, loginid,
  // order records
  seq, ordertime, mdate, matchqty, nomatchqty, delqty, statuscode, orderstatus, rawstatus,
  networkid,
  // replies and fills
  oriseq, orinetworkid, befsqty, leavesqty, cumqty, execid, matchtime, matchprice, matchprice1,
  matchprice2, matchseq, matchpricefoot1, matchpricefoot2,
};

const qv::Names<A>& N() {
  static const qv::Names<A>* names = new qv::Names<A>({
      "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid",
      "bs", "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc",
      "odrmedia", "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id",
      "oridata", "signdata", "note", "op", "aeflag", "loginid",
      "seq", "ordertime", "mdate", "matchqty", "nomatchqty", "delqty", "statuscode",
      "orderstatus", "rawstatus", "networkid",
      "oriseq", "orinetworkid", "befsqty", "leavesqty", "cumqty", "execid", "matchtime",
      "matchprice", "matchprice1", "matchprice2", "matchseq", "matchpricefoot1",
      "matchpricefoot2",
  });
  return *names;
}

// A record's or message's attributes for one operation (qv::RecordAttrs):
// straight in the instance dictionary for the classes of this system.
using Attrs = qv::RecordAttrs;

py::object read_attr(const Attrs& obj, A a) { return obj.get(N()[a]); }
void write_attr(const Attrs& obj, A a, py::handle value) { obj.set(N()[a], value); }
py::object read_attr(py::handle obj, A a) { return qv::get_attr(obj, N()[a]); }
void set_status(const Attrs& rec, Status s) {
  write_attr(rec, A::orderstatus, status_pair(s).text);
  write_attr(rec, A::statuscode, status_pair(s).code);
}

// ---- the request ----

// The 29 fields of a 200 body, in wire order, with their defaults.
struct RequestField {
  A attr;
  PyObject* Texts::*text;  // default text, or null for the integer 0
};

const std::vector<RequestField>& request_fields() {
  static const std::vector<RequestField> fields = {
      {A::exectype, &Texts::empty},      {A::orderno, &Texts::empty},
      {A::productkind, &Texts::empty},   {A::brokerid, &Texts::empty},
      {A::investoracno, &Texts::empty},  {A::subact, &Texts::empty},
      {A::productid, &Texts::empty},     {A::bs, &Texts::empty},
      {A::ordertype, &Texts::empty},     {A::price, nullptr},
      {A::orderqty, nullptr},            {A::ordercondition, &Texts::empty},
      {A::opencloseflag, &Texts::empty}, {A::ae, &Texts::empty},
      {A::odrsrc, &Texts::odrsrc},       {A::odrmedia, &Texts::odrmedia},
      {A::order_src, &Texts::order_src}, {A::infor_src, &Texts::infor_src},
      {A::device, &Texts::empty},        {A::flowgroup, &Texts::empty},
      {A::tradedate, &Texts::empty},     {A::ip, &Texts::empty},
      {A::id, &Texts::id_default},       {A::oridata, &Texts::empty},
      {A::signdata, &Texts::empty},      {A::note, &Texts::empty},
      {A::op, &Texts::empty},            {A::aeflag, &Texts::aeflag_default},
      {A::loginid, &Texts::empty},
  };
  return fields;
}

// Names of the body's fields, and of the signed text's (without oridata
// and signdata).
struct RequestLayout {
  std::vector<PyObject*> body, signed_text;
  RequestLayout() {
    for (const RequestField& f : request_fields()) {
      body.push_back(N()[f.attr]);
      if (f.attr != A::oridata && f.attr != A::signdata) signed_text.push_back(N()[f.attr]);
    }
  }
};

const RequestLayout& layout() {
  static const RequestLayout* l = new RequestLayout();
  return *l;
}

py::bytes convert_to_bytes(py::handle obj) { return qv::join_body(obj, layout().body, '\x01'); }
py::str convert_to_str(py::handle obj) { return qv::join_text(obj, layout().signed_text, " "); }

// ---- reply and fill records ----

enum class Conv { text, trimmed, price, quantity };

constexpr Conv Tx = Conv::text;
constexpr Conv Tr = Conv::trimmed;
constexpr Conv Pr = Conv::price;
constexpr Conv Qt = Conv::quantity;

const std::vector<std::pair<const char*, Conv>> kReply300 = {
    {"tradeseq", Tx},     {"networkid", Tx},      {"orinetworkid", Tx},  {"exectype", Tx},
    {"ordertime", Tx},    {"orderno", Tx},        {"productkind", Tx},   {"brokerid", Tx},
    {"investoracno", Tx}, {"subact", Tx},         {"productid", Tx},     {"bs", Tx},
    {"ordertype", Tx},    {"price", Pr},          {"orderqty", Qt},      {"ordercondition", Tx},
    {"opencloseflag", Tx}, {"befsqty", Qt},       {"leavesqty", Qt},     {"statuscode", Tx},
    {"orderstatus", Tx},  {"ordernoserialno", Tx}, {"orderreplyserialno", Tx}, {"ae", Tx},
    {"odrsrc", Tx},       {"odrmedia", Tx},       {"order_src", Tx},     {"flowgroup", Tx},
    {"tradedate", Tx},    {"acccountdate", Tx},   {"note", Tx},          {"op", Tx},
    {"aeflag", Tx},       {"loginid", Tx},        {"sourcecode", Tx},    {"oriseq", Tr},
};

const std::vector<std::pair<const char*, Conv>> kFill301 = {
    {"tradeseq", Tx},    {"networkid", Tx},    {"orinetworkid", Tx}, {"exectype", Tx},
    {"matchtime", Tx},   {"orderno", Tx},      {"productkind", Tx},  {"brokerid", Tx},
    {"investoracno", Tx}, {"subact", Tx},      {"productid", Tx},    {"bs", Tx},
    {"matchprice", Pr},  {"matchqty", Qt},     {"opencloseflag", Tx}, {"befsqty", Qt},
    {"leavesqty", Qt},   {"cumqty", Qt},       {"execid", Tx},       {"ae", Tx},
    {"productid1", Tx},  {"bs1", Tx},          {"matchprice1", Pr},  {"matchqty1", Qt},
    {"productid2", Tx},  {"bs2", Tx},          {"matchprice2", Pr},  {"matchqty2", Qt},
    {"cuttype", Tx},     {"flowgroup", Tx},    {"tradedate", Tx},    {"accountdate", Tx},
};

py::object convert(Conv c, py::handle value) {
  switch (c) {
    case Conv::trimmed: return qv::strip(value);
    case Conv::price: return qv::parse_float(value);
    case Conv::quantity: return qv::parse_number(value);
    case Conv::text: break;
  }
  return py::reinterpret_borrow<py::object>(value);
}

const char* type_of(Conv c) {
  switch (c) {
    case Conv::price: return "float";
    case Conv::quantity: return "int";
    case Conv::text:
    case Conv::trimmed: break;
  }
  return "str";
}

// A message record class (Response300, Response301) and where each
// attribute the rules read stands in its field list.
struct Message {
  const qv::MessageRecord* record = nullptr;
  std::vector<int> position;  // by A; -1 for an attribute the message lacks
};

Message reply_message, fill_message;

// One received message's fields for one operation: by position from the
// record's own values, by name for any other object.
class MessageFields {
 public:
  MessageFields(py::handle obj, const Message& m) : obj_(obj), m_(m) {}
  py::object operator[](A a) const {
    const int i = m_.position[static_cast<size_t>(a)];
    if (i >= 0) return m_.record->get(obj_, static_cast<size_t>(i));
    return qv::get_attr(obj_, N()[a]);
  }

 private:
  py::handle obj_;
  const Message& m_;
};

py::object read_attr(const MessageFields& obj, A a) { return obj[a]; }

// A message record class nested in Mevark: built from the field list of one
// body, read by position in ascending order, each attribute set as soon as
// its value is ready (qv::MessageRecord keeps the values natively until
// Python code looks at the record as a whole).
Message define_message_record(py::handle mevark, const char* name, const char* doc,
                              const std::vector<std::pair<const char*, Conv>>& columns) {
  std::vector<qv::Field> fields;
  std::vector<Conv> convs;
  for (const auto& [field, conv] : columns) {
    fields.emplace_back(field, type_of(conv));
    convs.push_back(conv);
  }
  auto* record = new qv::MessageRecord(mevark, kModule, "Mevark", name, doc, fields);
  qv::def_init(record->cls(), {"data"}, [record, convs](py::handle self, const py::handle* args) {
    const py::handle data = args[0];
    qv::require_list(data, "data");
    for (size_t i = 0; i < convs.size(); ++i) {
      if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(data.ptr()))
        throw py::index_error("list index out of range");
      record->put(self, i, convert(convs[i], PyList_GET_ITEM(data.ptr(), static_cast<Py_ssize_t>(i))));
    }
  });
  Message m;
  m.record = record;
  const size_t count = static_cast<size_t>(A::matchpricefoot2) + 1;
  m.position.assign(count, -1);
  for (size_t a = 0; a < count; ++a)
    for (size_t i = 0; i < columns.size(); ++i)
      if (qv::utf8_view(N()[static_cast<A>(a)]) == columns[i].first) m.position[a] = static_cast<int>(i);
  return m;
}

void define_request(py::handle mevark) {
  std::vector<qv::Field> fields;
  for (const RequestField& f : request_fields())
    fields.emplace_back(std::string(qv::utf8_view(N()[f.attr])), f.text ? "str" : "int");
  py::object cls = qv::plain_record_class(mevark, kModule, "Send200", "", fields);
  cls.attr("__doc__") = py::none();
  cls.attr("__qualname__") = "Mevark.Send200";
  auto names = std::make_shared<const qv::AttrNames>(cls, fields);
  qv::def_init(cls, {}, [names](py::handle self, const py::handle*) {
    const qv::AttrNames::Setter put = names->setter(self);
    static PyObject* const zero = PyLong_FromLong(0);
    const auto& columns = request_fields();
    for (size_t i = 0; i < columns.size(); ++i) put(i, columns[i].text ? T().*columns[i].text : zero);
  });
}

// ---- the module's own namespace ----

// A name of this module's namespace, looked up at each use (the record
// classes and ServiceSpec, taken in by the star imports).
py::object module_global(const char* name) {
  static qv::LazyObject globals(+[]() -> py::object {
    return qv::import_module(kModule).attr("__dict__");
  });
  return qv::global_in(globals.get(), name);
}

// A new record of the module's record class `cls` (DOrderReply, DMatchReply),
// made without arguments. Records of exactly the class of quvo.trade.vorlen
// are then read and written in their instance dictionary.
struct NewRecord {
  py::object obj;
  Attrs attrs;
};

PyTypeObject* vorlen_class(const char* name) {
  return reinterpret_cast<PyTypeObject*>(qv::imported("quvo.trade.vorlen", name).ptr());
}

// A record class of quvo.trade.vorlen and the instance dictionary its
// constructor gives a record made without arguments. A new record of the
// class (its constructor unchanged) is made as that constructor would make
// it: a new instance holding a copy of that dictionary.
struct RecordKind {
  PyTypeObject* type;
  initproc init;
  py::object defaults;

  explicit RecordKind(const char* name) : type(vorlen_class(name)), init(type->tp_init) {
    defaults = qv::instance_dict(py::handle(reinterpret_cast<PyObject*>(type))());
  }

  bool made_here(py::handle cls) const {
    return cls.ptr() == reinterpret_cast<PyObject*>(type) && type->tp_init == init;
  }

  py::object make() const {
    py::object rec = qv::detail::new_instance(py::handle(reinterpret_cast<PyObject*>(type)));
    qv::take_attrs_copy(rec, defaults);
    return rec;
  }
};

// The two kinds, made at the first use under the GIL (made once even when
// the import inside releases it) and kept for the life of the process.
using RecordKinds = std::array<const RecordKind*, 2>;
const RecordKinds& record_kinds() {
  static qv::Lazy<RecordKinds> kinds([] {
    return RecordKinds{new RecordKind("DOrderReply"), new RecordKind("DMatchReply")};
  });
  return kinds.get();
}

NewRecord new_record(const char* cls) {
  const py::object current = module_global(cls);
  for (const RecordKind* kind : record_kinds()) {
    if (!kind->made_here(current)) continue;
    py::object obj = kind->make();
    Attrs attrs(obj, kind->type);
    return NewRecord{std::move(obj), std::move(attrs)};
  }
  py::object obj = qv::call(current);
  Attrs attrs(obj, nullptr);
  return NewRecord{std::move(obj), std::move(attrs)};
}

// A booked order record, read and written for one operation.
Attrs booked_record(py::handle rec) {
  return Attrs(rec, vorlen_class("DOrderReply"));
}

// ---- Mevark ----

// Every term a change, reply, fill, rejection or failed send writes on a
// booked order: what the book keeps to take a change back.
const std::vector<PyObject*>& order_terms() {
  static const std::vector<PyObject*>* terms = [] {
    auto* names = new std::vector<PyObject*>;
    for (A a : {A::orderstatus, A::statuscode, A::rawstatus, A::price, A::ordertype,
                A::ordercondition, A::orderqty, A::note, A::matchqty, A::nomatchqty, A::delqty,
                A::orderno, A::ordertime, A::networkid, A::opencloseflag, A::ae, A::odrsrc,
                A::odrmedia, A::order_src, A::tradedate, A::op, A::aeflag, A::loginid, A::seq,
                A::mdate})
      names->push_back(N()[a]);
    return names;
  }();
  return *terms;
}

struct Mevark {
  qv::OrderBook book{&order_terms()};
};

// Exectype of a request or reply, as the rules tell them apart.
enum class Exec { new_order, cancel, del, change, error, part_match, full_match, other };

Exec reply_kind(py::handle exectype) {
  const Texts& t = T();
  if (qv::text_equals(exectype, t.new_order)) return Exec::new_order;
  if (qv::text_equals(exectype, t.cancel_order)) return Exec::cancel;
  if (qv::text_equals(exectype, t.delete_order)) return Exec::del;
  if (qv::text_equals(exectype, t.change_order)) return Exec::change;
  if (qv::text_equals(exectype, t.error_reply)) return Exec::error;
  return Exec::other;
}

Exec fill_kind(py::handle exectype) {
  const Texts& t = T();
  if (qv::text_equals(exectype, t.part_match)) return Exec::part_match;
  if (qv::text_equals(exectype, t.full_match)) return Exec::full_match;
  if (qv::text_equals(exectype, t.error_reply)) return Exec::error;
  return Exec::other;
}

// Kind of request order_send books: "M" counts as a price change here.
Exec request_kind(py::handle exectype) {
  const Texts& t = T();
  if (qv::text_equals(exectype, t.new_order)) return Exec::new_order;
  if (qv::text_equals(exectype, t.cancel_order)) return Exec::cancel;
  if (qv::text_equals(exectype, t.change_order_upper) || qv::text_equals(exectype, t.change_order))
    return Exec::change;
  if (qv::text_equals(exectype, t.delete_order)) return Exec::del;
  return Exec::other;
}

enum class Cond { r, i_or_f, other };

Cond condition_of(py::handle ordercondition) {
  const Texts& t = T();
  if (qv::text_equals(ordercondition, t.cond_r)) return Cond::r;
  if (qv::text_equals(ordercondition, t.cond_i) || qv::text_equals(ordercondition, t.cond_f))
    return Cond::i_or_f;
  return Cond::other;
}

void append_marker(const Attrs& rec, PyObject* marker) {
  write_attr(rec, A::rawstatus, qv::text_append(read_attr(rec, A::rawstatus), marker));
}

bool trail_has(const Attrs& rec, PyObject* marker) {
  return qv::text_contains(read_attr(rec, A::rawstatus), marker);
}

bool is_frozen(const Attrs& rec) { return qv::text_equals(read_attr(rec, A::statuscode), T().frozen); }

// ---- order_send ----

// What a modification request writes on the booked order, read from the
// request before the book is locked.
struct Modification {
  Exec kind;
  py::object ordertype, ordercondition, price, note;
};

Modification read_modification(Exec kind, py::handle obj) {
  Modification m{kind, {}, {}, {}, {}};
  if (kind == Exec::change) {
    m.ordertype = read_attr(obj, A::ordertype);
    m.ordercondition = read_attr(obj, A::ordercondition);
    m.price = read_attr(obj, A::price);
  }
  m.note = read_attr(obj, A::note);
  return m;
}

// What a modification writes on the booked order, in order.
std::vector<qv::ChangeTerm> modification_terms(const Modification& m) {
  const Texts& t = T();
  std::vector<qv::ChangeTerm> terms;
  const auto term = [&](A a, py::handle value) {
    terms.push_back(qv::ChangeTerm{N()[a], py::reinterpret_borrow<py::object>(value)});
  };
  if (m.kind != Exec::del) term(A::rawstatus, t.sent);
  if (m.kind == Exec::change) {
    term(A::ordertype, m.ordertype);
    term(A::ordercondition, m.ordercondition);
    term(A::price, m.price);
  }
  switch (m.kind) {
    case Exec::cancel:
      term(A::statuscode, status_pair(Status::ordered_cancel).code);
      term(A::orderstatus, t.ordering_cancel);
      break;
    case Exec::change:
      term(A::statuscode, status_pair(Status::ordered_change).code);
      term(A::orderstatus, t.ordering_change);
      break;
    default:
      term(A::statuscode, t.start);
      term(A::orderstatus, t.ordering_del);
      break;
  }
  term(A::note, m.note);
  return terms;
}

// The record of a new order, filled from the request; not yet booked.
py::object new_order_record(py::handle seq, py::handle obj) {
  const Texts& t = T();
  static PyObject* const zero = PyLong_FromLong(0);
  const NewRecord made = new_record("DOrderReply");
  const Attrs& rec = made.attrs;
  write_attr(rec, A::seq, seq);
  write_attr(rec, A::ordertime, qv::stamp(qv::Stamp::time_of_day));
  write_attr(rec, A::mdate, qv::stamp(qv::Stamp::date_time));
  for (A a : {A::orderno, A::productkind, A::brokerid, A::investoracno, A::subact, A::productid,
              A::bs, A::ordertype, A::price, A::orderqty, A::ordercondition, A::opencloseflag})
    write_attr(rec, a, read_attr(obj, a));
  write_attr(rec, A::matchqty, zero);
  write_attr(rec, A::nomatchqty, zero);
  write_attr(rec, A::delqty, zero);
  write_attr(rec, A::statuscode, t.start);
  write_attr(rec, A::orderstatus, t.ordering);
  for (A a : {A::ae, A::odrmedia, A::order_src}) write_attr(rec, a, read_attr(obj, a));
  write_attr(rec, A::tradedate, qv::stamp(qv::Stamp::date));
  for (A a : {A::op, A::aeflag, A::loginid, A::note}) write_attr(rec, a, read_attr(obj, a));
  write_attr(rec, A::rawstatus, t.sent);
  return made.obj;
}

// Books the request (`booked` is its number from then on), then builds
// its frame.
py::object order_send(Mevark& self, py::handle obj, py::object& booked) {
  qv::OrderBook& book = self.book;
  py::object seq = book.next_seq();
  qv::require_header_seq(seq);
  const Exec kind = request_kind(read_attr(obj, A::exectype));
  if (kind == Exec::new_order) {
    py::object rec = new_order_record(seq, obj);
    qv::BookLock hold(*book.mutex);
    qv::OrderBook::file(book.seq_data, seq, rec);
    booked = seq;
  } else if (kind != Exec::other) {
    const py::object orderno = read_attr(obj, A::orderno);
    py::object rec;
    {
      qv::BookLock hold(*book.mutex);
      rec = qv::OrderBook::item(book.orderno_data, orderno);
    }
    const std::vector<qv::ChangeTerm> terms = modification_terms(read_modification(kind, obj));
    qv::BookLock hold(*book.mutex);
    qv::book_change(book, seq, rec, terms, booked);
  }
  const py::bytes body = convert_to_bytes(obj);
  return qv::order_frames(module_global("ServiceSpec"), T().function_200, seq, body);
}

// ---- parse_reply ----

// What the rules read of a 300 reply, read before the book is locked.
struct Reply {
  py::object oriseq, orderno, exectype, befsqty, leavesqty, ordercondition, orinetworkid;
  py::object orderstatus, statuscode;  // copied on a rejection reply only
  std::array<py::object, 6> identity;  // productkind .. bs, for a new record
  std::array<py::object, 16> copied;   // the step-5 fields, opencloseflag stripped
  Exec kind;
  Cond cond;
};

constexpr std::array<A, 6> kIdentity = {A::productkind, A::brokerid, A::investoracno,
                                        A::subact,      A::productid, A::bs};
constexpr std::array<A, 16> kCopied = {
    A::orderno, A::ordertime, A::networkid, A::opencloseflag, A::ordertype, A::ordercondition,
    A::orderqty, A::price, A::ae, A::odrsrc, A::odrmedia, A::order_src, A::tradedate, A::op,
    A::aeflag, A::loginid};

Reply read_reply(py::handle message) {
  const MessageFields obj(message, reply_message);
  Reply r;
  r.oriseq = read_attr(obj, A::oriseq);
  r.orderno = read_attr(obj, A::orderno);
  r.exectype = read_attr(obj, A::exectype);
  r.kind = reply_kind(r.exectype);
  r.befsqty = read_attr(obj, A::befsqty);
  r.leavesqty = read_attr(obj, A::leavesqty);
  r.ordercondition = read_attr(obj, A::ordercondition);
  r.cond = condition_of(r.ordercondition);
  if (r.kind == Exec::error) {
    r.orderstatus = read_attr(obj, A::orderstatus);
    r.statuscode = read_attr(obj, A::statuscode);
  }
  r.orinetworkid = read_attr(obj, A::orinetworkid);
  for (size_t i = 0; i < kIdentity.size(); ++i) r.identity[i] = read_attr(obj, kIdentity[i]);
  for (size_t i = 0; i < kCopied.size(); ++i) {
    py::object v = read_attr(obj, kCopied[i]);
    r.copied[i] = kCopied[i] == A::opencloseflag ? qv::strip(v) : std::move(v);
  }
  return r;
}

void copy_status(const Attrs& rec, const Reply& r) {
  write_attr(rec, A::orderstatus, r.orderstatus);
  write_attr(rec, A::statuscode, r.statuscode);
}

// Step 2F: quantities of a booked order.
void booked_quantities(const Attrs& rec, const Reply& r) {
  using namespace qv::qty;
  if (r.kind == Exec::error) return;
  if (r.kind == Exec::cancel || r.kind == Exec::del) {
    const py::object orderqty = read_attr(rec, A::orderqty), matchqty = read_attr(rec, A::matchqty);
    const py::object delqty = read_attr(rec, A::delqty);
    const py::object taken = sub(r.befsqty, r.leavesqty);
    if (gt0(orderqty)) {
      const py::object potential =
          sub(sub(orderqty, matchqty), sub(add(delqty, r.befsqty), r.leavesqty));
      if (ge0(potential)) write_attr(rec, A::delqty, add(delqty, taken));
      write_attr(rec, A::nomatchqty, sub(sub(orderqty, matchqty), read_attr(rec, A::delqty)));
    } else {
      write_attr(rec, A::delqty, add(delqty, taken));
    }
  }
  if (r.kind == Exec::new_order && !trail_has(rec, T().filled_early))
    write_attr(rec, A::nomatchqty, r.leavesqty);
}

// Table A: the status of a booked order whose trail shows no early fill.
void status_without_early_fill(const Attrs& rec, const Reply& r) {
  using namespace qv::qty;
  switch (r.kind) {
    case Exec::new_order: set_status(rec, Status::ordered); return;
    case Exec::cancel: set_status(rec, Status::ordered_cancel); return;
    case Exec::del:
      if (gt0(read_attr(rec, A::matchqty)))
        set_status(rec, r.cond == Cond::r ? Status::ordered_del : Status::ordered_cancel);
      else
        set_status(rec, eq0(read_attr(rec, A::nomatchqty)) ? Status::ordered_cancel : Status::ordered_del);
      return;
    case Exec::change: {
      const py::object matchqty = read_attr(rec, A::matchqty);
      if (gt0(matchqty) && !gt0(sub(read_attr(rec, A::orderqty), matchqty)))
        set_status(rec, Status::matched);
      else
        set_status(rec, Status::ordered_change);
      return;
    }
    case Exec::error: copy_status(rec, r); return;
    default: return;
  }
}

// Table B: the status of a booked order that was filled before its
// new-order reply came.
void status_after_early_fill(const Attrs& rec, const Reply& r) {
  using namespace qv::qty;
  const py::object matchqty = read_attr(rec, A::matchqty);
  const py::object open = sub(read_attr(rec, A::orderqty), matchqty);
  switch (r.kind) {
    case Exec::new_order:
      if (r.cond == Cond::r) {
        if (gt0(matchqty))
          set_status(rec, gt0(open) ? Status::matched_part : Status::matched);
        else if (eq0(read_attr(rec, A::delqty)))
          set_status(rec, Status::ordered);
      } else if (r.cond == Cond::i_or_f) {
        set_status(rec, gt0(matchqty) && !gt0(open) ? Status::matched : Status::ordered_cancel);
      }
      return;
    case Exec::cancel:
      if (r.cond == Cond::i_or_f) set_status(rec, Status::ordered_cancel);
      return;
    case Exec::change:
      if (r.cond == Cond::i_or_f)
        set_status(rec, eq0(open) ? Status::matched : Status::ordered_cancel);
      else if (r.cond == Cond::r)
        set_status(rec, gt0(matchqty) && eq0(open) ? Status::matched : Status::ordered_change);
      return;
    default: return;
  }
}

// Steps 4F and 4N: the markers a reply appends.
void reply_markers(const Attrs& rec, Exec kind) {
  const Texts& t = T();
  switch (kind) {
    case Exec::new_order: append_marker(rec, t.new_replied); return;
    case Exec::cancel:
    case Exec::del:
    case Exec::change:
      append_marker(rec, t.modify_replied);
      if (!trail_has(rec, t.new_replied)) append_marker(rec, t.no_new_reply);
      return;
    default: return;
  }
}

// What a reply writes on a booked order (its filing aside).
void apply_to_booked(const Attrs& rec, const Reply& r) {
  booked_quantities(rec, r);
  if (!is_frozen(rec)) {
    if (trail_has(rec, T().filled_early))
      status_after_early_fill(rec, r);
    else
      status_without_early_fill(rec, r);
    if (r.kind == Exec::error)
      append_marker(rec, T().rejected);
    else
      reply_markers(rec, r.kind);
  }
}

// Table C: the status of a record made for a reply the book did not know.
void status_of_new(const Attrs& rec, const Reply& r) {
  using namespace qv::qty;
  const py::object matchqty = read_attr(rec, A::matchqty);
  switch (r.kind) {
    case Exec::new_order: set_status(rec, Status::ordered); return;
    case Exec::cancel:
    case Exec::del:
      if (gt0(matchqty))
        set_status(rec, gt0(sub(read_attr(rec, A::orderqty), matchqty)) ? Status::matched_part
                                                                 : Status::matched);
      else
        set_status(rec, r.kind == Exec::cancel ? Status::ordered_cancel : Status::ordered_del);
      return;
    case Exec::change:
      set_status(rec, gt0(matchqty) && gt0(sub(read_attr(rec, A::orderqty), matchqty))
                          ? Status::matched_part
                          : Status::ordered_change);
      return;
    case Exec::error: copy_status(rec, r); return;
    default: return;
  }
}

py::object new_from_reply(qv::OrderBook& book, const Reply& r, py::handle seq) {
  using namespace qv::qty;
  const NewRecord made = new_record("DOrderReply");
  const Attrs& rec = made.attrs;
  for (size_t i = 0; i < kIdentity.size(); ++i) write_attr(rec, kIdentity[i], r.identity[i]);
  write_attr(rec, A::seq, seq);
  if (r.kind != Exec::error) {
    write_attr(rec, A::nomatchqty, r.leavesqty);
    const bool reduces = r.kind == Exec::cancel || r.kind == Exec::del;
    static PyObject* const zero = PyLong_FromLong(0);
    const py::object taken = reduces ? sub(r.befsqty, r.leavesqty) : py::reinterpret_borrow<py::object>(zero);
    write_attr(rec, A::delqty, add(read_attr(rec, A::delqty), taken));
  }
  status_of_new(rec, r);
  reply_markers(rec, r.kind);
  const py::object key = qv::strip(seq);
  if (qv::is_nonempty_text(key)) qv::OrderBook::file(book.seq_data, key, made.obj);
  if (qv::is_nonempty_text(r.orinetworkid))
    qv::OrderBook::file(book.networkid_data, r.orinetworkid, made.obj);
  qv::OrderBook::file(book.orderno_data, r.orderno, made.obj);
  return made.obj;
}

// The reply's own terms, copied onto its order.
void copy_reply_terms(const Attrs& order, const Reply& r) {
  for (size_t i = 0; i < kCopied.size(); ++i) write_attr(order, kCopied[i], r.copied[i]);
  write_attr(order, A::mdate, qv::stamp(qv::Stamp::date_time));
}

// A reply to a booked order, as a step of the order's history.
class ReplyStep final : public qv::OrderStep {
 public:
  explicit ReplyStep(Reply r) : r_(std::move(r)) {}
  void take(const py::object& rec) const override {
    const Attrs order = booked_record(rec);
    apply_to_booked(order, r_);
    copy_reply_terms(order, r_);
  }

 private:
  Reply r_;
};

py::object parse_reply(Mevark& self, py::handle obj, py::handle seq) {
  Reply r = read_reply(obj);
  qv::OrderBook& book = self.book;
  qv::BookLock hold(*book.mutex);
  qv::settle_answered(book, seq);
  py::object rec;
  if (qv::is_nonempty_text(r.oriseq)) rec = qv::OrderBook::find(book.seq_data, r.oriseq);
  if (!rec) rec = qv::OrderBook::find(book.orderno_data, r.orderno);
  if (!rec) {
    rec = new_from_reply(book, r, seq);
    copy_reply_terms(booked_record(rec), r);
    return rec;
  }
  const bool new_order = r.kind == Exec::new_order;
  const py::object orderno = r.orderno, orinetworkid = r.orinetworkid;
  qv::take_step(book, rec, std::make_shared<ReplyStep>(std::move(r)));
  if (new_order) {
    if (qv::is_nonempty_text(orinetworkid))
      qv::OrderBook::file(book.networkid_data, orinetworkid, rec);
    qv::OrderBook::file(book.orderno_data, orderno, rec);
  }
  return rec;
}

// ---- parse_match ----

// What the rules read of a 301 fill, read before the book is locked.
struct Fill {
  py::object execid, exectype, orderno, tradedate, networkid, matchqty, leavesqty, cumqty,
      matchprice;
  std::array<py::object, 6> identity;  // productkind .. bs
  Exec kind;
};

// The fill record: its attributes in order, from the fill's.
constexpr std::array<std::pair<A, A>, 14> kMatchFields = {{
    {A::brokerid, A::brokerid},
    {A::investoracno, A::investoracno},
    {A::networkid, A::networkid},
    {A::matchtime, A::matchtime},
    {A::orderno, A::orderno},
    {A::subact, A::subact},
    {A::productkind, A::productkind},
    {A::productid, A::productid},
    {A::bs, A::bs},
    {A::matchprice, A::matchprice},
    {A::matchqty, A::matchqty},
    {A::matchseq, A::execid},
    {A::matchpricefoot1, A::matchprice1},
    {A::matchpricefoot2, A::matchprice2},
}};

Fill read_fill(py::handle message) {
  const MessageFields obj(message, fill_message);
  Fill f;
  f.execid = read_attr(obj, A::execid);
  f.exectype = read_attr(obj, A::exectype);
  f.kind = fill_kind(f.exectype);
  f.orderno = read_attr(obj, A::orderno);
  f.tradedate = read_attr(obj, A::tradedate);
  f.networkid = read_attr(obj, A::networkid);
  f.matchqty = read_attr(obj, A::matchqty);
  f.leavesqty = read_attr(obj, A::leavesqty);
  f.cumqty = read_attr(obj, A::cumqty);
  f.matchprice = read_attr(obj, A::matchprice);
  for (size_t i = 0; i < kIdentity.size(); ++i) f.identity[i] = read_attr(obj, kIdentity[i]);
  return f;
}

py::object match_record(py::handle message) {
  const MessageFields obj(message, fill_message);
  std::array<py::object, kMatchFields.size()> values;
  for (size_t i = 0; i < kMatchFields.size(); ++i) values[i] = read_attr(obj, kMatchFields[i].second);
  const NewRecord made = new_record("DMatchReply");
  for (size_t i = 0; i < kMatchFields.size(); ++i)
    write_attr(made.attrs, kMatchFields[i].first, values[i]);
  write_attr(made.attrs, A::mdate, qv::stamp(qv::Stamp::date_time));
  return made.obj;
}

bool is_fill(Exec kind) { return kind == Exec::part_match || kind == Exec::full_match; }

// Step 5: a fill for a booked order.
void fill_booked(const Attrs& rec, const Fill& f, py::handle seq) {
  using namespace qv::qty;
  const Texts& t = T();
  write_attr(rec, A::orderno, f.orderno);
  write_attr(rec, A::tradedate, f.tradedate);
  if (!qv::is_nonempty_text(read_attr(rec, A::seq))) write_attr(rec, A::seq, seq);
  write_attr(rec, A::mdate, qv::stamp(qv::Stamp::date_time));
  write_attr(rec, A::networkid, f.networkid);
  if (f.kind != Exec::error) {
    const py::object matchqty = add(read_attr(rec, A::matchqty), f.matchqty);
    write_attr(rec, A::matchqty, matchqty);
    const py::object orderqty = read_attr(rec, A::orderqty);
    if (gt0(orderqty)) {
      const py::object open = sub(sub(orderqty, matchqty), read_attr(rec, A::delqty));
      static PyObject* const zero = PyLong_FromLong(0);
      write_attr(rec, A::nomatchqty, gt0(open) ? py::handle(open) : py::handle(zero));
    }
  }
  if (!is_frozen(rec) && is_fill(f.kind)) {
    const bool open = gt0(read_attr(rec, A::orderqty)) && gt0(read_attr(rec, A::nomatchqty));
    set_status(rec, open ? Status::matched_part : Status::matched);
  }
  append_marker(rec, t.filled);
  if (!trail_has(rec, t.new_replied)) append_marker(rec, t.filled_early);
}

// A fill of a booked order, as a step of the order's history.
class FillStep final : public qv::OrderStep {
 public:
  FillStep(const Fill& f, py::handle seq) : f_(f), seq_(py::reinterpret_borrow<py::object>(seq)) {}
  void take(const py::object& rec) const override { fill_booked(booked_record(rec), f_, seq_); }

 private:
  Fill f_;
  py::object seq_;
};

// Step 6: a fill for an order the book does not hold. Its quantities come
// from the fill: open (leaves), filled (cumulative) and their sum ordered.
py::object fill_unbooked(qv::OrderBook& book, const Fill& f, py::handle seq) {
  using namespace qv::qty;
  const Texts& t = T();
  const NewRecord made = new_record("DOrderReply");
  const Attrs& rec = made.attrs;
  write_attr(rec, A::networkid, f.networkid);
  write_attr(rec, A::orderno, f.orderno);
  for (size_t i = 0; i < kIdentity.size(); ++i) write_attr(rec, kIdentity[i], f.identity[i]);
  write_attr(rec, A::price, f.matchprice);
  write_attr(rec, A::seq, seq);
  write_attr(rec, A::mdate, qv::stamp(qv::Stamp::date_time));
  if (f.kind != Exec::error) {
    write_attr(rec, A::nomatchqty, f.leavesqty);
    write_attr(rec, A::matchqty, f.cumqty);
    write_attr(rec, A::orderqty, add(f.leavesqty, f.cumqty));
  }
  const py::object orderqty = read_attr(rec, A::orderqty);
  if (is_fill(f.kind) && !eq0(orderqty)) {
    const bool open = gt0(orderqty) && gt0(read_attr(rec, A::nomatchqty));
    set_status(rec, open ? Status::matched_part : Status::matched);
  }
  append_marker(rec, t.filled);
  if (!trail_has(rec, t.new_replied)) append_marker(rec, t.no_new_reply);
  const py::object key = qv::strip(seq);
  if (qv::is_nonempty_text(key)) qv::OrderBook::file(book.seq_data, key, made.obj);
  if (qv::is_nonempty_text(f.networkid))
    qv::OrderBook::file(book.networkid_data, f.networkid, made.obj);
  qv::OrderBook::file(book.orderno_data, f.orderno, made.obj);
  return made.obj;
}

py::object parse_match(Mevark& self, py::handle obj, py::handle seq) {
  const Fill f = read_fill(obj);
  qv::OrderBook& book = self.book;
  py::object match = match_record(obj);
  const py::object key = qv::strip(seq);
  qv::BookLock hold(*book.mutex);
  qv::settle_answered(book, seq);
  if (qv::OrderBook::find(book.match_data, f.execid)) return py::none();
  qv::OrderBook::file(book.match_data, f.execid, match);
  py::object rec;
  if (qv::is_nonempty_text(key)) rec = qv::OrderBook::find(book.seq_data, key);
  if (!rec) rec = qv::OrderBook::find(book.orderno_data, f.orderno);
  if (rec)
    qv::take_step(book, rec, std::make_shared<FillStep>(f, seq));
  else
    rec = fill_unbooked(book, f, seq);
  return py::make_tuple(rec, match);
}

// ---- the class ----


void define_mevark(py::module_& m) {
  qv::Class<Mevark> cls(m, "Mevark", py::dynamic_attr(),
                        qv::gc_support<Mevark, qv::EachBookObject<&Mevark::book>>());
  qv::def_order_vocabulary(cls);
  define_request(cls);
  reply_message = define_message_record(cls, "Response300", "回報資料", kReply300);
  fill_message = define_message_record(cls, "Response301", "成回", kFill301);
  cls.def(py::init<>());
  qv::def_constructor(cls, qv::signature_of(cls, "__init__", {}));
  qv::def_order_logic<Mevark, &Mevark::book>(
      cls, {&order_send, &parse_reply, &parse_match,
            [](py::handle r) -> py::object { return convert_to_bytes(r); },
            [](py::handle r) -> py::object { return convert_to_str(r); },
            py::reinterpret_borrow<py::object>(T().err1),
            py::reinterpret_borrow<py::object>(T().err1_code)});
}

}  // namespace

PYBIND11_MODULE(mevark, m) {
  qv::guard_object_base();
  m.doc() = "Mevark: domestic order requests, the order book, replies, fills and rejections.";
  m.attr("datetime") = qv::import_attr("datetime", "datetime");
  m.attr("threading") = qv::import_module("threading");
  qv::import_public_names(m, "quvo.core.common");
  qv::import_public_names(m, "quvo.core.holvane");
  qv::import_public_names(m, "quvo.trade.vorlen");
  qv::define_book_lock(m);
  define_mevark(m);
}

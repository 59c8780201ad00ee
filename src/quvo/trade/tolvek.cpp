// quvo.trade.tolvek: the foreign order logic. Tolvek numbers every request
// of the foreign trading channel, builds its 210 body and the text that is
// signed, keeps the client-side order book and turns 310 replies, 311 fills
// and 200 error replies into order state.
//
// The book, its lock, the numbering, the body join, rejections and failed
// sends are the shared order book of qv/orderbook.hpp; this module keeps the
// foreign rules: the vocabulary, the 210 request, the 310/311 records, what
// a request books and what a reply or a fill does to an order. Records are
// FOrderReply/FMatchReply of quvo.trade.kaspel, reached only through the
// interpreter. Everything a rule reads of a request, reply or fill is read
// before the book is locked; each whole change of the book runs under it.
//
// Deliberate differences from a literal reading of the wire rules:
// - a received sequence number is matched (and kept) without the header's
//   padding blanks, and an order found by its sequence number is also filed
//   under its order number and network id, so it can be changed and
//   cancelled;
// - a new order opens with its whole quantity open (nomatchqty = orderqty);
// - a reduction shows "減量中" until the server confirms it;
// - a fill for an order the book does not hold takes its quantities from
//   the fill (orderqty = leaves + cumulative);
// - a rejection reply ("8") of a booked order shows the reply's status;
// - a sequence number longer than the header's 10-byte field is refused
//   before anything is booked or built;
// - a 200 frame whose return code is all zeros is not a rejection;
// - a request whose frame is not written is settled by mark_failed: a new
//   order marked failed, a change taken back (its order as if the change
//   had never been booked).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/compat.hpp"
#include "qv/method.hpp"
#include "qv/orderbook.hpp"
#include "qv/qv.hpp"
#include "qv/trade_records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.tolvek";

// ---- attribute names, interned once ----

#define TOLVEK_NAMES(X)                                                                       \
  X(exectype) X(orderno) X(productkind) X(brokerid) X(investoracno) X(subact) X(exchange)     \
  X(symbol) X(maturitymonthyear) X(putorcall) X(strikeprice) X(side1) X(symbol2)              \
  X(maturitymonthyear2) X(putorcall2) X(strikeprice2) X(side2) X(bs) X(ordertype) X(price)    \
  X(stopprice) X(orderqty) X(ordercondition) X(opencloseflag) X(ae) X(odrsrc) X(odrmedia)     \
  X(order_src) X(infor_src) X(device) X(pricebase) X(tradedate) X(ip) X(id) X(oridata)        \
  X(signdata) X(note) X(op) X(aeflag) X(loginid) X(seq) X(ordertime) X(mdate) X(matchqty)     \
  X(nomatchqty) X(delqty) X(statuscode) X(orderstatus) X(rawstatus) X(networkid) X(tradeseq)  \
  X(befsqty) X(leavesqty) X(cumqty) X(matchtime) X(matchprice) X(exectranstype) X(execid)     \
  X(ordexecid) X(matchseq)

struct Names {
#define TOLVEK_MEMBER(n) py::object n;
  TOLVEK_NAMES(TOLVEK_MEMBER)
#undef TOLVEK_MEMBER
};

py::object intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Made at import, never released (like the module's classes).
const Names& names() {
  static const Names* n = [] {
    auto* made = new Names();
#define TOLVEK_INIT(x) made->x = intern(#x);
    TOLVEK_NAMES(TOLVEK_INIT)
#undef TOLVEK_INIT
    return made;
  }();
  return *n;
}

// The constant texts the logic writes or compares, by name.
struct Texts {
  py::object start, ordering, orderingcancel, orderingdel, orderingchange, ordered,
      orderedcancel, ordereddel, orderedchange, matched, matchedpart, ordered_code,
      orderedcancel_code, ordereddel_code, orderedchange_code, matched_code, matchedpart_code,
      err1, err1_code, new_order, cancel_order, delete_order, change_order, change_order_upper,
      error_reply, part_match, full_match, one, two, three, four, future, function_210;
};

const Texts& texts() {
  static const Texts* t = [] {
    auto* m = new Texts();
    auto s = [](const char* v) { return intern(v); };
    m->start = s("STAR");
    m->ordering = s("委託中");
    m->orderingcancel = s("取消中");
    m->orderingdel = s("減量中");
    m->orderingchange = s("改價中");
    m->ordered = s("委託成功");
    m->orderedcancel = s("刪單成功");
    m->ordereddel = s("減量成功");
    m->orderedchange = s("改價成功");
    m->matched = s("完全成交");
    m->matchedpart = s("部份成交");
    m->ordered_code = s("0000");
    m->orderedcancel_code = s("0002");
    m->ordereddel_code = s("0001");
    m->orderedchange_code = s("0006");
    m->matched_code = s("0004");
    m->matchedpart_code = s("0003");
    m->err1 = s("委託傳送失敗");
    m->err1_code = s("ERR1");
    m->new_order = s("0");
    m->cancel_order = s("4");
    m->delete_order = s("5");
    m->change_order = s("m");
    m->change_order_upper = s("M");
    m->error_reply = s("8");
    m->part_match = s("1");
    m->full_match = s("2");
    m->one = s("1");
    m->two = s("2");
    m->three = s("3");
    m->four = s("4");
    m->future = s("F");
    m->function_210 = s("210");
    return m;
  }();
  return *t;
}


// ---- record attributes ----

// The record classes the logic makes and reads (its replies and fills, and
// the order and fill records of quvo.trade.kaspel): set once at import. An
// instance of exactly one of them is read and written in its instance
// dictionary, anything else through the attribute protocol.
qv::DirectRecordClasses& direct_classes() {
  static auto* classes = new qv::DirectRecordClasses();
  return *classes;
}

py::object read_attr(py::handle obj, const py::object& name) {
  return qv::RecordAttrs(obj, direct_classes()).get(name.ptr());
}

void write_attr(py::handle obj, const py::object& name, py::handle value) {
  qv::RecordAttrs(obj, direct_classes()).set(name.ptr(), value);
}

// to.<name> = from.<name> for each name, in order.
void copy_attrs(py::handle to, py::handle from, std::initializer_list<const py::object*> names) {
  const qv::RecordAttrs dst(to, direct_classes()), src(from, direct_classes());
  for (const py::object* name : names) dst.set(name->ptr(), src.get(name->ptr()));
}

// ---- classes the logic makes, from the record module ----

const py::object& order_reply_class() { return qv::imported("quvo.trade.kaspel", "FOrderReply"); }

const py::object& match_reply_class() { return qv::imported("quvo.trade.kaspel", "FMatchReply"); }

// ---- the 210 request ----

// The 40 fields of a request, in body order; the signed text leaves out
// oridata and signdata.
std::vector<py::object> body_fields() {
  const Names& n = names();
  return {n.exectype,      n.orderno,           n.productkind,   n.brokerid,
          n.investoracno,  n.subact,            n.exchange,      n.symbol,
          n.maturitymonthyear, n.putorcall,     n.strikeprice,   n.side1,
          n.symbol2,       n.maturitymonthyear2, n.putorcall2,   n.strikeprice2,
          n.side2,         n.bs,                n.ordertype,     n.price,
          n.stopprice,     n.orderqty,          n.ordercondition, n.opencloseflag,
          n.ae,            n.odrsrc,            n.odrmedia,      n.order_src,
          n.infor_src,     n.device,            n.pricebase,     n.tradedate,
          n.ip,            n.id,                n.oridata,       n.signdata,
          n.note,          n.op,                n.aeflag,        n.loginid};
}

const std::vector<py::object>& request_fields() {
  static const auto* f = new std::vector<py::object>(body_fields());
  return *f;
}

// The attribute names of the body and of the signed text.
struct RequestLayout {
  std::vector<PyObject*> body, signed_text;
};

const RequestLayout& request_layout() {
  static const RequestLayout* layout = [] {
    auto* l = new RequestLayout();
    const Names& n = names();
    for (const py::object& f : request_fields()) {
      l->body.push_back(f.ptr());
      if (f.ptr() != n.oridata.ptr() && f.ptr() != n.signdata.ptr())
        l->signed_text.push_back(f.ptr());
    }
    return l;
  }();
  return *layout;
}

// The 210 body: every field's text form in UTF-8, each followed by 0x01.
py::bytes convert_to_bytes(py::handle obj) {
  return qv::join_body(obj, request_layout().body, '\x01');
}

// The signed text: the 38 fields but oridata and signdata, each followed by
// one blank.
py::str convert_to_str(py::handle obj) {
  return qv::join_text(obj, request_layout().signed_text, " ");
}

// The request's defaults, in body order.
std::vector<py::object> request_defaults() {
  std::vector<py::object> out;
  const Names& n = names();
  for (const py::object& f : request_fields()) {
    py::object v = py::str("");
    if (f.ptr() == n.price.ptr() || f.ptr() == n.stopprice.ptr() || f.ptr() == n.orderqty.ptr())
      v = py::int_(0);
    else if (f.ptr() == n.odrsrc.ptr()) v = py::str("s");
    else if (f.ptr() == n.order_src.ptr()) v = py::str("A");
    else if (f.ptr() == n.infor_src.ptr()) v = py::str("999");
    else if (f.ptr() == n.id.ptr()) v = py::str("N");
    else if (f.ptr() == n.aeflag.ptr()) v = py::str("0");
    out.push_back(v);
  }
  return out;
}


// ---- the reply and fill records ----

using Conv = qv::FieldConv;

struct Position {
  py::object name;
  Conv conv;
};

struct ResponseLayout {
  std::vector<Position> positions;
  qv::AttrNames names;
  py::object fresh;  // {name: None} in position order
  PyTypeObject* cls;
};

std::vector<qv::Field> fields_of(const std::vector<Position>& ps) {
  std::vector<qv::Field> out;
  for (const Position& p : ps)
    out.emplace_back(std::string(qv::str_of(p.name)), qv::type_of(p.conv));
  return out;
}

std::vector<Position> reply_positions() {
  const Names& n = names();
  const Conv T = Conv::text, P = Conv::price, Q = Conv::quantity;
  return {{n.tradeseq, T},     {n.networkid, T},    {n.exectype, T},
          {n.ordertime, T},    {n.orderno, T},      {n.productkind, T},
          {n.brokerid, T},     {n.investoracno, T}, {n.subact, T},
          {n.exchange, T},     {n.symbol, T},       {n.maturitymonthyear, T},
          {n.putorcall, T},    {n.strikeprice, T},  {n.side1, T},
          {n.symbol2, T},      {n.maturitymonthyear2, T}, {n.putorcall2, T},
          {n.strikeprice2, T}, {n.side2, T},        {n.bs, T},
          {n.ordertype, T},    {n.price, P},        {n.stopprice, P},
          {n.orderqty, Q},     {n.ordercondition, T}, {n.opencloseflag, T},
          {n.befsqty, Q},      {n.leavesqty, Q},    {n.cumqty, Q},
          {n.statuscode, T},   {n.orderstatus, T},  {n.ae, T},
          {n.odrsrc, T},       {n.odrmedia, T},     {n.order_src, T},
          {n.tradedate, T},    {n.pricebase, Q},    {n.note, T},
          {n.op, T},           {n.aeflag, T},       {n.loginid, T}};
}

std::vector<Position> match_positions() {
  const Names& n = names();
  const Conv T = Conv::text, P = Conv::price, Q = Conv::quantity;
  return {{n.tradeseq, T},     {n.networkid, T},    {n.exectype, T},
          {n.matchtime, T},    {n.orderno, T},      {n.productkind, T},
          {n.brokerid, T},     {n.investoracno, T}, {n.subact, T},
          {n.exchange, T},     {n.symbol, T},       {n.maturitymonthyear, T},
          {n.putorcall, T},    {n.strikeprice, T},  {n.side1, T},
          {n.symbol2, T},      {n.maturitymonthyear2, T}, {n.putorcall2, T},
          {n.strikeprice2, T}, {n.side2, T},        {n.bs, T},
          {n.opencloseflag, T}, {n.matchprice, P},  {n.matchqty, Q},
          {n.befsqty, Q},      {n.leavesqty, Q},    {n.cumqty, Q},
          {n.ae, T},           {n.exectranstype, T}, {n.execid, T},
          {n.ordexecid, T},    {n.tradedate, T},    {n.pricebase, Q}};
}

py::object field_at(const ResponseLayout& layout, py::handle data, size_t i) {
  if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(data.ptr()))
    throw py::index_error("list index out of range");
  return qv::convert(layout.positions[i].conv, PyList_GET_ITEM(data.ptr(), i));
}

// A record of exactly the class is filled in an attribute dictionary copied
// from one that already holds every key (no growing, no per-field look-up
// of the class); a subclass gets each attribute assigned in order.
void build_response(const ResponseLayout& layout, py::handle self, py::handle data) {
  qv::require_list(data, "data");
  const size_t n = layout.positions.size();
  if (Py_TYPE(self.ptr()) != layout.cls) {
    const qv::AttrNames::Setter set_field = layout.names.setter(self);
    for (size_t i = 0; i < n; ++i) set_field(i, field_at(layout, data, i));
    return;
  }
  const py::object attrs = py::reinterpret_steal<py::object>(PyDict_Copy(layout.fresh.ptr()));
  if (!attrs) throw py::error_already_set();
  for (size_t i = 0; i < n; ++i)
    if (PyDict_SetItem(attrs.ptr(), layout.names[i].ptr(), field_at(layout, data, i).ptr()) != 0)
      throw py::error_already_set();
  qv::replace_instance_dict(self, attrs);
}

py::object define_response(py::object tolvek, const char* name, const char* doc,
                           std::vector<Position> positions) {
  const std::vector<qv::Field> fields = fields_of(positions);
  const std::string qualname = std::string("Tolvek.") + name;
  py::dict attrs;
  attrs["__doc__"] = py::str(doc);
  attrs["__annotations__"] = qv::annotations_of(fields);
  py::object cls = qv::plain_class(tolvek, kModule, name, attrs, qualname);
  qv::AttrNames attr_names(cls, fields);
  py::dict fresh;
  for (size_t i = 0; i < attr_names.size(); ++i) fresh[attr_names[i]] = py::none();
  auto layout = std::make_shared<const ResponseLayout>(
      ResponseLayout{std::move(positions), std::move(attr_names), std::move(fresh),
                     reinterpret_cast<PyTypeObject*>(cls.ptr())});
  qv::def_init(cls, {"data"}, [layout](py::handle self, const py::handle* args) {
    build_response(*layout, self, args[0]);
  });
  return cls;
}

py::object define_request(py::object tolvek) {
  std::vector<qv::Field> fields;
  for (const py::object& f : request_fields()) fields.emplace_back(std::string(qv::str_of(f)));
  py::dict attrs;
  attrs["__doc__"] = py::none();
  py::object cls = qv::plain_class(tolvek, kModule, "Send210", attrs, "Tolvek.Send210");
  auto layout = std::make_shared<const std::pair<qv::AttrNames, std::vector<py::object>>>(
      qv::AttrNames(cls, fields), request_defaults());
  qv::def_init(cls, {}, [layout](py::handle self, const py::handle*) {
    const qv::AttrNames::Setter set_field = layout->first.setter(self);
    for (size_t i = 0; i < layout->second.size(); ++i) set_field(i, layout->second[i]);
  });
  return cls;
}

// ---- the order book ----

// Every term a change, reply, fill, rejection or failed send writes on a
// booked order: what the book keeps to take a change back.
const std::vector<PyObject*>& order_terms() {
  static const std::vector<PyObject*>* terms = [] {
    const Names& n = names();
    auto* made = new std::vector<PyObject*>;
    for (const py::object* name :
         {&n.orderstatus, &n.statuscode, &n.rawstatus, &n.price, &n.ordertype,
          &n.ordercondition, &n.orderqty, &n.note, &n.matchqty, &n.nomatchqty, &n.delqty,
          &n.orderno, &n.ordertime, &n.networkid, &n.opencloseflag, &n.stopprice, &n.pricebase,
          &n.tradedate, &n.seq, &n.mdate})
      made->push_back(name->ptr());
    return made;
  }();
  return *terms;
}

struct Tolvek {
  qv::OrderBook book{&order_terms()};
};


bool text_is(py::handle value, const py::object& text) { return qv::text_equals(value, text.ptr()); }
bool nonempty(py::handle value) { return qv::is_nonempty_text(value); }

// a >= b, a <= b as the interpreter compares quantities.
bool at_least(py::handle a, py::handle b) { return qv::qty::ge0(qv::qty::sub(a, b)); }
bool at_most(py::handle a, py::handle b) { return qv::qty::ge0(qv::qty::sub(b, a)); }

py::handle zero() {
  static PyObject* const z = PyLong_FromLong(0);
  return z;
}

// rawstatus + "2"
void append_marker(py::handle rec) {
  const Names& n = names();
  write_attr(rec, n.rawstatus, qv::text_append(read_attr(rec, n.rawstatus), texts().two.ptr()));
}

void set_status(py::handle rec, const py::object& status, const py::object& code) {
  write_attr(rec, names().orderstatus, status);
  write_attr(rec, names().statuscode, code);
}

py::object new_record(const py::object& cls) {
  return qv::call(cls);
}

// The product kind of a booked new order, from its legs: one leg when
// symbol2 is None or empty.
py::object booked_productkind(py::handle symbol2, py::handle putorcall) {
  const Texts& t = texts();
  const bool one_leg = symbol2.is_none() || !qv::truthy(symbol2);
  const bool future = text_is(putorcall, t.future);
  if (one_leg) return future ? t.one : t.two;
  return future ? t.three : t.four;
}

// A new order's record, in the order its attributes are set; not yet booked.
py::object new_order_record(py::handle request, py::handle seq) {
  const Names& n = names();
  const Texts& t = texts();
  py::object rec = new_record(order_reply_class());
  write_attr(rec, n.seq, seq);
  write_attr(rec, n.ordertime, qv::stamp(qv::Stamp::time_of_day));
  write_attr(rec, n.mdate, qv::stamp(qv::Stamp::date_time));
  copy_attrs(rec, request, {&n.orderno});
  write_attr(rec, n.productkind,
             booked_productkind(read_attr(request, n.symbol2), read_attr(request, n.putorcall)));
  copy_attrs(rec, request, {&n.brokerid, &n.investoracno, &n.subact, &n.exchange, &n.symbol,
                          &n.maturitymonthyear, &n.putorcall, &n.strikeprice, &n.side1,
                          &n.symbol2, &n.maturitymonthyear2, &n.putorcall2, &n.strikeprice2,
                          &n.side2, &n.bs, &n.ordertype, &n.price, &n.stopprice, &n.orderqty});
  write_attr(rec, n.pricebase, zero());
  copy_attrs(rec, request, {&n.ordercondition, &n.opencloseflag});
  write_attr(rec, n.matchqty, zero());
  write_attr(rec, n.nomatchqty, read_attr(request, n.orderqty));  // all of it is open
  write_attr(rec, n.delqty, zero());
  write_attr(rec, n.statuscode, t.start);
  write_attr(rec, n.orderstatus, t.ordering);
  copy_attrs(rec, request, {&n.ae, &n.odrmedia, &n.order_src});
  write_attr(rec, n.tradedate, qv::stamp(qv::Stamp::date));
  copy_attrs(rec, request, {&n.op, &n.aeflag, &n.loginid, &n.note});
  write_attr(rec, n.rawstatus, t.one);
  return rec;
}

enum class Modification { none, cancel, change, reduce };

Modification modification_of(py::handle exectype) {
  const Texts& t = texts();
  if (text_is(exectype, t.cancel_order)) return Modification::cancel;
  if (text_is(exectype, t.change_order_upper) || text_is(exectype, t.change_order))
    return Modification::change;
  if (text_is(exectype, t.delete_order)) return Modification::reduce;
  return Modification::none;
}

// What a modification copies from its request, read before the book is locked.
struct ModificationValues {
  Modification kind;
  py::object orderno, ordertype, ordercondition, price, note;
};

ModificationValues read_modification(Modification kind, py::handle request) {
  const Names& n = names();
  ModificationValues m{kind, read_attr(request, n.orderno), {}, {}, {}, {}};
  if (kind == Modification::change) {
    m.ordertype = read_attr(request, n.ordertype);
    m.ordercondition = read_attr(request, n.ordercondition);
    m.price = read_attr(request, n.price);
  }
  m.note = read_attr(request, n.note);
  return m;
}

// What a modification writes on the booked order, in order.
std::vector<qv::ChangeTerm> modification_terms(const ModificationValues& m) {
  const Names& n = names();
  const Texts& t = texts();
  std::vector<qv::ChangeTerm> terms;
  const auto term = [&](const py::object& name, const py::object& value) {
    terms.push_back(qv::ChangeTerm{name.ptr(), value});
  };
  switch (m.kind) {
    case Modification::cancel:
      term(n.rawstatus, t.one);
      term(n.orderstatus, t.orderingcancel);
      term(n.statuscode, t.orderedcancel_code);
      break;
    case Modification::change:
      term(n.rawstatus, t.one);
      term(n.ordertype, m.ordertype);
      term(n.ordercondition, m.ordercondition);
      term(n.price, m.price);
      term(n.orderstatus, t.orderingchange);
      term(n.statuscode, t.orderedchange_code);
      break;
    case Modification::reduce:  // in progress until the server confirms it
      term(n.orderstatus, t.orderingdel);
      term(n.statuscode, t.ordereddel_code);
      break;
    case Modification::none:
      return terms;
  }
  term(n.note, m.note);
  return terms;
}

py::object module_global(const char* name) {
  static qv::LazyObject globals(+[]() -> py::object {
    return qv::import_module(kModule).attr("__dict__");
  });
  return qv::global_in(globals.get(), name);
}

// Books the request (`booked` is its number from then on), then builds
// its frame.
py::object order_send(Tolvek& self, py::handle request, py::object& booked) {
  qv::OrderBook& book = self.book;
  const py::object seq = book.next_seq();
  qv::require_header_seq(seq);
  const py::object exectype = read_attr(request, names().exectype);
  if (text_is(exectype, texts().new_order)) {
    const py::object rec = new_order_record(request, seq);
    qv::BookLock hold(*book.mutex);
    qv::OrderBook::file(book.seq_data, seq, rec);
    booked = seq;
  } else if (const Modification kind = modification_of(exectype); kind != Modification::none) {
    const ModificationValues m = read_modification(kind, request);
    const std::vector<qv::ChangeTerm> terms = modification_terms(m);
    qv::BookLock hold(*book.mutex);
    const py::object rec = qv::OrderBook::item(book.orderno_data, m.orderno);
    qv::book_change(book, seq, rec, terms, booked);
  }
  const py::bytes body = convert_to_bytes(request);
  return qv::order_frames(module_global("ServiceSpec"), texts().function_210, seq, body);
}

// ---- replies and fills ----

// The order a reply or fill belongs to: by its sequence number first (the
// header's padding removed), then by its order number. Under the lock.
struct Found {
  py::object record;
  bool by_seq = false;
};

Found find_order(const qv::OrderBook& book, py::handle key, py::handle orderno) {
  if (nonempty(key))
    if (py::object rec = qv::OrderBook::find(book.seq_data, key)) return {rec, true};
  return {qv::OrderBook::find(book.orderno_data, orderno), false};
}

// What the rules of 310 replies and 311 fills both read of the message,
// before the book is locked.
struct Received {
  py::object obj, key, orderno, exectype, tradedate, leavesqty, cumqty, networkid, pricebase;
};

void read_received(Received& r, py::handle obj, py::handle seq) {
  const Names& n = names();
  r.obj = py::reinterpret_borrow<py::object>(obj);
  r.key = qv::strip(seq);
  r.orderno = read_attr(obj, n.orderno);
  r.exectype = read_attr(obj, n.exectype);
  r.tradedate = read_attr(obj, n.tradedate);
  r.leavesqty = read_attr(obj, n.leavesqty);
  r.cumqty = read_attr(obj, n.cumqty);
  r.networkid = read_attr(obj, n.networkid);
  r.pricebase = read_attr(obj, n.pricebase);
}

// A booked order after a message (whose marker the message's step appends):
// when it was found by its sequence number, its filing under the message's
// network id and order number too, so a later change or cancel finds it.
void file_found(qv::OrderBook& book, const Found& found, const Received& x) {
  if (!found.by_seq) return;
  if (nonempty(x.networkid)) qv::OrderBook::file(book.networkid_data, x.networkid, found.record);
  if (nonempty(x.orderno)) qv::OrderBook::file(book.orderno_data, x.orderno, found.record);
}

// A record made for an order the book did not hold: its marker and filing.
void file_new(qv::OrderBook& book, py::handle rec, const Received& x) {
  append_marker(rec);
  if (nonempty(x.key)) qv::OrderBook::file(book.seq_data, x.key, rec);
  if (nonempty(x.networkid)) qv::OrderBook::file(book.networkid_data, x.networkid, rec);
  qv::OrderBook::file(book.orderno_data, x.orderno, rec);
}

// The open and filled quantities of a new record, as the message gives them.
void set_open_and_filled(py::handle rec, const Received& x) {
  const Names& n = names();
  write_attr(rec, n.nomatchqty, x.leavesqty);
  write_attr(rec, n.matchqty, x.cumqty);
}

// Open and filled quantities of a booked order: the open quantity only goes
// down (unless a new-order reply resets it), the filled one only up; the
// rest of the order quantity was taken off.
void update_quantities(py::handle rec, py::handle leaves, py::handle cum, bool reset_open) {
  const Names& n = names();
  py::object open = read_attr(rec, n.nomatchqty);
  if (reset_open || at_least(open, leaves)) open = py::reinterpret_borrow<py::object>(leaves);
  write_attr(rec, n.nomatchqty, open);
  py::object filled = read_attr(rec, n.matchqty);
  if (at_most(filled, cum)) filled = py::reinterpret_borrow<py::object>(cum);
  write_attr(rec, n.matchqty, filled);
  py::object taken = qv::qty::sub(qv::qty::sub(read_attr(rec, n.orderqty), open), filled);
  write_attr(rec, n.delqty, qv::qty::cmp0(taken, Py_LT) ? zero() : taken);
}

// What the reply rules read of a 310 reply.
struct Reply : Received {
  py::object ordertime, orderstatus, statuscode;
  bool new_order = false, cancel = false, reduce = false, change = false, error = false;
};

Reply read_reply(py::handle obj, py::handle seq) {
  const Names& n = names();
  const Texts& t = texts();
  Reply r;
  read_received(r, obj, seq);
  r.new_order = text_is(r.exectype, t.new_order);
  r.cancel = text_is(r.exectype, t.cancel_order);
  r.reduce = text_is(r.exectype, t.delete_order);
  r.change = text_is(r.exectype, t.change_order);
  r.error = text_is(r.exectype, t.error_reply);
  r.ordertime = read_attr(obj, n.ordertime);
  r.orderstatus = read_attr(obj, n.orderstatus);
  r.statuscode = read_attr(obj, n.statuscode);
  return r;
}

// Status of a booked order after a reply; a rejection shows the reply's own.
void booked_reply_status(py::handle rec, const Reply& r) {
  const Texts& t = texts();
  if (r.new_order) set_status(rec, t.ordered, t.ordered_code);
  else if (r.cancel) set_status(rec, t.orderedcancel, t.orderedcancel_code);
  else if (r.reduce) set_status(rec, t.ordereddel, t.ordereddel_code);
  else if (r.change) set_status(rec, t.orderedchange, t.orderedchange_code);
  else if (r.error) set_status(rec, r.orderstatus, r.statuscode);
}

// What a reply writes on a booked order (its filing aside).
void reply_to_booked(const py::object& rec, const Reply& r) {
  const Names& n = names();
  write_attr(rec, n.orderno, r.orderno);
  write_attr(rec, n.tradedate, r.tradedate);
  write_attr(rec, n.ordertime, r.ordertime);
  if (!r.error) {
    update_quantities(rec, r.leavesqty, r.cumqty, r.new_order);
    if (r.change)
      copy_attrs(rec, r.obj, {&n.price, &n.opencloseflag, &n.stopprice, &n.ordertype,
                        &n.ordercondition});
  }
  write_attr(rec, n.seq, r.key);
  write_attr(rec, n.mdate, qv::stamp(qv::Stamp::date_time));
  write_attr(rec, n.networkid, r.networkid);
  write_attr(rec, n.pricebase, r.pricebase);
  booked_reply_status(rec, r);
  append_marker(rec);
}

// A reply or fill of a booked order, as a step of the order's history.
template <class Message, void (*Take)(const py::object&, const Message&)>
class MessageStep final : public qv::OrderStep {
 public:
  explicit MessageStep(const Message& m) : m_(m) {}
  void take(const py::object& rec) const override { Take(rec, m_); }

 private:
  Message m_;
};

// Status of a record made from a reply, by its own quantities.
void new_reply_status(py::handle rec, const Reply& r) {
  const Texts& t = texts();
  const Names& n = names();
  if (r.new_order) return set_status(rec, t.ordered, t.ordered_code);
  if (r.error) return set_status(rec, r.orderstatus, r.statuscode);
  if (!r.cancel && !r.reduce && !r.change) return;
  const py::object matched = read_attr(rec, n.matchqty);
  const bool filled = qv::qty::gt0(matched);
  const bool part = filled && qv::qty::gt0(qv::qty::sub(read_attr(rec, n.orderqty), matched));
  if (part) set_status(rec, t.matchedpart, t.matchedpart_code);
  else if (r.change) set_status(rec, t.orderedchange, t.orderedchange_code);
  else if (filled) set_status(rec, t.matched, t.matched_code);
  else if (r.cancel) set_status(rec, t.orderedcancel, t.orderedcancel_code);
  else set_status(rec, t.ordereddel, t.ordereddel_code);
}

py::object reply_to_new(qv::OrderBook& book, const Reply& r) {
  const Names& n = names();
  py::object rec = new_record(order_reply_class());
  copy_attrs(rec, r.obj, {&n.tradedate, &n.orderno, &n.ordertime, &n.brokerid, &n.investoracno,
                        &n.subact, &n.bs, &n.productkind, &n.exchange, &n.symbol,
                        &n.maturitymonthyear, &n.putorcall, &n.strikeprice, &n.side1,
                        &n.symbol2, &n.maturitymonthyear2, &n.putorcall2, &n.strikeprice2,
                        &n.side2, &n.price, &n.stopprice, &n.orderqty, &n.networkid,
                        &n.opencloseflag, &n.ordertype, &n.ordercondition});
  write_attr(rec, n.seq, r.key);
  copy_attrs(rec, r.obj, {&n.note, &n.pricebase, &n.ae, &n.odrsrc, &n.odrmedia, &n.order_src,
                        &n.op, &n.aeflag, &n.loginid});
  write_attr(rec, n.mdate, qv::stamp(qv::Stamp::date_time));
  if (!r.error) {
    set_open_and_filled(rec, r);
    write_attr(rec, n.delqty,
        qv::qty::sub(qv::qty::sub(read_attr(r.obj, n.orderqty), r.leavesqty), r.cumqty));
  }
  new_reply_status(rec, r);
  file_new(book, rec, r);
  return rec;
}

py::object parse_reply(Tolvek& self, py::handle obj, py::handle seq) {
  const Reply r = read_reply(obj, seq);
  qv::OrderBook& book = self.book;
  qv::BookLock hold(*book.mutex);
  qv::settle_answered(book, seq);
  const Found found = find_order(book, r.key, r.orderno);
  if (!found.record) return reply_to_new(book, r);
  qv::take_step(book, found.record, std::make_shared<MessageStep<Reply, &reply_to_booked>>(r));
  file_found(book, found, r);
  return found.record;
}

// The fill record, 24 attributes in order.
py::object make_fill(py::handle fill) {
  const Names& n = names();
  py::object m = new_record(match_reply_class());
  copy_attrs(m, fill, {&n.brokerid, &n.investoracno, &n.networkid, &n.matchtime, &n.orderno,
                     &n.subact, &n.productkind, &n.exchange, &n.symbol, &n.maturitymonthyear,
                     &n.putorcall, &n.strikeprice, &n.side1, &n.symbol2, &n.maturitymonthyear2,
                     &n.putorcall2, &n.strikeprice2, &n.side2, &n.bs, &n.matchprice,
                     &n.matchqty});
  write_attr(m, n.matchseq, read_attr(fill, n.execid));
  copy_attrs(m, fill, {&n.pricebase});
  write_attr(m, n.mdate, qv::stamp(qv::Stamp::date_time));
  return m;
}

// What the fill rules read of a 311 fill.
struct Fill : Received {
  py::object execid;
  bool error = false, counted = false;  // counted: a fill of execution type "1" or "2"
};

Fill read_fill(py::handle obj, py::handle seq) {
  const Names& n = names();
  const Texts& t = texts();
  Fill f;
  read_received(f, obj, seq);
  f.execid = read_attr(obj, n.execid);
  f.error = text_is(f.exectype, t.error_reply);
  f.counted = text_is(f.exectype, t.full_match) || text_is(f.exectype, t.part_match);
  return f;
}

// Status after a fill of execution type "1" or "2": by the filled quantity.
void fill_status(py::handle rec, const Fill& f) {
  const Texts& t = texts();
  const Names& n = names();
  if (!f.counted) return;
  if (qv::qty::gt0(qv::qty::sub(read_attr(rec, n.orderqty), read_attr(rec, n.matchqty))))
    set_status(rec, t.matchedpart, t.matchedpart_code);
  else
    set_status(rec, t.matched, t.matched_code);
}

// What a fill writes on a booked order (its filing aside).
void fill_booked(const py::object& rec, const Fill& f) {
  const Names& n = names();
  write_attr(rec, n.orderno, f.orderno);
  write_attr(rec, n.tradedate, f.tradedate);
  const py::object own_seq = read_attr(rec, n.seq);
  if (own_seq.is_none() || !nonempty(own_seq)) write_attr(rec, n.seq, f.key);
  write_attr(rec, n.mdate, qv::stamp(qv::Stamp::date_time));
  write_attr(rec, n.networkid, f.networkid);
  if (!f.error) update_quantities(rec, f.leavesqty, f.cumqty, false);
  write_attr(rec, n.pricebase, f.pricebase);
  fill_status(rec, f);
  append_marker(rec);
}

// An order placed elsewhere: its quantities come from the fill.
py::object fill_new(qv::OrderBook& book, const Fill& f) {
  const Names& n = names();
  py::object rec = new_record(order_reply_class());
  copy_attrs(rec, f.obj, {&n.networkid, &n.orderno, &n.productkind, &n.brokerid, &n.investoracno,
                        &n.subact, &n.exchange, &n.symbol, &n.maturitymonthyear, &n.putorcall,
                        &n.strikeprice, &n.side1, &n.symbol2, &n.maturitymonthyear2,
                        &n.putorcall2, &n.strikeprice2, &n.side2, &n.bs});
  write_attr(rec, n.price, read_attr(f.obj, n.matchprice));
  write_attr(rec, n.pricebase, f.pricebase);
  write_attr(rec, n.seq, f.key);
  write_attr(rec, n.mdate, qv::stamp(qv::Stamp::date_time));
  if (!f.error) {
    set_open_and_filled(rec, f);
    write_attr(rec, n.orderqty, qv::qty::add(f.leavesqty, f.cumqty));
    write_attr(rec, n.delqty, zero());
  }
  fill_status(rec, f);
  file_new(book, rec, f);
  return rec;
}

py::object parse_match(Tolvek& self, py::handle obj, py::handle seq) {
  const Fill f = read_fill(obj, seq);
  qv::OrderBook& book = self.book;
  {
    qv::BookLock hold(*book.mutex);
    if (qv::OrderBook::find(book.match_data, f.execid)) return py::none();  // seen before
  }
  const py::object match = make_fill(obj);
  qv::BookLock hold(*book.mutex);
  qv::settle_answered(book, seq);
  if (qv::OrderBook::find(book.match_data, f.execid)) return py::none();
  qv::OrderBook::file(book.match_data, f.execid, match);
  const Found found = find_order(book, f.key, f.orderno);
  if (!found.record) return py::make_tuple(fill_new(book, f), match);
  qv::take_step(book, found.record, std::make_shared<MessageStep<Fill, &fill_booked>>(f));
  file_found(book, found, f);
  return py::make_tuple(found.record, match);
}

// The product kind of a request from its legs: two legs when symbol2 holds
// a non-empty text ("3" for futures, "4" for options, by the second leg),
// else one leg ("1" or "2" by the first).
py::object leg_productkind(py::handle symbol2, py::handle putorcall, py::handle putorcall2) {
  const Texts& t = texts();
  const bool two_legs = !symbol2.is_none() && nonempty(symbol2);
  if (two_legs) return text_is(putorcall2, t.future) ? t.three : t.four;
  return text_is(putorcall, t.future) ? t.one : t.two;
}

void define_tolvek(py::module_& m) {
  qv::Class<Tolvek> cls(m, "Tolvek", py::dynamic_attr(),
                        qv::gc_support<Tolvek, qv::EachBookObject<&Tolvek::book>>());
  qv::def_order_vocabulary(cls);
  define_request(cls);
  const py::object reply = define_response(cls, "Response310", "回報資料", reply_positions());
  const py::object fill = define_response(cls, "Response311", "成回", match_positions());
  for (const py::object* known : {&reply, &fill, &order_reply_class(), &match_reply_class()})
    direct_classes().add(*known);
  cls.def(py::init<>());
  qv::def_constructor(cls, qv::signature_of(cls, "__init__", {}));
  qv::def_function(cls, "leg_productkind",
                   qv::signature_of(cls, "leg_productkind", {"symbol2", "putorcall", "putorcall2"}),
                   &leg_productkind);
  qv::def_order_logic<Tolvek, &Tolvek::book>(
      cls, {&order_send, &parse_reply, &parse_match,
            [](py::handle r) -> py::object { return convert_to_bytes(r); },
            [](py::handle r) -> py::object { return convert_to_str(r); }, texts().err1,
            texts().err1_code});
}

}  // namespace

PYBIND11_MODULE(tolvek, m) {
  qv::guard_object_base();
  m.doc() = "外期委託回報處理";
  m.attr("datetime") = qv::import_attr("datetime", "datetime");
  m.attr("threading") = qv::import_module("threading");
  qv::import_public_names(m, "quvo.core.common");
  qv::import_public_names(m, "quvo.core.holvane");
  qv::import_public_names(m, "quvo.trade.kaspel");
  names();
  texts();
  qv::define_book_lock(m);
  define_tolvek(m);
}

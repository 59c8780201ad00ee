// quvo.trade.tolvek: the foreign order logic. Tolvek numbers every request
// of the foreign trading channel, builds its 210 body and the text that is
// signed, keeps the client-side order book and turns 310 replies, 311 fills
// and 200 error replies into order state.
//
// The book is five dictionaries mapping sequence numbers, order numbers,
// network ids and execution ids to the records the caller sees; one record
// stands under several keys at once. Records are FOrderReply/FMatchReply of
// quvo.trade.kaspel, reached only through the interpreter; their attributes
// are read and written with interned names. Requests are booked on the
// caller's thread while replies and fills arrive on the link's receive
// thread: every change to the book runs as one step under the book's lock.
//
// Differences from a literal reading of the wire rules, all deliberate:
// - a received sequence number is matched (and kept) without the header's
//   padding blanks, and an order found by its sequence number is also filed
//   under its order number, so it can be changed and cancelled;
// - a new order opens with its whole quantity open (nomatchqty = orderqty);
// - a reduction shows "減量中" until the server confirms it;
// - a fill for an order the book does not hold takes its quantities from
//   the fill (orderqty = leaves + cumulative);
// - an error reply of a booked order takes the reply's status;
// - a sequence number longer than the header's 10-byte field is refused
//   before anything is booked or built;
// - a 200 frame whose return code is all zeros is not a rejection;
// - a failed frame write marks its order failed (mark_failed).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.tolvek";
constexpr size_t kSeqField = 10;  // bytes of the header's sequence field

// ---- vocabulary ----

struct Constant {
  const char* name;
  const char* value;
};

// The 36 class constants, in their order.
constexpr Constant kVocabulary[] = {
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

constexpr const char* kErrorStatusPrefix = "中台回覆錯誤:";
constexpr const char* kErrorStatusCode = "9999";
constexpr const char* kSeqTooLong = "委託序號超過10碼,不送出: ";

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
      error_reply, part_match, full_match, empty, one, two, error_code, blank;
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
    m->empty = s("");
    m->one = s("1");
    m->two = s("2");
    m->error_code = s(kErrorStatusCode);
    m->blank = s(" ");
    return m;
  }();
  return *t;
}

// ---- small interpreter operations ----

// Records of the classes the logic makes and reads keep their attributes in
// their instance dictionary and have no descriptors for them, so an instance
// of exactly one of these classes is read and written through that
// dictionary directly; anything else goes through the attribute protocol.
constexpr size_t kPlainTypes = 4;
PyTypeObject* g_plain_types[kPlainTypes] = {};  // set once at import

PyObject* plain_dict(py::handle obj) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (type != g_plain_types[0] && type != g_plain_types[1] && type != g_plain_types[2] &&
      type != g_plain_types[3])
    return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
  return slot ? *slot : nullptr;
}

py::object get(py::handle obj, const py::object& name) {
  if (PyObject* dict = plain_dict(obj))
    if (PyObject* v = PyDict_GetItemWithError(dict, name.ptr()))
      return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

void set(py::handle obj, const py::object& name, py::handle value) {
  PyObject* dict = plain_dict(obj);
  const int rc = dict ? PyDict_SetItem(dict, name.ptr(), value.ptr())
                      : PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr());
  if (rc != 0) throw py::error_already_set();
}

void copy(py::handle to, py::handle from, const py::object& name) { set(to, name, get(from, name)); }

// a == b for a received or requested value against one of our texts: an
// exact str is compared directly, anything else as the interpreter does.
bool is(py::handle value, const py::object& text) {
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text.ptr()) == 0;
  return qv::equals(value, text);
}

bool compare(py::handle a, py::handle b, int op) {
  if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {
    int overflow_a = 0, overflow_b = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &overflow_a);
    const long long y = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow_b);
    if (!overflow_a && !overflow_b) {
      switch (op) {
        case Py_GE: return x >= y;
        case Py_LE: return x <= y;
        case Py_GT: return x > y;
        case Py_LT: return x < y;
        default: break;
      }
    }
  }
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object subtract(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// rawstatus + marker
void append_marker(py::handle rec, const py::object& marker) {
  const Names& n = names();
  set(rec, n.rawstatus, qv::concat({get(rec, n.rawstatus), marker}));
}

// The text form of a request field: a str as it is, anything else as str().
py::object text_form(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// str.strip() of a str argument: an ASCII text natively.
py::str stripped(py::handle text, const char* what) {
  qv::require_str(text, what);
  PyObject* t = text.ptr();
  if (PyUnicode_IS_ASCII(t)) {
    const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(t));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    auto space = [](unsigned char ch) {
      return ch == ' ' || (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x1F);
    };
    Py_ssize_t b = 0, e = n;
    while (b < e && space(c[b])) ++b;
    while (e > b && space(c[e - 1])) --e;
    if (b == 0 && e == n) return py::reinterpret_borrow<py::str>(text);
    PyObject* r = PyUnicode_Substring(t, b, e);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
  }
  return py::reinterpret_steal<py::str>(py::str(text).attr("strip")().release());
}

bool empty_text(py::handle text) {
  return PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0;
}

// dict.get(key) as a borrowed-or-null handle turned owned.
py::object lookup(const py::object& dict, py::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

void store(const py::object& dict, py::handle key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// ---- local time texts, converted once a second per thread ----

struct ClockTexts {
  char hms[9];         // %H:%M:%S
  char ymd[9];         // %Y%m%d
  char ymd_hms[20];    // %Y-%m-%d %H:%M:%S
};

const ClockTexts& clock_texts() {
  thread_local time_t cached = -1;
  thread_local ClockTexts t{};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cached) {
    struct tm tm {};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    std::snprintf(t.hms, sizeof t.hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(t.ymd, sizeof t.ymd, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    std::snprintf(t.ymd_hms, sizeof t.ymd_hms, "%04d-%02d-%02d %02d:%02d:%02d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = ts.tv_sec;
  }
  return t;
}

py::str now_hms() { return py::str(clock_texts().hms); }
py::str now_ymd() { return py::str(clock_texts().ymd); }
py::str now_mdate() { return py::str(clock_texts().ymd_hms); }

// ---- classes the logic makes, from other modules ----

const py::object& order_reply_class() {
  static qv::LazyObject cls(+[]() { return qv::import_attr("quvo.trade.kaspel", "FOrderReply"); });
  return cls.get();
}

const py::object& match_reply_class() {
  static qv::LazyObject cls(+[]() { return qv::import_attr("quvo.trade.kaspel", "FMatchReply"); });
  return cls.get();
}

py::object new_record(const py::object& cls) {
  PyObject* r = PyObject_CallNoArgs(cls.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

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

bool signed_text_field(const py::object& name) {
  const Names& n = names();
  return name.ptr() != n.oridata.ptr() && name.ptr() != n.signdata.ptr();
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

// The 210 body: every field's text form in UTF-8, each followed by 0x01.
py::bytes convert_to_bytes(py::handle /*self*/, py::handle obj) {
  std::string body;
  body.reserve(256);
  for (const py::object& f : request_fields()) {
    const py::object text = text_form(get(obj, f));
    body.append(qv::utf8_view(text));
    body.push_back('\x01');
  }
  return qv::to_bytes(body);
}

// The signed text: the 38 fields other than oridata and signdata, each
// followed by one blank.
py::str convert_to_str(py::handle /*self*/, py::handle obj) {
  py::list parts;
  for (const py::object& f : request_fields())
    if (signed_text_field(f)) parts.append(text_form(get(obj, f)));
  parts.append(texts().empty);  // the last field's blank
  PyObject* joined = PyUnicode_Join(texts().blank.ptr(), parts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// ---- the reply and fill records ----

enum class Conv { text, price, quantity };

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
    out.emplace_back(std::string(py::str(p.name)),
                     p.conv == Conv::price ? "float" : p.conv == Conv::quantity ? "int" : "str");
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

py::object convert(Conv c, py::handle value) {
  switch (c) {
    case Conv::price: return qv::parse_float(value);
    case Conv::quantity: return qv::parse_number(value);
    case Conv::text: break;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object field_at(const ResponseLayout& layout, py::handle data, size_t i) {
  if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(data.ptr()))
    throw py::index_error("list index out of range");
  return convert(layout.positions[i].conv, PyList_GET_ITEM(data.ptr(), i));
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
  py::object attrs = py::reinterpret_steal<py::object>(PyDict_Copy(layout.fresh.ptr()));
  if (!attrs) throw py::error_already_set();
  for (size_t i = 0; i < n; ++i)
    if (PyDict_SetItem(attrs.ptr(), layout.names[i].ptr(), field_at(layout, data, i).ptr()) != 0)
      throw py::error_already_set();
  if (PyObject_GenericSetDict(self.ptr(), attrs.ptr(), nullptr) != 0)
    throw py::error_already_set();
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
  for (const py::object& f : request_fields()) fields.emplace_back(std::string(py::str(f)));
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

struct Tolvek {
  py::object seq_data = py::dict();        // new-order seq -> FOrderReply
  py::object new_seq_data = py::dict();    // modification seq -> FOrderReply
  py::object orderno_data = py::dict();    // order number -> FOrderReply
  py::object match_data = py::dict();      // execution id -> FMatchReply
  py::object networkid_data = py::dict();  // network id -> FOrderReply
  py::object beginseq = py::str("");
  std::atomic<long long> serial{0};

  py::str getseq() {
    const long long n = ++serial;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", n);
    return qv::concat({beginseq, py::str(digits)});
  }
};

// The product kind of a booked new order, from its legs: one leg when
// symbol2 is None or empty.
py::object booked_productkind(py::handle request) {
  const Names& n = names();
  const py::object symbol2 = get(request, n.symbol2);
  const bool one_leg = symbol2.is_none() || !qv::truthy(symbol2);
  const bool future = is(get(request, n.putorcall), py::str("F"));
  if (one_leg) return py::str(future ? "1" : "2");
  return py::str(future ? "3" : "4");
}

// A new order's record, in the order its attributes are set.
py::object book_new_order(py::handle request, const py::str& seq) {
  const Names& n = names();
  const Texts& t = texts();
  py::object rec = new_record(order_reply_class());
  set(rec, n.seq, seq);
  set(rec, n.ordertime, now_hms());
  set(rec, n.mdate, now_mdate());
  copy(rec, request, n.orderno);
  set(rec, n.productkind, booked_productkind(request));
  for (const py::object* f : {&n.brokerid, &n.investoracno, &n.subact, &n.exchange, &n.symbol,
                              &n.maturitymonthyear, &n.putorcall, &n.strikeprice, &n.side1,
                              &n.symbol2, &n.maturitymonthyear2, &n.putorcall2,
                              &n.strikeprice2, &n.side2, &n.bs, &n.ordertype, &n.price,
                              &n.stopprice, &n.orderqty})
    copy(rec, request, *f);
  set(rec, n.pricebase, py::int_(0));
  copy(rec, request, n.ordercondition);
  copy(rec, request, n.opencloseflag);
  set(rec, n.matchqty, py::int_(0));
  set(rec, n.nomatchqty, get(request, n.orderqty));  // all of it is open
  set(rec, n.delqty, py::int_(0));
  set(rec, n.statuscode, t.start);
  set(rec, n.orderstatus, t.ordering);
  for (const py::object* f : {&n.ae, &n.odrmedia, &n.order_src}) copy(rec, request, *f);
  set(rec, n.tradedate, now_ymd());
  for (const py::object* f : {&n.op, &n.aeflag, &n.loginid, &n.note}) copy(rec, request, *f);
  set(rec, n.rawstatus, t.one);
  return rec;
}

enum class Modification { none, cancel, change, reduce };

Modification modification_of(py::handle exectype) {
  const Texts& t = texts();
  if (is(exectype, t.cancel_order)) return Modification::cancel;
  if (is(exectype, t.change_order_upper) || is(exectype, t.change_order))
    return Modification::change;
  if (is(exectype, t.delete_order)) return Modification::reduce;
  return Modification::none;
}

// The booked order a modification refers to; KeyError when the book does
// not hold its order number.
py::object booked_order(const Tolvek& tv, py::handle request) {
  const py::object orderno = get(request, names().orderno);
  py::object rec = lookup(tv.orderno_data, orderno);
  if (!rec) {
    PyErr_SetObject(PyExc_KeyError, orderno.ptr());
    throw py::error_already_set();
  }
  return rec;
}

void book_modification(Tolvek& tv, Modification kind, py::handle request, const py::str& seq) {
  const Names& n = names();
  const Texts& t = texts();
  if (kind == Modification::none) return;
  py::object rec = booked_order(tv, request);
  switch (kind) {
    case Modification::cancel:
      set(rec, n.rawstatus, t.one);
      set(rec, n.statuscode, t.orderedcancel_code);
      set(rec, n.orderstatus, t.orderingcancel);
      break;
    case Modification::change:
      set(rec, n.rawstatus, t.one);
      copy(rec, request, n.ordertype);
      copy(rec, request, n.ordercondition);
      copy(rec, request, n.price);
      set(rec, n.statuscode, t.orderedchange_code);
      set(rec, n.orderstatus, t.orderingchange);
      break;
    case Modification::reduce:  // in progress until the server confirms it
      set(rec, n.statuscode, t.ordereddel_code);
      set(rec, n.orderstatus, t.orderingdel);
      break;
    case Modification::none:
      return;
  }
  copy(rec, request, n.note);
  store(tv.new_seq_data, seq, rec);
}

py::object service_msg() {
  static qv::LazyObject msg(+[]() -> py::object {
    return qv::import_attr("quvo.core.holvane", "ServiceSpec").attr("msg");
  });
  return msg.get();
}

py::tuple order_send(Tolvek& tv, py::handle request) {
  const py::str seq = tv.getseq();
  const py::bytes seq_bytes = qv::to_bytes(qv::utf8_view(seq));
  if (PyBytes_GET_SIZE(seq_bytes.ptr()) > static_cast<Py_ssize_t>(kSeqField))
    throw py::value_error(std::string(kSeqTooLong) + std::string(qv::utf8_view(seq)));
  const py::object exectype = get(request, names().exectype);
  if (is(exectype, texts().new_order)) {
    py::object rec = book_new_order(request, seq);
    store(tv.seq_data, seq, rec);
  } else {
    book_modification(tv, modification_of(exectype), request, seq);
  }
  const py::bytes body = convert_to_bytes(py::none(), request);
  const py::tuple framed = service_msg()(py::str("210"), seq_bytes, body);
  if (framed.size() != 2) throw py::value_error("ServiceSpec.msg must return two frames");
  return py::make_tuple(seq, framed[0], framed[1]);
}

// ---- replies and fills ----

// The order a reply or fill belongs to: by its sequence number (padding
// removed) first, then by its order number.
struct Found {
  py::object record;
  bool by_seq = false;
};

Found find_order(const Tolvek& tv, const py::str& key, py::handle orderno) {
  if (PyUnicode_GET_LENGTH(key.ptr()) > 0)
    if (py::object rec = lookup(tv.seq_data, key)) return {rec, true};
  return {lookup(tv.orderno_data, orderno), false};
}

// An order found by its sequence number is filed under its order number and
// network id too, so a later change or cancel finds it.
void file_found(Tolvek& tv, const Found& found, py::handle orderno, py::handle networkid) {
  if (!found.by_seq) return;
  if (!empty_text(networkid)) store(tv.networkid_data, networkid, found.record);
  if (!empty_text(orderno)) store(tv.orderno_data, orderno, found.record);
}

// A record made for an order the book did not hold.
void file_new(Tolvek& tv, py::handle rec, const py::str& key, py::handle orderno,
              py::handle networkid) {
  if (PyUnicode_GET_LENGTH(key.ptr()) > 0) store(tv.seq_data, key, rec);
  if (!empty_text(networkid)) store(tv.networkid_data, networkid, rec);
  store(tv.orderno_data, orderno, rec);
}

// Open and filled quantities of a booked order; the open quantity only goes
// down (unless reset by a new-order reply), the filled one only up.
void update_quantities(py::handle rec, py::handle leaves, py::handle cum, bool reset_open) {
  const Names& n = names();
  py::object open = get(rec, n.nomatchqty);
  if (reset_open || compare(open, leaves, Py_GE)) open = py::reinterpret_borrow<py::object>(leaves);
  set(rec, n.nomatchqty, open);
  py::object filled = get(rec, n.matchqty);
  if (compare(filled, cum, Py_LE)) filled = py::reinterpret_borrow<py::object>(cum);
  set(rec, n.matchqty, filled);
  py::object taken = subtract(subtract(get(rec, n.orderqty), open), filled);
  if (compare(taken, py::int_(0), Py_LT)) taken = py::int_(0);
  set(rec, n.delqty, taken);
}

void set_status(py::handle rec, const py::object& status, const py::object& code) {
  set(rec, names().orderstatus, status);
  set(rec, names().statuscode, code);
}

// Status of a booked order after a reply.
void booked_reply_status(py::handle rec, py::handle reply, py::handle exectype) {
  const Texts& t = texts();
  const Names& n = names();
  if (is(exectype, t.new_order)) set_status(rec, t.ordered, t.ordered_code);
  else if (is(exectype, t.cancel_order)) set_status(rec, t.orderedcancel, t.orderedcancel_code);
  else if (is(exectype, t.delete_order)) set_status(rec, t.ordereddel, t.ordereddel_code);
  else if (is(exectype, t.change_order)) set_status(rec, t.orderedchange, t.orderedchange_code);
  else if (is(exectype, t.error_reply))
    set_status(rec, get(reply, n.orderstatus), get(reply, n.statuscode));
}

// Status of a record made from a reply, by its own quantities.
void new_reply_status(py::handle rec, py::handle reply, py::handle exectype) {
  const Texts& t = texts();
  const Names& n = names();
  auto filled = [&] { return compare(get(rec, n.matchqty), py::int_(0), Py_GT); };
  auto part_filled = [&] {
    return filled() &&
           compare(subtract(get(rec, n.orderqty), get(rec, n.matchqty)), py::int_(0), Py_GT);
  };
  if (is(exectype, t.new_order)) {
    set_status(rec, t.ordered, t.ordered_code);
  } else if (is(exectype, t.cancel_order) || is(exectype, t.delete_order)) {
    if (part_filled()) set_status(rec, t.matchedpart, t.matchedpart_code);
    else if (filled()) set_status(rec, t.matched, t.matched_code);
    else if (is(exectype, t.cancel_order)) set_status(rec, t.orderedcancel, t.orderedcancel_code);
    else set_status(rec, t.ordereddel, t.ordereddel_code);
  } else if (is(exectype, t.change_order)) {
    if (part_filled()) set_status(rec, t.matchedpart, t.matchedpart_code);
    else set_status(rec, t.orderedchange, t.orderedchange_code);
  } else if (is(exectype, t.error_reply)) {
    set_status(rec, get(reply, n.orderstatus), get(reply, n.statuscode));
  }
}

py::object parse_reply(Tolvek& tv, py::handle reply, py::handle seq) {
  const Names& n = names();
  const Texts& t = texts();
  const py::str key = stripped(seq, "seq");
  const py::object orderno = get(reply, n.orderno);
  const Found found = find_order(tv, key, orderno);
  const py::object exectype = get(reply, n.exectype);
  const bool error_reply = is(exectype, t.error_reply);
  if (found.record) {
    const py::object& rec = found.record;
    set(rec, n.orderno, orderno);
    copy(rec, reply, n.tradedate);
    copy(rec, reply, n.ordertime);
    if (!error_reply) {
      update_quantities(rec, get(reply, n.leavesqty), get(reply, n.cumqty),
                        is(exectype, t.new_order));
      if (is(exectype, t.change_order))
        for (const py::object* f : {&n.price, &n.opencloseflag, &n.stopprice, &n.ordertype,
                                    &n.ordercondition})
          copy(rec, reply, *f);
    }
    set(rec, n.seq, key);
    set(rec, n.mdate, now_mdate());
    const py::object networkid = get(reply, n.networkid);
    set(rec, n.networkid, networkid);
    copy(rec, reply, n.pricebase);
    booked_reply_status(rec, reply, exectype);
    append_marker(rec, t.two);
    file_found(tv, found, orderno, networkid);
    return rec;
  }
  py::object rec = new_record(order_reply_class());
  for (const py::object* f :
       {&n.tradedate, &n.orderno, &n.ordertime, &n.brokerid, &n.investoracno, &n.subact, &n.bs,
        &n.productkind, &n.exchange, &n.symbol, &n.maturitymonthyear, &n.putorcall,
        &n.strikeprice, &n.side1, &n.symbol2, &n.maturitymonthyear2, &n.putorcall2,
        &n.strikeprice2, &n.side2, &n.price, &n.stopprice, &n.orderqty, &n.networkid,
        &n.opencloseflag, &n.ordertype, &n.ordercondition})
    copy(rec, reply, *f);
  set(rec, n.seq, key);
  for (const py::object* f :
       {&n.note, &n.pricebase, &n.ae, &n.odrsrc, &n.odrmedia, &n.order_src, &n.op, &n.aeflag,
        &n.loginid})
    copy(rec, reply, *f);
  set(rec, n.mdate, now_mdate());
  if (!error_reply) {
    const py::object leaves = get(reply, n.leavesqty);
    const py::object cum = get(reply, n.cumqty);
    set(rec, n.nomatchqty, leaves);
    set(rec, n.matchqty, cum);
    set(rec, n.delqty, subtract(subtract(get(reply, n.orderqty), leaves), cum));
  }
  new_reply_status(rec, reply, exectype);
  append_marker(rec, t.two);
  file_new(tv, rec, key, orderno, get(reply, n.networkid));
  return rec;
}

// The fill record, 24 attributes in order.
py::object make_fill(py::handle fill) {
  const Names& n = names();
  py::object m = new_record(match_reply_class());
  for (const py::object* f :
       {&n.brokerid, &n.investoracno, &n.networkid, &n.matchtime, &n.orderno, &n.subact,
        &n.productkind, &n.exchange, &n.symbol, &n.maturitymonthyear, &n.putorcall,
        &n.strikeprice, &n.side1, &n.symbol2, &n.maturitymonthyear2, &n.putorcall2,
        &n.strikeprice2, &n.side2, &n.bs, &n.matchprice, &n.matchqty})
    copy(m, fill, *f);
  set(m, n.matchseq, get(fill, n.execid));
  copy(m, fill, n.pricebase);
  set(m, n.mdate, now_mdate());
  return m;
}

// Status after a fill of execution type "1" or "2": by the filled quantity.
void fill_status(py::handle rec, py::handle exectype) {
  const Texts& t = texts();
  const Names& n = names();
  if (!is(exectype, t.full_match) && !is(exectype, t.part_match)) return;
  if (compare(subtract(get(rec, n.orderqty), get(rec, n.matchqty)), py::int_(0), Py_GT))
    set_status(rec, t.matchedpart, t.matchedpart_code);
  else
    set_status(rec, t.matched, t.matched_code);
}

py::object parse_match(Tolvek& tv, py::handle fill, py::handle seq) {
  const Names& n = names();
  const Texts& t = texts();
  const py::str key = stripped(seq, "seq");
  const py::object execid = get(fill, n.execid);
  if (lookup(tv.match_data, execid)) return py::none();  // seen before
  py::object match = make_fill(fill);
  store(tv.match_data, execid, match);

  const py::object orderno = get(fill, n.orderno);
  const Found found = find_order(tv, key, orderno);
  const py::object exectype = get(fill, n.exectype);
  const bool error_reply = is(exectype, t.error_reply);
  const py::object networkid = get(fill, n.networkid);
  if (found.record) {
    const py::object& rec = found.record;
    set(rec, n.orderno, orderno);
    copy(rec, fill, n.tradedate);
    const py::object own_seq = get(rec, n.seq);
    if (own_seq.is_none() || empty_text(own_seq)) set(rec, n.seq, key);
    set(rec, n.mdate, now_mdate());
    set(rec, n.networkid, networkid);
    if (!error_reply) update_quantities(rec, get(fill, n.leavesqty), get(fill, n.cumqty), false);
    copy(rec, fill, n.pricebase);
    fill_status(rec, exectype);
    append_marker(rec, t.two);
    file_found(tv, found, orderno, networkid);
    return py::make_tuple(rec, match);
  }
  py::object rec = new_record(order_reply_class());
  for (const py::object* f :
       {&n.networkid, &n.orderno, &n.productkind, &n.brokerid, &n.investoracno, &n.subact,
        &n.exchange, &n.symbol, &n.maturitymonthyear, &n.putorcall, &n.strikeprice, &n.side1,
        &n.symbol2, &n.maturitymonthyear2, &n.putorcall2, &n.strikeprice2, &n.side2, &n.bs})
    copy(rec, fill, *f);
  set(rec, n.price, get(fill, n.matchprice));
  copy(rec, fill, n.pricebase);
  set(rec, n.seq, key);
  set(rec, n.mdate, now_mdate());
  if (!error_reply) {  // an order placed elsewhere: its quantities come from the fill
    const py::object leaves = get(fill, n.leavesqty);
    const py::object cum = get(fill, n.cumqty);
    set(rec, n.nomatchqty, leaves);
    set(rec, n.matchqty, cum);
    set(rec, n.orderqty, add(leaves, cum));
    set(rec, n.delqty, py::int_(0));
  }
  fill_status(rec, exectype);
  append_marker(rec, t.two);
  file_new(tv, rec, key, orderno, networkid);
  return py::make_tuple(rec, match);
}

// A return code of zeros only (blanks aside) reports success.
bool success_code(py::handle returncode) {
  if (!PyUnicode_Check(returncode.ptr())) return false;
  const std::string_view code = qv::strip(qv::utf8_view(returncode));
  return !code.empty() && code.find_first_not_of('0') == std::string_view::npos;
}

// The booked order of request `seq`: a new order, else the order a
// modification refers to.
py::object request_order(const Tolvek& tv, const py::str& key) {
  if (PyUnicode_GET_LENGTH(key.ptr()) == 0) return py::object();
  if (py::object rec = lookup(tv.seq_data, key)) return rec;
  return lookup(tv.new_seq_data, key);
}

py::object parse_error(Tolvek& tv, py::handle returncode, py::handle message, py::handle seq) {
  if (success_code(returncode)) return py::none();
  const py::str key = stripped(seq, "seq");
  py::object rec = request_order(tv, key);
  if (!rec) return py::none();
  const Names& n = names();
  set(rec, n.orderstatus,
      qv::concat({py::str(kErrorStatusPrefix), returncode, texts().blank, message}));
  set(rec, n.statuscode, texts().error_code);
  set(rec, n.mdate, now_mdate());
  return rec;
}

// The frame of request `seq` could not be written: its order is marked
// failed rather than left pending.
py::object mark_failed(Tolvek& tv, py::handle seq) {
  const py::str key = stripped(seq, "seq");
  py::object rec = request_order(tv, key);
  if (!rec) return py::none();
  set_status(rec, texts().err1, texts().err1_code);
  set(rec, names().mdate, now_mdate());
  return rec;
}

// The product kind of a request from its legs: two legs when symbol2 holds
// a non-empty text ("3" for futures, "4" for options, by the second leg),
// else one leg ("1" or "2" by the first).
py::str leg_productkind(py::handle symbol2, py::handle putorcall, py::handle putorcall2) {
  const py::str future("F");
  const bool two_legs = !symbol2.is_none() && !is(symbol2, texts().empty);
  if (two_legs) return py::str(is(putorcall2, future) ? "3" : "4");
  return py::str(is(putorcall, future) ? "1" : "2");
}

// A method whose first argument may be anything (None included): the
// trading client calls the conversions through the class with itself there.
template <class F>
void any_self_method(py::handle cls, const char* name, F f) {
  py::cpp_function fn(f, py::name(name), py::arg("self").none(true), py::arg("obj"));
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

void define_tolvek(py::module_& m) {
  py::class_<Tolvek> cls(m, "Tolvek", py::dynamic_attr(),
                         qv::gc_members<Tolvek, &Tolvek::seq_data, &Tolvek::new_seq_data,
                                        &Tolvek::orderno_data, &Tolvek::match_data,
                                        &Tolvek::networkid_data, &Tolvek::beginseq>());
  for (const Constant& c : kVocabulary) cls.attr(c.name) = py::str(c.value);
  define_request(cls);
  const py::object reply = define_response(cls, "Response310", "回報資料", reply_positions());
  const py::object fill = define_response(cls, "Response311", "成回", match_positions());
  size_t next = 0;
  for (const py::object* known : {&reply, &fill, &order_reply_class(), &match_reply_class()})
    g_plain_types[next++] = reinterpret_cast<PyTypeObject*>(known->ptr());
  cls.def(py::init<>());
  cls.def("order_send", &order_send, py::arg("obj"));
  cls.def("parse_reply", &parse_reply, py::arg("obj"), py::arg("seq"));
  cls.def("parse_match", &parse_match, py::arg("obj"), py::arg("seq"));
  cls.def("parse_error", &parse_error, py::arg("returncode"), py::arg("message"), py::arg("seq"));
  any_self_method(cls, "convert_to_bytes", &convert_to_bytes);
  any_self_method(cls, "convert_to_str", &convert_to_str);
  cls.def("getseq", &Tolvek::getseq);
  cls.def("mark_failed", &mark_failed, py::arg("seq"));
  qv::add_static(cls, "leg_productkind", &leg_productkind, py::arg("symbol2"),
                 py::arg("putorcall"), py::arg("putorcall2"));
  cls.def_property_readonly("_SeqData", [](const Tolvek& t) { return t.seq_data; });
  cls.def_property_readonly("_NewSeqData", [](const Tolvek& t) { return t.new_seq_data; });
  cls.def_property_readonly("_ordernoData", [](const Tolvek& t) { return t.orderno_data; });
  cls.def_property_readonly("_matchData", [](const Tolvek& t) { return t.match_data; });
  cls.def_property_readonly("_NetWorkidData", [](const Tolvek& t) { return t.networkid_data; });
  cls.def_property_readonly("_order_current_serial",
                            [](const Tolvek& t) { return t.serial.load(); });
  cls.def_property(
      "_beginseq", [](const Tolvek& t) { return t.beginseq; },
      [](Tolvek& t, py::handle v) {
        qv::require_str(v, "_beginseq");
        t.beginseq = py::reinterpret_borrow<py::object>(v);
      });
}

}  // namespace

PYBIND11_MODULE(tolvek, m) {
  m.doc() = "外期委託回報處理";
  m.attr("datetime") = qv::import_attr("datetime", "datetime");
  m.attr("threading") = py::module_::import("threading");
  qv::import_public_names(m, "quvo.core.common");
  qv::import_public_names(m, "quvo.core.holvane");
  qv::import_public_names(m, "quvo.trade.kaspel");
  names();
  texts();
  define_tolvek(m);
}

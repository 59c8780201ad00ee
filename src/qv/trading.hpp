// What the two trading clients (domestic and foreign) do alike, with each
// client's codes, texts and record names given as data (TradingRules):
//
// - the receive path of the trading channel: the header read in place, the
//   body restored by the reverse transform, decoded as Big5 (a byte outside
//   Big5 becomes a replacement character, so one bad byte loses no reply),
//   split at 0x01 and dispatched by function code to the order logic and on
//   to the caller's on_reply / on_match, each callback guarded on its own;
// - the connect answer: the sequence prefix, then one "SU1" registration per
//   account;
// - order entry and change: the guards (right, limiter, link, account,
//   permission), the request filled as the client's OrderRequest says,
//   signing, the one guarded send step (whatever ends a request between its
//   booking and a whole write leaves the book true: a new order marked
//   failed, a change taken back; what the order logic's class books is
//   watched, whoever's order_send books it);
// - the reply and fill histories over the web API.
//
// A client hands each operation a TradingParts: its own references to the
// client's objects, taken at the start of the operation, so a concurrent
// start() or close() never pulls an object from under a running step.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qv/args.hpp"
#include "qv/client.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/log_table.hpp"
#include "qv/modules.hpp"
#include "qv/ops.hpp"
#include "qv/order_logic_table.hpp"
#include "qv/percent.hpp"
#include "qv/record.hpp"
#include "qv/transform.hpp"

namespace qv::trading {

namespace py = pybind11;

constexpr size_t kHeaderLength = 50;
constexpr char kHeadConnected = '\x02';
constexpr char kHeadMessage = '0';
constexpr char kFieldSeparator = '\x01';

// ---------------------------------------------------------------------------
// One client's rules, as data.

// The reply and fill histories of one client.
struct HistoryRules {
  const char* op;                      // "query_reply"
  const char* route;                   // "/DOrderReply"
  std::array<const char*, 6> params;   // parameter names, in order
  std::array<const char*, 6> keys;     // query keys, in order
  const char* record;                  // record class name in the records module
  const char* response;                // result class name
  const char* guard_prefix;            // on_error prefix of a refusal
  const char* exception_prefix;        // on_error prefix of a caught exception
  bool report_before_log;              // exception path: on_error first, then the log line
  const char* const* fields;           // the members copied, nullptr-terminated
  // Labels of the begin line, in order, when they differ from `params`.
  std::array<const char*, 6> labels{};
};

// Order entry or change of one client.
struct EntryRules {
  const char* op;               // begin line and report prefix: "order"
  const char* report_prefix;    // "order - "
  const char* sign_error;       // "orderSend -sign error "
  const char* seq_label;        // "order -seq "
  const char* send_exception;   // "orderSend -Exception "
  // Signing and send failures: on_error gets the text itself, before the
  // log line, and before the response is set (instead of log, response,
  // then on_error with report_prefix).
  bool failure_reported_first = false;
};

// The user's right to the symbol of a new order, tested after the begin
// line: `allowed(obj)` false refuses with `code` and `text`.
struct SymbolGuard {
  bool (*allowed)(py::handle obj);
  const char* code;
  const char* text;
};

// The objects of a client that one operation works with. `session` is the
// socket the client's login frame was last written on (None before it): an
// order is written there and nowhere else.
struct TradingParts {
  py::object enabled, on_error, on_reply, on_match, logger, limiter, holvane, settings, logic,
      jarnou, session;
  // For an order entry or change, and a received frame: its client and its
  // mark (see "calls racing close()" in qv/client.hpp); none for any other
  // operation.
  const qv::LinkClient* client = nullptr;
  qv::LinkClient::CallMark mark{};

  // True when a close() has overlapped the operation since its mark.
  bool close_raced() const { return client && client->closed_since(mark); }

  // A log line; skipped without a logger.
  void log(py::handle text) const;
  // on_error(text) when it is set; what it raises goes on.
  void tell(py::handle text) const;
};

// How one client fills the request of a new order or a change: the order
// logic's request class, the fields that name the instrument and the
// client's own steps.
struct OrderRequest {
  const char* logic_module;     // the order logic's module and class:
  const char* logic_class;      //   "quvo.trade.mevark", "Mevark"
  const char* response_class;   // "DOrderResponse", in the records module
  const char* request_class;    // "Send200", on the logic class
  const SymbolGuard* symbol;    // the symbol right of a new order, or null
  // The product kind of a new order.
  py::object (*product_kind)(py::handle logic_class, py::handle obj);
  const char* const* instrument;  // fields naming the instrument, nullptr-terminated
  // The client's own fields, set last before the login id (or null).
  void (*finish)(py::handle request, py::handle obj);
  py::object (*signer_id)(const TradingParts& p);  // the `id` of a signed request
};

struct TradingRules {
  const char* records_module;   // "quvo.trade.vorlen"
  const char* reply_code;       // "300"
  const char* match_code;       // "301"
  const char* reject_code;      // "200"
  const char* reply_record;     // "Response300" (nested in the order logic's class)
  const char* match_record;     // "Response301"
  bool repeat_fill_reported;    // a fill seen before is reported as a failure
  EntryRules order, replace;
  HistoryRules reply_history, match_history;
  OrderRequest request;
};

// The two histories' parameters and query keys, the same for both clients.
inline constexpr std::array<const char*, 6> kReplyHistoryParams{
    "actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
    "end_order_time"};
inline constexpr std::array<const char*, 6> kReplyHistoryKeys{
    "investorNo", "maxcount", "networkid_st", "networkid_ed", "begin_order_time",
    "end_order_time"};
inline constexpr std::array<const char*, 6> kMatchHistoryParams{
    "actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
    "end_match_time"};
inline constexpr std::array<const char*, 6> kMatchHistoryKeys{
    "investorNo", "maxcount", "networkid_st", "networkid_ed", "beginMatchTime", "endMatchTime"};

// The reply history of a client: its route, record and result names; an
// exception is reported before it is logged when `report_before_log`.
inline HistoryRules reply_history(const char* route, const char* record, const char* response,
                                  bool report_before_log, const char* const* fields) {
  return HistoryRules{"query_reply",          route,
                      kReplyHistoryParams,    kReplyHistoryKeys,
                      record,                 response,
                      "query_reply - ",       "query_reply - Exception ",
                      report_before_log,      fields};
}

// The fill history of a client; `labels` name the bounds in the begin line
// when they differ from the parameters.
inline HistoryRules match_history(const char* route, const char* record, const char* response,
                                  const char* const* fields,
                                  std::array<const char*, 6> labels = {}) {
  return HistoryRules{"query_match",
                      route,
                      kMatchHistoryParams,
                      kMatchHistoryKeys,
                      record,
                      response,
                      "query_match - Exception ",
                      "query_match - Exception ",
                      /*report_before_log=*/true,
                      fields,
                      labels};
}

// ---------------------------------------------------------------------------
// Attribute access by interned names: an attribute name given as a string
// literal is made into an interned text once, so every later access hits the
// interpreter's lookup caches instead of building a new text per call.

// Found by the literal's address in a small open-addressed table (a few
// hundred names at most; a map takes any beyond half of it). GIL held.
// Never destroyed: the texts it holds are kept to the end.
inline PyObject* name_of(const char* literal) {
  struct Slot {
    const char* literal;
    PyObject* name;
  };
  constexpr size_t kSlots = 1024;
  static std::array<Slot, kSlots> slots{};
  static size_t used = 0;
  static auto* more = new std::unordered_map<const char*, PyObject*>();
  size_t i = (reinterpret_cast<uintptr_t>(literal) >> 3) & (kSlots - 1);
  for (; slots[i].literal; i = (i + 1) & (kSlots - 1))
    if (slots[i].literal == literal) return slots[i].name;
  if (used >= kSlots / 2) {
    auto it = more->find(literal);
    if (it != more->end()) return it->second;
  }
  PyObject* s = PyUnicode_InternFromString(literal);
  if (!s) throw py::error_already_set();
  if (used < kSlots / 2) {
    slots[i] = Slot{literal, s};
    ++used;
  } else {
    more->emplace(literal, s);
  }
  return s;
}

// obj.<name>
inline py::object get(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name_of(name));
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// obj.<name> = value
inline void set(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name_of(name), value.ptr()) != 0) throw py::error_already_set();
}

// obj.<name>(args...)
template <class... Args>
py::object call(py::handle obj, const char* name, Args&&... args) {
  return get(obj, name)(std::forward<Args>(args)...);
}

// obj.<name>(args...) with objects for arguments, without making a bound
// method first (the receive path's per-frame calls).
template <class... Args>
py::object call_method(py::handle obj, const char* name, const Args&... args) {
  return qv::checked(qv::parked::call_method(obj.ptr(), name_of(name), args.ptr()...));
}

// mapping.get(key), straight from the dictionary when it is exactly one.
inline py::object lookup(py::handle mapping, py::handle key) {
  if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, "get", key);
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// ---------------------------------------------------------------------------
// Small helpers.

inline bool is_set(py::handle cb) { return cb && !cb.is_none(); }

inline void TradingParts::log(py::handle text) const {
  if (logger && !logger.is_none()) call_method(logger, "log", text);
}

// log() of a line made as UTF-8: straight into the queue of the library's
// own logger, through the table its class publishes; any other logger gets
// the line as a text through its `log`.
inline void log_utf8(const TradingParts& p, std::string_view line) {
  if (!p.logger || p.logger.is_none()) return;
  static qv::LazyObject capsule([] {
    return py::object(qv::imported(qv::modules::kLogger, "BackgroundLogger").attr(qv::kLogTableAttr));
  });
  const auto* table = static_cast<const qv::LogTable*>(
      PyCapsule_GetPointer(capsule.get().ptr(), qv::kLogTableCapsule));
  if (!table) throw py::error_already_set();
  if (table->version == qv::kLogTableVersion &&
      table->log_utf8(p.logger.ptr(), line.data(), line.size()))
    return;
  call_method(p.logger, "log", qv::to_str(line));
}

inline void TradingParts::tell(py::handle text) const { qv::call_if_set(on_error, text); }

// ---------------------------------------------------------------------------
// The receive path.

// The header fields the handlers read, as views into the frame.
struct Header {
  char head;
  std::string_view seq, function, return_code;
  char encode;
};

inline Header read_header(std::string_view frame) {
  if (frame.size() < kHeaderLength)
    throw py::value_error("trading frame of " + std::to_string(frame.size()) +
                          " bytes is shorter than its header");
  return Header{frame[0], frame.substr(10, 10), frame.substr(20, 3), frame.substr(26, 7),
                frame[33]};
}

// Strict UTF-8 text of a header field.
inline py::str header_text(std::string_view field) { return qv::to_str(field); }

// The body of a frame (between header and the last byte), restored when the
// frame is flagged as transformed.
inline std::string frame_body(std::string_view frame, const Header& h) {
  const size_t n = frame.size() > kHeaderLength ? frame.size() - kHeaderLength - 1 : 0;
  const auto* in = reinterpret_cast<const unsigned char*>(frame.data()) + kHeaderLength;
  if (h.encode != '1') return std::string(frame.substr(kHeaderLength, n));
  std::string out(n, '\0');
  qv::rotate_body_right(in, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// The body's fields, Big5 decoded with replacement characters and split at
// 0x01 (empty fields stay, an empty body is one empty field), and their
// list notation as repr() of the list gives it, made in one pass over the
// body. Each field is decoded on its own: 0x01 is never part of a Big5
// pair, so this gives the texts that decoding the whole body and splitting
// it would. ASCII is the same in Big5, so an ASCII field is copied as it
// is, and a printable one without quote or backslash is its own repr().
struct BodyFields {
  py::list fields;
  std::string listing;  // UTF-8, after the text `before` given
};

// A field that is not all ASCII, through the Big5 decoder.
inline py::object big5_text(std::string_view raw) {
  static qv::LazyObject decode([] { return qv::import_attr("codecs", "getdecoder")("big5"); });
  static PyObject* const replace = qv::constant_text("replace");
  PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(raw.data()),
                                           static_cast<Py_ssize_t>(raw.size()), PyBUF_READ);
  if (!view) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(view);
  const py::object result = qv::call(decode.get(), owned, py::handle(replace));
  PyObject* const decoded = result.ptr();
  if (!PyTuple_Check(decoded) || PyTuple_GET_SIZE(decoded) != 2)
    throw py::type_error("the Big5 decoder gave no (text, length) pair");
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(decoded, 0));
}

inline BodyFields body_fields(std::string_view body, std::string_view before = {}) {
  BodyFields out;
  std::string& listing = out.listing;
  listing.reserve(before.size() + body.size() + body.size() / 2 + 16);
  listing.append(before.data(), before.size());
  listing.push_back('[');
  size_t start = 0;
  for (;;) {
    size_t stop = body.find(kFieldSeparator, start);
    if (stop == std::string_view::npos) stop = body.size();
    const std::string_view raw = body.substr(start, stop - start);
    bool ascii = true, plain = true;
    for (const char ch : raw) {
      const auto c = static_cast<unsigned char>(ch);
      ascii &= c < 0x80;
      plain &= c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
    }
    py::object field;
    if (ascii) {
      PyObject* text = PyUnicode_DecodeASCII(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
      if (!text) throw py::error_already_set();
      field = py::reinterpret_steal<py::object>(text);
    } else {
      field = big5_text(raw);
    }
    if (PyList_Append(out.fields.ptr(), field.ptr()) != 0) throw py::error_already_set();
    if (start > 0) listing.append(", ", 2);
    if (plain) {
      listing.push_back('\'');
      listing.append(raw.data(), raw.size());
      listing.push_back('\'');
    } else {
      const py::str shown = qv::repr_of(field);
      const std::string_view utf8 = qv::utf8_view(shown);
      listing.append(utf8.data(), utf8.size());
    }
    if (stop == body.size()) break;
    start = stop + 1;
  }
  listing.push_back(']');
  return out;
}

// The body of an account registration: company 0x01 account 0x01 0x01 "*".
inline py::bytes registration_body(py::handle account) {
  const py::object company = get(account, "company"), actno = get(account, "actno");
  std::string body(qv::utf8_view(company));
  body += kFieldSeparator;
  body += qv::utf8_view(actno);
  body += kFieldSeparator;
  body += kFieldSeparator;
  body += '*';
  return qv::to_bytes(body);
}

// ---------------------------------------------------------------------------
// Objects of other modules, made once.

inline py::object sign_class() { return qv::imported(qv::modules::kSign, "Sign"); }

inline py::object json_loads(py::handle text) {
  return qv::imported("json", "loads")(text);
}

// ---------------------------------------------------------------------------
// Order entry and change: the guards, signing and the send step.

// Set the refusal on the response and report it; returns the response.
inline py::object refuse(const TradingParts& p, const EntryRules& r, py::object response,
                         const char* code, py::handle text) {
  set(response, "errorcode", py::str(code));
  set(response, "errormsg", text);
  if (is_set(p.on_error))
    p.tell(qv::concat({py::str(r.report_prefix), qv::str_of(get(response, "errormsg"))}));
  return response;
}

// The guards every order entry and change passes, in order: the right, the
// begin line, the per-minute limiter, the caller's note, the link (connected
// on the session's socket: a connection whose login frame is not written
// yet counts as down), the account and its permission to order. Returns the
// account, or nothing when the response holds a refusal.
inline std::optional<py::object> pass_entry_guards(const TradingParts& p, const EntryRules& r,
                                                   py::handle obj, py::object& response,
                                                   const SymbolGuard* symbol = nullptr) {
  if (not_granted(p.enabled)) {
    response = refuse(p, r, response, "MSG011", error_text("MSG011"));
    return std::nullopt;
  }
  p.log(qv::concat({py::str(std::string(r.op) + " "), qv::str_of(obj), py::str(" begin")}));
  if (symbol && !symbol->allowed(obj)) {
    response = refuse(p, r, response, symbol->code, py::str(symbol->text));
    return std::nullopt;
  }
  if (qv::equals(get(p.limiter, "check_count_by_minute")(), py::bool_(false))) {
    response = refuse(p, r, response, "MSG012", error_text("MSG012"));
    return std::nullopt;
  }
  set(response, "note", get(obj, "note"));
  if (!qv::LinkClient::link_on_session(p.holvane, p.session)) {
    // Down because a close() that overlapped the call ended the link: as on
    // a closed client.
    const char* code = p.close_raced() ? "MSG011" : "MSG014";
    response = refuse(p, r, response, code, error_text(code));
    return std::nullopt;
  }
  py::object account = call(get(p.settings, "accounts"), "get", get(obj, "actno"));
  if (account.is_none()) {
    response = refuse(p, r, response, "MSG005", error_text("MSG005"));
    return std::nullopt;
  }
  if (not_granted(get(account, "alloworder"))) {
    response = refuse(p, r, response, "MSG016", py::str("不允許下單"));
    return std::nullopt;
  }
  return account;
}

// A failed signing or send step: "MSG016" with `text`, logged and reported
// in the client's order.
inline py::object step_failed(const TradingParts& p, const EntryRules& r, py::object response,
                              py::handle text) {
  if (!r.failure_reported_first) {
    p.log(text);
    return refuse(p, r, response, "MSG016", text);
  }
  qv::tell_and_log(p, text);
  set(response, "errorcode", py::str("MSG016"));
  set(response, "errormsg", text);
  return response;
}

// Sign the request when the settings' checkmode is "1" or "2": `id` is set
// to `signer_id`, `oridata` to signed_text() (made after `id`), `signdata`
// to the signature. False when signing was refused (the response holds it).
template <class SignedText>
bool sign_request(const TradingParts& p, const EntryRules& r, py::handle request,
                  py::handle signer_id, SignedText&& signed_text, py::object& response) {
  const py::object mode = get(p.settings, "checkmode");
  if (!qv::equals(mode, py::str("1")) && !qv::equals(mode, py::str("2"))) return true;
  set(request, "id", signer_id);
  set(request, "oridata", signed_text());
  py::object s = p.settings;
  py::object answer = call(sign_class()(), "sign", get(s, "signid"), get(request, "oridata"),
                                                  get(s, "ca_path"), get(s, "ca_password"));
  if (qv::equals(get(answer, "isok"), py::bool_(true))) {
    set(request, "signdata", get(answer, "sign_data"));
    return true;
  }
  py::str t = qv::concat({py::str(r.sign_error), qv::str_of(get(answer, "errorcode")), py::str(" "),
                          qv::str_of(get(answer, "errormsg"))});
  response = step_failed(p, r, response, t);
  return false;
}

// The order logic's table, when `logic` is an instance of the client's own
// order logic class or of a subclass; else null (an object of any other
// kind is driven through its methods alone).
inline const qv::OrderLogicTable* order_logic_table(const OrderRequest& q, py::handle logic) {
  const py::object& cls = qv::imported(q.logic_module, q.logic_class);
  if (!PyObject_TypeCheck(logic.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) return nullptr;
  const py::object capsule = get(cls, qv::kOrderLogicAttr);
  const auto* table = static_cast<const qv::OrderLogicTable*>(
      PyCapsule_GetPointer(capsule.ptr(), qv::kOrderLogicCapsule));
  if (!table) throw py::error_already_set();
  return table->version == qv::kOrderLogicVersion ? table : nullptr;
}

// True when `logic`'s order_send is its class's own: `logic` is exactly of
// the client's order logic class (a subclass may do its own order_send) and
// holds no order_send of its own (one set on the instance is called).
inline bool own_order_send(const OrderRequest& q, py::handle logic) {
  const py::object& cls = qv::imported(q.logic_module, q.logic_class);
  if (reinterpret_cast<PyObject*>(Py_TYPE(logic.ptr())) != cls.ptr()) return false;
  const py::object dict = qv::instance_dict(logic);
  PyObject* own = PyDict_GetItemWithError(dict.ptr(), name_of("order_send"));
  if (!own && PyErr_Occurred()) throw py::error_already_set();
  return !own;
}

// A request from its booking until its frame is written whole. Any other
// way out (a frame that cannot be built, a failed write, an interrupt, the
// order logic's own failure after booking) marks the booked request failed,
// as a failed write leaves it: a new order shows "委託傳送失敗", ERR1; a
// change is taken back, its order as if it had never been booked. Through
// mark_failed() where the step handles the failure, in the destructor on
// any other way. An Exception of the marking is dropped: what ended the
// request goes on to the caller; what interrupts the marking
// (KeyboardInterrupt, SystemExit) goes on instead, but from the destructor.
//
// With the table of the client's order logic class, a watch is open while
// order_send is called (watch() to end_watch()): the numbers the class's
// order_send books on this thread meanwhile are learnt from the book,
// whoever called it and whatever the call did after; without the table (or
// when the class's order_send booked nothing), from the number the triple
// gives (booked_as). Of several bookings in one call, the request's is the
// one the triple names (else the last); every other is never written and
// is marked failed once the request's is settled or marked.
class UnwrittenRequest {
 public:
  explicit UnwrittenRequest(py::handle logic) : logic_(logic) {}
  ~UnwrittenRequest() {
    std::exception_ptr failure;
    try {
      mark_failed();
      return;
    } catch (...) {
      failure = qv::caught_or_park();
    }
    qv::python_error(std::move(failure));  // dropped: nothing leaves a destructor
  }
  UnwrittenRequest(const UnwrittenRequest&) = delete;
  UnwrittenRequest& operator=(const UnwrittenRequest&) = delete;

  // Opens the watch of the order logic's bookings on this thread.
  void watch(const qv::OrderLogicTable* table) {
    if (table->watch(logic_.ptr(), &watch_) != 0) throw py::error_already_set();
    table_ = table;
  }

  // The number order_send's triple gives, for when no booking was seen.
  void booked_as(py::handle seq) { given_ = py::reinterpret_borrow<py::object>(seq); }

  // Ends the watch, keeping what it saw booked.
  void end_watch() noexcept {
    if (!table_ || seen_) return;
    seen_ = true;
    seen_seqs_ = py::reinterpret_steal<py::object>(table_->end_watch(watch_));
  }

  // The frame was written whole.
  void written() noexcept {
    const py::object seq = booked();
    settled_ = true;
    if (table_ && seq) table_->written(watch_, seq.ptr());
  }

  void mark_failed() {
    const py::object seq = booked();
    if (!settled_ && seq) {
      settled_ = true;
      qv::guarded([&] { return call_method(logic_, "mark_failed", seq); },
                  [](const qv::Caught&) { return py::object(); });  // dropped
    }
    raise_interrupt();
  }

  // What interrupted the marking of another booking of the call goes on to
  // the caller, once.
  void raise_interrupt() {
    if (interrupt_) throw qv::python_error(std::exchange(interrupt_, nullptr));
  }

 private:
  // The booked request's number (null: nothing booked); ends the watch, and
  // marks every other booking of the call failed (once).
  py::object booked() noexcept {
    end_watch();
    if (!seen_seqs_) return given_;
    const Py_ssize_t n = PyTuple_GET_SIZE(seen_seqs_.ptr());
    Py_ssize_t own = n - 1;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (same_number(PyTuple_GET_ITEM(seen_seqs_.ptr(), i), given_)) own = i;
    if (!others_marked_) {
      others_marked_ = true;
      for (Py_ssize_t i = 0; i < n; ++i)
        if (i != own) mark_other_failed(PyTuple_GET_ITEM(seen_seqs_.ptr(), i));
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seen_seqs_.ptr(), own));
  }

  // A booked number is the triple's: the same object, or an equal exact str.
  static bool same_number(PyObject* seq, py::handle given) {
    if (!given) return false;
    if (seq == given.ptr()) return true;
    return PyUnicode_CheckExact(seq) && PyUnicode_CheckExact(given.ptr()) &&
           PyUnicode_Compare(seq, given.ptr()) == 0;
  }

  // A booking of the call that is not the request's, never written. An
  // Exception of the marking is dropped; the first interrupt of it is kept
  // for raise_interrupt().
  void mark_other_failed(PyObject* seq) noexcept {
    std::exception_ptr failure;
    try {
      qv::guarded([&] { return call_method(logic_, "mark_failed", py::handle(seq)); },
                  [](const qv::Caught&) { return py::object(); });  // dropped
      return;
    } catch (...) {
      failure = qv::caught_or_park();
    }
    if (!interrupt_) {
      interrupt_ = std::move(failure);
    } else {
      qv::python_error(std::move(failure));  // a second one: dropped
    }
  }

  py::handle logic_;
  const qv::OrderLogicTable* table_ = nullptr;
  qv::OrderLogicWatch watch_{};
  bool seen_ = false, settled_ = false, others_marked_ = false;
  py::object seen_seqs_, given_;  // seen_seqs_: a tuple, oldest first
  std::exception_ptr interrupt_;  // what interrupted the marking of another booking
};

// order_send(request) of the client's order logic: its triple. The class's
// own order_send is called through its table unless the instance or a
// subclass has one of its own; the booked number is watched either way when
// the order logic is of the client's class.
inline py::tuple book_and_frame(const TradingParts& p, const OrderRequest& q, py::handle request,
                                UnwrittenRequest& unwritten) {
  const qv::OrderLogicTable* table = order_logic_table(q, p.logic);
  if (table) unwritten.watch(table);
  struct WatchOfTheCall {  // what order_send books; bookings after it are not this request's
    UnwrittenRequest& unwritten;
    ~WatchOfTheCall() { unwritten.end_watch(); }
  } watch_of_the_call{unwritten};
  py::object sent = table && own_order_send(q, p.logic)
                        ? qv::checked(table->order_send(p.logic.ptr(), request.ptr()))
                        : call_method(p.logic, "order_send", request);
  py::tuple triple = std::move(sent);
  if (triple.size() != 3)
    throw py::value_error("order_send gave " + std::to_string(triple.size()) + " values, not 3");
  unwritten.booked_as(triple[0]);
  return triple;
}

// The one guarded step: book and frame the request through the order logic,
// log it, write the frame on the session's socket. From the booking on, an
// UnwrittenRequest keeps the book true: whatever ends the step first marks
// the booked request failed. Then an Exception is reported and answered,
// unless a close() has overlapped the call (the write refused on the
// connection it ended): it goes on, to be answered as on a closed client.
// Anything else (KeyboardInterrupt, SystemExit), and what interrupts the
// marking, goes on to the caller as it came. True when the frame was written.
inline bool send_request(const TradingParts& p, const EntryRules& r, const OrderRequest& q,
                         py::handle request, py::object& response) {
  UnwrittenRequest unwritten(p.logic);
  return qv::guarded_any(
      [&] {
        const py::tuple sent = book_and_frame(p, q, request, unwritten);
        p.log(qv::concat({py::str(r.seq_label), sent[0], py::str(" data "),
                          qv::repr_of(sent[2])}));
        qv::write_frame(p.session, sent[1]);
        unwritten.written();
        unwritten.raise_interrupt();
        set(response, "issend", py::bool_(true));
        set(response, "seq", sent[0]);
        set(response, "ok", py::bool_(true));
        return true;
      },
      [&](const qv::Caught& caught) {
        unwritten.mark_failed();
        if (!PyErr_GivenExceptionMatches(caught.error.ptr(), PyExc_Exception) || p.close_raced())
          qv::pass_on(caught);
        py::str t = qv::concat({py::str(r.send_exception), qv::to_str(caught.text())});
        response = step_failed(p, r, response, t);
        return false;
      });
}

// ---------------------------------------------------------------------------
// The request of a new order or a change, filled by the client's
// OrderRequest, then signed and sent.

// The refusals of a change.
constexpr const char* kNoSuchOrder = "委託單不存在";
constexpr const char* kOtherAccount = "委託單帳號與操作帳號不符";
constexpr const char* kBadReplaceType = "修改方式不正確";

// The terms of an order, after its instrument.
constexpr const char* kOrderTerms[] = {"bs", "ordertype", "price", "orderqty", "ordercondition",
                                       nullptr};

// Which of the booked order's terms a change takes from the caller.
struct ChangeKind {
  const char* exectype;  // the constant's name on the order logic's class
  bool caller_terms;     // order type, price and condition from the caller
  bool caller_qty;       // quantity from the caller
};
constexpr ChangeKind kChangeKinds[] = {
    {"CANCEL_ORDER", false, false},
    {"DELETE_ORDER", false, true},
    {"CHANGE_ORDER", true, false},
};

inline void copy_fields(py::handle request, py::handle from, const char* const* names) {
  for (const char* const* name = names; *name; ++name) set(request, *name, get(from, *name));
}

// Sign (when the settings ask for it) and send; the response says how it went.
inline py::object sign_and_send(const TradingParts& p, const EntryRules& r,
                                const OrderRequest& q, py::handle self, py::handle logic_class,
                                py::handle request, py::object response) {
  const auto signed_text = [&] { return get(logic_class, "convert_to_str")(self, request); };
  if (sign_request(p, r, request, q.signer_id(p), signed_text, response))
    send_request(p, r, q, request, response);
  return response;
}

// A new order: the guards, then the request from the caller's object.
inline py::object place_order(const TradingParts& p, const TradingRules& rules, py::handle self,
                              py::handle obj) {
  const EntryRules& r = rules.order;
  const OrderRequest& q = rules.request;
  py::object response = qv::imported(rules.records_module, q.response_class)();
  const std::optional<py::object> account = pass_entry_guards(p, r, obj, response, q.symbol);
  if (!account) return response;
  const py::object logic = qv::imported(q.logic_module, q.logic_class);
  py::object request = get(logic, q.request_class)();
  set(request, "exectype", get(logic, "NEW_ORDER"));
  set(request, "productkind", q.product_kind(logic, obj));
  set(request, "brokerid", get(*account, "company"));
  set(request, "investoracno", get(obj, "actno"));
  set(request, "subact", get(obj, "subactno"));
  copy_fields(request, obj, q.instrument);
  copy_fields(request, obj, kOrderTerms);
  set(request, "opencloseflag", qv::equals(get(obj, "kovrin"), py::str("Y"))
                                    ? py::object(py::str("2"))
                                    : get(obj, "opencloseflag"));
  if (q.finish) q.finish(request, obj);
  set(request, "loginid", get(p.settings, "userid"));
  return sign_and_send(p, r, q, self, logic, request, std::move(response));
}

// A change, reduction or cancellation of a booked order: the guards, the
// booked order under the caller's account, the kind of change, then the
// request from the booked order and the caller's terms.
inline py::object change_order(const TradingParts& p, const TradingRules& rules, py::handle self,
                               py::handle obj) {
  const EntryRules& r = rules.replace;
  const OrderRequest& q = rules.request;
  py::object response = qv::imported(rules.records_module, q.response_class)();
  if (!pass_entry_guards(p, r, obj, response)) return response;
  const py::object booked = call(get(p.logic, "_ordernoData"), "get", get(obj, "orderno"));
  if (booked.is_none()) return refuse(p, r, response, "MSG016", py::str(kNoSuchOrder));
  // A change acts on one account: the booked order's.
  if (!qv::equals(get(booked, "investoracno"), get(obj, "actno")))
    return refuse(p, r, response, "MSG016", py::str(kOtherAccount));
  const py::object logic = qv::imported(q.logic_module, q.logic_class);
  const py::object kind_value = get(obj, "replacetype");
  const ChangeKind* kind = nullptr;
  for (const ChangeKind& c : kChangeKinds)
    if (!kind && qv::equals(kind_value, get(logic, c.exectype))) kind = &c;
  if (!kind) return refuse(p, r, response, "MSG016", py::str(kBadReplaceType));

  py::object request = get(logic, q.request_class)();
  set(request, "orderno", get(obj, "orderno"));
  set(request, "exectype", kind_value);
  set(request, "productkind", get(booked, "productkind"));
  set(request, "brokerid", get(booked, "brokerid"));
  set(request, "investoracno", get(obj, "actno"));
  set(request, "subact", get(booked, "subact"));
  copy_fields(request, booked, q.instrument);
  set(request, "bs", get(booked, "bs"));
  const py::handle terms = kind->caller_terms ? obj : py::handle(booked);
  set(request, "ordertype", get(terms, "ordertype"));
  set(request, "price", get(terms, "price"));
  set(request, "orderqty", get(kind->caller_qty ? obj : py::handle(booked), "orderqty"));
  set(request, "ordercondition", get(terms, "ordercondition"));
  if (q.finish) q.finish(request, obj);
  set(request, "loginid", get(p.settings, "userid"));
  return sign_and_send(p, r, q, self, logic, request, std::move(response));
}

// ---------------------------------------------------------------------------
// Reply and fill histories over the web API.

inline py::object history_result(const HistoryRules& h, const char* records_module, bool ok,
                                 py::handle error, py::handle data) {
  return qv::import_attr(records_module, h.response)(
      py::arg("ok") = ok, py::arg("error") = error, py::arg("data") = data);
}

// The route: the history's path, then each key with the percent-encoded
// text form of its argument.
inline std::string history_route(const HistoryRules& h, const std::array<py::handle, 6>& args) {
  std::string route = h.route;
  for (size_t i = 0; i < args.size(); ++i) {
    route += i == 0 ? '?' : '&';
    route += h.keys[i];
    route += '=';
    route += qv::percent_encode(qv::utf8_view(qv::str_of(args[i])));
  }
  return route;
}

// One record per element of the answer, each member copied unconverted.
inline py::list history_records(const HistoryRules& h, const char* records_module,
                                py::handle answer) {
  const py::object cls = qv::import_attr(records_module, h.record);
  py::list records;
  for (py::handle element : answer) {
    py::object rec = cls();
    for (const char* const* f = h.fields; *f; ++f) set(rec, *f, element[py::handle(name_of(*f))]);
    records.append(rec);
  }
  return records;
}

inline py::object query_history(const TradingParts& p, const HistoryRules& h,
                                const char* records_module,
                                const std::array<py::handle, 6>& args) {
  auto refused = [&](py::handle error) {
    p.tell(qv::concat({py::str(h.guard_prefix), error}));
    return history_result(h, records_module, false, error, py::none());
  };
  return qv::guarded(
      [&]() -> py::object {
        if (not_granted(p.enabled)) return refused(error_text("MSG011"));
        std::string begin = h.op;
        for (size_t i = 0; i < args.size(); ++i)
          begin += std::string(" ") + (h.labels[i] ? h.labels[i] : h.params[i]) +
                   std::string(qv::utf8_view(qv::str_of(args[i])));
        p.log(qv::to_str(begin + " begin"));
        if (qv::equals(get(p.limiter, "check_count_by_minute")(), py::bool_(false)))
          return refused(error_text("MSG012"));
        if (call(get(p.settings, "accounts"), "get", args[0]).is_none())
          return refused(error_text("MSG005"));
        py::object answer = get(p.jarnou, "post")(qv::to_str(history_route(h, args)), "");
        p.log(qv::concat({py::str(std::string(h.op) + " -response "), qv::str_of(answer)}));
        if (!qv::truthy(get(answer, "ok"))) return refused(get(answer, "errormessage"));
        py::object rows = json_loads(get(get(answer, "data"), "text"));
        return history_result(h, records_module, true, py::str(""),
                              history_records(h, records_module, rows));
      },
      [&](const qv::Caught& caught) {
        const py::str text = qv::to_str(caught.text());
        const py::str line = qv::concat({py::str(std::string(h.op) + " -Exception "), text});
        const py::str message = qv::concat({py::str(h.exception_prefix), text});
        if (h.report_before_log) {
          p.tell(message);
          p.log(line);
        } else {
          p.log(line);
          p.tell(message);
        }
        return history_result(h, records_module, false, caught.error, py::none());
      });
}

// ---------------------------------------------------------------------------
// Received frames.

inline py::object service_spec() {
  return qv::imported(qv::modules::kWendrix, "ServiceSpec");
}

// A failure of the message handler: on_error, then the log.
inline void tell_and_log_message_failure(const TradingParts& p, const qv::Caught& caught) {
  qv::tell_and_log(p, qv::concat({py::str("holvane_on_message -Exception "),
                                  qv::to_str(caught.text())}));
}

// callback(record) when the callback is set, in a guard of its own: what it
// raises is reported as a failure of the handler and the next callback
// still runs.
inline void deliver_and_go_on(const TradingParts& p, py::handle callback, py::handle record) {
  qv::call_guarded(py::reinterpret_borrow<py::object>(callback), qv::Unset::if_none,
                   [&](const qv::Caught& c) { tell_and_log_message_failure(p, c); }, record);
}

// The connect answer, read on `connection`: the sequence prefix, then one
// registration per account, written on that connection (never on a newer
// one, and without waiting for the connected handler to record the session:
// the answer can be read before the handler is back from its login write).
inline void register_accounts(const TradingParts& p, const Header& h, py::handle connection) {
  set(p.logic, "_beginseq", header_text(h.seq.substr(0, 5)));
  const py::object accounts = get(p.settings, "accounts");
  for (py::handle account : get(accounts, "values")()) {
    py::bytes body = registration_body(account);
    py::object seq = get(p.logic, "getseq")();
    py::tuple frames = call(service_spec(), "msg", "SU1", qv::to_bytes(qv::utf8_view(seq)), body);
    qv::write_frame(connection, frames[0]);
  }
}

inline bool all_zeros(std::string_view s) {
  return s.find_first_not_of('0') == std::string_view::npos;
}

// A trading message: restore, decode, log, dispatch by function code.
inline void dispatch_message(const TradingParts& p, const TradingRules& r, std::string_view frame,
                             const Header& h) {
  std::string before = "holvane_on_message -function ";
  before += qv::utf8_view(qv::repr_of(qv::to_bytes(h.function)));
  before += " reply ";
  const BodyFields body = body_fields(frame_body(frame, h), before);
  const py::list& fields = body.fields;
  log_utf8(p, body.listing);
  const py::str code = header_text(h.function);
  const auto is_code = [&](const char* c) { return qv::utf8_view(code) == c; };
  const auto own_account = [&](py::handle order) {
    return !lookup(get(p.settings, "accounts"), get(order, "investoracno")).is_none();
  };
  if (is_code(r.reply_code)) {
    py::object reply = call_method(p.logic, r.reply_record, fields);
    py::object order = call_method(p.logic, "parse_reply", reply, header_text(h.seq));
    if (own_account(order)) deliver_and_go_on(p, p.on_reply, order);
  } else if (is_code(r.match_code)) {
    py::object match = call_method(p.logic, r.match_record, fields);
    py::object result = call_method(p.logic, "parse_match", match, header_text(h.seq));
    if (result.is_none()) {
      if (r.repeat_fill_reported)
        throw py::type_error("fill " + std::string(qv::str_of(get(match, "execid"))) +
                             " was received before");
      return;
    }
    py::tuple pair = result;
    if (!own_account(pair[0])) return;
    deliver_and_go_on(p, p.on_reply, pair[0]);
    deliver_and_go_on(p, p.on_match, pair[1]);
  } else if (is_code(r.reject_code)) {
    if (all_zeros(h.return_code)) return;  // the server's echo of an accepted request
    py::object seq = call(header_text(h.seq), "strip");
    py::object order = get(p.logic, "parse_error")(header_text(h.return_code), fields[0], seq);
    deliver_and_go_on(p, p.on_reply, order);
  }
}

// Handle one frame from the trading link, read on `connection` (receive
// thread, GIL held). Nothing escapes but what is not an ordinary exception.
inline void handle_frame(const TradingParts& p, const TradingRules& r, std::string_view frame,
                         py::handle connection) {
  qv::guarded(
      [&] {
        const Header h = read_header(frame);
        if (h.head == kHeadConnected)
          register_accounts(p, h, connection);
        else if (h.head == kHeadMessage)
          dispatch_message(p, r, frame, h);
      },
      [&](const qv::Caught& c) {
        // A write refused because a close() ended the connection meanwhile
        // (the connect answer's registrations) is the close's, not a fault.
        if (!p.close_raced()) tell_and_log_message_failure(p, c);
      });
}

}  // namespace qv::trading

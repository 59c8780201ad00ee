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
// - the guards of order entry and change (right, limiter, link, account,
//   permission), signing, the one guarded send step (a failed write marks the
//   booked order failed);
// - the reply and fill histories over the web API.
//
// A client hands each operation a TradingParts: its own references to the
// client's objects, taken at the start of the operation, so a concurrent
// start() or close() never pulls an object from under a running step.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qv/args.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/ops.hpp"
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
};

// The objects of a client that one operation works with.
struct TradingParts {
  py::object enabled, on_error, on_reply, on_match, logger, limiter, holvane, settings, logic,
      jarnou;
};

// ---------------------------------------------------------------------------
// Attribute access by interned names: an attribute name given as a string
// literal is made into an interned text once, so every later access hits the
// interpreter's lookup caches instead of building a new text per call.

inline PyObject* name_of(const char* literal) {
  // GIL held. Never destroyed: the texts it holds are kept to the end.
  static auto* names = new std::unordered_map<const char*, PyObject*>();
  auto it = names->find(literal);
  if (it != names->end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(literal);
  if (!s) throw py::error_already_set();
  names->emplace(literal, s);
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

// ---------------------------------------------------------------------------
// Small helpers.

inline bool is_set(py::handle cb) { return cb && !cb.is_none(); }

// A right or permission that is not granted: False, 0 or null.
inline bool not_granted(py::handle v) {
  return !v || v.is_none() || qv::equals(v, py::bool_(false));
}

// str(v): a text unchanged.
inline py::str text_of(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// repr(v)
inline py::str repr_of(py::handle v) {
  PyObject* s = PyObject_Repr(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

inline void log(const TradingParts& p, py::handle text) {
  if (p.logger && !p.logger.is_none()) get(p.logger, "log")(text);
}

// on_error(text) when it is set.
inline void report(const TradingParts& p, py::handle text) {
  if (is_set(p.on_error)) p.on_error(text);
}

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

// The body's fields: Big5 decoded with replacement characters, split at
// 0x01; empty fields stay, an empty body is one empty field.
inline py::list body_fields(std::string_view body) {
  PyObject* text = PyUnicode_Decode(body.data(), static_cast<Py_ssize_t>(body.size()), "big5",
                                    "replace");
  if (!text) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(text);
  static qv::LazyObject sep([] { return py::object(py::str("\x01")); });
  PyObject* parts = PyUnicode_Split(text, sep.get().ptr(), -1);
  if (!parts) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(parts);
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
// Percent-encoding of a query value: letters, digits and "-._~" pass, every
// other byte of the UTF-8 form becomes %XX (upper-case hex).
inline std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Objects of other modules, made once.

inline py::object error_text(const char* name) {
  static qv::LazyObject error([] { return qv::import_attr("quvo.core.error", "Error"); });
  return error.get().attr(name);
}

inline py::object sign_class() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.core.sign", "Sign"); });
  return cls.get();
}

inline py::object json_loads(py::handle text) {
  static qv::LazyObject loads([] { return qv::import_attr("json", "loads"); });
  return loads.get()(text);
}

// ---------------------------------------------------------------------------
// Order entry and change: the guards, signing and the send step.

// Set the refusal on the response and report it; returns the response.
inline py::object refuse(const TradingParts& p, const EntryRules& r, py::object response,
                         const char* code, py::handle text) {
  set(response, "errorcode", py::str(code));
  set(response, "errormsg", text);
  if (is_set(p.on_error))
    p.on_error(qv::concat({py::str(r.report_prefix), text_of(get(response, "errormsg"))}));
  return response;
}

// The guards every order entry and change passes, in order: the right, the
// begin line, the per-minute limiter, the caller's note, the link, the
// account and its permission to order. Returns the account, or nothing when
// the response holds a refusal.
inline std::optional<py::object> pass_entry_guards(const TradingParts& p, const EntryRules& r,
                                                   py::handle obj, py::object& response,
                                                   const SymbolGuard* symbol = nullptr) {
  if (not_granted(p.enabled)) {
    response = refuse(p, r, response, "MSG011", error_text("MSG011"));
    return std::nullopt;
  }
  log(p, qv::concat({py::str(std::string(r.op) + " "), text_of(obj), py::str(" begin")}));
  if (symbol && !symbol->allowed(obj)) {
    response = refuse(p, r, response, symbol->code, py::str(symbol->text));
    return std::nullopt;
  }
  if (qv::equals(get(p.limiter, "check_count_by_minute")(), py::bool_(false))) {
    response = refuse(p, r, response, "MSG012", error_text("MSG012"));
    return std::nullopt;
  }
  set(response, "note", get(obj, "note"));
  if (qv::equals(get(p.holvane, "connected"), py::bool_(false))) {
    response = refuse(p, r, response, "MSG014", error_text("MSG014"));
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
    log(p, text);
    return refuse(p, r, response, "MSG016", text);
  }
  report(p, text);
  log(p, text);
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
  py::str t = qv::concat({py::str(r.sign_error), text_of(get(answer, "errorcode")), py::str(" "),
                          text_of(get(answer, "errormsg"))});
  response = step_failed(p, r, response, t);
  return false;
}

// The one guarded step: book and frame the request through the order logic,
// log it, write the frame. A write that fails after the order was booked
// marks the booked order failed. True when the frame was written.
inline bool send_request(const TradingParts& p, const EntryRules& r, py::handle request,
                         py::object& response) {
  py::object seq;
  return qv::guarded(
      [&] {
        py::tuple sent = get(p.logic, "order_send")(request);
        if (sent.size() != 3)
          throw py::value_error("order_send gave " + std::to_string(sent.size()) +
                                " values, not 3");
        seq = sent[0];
        log(p, qv::concat({py::str(r.seq_label), seq, py::str(" data "), repr_of(sent[2])}));
        call(get(p.holvane, "socket"), "sendall", sent[1]);
        set(response, "issend", py::bool_(true));
        set(response, "seq", seq);
        set(response, "ok", py::bool_(true));
        return true;
      },
      [&](const qv::Caught& caught) {
        if (seq) get(p.logic, "mark_failed")(seq);
        py::str t = qv::concat({py::str(r.send_exception), qv::to_str(caught.text())});
        response = step_failed(p, r, response, t);
        return false;
      });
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
    route += percent_encoded(qv::utf8_view(text_of(args[i])));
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
    report(p, qv::concat({py::str(h.guard_prefix), error}));
    return history_result(h, records_module, false, error, py::none());
  };
  return qv::guarded(
      [&]() -> py::object {
        if (not_granted(p.enabled)) return refused(error_text("MSG011"));
        std::string begin = h.op;
        for (size_t i = 0; i < args.size(); ++i)
          begin += std::string(" ") + (h.labels[i] ? h.labels[i] : h.params[i]) +
                   std::string(qv::utf8_view(text_of(args[i])));
        log(p, qv::to_str(begin + " begin"));
        if (qv::equals(get(p.limiter, "check_count_by_minute")(), py::bool_(false)))
          return refused(error_text("MSG012"));
        if (call(get(p.settings, "accounts"), "get", args[0]).is_none())
          return refused(error_text("MSG005"));
        py::object answer = get(p.jarnou, "post")(qv::to_str(history_route(h, args)), "");
        log(p, qv::concat({py::str(std::string(h.op) + " -response "), text_of(answer)}));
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
          report(p, message);
          log(p, line);
        } else {
          log(p, line);
          report(p, message);
        }
        return history_result(h, records_module, false, caught.error, py::none());
      });
}

// ---------------------------------------------------------------------------
// Received frames.

inline py::object service_spec() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.core.wendrix", "ServiceSpec"); });
  return cls.get();
}

// A failure of the message handler: on_error, then the log.
inline void message_failure(const TradingParts& p, const qv::Caught& caught) {
  const py::str text = qv::concat({py::str("holvane_on_message -Exception "),
                                   qv::to_str(caught.text())});
  report(p, text);
  log(p, text);
}

// callback(record) when the callback is set, in a guard of its own: what it
// raises is reported as a failure of the handler and the next callback
// still runs.
inline void deliver(const TradingParts& p, py::handle callback, py::handle record) {
  if (!is_set(callback)) return;
  qv::guarded([&] { callback(record); }, [&](const qv::Caught& c) { message_failure(p, c); });
}

// The connect answer: the sequence prefix, then one registration per account.
inline void register_accounts(const TradingParts& p, const Header& h) {
  set(p.logic, "_beginseq", header_text(h.seq.substr(0, 5)));
  const py::object accounts = get(p.settings, "accounts");
  const py::object sock_owner = p.holvane;
  for (py::handle account : get(accounts, "values")()) {
    py::bytes body = registration_body(account);
    py::object seq = get(p.logic, "getseq")();
    py::tuple frames = call(service_spec(), "msg", "SU1", qv::to_bytes(qv::utf8_view(seq)), body);
    call(get(sock_owner, "socket"), "sendall", frames[0]);
  }
}

inline bool all_zeros(std::string_view s) {
  return s.find_first_not_of('0') == std::string_view::npos;
}

// A trading message: restore, decode, log, dispatch by function code.
inline void dispatch_message(const TradingParts& p, const TradingRules& r, std::string_view frame,
                             const Header& h) {
  const py::list fields = body_fields(frame_body(frame, h));
  const py::bytes function = qv::to_bytes(h.function);
  log(p, qv::concat({py::str("holvane_on_message -function "), repr_of(function),
                     py::str(" reply "), repr_of(fields)}));
  const py::str code = header_text(h.function);
  const auto is_code = [&](const char* c) { return qv::utf8_view(code) == c; };
  const auto own_account = [&](py::handle order) {
    return !call(get(p.settings, "accounts"), "get", get(order, "investoracno")).is_none();
  };
  if (is_code(r.reply_code)) {
    py::object reply = call(p.logic, r.reply_record, fields);
    py::object order = get(p.logic, "parse_reply")(reply, header_text(h.seq));
    if (own_account(order)) deliver(p, p.on_reply, order);
  } else if (is_code(r.match_code)) {
    py::object match = call(p.logic, r.match_record, fields);
    py::object result = get(p.logic, "parse_match")(match, header_text(h.seq));
    if (result.is_none()) {
      if (r.repeat_fill_reported)
        throw py::type_error("fill " + std::string(py::str(get(match, "execid"))) +
                             " was received before");
      return;
    }
    py::tuple pair = result;
    if (!own_account(pair[0])) return;
    deliver(p, p.on_reply, pair[0]);
    deliver(p, p.on_match, pair[1]);
  } else if (is_code(r.reject_code)) {
    if (all_zeros(h.return_code)) return;  // the server's echo of an accepted request
    py::object seq = call(header_text(h.seq), "strip");
    py::object order = get(p.logic, "parse_error")(header_text(h.return_code), fields[0], seq);
    deliver(p, p.on_reply, order);
  }
}

// Handle one frame from the trading link (receive thread, GIL held).
// Nothing escapes but what is not an ordinary exception.
inline void handle_frame(const TradingParts& p, const TradingRules& r, std::string_view frame) {
  qv::guarded(
      [&] {
        const Header h = read_header(frame);
        if (h.head == kHeadConnected)
          register_accounts(p, h);
        else if (h.head == kHeadMessage)
          dispatch_message(p, r, frame, h);
      },
      [&](const qv::Caught& c) { message_failure(p, c); });
}

}  // namespace qv::trading

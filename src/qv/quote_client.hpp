// What the domestic and foreign quote clients share: the link's life (start,
// connect, close), the link handlers with their rate-limited reports, the
// replay of remembered subscriptions after each connection, the per-stream
// query wait, and the receive path from a frame to text fields.
//
// A client derives from QuoteClient and supplies its texts (LinkTexts), the
// frames of its replay (replay_frames) and its frame parser (parse_frame);
// its codes, record classes and messages stay in its own module.
//
// Locks. `link_m_` orders the writes that change what the server has
// registered: a subscription records itself together with its write, and the
// replay after a connection sends from a snapshot, both under this lock. It
// is a recursive mutex taken with the GIL released; under it run only the
// library's own frame builders, socket writes and list operations, never a
// caller's callback (reports are made after it is released).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/args.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/ops.hpp"
#include "qv/params.hpp"

namespace qv::quote {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Calls and texts.

// f(a) without building an argument tuple.
inline py::object call1(py::handle f, py::handle a) {
#if PY_VERSION_HEX >= 0x03090000
  PyObject* r = PyObject_CallOneArg(f.ptr(), a.ptr());
#else
  PyObject* args[2] = {nullptr, a.ptr()};
  PyObject* r = _PyObject_Vectorcall(f.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#endif
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object call0(py::handle f) {
  PyObject* r = PyObject_CallObject(f.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// str(x)
inline py::str str_of(py::handle x) {
  PyObject* s = PyObject_Str(x.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

inline py::str text(std::string_view s) { return qv::to_str(s); }

// prefix + text
inline py::str prefixed(const char* prefix, const std::string& t) {
  return qv::to_str(std::string(prefix) + t);
}

// An interned attribute name, made once.
inline PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;  // kept for the life of the process
}

// ---------------------------------------------------------------------------
// Received bodies: one UTF-8 check per frame, then str objects made straight
// from the bytes (ASCII fields by a copy, without decoding again).

// True when [p, p+n) is valid UTF-8 (as the interpreter's strict decoder
// judges it); `ascii` tells whether every byte is below 0x80.
inline bool valid_utf8(const unsigned char* p, size_t n, bool& ascii) {
  ascii = true;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// A str from bytes already checked as UTF-8.
inline PyObject* new_str(std::string_view s, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (o) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
  return o;
}

// The fields of `s` split at every `sep`, as a new list of str.
inline py::object split_fields(std::string_view s, char sep, bool ascii) {
  size_t count = 1;
  for (char c : s) count += (c == sep);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(list);
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t end = s.find(sep, begin);
    if (end == std::string_view::npos) end = s.size();
    PyObject* field = new_str(s.substr(begin, end - begin), ascii);
    if (!field) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), field);
    begin = end + 1;
  }
  return out;
}

// Call f(piece) for every piece of `s` cut at `sep`.
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  size_t begin = 0;
  for (;;) {
    const size_t end = s.find(sep, begin);
    if (end == std::string_view::npos) {
      f(s.substr(begin));
      return;
    }
    f(s.substr(begin, end - begin));
    begin = end + 1;
  }
}

// One received frame: its head byte and its body without the terminator.
struct Frame {
  char head = 0;
  std::string_view body;   // bytes 50 .. size-1 (the terminator dropped)
  bool terminated = false; // a terminator byte followed the body
  bool ascii = true;
};

constexpr size_t kHeaderLength = 50;

// Read the frame's header and check its body (terminator included) as
// UTF-8; raises as the header unpacking or the strict decoding would.
inline Frame read_frame(std::string_view message) {
  if (message.size() < kHeaderLength) {
    static LazyObject struct_error([] { return import_attr("struct", "error"); });
    PyErr_SetString(struct_error.get().ptr(), "unpack requires a buffer of 50 bytes");
    throw py::error_already_set();
  }
  Frame f;
  f.head = message[0];
  const std::string_view rest = message.substr(kHeaderLength);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), f.ascii)) {
    // Let the interpreter's decoder name the fault, as a strict decode does.
    PyObject* s = PyUnicode_DecodeUTF8(rest.data(), static_cast<Py_ssize_t>(rest.size()), nullptr);
    Py_XDECREF(s);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeDecodeError, "invalid UTF-8 body");
    throw py::error_already_set();
  }
  f.terminated = !rest.empty();
  f.body = f.terminated ? rest.substr(0, rest.size() - 1) : rest;
  return f;
}

// ---------------------------------------------------------------------------
// The client base.

// Texts and policies that differ between the clients' link handling.
struct LinkTexts {
  const char* log_file;             // "lomira.txt"
  const char* auth;                 // settings attribute of the right
  const char* default_ip;           // settings attribute of the default server
  const char* default_port;
  const char* server_list;          // settings attribute of the server list
  const char* link_error_prefix;    // report of a link error to on_error
  const char* connect_fail_report;  // report of a failed connect handling to on_error
  const char* connect_fail_log;     // the same, to the log
  bool link_error_logged_first;     // the link-error handler logs before it reports
  bool callback_error_as_text;      // _callback reports the text, not the exception
};

class QuoteClient {
 public:
  // Python-visible state (GIL).
  py::object usersettings = py::none(), holvane = py::none(), logger = py::none();
  py::object enabled = py::bool_(false), timeoutinterval = py::int_(30);
  py::object last_disconnect_seconds = py::int_(0), last_disconnect_status = py::bool_(false);

  explicit QuoteClient(const LinkTexts& texts) : texts_(texts) {}
  virtual ~QuoteClient() = default;
  QuoteClient(const QuoteClient&) = delete;
  QuoteClient& operator=(const QuoteClient&) = delete;

  // The Python instance that holds this object (borrowed: it owns us).
  void bind_self(py::handle self) { self_ = self.ptr(); }
  py::handle self() const { return self_; }

  // ---- small services (GIL) ----

  py::object attr(PyObject* name) const {
    PyObject* v = PyObject_GetAttr(self_, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  py::object on_error() const {
    static PyObject* name = interned("on_error");
    return attr(name);
  }
  bool disabled() const { return qv::equals(enabled, py::bool_(false)); }
  bool open() const { return open_.load(); }

  void log(py::handle x) const {
    py::object lg = logger;
    lg.attr("log")(x);
  }
  // on_error(text) when set.
  void tell(py::handle text) const {
    py::object cb = on_error();
    if (!cb.is_none()) cb(text);
  }
  // on_error(text) when set, and the log in any case.
  void report(py::handle text) const {
    tell(text);
    log(text);
  }

  // The module attribute `time` of the client's module, read at each use,
  // so that a test may give the client a clock of its own.
  virtual double now() const = 0;

  // _callback(callback, *args)
  void guarded_callback(py::handle cb, const py::args& args) const {
    if (!cb || !qv::truthy(cb)) return;
    qv::guarded(
        [&] { cb(*args); },
        [&](const qv::Caught& c) {
          py::object handler = on_error();
          if (handler.is_none() || !qv::truthy(handler)) return;
          if (texts_.callback_error_as_text)
            handler(qv::to_str(c.text()));
          else
            handler(c.error);
        });
  }
  void guarded_callback0(PyObject* name) const {
    py::object cb = attr(name);
    if (!cb.is_none()) guarded_callback(cb, py::args());
  }

  // ---- life of the link (caller's thread) ----

  // BackgroundLogger, heartbeat frame, Holvane, right, first connection.
  void start_link(const py::object& accept_heads) {
    py::object settings = usersettings;
    retire_link();
    py::object folder = qv::concat({call0(import_attr("os", "getcwd")), py::str("/logs")});
    logger = import_attr("quvo.core.logger", "BackgroundLogger")(
        folder, py::arg("log_file_name") = texts_.log_file);
    py::object spec = import_attr("quvo.core.wendrix", "QuoteSpec");
    py::object heartbeat = spec.attr("alive")("API");
    py::handle s = self();
    holvane = import_attr("quvo.core.holvane", "Holvane")(
        settings.attr(texts_.default_ip), settings.attr(texts_.default_port), heartbeat,
        accept_heads, py::arg("on_connected") = s.attr("_holvane_on_connected"),
        py::arg("on_disonnected") = s.attr("_holvane_on_disconnected"),
        py::arg("on_alive") = s.attr("_holvane_on_alive"),
        py::arg("on_message") = s.attr("_holvane_on_message"),
        py::arg("on_error") = s.attr("_holvane_on_error"));
    enabled = settings.attr(texts_.auth);
    open_ = true;
    if (disabled()) return;
    if (holvane.attr("host").is_none()) {
      py::str refusal("不允許連線");
      tell(refusal);
      log(refusal);
      return;
    }
    connect_link();
  }

  // _connect()
  void connect_link() {
    if (disabled()) return;
    py::object link = holvane;
    log(qv::concat({py::str("connecting to server "), str_of(link.attr("host")), py::str(" "),
                    str_of(link.attr("port"))}));
    link.attr("connect")();
  }

  // close(): the link stops first, then the client lets go of its state, so
  // no handler acts on a half-closed client.
  void close_link() {
    enabled = py::bool_(false);
    open_ = false;
    py::object link = holvane;
    if (!link.is_none() && qv::truthy(link)) link.attr("close")();
    replayed_socket_ = py::none();
    reset_state();
    usersettings = py::none();
    py::object lg = logger;
    if (!lg.is_none() && qv::truthy(lg)) lg.attr("close")();
  }

  // A server given by name: the Server record or None.
  py::object server_named(py::handle name) const {
    return usersettings.attr(texts_.server_list).attr("get")(name);
  }
  // Point the link at `server` and connect: Holvane ends the current link
  // and joins its threads before it opens the new one.
  void switch_server(py::handle server) {
    py::object link = holvane;
    link.attr("host") = server.attr("ip");
    link.attr("port") = server.attr("port");
    connect_link();
  }
  py::object server_list() const { return usersettings.attr(texts_.server_list); }
  py::tuple current_server() const {
    py::object link = holvane;
    return py::make_tuple(link.attr("host"), link.attr("port"));
  }

  // ---- link handlers (the link's threads) ----

  void on_link_connected(py::handle arg) {
    if (!open()) return;
    std::vector<std::string> bad_entries;
    const bool up = qv::guarded(
        [&] {
          log(arg);
          last_disconnect_status = py::bool_(false);
          replay(bad_entries);
          return true;
        },
        [&](const qv::Caught& c) {
          report_bad_entries(bad_entries);
          bad_entries.clear();
          tell(prefixed(texts_.connect_fail_report, c.text()));
          log(prefixed(texts_.connect_fail_log, c.text()));
          return false;
        });
    if (!up) return;
    qv::guarded(
        [&] {
          report_bad_entries(bad_entries);
          static PyObject* name = interned("on_connected");
          guarded_callback0(name);
        },
        [&](const qv::Caught& c) {
          tell(prefixed(texts_.connect_fail_report, c.text()));
          log(prefixed(texts_.connect_fail_log, c.text()));
        });
  }

  void on_link_disconnected(py::handle arg) {
    if (!open()) return;
    log(arg);
    const double interval = interval_seconds();
    if (seconds(last_disconnect_seconds) == 0) last_disconnect_seconds = py::float_(now());
    const double t = now();
    if (t - seconds(last_disconnect_seconds) > interval && !reported()) {
      tell(py::str("disconnected"));
      last_disconnect_seconds = py::float_(t);
      last_disconnect_status = py::bool_(true);
    }
    static PyObject* name = interned("on_disonnected");
    guarded_callback0(name);
  }

  void on_link_error(py::handle error) {
    if (!open()) return;
    if (texts_.link_error_logged_first) log(error);
    const double interval = interval_seconds();
    if (now() - seconds(last_disconnect_seconds) > interval && !reported()) {
      py::object cb = on_error();
      if (!cb.is_none())
        cb(qv::concat({py::str(texts_.link_error_prefix), str_of(error)}));
    }
    if (!texts_.link_error_logged_first) log(error);
  }

  void on_link_alive(py::handle arg) {
    if (!open()) return;
    log(arg);
  }

  // _holvane_on_message(message): the frame as any bytes-like object.
  void on_message(py::handle message) {
    if (!open()) return;
    qv::guarded(
        [&] {
          Py_buffer view;
          if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
          struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
          } release{&view};
          parse_frame(read_frame({static_cast<const char*>(view.buf), static_cast<size_t>(view.len)}));
        },
        [&](const qv::Caught& c) { report(prefixed("holvane_on_message -Exception ", c.text())); });
  }

  // ---- writes ----

  // Write one whole frame to the link's current socket.
  void send(py::handle frame) const {
    py::object link = holvane;
    link.attr("socket").attr("sendall")(frame);
  }

  // Run `body` under the link lock, taken without the GIL.
  template <class F>
  auto with_link_lock(F&& body) -> decltype(body()) {
    std::unique_lock<std::recursive_mutex> lock(link_m_, std::try_to_lock);
    if (!lock.owns_lock()) without_gil([&] { lock.lock(); });
    return body();
  }

  // True when a connection is up whose replay has not been sent yet: a
  // subscription made now is only recorded, and the replay registers it.
  bool replay_pending() const {
    py::object link = holvane;
    if (link.is_none() || !qv::truthy(link.attr("connected"))) return false;
    const py::object socket = link.attr("socket");
    return !socket.is(replayed_socket_);
  }

  // Objects held in C++ members, for the cycle collector.
  template <class F>
  void for_each_object(F&& f) {
    f(usersettings);
    f(holvane);
    f(logger);
    f(enabled);
    f(timeoutinterval);
    f(last_disconnect_seconds);
    f(last_disconnect_status);
    f(replayed_socket_);
    for_each_own_object(f);
  }

 protected:
  // One frame: parse and deliver (GIL held, inside the message guard).
  virtual void parse_frame(const Frame& frame) = 0;
  // A frame builder per remembered subscription, in replay order (GIL held,
  // under the link lock).
  virtual std::vector<std::function<py::object()>> replay_frames() = 0;
  // close(): the client's own state (temporary records, lists, queues).
  virtual void reset_state() = 0;
  virtual void for_each_own_object(const std::function<void(py::object&)>& f) = 0;

 private:
  // The connect frame, then one register frame per remembered entry. An
  // entry whose frame cannot be built is reported and passed over; a failed
  // write ends the replay (the link is broken). Under the link lock.
  void replay(std::vector<std::string>& bad_entries) {
    with_link_lock([&] {
      py::object userid = usersettings.attr("userid");
      send(import_attr("quvo.core.wendrix", "QuoteSpec").attr("connecting")(userid));
      for (const auto& build : replay_frames()) {
        py::object frame = qv::guarded([&] { return build(); },
                                       [&](const qv::Caught& c) {
                                         bad_entries.push_back(c.text());
                                         return py::object();
                                       });
        if (frame) send(frame);
      }
      replayed_socket_ = holvane.attr("socket");
    });
  }

  void report_bad_entries(const std::vector<std::string>& bad) const {
    for (const std::string& t : bad) {
      tell(prefixed(texts_.connect_fail_report, t));
      log(prefixed(texts_.connect_fail_log, t));
    }
  }

  void retire_link() {
    // A second start without close: the earlier link and log end first.
    py::object link = holvane, lg = logger;
    if (!link.is_none() && qv::truthy(link)) link.attr("close")();
    if (!lg.is_none() && qv::truthy(lg)) lg.attr("close")();
  }

  static double seconds(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  double interval_seconds() const { return seconds(usersettings.attr("intervalSeconds")); }
  bool reported() const { return qv::truthy(last_disconnect_status); }

  const LinkTexts& texts_;
  PyObject* self_ = nullptr;
  std::atomic<bool> open_{false};
  std::recursive_mutex link_m_;
  py::object replayed_socket_ = py::none();
};

// ---------------------------------------------------------------------------
// The query wait, one per stream: a queue of answers (the interpreter's
// queue.Queue, so callers may look at it) and a lock that one query of the
// stream holds from before its write until its answer.

struct AnswerSlot {
  py::object queue;
  py::object temp = py::none();
  py::object token;

  AnswerSlot() {
    queue = import_attr("queue", "Queue")();
    token = import_attr("threading", "Lock")();
  }

  void put(py::handle item) const { queue.attr("put")(item); }

  // Take everything off the queue (answers nobody waits for any more).
  void drain() const {
    static LazyObject empty([] { return import_attr("queue", "Empty"); });
    for (;;) {
      const bool more = qv::guarded_only(
          {empty.get().ptr()},
          [&] {
            queue.attr("get_nowait")();
            return true;
          },
          [](const qv::Caught&) { return false; });
      if (!more) return;
    }
  }
};

enum class Waited { answer, timeout };

// Hold the stream's token, empty its queue, write `frame`, and wait up to
// `timeout` seconds in all for an answer that `accept` takes (answers it
// refuses are stale and dropped). GIL released while waiting.
template <class Accept>
Waited ask(const QuoteClient& client, AnswerSlot& slot, py::handle frame, py::handle timeout,
           Accept&& accept, py::object& answer) {
  static LazyObject empty([] { return import_attr("queue", "Empty"); });
  static LazyObject monotonic([] { return import_attr("time", "monotonic"); });
  const double limit = PyFloat_AsDouble(timeout.ptr());
  if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  const double deadline = call0(monotonic.get()).cast<double>() + limit;
  auto left = [&] {
    const double l = deadline - call0(monotonic.get()).cast<double>();
    return l > 0 ? l : 0.0;
  };
  if (!qv::truthy(slot.token.attr("acquire")(true, left()))) return Waited::timeout;
  struct Release {
    const AnswerSlot& s;
    ~Release() {
      PyObject* r = PyObject_CallMethod(s.token.ptr(), "release", nullptr);
      if (r) Py_DECREF(r); else PyErr_Clear();
    }
  } release{slot};
  slot.drain();
  client.send(frame);
  for (;;) {
    py::object item;
    const bool got = qv::guarded_only(
        {empty.get().ptr()},
        [&] {
          item = slot.queue.attr("get")(true, left());
          return true;
        },
        [](const qv::Caught&) { return false; });
    if (!got) return Waited::timeout;
    if (accept(item)) {
      answer = item;
      return Waited::answer;
    }
  }
}

// A method of a client class bound with the interpreter's argument texts:
// body(client, arguments in parameter order).
template <class Client, class F>
void def_method(py::class_<Client>& cls, const char* name, std::vector<const char*> params,
                F&& body, const std::string& doc = "") {
  const std::string fname = name;
  auto fn = [fname, params, body](py::handle self, const py::args& args, const py::kwargs& kwargs) {
    const std::vector<py::object> a = bind_params(fname, params, params.size(), args, kwargs);
    return body(self.cast<Client&>(), a);
  };
  if (doc.empty())
    cls.def(name, fn);
  else
    cls.def(name, fn, doc.c_str());
}

}  // namespace qv::quote

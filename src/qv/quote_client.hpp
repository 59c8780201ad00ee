// What the domestic and foreign quote clients share, on the link client of
// qv/client.hpp (start, close, link handlers, rate-limited reports, the fast
// frame path): the replay of remembered subscriptions after each
// connection, the per-stream query wait, and the receive path from a frame
// to text fields.
//
// A client derives from QuoteClient and supplies its LinkRules, the frames
// of its replay (replay_frames) and its frame parser (parse_frame); its
// codes, record classes and messages stay in its own module.
//
// Locks. `link_m_` orders the writes that change what the server has
// registered: a subscription records itself together with its write, and the
// replay after a connection sends from a snapshot, both under this lock. It
// is a recursive mutex taken with the GIL released; under it run only the
// library's own frame builders, socket writes and list operations, never a
// caller's callback (reports are made after it is released).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/args.hpp"
#include "qv/client.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/ops.hpp"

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
  if (o && !s.empty()) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());  // empty: data() may be null
  return o;
}

// Short ASCII fields repeat from package to package (product ids, times,
// prices): a small direct-mapped cache hands out the str made last time for
// the same bytes instead of a new one. GIL held (the GIL guards it).
class FieldCache {
 public:
  static constexpr size_t kMaxLength = 16;

  PyObject* get(std::string_view s) {
    // An empty field may come with no data pointer at all: memcmp/memcpy need one.
    if (s.empty() || s.size() > kMaxLength) return new_str(s, true);
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Entry& e = entries_[h & (kEntries - 1)];
    if (e.str && e.size == s.size() && std::memcmp(e.bytes, s.data(), s.size()) == 0) {
      Py_INCREF(e.str);
      return e.str;
    }
    PyObject* made = new_str(s, true);
    if (!made) return nullptr;
    PyObject* old = e.str;
    Py_INCREF(made);
    e.str = made;
    e.size = s.size();
    std::memcpy(e.bytes, s.data(), s.size());
    Py_XDECREF(old);
    return made;
  }

 private:
  static constexpr size_t kEntries = 1024;
  struct Entry {
    PyObject* str = nullptr;  // kept for the life of the process
    size_t size = 0;
    char bytes[kMaxLength];
  };
  Entry entries_[kEntries];
};

inline PyObject* cached_str(std::string_view s, bool ascii) {
  static FieldCache* cache = new FieldCache();  // never freed: it holds strs to the end
  return ascii ? cache->get(s) : new_str(s, false);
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
    PyObject* field = cached_str(s.substr(begin, end - begin), ascii);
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
// The quote client: the link client of qv/client.hpp with the replay of
// remembered subscriptions, the answer slots of the queries and the
// receive path's guard.

class QuoteClient : public LinkClient {
 public:
  using LinkClient::LinkClient;

  // How long a query waits for its answer, in seconds (the caller may change it).
  Attr timeoutinterval;

  // The Python instance that holds this object (borrowed: it owns us), for
  // the frames that come on the fast path without it.
  void bind_self(py::handle self) { self_ = self.ptr(); }
  py::handle self() const { return self_; }

  py::object attr(PyObject* name) const {
    PyObject* v = PyObject_GetAttr(self_, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  // on_error(text) when set.
  void tell(py::handle text) { LinkClient::report(self(), text); }
  // on_error(text) when set, and the log in any case.
  void report_and_log(py::handle text) {
    tell(text);
    log(text);
  }

  // Frames come on the receive thread without the GIL; the whole handling
  // of a frame takes it once.
  bool has_native_frames() const override { return true; }
  void on_frame(std::string_view frame) override {
    if (closed()) return;
    with_gil([&] { handle_frame(frame); });
  }

  // One frame, under the message guard: a failure is reported as
  // "holvane_on_message -Exception " + its text and the link goes on.
  void handle_frame(std::string_view frame) {
    if (closed()) return;
    qv::guarded([&] { parse_frame(read_frame(frame)); },
                [&](const qv::Caught& c) {
                  report_and_log(prefixed("holvane_on_message -Exception ", c.text()));
                });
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
  bool replay_pending() {
    const py::object link = holvane.get();
    if (link.is_none() || !qv::truthy(link.attr("connected"))) return false;
    const py::object socket = link.attr("socket");
    return !socket.is(replayed_socket_);
  }

  // For the cycle collector: what the client holds besides its attributes.
  template <class F>
  void visit_more(F&& f) {
    f(replayed_socket_);
    for_each_own_object([&](py::object& o) { f(o); });
  }
  void clear_more() {
    replayed_socket_ = py::none();
    for_each_own_object([](py::object& o) {
      const py::object old = std::move(o);
      o = py::none();
    });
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

  // The connect frame, then one register frame per remembered entry. An
  // entry whose frame cannot be built is reported and passed over (after
  // the lock is let go); a failed write ends the replay (the link broke).
  void send_on_connect(py::handle) override {
    std::vector<std::string> bad_entries;
    with_link_lock([&] {
      send(import_attr("quvo.core.wendrix", "QuoteSpec").attr("connecting")(setting("userid")));
      for (const auto& build : replay_frames()) {
        py::object frame = qv::guarded([&] { return build(); },
                                       [&](const qv::Caught& c) {
                                         bad_entries.push_back(c.text());
                                         return py::object();
                                       });
        if (frame) send(frame);
      }
      replayed_socket_ = holvane.get().attr("socket");
    });
    for (const std::string& t : bad_entries) {
      tell(prefixed(rules().connected_failure_report, t));
      log(prefixed(rules().connected_failure_log, t));
    }
  }

  void cleared_on_close(py::handle) override {
    replayed_socket_ = py::none();
    reset_state();
  }

 private:
  PyObject* self_ = nullptr;
  std::recursive_mutex link_m_;
  py::object replayed_socket_ = py::none();
};

// ---------------------------------------------------------------------------
// The query wait, one per stream: the answer queue (an AnswerQueue, whose
// get waits without the GIL and lets Ctrl-C through), the pending record of
// the answer being received, and a token that one query of the stream holds
// from before its write until its answer.

struct AnswerSlot {
  py::object queue;
  py::object temp = py::none();
  py::object token;  // an AnswerQueue holding one item while the stream is free

  AnswerSlot() {
    queue = new_answer_queue();
    token = new_answer_queue();
    token.cast<AnswerQueue&>().put(py::none());
  }

  void put(py::object item) const { queue_put(queue, std::move(item)); }

  // Take everything off the queue (answers nobody waits for any more).
  void drain() const {
    while (queue_get(queue, 0.0)) {
    }
  }
};

enum class Waited { answer, timeout };

// Hold the stream's token, empty its queue, write `frame`, and wait up to
// `timeout` seconds in all for an answer that `accept` takes (answers it
// refuses are stale and dropped). GIL released while waiting.
template <class Accept>
Waited ask(QuoteClient& client, AnswerSlot& slot, py::handle frame, py::handle timeout,
           Accept&& accept, py::object& answer) {
  using Clock = std::chrono::steady_clock;
  const double limit = PyFloat_AsDouble(timeout.ptr());
  if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(limit, 1e9)));
  auto left = [&] {
    const double l = std::chrono::duration<double>(deadline - Clock::now()).count();
    return l > 0 ? l : 0.0;
  };
  AnswerQueue& token = slot.token.cast<AnswerQueue&>();
  if (!token.get(left())) return Waited::timeout;
  struct Release {
    AnswerQueue& t;
    ~Release() { t.put(py::none()); }
  } release{token};
  slot.drain();
  client.send(frame);
  for (;;) {
    std::optional<py::object> item = queue_get(slot.queue, left());
    if (!item) return Waited::timeout;
    if (accept(*item)) {
      answer = *item;
      return Waited::answer;
    }
  }
}

}  // namespace qv::quote

// What the domestic and foreign quote clients share, on the link client of
// qv/client.hpp (start, close, link handlers, rate-limited reports, the fast
// frame path): the server methods, the frame of a subscription change and
// the replay of remembered subscriptions after each connection, the query
// with its per-stream wait, the receive path from a frame to text fields and
// the real-time callbacks, and the bindings of all of these.
//
// A client derives from QuoteClient and supplies its QuoteRules, the frames
// of its replay (replay_frames) and its frame parser (parse_frame); its
// codes, record classes, texts and messages stay in its own module, as
// tables.
//
// Locks. `link_m_` orders the writes that change what the server has
// registered: a subscription records itself together with its write, and the
// replay after a connection sends from a snapshot, both under this lock. It
// is a recursive mutex taken with the GIL released; under it run only the
// frame builders, the link's socket.sendall and list operations (the
// library's own, unless a caller replaced the link or its socket), never a
// callback of the client's (reports are made after it is released). A
// thread that the ending interpreter parks in them keeps it; only this
// client's subscriptions and its link's (non-daemon) connect thread take it.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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
#include "qv/modules.hpp"
#include "qv/ops.hpp"

namespace qv::quote {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Calls and texts.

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

// The interned names of a table of N entries, `name_of(i)` the i-th.
template <size_t N, class NameOf>
std::array<PyObject*, N> interned_names(NameOf&& name_of) {
  std::array<PyObject*, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = interned(name_of(i));
  return names;
}

// ---------------------------------------------------------------------------
// Objects of other modules, made once.

inline py::object quote_spec() {
  return imported(modules::kWendrix, "QuoteSpec");
}
inline py::object common_class() {
  return imported(modules::kCommon, "Common");
}

// The C function table `Table` a record module publishes as a capsule,
// named by `capsule` (its module, attr and name): read at the first use and
// kept for the life of the process.
template <class Table, const auto& capsule>
const Table& capsule_table() {
  static Lazy<const Table*> table([] {
    const py::object holder = imported(capsule.module, capsule.attr);
    const void* published = PyCapsule_GetPointer(holder.ptr(), capsule.name);
    if (!published) throw py::error_already_set();
    return static_cast<const Table*>(published);
  });
  return *table.get();
}

// The new reference a capsule function returned, or its exception raised.
inline py::object made_by_capsule(PyObject* made) {
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// The heartbeat frame of the quote channel.
inline py::object quote_heartbeat() { return quote_spec().attr("alive")("API"); }

// The accepted heads: QuoteSpec's real-time and query heads named.
inline py::object quote_heads(const char* real, const char* query) {
  return py::set(py::make_tuple(quote_spec().attr(real), quote_spec().attr(query)));
}

// ---------------------------------------------------------------------------
// Subscription lists. The membership test runs the caller's __eq__, which
// may close the client or replace the list: each helper holds its own
// reference to the list it was given, never the client's member.

// Append `item` to `list` unless it is there already.
inline void remember(py::object list, py::handle item) {
  const int has = PySequence_Contains(list.ptr(), item.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has && PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
}

// Remove `item` from `list` when it is there.
inline void forget(py::object list, py::handle item) {
  const int has = PySequence_Contains(list.ptr(), item.ptr());
  if (has < 0) throw py::error_already_set();
  if (has) list.attr("remove")(item);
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
    const py::object& struct_error = imported("struct", "error");
    PyErr_SetString(struct_error.ptr(), "unpack requires a buffer of 50 bytes");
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

// Call f(package, at_end) for every package of a frame's body: the pieces
// after its first "|", cut at each further "|"; `at_end` is true for the
// last piece of a terminated frame. A body without "|" has no package.
template <class F>
void for_each_package(const Frame& frame, F&& f) {
  const size_t first = frame.body.find('|');
  if (first == std::string_view::npos) return;
  std::string_view rest = frame.body.substr(first + 1);
  for (;;) {
    const size_t bar = rest.find('|');
    const bool last = bar == std::string_view::npos;
    f(last ? rest : rest.substr(0, bar), last && frame.terminated);
    if (last) return;
    rest = rest.substr(bar + 1);
  }
}

// ---------------------------------------------------------------------------
// The query wait, one per stream: the answer queue (an AnswerQueue, whose
// get waits without the GIL and lets Ctrl-C through), the pending record of
// the answer being received, a token that one query of the stream holds
// from before its write until its answer, and the answer still owed to a
// query that gave up.
//
// One query on the wire. The server answers a stream's queries in the order
// they were asked (a domestic answer puts one item on its stream's queue; a
// foreign answer is counted by its end, see answer_ends). An item naming the
// product asked for may still be an earlier query's answer for the same
// product, and an empty answer names nothing, so no item can be told to be the
// query's own once two are on the wire. A query therefore writes only when no
// answer is owed on its session: a query that gave up after its write (timed
// out, or interrupted) leaves its answer owed, tagged with the session socket
// it was asked on, since a connection's unsent answers end with it. The next
// query first waits, within its own time-out, for the owed answer and drops
// it. An owed answer still missing a time-out after it was due (its query's
// write and time-out) is taken as lost: the debt is forgotten and the query
// writes then, at once when that moment has passed, and waits for what is
// left of its own time-out. A query whose time-out ends sooner (one that
// waited for the token behind others, say) times out without writing and
// leaves the debt. One started just as its predecessor gave up by time-out
// ends its time-out after the loss time by the gap since the predecessor
// gave up, less the predecessor's time from its start to its write: it
// usually writes, with only that much left (and then mostly times out,
// owing its own answer), and otherwise times out unasked. A new session
// (the link reconnected) voids the debt and wakes the query that waits for
// it, which writes on the new session. The loss of the connection a query
// was written on (the link failed, or a new session began) ends its wait:
// it owes nothing and is refused as one without a session, and the query
// behind it goes on. close() wakes every wait of a query, which is then
// refused as on a closed client. The owed count changes only with the GIL
// held: by the query holding the token, by the connect handler and by
// close().

struct AnswerSlot {
  py::object queue;
  py::object temp = py::none();
  py::object token;  // an AnswerQueue holding one item while the stream is free
  size_t owed = 0;
  py::object owed_on = py::none();  // the socket the owed answers were asked on
  std::chrono::steady_clock::time_point owed_due;  // its write and time-out, the last owed one's
  // Whether an item can be the owed answer (empty: any can): an answer that
  // names another product is an older one, come after it was taken as lost.
  std::function<bool(py::handle)> owed_fits;

  AnswerSlot() {
    queue = new_answer_queue();
    token = new_answer_queue();
    self_as<AnswerQueue>(token).put(py::none());
  }

  void put(py::object item) const { queue_put(queue, std::move(item)); }

  // Hand the pending record (None when there is none) to the waiting query.
  void finish() {
    py::object done = temp;
    temp = py::none();
    put(done);
  }

  // Take everything off the queue (answers nobody waits for any more).
  void drain() const {
    while (queue_get(queue, 0.0)) {
    }
  }

  // One more answer owed, to a query that wrote on `socket` and gave up,
  // due by `due` (the write and the query's time-out).
  void owe(py::handle socket, std::chrono::steady_clock::time_point due,
           std::function<bool(py::handle)> fits) {
    if (!owed_on.is(socket)) {
      owed = 0;
      owed_on = py::reinterpret_borrow<py::object>(socket);
    }
    ++owed;
    owed_due = due;
    owed_fits = std::move(fits);
  }
  // Nothing owed any more.
  void forget_owed() {
    owed = 0;
    owed_on = py::none();
    owed_fits = nullptr;
  }
  // Forget what was owed on any socket but `socket`.
  void keep_owed_only_on(py::handle socket) {
    if (!owed_on.is(socket)) forget_owed();
  }
  // True, and one answer fewer owed, when an answer was owed.
  bool settle_one() {
    if (owed == 0) return false;
    --owed;
    return true;
  }
};

enum class Waited {
  answer,
  timeout,
  closed,      // close() ran meanwhile: nothing more is asked
  no_session,  // the link is off its session, or lost the connection the query was written on
};

// What an item of the answer queue is to the query that wrote last.
enum class Fit {
  own,    // the query's answer: taken (an empty one as "no data")
  ended,  // an answer ended without a record for the query: nothing is owed
          // any more, but the query goes on waiting for a record of its own
  stray,  // not the query's answer: dropped, the answer is still due
};

// Hold the stream's token; wait, within `timeout` seconds in all, for the
// answer owed to an earlier query and drop it (an item that `fits` of that
// query finds not its own is an older answer, dropped too); drop whatever
// else is queued (`drop_stale()` too), write `frame` on the session's
// socket (refused as without a session when the link is off it), and wait
// for the item that `fit(item, answer)` finds the query's own. An owed
// answer still missing a time-out after it was due is taken as lost: the
// query writes then (at once when that moment has passed), if its own
// time-out has not ended. A new session ends the wait for an owed answer
// (the debt is void); the loss of the connection written on, or a new
// session, ends the wait for the answer (nothing owed: no_session); close()
// ends every wait. A query that wrote and leaves before an answer ended
// (its time-out, Ctrl-C) owes it to the stream. GIL released while waiting.
template <class FitOf, class DropStale>
Waited ask(LinkClient& client, AnswerSlot& slot, py::handle frame, py::handle timeout,
           FitOf&& fit, DropStale&& drop_stale, std::function<bool(py::handle)> fits,
           py::object& answer) {
  using Clock = std::chrono::steady_clock;
  const double limit = PyFloat_AsDouble(timeout.ptr());
  if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(limit > 0 ? std::min(limit, 1e9) : 0.0));  // NaN: 0
  const auto deadline = Clock::now() + span;
  auto left_until = [](Clock::time_point end) {
    const double l = std::chrono::duration<double>(end - Clock::now()).count();
    return l > 0 ? l : 0.0;
  };
  auto left = [&] { return left_until(deadline); };
  const uint64_t closes = client.closes();
  auto closed = [&client, closes] { return client.closes() != closes; };
  bool stopped = false;
  AnswerQueue& token = self_as<AnswerQueue>(slot.token);
  if (!token.get_unless(0.0, closed, stopped) && !token.get_unless(left(), closed, stopped))
    return stopped ? Waited::closed : Waited::timeout;
  struct Release {
    AnswerQueue& t;
    ~Release() { t.put(py::none()); }
  } release{token};
  // The owed answer first, one item each; the session is read afresh after
  // every wait (and before the first: the link may have lost it since the
  // query was begun). Ctrl-C here leaves what is still owed; nothing was
  // written.
  py::object socket;
  uint64_t sessions = 0, losses = 0;  // at the write: a change means its connection is gone
  for (;;) {
    if (closed() || client.closed()) return Waited::closed;
    losses = client.losses();  // before the look: a loss after it is seen by the wait
    if (!client.in_session()) return Waited::no_session;
    socket = client.session_socket();
    sessions = client.sessions();
    slot.keep_owed_only_on(socket);
    if (slot.owed == 0) break;
    const Clock::time_point lost_at = slot.owed_due + span;
    if (Clock::now() >= lost_at) {
      slot.forget_owed();  // lost: a time-out late
      break;
    }
    auto woken = [&] { return closed() || client.sessions() != sessions; };
    if (const auto item =
            queue_get_unless(slot.queue, left_until(std::min(deadline, lost_at)), woken, stopped)) {
      // A copy: the test runs Python code, during which close() or a new
      // session may forget the debt and its test with it.
      const std::function<bool(py::handle)> owed_fits = slot.owed_fits;
      if (!owed_fits || owed_fits(*item)) slot.settle_one();  // else an older one
      continue;
    }
    if (stopped) continue;  // closed, or a new session: look again
    if (lost_at > deadline) return Waited::timeout;  // its own time-out first: still owed
    slot.forget_owed();                              // lost: a time-out late
    if (lost_at == deadline) return Waited::timeout;  // and no time left to ask
    // Look again before the write: the link may have gone down (or come up
    // on a new session) during the wait, which a loss alone does not end.
  }
  slot.drain();
  drop_stale();
  write_frame(socket, frame);
  const Clock::time_point written = Clock::now();
  // Once the connection is gone (lost, or a new session), only what came
  // on it before is looked at: no answer comes after.
  bool gone = false;
  auto ends_wait = [&] {
    return closed() || (!gone && (client.sessions() != sessions || client.losses() != losses));
  };
  bool ended = false;
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<py::object> item =
          queue_get_unless(slot.queue, gone ? 0.0 : left(), ends_wait, stopped);
      if (!item) {
        if (!stopped || gone || closed()) break;
        gone = true;
        continue;
      }
      switch (fit(*item, answer)) {
        case Fit::own:
          return Waited::answer;
        case Fit::ended:
          ended = true;
          break;
        case Fit::stray:
          break;
      }
    }
  } catch (...) {
    failure = caught_or_park();
  }
  // Closed, or its connection gone: nothing is owed, no answer comes.
  if (!failure && (stopped || gone))
    return closed() || client.closed() ? Waited::closed : Waited::no_session;
  if (!ended) slot.owe(socket, written + span, std::move(fits));
  if (failure) std::rethrow_exception(failure);
  return Waited::timeout;
}

// A query's answer record: the module's response class called as
// response(ok=..., error=..., data=...).
struct QueryResult {
  py::object response;

  py::object operator()(py::handle ok, py::handle error, py::handle data) const {
    return response(py::arg("ok") = ok, py::arg("error") = error, py::arg("data") = data);
  }
  py::object failed(py::handle error) const { return (*this)(py::bool_(false), error, py::none()); }
  py::object answered(py::handle data) const { return (*this)(py::bool_(true), py::str(""), data); }
};

// ---------------------------------------------------------------------------
// What a quote client module gives as data.

// How set_sever_by_name answers.
enum class ServerAnswers {
  pair,   // (ok, text); a client without the right is refused before the begin line
  plain,  // True, False, or None without the right (refused after the begin line)
};

struct QuoteRules {
  const LinkRules& link;
  size_t streams;          // query streams: one answer slot each
  const char* limit_key;   // setting: how many entries a subscription list may hold
  ServerAnswers server_answers;
};

// ---------------------------------------------------------------------------
// The quote client: the link client of qv/client.hpp with the server
// methods, subscription changes and their replay, the queries and their
// answer slots, and the receive path's guard.

class QuoteClient : public LinkClient {
 public:
  explicit QuoteClient(const QuoteRules& rules)
      : LinkClient(rules.link), slots(rules.streams), quote_rules_(rules) {}

  // How long a query waits for its answer, in seconds (the caller may change it).
  Attr timeoutinterval;
  // One answer slot per query stream, in the order of the module's table.
  std::vector<AnswerSlot> slots;
  // For a client whose answers end apart from their records (the foreign
  // one): one item per answer's end, and the token of its one query stream.
  AnswerSlot answer_ends;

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
  using LinkClient::tell;
  void tell(py::handle text) { LinkClient::tell(self(), text); }
  // (False, text) after telling on_error.
  py::tuple refuse(py::handle text) {
    tell(text);
    return py::make_tuple(false, text);
  }

  // ---- the server methods ----

  // get_current_server(): (host, port) of the link.
  py::object current_server() {
    if (disabled()) return refuse(error_text("MSG011"));
    const py::object link = holvane.get();
    return py::make_tuple(link.attr("host"), link.attr("port"));
  }

  // get_server_list(): the login's <name>_server_list.
  py::object server_list() {
    if (disabled()) return refuse(error_text("MSG011"));
    return setting((std::string(rules().name) + "_server_list").c_str());
  }

  // set_sever_by_name(servername): the link pointed at the named server.
  // Racing close(), it answers as on a closed client.
  py::object select_server(py::handle name) {
    return unless_close_raced([&] { return select_server_now(name); },
                              [&] { return refused_server_choice(); });
  }

  // set_sever_by_name's answer on a client without the right.
  py::object refused_server_choice() {
    if (quote_rules_.server_answers == ServerAnswers::pair) return refuse(error_text("MSG011"));
    tell(error_text("MSG011"));
    return py::none();
  }

  py::object select_server_now(py::handle name) {
    const bool pairs = quote_rules_.server_answers == ServerAnswers::pair;
    auto answer = [&](bool ok, py::handle text) -> py::object {
      if (pairs) return py::make_tuple(ok, text);
      return py::bool_(ok);
    };
    if (pairs && disabled()) return refused_server_choice();
    log(qv::concat({py::str("set_severbyname "), name, py::str(" begin")}));
    if (disabled()) return refused_server_choice();
    py::object server = server_named(name);
    if (server.is_none()) {
      const py::str missing("查無主機");
      tell(missing);
      return answer(false, missing);
    }
    point_link_at(server);
    log(py::str("set_severbyname OK"));
    return answer(true, py::str(""));
  }

  // ---- subscriptions ----

  // One subscription change under the operation guard. Without the right,
  // or racing close(): (False, MSG011). A failure is reported and logged as
  // `failure_report` + its text and answered (False, `failure_answer` + its
  // text). `body` returns the answer of a change that ran.
  template <class Body>
  py::tuple change_subscription(const char* failure_report, const char* failure_answer,
                                Body&& body) {
    const CallMark mark = call_mark();
    const auto refused = [&] { return refuse(error_text("MSG011")); };
    return qv::guarded(
        [&]() -> py::tuple {
          return unless_close_raced(
              mark,
              [&]() -> py::tuple {
                if (disabled()) return refused();
                return body();
              },
              refused);
        },
        [&](const qv::Caught& c) -> py::tuple {
          qv::tell_and_log(*this, prefixed(failure_report, c.text()));
          return py::make_tuple(false, prefixed(failure_answer, c.text()));
        });
  }

  // True when `list` holds as many entries as the limit setting allows
  // (its own reference: reading the setting runs Python code).
  bool at_limit(py::object list) {
    const py::object limit = setting(quote_rules_.limit_key);
    const Py_ssize_t n = PyObject_Length(list.ptr());
    if (n < 0) throw py::error_already_set();
    const int r = PyObject_RichCompareBool(py::int_(n).ptr(), limit.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // Under the link lock: write the change's frames on the session's socket
  // and `record` the change in the lists; a failed write records nothing.
  // While the link is connected on a connection whose connect frame and
  // replay are still to come, the change is only recorded: the replay
  // registers the lists as they are then. While the link is down the write
  // fails: on the last session's socket, which is closed; before any
  // session, on a connection still opening or refused, as a write there
  // before it is open fails (EPIPE; nothing is written on it, since it may
  // open meanwhile); on a link without any socket yet, on None.
  template <class Record>
  void send_and_record(const std::vector<py::object>& frames, Record&& record) {
    with_link_lock([&] {
      const py::object link = holvane.get();
      const py::object socket = link.attr("socket");
      const py::object& session = session_socket();
      // Connected on a connection whose connect frame is still to come.
      const bool replay_to_come = qv::truthy(link.attr("connected")) && !socket.is(session);
      if (replay_to_come) {
        // Only recorded: the replay registers it.
      } else if (!session.is_none() || socket.is_none()) {
        const py::object target = session.is_none() ? socket : session;
        for (const py::object& f : frames) write_frame(target, f);
      } else {
        errno = EPIPE;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
      }
      record();
    });
  }

  // ---- queries ----

  // A query that ask_on ends unasked: refused as run_query refuses one.
  struct QueryRefused {
    const char* code;
  };
  static constexpr std::string_view kNoSession = "MSG014";

  // One query under the operation guard: refused (on_error told) without
  // the right, and, after `begin()` has logged its line, without a session
  // (the link down, or its connection's connect frame not yet written);
  // otherwise `body(result)` asks. A query refused so while the link is
  // connected first gives the connected handler its turn (see
  // give_way_to_session). A query that close() ends while it waits, or that
  // fails once a close() has overlapped it, is refused as one on a closed
  // client is (MSG011), and one whose session is lost before it could
  // write, or whose connection is lost after, as one without a session
  // (MSG014), unless a close() has overlapped it: then the close ended the
  // session, and the query is refused as on a closed client. A failure is
  // reported and logged as `failure_report` + its text and answered with
  // the exception.
  template <class Begin, class Body>
  py::object run_query(py::object response, const char* failure_report, Begin&& begin,
                       Body&& body) {
    const QueryResult result{std::move(response)};
    const CallMark mark = call_mark();
    auto refused = [&](const char* code) {
      tell(error_text(code));
      return result.failed(error_text(code));
    };
    auto without_session = [&] { return refused(closed_since(mark) ? "MSG011" : "MSG014"); };
    return qv::guarded(
        [&]() -> py::object {
          return unless_close_raced(
              mark,
              [&]() -> py::object {
                if (disabled()) return refused("MSG011");
                begin();
                if (!in_session()) {
                  if (!closed_since(mark)) give_way_to_session();
                  return without_session();
                }
                try {
                  return body(result);
                } catch (const QueryRefused& r) {
                  return kNoSession == r.code ? without_session() : refused(r.code);
                }
              },
              [&] { return refused("MSG011"); });
        },
        [&](const qv::Caught& c) -> py::object {
          qv::tell_and_log(*this, prefixed(failure_report, c.text()));
          return result.failed(c.error);
        });
  }

  // Write `frame` and wait on the stream's slot for the answer `fit` finds
  // the query's (see ask). On a time-out `timeout_text` is reported and
  // logged and nothing is returned.
  // `fits(item)`: whether an item can be this query's answer, kept with the
  // answer it may leave owed.
  template <class FitOf>
  std::optional<py::object> ask_stream(size_t stream, py::handle frame, FitOf&& fit,
                                       std::function<bool(py::handle)> fits,
                                       const char* timeout_text) {
    return ask_on(slots[stream], frame, fit, [] {}, timeout_text, std::move(fits));
  }
  // The same on `slot`, whose queue marks the ends of answers; `drop_stale()`
  // empties what else the query takes its record from.
  template <class FitOf, class DropStale>
  std::optional<py::object> ask_on(AnswerSlot& slot, py::handle frame, FitOf&& fit,
                                   DropStale&& drop_stale, const char* timeout_text,
                                   std::function<bool(py::handle)> fits = nullptr) {
    py::object answer;
    switch (ask(*this, slot, frame, timeoutinterval.get(), fit, drop_stale, std::move(fits),
                answer)) {
      case Waited::answer:
        return answer;
      case Waited::closed:
        throw QueryRefused{"MSG011"};
      case Waited::no_session:
        throw QueryRefused{kNoSession.data()};
      case Waited::timeout:
        break;
    }
    qv::tell_and_log(*this, py::str(timeout_text));
    return std::nullopt;
  }

  // ---- receive path ----

  // Frames come on the receive thread without the GIL; the whole handling
  // of a frame takes it once.
  bool has_native_frames() const override { return true; }
  void on_frame(std::string_view frame, py::handle) override {
    if (closed()) return;
    with_gil([&] { handle_frame(frame); });
  }

  // One frame, under the message guard: a failure is reported as
  // "holvane_on_message -Exception " + its text and the link goes on.
  void handle_frame(std::string_view frame) {
    if (closed()) return;
    qv::guarded([&] { parse_frame(read_frame(frame)); },
                [&](const qv::Caught& c) {
                  qv::tell_and_log(*this, prefixed("holvane_on_message -Exception ", c.text()));
                });
  }

  // The record `make()` builds, to the real-time callback named `callback`
  // (an interned name read on the instance); nothing is built for an unset
  // callback. What the callback raises ends the frame: the message guard
  // reports it, and the rest of the frame is dropped.
  template <class Make>
  void deliver_or_fail_frame(PyObject* callback, Make&& make) {
    py::object cb = attr(callback);
    if (!is_set(cb, Unset::if_none)) return;
    call_guarded(std::move(cb), Unset::if_none, pass_on, make());
  }

  // Run `body` under the link lock, taken without the GIL.
  template <class F>
  auto with_link_lock(F&& body) -> decltype(body()) {
    const auto lock = lock_without_gil(link_m_);
    return body();
  }

  // For the cycle collector: what the client holds besides its attributes.
  template <class F>
  void visit_more(F&& f) {
    LinkClient::visit_more(f);
    for_each_slot([&](AnswerSlot& slot) {
      f(slot.queue);
      f(slot.temp);
      f(slot.token);
      f(slot.owed_on);
    });
    for_each_own_object([&](py::object& o) { f(o); });
  }
  void clear_more() {
    LinkClient::clear_more();
    auto drop = [](py::object& o) {
      const py::object old = std::move(o);
      o = py::none();
    };
    for_each_slot([&](AnswerSlot& slot) {
      drop(slot.queue);
      drop(slot.temp);
      drop(slot.token);
      drop(slot.owed_on);
      slot.owed_fits = nullptr;
    });
    for_each_own_object(drop);
  }

 protected:
  // One frame: parse and deliver (GIL held, inside the message guard).
  virtual void parse_frame(const Frame& frame) = 0;
  // A frame builder per remembered subscription, in replay order (GIL held,
  // under the link lock).
  virtual std::vector<std::function<py::object()>> replay_frames() = 0;
  // close(): the client's own state (lists) after the answer slots are emptied.
  virtual void reset_state() = 0;
  // The Python objects the client holds besides its attributes and slots.
  virtual void for_each_own_object(const std::function<void(py::object&)>& f) = 0;

  // The connect frame, then one register frame per remembered entry, on
  // the link's socket as it is now; then that socket is the session's. An
  // entry whose frame cannot be built is reported and passed over (after
  // the lock is let go); a failed write ends the replay (the link broke).
  void send_on_connect(py::handle) override {
    std::vector<std::string> bad_entries;
    with_link_lock([&] {
      const py::object socket = holvane.get().attr("socket");
      write_frame(socket, quote_spec().attr("connecting")(setting("userid")));
      for (const auto& build : replay_frames()) {
        py::object frame = qv::guarded([&] { return build(); },
                                       [&](const qv::Caught& c) {
                                         bad_entries.push_back(c.text());
                                         return py::object();
                                       });
        if (frame) write_frame(socket, frame);
      }
      begin_session(socket);
    });
    // Answers owed on an earlier connection never come: a query waiting
    // for one is woken to write on this session.
    const py::object session = session_socket();
    for_each_slot([&](AnswerSlot& slot) { slot.keep_owed_only_on(session); });
    wake_queries();
    for (const std::string& t : bad_entries) {
      tell(prefixed(rules().connected_failure_report, t));
      log(prefixed(rules().connected_failure_log, t));
    }
  }

  // Every query wait ends at once; the queries are refused as on a closed client.
  void closing() override { wake_queries(); }

  // A query waiting for an answer on the lost connection is refused at once
  // (no answer comes there); the queries behind it go on.
  void link_lost() override { wake_queries(); }

  void cleared_on_close(py::handle) override {
    for_each_slot([](AnswerSlot& slot) {
      slot.temp = py::none();
      slot.drain();
      slot.forget_owed();
    });
    reset_state();
  }

 private:
  // Wake every query waiting on a slot (for the token or an answer), to
  // look at the session and at close() again.
  void wake_queries() {
    for_each_slot([](AnswerSlot& slot) {
      queue_wake(slot.token);
      queue_wake(slot.queue);
    });
  }

  // f(slot) for the streams' slots and the answer ends'.
  template <class F>
  void for_each_slot(F&& f) {
    for (auto& slot : slots) f(slot);
    f(answer_ends);
  }

  const QuoteRules& quote_rules_;
  PyObject* self_ = nullptr;
  std::recursive_mutex link_m_;
};

// ---------------------------------------------------------------------------
// Binding: what both quote client classes show the same way.

constexpr const char* kCurrentServerDoc =
    "目前連結主機IP 和 PORT\n##### Returns\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| host | str | 主機IP |\n| port | int | 主機Port |";
constexpr const char* kServerListDoc =
    "透過可連結主機\n##### Returns\ndict[str, Server]: 主機名稱, 主機(ip str, port int)";
constexpr const char* kSetServerDoc =
    "透過主機名稱連結主機\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| servername | str | 主機名稱 |";
constexpr const char* kResultDoc =
    "\n##### Returns\n| Type | Description |\n| --- | --- |\n| bool | 是否成功 |\n"
    "| str | 錯誤訊息 |";

// The `<stem>_queue` and `<stem>_temp` attributes of answer slot `i`.
template <class Client, class Class>
void def_answer_slot(Class& cls, size_t i, const std::string& stem) {
  def_property<Client>(cls, (stem + "_queue").c_str(),
                       [i](const Client& c) { return c.slots[i].queue; });
  def_property<Client>(
      cls, (stem + "_temp").c_str(), [i](const Client& c) { return c.slots[i].temp; },
      [i](Client& c, py::object v) { c.slots[i].temp = std::move(v); });
}

// start, _connect and the three server methods.
template <class Client, class Class>
void def_server_methods(Class& cls) {
  def_method<0>(cls, "start", {}, [](const Self& self) { client_of<Client>(self).start(self); });
  def_method<0>(cls, "_connect", {},
                [](const Self& self) { client_of<Client>(self).connect_link(); });
  def_method<0>(
      cls, "get_current_server", {},
      [](const Self& self) { return client_of<Client>(self).current_server(); }, kCurrentServerDoc);
  def_method<0>(
      cls, "get_server_list", {},
      [](const Self& self) { return client_of<Client>(self).server_list(); }, kServerListDoc);
  def_method<1>(
      cls, "set_sever_by_name", {"servername"},
      [](const Self& self, py::object name) { return client_of<Client>(self).select_server(name); },
      kSetServerDoc);
}

// The link handlers, _callback and close.
template <class Client, class Class>
void def_link_methods_and_close(Class& cls) {
  def_link_handlers<Client>(cls);
  def_method<0>(cls, "close", {}, [](const Self& self) { client_of<Client>(self).close(self); },
                "關閉物件");
}

// What a quote client module holds besides its client: `queue`, `os` and
// its own answer queue class.
inline void bind_module_names(py::module_& m) {
  m.attr("queue") = qv::import_module("queue");
  m.attr("os") = qv::import_module("os");
  bind_answer_queue(m, "_AnswerQueue");
}

}  // namespace qv::quote

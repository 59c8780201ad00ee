// The base of the link-owning clients (domestic and foreign trading and
// quotes): start and close around one `Holvane`, the link event handlers
// with their rate-limited reports, the `_callback` guard, the fast path from
// the receive thread to the client's C++ frame handler, and the answer
// queues the quote queries wait on.
//
// What differs between the clients (names, texts, heartbeat, heads, what is
// sent once the link is up, what a frame means) is the client's: a
// `LinkRules` constant and the virtual steps of `LinkClient`.
//
// Threads: start, close and the helpers run on the caller's thread; the
// handlers on the link's threads. Everything here holds the GIL but
// `on_frame`, which the receive thread calls without it.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv/args.hpp"
#include "qv/attrs.hpp"
#include "qv/compat.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/link.hpp"
#include "qv/ops.hpp"
#include "qv/method.hpp"
#include "qv/params.hpp"

namespace qv {

namespace py = pybind11;

// The link callbacks every link client has, in their order: named here once.
struct LinkCallback {
  const char* name;
  const char* doc;
};
inline constexpr LinkCallback kLinkCallbacks[] = {
    {"on_error", "Called with one message text."},
    {"on_connected", "Called after each connection."},
    {"on_disonnected", "Called after each loss of the link."},
};

enum class LinkErrorOrder { log_then_report, report_then_log };
enum class CallbackReport { text, exception };  // what _callback hands on_error

// One constant per client module.
struct LinkRules {
  const char* module;  // "quvo.trade.kovrin": Holvane, BackgroundLogger and the
                       // report clock (time.time) are looked up in its namespace
  const char* name;    // "kovrin": log "kovrin.txt"; settings auth_kovrin,
                       // kovrin_default_serverip/port, kovrin_server_list
  py::object (*heartbeat)();       // the heartbeat frame, built once per start()
  py::object (*accepted_heads)();  // accepthead of the client's Holvane
  const char* connected_failure_report;  // on_error prefix when the connected handler fails
  const char* connected_failure_log;     // log prefix for the same
  const char* link_error_report;         // prefix of _holvane_on_error's report
  LinkErrorOrder link_error_order;
  CallbackReport callback_report;
};

// Write one whole frame on a link socket: `socket.sendall(frame)`, which
// returns once every byte is out; what the write raises goes on (a failed
// write ends the link). The one way a client writes a frame. GIL held.
inline void write_frame(py::handle socket, py::handle frame) {
  static PyObject* const sendall = constant_text("sendall");
  checked(parked::call_method(socket.ptr(), sendall, frame.ptr()));
}

class LinkClient {
 public:
  explicit LinkClient(const LinkRules& rules) : rules_(rules) {}
  virtual ~LinkClient() = default;
  LinkClient(const LinkClient&) = delete;
  LinkClient& operator=(const LinkClient&) = delete;

  // Where a call stands towards close() (see "calls racing close()"): the
  // closes begun and ended when it began.
  struct CallMark {
    uint64_t begun, ended;
  };

  // State every link client keeps (splice attributes<Client>() into the
  // client's table). The link callbacks (kLinkCallbacks) are read by name on
  // the object, wherever the client keeps them.
  Attr usersettings, holvane, logger, enabled, last_disconnect_seconds, last_disconnect_status;

  template <class Client>
  static Attrs<Client> attributes() {
    return {
        {"_usersettings", &LinkClient::usersettings, fixed(none),
         "The login's UserSettings, shared with the facade and the other clients."},
        {"_holvane", &LinkClient::holvane, fixed(none), "The TCP link, made by start()."},
        {"logger", &LinkClient::logger, fixed(none), "The client's log, made by start()."},
        {"_enabled", &LinkClient::enabled, fixed(boolean(false)), "The user's right to the service."},
        {"last_disconnect_seconds", &LinkClient::last_disconnect_seconds, fixed(integer(0)),
         "Start of the window of link-failure reports (seconds since the epoch); 0: none yet."},
        {"last_disconnect_status", &LinkClient::last_disconnect_status, fixed(boolean(false)),
         "A link loss has been reported since the last connection."},
    };
  }

  // ---- steps a client adds (GIL held unless said otherwise) ----

  // start(): after _enabled is read (the trading clients' limiter and web client).
  virtual void started(py::handle /*self*/) {}
  // The connected handler: the login frame, the replay of subscriptions. May raise.
  virtual void send_on_connect(py::handle /*self*/) {}
  // close(): at its start, once the client counts as closed (before the link stops).
  virtual void closing() {}
  // close(): after the link has stopped, before the settings are dropped.
  virtual void cleared_on_close(py::handle /*self*/) {}
  // The link lost its connection (losses() counts it already).
  virtual void link_lost() {}
  // One accepted frame (header, body, end byte), read on the connection
  // whose link socket is `connection`: what answers the frame goes there.
  // On the receive thread WITHOUT the GIL (take it with qv::with_gil to
  // touch Python; `connection` is alive for the call), or from
  // `_holvane_on_message` with it. What it throws is the frame's failure: an
  // Exception goes to the link's on_error, anything else ends the link.
  virtual void on_frame(std::string_view /*frame*/, py::handle /*connection*/) {}
  // True to take frames on the fast path through on_frame.
  virtual bool has_native_frames() const { return false; }
  // `_holvane_on_message(message)` called from Python. GIL held. The frame
  // is taken as read on the link's connection as it is now.
  virtual void on_message_object(py::handle message) {
    Py_buffer view;
    if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const py::object connection = holvane.get().is_none() ? py::object(py::none())
                                                          : py::object(holvane.get().attr("socket"));
    on_frame(std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)),
             connection);
  }

  // ---- the operations, bound as the client's methods ----

  // logger, heartbeat, Holvane with the client's _holvane_on_* methods,
  // _enabled (False unless granted), started(); then nothing without the right, "不允許連線"
  // without an address, otherwise connect_link(). A link still open from an
  // earlier start() is closed first.
  //
  // A close() that overlaps the start (begun or ended while it runs, or
  // still running when it begins) wins: the start raises nothing the
  // close made (the settings it dropped) and ends with a close of its own,
  // so what it made (the link and its threads, the log) is closed too.
  void start(py::handle self) {
    CallMark mark = call_mark();
    unless_close_raced(
        mark, [&] { start_link(self, mark); }, [] {});
    if (closed_since(mark)) close(self);
  }

  // start() itself; the client stays closed until its link is made. The
  // start's own end of an earlier link is taken into its `mark`.
  void start_link(py::handle self, CallMark& mark) {
    started_in_ = ::getpid();  // what it makes is this process's, a forked child's too
    close_previous(mark);
    closed_ = true;
    const py::module_ ns = qv::import_module(rules_.module);
    const std::string name = rules_.name;
    const py::object folder = concat({os_getcwd()(), py::str("/logs")});
    logger.set(ns.attr("BackgroundLogger")(folder, py::arg("log_file_name") = name + ".txt"));
    unclosed_ = true;
    const py::object heartbeat = rules_.heartbeat();
    holvane.set(ns.attr("Holvane")(
        setting((name + "_default_serverip").c_str()), setting((name + "_default_serverport").c_str()),
        heartbeat, rules_.accepted_heads(), py::arg("on_connected") = self.attr("_holvane_on_connected"),
        py::arg("on_disonnected") = self.attr("_holvane_on_disconnected"),
        py::arg("on_alive") = self.attr("_holvane_on_alive"),
        py::arg("on_message") = self.attr("_holvane_on_message"),
        py::arg("on_error") = self.attr("_holvane_on_error")));
    // A right given as None (or 0) is not granted, as False is.
    const py::object right = setting(("auth_" + name).c_str());
    enabled.set(not_granted(right) ? py::object(py::bool_(false)) : right);
    started(self);
    // Open from here on, unless a close() has overlapped the start: the
    // client stays closed and start() closes it again.
    if (closed_since(mark)) return;
    closed_ = false;
    if (disabled()) return;
    if (equals(holvane.get().attr("host"), py::none())) {
      qv::tell_and_log(Reports{*this, self}, py::str("不允許連線"));
      return;
    }
    connect_link();
  }

  // _connect(): when enabled, log the address and start a connection
  // attempt. A close() that overlapped it may have closed the link before
  // the attempt began: the link is closed again, so no attempt outlives it.
  void connect_link() {
    const CallMark mark = call_mark();
    if (disabled()) return;
    const py::object link = holvane.get();
    log(concat({py::str("connecting to server "), qv::str_of(link.attr("host")), py::str(" "),
                qv::str_of(link.attr("port"))}));
    link.attr("connect")();
    if (closed_since(mark)) link.attr("close")();
  }

  // close(): _enabled False; the link stops (its threads joined) before the
  // client's state and the settings are dropped; then the log is closed.
  void close(py::handle self) {
    const CloseCount counted(*this);
    closed_ = true;
    unclosed_ = false;
    enabled.set(py::bool_(false));
    closing();
    const py::object link = holvane.get();
    if (!link.is_none()) link.attr("close")();
    end_session();
    cleared_on_close(self);
    usersettings.set(py::none());
    const py::object log_file = logger.get();
    if (!log_file.is_none()) log_file.attr("close")();
  }

  // Before the first start(), and from the start of a close() (or of a
  // start()) until a start() has made its link: the handlers do nothing.
  bool closed() const { return closed_.load(); }
  // How many times close() has run (or a start() has ended the link of an
  // earlier one): a wait that sees it change was ended by a close, even if
  // a start() followed. Any thread.
  uint64_t closes() const { return closes_.load(); }

  // ---- calls racing close() ----
  //
  // close() runs on one thread while the caller's other threads may be in
  // any call: it disables the client first and drops the settings and the
  // client's state last, with the interpreter let go in between (the link's
  // threads are joined). A call that overlaps a close() is answered as one
  // on a closed client: it takes its mark first, and what it raises once a
  // close() has overlapped it (a read of the dropped settings, a write on
  // the closed connection) becomes the closed-client answer. A start()
  // over the open link ends that link as a close() does, and counts as one
  // for the calls it overlaps.

  CallMark call_mark() const { return {closes_.load(), close_ends_.load()}; }
  // True when a close() has overlapped the call since `mark`: one was
  // running when it began, or one has begun or ended since.
  bool closed_since(const CallMark& mark) const {
    return mark.begun != mark.ended || closes_.load() != mark.begun ||
           close_ends_.load() != mark.ended;
  }
  // `body()`'s value; when it raises an Exception after a close() has
  // overlapped the call (since `mark`), `closed_answer()` instead. Anything
  // else passes on as raised. GIL held.
  template <class Body, class ClosedAnswer>
  auto unless_close_raced(const CallMark& mark, Body&& body, ClosedAnswer&& closed_answer)
      -> decltype(body()) {
    return detail::guarded_if(
        [&](const py::error_already_set& e) {
          return e.matches(PyExc_Exception) && closed_since(mark);
        },
        body, [&](const Caught&) { return closed_answer(); });
  }
  template <class Body, class ClosedAnswer>
  auto unless_close_raced(Body&& body, ClosedAnswer&& closed_answer) -> decltype(body()) {
    return unless_close_raced(call_mark(), std::forward<Body>(body),
                              std::forward<ClosedAnswer>(closed_answer));
  }

  // _holvane_on_connected(error), under one guard.
  void on_link_connected(py::handle self, py::handle error) {
    if (closed()) return;
    guarded(
        [&] {
          log(error);
          last_disconnect_status.set(py::bool_(false));
          send_on_connect(self);
          const py::object cb = py::getattr(self, "on_connected");
          if (!cb.is_none()) callback(self, cb, py::args());
          return 0;
        },
        [&](const Caught& c) {
          // close() ran meanwhile and shut the link under the handler: its
          // failure is the close itself, not worth a report.
          if (closed()) return 0;
          const py::str text = str_of(c.error);
          tell(self, concat({py::str(rules_.connected_failure_report), text}));
          log(concat({py::str(rules_.connected_failure_log), text}));
          return 0;
        });
  }

  // _holvane_on_disconnected(error): the window starts at the first loss; a
  // loss after the window, not yet reported, reports "disconnected".
  void on_link_disconnected(py::handle self, py::handle error) {
    if (closed()) return;
    ++losses_;
    link_lost();
    log(error);
    if (equals(last_disconnect_seconds.get(), py::int_(0))) last_disconnect_seconds.set(now());
    if (report_window_open()) {
      tell(self, py::str("disconnected"));
      last_disconnect_seconds.set(now());
      last_disconnect_status.set(py::bool_(true));
    }
    const py::object cb = py::getattr(self, "on_disonnected");
    if (!cb.is_none()) callback(self, cb, py::args());
  }

  // _holvane_on_error(error): logged; reported while the window is open.
  void on_link_error(py::handle self, py::handle error) {
    if (closed()) return;
    if (rules_.link_error_order == LinkErrorOrder::log_then_report) log(error);
    if (report_window_open())
      tell(self, concat({py::str(rules_.link_error_report), qv::str_of(error)}));
    if (rules_.link_error_order == LinkErrorOrder::report_then_log) log(error);
  }

  // _holvane_on_alive(error)
  void on_link_alive(py::handle error) {
    if (closed()) return;
    log(error);
  }

  // _callback(callback, *args): an unset (false) callback is skipped; an
  // Exception goes to on_error (when set) as text or object, as the client's
  // rules say; what on_error raises goes on.
  void callback(py::handle self, py::object cb, const py::args& args) {
    call_guarded_args(std::move(cb), Unset::if_false,
                      [&](const Caught& c) {
                        const py::object handler = py::getattr(self, "on_error");
                        if (!is_set(handler)) return;
                        if (rules_.callback_report == CallbackReport::text)
                          call_if_set(handler, qv::str_of(c.error));
                        else
                          call_if_set(handler, c.error);
                      },
                      args);
  }

  // ---- helpers for the client's code (GIL held) ----

  void log(py::handle text) { logger.get().attr("log")(text); }
  // on_error(text) when it is not None; what it raises goes on.
  void tell(py::handle self, py::handle text) { call_if_set(py::getattr(self, "on_error"), text); }
  // The client `self` as qv::tell_and_log and qv::log_and_tell take it.
  struct Reports {
    LinkClient& client;
    py::handle self;
    void tell(py::handle text) const { client.tell(self, text); }
    void log(py::handle text) const { client.log(text); }
  };
  py::object setting(const char* key) { return usersettings.get().attr(key); }
  // Every call is refused as on a closed client: before the first start(),
  // from the start of a close() until a start() that no close() overlaps
  // has made the link, in a forked child (closed_here), and while the right
  // equals False.
  bool disabled() { return closed_here() || equals(enabled.get(), py::bool_(false)); }
  // Closed to this process's calls: closed(), or this is a child forked
  // after the client's start() and the link is the parent's. A frame
  // written there would land in the middle of the parent's stream, so the
  // child's calls are answered as on a closed client until a start() of its
  // own (its close() closes the child's copy of the connection only).
  // Looked at by the calls, not by the link's handlers, which run only in
  // the process that started the link. Any thread.
  bool closed_here() const { return closed() || started_in_ != ::getpid(); }

  // ---- the session (GIL held) ----
  //
  // A session starts at the client's first frame on a connection (its login,
  // or its connect frame and replay), not when the TCP connection completes:
  // the link is connected, and its receive thread running, a moment before
  // the connected handler writes that frame. The session socket is the link
  // socket on which that frame has been written; a client writes its
  // queries, orders and subscriptions only there, so nothing reaches a
  // connection ahead of its first frame. A reconnection gives the link a
  // new socket, which is no session's until its own first frame is out.

  // Every frame a client writes goes through write_frame (below): on its
  // session's socket, or, for what answers a frame, on the connection the
  // frame came on.

  // Set once the first frame is written on `socket`.
  void begin_session(py::object socket) {
    session_ = std::move(socket);
    WaitPoint& begun = session_begun();
    {
      std::lock_guard<std::mutex> lock(begun.m);
      ++sessions_;
    }
    begun.cv.notify_all();
  }
  void end_session() { session_ = py::none(); }
  // The socket of the latest session (None before the first and after close()).
  py::object session_socket() const { return session_; }
  // True when `link` is connected on `session`: its current socket is the
  // session's. Otherwise a write is refused as when the link is down.
  static bool link_on_session(py::handle link, py::handle session) {
    if (session.is_none() || equals(link.attr("connected"), py::bool_(false))) return false;
    return py::object(link.attr("socket")).is(session);
  }
  bool in_session() {
    const py::object session = session_;  // held: the check runs Python code, which may end it
    return link_on_session(holvane.get(), session);
  }
  // For a call refused for want of a session while the link is connected:
  // its connected handler is about to begin one, and needs the GIL several
  // times for it (the receive thread's start, each frame it writes). A
  // caller refused back to back would hold the GIL between those turns, and
  // each turn would wait for the interpreter's switch interval (longer when
  // the caller lets the GIL go and takes it back between its calls, as an
  // on_error that writes does: the waiter is then never forced a turn). So
  // the refused caller lets the GIL go until the session has begun, or
  // kGiveWay has passed. GIL held.
  void give_way_to_session() {
    if (!truthy(holvane.get().attr("connected"))) return;
    const uint64_t begun = sessions();
    wait_until_ready(session_begun(), deadline_in(kGiveWay), [&] { return sessions() != begun; },
                     [] {});
  }
  static constexpr double kGiveWay = 0.005;  // seconds
  // Notified as any client of the module begins a session: one wait point
  // for all, since a fork holds every live wait point's mutex.
  static WaitPoint& session_begun() {
    static WaitPoint* const point = new WaitPoint();  // never freed: the fork handlers use it
    return *point;
  }
  // How many sessions have begun: a change tells a waiting thread that the
  // link has a new session. Any thread.
  uint64_t sessions() const { return sessions_.load(); }
  // How many times the link has lost its connection (its disconnected
  // handler ran): a change tells a waiting thread that what it wrote on its
  // session will not be answered. Any thread.
  uint64_t losses() const { return losses_.load(); }

  // For the cycle collector (a client with more to show calls these from its own).
  template <class F>
  void visit_more(F&& f) {
    f(session_);
  }
  void clear_more() { end_session(); }
  // The entry of <name>_server_list under `name`, or None.
  py::object server_named(py::handle name) {
    return setting((std::string(rules_.name) + "_server_list").c_str()).attr("get")(name);
  }
  // Point the link at `server` (its ip and port) and start connecting there.
  void point_link_at(py::handle server) {
    const py::object link = holvane.get();
    link.attr("host") = server.attr("ip");
    link.attr("port") = server.attr("port");
    connect_link();
  }
  // Seconds since the epoch, from the client module's `time`.
  py::object now() { return qv::import_module(rules_.module).attr("time").attr("time")(); }

  const LinkRules& rules() const { return rules_; }

 private:
  static const py::object& os_getcwd() {
    return imported("os", "getcwd");
  }

  // now - last_disconnect_seconds > intervalSeconds and not last_disconnect_status
  bool report_window_open() {
    const py::object elapsed = py::reinterpret_steal<py::object>(
        PyNumber_Subtract(now().ptr(), last_disconnect_seconds.get().ptr()));
    if (!elapsed) throw py::error_already_set();
    const int later = PyObject_RichCompareBool(elapsed.ptr(), setting("intervalSeconds").ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    return later && !truthy(last_disconnect_status.get());
  }

  // A close() begun, then ended on every way out (an interrupt too).
  class CloseCount {
   public:
    explicit CloseCount(LinkClient& c) : ends_(c.close_ends_) { ++c.closes_; }
    ~CloseCount() { ++ends_; }
    CloseCount(const CloseCount&) = delete;
    CloseCount& operator=(const CloseCount&) = delete;

   private:
    std::atomic<uint64_t>& ends_;
  };

  // The link and log of an earlier start() that no close() has closed. The
  // link ends as in close() (the closing() step first, the session last)
  // and counts as a close() for every call it overlaps: their writes on the
  // ended connection fail, their waits end, and they are answered as on a
  // closed client. The start's own `mark` takes it in.
  void close_previous(CallMark& start_mark) {
    if (!std::exchange(unclosed_, false)) return;
    ++start_mark.begun;
    ++start_mark.ended;
    const CloseCount counted(*this);
    closing();
    const py::object link = holvane.get();
    if (!link.is_none()) link.attr("close")();
    end_session();
    const py::object log_file = logger.get();
    if (!log_file.is_none()) log_file.attr("close")();
  }

  const LinkRules& rules_;
  std::atomic<pid_t> started_in_{::getpid()};  // the process whose start() made the link
  std::atomic<bool> closed_{true};
  bool unclosed_ = false;  // start() made a log (and link) that close() has not closed
  std::atomic<uint64_t> closes_{0}, close_ends_{0}, sessions_{0}, losses_{0};
  py::object session_ = py::none();
};

namespace detail {

// The client behind a link's owner, where the client class built it
// (anything else takes the ordinary path of a bound method).
template <class Client>
void* link_client_context(PyObject* owner) {
  LinkClient* c = built<Client>(owner);
  return c && c->has_native_frames() ? c : nullptr;
}

// Called without the GIL: what the frame's handling raised, as a new
// reference (the GIL is taken for it after the handler).
inline PyObject* link_client_frame(void* context, const char* data, size_t size,
                                   PyObject* connection) {
  std::exception_ptr failure;
  try {
    static_cast<LinkClient*>(context)->on_frame(std::string_view(data, size), connection);
    return nullptr;
  } catch (...) {
    failure = caught_or_park();
  }
  return with_gil([&] { return python_error(std::move(failure)).value().inc_ref().ptr(); });
}

template <class Client>
const FrameHandler frame_handler_table = {kFrameHandlerVersion, "_holvane_on_message",
                                          &link_client_context<Client>, &link_client_frame};

}  // namespace detail

constexpr const char* kCallbackDoc = "引發註冊事件\nArg:\ncallback 引發function\n*args 參數";

// The client object behind `self` (a client class's instance: a method's
// self, checked by the method before its body runs).
template <class Client>
Client& client_of(const Self& self) {
  return self_as<Client>(self);
}

// The class annotations of the three link callbacks every client has, in
// their order; a client adds its data callbacks after them.
inline py::dict link_callback_annotations() {
  py::dict a;
  for (const LinkCallback& cb : kLinkCallbacks) a[cb.name] = "Optional[Callable[[Any, Any], None]]";
  return a;
}

// The link callbacks as attributes of the instance (None at first), for a
// client that keeps them so: derive from it and splice attributes<Client>()
// into the client's table. (The quote clients keep them as class attributes.)
struct LinkCallbackAttrs {
  Attr on_error, on_connected, on_disonnected;

  template <class Client>
  static Attrs<Client> attributes() {
    constexpr Attr LinkCallbackAttrs::*kMembers[] = {&LinkCallbackAttrs::on_error,
                                                     &LinkCallbackAttrs::on_connected,
                                                     &LinkCallbackAttrs::on_disonnected};
    static_assert(std::size(kMembers) == std::size(kLinkCallbacks));
    Attrs<Client> table;
    for (size_t i = 0; i < std::size(kMembers); ++i)
      table.push_back({kLinkCallbacks[i].name, kMembers[i], fixed(none), kLinkCallbacks[i].doc});
    return table;
  }
};

// The link handlers and `_callback` as methods of a client class, and the
// class attribute that lets Holvane take frames on the fast path.
template <class Client, class Class>
void def_link_handlers(Class& cls, const char* callback_doc = kCallbackDoc) {
  auto of = [](const Self& self) -> Client& { return self_as<Client>(self); };
  def_method<1>(cls, "_holvane_on_message", {"message"},
                [of](const Self& self, py::object m) { of(self).on_message_object(m); });
  def_method<1>(cls, "_holvane_on_connected", {"error"},
                [of](const Self& self, py::object e) { of(self).on_link_connected(self, e); });
  def_method<1>(cls, "_holvane_on_disconnected", {"error"},
                [of](const Self& self, py::object e) { of(self).on_link_disconnected(self, e); });
  def_method<1>(cls, "_holvane_on_alive", {"error"},
                [of](const Self& self, py::object e) { of(self).on_link_alive(e); });
  def_method<1>(cls, "_holvane_on_error", {"error"},
                [of](const Self& self, py::object e) { of(self).on_link_error(self, e); });
  def_method_varargs(cls, "_callback", "callback",
                     [of](const Self& self, py::object cb, const py::args& args) {
                       of(self).callback(self, std::move(cb), args);
                     },
                     callback_doc);
  cls.attr(kFrameHandlerAttr) = py::capsule(
      static_cast<const void*>(&detail::frame_handler_table<Client>), kFrameHandlerCapsule);
}

// ---------------------------------------------------------------------------
// The answer queue of a quote query: an unbounded FIFO between the receive
// thread (put) and the caller (get). get waits without the GIL, in slices
// that run the interpreter's signal handlers, so Ctrl-C interrupts a query.
class AnswerQueue {
 public:
  void put(py::object item) {
    {
      std::lock_guard<std::mutex> lock(wait_.m);
      items_.push_back(std::move(item));
    }
    wait_.cv.notify_one();
  }

  // The first item, waiting at most `timeout` seconds (forever without
  // one); nothing when none came in time. GIL held (released while waiting).
  std::optional<py::object> get(std::optional<double> timeout) {
    bool stopped = false;
    return get_unless(timeout, [] { return false; }, stopped);
  }

  // The same, unless `stop()` holds first: then nothing, and `stopped` is
  // set. `stop` is looked at under the queue's lock (it may read atomics
  // only), at first and at every wake(); it wins over a queued item.
  template <class Stop>
  std::optional<py::object> get_unless(std::optional<double> timeout, Stop&& stop, bool& stopped) {
    py::object item;
    stopped = false;
    const bool got = wait_until_ready(
        wait_, deadline_in(timeout ? *timeout : -1), [&] { return stop() || !items_.empty(); },
        [&] {
          if (stop()) {
            stopped = true;
            return;
          }
          item = std::move(items_.front());  // moved: no reference count touched
          items_.pop_front();
        });
    if (!got || stopped) return std::nullopt;
    return item;
  }

  // Wake every waiting get to look at its stop condition again. Any thread.
  void wake() {
    { std::lock_guard<std::mutex> lock(wait_.m); }  // a waiter is either waiting or yet to look
    wait_.cv.notify_all();
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(wait_.m);
    return items_.size();
  }

  // For the cycle collector (GIL held).
  int traverse(visitproc visit, void* arg) {
    std::lock_guard<std::mutex> lock(wait_.m);
    for (const py::object& o : items_) Py_VISIT(o.ptr());
    return 0;
  }
  void clear() {
    std::deque<py::object> old;
    {
      std::lock_guard<std::mutex> lock(wait_.m);
      old.swap(items_);
    }
  }  // released here, with no lock held

 private:
  WaitPoint wait_;  // its mutex guards items_
  std::deque<py::object> items_;
};

namespace detail {

inline const py::object& queue_empty() {
  return imported("queue", "Empty");
}

[[noreturn]] inline void raise_queue_empty() {
  PyErr_SetNone(queue_empty().ptr());
  throw py::error_already_set();
}

// As queue.Queue.get tests it: `timeout < 0` first (so a value that cannot
// be compared with 0 raises the comparison's TypeError), then the number.
inline std::optional<double> queue_timeout(bool block, const py::object& timeout) {
  if (!block) return 0.0;
  if (timeout.is_none()) return std::nullopt;
  static PyObject* const zero = PyLong_FromLong(0);
  const int negative = PyObject_RichCompareBool(timeout.ptr(), zero, Py_LT);
  if (negative < 0) throw py::error_already_set();
  if (negative) throw py::value_error("'timeout' must be a non-negative number");
  return as_double(timeout);
}

}  // namespace detail

// The Python class of the answer queues, in module `m` (one per module).
// The interface of queue.Queue that the clients and their callers use.
inline void bind_answer_queue(py::module_& m, const char* name = "AnswerQueue") {
  detail::queue_empty();  // imported now: a get that times out while the interpreter
                          // finalises (in a __del__, say) could import nothing then
  Class<AnswerQueue> cls(
      m, name, py::module_local(),
      py::custom_type_setup([](PyHeapTypeObject* heap) {
        heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        heap->ht_type.tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
          if (int rc = compat::visit_instance_type(self, visit, arg)) return rc;
          AnswerQueue* q = built<AnswerQueue>(self);
          return q ? q->traverse(visit, arg) : 0;
        };
        heap->ht_type.tp_clear = [](PyObject* self) {
          if (AnswerQueue* q = built<AnswerQueue>(self)) q->clear();
          return 0;
        };
      }),
      "An unbounded first-in-first-out queue of query answers, safe between threads.");
  cls.def(py::init<>());
  def_constructor(cls, signature_of(cls, "__init__", {}));
  auto queue = [](const Self& self) -> AnswerQueue& { return self_as<AnswerQueue>(self); };
  auto take = [](AnswerQueue& q, std::optional<double> timeout) {
    auto item = q.get(timeout);
    if (!item) detail::raise_queue_empty();
    return std::move(*item);
  };
  // The parameters and defaults of queue.Queue's methods; block and timeout
  // of put mean nothing to a queue without a bound.
  def_method(cls, "put", signature_of(cls, "put", {"item", "block", "timeout"},
                                         {py::bool_(true), py::none()}),
             [queue](const Self& self, py::object item, py::handle, py::handle) {
               queue(self).put(std::move(item));
             });
  def_method<1>(cls, "put_nowait", {"item"}, [queue](const Self& self, py::object item) {
    queue(self).put(std::move(item));
  });
  def_method(cls, "get", signature_of(cls, "get", {"block", "timeout"}, {py::bool_(true), py::none()}),
             [queue, take](const Self& self, py::handle block, py::object timeout) {
               return take(queue(self), detail::queue_timeout(truthy(block), timeout));
             });
  def_method<0>(cls, "get_nowait", {},
                [queue, take](const Self& self) { return take(queue(self), 0.0); });
  def_method<0>(cls, "qsize", {}, [queue](const Self& self) { return queue(self).size(); });
  def_method<0>(cls, "empty", {},
                [queue](const Self& self) { return queue(self).size() == 0; });
}

// A new answer queue of this module's class (bind_answer_queue first).
inline py::object new_answer_queue() { return py::cast(new AnswerQueue(), py::return_value_policy::take_ownership); }

// put/get on an answer queue, or on any object with queue.Queue's put/get
// (an answer queue's own methods refuse one whose queue was never built).
inline void queue_put(py::handle queue, py::object item) {
  if (AnswerQueue* q = built<AnswerQueue>(queue)) return q->put(std::move(item));
  queue.attr("put")(item);
}
inline std::optional<py::object> queue_get(py::handle queue, double timeout) {
  if (AnswerQueue* q = built<AnswerQueue>(queue)) return q->get(timeout);
  return guarded_only(
      {detail::queue_empty().ptr()}, [&]() -> std::optional<py::object> {
        return queue.attr("get")(py::arg("timeout") = timeout);
      },
      [](const Caught&) -> std::optional<py::object> { return std::nullopt; });
}
// The same, ended early when `stop()` holds (see AnswerQueue::get_unless;
// another kind of queue is not woken).
template <class Stop>
std::optional<py::object> queue_get_unless(py::handle queue, double timeout, Stop&& stop,
                                           bool& stopped) {
  if (AnswerQueue* q = built<AnswerQueue>(queue)) return q->get_unless(timeout, stop, stopped);
  stopped = false;
  return queue_get(queue, timeout);
}
// Wake the waits on `queue` (an answer queue; nothing for another kind).
inline void queue_wake(py::handle queue) {
  if (AnswerQueue* q = built<AnswerQueue>(queue)) q->wake();
}

}  // namespace qv

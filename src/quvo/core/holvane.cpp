// quvo.core.holvane: Holvane, the client end of one TCP link to a broker
// server, with its connect and receive threads, heartbeat and reconnection.
//
// Threads. connect() starts a `threading` thread whose target is native: it
// makes a connection attempt and, on success, starts the link's receive
// thread (another `threading` thread) and calls on_connected. The thread that
// meets a failure reports it, pauses and makes the next attempt itself, in a
// loop, until an attempt succeeds or the object is closed or reconnected.
// Native loops run with the GIL released; the GIL is taken only to call the
// owner's callbacks and to touch Python attributes. Each thread's target
// says natively when it has begun and ended, and a join waits on that:
// Thread.join() and is_alive() alone may read a thread as stopped while it
// still runs (after a join cut by Ctrl-C) and are Python code, during which
// other threads change the link's list of threads.
//
// One link, one reader. Each connection is a `Conn` (conn.hpp: the
// descriptor, its writers' turn, the count of threads using it and how it
// ends). A link is ended exactly once: the first thread to claim its end (a
// failing receive thread, a failing connect thread, connect() or close())
// owns what follows, and every other thread of that link ends silently. An
// epoch counter, raised by connect() and close(), ends the retry loops of
// earlier links.
//
// Descriptors. When a link ends at once its descriptor is shut down both
// ways, which wakes every thread waiting on it; a graceful end shuts the
// write side and wakes the receive thread through the connection's eventfd.
// The descriptor is closed, or handed to the keeper, only once no thread of
// the link uses it, so no thread ever reads or writes a descriptor number
// reused elsewhere. In a forked child, ending a link it inherited closes the
// child's copies only, and no lock that a thread of the parent may have held
// at the fork is taken there: the connection is the parent's.
//
// Ends. A failed link and a reconnection end the connection at once
// (shutdown, close). close() ends it gracefully, so that every frame written
// reaches the server: no write starts any more, a frame being written gets
// the time to finish (one still going at the bound is cut, and its writer
// fails), the write side is shut (the server reads every byte, then the end
// of the stream), and once the link's threads are joined the closing thread
// reads and drops what still comes until the server closes its side, or
// until everything written is acknowledged and nothing is left unread, or
// kGracefulEnd passes. The connection is not closed then: a socket closed
// by its program answers the server's next byte with a reset, which throws
// away what the server has not read yet, and only the server's own close
// says it has read everything. It goes to the keeper (keeper.hpp): a
// native thread that reads and drops what comes until the server closes its
// side or kKeepLimit passes; the interpreter's exit waits for it. Every way
// out of close() (Ctrl-C in the join too) ends the connection so, and the
// join leaves no thread of the object running, those started meanwhile
// included, with one exception: a thread whose start() is under way lower
// on the closing thread's own stack (close() in a signal handler that runs
// inside that start()). The join skips it and leaves it in the list for a
// later join; it ends without doing the link's work, as its epoch passed.
//
// Frames. The receive thread cuts the stream by each header's body length
// and checks that every cut frame ends with the terminator. A frame that
// does not means the stream can no longer be cut where the server meant:
// the frames before it are delivered, it and everything after it are not,
// and the link fails like a reset one (reported, closed, reconnected).
//
// Writes. socket.sendall(frame) writes one whole frame under the link's
// write lock and returns when every byte is out; a write that fails (or
// stalls longer than alive_interval) ends the link, and the receive thread
// reports that failure. Every connection has TCP_NODELAY set, so a frame
// goes out when it is written. A connection is open for writing only once
// its connect() has completed: a write made while it is still being opened
// raises EPIPE, as an unconnected socket's would, and leaves it untouched, so
// a caller writing too early never spoils the connection about to open (the
// clients themselves write nothing before their login or connect frame).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quvo/core/conn.hpp"
#include "quvo/core/keeper.hpp"
#include "qv/link.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

using holvane::Clock;
using holvane::Conn;
using holvane::kGracefulEnd;
using holvane::Keeper;
using holvane::seconds_since;
using holvane::wait_ms;

constexpr size_t kHeaderLength = 50;
constexpr size_t kEndLength = 1;
constexpr size_t kMinFrame = kHeaderLength + kEndLength;
constexpr size_t kMaxFrame = kMinFrame + 0xFFFF;  // the largest body a header can announce
constexpr unsigned char kHeadAlive = 0x13;
constexpr unsigned char kEnd = 0x0A;
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kMaxRead = 64 * 1024;
// The receive buffer never grows: an unfinished frame plus one read always fit.
static_assert(kReadBuffer >= kMaxFrame + kMaxRead, "receive buffer too small for a frame");

// ---- Python exception objects (GIL held) ----

py::object os_error_errno(int err) {
  // OSError(errno, text) becomes the matching subclass (ConnectionResetError...).
  return py::handle(PyExc_OSError)(err, std::strerror(err));
}

py::object exception_of(PyObject* type, const char* text) {
  return py::handle(type)(text);
}

py::object socket_attr(const char* name) { return qv::import_attr("socket", name); }

py::object socket_timeout() {
  static qv::LazyObject t([] { return socket_attr("timeout"); });
  return t.get();
}

// The exception a failed write reports: a stall is a time-out.
py::object write_error(int err) {
  if (err == ETIMEDOUT) return exception_of(socket_timeout().ptr(), "timed out");
  return os_error_errno(err);
}

// The fixed texts passed to callbacks, made once.
py::handle recv_alive_text() {
  static PyObject* const t = qv::constant_text("recv alive");
  return t;
}
py::handle recv_connected_text() {
  static PyObject* const t = qv::constant_text("recv connected");
  return t;
}
py::handle disonnected_text() {
  static PyObject* const t = qv::constant_text("disonnected");
  return t;
}

[[noreturn]] void raise_object(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// What `Holvane.socket` holds: the owners' handle on one connection.
struct LinkSocket {
  std::shared_ptr<Conn> conn;
  double stall_seconds;

  void sendall(py::handle frame) {
    Py_buffer view;
    if (PyObject_GetBuffer(frame.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error("a bytes-like object is required, not '" + qv::type_name(frame) + "'");
    }
    const int err = qv::without_gil([&] {
      return conn->send_all(static_cast<const char*>(view.buf), static_cast<size_t>(view.len),
                            stall_seconds);
    });
    PyBuffer_Release(&view);
    if (err) raise_object(write_error(err));
  }
};

// ---- the receive buffer ----

// A cut frame whose last byte is not the terminator: what its header said.
struct BrokenFrame {
  unsigned char head;
  size_t body_length;
  unsigned char last;
};

// The report of a frame that does not end with the terminator, e.g.
// "malformed frame: head 0x23, body length 40: ends with 0x41, not the terminator 0x0a".
std::string malformed_text(const BrokenFrame& f) {
  char text[128];
  std::snprintf(text, sizeof text,
                "malformed frame: head 0x%02x, body length %zu: ends with 0x%02x, not the terminator 0x%02x",
                f.head, f.body_length, f.last, kEnd);
  return text;
}

// Bytes read and not yet cut into frames. Frames are cut in place and handed
// out as (offset, size) pairs; the unread tail moves to the front only when
// the free space runs short, so a frame is copied once, into its bytes object.
// The buffer has a fixed size: it holds at most one unfinished frame
// (kMaxFrame) beside the next read.
class FrameBuffer {
 public:
  FrameBuffer() : data_(kReadBuffer) {}
  // Room for the next read, after moving the partial frame to the front.
  std::pair<char*, size_t> space() {
    if (data_.size() - end_ < kMaxRead && begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      cut_ -= begin_;
      begin_ = 0;
    }
    return {data_.data() + end_, std::min(kMaxRead, data_.size() - end_)};
  }
  void grow(size_t n) { end_ += n; }
  // Cut every whole frame after the ones already cut, up to the first one
  // that does not end with the terminator: nothing is cut after that.
  void cut(std::vector<std::pair<size_t, size_t>>& frames) {
    if (broken_) return;
    size_t pos = cut_;
    while (end_ - pos >= kMinFrame) {
      const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos);
      const size_t body = (static_cast<size_t>(p[kHeaderLength - 2]) << 8) | p[kHeaderLength - 1];
      const size_t size = kHeaderLength + body + kEndLength;
      if (end_ - pos < size) break;
      if (p[size - 1] != kEnd) {
        broken_ = BrokenFrame{p[0], body, p[size - 1]};
        break;
      }
      frames.emplace_back(pos, size);
      pos += size;
    }
    cut_ = pos;
  }
  // The frame that broke the stream, after the frames cut so far; none while whole.
  const std::optional<BrokenFrame>& broken() const { return broken_; }
  const char* at(size_t offset) const { return data_.data() + offset; }
  // The frame ending at `offset` has been dispatched.
  void consumed_to(size_t offset) { begin_ = offset; }

 private:
  std::vector<char> data_;
  size_t begin_ = 0, cut_ = 0, end_ = 0;
  std::optional<BrokenFrame> broken_;
};

// ---- Holvane ----

thread_local const void* tl_link_owner = nullptr;  // the Holvane whose thread this is

// The native frame handler of an owner, with the heads it accepts as they
// were when it was installed. Immutable; shared with the receive thread,
// which keeps the owner alive while it uses it.
struct NativeHandler {
  const qv::FrameHandler* table;
  void* context;
  py::object owner;
  std::array<bool, 256> accepts{};
};

// Released with the GIL, from whichever thread drops the last copy.
std::shared_ptr<const NativeHandler> share(NativeHandler* h) {
  return std::shared_ptr<const NativeHandler>(h, [](const NativeHandler* p) {
    qv::GilHold gil;
    delete p;
  });
}

class Holvane {
 public:
  // Python attributes (GIL), declared in kHolvaneAttrs.
  qv::Attr host, port, handshakebuffer, accepthead, alive_interval, reconnect_interval;
  qv::Attr on_connected, on_disonnected, on_alive, on_message, on_error;
  qv::Attr socket, thread, receive_thread, stop_event;

  // ---- attribute hooks ----
  static void set_alive_interval(Holvane& h, const py::object& v) {
    h.alive_s_ = seconds_of(v, "alive_interval");
  }
  static void set_reconnect_interval(Holvane& h, const py::object& v) {
    h.reconnect_s_ = seconds_of(v, "reconnect_interval");
  }
  static void set_on_message(Holvane& h, const py::object& v) {
    h.install_native(v, h.accepthead.get());
  }
  static void set_accepthead(Holvane& h, const py::object& v) {
    h.install_native(h.on_message.get(), v);
  }

  std::atomic<bool> alive{true}, connected{false}, enabled{true};

  // ---- public operations (GIL held) ----

  // A link that is open or opening is ended, and its threads joined, before
  // the new connect thread starts: a connection has one reader. (A thread
  // whose start() is under way lower on this stack, when this runs in a
  // signal handler, ends without reading: its epoch has passed.)
  void connect() {
    const uint64_t epoch = end_current_link();
    join_link_threads();
    start_thread("_connect", [epoch](Holvane& h) { h.run_connect(epoch); }, &thread);
  }

  // Disable reconnection, begin the graceful end of the link, set the stop
  // event, join the link's threads, then finish the end. Waits at most
  // kGracefulEnd for the connection besides the join. The join leaves out
  // the thread this runs on, and one whose start() is under way lower on
  // this thread's stack (close() in a signal handler run inside it): that
  // thread ends without doing the link's work, and a later close() joins
  // it. A close() that the join does not let finish (Ctrl-C, say) leaves
  // the connection to the keeper before it raises; a later close() joins
  // what is left.
  void close() {
    enabled = false;
    raise_epoch();
    std::shared_ptr<Conn> conn = current_conn();
    const auto started = Clock::now();
    if (conn) qv::without_gil([&] { conn->begin_graceful_end(started + kGracefulEnd); });
    const auto left = kGracefulEnd - (Clock::now() - started);
    connected = false;
    std::exception_ptr failure;
    try {
      stop_event.get().attr("set")();
      join_link_threads();
    } catch (...) {
      failure = qv::caught_or_park();
    }
    if (!conn) {
      if (failure) std::rethrow_exception(failure);
      return;
    }
    if (failure) {
      qv::without_gil([&] { conn->abandon_graceful_end(); });
      std::rethrow_exception(failure);
    }
    qv::without_gil([&] { conn->finish_graceful_end(Clock::now() + left); });
  }

  // The Python-visible steps, run on the calling thread.
  void connect_here() { run_connect(epoch_.load()); }
  void receive_here() {
    const py::object sock = socket.get();
    if (auto conn = conn_of(sock)) run_receive(conn, sock, epoch_.load());
  }
  void failure_here(py::object error) { recover(epoch_.load(), std::move(error)); }

  // The guarded call of a callback: what it raises goes to on_error; what
  // on_error raises leaves this call.
  template <class... Args>
  void callback(const qv::Attr& cb, Args&&... args) {
    qv::call_guarded(cb.get(), qv::Unset::if_false, [this](const qv::Caught& c) { to_on_error(c); },
                     std::forward<Args>(args)...);
  }
  void callback_args(py::object cb, const py::args& args) {
    qv::call_guarded_args(std::move(cb), qv::Unset::if_false, [this](const qv::Caught& c) { to_on_error(c); }, args);
  }

  // The Python objects held outside the attribute table, for the collector.
  template <class Visit>
  void visit_more(Visit&& visit) {
    std::lock_guard<std::mutex> lock(native_handlers().m);
    if (native_) visit(native_->owner);
  }
  void clear_more() {
    std::shared_ptr<const NativeHandler> old;
    {
      std::lock_guard<std::mutex> lock(native_handlers().m);
      old.swap(native_);
    }
  }

 private:
  static double seconds_of(const py::object& v, const char* name) {
    const double s = PyFloat_AsDouble(v.ptr());
    if (s == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw py::type_error(std::string(name) + " must be a number of seconds, not '" +
                           qv::type_name(v) + "'");
    }
    return s;
  }

  bool current(uint64_t epoch) const { return enabled && epoch_.load() == epoch; }

  // Raise the epoch, ending earlier retry loops and pauses. Returns the new
  // epoch. The pauses wait on the module's wait point, whose lock no
  // thread of the parent holds in a forked child.
  uint64_t raise_epoch() {
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(link_threads().m);
      epoch = ++epoch_;
    }
    link_threads().cv.notify_all();
    return epoch;
  }

  // Raise the epoch and end the current connection at once. Returns the new
  // epoch. GIL held.
  uint64_t end_current_link() {
    const uint64_t epoch = raise_epoch();
    if (auto conn = current_conn()) conn->close();
    connected = false;
    return epoch;
  }

  // A new connection; OSError when the system refuses its descriptors.
  static std::shared_ptr<Conn> new_conn() {
    try {
      return std::make_shared<Conn>();
    } catch (const std::system_error& e) {
      raise_object(os_error_errno(e.code().value()));
    }
  }

  std::shared_ptr<Conn> current_conn() { return conn_of(socket.get()); }
  static std::shared_ptr<Conn> conn_of(py::handle sock) {
    const LinkSocket* s = qv::built<LinkSocket>(sock);
    return s ? s->conn : nullptr;
  }

  // A thread started by this object. `start` says how far its start() got
  // (made on `starter`, in process `pid`), `run` how far its target got;
  // each changes under link_threads().m, which is notified then. The list
  // of them (threads_) changes with the GIL held and is never walked, nor
  // held by iterator, across a call that may run Python code: a walk that
  // must ask Python walks a copy, and the list is then changed by identity.
  enum class Start { pending, returned, raised };
  // waiting: the target has not begun; entered: it runs this object's
  // work; ended: it has returned (its last step); abandoned: it never
  // begins, or when it does it returns at once without doing anything.
  enum class Run { waiting, entered, ended, abandoned };
  struct LinkThread {
    py::object thread;
    std::shared_ptr<std::atomic<Run>> run;  // shared with the target, which holds no record
    std::thread::id starter = std::this_thread::get_id();
    pid_t pid = ::getpid();
    std::atomic<Start> start{Start::pending};
  };
  using ThreadList = std::vector<std::shared_ptr<LinkThread>>;

  // The longest a join waits for the target of a thread whose start()
  // raised, and which counts as made, to begin: a thread that was made
  // begins it at once, but one that only looked made (thread_was_made)
  // never does. Past it the target is abandoned.
  static constexpr auto kLongestBegin = std::chrono::seconds(5);
  // How often a join that waits for a target to end looks whether the
  // thread is still there at all.
  static constexpr auto kLookAgain = std::chrono::milliseconds(500);

  // Wait for every thread of this object to end, those started meanwhile
  // too, but the one this runs on and those whose start() is under way
  // lower on this thread's own stack (a close() in a signal handler run
  // inside that start): a later join waits for those. A link thread that
  // closes or reconnects its own object joins the others only when no
  // other thread is already joining, so two link threads never wait for
  // each other. GIL held.
  void join_link_threads() {
    const bool on_link_thread = tl_link_owner == this;
    if (on_link_thread && joining_.exchange(true)) return;
    struct Done {
      std::atomic<bool>* joining;
      ~Done() {
        if (joining) *joining = false;
      }
    } done{on_link_thread ? &joining_ : nullptr};
    py::object me = qv::import_attr("threading", "current_thread")();
    ThreadList skipped;  // starts under way lower on this stack: left for a later join
    for (;;) {
      std::shared_ptr<LinkThread> next;
      for (const auto& t : threads_)  // pointer comparisons only
        if (!t->thread.is(me) && std::find(skipped.begin(), skipped.end(), t) == skipped.end()) {
          next = t;
          break;
        }
      if (!next) break;
      if (join_thread(*next)) {
        forget({next});
      } else {
        skipped.push_back(next);
      }
    }
  }

  // Wait for one thread to end; false when it cannot be waited for now: its
  // start() is under way on this thread, lower on its stack. A start()
  // under way on another thread is waited for until it returns. The wait
  // is on the target's own end, which the thread sets as its last step
  // (Thread.join() and is_alive() alone do not say it: a join cut by Ctrl-C
  // marks the thread stopped on some interpreters), then on Thread.join()
  // for what follows it. A thread of another process (this is a forked
  // child) is not here at all. GIL held; released while waiting; Ctrl-C
  // ends the wait.
  bool join_thread(LinkThread& t) {
    if (t.pid != ::getpid()) return true;
    if (t.starter == std::this_thread::get_id() && t.start.load() == Start::pending) return false;
    qv::wait_until_ready(link_threads(), qv::deadline_in(-1),
                         [&t] { return t.start.load() != Start::pending; }, [] {});
    if (t.start.load() == Start::raised) {
      qv::wait_until_ready(link_threads(), Clock::now() + kLongestBegin,
                           [&t] { return t.run->load() != Run::waiting; }, [] {});
      advance(*t.run, Run::waiting, Run::abandoned);
    }
    // A target that never begins though its start() returned (the thread
    // failed before it) is given up once Python no longer counts the thread
    // alive: it is not waited for for ever.
    auto over = [&t] {
      const Run run = t.run->load();
      return run == Run::ended || run == Run::abandoned;
    };
    while (!qv::wait_until_ready(link_threads(), Clock::now() + kLookAgain, over, [] {}))
      if (t.run->load() == Run::waiting && !t.thread.attr("is_alive")().cast<bool>())
        advance(*t.run, Run::waiting, Run::abandoned);
    if (t.run->load() == Run::abandoned) return true;
    t.thread.attr("join")();
    return true;
  }

  // Notified when a start() of a link thread returns or raises, when a
  // target begins or ends, and when an epoch is raised (ending pauses): one
  // for every object, as a fork holds every wait point's mutex.
  static qv::WaitPoint& link_threads() {
    static qv::WaitPoint* const point = new qv::WaitPoint();  // never freed: fork handlers use it
    return *point;
  }

  static void started(LinkThread& t, Start how) {
    {
      std::lock_guard<std::mutex> lock(link_threads().m);
      t.start = how;
    }
    link_threads().cv.notify_all();
  }

  // Move `run` from `from` to `to`; false when it was not at `from`.
  static bool advance(std::atomic<Run>& run, Run from, Run to) {
    bool moved;
    {
      std::lock_guard<std::mutex> lock(link_threads().m);
      moved = run.compare_exchange_strong(from, to);
    }
    link_threads().cv.notify_all();
    return moved;
  }

  // Drop `gone` from the list, by identity. The records dropped are let go
  // of by the caller, once the list is whole again: a record's last
  // reference drops its thread object, which may run Python code.
  void forget(const ThreadList& gone) {
    ThreadList kept;
    kept.reserve(threads_.size());
    for (const auto& t : threads_)
      if (std::find(gone.begin(), gone.end(), t) == gone.end()) kept.push_back(t);
    threads_.swap(kept);
  }

  // Drop the threads that have ended, so a link that reconnects for days
  // does not keep every thread it ever started. A thread counts once its
  // target has ended and Python no longer counts it alive, or when its
  // target never runs, or it belongs to another process.
  void forget_finished_threads() {
    const ThreadList now = threads_;  // is_alive() may run Python code: the list may change
    ThreadList finished;
    for (const auto& t : now)
      if (has_ended(*t)) finished.push_back(t);
    forget(finished);
  }

  static bool has_ended(const LinkThread& t) {
    if (t.pid != ::getpid()) return true;
    if (t.start.load() == Start::pending) return false;
    const Run run = t.run->load();
    if (run == Run::abandoned) return true;
    return run == Run::ended && !t.thread.attr("is_alive")().cast<bool>();
  }

  // The interpreter's thread states, in address order. GIL held: a state
  // is freed only with it held, so the walk never meets a freed one. A
  // state a native thread adds meanwhile (taking the GIL for the first
  // time) may be seen or not; it can only make a start look as if it made
  // its thread, and the join then waits as for one that was made.
  using ThreadStates = std::vector<const PyThreadState*>;
  static ThreadStates thread_states() {
    ThreadStates states;
    for (PyThreadState* s = PyInterpreterState_ThreadHead(qv::compat::current_interpreter()); s;
         s = PyThreadState_Next(s))
      states.push_back(s);
    std::sort(states.begin(), states.end());
    return states;
  }

  // Whether the thread of a start() that raised was made all the same (the
  // start was cut in its wait for the new thread). `threading.enumerate()`
  // lists a thread from before it is made until it has ended, and drops it
  // again when making it failed; one cut before it was made (Ctrl-C in
  // start()'s own steps) stays listed, but the interpreter made no thread
  // state for it: the state of a new thread is made before the thread
  // runs, by the start() that makes it. So a thread that is not listed, or
  // whose start() left no thread state that was not there `before`, was
  // never made. When that cannot be told (another thread made one
  // meanwhile, or the list cannot be read), it counts as made, and the
  // join waits at most kLongestBegin for its target to begin. (Should a
  // made thread's state take the address of one freed during the start,
  // the thread counts as not made: its target, if it begins, returns at
  // once.)
  static bool thread_was_made(const py::object& t, const ThreadStates& before) {
    try {
      const py::object listed = qv::import_attr("threading", "enumerate")();
      const int in = PySequence_Contains(listed.ptr(), t.ptr());
      if (in < 0) throw py::error_already_set();
      if (in == 0) return false;
    } catch (const py::error_already_set&) {
      return true;
    }
    const ThreadStates after = thread_states();
    return !std::includes(before.begin(), before.end(), after.begin(), after.end());
  }

  py::object self() { return py::cast(this, py::return_value_policy::reference); }

  // Start a `threading` thread (not a daemon) running `work` on this
  // object. A start() that raises after the thread was made (Ctrl-C in its
  // wait) leaves the thread in the list, joined like any other.
  template <class Work>
  void start_thread(const char* name, Work work, qv::Attr* slot) {
    auto run = std::make_shared<std::atomic<Run>>(Run::waiting);
    py::cpp_function target([self = self(), work, run]() {
      if (!advance(*run, Run::waiting, Run::entered)) return;  // abandoned by a join
      Holvane& h = qv::self_as<Holvane>(self);
      const void* outer = tl_link_owner;
      tl_link_owner = &h;
      std::exception_ptr failure;
      try {
        work(h);
      } catch (...) {
        failure = qv::caught_or_park();
      }
      tl_link_owner = outer;
      advance(*run, Run::entered, Run::ended);  // the target's last step
      if (failure) std::rethrow_exception(std::move(failure));
    }, py::name(name));
    py::object t = qv::import_attr("threading", "Thread")(py::arg("target") = target);
    slot->set(t);
    forget_finished_threads();
    auto record = std::make_shared<LinkThread>();
    record->thread = t;
    record->run = run;
    threads_.push_back(record);
    const ThreadStates before = thread_states();
    std::exception_ptr failure;
    try {
      t.attr("start")();
    } catch (...) {
      failure = qv::caught_or_park();
    }
    if (failure && !thread_was_made(t, before)) advance(*run, Run::waiting, Run::abandoned);
    started(*record, failure ? Start::raised : Start::returned);
    if (failure) std::rethrow_exception(std::move(failure));
  }

  // Sleep the reconnect interval; false when the link was closed or replaced
  // meanwhile. GIL held; released while waiting.
  // A pause longer than kLongestPause (an infinite one included) lasts
  // kLongestPause: the wait converts to a 64-bit count of nanoseconds.
  static constexpr double kLongestPause = 1e9;  // about 31 years
  bool pause(uint64_t epoch) {
    // std::max first: a NaN interval becomes no pause at all.
    const double seconds = std::min(std::max(0.0, reconnect_s_.load()), kLongestPause);
    return qv::without_gil([&] {
      qv::WaitPoint& w = link_threads();
      std::unique_lock<std::mutex> lock(w.m);
      w.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !current(epoch); });
      return current(epoch);
    });
  }

  // ---- connection attempts ----

  struct Address {
    std::string host;
    int port;
  };

  Address read_address() {
    Address a;
    const py::object h = host.get(), p = port.get();
    if (PyUnicode_Check(h.ptr())) {
      a.host = std::string(qv::utf8_view(h));
    } else if (PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr())) {
      a.host = py::bytes(h).cast<std::string>();
    } else {
      throw py::type_error("str, bytes or bytearray expected, not " + qv::type_name(h));
    }
    PyObject* index = PyNumber_Index(p.ptr());
    if (!index) throw py::error_already_set();
    const long value = PyLong_AsLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (value < 0 || value > 65535) {
      PyErr_SetString(PyExc_OverflowError, "connect_ex(): port must be 0-65535.");
      throw py::error_already_set();
    }
    a.port = static_cast<int>(value);
    return a;
  }

  // Resolve an IPv4 address; throws socket.gaierror like the interpreter.
  static sockaddr_in resolve(const Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(a.port));
    if (a.host.empty()) return sa;  // INADDR_ANY, as the interpreter's sockets take ""
    if (inet_pton(AF_INET, a.host.c_str(), &sa.sin_addr) == 1) return sa;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = qv::without_gil([&] { return getaddrinfo(a.host.c_str(), nullptr, &hints, &res); });
    if (rc != 0) {
      if (rc == EAI_SYSTEM) raise_object(os_error_errno(errno));
      raise_object(socket_attr("gaierror")(rc, gai_strerror(rc)));
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return sa;
  }

  enum class Outcome { up, failed, abandoned };

  // Open a new connection and wait until it is established: `out` is the
  // connection, `sock` the `socket` object made for it. GIL held.
  Outcome establish(uint64_t epoch, std::shared_ptr<Conn>& out, py::object& sock) {
    const Address address = read_address();
    auto conn = new_conn();
    if (auto old = current_conn()) old->close();
    sock = py::cast(LinkSocket{conn, alive_s_.load()});
    socket.set(sock);
    const sockaddr_in sa = resolve(address);
    const double limit = reconnect_s_.load();
    const Outcome outcome = qv::without_gil([&] {
      Conn::Use use(*conn);
      if (!use) return Outcome::abandoned;
      const int rc = ::connect(use.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return Outcome::failed;
      const auto start = Clock::now();
      for (;;) {
        if (!current(epoch) || conn->ended()) return Outcome::abandoned;
        const double left = limit - seconds_since(start);
        if (left <= 0) return Outcome::failed;
        pollfd p{use.fd(), POLLOUT, 0};
        const int n = ::poll(&p, 1, wait_ms(left));
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return Outcome::failed;
          conn->opened();
          return Outcome::up;
        }
      }
    });
    if (outcome == Outcome::up) out = conn;
    return outcome;
  }

  // One connection attempt. On success the receive thread runs and
  // on_connected has been called; returns the error of a failed attempt, or
  // nothing when it succeeded or was abandoned. Whatever escapes the attempt
  // (SystemExit from on_connected included) fails it. GIL held.
  py::object attempt(uint64_t epoch) {
    std::shared_ptr<Conn> conn;
    py::object sock;
    return qv::guarded_any(
        [&]() -> py::object {
          if (!current(epoch)) return py::object();
          const Outcome outcome = establish(epoch, conn, sock);
          if (outcome == Outcome::failed) return exception_of(PyExc_OSError, "connect time out");
          // Closed or replaced while the connection completed: nothing to report.
          if (outcome == Outcome::abandoned || !current(epoch)) {
            if (conn) conn->close();
            return py::object();
          }
          connected = true;
          start_thread("_receive_loop",
                       [conn, sock, epoch](Holvane& h) { h.run_receive(conn, sock, epoch); },
                       &receive_thread);
          alive = true;
          if (!current(epoch)) return py::object();  // closed while the thread started
          callback(on_connected, recv_connected_text());
          return py::object();
        },
        [&](const qv::Caught& caught) -> py::object {
          // A failure after the link came up ends that link first, so its
          // receive thread never shares the socket with the next attempt.
          if (conn && !conn->claim_end()) return py::object();  // its reader already handles it
          if (conn) conn->close();
          return caught.error;
        });
  }

  // The failure path and the attempts after it, as a loop on this thread.
  void recover(uint64_t epoch, py::object error) {
    while (error) {
      if (!current(epoch)) return;
      announce_failure(error);
      if (!pause(epoch)) return;
      error = attempt(epoch);
    }
  }

  // on_error, connected false, on_disonnected. What a raising callback
  // throws here (SystemExit too) is dropped: the thread goes on with its
  // pause and retry.
  void announce_failure(const py::object& error) {
    auto quietly = [&](auto&& step) { qv::guarded_any(step, [](const qv::Caught&) {}); };
    quietly([&] { callback(on_error, error); });
    connected = false;
    quietly([&] { callback(on_disonnected, disonnected_text()); });
  }

  void run_connect(uint64_t epoch) { recover(epoch, attempt(epoch)); }

  // The receive loop of `conn`, whose `socket` object is `sock`: every
  // frame goes to the native handler with it, the connection it came on.
  void run_receive(std::shared_ptr<Conn> conn, const py::object& sock, uint64_t epoch) {
    py::object error = receive(conn, sock, epoch);
    if (!error) return;
    conn->close();
    recover(epoch, std::move(error));
  }

  // ---- the receive loop ----

  enum class Wake { frames, heartbeat_due, expired, peer_closed, read_error, malformed, stop };

  // Read and wait until there are frames to dispatch or a heartbeat step to
  // take. Without GIL.
  Wake wait_for_work(Conn& conn, int fd, uint64_t epoch, FrameBuffer& buf,
                     std::vector<std::pair<size_t, size_t>>& frames, Clock::time_point& tick,
                     int& read_errno) {
    // A child forked in a callback on this thread reads nothing of the
    // parent's stream: the thread stops there, silently.
    if (conn.forked()) return Wake::stop;
    for (;;) {
      if (!current(epoch) || conn.ended()) return Wake::stop;
      // Once the frames before a broken one are dispatched, the link fails.
      if (buf.broken()) return Wake::malformed;
      auto [dst, room] = buf.space();
      const ssize_t n = ::recv(fd, dst, room, MSG_DONTWAIT);
      if (n > 0) {
        alive = true;
        tick = Clock::now();
        buf.grow(static_cast<size_t>(n));
        buf.cut(frames);
        if (!frames.empty()) return Wake::frames;
        continue;
      }
      if (n == 0) return Wake::peer_closed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        read_errno = errno;
        return Wake::read_error;
      }
      // Heartbeat test, after every read that found nothing.
      const double alive_s = alive_s_.load(), window = alive_s - reconnect_s_.load();
      const double interval = seconds_since(tick);
      if (interval > alive_s) return Wake::expired;
      if (window < interval && interval < alive_s && alive) return Wake::heartbeat_due;
      const double next = (alive && interval <= window) ? window - interval : alive_s - interval;
      pollfd p[2] = {{fd, POLLIN, 0}, {conn.wake_fd(), POLLIN, 0}};
      ::poll(p, 2, std::max(1, wait_ms(next)));
    }
  }

  using Frames = std::vector<std::pair<size_t, size_t>>;

  // Guards every object's native_, held for a copy or a swap only: one for
  // every object, as a fork holds every wait point's mutex, so a forked
  // child (its collector visiting the owner, say) never finds it left
  // locked by a receive thread of the parent.
  static qv::WaitPoint& native_handlers() {
    static qv::WaitPoint* const point = new qv::WaitPoint();  // never freed: fork handlers use it
    return *point;
  }

  // The owner's native frame handler, if one is installed.
  std::shared_ptr<const NativeHandler> native_handler() {
    std::lock_guard<std::mutex> lock(native_handlers().m);
    return native_;
  }

  // Install the fast path when `handler` (the value of on_message) is a bound
  // method standing for its owner's native handler; remove it otherwise.
  // GIL held.
  void install_native(const py::object& handler, const py::object& heads) {
    std::shared_ptr<const NativeHandler> h = native_handler_of(handler, heads);
    std::shared_ptr<const NativeHandler> old;
    std::lock_guard<std::mutex> lock(native_handlers().m);
    old.swap(native_);
    native_ = std::move(h);
  }

  static std::shared_ptr<const NativeHandler> native_handler_of(const py::object& handler,
                                                                const py::object& heads) {
    if (!handler || !PyMethod_Check(handler.ptr())) return nullptr;
    PyObject* owner = PyMethod_GET_SELF(handler.ptr());
    PyObject* func = PyMethod_GET_FUNCTION(handler.ptr());
    if (PyFunction_Check(func)) return nullptr;  // written in Python: the ordinary path
    const py::object cls = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(Py_TYPE(owner)));
    const py::object capsule = py::getattr(cls, qv::kFrameHandlerAttr, py::none());
    if (!PyCapsule_IsValid(capsule.ptr(), qv::kFrameHandlerCapsule)) return nullptr;
    const auto* table = static_cast<const qv::FrameHandler*>(
        PyCapsule_GetPointer(capsule.ptr(), qv::kFrameHandlerCapsule));
    if (!table || table->version != qv::kFrameHandlerVersion) return nullptr;
    const py::object name = py::getattr(py::handle(func), "__name__", py::none());
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), table->method) != 0)
      return nullptr;
    void* context = table->context(owner);
    if (!context) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    auto* h = new NativeHandler{table, context, py::reinterpret_borrow<py::object>(owner)};
    auto shared = share(h);
    // The accepted heads as they are now; an accepthead whose membership
    // test fails keeps the ordinary path, which reports that at each frame.
    const bool read = qv::guarded(
        [&] {
          for (int b = 0; b < 256; ++b) h->accepts[b] = !heads.is_none() && accepts_head(heads, static_cast<char>(b));
          return true;
        },
        [](const qv::Caught&) { return false; });
    return read ? shared : nullptr;
  }

  enum class Native { all_done, needs_gil, ended };

  // Frames from `next` on to the native handler, without the GIL, up to a
  // heartbeat frame (its callback needs the GIL) or a frame whose handling
  // raised (`raised`, for the caller to handle with the GIL).
  Native dispatch_native(const NativeHandler& h, FrameBuffer& buf, const Frames& frames,
                         size_t& next, const Conn& conn, PyObject* sock, uint64_t epoch,
                         PyObject*& raised) {
    for (; next < frames.size(); ++next) {
      if (!current(epoch) || conn.ended()) return Native::ended;
      const auto [offset, size] = frames[next];
      const char* frame = buf.at(offset);
      const auto head = static_cast<unsigned char>(frame[0]);
      if (head == kHeadAlive) return Native::needs_gil;
      if (h.accepts[head]) raised = h.table->on_frame(h.context, frame, size, sock);
      buf.consumed_to(offset + size);
      if (raised) {
        ++next;
        return Native::needs_gil;
      }
    }
    return Native::all_done;
  }

  // What the handling of a frame raised: an Exception goes to on_error as a
  // raising callback's would; anything else ends the link.
  void frame_raised(const py::object& exc) {
    if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) raise_object(exc);
    to_on_error(qv::Caught{exc});
  }

  // Hand the cut frames from `next` on to the owner; false when the link
  // ended meanwhile. GIL held.
  bool dispatch(FrameBuffer& buf, const Frames& frames, size_t next, const Conn& conn,
                PyObject* sock, uint64_t epoch) {
    const auto native = native_handler();  // as it is at the batch's start
    for (; next < frames.size(); ++next) {
      if (!current(epoch) || conn.ended()) return false;
      const auto [offset, size] = frames[next];
      const char* frame = buf.at(offset);
      const auto head = static_cast<unsigned char>(frame[0]);
      if (head == kHeadAlive) {
        callback(on_alive, recv_alive_text());
      } else if (native) {
        if (native->accepts[head]) {
          PyObject* raised =
              qv::without_gil([&] { return native->table->on_frame(native->context, frame, size, sock); });
          if (raised) frame_raised(py::reinterpret_steal<py::object>(raised));
        }
      } else if (accepts(frame[0])) {
        py::object handler = on_message.get();
        if (qv::is_set(handler)) {
          PyObject* b = PyBytes_FromStringAndSize(frame, static_cast<Py_ssize_t>(size));
          if (!b) throw py::error_already_set();
          qv::call_guarded(std::move(handler), qv::Unset::if_none, [this](const qv::Caught& c) { to_on_error(c); },
                           py::reinterpret_steal<py::object>(b));
        }
      }
      buf.consumed_to(offset + size);
    }
    return true;
  }

  // `head` as a one-byte bytes object is a member of `heads`.
  static bool accepts_head(const py::object& heads, char head) {
    PyObject* b = PyBytes_FromStringAndSize(&head, 1);
    if (!b) throw py::error_already_set();
    const int r = PySequence_Contains(heads.ptr(), b);
    Py_DECREF(b);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // The guard's handler: the exception to on_error, when that is set; what
  // on_error raises goes on.
  void to_on_error(const qv::Caught& caught) {
    py::object handler = on_error.get();
    if (qv::is_set(handler)) qv::call_if_set(std::move(handler), caught.error);
  }

  bool accepts(char head) {
    const py::object heads = accepthead.get();
    return !heads.is_none() && accepts_head(heads, head);
  }

  // Send the heartbeat frame, if there is one. GIL held.
  void send_heartbeat(Conn& conn) {
    const py::object hb = handshakebuffer.get();
    if (hb.is_none()) return;
    Py_buffer view;
    if (PyObject_GetBuffer(hb.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error("a bytes-like object is required, not '" + qv::type_name(hb) + "'");
    }
    std::string frame(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    const double stall = alive_s_.load();
    const int err = qv::without_gil([&] { return conn.send_all(frame.data(), frame.size(), stall); });
    if (err) raise_object(write_error(conn.write_failure() ? conn.write_failure() : err));
  }

  // The error that ended the link, or nothing when it was ended on purpose.
  py::object link_error(Conn& conn, Wake wake, int read_errno, const FrameBuffer& buf) {
    if (const int w = conn.write_failure()) return write_error(w);
    switch (wake) {
      case Wake::peer_closed:
        return exception_of(PyExc_ConnectionError, "connection closed by peer");
      case Wake::read_error:
        return os_error_errno(read_errno);
      case Wake::malformed:
        return exception_of(PyExc_ConnectionError, malformed_text(*buf.broken()).c_str());
      case Wake::expired:
        return exception_of(PyExc_OSError, "expired heartbeat'");
      default:
        return py::object();
    }
  }

  // The receive loop of one link; returns the error that ended it, or
  // nothing when the link was ended on purpose. GIL held.
  py::object receive(const std::shared_ptr<Conn>& conn, const py::object& sock, uint64_t epoch) {
    Conn::Use use(*conn);
    if (!use) return py::object();
    FrameBuffer buf;
    Frames frames;
    Clock::time_point tick = Clock::now();
    // Whatever escapes (SystemExit from a callback included) ends the link
    // through the failure path.
    py::object error = qv::guarded_any(
        [&]() -> py::object {
          for (;;) {
            int read_errno = 0;
            size_t next = 0;
            PyObject* raised = nullptr;
            Native native = Native::all_done;
            // With a native handler, batches go to it without the GIL.
            const Wake wake = qv::without_gil([&] {
              for (;;) {
                frames.clear();
                next = 0;
                const Wake w = wait_for_work(*conn, use.fd(), epoch, buf, frames, tick, read_errno);
                if (w != Wake::frames) return w;
                const auto handler = native_handler();
                if (!handler) return w;
                native = dispatch_native(*handler, buf, frames, next, *conn, sock.ptr(), epoch, raised);
                if (native != Native::all_done) return w;
              }
            });
            switch (wake) {
              case Wake::frames:
                if (native == Native::ended) return py::object();
                if (raised) frame_raised(py::reinterpret_steal<py::object>(raised));
                if (!dispatch(buf, frames, next, *conn, sock.ptr(), epoch)) return py::object();
                break;
              case Wake::heartbeat_due:
                alive = false;
                send_heartbeat(*conn);
                break;
              case Wake::stop:
                return py::object();
              default:
                return link_error(*conn, wake, read_errno, buf);
            }
          }
        },
        [](const qv::Caught& caught) { return caught.error; });
    // Only the thread that claims the link's end reports it.
    if (!error || !conn->claim_end()) return py::object();
    return error;
  }

  std::atomic<double> alive_s_{30}, reconnect_s_{5};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> joining_{false};
  std::vector<std::shared_ptr<LinkThread>> threads_;  // threads started by this object (GIL)
  std::shared_ptr<const NativeHandler> native_;  // under native_handlers().m

  friend void define_holvane(py::module_&);
};

// The socket as the link's owner sees it (`Holvane.socket`): its methods
// are native methods like every other of the package.
LinkSocket& link_socket(const qv::Self& self) { return qv::self_as<LinkSocket>(self); }

void define_link_socket(py::module_& m) {
  qv::Class<LinkSocket> cls(m, "_LinkSocket",
                            "The socket of one connection attempt of a Holvane.");
  qv::def_method<1>(
      cls, "sendall", {"data"},
      [](const qv::Self& self, py::handle data) { link_socket(self).sendall(data); },
      "Write the whole frame, or raise; frames from different threads never interleave.");
  qv::def_method<0>(
      cls, "fileno", {}, [](const qv::Self& self) { return link_socket(self).conn->fileno(); });
  // An owner that closes the socket fails the link: the receive thread
  // reports it (a closed descriptor) and the link reconnects.
  qv::def_method<0>(
      cls, "close", {}, [](const qv::Self& self) { link_socket(self).conn->fail_write(EBADF); });
  qv::def_method<0>(cls, "__repr__", {}, [](const qv::Self& self) {
    return "<quvo.core.holvane socket fd=" +
           std::to_string(link_socket(self).conn->fileno()) + ">";
  });
}

// A flag kept as an atomic bool; any value is taken by its truth, as a
// flag tested with `if` would be.
template <class Member>
void atomic_bool_property(qv::Class<Holvane>& cls, const char* name, Member member) {
  qv::def_property<Holvane>(
      cls, name, [member](const Holvane& h) { return (h.*member).load(); },
      [member](Holvane& h, py::handle v) { (h.*member).store(qv::truthy(v)); });
}

// One list shared by every object made without accepthead.
py::object default_accepthead() {
  static qv::LazyObject heads([] { return py::object(py::list()); });
  return heads.get();
}

py::object new_event() { return qv::import_attr("threading", "Event")(); }

const qv::Attrs<Holvane> kHolvaneAttrs = {
    {"host", &Holvane::host, qv::required(),
     "Server address (host name or dotted IPv4); read at each connection attempt."},
    {"port", &Holvane::port, qv::required(), "Server port; read at each connection attempt."},
    {"handshakebuffer", &Holvane::handshakebuffer, qv::param(qv::none),
     "The heartbeat frame, sent unchanged when the server has been silent; None sends nothing."},
    {"accepthead", &Holvane::accepthead, qv::param(qv::made_by(&default_accepthead)),
     "One-byte heads of the frames passed to on_message.", &Holvane::set_accepthead},
    {"alive_interval", &Holvane::alive_interval, qv::param(qv::integer(30)),
     "Seconds of silence after which the link is declared dead.", &Holvane::set_alive_interval},
    {"reconnect_interval", &Holvane::reconnect_interval, qv::param(qv::integer(5)),
     "Seconds: connection time-out, pause before a retry, width of the heartbeat window.",
     &Holvane::set_reconnect_interval},
    {"on_connected", &Holvane::on_connected, qv::param(qv::none),
     "Called with \"recv connected\" after each successful attempt."},
    {"on_disonnected", &Holvane::on_disonnected, qv::param(qv::none),
     "Called with \"disonnected\" after each reported failure."},
    {"on_alive", &Holvane::on_alive, qv::param(qv::none),
     "Called with \"recv alive\" for each heartbeat frame."},
    {"on_message", &Holvane::on_message, qv::param(qv::none),
     "Called with each accepted frame as bytes.", &Holvane::set_on_message},
    {"on_error", &Holvane::on_error, qv::param(qv::none),
     "Called with the exception of each link failure and each raising callback."},
    {"socket", &Holvane::socket, qv::fixed(qv::none), "The socket of the current attempt."},
    {"thread", &Holvane::thread, qv::fixed(qv::none), "The connect thread of the last connect()."},
    {"receive_thread", &Holvane::receive_thread, qv::fixed(qv::none),
     "The receive thread of the last successful attempt."},
    {"stop_event", &Holvane::stop_event, qv::fixed(qv::made_by(&new_event)), "Set by close()."},
};

void define_holvane(py::module_& m) {
  auto cls = qv::attr_class<Holvane>(
      m, "Holvane", kHolvaneAttrs,
      "The client end of one TCP link: connect and receive threads, heartbeat and reconnection.");
  atomic_bool_property(cls, "alive", &Holvane::alive);
  atomic_bool_property(cls, "connected", &Holvane::connected);
  atomic_bool_property(cls, "enabled", &Holvane::enabled);
  auto of = [](const qv::Self& self) -> Holvane& { return qv::self_as<Holvane>(self); };
  qv::def_method<0>(cls, "connect", {}, [of](const qv::Self& self) { of(self).connect(); },
                    "Start a connect thread; an open or opening link is ended first.");
  qv::def_method<0>(cls, "close", {}, [of](const qv::Self& self) { of(self).close(); },
                    "End the link and wait for its threads.");
  qv::def_method<0>(cls, "_connect", {}, [of](const qv::Self& self) { of(self).connect_here(); });
  qv::def_method<0>(cls, "_receive_loop", {},
                    [of](const qv::Self& self) { of(self).receive_here(); });
  qv::def_method<1>(cls, "_excetion_for_error", {"exception"},
                    [of](const qv::Self& self, py::object e) {
                      of(self).failure_here(std::move(e));
                    });
  qv::def_method_varargs(cls, "_callback", "callback",
                         [of](const qv::Self& self, py::object cb, const py::args& args) {
                           of(self).callback_args(std::move(cb), args);
                         });
}

// At the interpreter's exit (atexit, after the non-daemon threads are
// joined): wait for the kept connections, until their servers have closed
// them, at most kKeepLimit. Ctrl-C ends the wait, quietly.
void wait_for_kept_connections_at_exit(py::module_& m) {
  const char* name = "_wait_for_kept_connections";
  const py::object wait = qv::native_function(
      m, name, qv::signature_of(m, name, {}, {}, false),
      qv::detail::body_of<false>([]() {
        try {
          Keeper::get().wait_until_none_kept();
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        }
      }));
  qv::import_attr("atexit", "register")(wait);
}

}  // namespace

PYBIND11_MODULE(holvane, m) {
  qv::guard_object_base();
  m.doc() = "Holvane, the TCP client of the quote and trading channels.";
  for (const char* name : {"time", "socket", "select", "threading"})
    m.attr(name) = qv::import_module(name);
  for (const char* name : {"Any", "Callable", "Optional"})
    m.attr(name) = qv::import_attr("typing", name);
  qv::import_public_names(m, "quvo.core.wendrix");
  define_link_socket(m);
  define_holvane(m);
  wait_for_kept_connections_at_exit(m);
}

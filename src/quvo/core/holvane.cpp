// quvo.core.holvane: Holvane, the client end of one TCP link to a broker
// server, with its connect and receive threads, heartbeat and reconnection.
//
// Threads. connect() starts a `threading` thread whose target is native: it
// makes a connection attempt and, on success, starts the link's receive
// thread (another `threading` thread) and calls on_connected. The thread that
// meets a failure reports it, pauses and makes the next attempt itself, in a
// loop, until an attempt succeeds or the object is closed or reconnected.
// Native loops run with the GIL released; the GIL is taken only to call the
// owner's callbacks and to touch Python attributes.
//
// One link, one reader. Each connection is a `Conn` (the descriptor, its
// write lock and the count of threads using it). A link is ended exactly
// once: the first thread to claim its end (a failing receive thread, a
// failing connect thread, connect() or close()) owns what follows, and every
// other thread of that link ends silently. An epoch counter, raised by
// connect() and close(), ends the retry loops of earlier links.
//
// Descriptors. A Conn's descriptor is shut down when the link ends, which
// wakes every thread waiting on it, and closed only when no thread uses it,
// so no thread ever reads or writes a descriptor number reused elsewhere.
//
// Writes. socket.sendall(frame) writes one whole frame under the link's
// write lock and returns when every byte is out; a write that fails (or
// stalls longer than alive_interval) ends the link, and the receive thread
// reports that failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLength = 50;
constexpr size_t kEndLength = 1;
constexpr size_t kMinFrame = kHeaderLength + kEndLength;
constexpr unsigned char kHeadAlive = 0x13;
constexpr int kWaitSliceMs = 100;       // longest single wait of a native loop
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kMaxRead = 64 * 1024;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int wait_ms(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<int>(std::min<double>(kWaitSliceMs, std::ceil(seconds * 1000.0)));
}

// ---- Python exception objects (GIL held) ----

py::object os_error_errno(int err) {
  // OSError(errno, text) becomes the matching subclass (ConnectionResetError...).
  PyObject* e = PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err));
  if (!e) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(e);
}

py::object exception_of(PyObject* type, const char* text) {
  PyObject* e = PyObject_CallFunction(type, "s", text);
  if (!e) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(e);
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

// callable(arg) by vectorcall: no argument tuple is built, and the slot
// before the argument lets a bound method prepend its instance in place.
PyObject* call_one(PyObject* callable, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallOneArg(callable, arg);
#else
  PyObject* args[2] = {nullptr, arg};
  return _PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#endif
}

// A callback attribute that is set: not None and true.
bool is_set(py::handle cb) {
  return cb && !cb.is_none() && qv::truthy(cb);
}

// The fixed texts passed to callbacks, made once.
qv::LazyObject recv_alive_text([] { return py::object(py::str("recv alive")); });
qv::LazyObject recv_connected_text([] { return py::object(py::str("recv connected")); });
qv::LazyObject disonnected_text([] { return py::object(py::str("disonnected")); });

[[noreturn]] void raise_object(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// ---- one connection ----

class Conn {
 public:
  Conn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) raise_object(os_error_errno(errno));  // constructed with the GIL held
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A thread that uses the descriptor holds a Use for as long as it does.
  class Use {
   public:
    explicit Use(Conn& c) : c_(c), ok_(c.enter()) {}
    ~Use() {
      if (ok_) c_.leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }
    int fd() const { return c_.fd_; }

   private:
    Conn& c_;
    bool ok_;
  };

  // The first caller wins the right to end the link and handle what follows.
  bool claim_end() { return !ended_.exchange(true); }
  bool ended() const { return ended_.load(); }

  // End the link: shut it down now (waking every waiter), close the
  // descriptor once no thread uses it.
  void close() {
    ended_ = true;
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // A failed write ends the link; the receive thread reports `err`.
  void fail_write(int err) {
    int none = 0;
    write_error_.compare_exchange_strong(none, err);
    std::lock_guard<std::mutex> lock(m_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  int write_failure() const { return write_error_.load(); }

  int fileno() {
    std::lock_guard<std::mutex> lock(m_);
    return closed_ ? -1 : fd_;
  }

  // Write all of `data` under the write lock; 0 or the errno of the failure
  // (ETIMEDOUT when no byte could be written for `stall_seconds`). Without GIL.
  int send_all(const char* data, size_t size, double stall_seconds) {
    Use use(*this);
    if (!use) return EBADF;
    std::lock_guard<std::mutex> lock(write_m_);
    size_t sent = 0;
    auto last_progress = Clock::now();
    while (sent < size) {
      const ssize_t n = ::send(use.fd(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        last_progress = Clock::now();
        continue;
      }
      const int err = errno;
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        const double left = stall_seconds - seconds_since(last_progress);
        if (left <= 0) return failed_write(ETIMEDOUT);
        pollfd p{use.fd(), POLLOUT, 0};
        ::poll(&p, 1, std::max(1, wait_ms(left)));
        continue;
      }
      return failed_write(n < 0 ? err : EPIPE);
    }
    return 0;
  }

 private:
  int failed_write(int err) {
    if (!ended()) fail_write(err);
    return err;
  }
  bool enter() {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || fd_ < 0) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(m_);
    if (--users_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::mutex m_;
  int fd_ = -1;
  int users_ = 0;
  bool closed_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<int> write_error_{0};
  std::mutex write_m_;
};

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

// Bytes read and not yet cut into frames. Frames are cut in place and handed
// out as (offset, size) pairs; the unread tail moves to the front only when
// the free space runs short, so a frame is copied once, into its bytes object.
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
  // Cut every whole frame after the ones already cut.
  void cut(std::vector<std::pair<size_t, size_t>>& frames) {
    size_t pos = cut_;
    while (end_ - pos >= kMinFrame) {
      const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos);
      const size_t body = (static_cast<size_t>(p[kHeaderLength - 2]) << 8) | p[kHeaderLength - 1];
      const size_t size = kHeaderLength + body + kEndLength;
      if (end_ - pos < size) break;
      frames.emplace_back(pos, size);
      pos += size;
    }
    cut_ = pos;
  }
  const char* at(size_t offset) const { return data_.data() + offset; }
  // The frame ending at `offset` has been dispatched.
  void consumed_to(size_t offset) { begin_ = offset; }

 private:
  std::vector<char> data_;
  size_t begin_ = 0, cut_ = 0, end_ = 0;
};

// ---- Holvane ----

thread_local const void* tl_link_owner = nullptr;  // the Holvane whose thread this is

class Holvane {
 public:
  // Python attributes (GIL).
  py::object host, port, handshakebuffer, accepthead;
  py::object on_connected, on_disonnected, on_alive, on_message, on_error;
  py::object socket = py::none(), thread = py::none(), receive_thread = py::none();
  py::object stop_event;

  Holvane(py::object host_, py::object port_, py::object handshake, py::object heads,
          py::object alive_iv, py::object reconnect_iv, py::object connected_cb,
          py::object disconnected_cb, py::object alive_cb, py::object message_cb,
          py::object error_cb)
      : host(std::move(host_)), port(std::move(port_)), handshakebuffer(std::move(handshake)),
        accepthead(std::move(heads)), on_connected(std::move(connected_cb)),
        on_disonnected(std::move(disconnected_cb)), on_alive(std::move(alive_cb)),
        on_message(std::move(message_cb)), on_error(std::move(error_cb)) {
    set_alive_interval(std::move(alive_iv));
    set_reconnect_interval(std::move(reconnect_iv));
    stop_event = qv::import_attr("threading", "Event")();
  }

  // ---- interval attributes ----
  py::object alive_interval() const { return alive_interval_obj_; }
  py::object reconnect_interval() const { return reconnect_interval_obj_; }
  void set_alive_interval(py::object v) { alive_s_ = seconds_of(v, "alive_interval"); alive_interval_obj_ = std::move(v); }
  void set_reconnect_interval(py::object v) {
    reconnect_s_ = seconds_of(v, "reconnect_interval");
    reconnect_interval_obj_ = std::move(v);
  }

  std::atomic<bool> alive{true}, connected{false}, enabled{true};

  // ---- public operations (GIL held) ----

  // A link that is open or opening is ended, and its threads joined, before
  // the new connect thread starts: a connection has one reader.
  void connect() {
    const uint64_t epoch = end_current_link();
    join_link_threads();
    start_thread("_connect", [epoch](Holvane& h) { h.run_connect(epoch); }, &thread);
  }

  // Disable reconnection, end the link, set the stop event, join the link's
  // threads (but the one this runs on).
  void close() {
    enabled = false;
    end_current_link();
    stop_event.attr("set")();
    join_link_threads();
  }

  // The Python-visible steps, run on the calling thread.
  void connect_here() { run_connect(epoch_.load()); }
  void receive_here() {
    if (auto conn = current_conn()) run_receive(conn, epoch_.load());
  }
  void failure_here(py::object error) { recover(epoch_.load(), std::move(error)); }

  // The guarded call: what the callback raises goes to on_error; what
  // on_error raises leaves this call.
  void callback(py::handle cb, py::handle arg) {
    if (is_set(cb)) call_guarded(cb, arg);
  }
  // The guarded call of a callback known to be set.
  void call_guarded(py::handle cb, py::handle arg) {
    qv::guarded(
        [&] {
          PyObject* r = call_one(cb.ptr(), arg.ptr());
          if (!r) throw py::error_already_set();
          Py_DECREF(r);
        },
        [&](const qv::Caught& caught) {
          py::object handler = on_error;
          if (is_set(handler)) handler(caught.error);
        });
  }
  void callback_args(py::handle cb, py::args args) {
    if (!is_set(cb)) return;
    qv::guarded([&] { cb(*args); },
                [&](const qv::Caught& caught) {
                  py::object handler = on_error;
                  if (is_set(handler)) handler(caught.error);
                });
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

  // Raise the epoch (ending earlier retry loops and pauses) and end the
  // current connection. Returns the new epoch. GIL held.
  uint64_t end_current_link() {
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(pause_m_);
      epoch = ++epoch_;
    }
    pause_cv_.notify_all();
    if (auto conn = current_conn()) conn->close();
    connected = false;
    return epoch;
  }

  std::shared_ptr<Conn> current_conn() {
    if (socket.is_none() || !py::isinstance<LinkSocket>(socket)) return nullptr;
    return socket.cast<LinkSocket&>().conn;
  }

  // Wait for every thread of earlier links to end. A link thread that closes
  // or reconnects its own object joins the others only when no other thread
  // is already joining, so two link threads never wait for each other.
  void join_link_threads() {
    const bool on_link_thread = tl_link_owner == this;
    if (on_link_thread && joining_.exchange(true)) return;
    py::object me = qv::import_attr("threading", "current_thread")();
    std::vector<py::object> threads = threads_;
    for (auto& t : threads)
      if (!t.is(me)) t.attr("join")();  // join() releases the GIL while it waits
    forget_finished_threads();
    if (on_link_thread) joining_ = false;
  }

  // Drop the threads that have ended, so a link that reconnects for days
  // does not keep every thread it ever started.
  void forget_finished_threads() {
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [](const py::object& t) { return !t.attr("is_alive")().cast<bool>(); }),
                   threads_.end());
  }

  // Start a `threading` thread (not a daemon) running `work` on this object.
  py::object self() { return py::cast(this, py::return_value_policy::reference); }

  template <class Work>
  void start_thread(const char* name, Work work, py::object* slot) {
    py::cpp_function target([self = self(), work]() {
      Holvane& h = self.cast<Holvane&>();
      const void* outer = tl_link_owner;
      tl_link_owner = &h;
      try {
        work(h);
      } catch (...) {
        tl_link_owner = outer;
        throw;
      }
      tl_link_owner = outer;
    }, py::name(name));
    py::object t = qv::import_attr("threading", "Thread")(py::arg("target") = target);
    *slot = t;
    forget_finished_threads();
    threads_.push_back(t);
    t.attr("start")();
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
      std::unique_lock<std::mutex> lock(pause_m_);
      pause_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                         [&] { return !current(epoch); });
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
    py::object h = host, p = port;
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
      PyObject* e = PyObject_CallFunction(socket_attr("gaierror").ptr(), "is", rc, gai_strerror(rc));
      if (!e) throw py::error_already_set();
      raise_object(py::reinterpret_steal<py::object>(e));
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return sa;
  }

  enum class Outcome { up, failed, abandoned };

  // Open a new connection and wait until it is established. GIL held.
  Outcome establish(uint64_t epoch, std::shared_ptr<Conn>& out) {
    const Address address = read_address();
    auto conn = std::make_shared<Conn>();
    if (auto old = current_conn()) old->close();
    socket = py::cast(LinkSocket{conn, alive_s_.load()});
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
          return err == 0 ? Outcome::up : Outcome::failed;
        }
      }
    });
    if (outcome == Outcome::up) out = conn;
    return outcome;
  }

  // One connection attempt. On success the receive thread runs and
  // on_connected has been called; returns the error of a failed attempt, or
  // nothing when it succeeded or was abandoned. GIL held.
  py::object attempt(uint64_t epoch) {
    std::shared_ptr<Conn> conn;
    return qv::guarded(
        [&]() -> py::object {
          if (!current(epoch)) return py::object();
          const Outcome outcome = establish(epoch, conn);
          if (outcome == Outcome::failed) return exception_of(PyExc_OSError, "connect time out");
          // Closed or replaced while the connection completed: nothing to report.
          if (outcome == Outcome::abandoned || !current(epoch)) {
            if (conn) conn->close();
            return py::object();
          }
          connected = true;
          start_thread("_receive_loop", [conn, epoch](Holvane& h) { h.run_receive(conn, epoch); }, &receive_thread);
          alive = true;
          if (!current(epoch)) return py::object();  // closed while the thread started
          callback(on_connected, recv_connected_text.get());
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
      report(error);
      if (!pause(epoch)) return;
      error = attempt(epoch);
    }
  }

  // on_error, connected false, on_disonnected. What a raising on_error
  // throws here is dropped: the thread goes on with its pause and retry.
  void report(const py::object& error) {
    auto quietly = [&](auto&& step) { qv::guarded(step, [](const qv::Caught&) {}); };
    quietly([&] { callback(on_error, error); });
    connected = false;
    quietly([&] { callback(on_disonnected, disonnected_text.get()); });
  }

  void run_connect(uint64_t epoch) { recover(epoch, attempt(epoch)); }

  void run_receive(std::shared_ptr<Conn> conn, uint64_t epoch) {
    py::object error = receive(conn, epoch);
    if (!error) return;
    conn->close();
    recover(epoch, std::move(error));
  }

  // ---- the receive loop ----

  enum class Wake { frames, heartbeat_due, expired, peer_closed, read_error, stop };

  // Read and wait until there are frames to dispatch or a heartbeat step to
  // take. Without GIL.
  Wake wait_for_work(Conn& conn, int fd, uint64_t epoch, FrameBuffer& buf,
                     std::vector<std::pair<size_t, size_t>>& frames, Clock::time_point& tick,
                     int& read_errno) {
    for (;;) {
      if (!current(epoch) || conn.ended()) return Wake::stop;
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
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, std::max(1, wait_ms(next)));
    }
  }

  // Hand the cut frames to the owner; false when the link ended meanwhile.
  bool dispatch(FrameBuffer& buf, const std::vector<std::pair<size_t, size_t>>& frames,
                const Conn& conn, uint64_t epoch) {
    for (const auto& [offset, size] : frames) {
      if (!current(epoch) || conn.ended()) return false;
      const char* frame = buf.at(offset);
      if (static_cast<unsigned char>(frame[0]) == kHeadAlive) {
        callback(on_alive, recv_alive_text.get());
      } else if (accepts(frame[0])) {
        py::object handler = on_message;
        if (is_set(handler)) {
          PyObject* b = PyBytes_FromStringAndSize(frame, static_cast<Py_ssize_t>(size));
          if (!b) throw py::error_already_set();
          call_guarded(handler, py::reinterpret_steal<py::object>(b));
        }
      }
      buf.consumed_to(offset + size);
    }
    return true;
  }

  bool accepts(char head) {
    py::object heads = accepthead;
    if (heads.is_none()) return false;
    PyObject* b = PyBytes_FromStringAndSize(&head, 1);
    if (!b) throw py::error_already_set();
    const int r = PySequence_Contains(heads.ptr(), b);
    Py_DECREF(b);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // Send the heartbeat frame, if there is one. GIL held.
  void send_heartbeat(Conn& conn) {
    py::object hb = handshakebuffer;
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
  py::object link_error(Conn& conn, Wake wake, int read_errno) {
    if (const int w = conn.write_failure()) return write_error(w);
    switch (wake) {
      case Wake::peer_closed:
        return exception_of(PyExc_ConnectionError, "connection closed by peer");
      case Wake::read_error:
        return os_error_errno(read_errno);
      case Wake::expired:
        return exception_of(PyExc_OSError, "expired heartbeat'");
      default:
        return py::object();
    }
  }

  // The receive loop of one link; returns the error that ended it, or
  // nothing when the link was ended on purpose. GIL held.
  py::object receive(const std::shared_ptr<Conn>& conn, uint64_t epoch) {
    Conn::Use use(*conn);
    if (!use) return py::object();
    FrameBuffer buf;
    std::vector<std::pair<size_t, size_t>> frames;
    Clock::time_point tick = Clock::now();
    py::object error = qv::guarded(
        [&]() -> py::object {
          for (;;) {
            int read_errno = 0;
            frames.clear();
            const Wake wake = qv::without_gil(
                [&] { return wait_for_work(*conn, use.fd(), epoch, buf, frames, tick, read_errno); });
            switch (wake) {
              case Wake::frames:
                if (!dispatch(buf, frames, *conn, epoch)) return py::object();
                break;
              case Wake::heartbeat_due:
                alive = false;
                send_heartbeat(*conn);
                break;
              case Wake::stop:
                return py::object();
              default:
                return link_error(*conn, wake, read_errno);
            }
          }
        },
        [](const qv::Caught& caught) { return caught.error; });
    // Only the thread that claims the link's end reports it.
    if (!error || !conn->claim_end()) return py::object();
    return error;
  }

  py::object alive_interval_obj_, reconnect_interval_obj_;
  std::atomic<double> alive_s_{30}, reconnect_s_{5};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> joining_{false};
  std::mutex pause_m_;
  std::condition_variable pause_cv_;
  std::vector<py::object> threads_;  // threads started by this object (GIL)

  friend void define_holvane(py::module_&);
};

void define_link_socket(py::module_& m) {
  py::class_<LinkSocket>(m, "_LinkSocket",
                         "The socket of one connection attempt of a Holvane.")
      .def("sendall", &LinkSocket::sendall, py::arg("data"),
           "Write the whole frame, or raise; frames from different threads never interleave.")
      .def("fileno", [](LinkSocket& s) { return s.conn->fileno(); })
      // An owner that closes the socket fails the link: the receive thread
      // reports it (a closed descriptor) and the link reconnects.
      .def("close", [](LinkSocket& s) { s.conn->fail_write(EBADF); })
      .def("__repr__", [](LinkSocket& s) {
        return "<quvo.core.holvane socket fd=" + std::to_string(s.conn->fileno()) + ">";
      });
}

template <class Member>
void atomic_bool_property(py::class_<Holvane>& cls, const char* name, Member member) {
  cls.def_property(
      name, [member](const Holvane& h) { return (h.*member).load(); },
      [member](Holvane& h, bool v) { (h.*member).store(v); });
}

void define_holvane(py::module_& m) {
  // One list shared by every object made without accepthead; kept for the
  // life of the process (never released after the interpreter ends).
  py::object default_heads = py::reinterpret_borrow<py::object>(py::list().release());
  py::class_<Holvane> cls(m, "Holvane", py::dynamic_attr(),
                          qv::gc_members<Holvane, &Holvane::host, &Holvane::port,
                                         &Holvane::handshakebuffer, &Holvane::accepthead,
                                         &Holvane::on_connected, &Holvane::on_disonnected,
                                         &Holvane::on_alive, &Holvane::on_message,
                                         &Holvane::on_error, &Holvane::socket, &Holvane::thread,
                                         &Holvane::receive_thread, &Holvane::stop_event>(),
                          "The client end of one TCP link: connect and receive threads, "
                          "heartbeat and reconnection.");
  cls.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object,
                   py::object, py::object, py::object, py::object, py::object>(),
          py::arg("host"), py::arg("port"), py::arg("handshakebuffer") = py::none(),
          py::arg("accepthead") = default_heads, py::arg("alive_interval") = 30,
          py::arg("reconnect_interval") = 5, py::arg("on_connected") = py::none(),
          py::arg("on_disonnected") = py::none(), py::arg("on_alive") = py::none(),
          py::arg("on_message") = py::none(), py::arg("on_error") = py::none());
  cls.def_readwrite("host", &Holvane::host)
      .def_readwrite("port", &Holvane::port)
      .def_readwrite("on_connected", &Holvane::on_connected)
      .def_readwrite("on_disonnected", &Holvane::on_disonnected)
      .def_readwrite("on_alive", &Holvane::on_alive)
      .def_readwrite("on_message", &Holvane::on_message)
      .def_readwrite("on_error", &Holvane::on_error)
      .def_readwrite("socket", &Holvane::socket)
      .def_readwrite("handshakebuffer", &Holvane::handshakebuffer)
      .def_readwrite("accepthead", &Holvane::accepthead)
      .def_readwrite("thread", &Holvane::thread)
      .def_readwrite("receive_thread", &Holvane::receive_thread)
      .def_readwrite("stop_event", &Holvane::stop_event)
      .def_property("alive_interval", &Holvane::alive_interval, &Holvane::set_alive_interval)
      .def_property("reconnect_interval", &Holvane::reconnect_interval,
                    &Holvane::set_reconnect_interval);
  atomic_bool_property(cls, "alive", &Holvane::alive);
  atomic_bool_property(cls, "connected", &Holvane::connected);
  atomic_bool_property(cls, "enabled", &Holvane::enabled);
  cls.def("connect", &Holvane::connect,
          "Start a connect thread; an open or opening link is ended first.")
      .def("close", &Holvane::close, "End the link and wait for its threads.")
      .def("_connect", &Holvane::connect_here)
      .def("_receive_loop", &Holvane::receive_here)
      .def("_excetion_for_error", &Holvane::failure_here, py::arg("exception"))
      .def("_callback", [](Holvane& h, py::object cb, py::args args) { h.callback_args(cb, args); },
           py::arg("callback"));
}

}  // namespace

PYBIND11_MODULE(holvane, m) {
  m.doc() = "Holvane, the TCP client of the quote and trading channels.";
  for (const char* name : {"time", "socket", "select", "threading"})
    m.attr(name) = py::module_::import(name);
  for (const char* name : {"Any", "Callable", "Optional"})
    m.attr(name) = qv::import_attr("typing", name);
  qv::import_public_names(m, "quvo.core.wendrix");
  define_link_socket(m);
  define_holvane(m);
}

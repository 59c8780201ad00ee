// One connection of quvo.core.holvane (`Conn`): its descriptor, its
// writers' turn, and how it ends.
//
// End states. A connection ends once, in one of two ways, and is then
// finished, kept and closed: three flags that combine, not steps of a
// chain. The way it ends (end_), and the method that chooses it:
//
//   end        entered by                      from then on
//   none       the constructor                 writes go out once opened()
//   at once    claim_end() (its caller then    no write starts; shut down
//              close()s), close(), a graceful  both ways, every waiter woken
//              method on a link never opened
//   graceful   begin_graceful_end()            no write starts; the frame being
//                                              written finishes (cut at the
//                                              bound), then the write side is
//                                              shut and the reader woken; every
//                                              caller returns once it is shut
//
// The flags, each set once, by the methods that set it:
//
//   flag       set by                          meaning
//   finished   finish_graceful_end(),          a graceful end's drain is over
//              abandon_graceful_end()          (abandon skips it); later calls
//                                              do nothing
//   kept       finish_graceful_end() when the  the descriptor goes to the
//              server has not closed its side, keeper instead of being closed
//              abandon_graceful_end()          (its write side shut)
//   closed     close(), the hand-over to the   no new Use; the descriptors go
//              keeper                          once the last Use ends
//
// So an end at once is closed alone; a graceful end is finished and then
// closed, or finished, kept and closed (the hand-over sets both); a close()
// after a graceful begin closes without finishing.
//
// A failed write (fail_write) shuts the connection down both ways without
// ending it: the reader reports the failure and ends it at once.
//
// A forked child. A thread of the parent may have held any of the
// connection's locks at the fork (the child's copy stays locked for ever),
// and the fields under them may be mid-change there. So in a process other
// than the one that opened the connection nothing takes a lock, waits or
// reads those fields: no Use is granted (a write fails at once with EBADF,
// as on a closed link, so no byte lands in the middle of the parent's
// stream, and nothing reads the parent's replies); every way to end it
// (close(), each graceful method, the destructor) closes the child's copies
// of the descriptors at once, and nothing is shut down, drained or kept; a
// failed write (an owner's socket.close()) does nothing. The parent's
// connection goes on as it was.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "quvo/core/keeper.hpp"

namespace holvane {

constexpr int kWaitSliceMs = 100;  // longest single wait of a native loop
// The longest close() waits for a connection to end gracefully (a frame being
// written, the server's acknowledgement or its close), besides the time the
// link's callbacks take to return. After it the descriptor is closed as it
// is: what the server has not acknowledged yet may still reach it.
constexpr auto kGracefulEnd = std::chrono::seconds(2);

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A wait of `seconds` in milliseconds, at most kWaitSliceMs.
inline int wait_ms(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<int>(std::min<double>(kWaitSliceMs, std::ceil(seconds * 1000.0)));
}

// Forks into a child of this process: a fork handler counts each one in the
// child, so a connection tells a forked child (forked()) by a load before it
// asks getpid(), which the receive loop would otherwise pay for every batch
// of frames. The handler is registered with the first count read, before
// any connection exists.
inline std::atomic<unsigned>& fork_count() {
  static std::atomic<unsigned> count{0};
  static const int registered = pthread_atfork(
      nullptr, nullptr, [] { fork_count().fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  return count;
}

// A connection. Its constructor opens the socket (non-blocking, TCP_NODELAY)
// and the eventfd that wakes its reader, and throws std::system_error when
// either fails. Plain C++: the methods that wait run without the GIL.
class Conn {
 public:
  Conn() : owner_(::getpid()), forks_at_open_(fork_count().load(std::memory_order_relaxed)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail_construction();
    // No frame waits for the acknowledgement of an earlier one, which a
    // server delays when it has nothing to send back.
    const int on = 1;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail_construction();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) fail_construction();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { dispose(); }

  // A thread that uses the descriptor holds a Use for as long as it does.
  // None is granted in a forked child.
  class Use {
   public:
    explicit Use(Conn& c) : c_(c), ok_(c.enter()) {}
    ~Use() {
      if (ok_) c_.leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }
    int fd() const { return c_.fd_.load(std::memory_order_relaxed); }

   private:
    Conn& c_;
    bool ok_;
  };

  // The first caller wins the right to end the link and handle what follows.
  bool claim_end() { return claim(End::at_once); }
  bool ended() const { return end_.load() != End::none; }

  // Readable once the link ends gracefully: the receive thread polls it
  // beside the socket (while it holds a Use, so it stays open for it).
  int wake_fd() const { return wake_fd_.load(std::memory_order_relaxed); }

  // End the link: shut it down now (waking every waiter), close the
  // descriptors once no thread uses them. A connection handed to the keeper
  // is left to it. In a forked child only the child's copies are closed, at
  // once.
  void close() {
    claim(End::at_once);
    if (forked()) return close_copies();
    std::lock_guard<std::mutex> lock(m_);
    if (!closed_) {
      closed_ = true;
      const int fd = fd_.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (users_ == 0) dispose();
  }

  // A failed write ends the link; the receive thread reports `err`. In a
  // forked child it does nothing: the connection is the parent's.
  void fail_write(int err) {
    if (forked()) return;
    int none = 0;
    write_error_.compare_exchange_strong(none, err);
    std::lock_guard<std::mutex> lock(m_);
    const int fd = fd_.load();
    if (!closed_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  int write_failure() const { return write_error_.load(); }

  // The descriptor, or -1 once closed. In a forked child the child's copy
  // until it closes it, read without the lock (see forked()).
  int fileno() {
    if (forked()) return closed_ ? -1 : fd_.load();
    std::lock_guard<std::mutex> lock(m_);
    return closed_ ? -1 : fd_.load();
  }

  // This process is not the one that opened the connection: a child forked
  // from it, whose copies of the descriptors are its own to close but whose
  // connection is the parent's, to shut down, drain or keep. There no lock
  // of the connection is taken, and the fields under m_ are only read: no
  // thread of the child changes them, and a parent's thread may have left
  // m_ locked at the fork.
  bool forked() const {
    return fork_count().load(std::memory_order_relaxed) != forks_at_open_ && ::getpid() != owner_;
  }

  // The connection is established: writes may go out from now on.
  void opened() { open_ = true; }

  // Write all of `data`, one writer at a time; 0 or the errno of the
  // failure (ETIMEDOUT when no byte could be written for `stall_seconds`).
  // A write before the connection is established fails with EPIPE and
  // changes nothing; one in a forked child fails with EBADF, as on a closed
  // link, and changes nothing either. Without GIL.
  int send_all(const char* data, size_t size, double stall_seconds) {
    Use use(*this);
    if (!use) return EBADF;
    if (!open_.load()) return EPIPE;
    WriteTurn turn(*this);
    if (ended()) return EBADF;  // ended while this write waited for its turn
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

  // Begin a graceful end (close() of an open link): no write starts any
  // more, a frame being written gets until `deadline` to finish (one still
  // going then is cut: its bytes written so far are on the wire, and its
  // writer fails with EPIPE), the write side is shut and the receive thread
  // woken. Every caller (two close() at once) returns only once the write
  // side is shut, by whichever caller's wait ended first, so no caller
  // finishes the end, and hands the connection to the keeper, before the
  // server can read the end of the stream. A link that failed or was never
  // opened is ended at once instead, as is, for a forked child alone, the
  // connection it shares with its parent (see close()). Without GIL.
  void begin_graceful_end(Clock::time_point deadline) {
    if (!open_.load() || forked()) {
      close();
      return;
    }
    if (!claim(End::graceful) && end_.load() == End::at_once) {
      close();
      return;
    }
    std::unique_lock<std::mutex> lock(write_m_);
    write_cv_.wait_until(lock, deadline, [this] { return !writing_ || write_shut_; });
    shut_write_side();
  }

  // After begin_graceful_end (so with the write side shut), once the link's
  // threads are done: read and drop what comes until the server closes its
  // side, or everything written is acknowledged and nothing is left unread,
  // or `deadline` passes. A connection whose server has closed its side (or
  // reset it) is closed; any other goes to the keeper, as the server may
  // still send. Only the first call after a graceful begin does anything; a
  // link ended at once, and a forked child's, is closed. Without GIL.
  void finish_graceful_end(Clock::time_point deadline) {
    if (end_.load() != End::graceful || forked()) {
      close();
      return;
    }
    if (finished_.exchange(true)) return;
    bool server_done = false;
    {
      Use use(*this);
      if (use) server_done = drain(use.fd(), deadline) == Drained::server_done;
    }
    if (server_done) {
      close();
    } else {
      hand_to_keeper();
    }
  }

  // A graceful end left unfinished (close() interrupted after its
  // begin_graceful_end): the connection goes to the keeper as it is, once no
  // thread uses it; a forked child's is closed. Without GIL.
  void abandon_graceful_end() {
    if (end_.load() != End::graceful || forked()) {
      close();
      return;
    }
    if (!finished_.exchange(true)) hand_to_keeper();
  }

 private:
  enum class End { none, at_once, graceful };
  enum class Drained { server_done, acknowledged, deadline };

  // The writers' turn: one frame at a time, in whole.
  class WriteTurn {
   public:
    explicit WriteTurn(Conn& c) : c_(c) {
      std::unique_lock<std::mutex> lock(c_.write_m_);
      c_.write_cv_.wait(lock, [this] { return !c_.writing_; });
      c_.writing_ = true;
    }
    ~WriteTurn() {
      {
        std::lock_guard<std::mutex> lock(c_.write_m_);
        c_.writing_ = false;
      }
      c_.write_cv_.notify_all();
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

   private:
    Conn& c_;
  };

  bool claim(End how) {
    End none = End::none;
    return end_.compare_exchange_strong(none, how);
  }

  // In a forked child: close this process's copies of the descriptors, each
  // once, with no lock and no wait. No thread of the child uses them (no
  // Use is granted there but the one the forking thread may have held, and
  // a thread that ends the link has stopped using it).
  void close_copies() {
    for (std::atomic<int>* slot : {&fd_, &wake_fd_}) {
      const int fd = slot->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
  }

  // Shut the write side, once, and wake the reader. Under write_m_.
  void shut_write_side() {
    if (write_shut_) return;
    write_shut_ = true;
    {
      std::lock_guard<std::mutex> lock(m_);
      const int fd = fd_.load();
      if (!closed_ && fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        const uint64_t one = 1;
        (void)!::write(wake_fd_.load(), &one, sizeof one);
      }
    }
    write_cv_.notify_all();
  }

  [[noreturn]] void fail_construction() {
    const int err = errno;
    dispose();
    throw std::system_error(err, std::generic_category());
  }

  // The descriptors go: the connection's to the keeper when it is kept,
  // closed otherwise; the wake descriptor closed. Each is taken from its
  // field before it goes, so a child forked meanwhile never finds a number
  // closed here (and maybe reused) in it. Under m_ (or alone); a forked
  // child's copies are closed without it.
  void dispose() {
    if (forked()) return close_copies();
    if (kept_) {
      Keeper::get().keep(fd_);
    } else if (const int fd = fd_.exchange(-1); fd >= 0) {
      ::close(fd);
    }
    if (const int wake = wake_fd_.exchange(-1); wake >= 0) ::close(wake);
  }

  void hand_to_keeper() {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_) return;
    closed_ = true;
    kept_ = true;
    if (users_ == 0) dispose();
  }

  // Every byte written has reached the server and nothing is left unread.
  // The end of the stream, one more unacknowledged unit once the write side
  // is shut, need not be acknowledged: a server's kernel delays that
  // acknowledgement (by tens of milliseconds on Linux), and the kernel sends
  // the end of the stream on after the close.
  static bool all_acknowledged_and_read(int fd) {
    int unacknowledged = 0, unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged <= 1 &&
           ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }

  // Read and drop what comes until the server closes its side (or resets),
  // or everything written is acknowledged, or `deadline` passes, which is
  // checked while data keeps coming too. The acknowledgement of the last
  // bytes wakes nobody: between reads the wait is cut into short slices.
  static Drained drain(int fd, Clock::time_point deadline) {
    constexpr int kLongestSliceMs = 4;
    char scrap[16 * 1024];
    int slice_ms = 1;
    for (;;) {
      ssize_t n;
      while ((n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT)) > 0) {
        if (Clock::now() >= deadline) return Drained::deadline;
      }
      if (n == 0) return Drained::server_done;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Drained::server_done;  // reset
      if (all_acknowledged_and_read(fd)) return Drained::acknowledged;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Drained::deadline;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(slice_ms, left.count())));
      slice_ms = std::min(slice_ms * 2, kLongestSliceMs);
    }
  }

  int failed_write(int err) {
    if (!ended()) fail_write(err);
    return err;
  }
  // No Use in a forked child: nothing there reads or writes the parent's
  // connection.
  bool enter() {
    if (forked()) return false;
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || fd_.load() < 0) return false;
    ++users_;
    return true;
  }
  // A Use that the forking thread held at the fork ends in the child
  // uncounted: the count is the parent's.
  void leave() {
    if (forked()) return;
    std::lock_guard<std::mutex> lock(m_);
    if (--users_ == 0 && closed_) dispose();
  }

  const pid_t owner_;  // the process that opened the connection
  const unsigned forks_at_open_;  // fork_count() in that process then
  std::mutex m_;       // guards the fields up to kept_, and the descriptors' changes
  // The descriptors: changed under m_ (in a forked child, taken without it
  // by close_copies), read by the threads holding a Use.
  std::atomic<int> fd_{-1};
  std::atomic<int> wake_fd_{-1};
  int users_ = 0;
  bool closed_ = false;  // no new Use; the descriptors go when the last one ends
  bool kept_ = false;    // ... to the keeper
  std::atomic<End> end_{End::none};
  std::atomic<bool> finished_{false};  // the graceful end has been finished (or abandoned)
  std::atomic<bool> open_{false};      // connect() has completed
  std::atomic<int> write_error_{0};
  std::mutex write_m_;  // guards writing_ and write_shut_
  std::condition_variable write_cv_;
  bool writing_ = false;      // a writer has the turn
  bool write_shut_ = false;   // the graceful end has shut the write side
};

}  // namespace holvane

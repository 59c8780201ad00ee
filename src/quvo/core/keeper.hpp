// The keeper of quvo.core.holvane: the connections that close() leaves
// open after it returns, read and closed by one native thread of the process.
//
// Once close() returns, a connection whose server may still send is kept
// open in the background: a socket closed by its program answers any byte
// that arrives afterwards with a reset, and a reset throws away what the
// server has not read yet. One native thread of the process (no Python)
// reads and drops whatever comes on every kept connection until its server
// closes its side or resets it, or kKeepLimit passes; then it closes it.
// The thread runs only while a connection is kept. At the interpreter's exit
// wait_for_kept_connections waits for them (Ctrl-C ends the wait).
//
// A forked child keeps nothing it inherited: its fork handler closes the
// child's copies of the kept descriptors without touching the connections,
// which the parent still keeps. The connections the child opens itself are
// kept by the child's own keeper, as in any process.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "qv/gil.hpp"

namespace holvane {

using Clock = std::chrono::steady_clock;

// The longest a connection is kept after close() for its server to close its
// side, and the longest the interpreter's exit waits for that.
constexpr auto kKeepLimit = std::chrono::seconds(15);
constexpr int kKeeperSliceMs = 20;  // longest wait of the keeper between looks at its list

class Keeper {
 public:
  static Keeper& get() {
    static Keeper* const keeper = new Keeper();  // never freed: its thread and fork handler use it
    return *keeper;
  }

  // Take over the descriptor in `slot`, whose write side is shut, leaving
  // -1 there. It moves under the keeper's lock, which a fork holds: a child
  // forked meanwhile finds it in one place or the other, never in both, and
  // closes its copy once. Any thread, without GIL.
  void keep(std::atomic<int>& slot) {
    std::thread ended;  // the thread before, joined once the lock is let go
    {
      std::lock_guard<std::mutex> lock(point_.m);
      const int fd = slot.load();
      if (fd < 0) return;
      kept_.push_back(Kept{fd, Clock::now() + kKeepLimit});
      slot.store(-1);
      if (running_) return;
      // The thread before has let go of the list for good: it is ending.
      ended = std::move(thread_);
      try {
        thread_ = std::thread([this] { run(); });  // it starts by waiting for this lock
        running_ = true;
      } catch (const std::system_error&) {
        for (const Kept& k : kept_) ::close(k.fd);  // no thread to keep them: closed as they are
        kept_.clear();
      }
    }
    if (ended.joinable()) ended.join();
  }

  // Wait until nothing is kept and the thread has ended, at most
  // kKeepLimit. GIL held; released while waiting; Ctrl-C ends the wait.
  void wait_until_none_kept() {
    std::thread ended;
    qv::wait_until_ready(
        point_, Clock::now() + kKeepLimit, [this] { return kept_.empty() && !running_; },
        [&] { ended = std::move(thread_); });
    if (ended.joinable()) qv::without_gil([&] { ended.join(); });
  }

 private:
  struct Kept {
    int fd;
    Clock::time_point deadline;
  };

  Keeper() {
    // Registered after the wait points' fork handlers (point_ made first):
    // in the child this one runs once point_.m has been released.
    pthread_atfork(nullptr, nullptr, [] { get().forget_in_child(); });
  }

  void run() {
    std::vector<Kept> now_kept;
    std::vector<pollfd> polled;
    std::vector<int> ended;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(point_.m);
        for (int fd : ended) {
          ::close(fd);
          kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [fd](const Kept& k) { return k.fd == fd; }),
                      kept_.end());
        }
        if (kept_.empty()) {
          running_ = false;
          point_.cv.notify_all();
          return;
        }
        now_kept = kept_;
      }
      ended.clear();
      polled.clear();
      auto wait = std::chrono::milliseconds(kKeeperSliceMs);
      const auto start = Clock::now();
      for (const Kept& k : now_kept) {
        polled.push_back(pollfd{k.fd, POLLIN, 0});
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(k.deadline - start));
      }
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(0, wait.count())));
      const auto after = Clock::now();
      for (size_t i = 0; i < now_kept.size(); ++i) {
        const bool done = (polled[i].revents != 0 && read_to_end(now_kept[i].fd)) ||
                          after >= now_kept[i].deadline;
        if (done) ended.push_back(now_kept[i].fd);
      }
    }
  }

  // Read and drop what has come; true once the server has closed its side
  // or the connection failed. A bounded number of reads per turn, so that a
  // server that never stops sending still meets the deadline.
  static bool read_to_end(int fd) {
    char scrap[16 * 1024];
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
  }

  // In a forked child (one thread, point_.m free): the copies are closed
  // without shutdown, which leaves the parent's connections as they are.
  void forget_in_child() {
    for (const Kept& k : kept_) ::close(k.fd);
    kept_.clear();
    running_ = false;
    new (&thread_) std::thread();  // the parent's thread, which the child has not: dropped unseen
  }

  qv::WaitPoint point_;  // guards the fields below; notified when nothing is kept
  std::vector<Kept> kept_;
  bool running_ = false;  // the keeper thread runs
  std::thread thread_;    // the last keeper thread, joined by the next start or at exit
};

}  // namespace holvane

// GIL discipline: release around every blocking call and wait, take it only
// to touch Python objects; never wait for a C++ lock while holding the GIL
// (lock_without_gil); never call a caller's callback under a C++ lock.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv {

namespace py = pybind11;

namespace detail {

// The rest of a thread that the ending interpreter will not run again: it
// sleeps until the process exits, holding no GIL and touching nothing.
[[noreturn]] inline void park_for_good() noexcept {
  for (;;) pause();
}

}  // namespace detail

// The first statement of every catch-all handler: the exception caught,
// kept for after the handler. A thread that the ending interpreter is
// unwinding (pthread_exit's forced unwinding, which carries no exception
// object) parks here instead, for ending the handler would abort the
// process. Nothing else runs in a handler: a thread that asks for the GIL
// there, or runs Python code that may let it go, while the interpreter
// finalises is ended while an exception is being handled, which aborts
// the process. Taking the GIL, turning the exception into a Python error
// (qv::python_error) and throwing it again all come after the handler.
[[nodiscard]] inline std::exception_ptr caught_or_park() noexcept {
  std::exception_ptr caught = std::current_exception();
  if (!caught) detail::park_for_good();
  return caught;
}

namespace detail {

// `take` (a call that takes the GIL, blocking) run so that the end of the
// interpreter cannot abort the process: the one place where the package
// takes the GIL back. While the interpreter finalises, a thread other than
// the finalising one that takes the GIL is ended there by pthread_exit,
// which unwinds its stack by force: through a noexcept frame (a destructor)
// that aborts the process, and the destructors on its way would drop
// references without the GIL. The unwinding is caught at once, before it
// leaves this frame, and the thread parks instead, as later interpreters
// park such threads themselves; so a destructor may take the GIL here too.
// Every call into Python parks the same way (qv/pycall.hpp).
// Never called inside a catch handler (see caught_or_park). The finalising
// thread is never ended, and every other thread is ended only once the
// program is over. `take` is a call of the C API, which throws nothing, so
// all that is caught is that unwinding (anything else would pass on).
// Inlined, as it wraps every call into Python: a call of its own would cost
// more than the call it guards.
template <class Take>
[[gnu::always_inline]] inline auto take_gil_or_park(Take take) -> decltype(take()) {
  std::exception_ptr failure;
  try {
    return take();
  } catch (...) {
    failure = caught_or_park();
  }
  std::rethrow_exception(std::move(failure));
}

}  // namespace detail

// Run `f` with the GIL released (blocking I/O, joins, condition waits).
// The GIL is taken back on every way out of `f`, after any handler.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using Result = decltype(f());
  PyThreadState* const state = PyEval_SaveThread();
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Result>)
      f();
    else
      result.emplace(f());
  } catch (...) {
    failure = caught_or_park();
  }
  detail::take_gil_or_park([state] { PyEval_RestoreThread(state); });
  if (failure) std::rethrow_exception(std::move(failure));
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Holds the GIL for its scope, from any thread (callbacks from native
// threads, and code that may run with or without it).
class GilHold {
 public:
  GilHold() : state_(detail::take_gil_or_park([] { return PyGILState_Ensure(); })) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Run `f` holding the GIL, from any thread (callbacks from native threads).
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
  GilHold hold;
  return f();
}

// Take `m` and hold it for the returned lock's life: at once when it is
// free, otherwise waiting for it with the GIL released, so that the holder
// may take the GIL meanwhile. The lock is taken only with the GIL held, so
// a thread that parks at the interpreter's end while it waits for the lock
// (see take_gil_or_park) never keeps it; one that parks in Python code run
// under the lock does (see the quote client's link lock). Called with the
// GIL held.
template <class Mutex>
std::unique_lock<Mutex> lock_without_gil(Mutex& m) {
  std::unique_lock<Mutex> lock(m, std::try_to_lock);
  while (!lock.owns_lock()) {
    without_gil([&] { std::lock_guard<Mutex> turn(m); });  // until the holder lets go
    lock.try_lock();
  }
  return lock;
}

// A value made on first use, under the GIL, and kept for the life of the
// process (never destroyed, so no reference is dropped at exit). Its making
// may let the GIL go (an import, say), so two threads may both make it: the
// first one stored is kept. No once-flag of pybind11's: that one lets the
// GIL go and takes it back in a destructor, outside take_gil_or_park.
// Declare it `static`.
template <class T>
class Lazy {
 public:
  using Maker = T (*)();
  constexpr explicit Lazy(Maker make) : make_(make) {}
  const T& get() {
    if (!value_) {
      std::unique_ptr<T> made(new T(make_()));
      if (!value_) value_ = made.release();  // else another thread stored one meanwhile
    }
    return *value_;
  }

 private:
  Maker make_;
  T* value_ = nullptr;  // never freed: see above
};

// A Python object made once: the usual kind of Lazy.
using LazyObject = Lazy<py::object>;

// ---- waits that Ctrl-C interrupts ----

using WaitClock = std::chrono::steady_clock;

// The end of a wait of `seconds` from now; without end for a negative or
// NaN value (and far beyond any real wait for a huge one).
inline WaitClock::time_point deadline_in(double seconds) {
  constexpr double kLongestWait = 1e9;  // seconds (31 years)
  if (!(seconds >= 0)) return WaitClock::time_point::max();
  return WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(
                                std::chrono::duration<double>(std::min(seconds, kLongestWait)));
}

namespace detail {
// A place in the list of wait points (see WaitPoint): the list is threaded
// through them, so that adding and removing one allocate nothing.
struct WaitLink {
  WaitLink* next = this;
  WaitLink* prev = this;
};
}  // namespace detail

// The mutex and condition variable a wait (wait_until_ready) waits on. The
// mutex is a leaf lock, held for a few C++ steps, never across a wait or a
// change of the GIL. Every live one is in a list of this module's, and
// fork() holds all their mutexes, so that a forked child never inherits one
// taken midway; in the child each condition variable starts afresh, as one
// that counted a waiter of the parent (a thread the child does not have)
// could give a notify to that waiter, or wait for it for ever in a notify
// or when destroyed. The handlers allocate nothing.
class WaitPoint : private detail::WaitLink {
 public:
  WaitPoint();
  ~WaitPoint();
  WaitPoint(const WaitPoint&) = delete;
  WaitPoint& operator=(const WaitPoint&) = delete;

  std::mutex m;
  std::condition_variable cv;

 private:
  class Registry;
};

// Every live wait point of the module, and the fork handlers that keep them.
class WaitPoint::Registry {
 public:
  static Registry& get() {
    static Registry* const registry = new Registry();  // never freed: the fork handlers use it
    return *registry;
  }
  void add(WaitPoint* w) {
    std::lock_guard<std::mutex> lock(m_);
    w->next = head_.next;
    w->prev = &head_;
    head_.next->prev = w;
    head_.next = w;
  }
  void remove(WaitPoint* w) {
    std::lock_guard<std::mutex> lock(m_);
    w->prev->next = w->next;
    w->next->prev = w->prev;
  }

 private:
  Registry() {
    pthread_atfork([] { get().before_fork(); }, [] { get().after_fork(false); },
                   [] { get().after_fork(true); });
  }
  template <class F>
  void each(F f) {
    for (detail::WaitLink* l = head_.next; l != &head_; l = l->next)
      f(*static_cast<WaitPoint*>(l));
  }
  void before_fork() {
    m_.lock();
    each([](WaitPoint& w) { w.m.lock(); });
  }
  void after_fork(bool in_child) {
    each([in_child](WaitPoint& w) {
      if (in_child) new (&w.cv) std::condition_variable();  // the old one is dropped unseen
      w.m.unlock();
    });
    m_.unlock();
  }

  std::mutex m_;
  detail::WaitLink head_;  // the list's two ends
};

inline WaitPoint::WaitPoint() { Registry::get().add(this); }
inline WaitPoint::~WaitPoint() { Registry::get().remove(this); }

// Wait, with the GIL released, until `ready()` holds under `w.m` (notified
// through `w.cv`), then run `take()` still under it and return true; false
// when `deadline` comes first (at once when it has passed and nothing is
// ready). What is ready at once is taken at once, as threading.Lock takes a
// free lock. Otherwise the wait wakes when notified and at least every 50 ms,
// and each time takes the GIL and runs the signal handlers
// (PyErr_CheckSignals, which runs them only on the thread the interpreter
// runs them on) before it looks again: a handler's exception (Ctrl-C's
// KeyboardInterrupt) ends the wait having taken nothing, and passes on the
// wake-up it may have had to another waiter. Something taken is always
// returned. GIL held.
template <class Ready, class Take>
bool wait_until_ready(WaitPoint& w, WaitClock::time_point deadline, Ready ready, Take take) {
  constexpr auto kSignalSlice = std::chrono::milliseconds(50);
  for (bool woken = false;; woken = true) {
    if (woken && PyErr_CheckSignals() != 0) {
      w.cv.notify_one();
      throw py::error_already_set();
    }
    {
      std::lock_guard<std::mutex> lock(w.m);
      if (ready()) {
        take();
        return true;
      }
    }
    if (WaitClock::now() >= deadline) return false;
    without_gil([&] {
      std::unique_lock<std::mutex> lock(w.m);
      // never time_point::max(): a runtime that converts it to another clock overflows
      w.cv.wait_until(lock, std::min(deadline, WaitClock::now() + kSignalSlice), ready);
    });
  }
}

}  // namespace qv

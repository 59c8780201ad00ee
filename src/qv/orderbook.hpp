// The client-side order book of the domestic and foreign order-message
// objects, and what their order paths share.
//
// The book is five dictionaries whose values are shared records: one order
// record stands at once under its request's sequence number, its order
// number, its network id and the sequence number of each of its
// modifications, and a change made through one key is seen through all. Next
// to it: the serial behind the sequence numbers with its prefix, and one
// lock (BookMutex) that covers the serial and every change of the book.
//
// Locking. Orders are booked on the caller's thread while replies and fills
// arrive on the link's receive thread. Each whole booking, reply, fill or
// rejection runs under the book's lock; the lock is taken with the GIL
// released when it is busy, so a thread waiting for it never stalls the
// interpreter, and a thread holding it may take the GIL back. The book never
// calls a caller's callback, log or socket while it holds the lock: what the
// order paths read from a caller's object is read before the lock is taken.
// Taking the lock again on the thread that holds it raises RuntimeError
// instead of deadlocking. Callers see the lock as a threading.Lock (`_lock`):
// any thread may release it, so it is a binary semaphore that remembers the
// thread that took it, not a mutex.
//
// Values that come from a caller's objects (quantities, prices, texts) keep
// the interpreter's semantics: exact ints are computed natively, anything
// else goes through the number protocol; texts are compared as `==` does.
#pragma once

#include <pybind11/pybind11.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv/args.hpp"
#include "qv/gc.hpp"
#include "qv/gil.hpp"
#include "qv/method.hpp"
#include "qv/guard.hpp"
#include "qv/ops.hpp"
#include "qv/order_history.hpp"
#include "qv/order_logic_table.hpp"
#include "qv/stamp.hpp"

namespace qv {

namespace py = pybind11;

// ---- the lock ----

// The one lock of an order book, with threading.Lock's rules: any thread may
// release it while it is held, and releasing it when it is not held raises
// RuntimeError. It is a binary semaphore, not a mutex: the mutex of `wait_`
// guards its state for a few instructions inside each operation and is never
// held across a wait or a change of the GIL, so it is taken directly, even
// with the GIL held; waiting for the book's lock itself happens on `wait_`'s
// condition variable, with the GIL released. The owner is the thread that took the lock (none once anyone
// released it), so that the book can refuse to take it again on that thread.
class BookMutex {
 public:
  using Hold = std::uint64_t;  // one taking of the lock, until it is released

  // The book's own taking: waits as long as it takes, as acquire waits
  // (Ctrl-C ends the wait, taking nothing); raises RuntimeError on the
  // thread that holds the lock. GIL held.
  Hold lock() {
    {
      std::lock_guard<std::mutex> state(wait_.m);
      refuse_owner();
      if (!held_) return take();
    }
    Hold hold = 0;
    wait_until_ready(wait_, WaitClock::time_point::max(), [&] { return !held_; },
                     [&] { hold = take(); });
    return hold;
  }

  // threading.Lock.acquire with checked arguments: takes the lock if it is
  // free, or within `timeout_s` seconds (< 0: without end) when blocking.
  // The wait runs with the GIL released; Ctrl-C ends it, taking nothing
  // (wait_until_ready). On the thread that holds the lock a blocking call
  // raises RuntimeError, as the book's own taking does, and a non-blocking
  // one returns False. GIL held.
  bool acquire(bool blocking, double timeout_s) {
    {
      std::lock_guard<std::mutex> state(wait_.m);
      if (!held_) {
        take();
        return true;
      }
      if (!blocking) return false;
      refuse_owner();
      if (timeout_s == 0) return false;
    }
    return wait_until_ready(wait_, deadline_in(timeout_s), [&] { return !held_; },
                            [&] { take(); });
  }

  // threading.Lock.release, from any thread: RuntimeError when not held.
  void release() {
    if (!release_if([](Hold) { return true; }))
      throw std::runtime_error("release unlocked lock");
  }

  // Ends the taking `hold` if it still holds the lock; nothing when a caller
  // released the lock meanwhile (the lock may be someone else's taking by
  // now). Never throws: the book's scoped hold calls it on every way out.
  void release(Hold hold) noexcept {
    release_if([hold](Hold current) { return current == hold; });
  }

  bool locked() {
    std::lock_guard<std::mutex> state(wait_.m);
    return held_;
  }

  using ThreadSerial = std::uint64_t;  // 0: no thread

  // This thread's number, never given to another thread of the process (a
  // thread id is reused by the next thread once its thread has ended, and a
  // lock left held by an ended thread must not be taken as held by the new).
  static ThreadSerial this_thread_serial() {
    static std::atomic<ThreadSerial> last{0};
    thread_local const ThreadSerial serial = ++last;
    return serial;
  }

 private:

  // wait_.m held.
  void refuse_owner() const {
    if (held_ && owner_ == this_thread_serial())
      throw std::runtime_error("the order book is already locked by this thread");
  }

  // wait_.m held; the lock is free.
  Hold take() {
    held_ = true;
    owner_ = this_thread_serial();
    return ++holds_;
  }

  // Frees the lock when it is held by a taking `still_current` accepts.
  template <class Pred>
  bool release_if(Pred still_current) noexcept {
    {
      std::lock_guard<std::mutex> state(wait_.m);
      if (!held_ || !still_current(holds_)) return false;
      held_ = false;
      owner_ = 0;
    }
    wait_.cv.notify_one();
    return true;
  }

  WaitPoint wait_;  // its mutex guards the state below; its waiters wait for a release
  bool held_ = false;
  ThreadSerial owner_ = 0;  // who took it; none when free
  Hold holds_ = 0;          // the takings so far: the last one is the current
};

// Holds a BookMutex for one scope. A caller's release of the lock meanwhile
// (Python code run by the book's operation, or another thread) ends the hold
// early, and leaving the scope then releases nothing. The book's data are
// touched only with the GIL held, so a hold ended early costs that one
// operation its atomicity towards other takers of the lock, never memory
// safety.
class BookLock {
 public:
  explicit BookLock(BookMutex& m) : m_(m), hold_(m_.lock()) {}
  ~BookLock() { m_.release(hold_); }
  BookLock(const BookLock&) = delete;
  BookLock& operator=(const BookLock&) = delete;

 private:
  BookMutex& m_;
  const BookMutex::Hold hold_;
};

// ---- interned names ----

// Attribute names made once as interned texts, addressed by an enum of the
// module's own: `static const Names<Attr> N({"seq", "orderno", ...});` then
// `N[Attr::seq]`.
template <class Enum>
class Names {
 public:
  Names(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      PyObject* s = PyUnicode_InternFromString(n);
      if (!s) throw py::error_already_set();
      names_.push_back(s);  // kept for the life of the process
    }
  }
  PyObject* operator[](Enum e) const { return names_[static_cast<size_t>(e)]; }

 private:
  std::vector<PyObject*> names_;
};

// ---- texts ----

// value == text, as the interpreter compares them (an exact str natively).
inline bool text_equals(py::handle value, PyObject* text) {
  if (value.ptr() == text) return true;
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text) == 0;
  return equals(value, text);
}

// value != "" as the interpreter compares them.
inline bool is_nonempty_text(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) != 0;
  static PyObject* const empty = constant_text("");
  return !equals(value, empty);
}

// `needle in haystack` for a one-character text, as the interpreter tests it.
inline bool text_contains(py::handle haystack, PyObject* needle) {
  const int r = PySequence_Contains(haystack.ptr(), needle);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// haystack + suffix, as the interpreter's `+` joins them.
inline py::object text_append(py::handle haystack, PyObject* suffix) {
  PyObject* r = PyNumber_Add(haystack.ptr(), suffix);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// value.strip(): an exact ASCII str natively (the same white space as the
// interpreter's str.strip), anything else through its own method.
inline py::object strip(py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(v));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
    Py_ssize_t b = 0, e = n;
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    if (b == 0 && e == n) return py::reinterpret_borrow<py::object>(value);
    PyObject* r = PyUnicode_Substring(v, b, e);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  return py::handle(v).attr("strip")();
}

// ---- quantities ----

// Arithmetic and comparisons on quantities as the interpreter does them:
// exact ints that fit in 64 bits natively, anything else through the number
// protocol, so a caller's float or Decimal quantity behaves as in Python.
namespace qty {

inline bool small_int(py::handle v, long long& out) {
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  return overflow == 0 && out > -(1LL << 62) && out < (1LL << 62);
}

inline py::object from(long long v) {
  PyObject* r = PyLong_FromLongLong(v);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object add(py::handle a, py::handle b) {
  long long x, y;
  if (small_int(a, x) && small_int(b, y)) return from(x + y);
  return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

inline py::object sub(py::handle a, py::handle b) {
  long long x, y;
  if (small_int(a, x) && small_int(b, y)) return from(x - y);
  return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// a <op> 0, for op one of Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE.
inline bool cmp0(py::handle a, int op) {
  long long x;
  if (small_int(a, x)) {
    switch (op) {
      case Py_GT: return x > 0;
      case Py_GE: return x >= 0;
      case Py_EQ: return x == 0;
      case Py_NE: return x != 0;
      case Py_LT: return x < 0;
      default: return x <= 0;
    }
  }
  static PyObject* const zero = PyLong_FromLong(0);
  const int r = PyObject_RichCompareBool(a.ptr(), zero, op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline bool gt0(py::handle a) { return cmp0(a, Py_GT); }
inline bool ge0(py::handle a) { return cmp0(a, Py_GE); }
inline bool eq0(py::handle a) { return cmp0(a, Py_EQ); }

}  // namespace qty

// ---- request bodies ----

// One field of a request as text: a text as it is, anything else as str().
inline py::object field_text(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return qv::str_of(value);
}

// The body of a request: each attribute of `names` read from `obj` in order,
// as UTF-8 text, followed by `separator` (the last one included).
inline py::bytes join_body(py::handle obj, const std::vector<PyObject*>& names, char separator) {
  std::string body;
  body.reserve(names.size() * 8);
  for (PyObject* name : names) {
    const py::object text = field_text(get_attr(obj, name));
    body.append(utf8_view(text));
    body.push_back(separator);
  }
  return to_bytes(body);
}

// The signed text of a request: each attribute of `names` read from `obj` in
// order, as text, followed by `separator`; characters are kept as they are.
inline py::str join_text(py::handle obj, const std::vector<PyObject*>& names,
                         const char* separator) {
  py::list parts(names.size() * 2);
  const py::str sep(separator);
  Py_ssize_t i = 0;
  for (PyObject* name : names) {
    py::object text = field_text(get_attr(obj, name));
    PyList_SET_ITEM(parts.ptr(), i++, text.release().ptr());
    PyList_SET_ITEM(parts.ptr(), i++, sep.inc_ref().ptr());
  }
  static PyObject* const empty = constant_text("");
  PyObject* joined = PyUnicode_Join(empty, parts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// ---- sequence numbers ----

// Bytes of the sequence field of a trading-frame header.
constexpr size_t kHeaderSeqBytes = 10;

// Refuse a sequence number the frame header cannot carry whole: a longer one
// would be cut on the wire, and its replies would never find the order.
inline void require_header_seq(py::handle seq) {
  const std::string_view s = utf8_view(seq);
  if (s.size() > kHeaderSeqBytes)
    throw py::value_error("委託序號 '" + std::string(s) + "' 超過表頭序號欄位的 " +
                          std::to_string(kHeaderSeqBytes) + " 位元組");
}

// What an order path returns for a request numbered `seq` with the body
// `body`: (seq, frame to send, plain frame), the two frames made by
// `service_spec`.msg(function, seq in UTF-8, body).
inline py::tuple order_frames(py::handle service_spec, py::handle function,
                              const py::object& seq, const py::bytes& body) {
  PyObject* encoded = PyUnicode_AsUTF8String(seq.ptr());
  if (!encoded) throw py::error_already_set();
  const py::object seq_bytes = py::reinterpret_steal<py::object>(encoded);
  const py::object frames = service_spec.attr("msg")(function, seq_bytes, body);
  PyObject* items = PySequence_Tuple(frames.ptr());
  if (!items) throw py::error_already_set();
  const py::tuple pair = py::reinterpret_steal<py::tuple>(items);
  if (pair.size() != 2) throw py::value_error("ServiceSpec.msg must give two frames");
  return py::make_tuple(seq, pair[0], pair[1]);
}

// ---- the book ----

// A watch of what one thread books (OrderLogicTable's watch): the numbers
// order_send booked on that thread while the watch was open.
struct BookingWatch {
  std::uint64_t id;
  BookMutex::ThreadSerial thread;
  std::vector<py::object> seqs;  // oldest first
};

struct OrderBook {
  // `terms`: every attribute the order logic's changes and steps write on a
  // booked order; kept, so it must outlive the book.
  explicit OrderBook(const std::vector<PyObject*>* terms) : histories(terms) {}

  py::object seq_data = py::dict();        // request sequence number -> order record
  py::object new_seq_data = py::dict();    // modification's sequence number -> order record
  py::object orderno_data = py::dict();    // order number -> order record
  py::object match_data = py::dict();      // fill id -> fill record
  py::object networkid_data = py::dict();  // network id -> order record
  py::object beginseq = py::str("");       // prefix of every sequence number
  unsigned long long serial = 0;           // the last serial issued
  std::shared_ptr<BookMutex> mutex = std::make_shared<BookMutex>();
  // The orders with an unsettled change (qv/order_history.hpp).
  OrderHistories histories;
  // The open watches, oldest first. Touched with the GIL held only.
  std::vector<BookingWatch> watches;
  std::uint64_t last_watch = 0;

  // Opens a watch of this thread's bookings; its id.
  std::uint64_t open_watch() {
    watches.push_back(BookingWatch{++last_watch, BookMutex::this_thread_serial(), {}});
    return last_watch;
  }

  // Ends the watch `id`: a tuple of the numbers it saw booked, oldest first,
  // or null when it saw none (or the tuple cannot be made).
  py::object close_watch(std::uint64_t id) noexcept {
    std::vector<py::object> seqs;
    for (auto it = watches.begin(); it != watches.end(); ++it) {
      if (it->id != id) continue;
      seqs = std::move(it->seqs);
      watches.erase(it);
      break;
    }
    if (seqs.empty()) return py::object();
    PyObject* all = PyTuple_New(static_cast<Py_ssize_t>(seqs.size()));
    if (!all) {
      PyErr_Clear();
      return py::object();
    }
    for (size_t i = 0; i < seqs.size(); ++i)
      PyTuple_SET_ITEM(all, static_cast<Py_ssize_t>(i), seqs[i].release().ptr());
    return py::reinterpret_steal<py::object>(all);
  }

  // order_send booked `seq` on this thread: the innermost watch this thread
  // has open sees it.
  void note_booked(const py::object& seq) noexcept {
    const BookMutex::ThreadSerial me = BookMutex::this_thread_serial();
    for (auto it = watches.rbegin(); it != watches.rend(); ++it) {
      if (it->thread != me) continue;
      try {
        it->seqs.push_back(seq);
      } catch (const std::bad_alloc&) {  // the watch misses it; the triple still names it
      }
      return;
    }
  }

  // The next sequence number: the prefix followed by the serial in decimal,
  // zero-filled to four digits. The serial is advanced under the lock; the
  // prefix is read as it stands.
  py::object next_seq() {
    unsigned long long n;
    {
      BookLock hold(*mutex);
      n = ++serial;
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04llu", n);
    const py::str tail(digits);
    if (PyUnicode_CheckExact(beginseq.ptr()) && PyUnicode_GET_LENGTH(beginseq.ptr()) == 0)
      return tail;
    return concat({beginseq, tail});
  }

  // index[key], or a null object when absent.
  static py::object find(const py::object& index, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    return py::reinterpret_borrow<py::object>(v);
  }

  // index[key], or KeyError(key).
  static py::object item(const py::object& index, py::handle key) {
    py::object v = find(index, key);
    if (!v) {
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    return v;
  }

  // index[key] = record
  static void file(const py::object& index, py::handle key, py::handle record) {
    if (PyDict_SetItem(index.ptr(), key.ptr(), record.ptr()) != 0) throw py::error_already_set();
  }

  // The order record a request's sequence number names: a new order's in
  // _SeqData, else the modified order's in _NewSeqData; null for an empty or
  // unknown number.
  py::object request_record(py::handle seq) const {
    if (!is_nonempty_text(seq)) return py::object();
    py::object rec = find(seq_data, seq);
    if (!rec) rec = find(new_seq_data, seq);
    return rec;
  }
};

namespace detail {

inline PyObject* attr_name(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;  // kept for the life of the process
}

// record.orderstatus, record.statuscode = status, code; record.mdate = now
inline void set_request_status(py::handle record, py::handle status, py::handle code) {
  static PyObject* const orderstatus = attr_name("orderstatus");
  static PyObject* const statuscode = attr_name("statuscode");
  static PyObject* const mdate = attr_name("mdate");
  set_attr(record, orderstatus, status);
  set_attr(record, statuscode, code);
  set_attr(record, mdate, stamp(Stamp::date_time));
}

// A return code of zeros only ("0000000") reports success, not a rejection.
inline bool is_success_code(py::handle returncode) {
  if (!PyUnicode_Check(returncode.ptr())) return false;
  const py::object code = strip(returncode);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(code.ptr());
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyUnicode_READ_CHAR(code.ptr(), i) != '0') return false;
  return true;
}

// The status a rejection or a failed send gives a request's order, as a
// step of its history.
class StatusStep final : public OrderStep {
 public:
  StatusStep(py::handle status, py::handle code)
      : status_(py::reinterpret_borrow<py::object>(status)),
        code_(py::reinterpret_borrow<py::object>(code)) {}
  void take(const py::object& rec) const override { set_request_status(rec, status_, code_); }

 private:
  py::object status_, code_;
};

}  // namespace detail

// Takes `step` on the booked order `rec`, with the book locked; kept in the
// order's history while a change of it is unsettled.
inline void take_step(OrderBook& book, const py::object& rec, const OrderStepPtr& step) {
  book.histories.take_step(rec, step);
}

// The server answered the request numbered `seq` (a frame's header
// sequence field, its padding aside): a change under that number is
// settled, since the server has it. Book locked.
inline void settle_answered(OrderBook& book, py::handle seq) {
  if (!PyUnicode_Check(seq.ptr())) return;
  book.histories.settle(strip(seq));
}

// The server's rejection of the request numbered `seq` (a 200 frame): the
// order record it names shows "中台回覆錯誤:" + returncode + " " + message with
// the status code "9999"; nothing else changes. Returns that record, or None
// when the number names no request. A return code of zeros only is the
// server's success echo, not a rejection: nothing changes and None returns.
// Either settles a change under that number.
inline py::object book_rejection(OrderBook& book, py::handle returncode, py::handle message,
                                 py::handle seq) {
  static PyObject* const prefix = constant_text("中台回覆錯誤:");
  static PyObject* const blank = constant_text(" ");
  static PyObject* const rejected = constant_text("9999");
  const bool success = detail::is_success_code(returncode);
  BookLock hold(*book.mutex);
  settle_answered(book, seq);
  if (success) return py::none();
  py::object rec = book.request_record(seq);
  if (!rec) return py::none();
  const py::str status = concat({prefix, returncode, blank, message});
  take_step(book, rec, std::make_shared<detail::StatusStep>(status, rejected));
  return rec;
}

// The change numbered `seq` of the booked order `rec`, with the book locked:
// filed under its number in _NewSeqData (`booked` is set from then on), then
// `terms` written on the record. The change joins the order's history until
// it is settled (written whole: settle_change; answered: settle_answered)
// or taken back (never written: book_send_failure).
inline void book_change(OrderBook& book, const py::object& seq, const py::object& rec,
                        std::vector<ChangeTerm> terms, py::object& booked) {
  OrderBook::file(book.new_seq_data, seq, rec);
  booked = seq;
  book.histories.book_change(seq, rec, std::move(terms));
}

// The change numbered `seq` was written whole: it is settled. Native steps
// under the GIL only: never waits for the book's lock, and a take-back under
// way meanwhile works on its own copy.
inline void settle_change(OrderBook& book, py::handle seq) noexcept {
  std::exception_ptr failure;
  try {
    book.histories.settle(seq);
  } catch (...) {
    failure = qv::caught_or_park();
  }
  if (failure) qv::python_error(std::move(failure));  // dropped: the change stays unsettled
}

namespace detail {

// Takes back the change numbered `seq`, never written: its order ends as
// if the change had never been booked, and the number leaves _NewSeqData.
// The changed order's record, or null when the book holds no unsettled
// change under `seq`. Book locked.
inline py::object take_back_change(OrderBook& book, py::handle seq) {
  OrderHistories::TakenBack taken = book.histories.take_back(seq);
  if (!taken.found) return py::object();
  py::object rec = taken.rec ? taken.rec : OrderBook::find(book.new_seq_data, seq);
  if (rec && OrderBook::find(book.new_seq_data, seq).ptr() == rec.ptr() &&
      PyDict_DelItem(book.new_seq_data.ptr(), seq.ptr()) != 0)
    throw py::error_already_set();
  return rec;
}

}  // namespace detail

// The request numbered `seq` could not be written to the server. A new
// order shows `status` with `code` (the module's "委託傳送失敗", "ERR1")
// instead of staying pending for ever. A change is taken back: its order
// ends as if the change had never been booked, with every reply, fill and
// other change since, as the server keeps it; when taking it back raises,
// the order is left as it was and the change stays booked. Returns that
// record (a change already written or answered leaves it untouched), or
// None when the number names no request.
inline py::object book_send_failure(OrderBook& book, py::handle seq, py::handle status,
                                    py::handle code) {
  BookLock hold(*book.mutex);
  if (py::object rec = detail::take_back_change(book, seq)) return rec;
  if (!is_nonempty_text(seq)) return py::none();
  if (py::object rec = OrderBook::find(book.seq_data, seq)) {
    take_step(book, rec, std::make_shared<detail::StatusStep>(status, code));
    return rec;
  }
  py::object rec = OrderBook::find(book.new_seq_data, seq);
  return rec ? rec : py::none();
}

// The Python objects an OrderBook member holds, for the cycle collector
// (qv::gc_support<T, EachBookObject<&T::book>>()). A history's steps keep
// what they read of a reply or fill (its texts and numbers, the message
// itself for the foreign rules) out of the collector's view: a cycle through
// them stays until the change is settled.
template <auto BookMember>
struct EachBookObject {
  template <class T, class F>
  void operator()(T& owner, F&& f) const {
    OrderBook& b = owner.*BookMember;
    for (py::object* o : {&b.seq_data, &b.new_seq_data, &b.orderno_data, &b.match_data,
                          &b.networkid_data, &b.beginseq})
      f(*o);
    b.histories.each_object(f);  // f runs no Python code
  }
};

// The book's lock as the order-message objects show it (`_lock`): acquire,
// release, locked and the with-statement, as a threading.Lock offers them.
struct BookLockHandle {
  std::shared_ptr<BookMutex> mutex;
};

namespace detail {

// Hands threading.Lock.acquire's arguments to a fresh threading.Lock, which
// raises the interpreter's own error for what it refuses.
inline void check_as_threading_lock(bool blocking, py::handle timeout) {
  const py::object lock = imported("threading", "Lock")();
  if (truthy(lock.attr("acquire")(py::bool_(blocking), timeout))) lock.attr("release")();
}

// The timeout acquire waits for, in seconds (< 0: without end), from
// threading.Lock.acquire's arguments, read once as threading.Lock reads them:
// a float by its value, anything else through __index__. Exact ints and
// floats that are -1 or 0 to 1e9 are taken at once; any other value is first
// checked by a fresh threading.Lock (check_as_threading_lock) as the number
// it was read as (a non-blocking call's timeout, a negative one, NaN, one
// too large). What is not read as a number stands for itself there: a value
// without __index__ is handed as it is, for the interpreter's own text, and
// an __index__ that overflowed as a number beyond any timeout; any other
// error of __index__ is raised as it is, as threading.Lock raises it.
inline double lock_timeout(bool blocking, py::handle timeout) {
  PyObject* t = timeout.ptr();
  py::object number;
  std::optional<py::error_already_set> unread;  // why the timeout is no number
  if (PyFloat_Check(t)) {
    number = py::float_(PyFloat_AS_DOUBLE(t));
  } else {
    number = py::reinterpret_steal<py::object>(PyNumber_Index(t));
    if (!number) {
      const PyNumberMethods* ops = Py_TYPE(t)->tp_as_number;
      const bool has_index = ops && ops->nb_index;
      if (has_index && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      unread.emplace();
      number = has_index ? py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL))
                         : py::reinterpret_borrow<py::object>(timeout);
    }
  }
  double seconds = unread ? -2 : PyFloat_AsDouble(number.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {  // an int beyond a double: the check says why
    PyErr_Clear();
    seconds = -2;
  }
  constexpr double kPlainMax = 1e9;  // far below threading.TIMEOUT_MAX
  const bool plain = seconds == -1 || (blocking && seconds >= 0 && seconds <= kPlainMax);
  if (!plain) {
    check_as_threading_lock(blocking, number);
    if (unread) throw *unread;
    seconds = PyFloat_AsDouble(number.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  return blocking ? seconds : 0;
}

}  // namespace detail

// Define the lock handle class in `m` (once per module; module-local), its
// methods with threading.Lock's parameters, defaults and errors.
inline void define_book_lock(py::module_& m) {
  Class<BookLockHandle> cls(m, "_BookLock", py::module_local());
  auto mutex = [](const Self& self) -> BookMutex& { return *self_as<BookLockHandle>(self).mutex; };
  def_method(cls, "acquire",
             signature_of(cls, "acquire", {"blocking", "timeout"}, {py::bool_(true), py::int_(-1)}),
             [mutex](const Self& self, py::handle blocking, py::handle timeout) {
               BookMutex& m = mutex(self);
               const bool block = truthy(blocking);
               return m.acquire(block, detail::lock_timeout(block, timeout));
             });
  def_method<0>(cls, "release", {}, [mutex](const Self& self) { mutex(self).release(); });
  def_method<0>(cls, "locked", {}, [mutex](const Self& self) { return mutex(self).locked(); });
  def_method<0>(cls, "__enter__", {},
                [mutex](const Self& self) { return mutex(self).acquire(true, -1); });
  Signature exit_sig = signature_of(cls, "__exit__", {});
  exit_sig.varargs = "args";
  def_method(cls, "__exit__", std::move(exit_sig),
             NativeFunction::Body([mutex](const Self& self, const py::handle*) {
               mutex(self).release();
               return py::none();
             }));
}

// The book's attributes on the order-message class T (which holds the book
// as its member `Book`): the five dictionaries (read-only: the book keeps
// them for its whole life), the serial and the prefix (read and written
// under the book's own rules) and the lock.
template <class T, OrderBook T::*Book>
void def_book_attributes(Class<T>& cls) {
  auto dict_property = [&cls](const char* name, py::object OrderBook::*member) {
    def_property<T>(cls, name, [member](T& self) { return (self.*Book).*member; });
  };
  dict_property("_SeqData", &OrderBook::seq_data);
  dict_property("_NewSeqData", &OrderBook::new_seq_data);
  dict_property("_ordernoData", &OrderBook::orderno_data);
  dict_property("_matchData", &OrderBook::match_data);
  dict_property("_NetWorkidData", &OrderBook::networkid_data);
  def_property<T>(
      cls, "_order_current_serial", [](T& self) { return (self.*Book).serial; },
      [](T& self, py::handle value) {
        require_int(value, "_order_current_serial");
        const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())
          throw py::error_already_set();
        BookLock hold(*(self.*Book).mutex);
        (self.*Book).serial = n;
      });
  def_property<T>(cls, "_lock", [](T& self) { return BookLockHandle{(self.*Book).mutex}; });
  def_property<T>(
      cls, "_beginseq", [](T& self) { return (self.*Book).beginseq; },
      [](T& self, py::object value) { (self.*Book).beginseq = std::move(value); });
}

// The operations of an order-message class T (which holds the book as its
// member `Book`) that are not the book's own: its rules for requests,
// replies and fills, and its error texts.
template <class T>
struct OrderLogicOps {
  // Books the request, sets `booked` to its sequence number at once (before
  // the frame is built; left unset when nothing is booked), then builds the
  // frame: order_send's triple.
  py::object (*order_send)(T&, py::handle request, py::object& booked);
  py::object (*parse_reply)(T&, py::handle reply, py::handle seq);
  py::object (*parse_match)(T&, py::handle fill, py::handle seq);
  py::object (*convert_to_bytes)(py::handle request);
  py::object (*convert_to_str)(py::handle request);
  py::object send_failed_status, send_failed_code;  // what mark_failed shows
};

namespace detail {

// The operations of T as def_order_logic was given them, for its C table.
// Never destroyed: the texts it holds are kept to the process's end, as a
// static destroyed at exit would drop them after the interpreter is gone.
template <class T>
OrderLogicOps<T>& order_logic_ops() {
  static auto* ops = new OrderLogicOps<T>{};
  return *ops;
}

// The T behind `logic` for an entry of T's table. The table is reached
// through a class attribute: one assigned from another class's gives the
// entry an object of that other class.
template <class T>
T& table_self(PyObject* logic) {
  if (T* self = built<T>(logic)) return *self;
  const py::detail::type_info* cls = class_info<T>();
  const std::string name = cls ? cls->type->tp_name : py::type_id<T>();
  if (cls && PyObject_TypeCheck(logic, cls->type)) raise_never_built(cls);
  throw py::type_error(std::string("the order-logic table of ") + name + " (" + kOrderLogicAttr +
                       ") was reached through a '" + Py_TYPE(logic)->tp_name +
                       "' object: that class's table is not its own");
}

// T's order_send; the number it books is told to this thread's watch of the
// book, whatever follows the booking.
template <class T, OrderBook T::*Book>
py::object send_and_tell(T& self, py::handle request) {
  struct Tell {
    OrderBook& book;
    py::object seq;
    ~Tell() {
      if (seq) book.note_booked(seq);
    }
  } tell{self.*Book, py::object()};
  return order_logic_ops<T>().order_send(self, request, tell.seq);
}

template <class T, OrderBook T::*Book>
PyObject* order_send_entry(PyObject* logic, PyObject* request) {
  return c_entry(
      [&]() -> py::object { return send_and_tell<T, Book>(table_self<T>(logic), request); });
}

template <class T, OrderBook T::*Book>
int watch_entry(PyObject* logic, OrderLogicWatch* watch) {
  PyObject* done = c_entry([&]() -> py::object {
    OrderBook& book = table_self<T>(logic).*Book;
    *watch = OrderLogicWatch{&book, book.open_watch()};
    return py::none();
  });
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}

inline PyObject* end_watch_entry(OrderLogicWatch watch) {
  return static_cast<OrderBook*>(watch.book)->close_watch(watch.id).release().ptr();
}

inline void written_entry(OrderLogicWatch watch, PyObject* seq) {
  settle_change(*static_cast<OrderBook*>(watch.book), seq);
}

}  // namespace detail

// The methods of an order-message class as native methods: order_send,
// parse_reply, parse_match, parse_error, convert_to_bytes and convert_to_str
// (through the class with any first argument), getseq, mark_failed; then
// the book's attributes (def_book_attributes); then the table through which
// the trading client calls order_send and watches what is booked
// (qv/order_logic_table.hpp). order_send, however it is reached, tells the
// number it books to the calling thread's watch.
template <class T, OrderBook T::*Book>
void def_order_logic(Class<T>& cls, OrderLogicOps<T> ops) {
  auto me = [](const Self& self) -> T& { return self_as<T>(self); };
  def_method(cls, "order_send", {"obj"}, [me](const Self& self, const py::handle* a) {
    return detail::send_and_tell<T, Book>(me(self), a[0]);
  });
  def_method(cls, "parse_reply", {"obj", "seq"}, [ops, me](const Self& self, const py::handle* a) {
    return ops.parse_reply(me(self), a[0], a[1]);
  });
  def_method(cls, "parse_match", {"obj", "seq"}, [ops, me](const Self& self, const py::handle* a) {
    return ops.parse_match(me(self), a[0], a[1]);
  });
  def_method(cls, "parse_error", {"returncode", "message", "seq"},
             [me](const Self& self, const py::handle* a) {
               return book_rejection(me(self).*Book, a[0], a[1], a[2]);
             });
  def_method_any_self(cls, "convert_to_bytes", {"obj"}, [ops](py::handle, const py::handle* a) {
    return ops.convert_to_bytes(a[0]);
  });
  def_method_any_self(cls, "convert_to_str", {"obj"}, [ops](py::handle, const py::handle* a) {
    return ops.convert_to_str(a[0]);
  });
  def_method(cls, "getseq", std::vector<std::string>{}, [me](const Self& self, const py::handle*) {
    return (me(self).*Book).next_seq();
  });
  def_method(
      cls, "mark_failed", {"seq"},
      [ops, me](const Self& self, const py::handle* a) {
        return book_send_failure(me(self).*Book, a[0], ops.send_failed_status,
                                 ops.send_failed_code);
      },
      {},
      "The request numbered `seq` could not be written: a new order shows ERR1, a change is "
      "taken back (its order left as it was before it).");
  def_book_attributes<T, Book>(cls);
  detail::order_logic_ops<T>() = ops;
  static const OrderLogicTable table{kOrderLogicVersion, &detail::order_send_entry<T, Book>,
                                     &detail::watch_entry<T, Book>, &detail::end_watch_entry,
                                     &detail::written_entry};
  cls.attr(kOrderLogicAttr) = py::capsule(static_cast<const void*>(&table), kOrderLogicCapsule);
}

}  // namespace qv

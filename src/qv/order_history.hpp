// The order histories of an order book: what the book keeps of an order
// while a change of it is unsettled, to take that change back if its frame
// is never written.
//
// A change is unsettled from its booking until it is settled (its frame was
// written whole, or the server answered it: either way the server has it)
// or taken back (its frame was never written). An order's history holds,
// from its oldest unsettled change on, every change, every step of the book
// (a reply, fill, rejection or failed send) and every write of someone else
// on the order's terms, in the order they came; each unsettled change keeps
// the terms as they stood just before it. Taking back a change sets the
// terms as they stood before the oldest unsettled change and takes every
// other entry again: the order ends as if that change had never been
// booked. Once the oldest unsettled change is settled, the history lets go
// of every entry before the next unsettled one, and the book of the order
// once none is left.
//
// Histories are found by key: by the order record, and by the change's
// number. Everything here runs with the GIL held (and the book's lock, but
// for settling after a write). Python code may run inside (a caller's
// record getter or setter, a finalizer) and may change a history
// meanwhile: a replay works on a copy of the entries and finds what it
// writes back by key; only the index of changes holds positions in a
// history, and an entry leaves the index as it leaves its history.
#pragma once

#include <pybind11/pybind11.h>

#include <time.h>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/ops.hpp"
#include "qv/stamp.hpp"

namespace qv {

namespace py = pybind11;

// One term a change (or someone other than the book) writes on an order:
// the attribute and its new value.
struct ChangeTerm {
  PyObject* name;
  py::object value;
};

// What the book writes on a booked order besides a change: a reply, a fill,
// a rejection, a failed send. While a change of the order is unsettled, the
// step is kept in the order's history, to be taken again if that change is
// taken back.
class OrderStep {
 public:
  virtual ~OrderStep() = default;
  // Writes the step on the order record `rec`; the step's filing in the
  // book's dictionaries is not part of it. Its time stamps show
  // stamp_second(). Book locked.
  virtual void take(const py::object& rec) const = 0;
};
using OrderStepPtr = std::shared_ptr<const OrderStep>;

// The values of an order's terms (OrderHistories' `terms`), in that order;
// null for one the record lacks.
using TermValues = std::vector<py::object>;

struct OrderHistory {
  struct Entry {
    std::uint64_t change = 0;       // a change's number in the book; 0: no change
    std::vector<ChangeTerm> terms;  // what the change, or someone else, wrote
    OrderStepPtr step;              // a step of the book
    time_t second = 0;              // the second the step was first taken at
    bool settled = false;           // a change written whole or answered
    TermValues before;              // an unsettled change: the terms just before it

    bool unsettled_change() const { return change != 0 && !settled; }

    static Entry written_by_others(std::vector<ChangeTerm> terms) {
      Entry e;
      e.terms = std::move(terms);
      return e;
    }
    static Entry of_step(OrderStepPtr step, time_t second) {
      Entry e;
      e.step = std::move(step);
      e.second = second;
      return e;
    }
    // What a replay takes of the entry (not the terms before it).
    Entry to_replay() const {
      Entry e = of_step(step, second);
      e.change = change;
      e.terms = terms;
      e.settled = settled;
      return e;
    }
  };
  using Entries = std::list<Entry>;

  py::object rec;
  TermValues as_book_left;  // the terms as the book last left them
  Entries entries;          // from the oldest unsettled change on
};

class OrderHistories {
 public:
  // `terms`: every attribute the order logic's changes and steps write on a
  // booked order; kept, so it must outlive the histories.
  explicit OrderHistories(const std::vector<PyObject*>* terms) : terms_(terms) {}

  // An unsettled change's sequence number -> its number among the book's
  // changes (an int).
  py::object changes = py::dict();

  // Books the change `seq` of the order `rec`: files its number, then
  // writes `terms` on the record; the change joins the order's history.
  void book_change(const py::object& seq, const py::object& rec, std::vector<ChangeTerm> terms);

  // Takes `step` on the order `rec`; kept in its history, if it has one.
  void take_step(const py::object& rec, const OrderStepPtr& step);

  // The change `seq` (if it names an unsettled one) is settled.
  void settle(py::handle seq);

  struct TakenBack {
    bool found = false;  // `seq` named an unsettled change, now taken back
    py::object rec;      // its order's record; null when it had no history
  };
  // Takes back the unsettled change `seq`, never written (see the file
  // head). When a replayed step raises, every term is set back as it was
  // before the call and the error goes on: the change stays booked and
  // unsettled.
  TakenBack take_back(py::handle seq);

  // f(py::object&) on every Python object held (a step's own objects
  // aside); f runs no Python code.
  template <class F>
  void each_object(F&& f) {
    f(changes);
    for (auto& [key, h] : by_record_) {
      f(h->rec);
      for (py::object& v : h->as_book_left) f(v);
      for (OrderHistory::Entry& e : h->entries) {
        for (ChangeTerm& term : e.terms) f(term.value);
        for (py::object& v : e.before) f(v);
      }
    }
  }

 private:
  using Entries = OrderHistory::Entries;
  struct ChangeSlot {
    std::shared_ptr<OrderHistory> history;
    Entries::iterator entry;
  };
  // What a change's settling or taking back lets go of, released once the
  // histories are whole again (a release may run Python code).
  struct Released {
    Entries entries;
    std::shared_ptr<OrderHistory> history;
  };

  std::shared_ptr<OrderHistory> history_of(PyObject* rec) const {
    const auto it = by_record_.find(rec);
    return it == by_record_.end() ? nullptr : it->second;
  }

  TermValues read_terms(py::handle rec) const;
  void write_terms(py::handle rec, const TermValues& values) const;
  void set_back(py::handle rec, const TermValues& values) const noexcept;
  void note_left(const py::object& rec);
  std::vector<ChangeTerm> written_by_others(const OrderHistory& h, const TermValues& now) const;
  std::uint64_t unfile(py::handle seq);
  void drop_settled_head(const std::shared_ptr<OrderHistory>& h, Released& released);

  const std::vector<PyObject*>* terms_;
  std::uint64_t last_change_ = 0;
  std::unordered_map<PyObject*, std::shared_ptr<OrderHistory>> by_record_;
  std::unordered_map<std::uint64_t, ChangeSlot> by_change_;  // the unsettled changes
};

// ---- reading and writing terms ----

// The terms of `rec` as they stand.
inline TermValues OrderHistories::read_terms(py::handle rec) const {
  TermValues values;
  values.reserve(terms_->size());
  for (PyObject* name : *terms_) {
    PyObject* v = PyObject_GetAttr(rec.ptr(), name);
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    values.push_back(py::reinterpret_steal<py::object>(v));
  }
  return values;
}

// rec.<name> = value, or del rec.<name> for a null value.
inline void set_term(py::handle rec, PyObject* name, py::handle value) {
  if (value) {
    set_attr(rec, name, value);
  } else if (PyObject_HasAttr(rec.ptr(), name) && PyObject_DelAttr(rec.ptr(), name) != 0) {
    throw py::error_already_set();
  }
}

// Sets the terms of `rec` to `values`.
inline void OrderHistories::write_terms(py::handle rec, const TermValues& values) const {
  for (size_t i = 0; i < values.size() && i < terms_->size(); ++i)
    set_term(rec, (*terms_)[i], values[i]);
}

// Sets back every term of `rec` that no longer holds its value in `values`;
// one whose setting back raises keeps what it holds (the error is dropped).
inline void OrderHistories::set_back(py::handle rec, const TermValues& values) const noexcept {
  for (size_t i = 0; i < values.size() && i < terms_->size(); ++i) {
    std::exception_ptr failure;
    try {
      PyObject* name = (*terms_)[i];
      PyObject* v = PyObject_GetAttr(rec.ptr(), name);
      if (!v) PyErr_Clear();
      const py::object now = py::reinterpret_steal<py::object>(v);
      if (now.ptr() != values[i].ptr()) set_term(rec, name, values[i]);
    } catch (...) {
      failure = caught_or_park();
    }
    if (failure) python_error(std::move(failure));  // dropped
  }
}

// The book's last step or change of `rec` is taken: its history (if any)
// keeps the terms as they now stand, to tell them from writes of anyone
// else.
inline void OrderHistories::note_left(const py::object& rec) {
  if (!history_of(rec.ptr())) return;
  TermValues now = read_terms(rec);
  if (const std::shared_ptr<OrderHistory> h = history_of(rec.ptr())) std::swap(h->as_book_left, now);
}

// The terms someone other than the book wrote since the book last left the
// order (`now` is how they stand): each with its new value. A term deleted
// meanwhile is not one of them.
inline std::vector<ChangeTerm> OrderHistories::written_by_others(const OrderHistory& h,
                                                                 const TermValues& now) const {
  std::vector<ChangeTerm> written;
  for (size_t i = 0; i < now.size() && i < terms_->size(); ++i)
    if (now[i] && (i >= h.as_book_left.size() || now[i].ptr() != h.as_book_left[i].ptr()))
      written.push_back(ChangeTerm{(*terms_)[i], now[i]});
  return written;
}

// ---- booking, steps, settling ----

inline void OrderHistories::book_change(const py::object& seq, const py::object& rec,
                                        std::vector<ChangeTerm> terms) {
  const std::uint64_t change = ++last_change_;
  if (PyDict_SetItem(changes.ptr(), seq.ptr(), py::int_(change).ptr()) != 0)
    throw py::error_already_set();
  TermValues now = read_terms(rec);
  OrderHistory::Entry entry;
  entry.change = change;
  entry.terms = terms;
  std::shared_ptr<OrderHistory> h = history_of(rec.ptr());
  std::vector<ChangeTerm> others;
  if (h) {
    others = written_by_others(*h, now);
  } else {
    h = std::make_shared<OrderHistory>();
    h->rec = rec;
    h->as_book_left = now;
  }
  entry.before = std::move(now);
  Entries added;
  if (!others.empty()) added.push_back(OrderHistory::Entry::written_by_others(std::move(others)));
  added.push_back(std::move(entry));
  const auto [filed, fresh] = by_record_.emplace(rec.ptr(), h);
  try {
    by_change_.emplace(change, ChangeSlot{h, std::prev(added.end())});
  } catch (...) {  // out of memory: the history stays as it was (`h` holds a fresh one)
    if (fresh) by_record_.erase(filed);
    throw;
  }
  h->entries.splice(h->entries.end(), added);
  for (const ChangeTerm& term : terms) set_attr(rec, term.name, term.value);
  note_left(rec);
}

inline void OrderHistories::take_step(const py::object& rec, const OrderStepPtr& step) {
  const time_t second = stamp_second();
  if (!by_record_.empty() && history_of(rec.ptr())) {
    const TermValues now = read_terms(rec);
    if (const std::shared_ptr<OrderHistory> h = history_of(rec.ptr())) {
      Entries added;
      std::vector<ChangeTerm> others = written_by_others(*h, now);
      if (!others.empty()) added.push_back(OrderHistory::Entry::written_by_others(std::move(others)));
      added.push_back(OrderHistory::Entry::of_step(step, second));
      h->entries.splice(h->entries.end(), added);
    }
  }
  {
    const StampsPinned pinned(second);
    step->take(rec);
  }
  note_left(rec);
}

// The number of the unsettled change `seq`, which leaves `changes`; 0 when
// `seq` names none.
inline std::uint64_t OrderHistories::unfile(py::handle seq) {
  PyObject* found = PyDict_GetItemWithError(changes.ptr(), seq.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return 0;
  }
  const std::uint64_t change = PyLong_AsUnsignedLongLong(found);
  if (PyDict_DelItem(changes.ptr(), seq.ptr()) != 0) throw py::error_already_set();
  return change;
}

// The history `h` lets go of every entry before its oldest unsettled change,
// and the book of `h` when it holds none.
inline void OrderHistories::drop_settled_head(const std::shared_ptr<OrderHistory>& h,
                                              Released& released) {
  Entries& entries = h->entries;
  auto first = entries.begin();
  while (first != entries.end() && !first->unsettled_change()) ++first;
  released.entries.splice(released.entries.end(), entries, entries.begin(), first);
  if (!entries.empty()) return;
  const auto it = by_record_.find(h->rec.ptr());
  if (it != by_record_.end() && it->second == h) {
    released.history = std::move(it->second);
    by_record_.erase(it);
  }
}

inline void OrderHistories::settle(py::handle seq) {
  Released released;
  TermValues before;
  const std::uint64_t change = unfile(seq);
  const auto slot = by_change_.find(change);
  if (!change || slot == by_change_.end()) return;
  const std::shared_ptr<OrderHistory> h = std::move(slot->second.history);
  const Entries::iterator entry = slot->second.entry;
  by_change_.erase(slot);
  entry->settled = true;
  std::swap(before, entry->before);
  if (entry == h->entries.begin()) drop_settled_head(h, released);
}

// ---- taking back ----

inline OrderHistories::TakenBack OrderHistories::take_back(py::handle seq) {
  PyObject* found = PyDict_GetItemWithError(changes.ptr(), seq.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  const std::uint64_t change = PyLong_AsUnsignedLongLong(found);
  const auto slot = by_change_.find(change);
  if (slot == by_change_.end()) {  // booked, but its history was never made
    unfile(seq);
    return {true, py::object()};
  }
  const std::shared_ptr<OrderHistory> h = slot->second.history;
  const py::object rec = h->rec;

  // What the replay takes: the terms before the oldest unsettled change,
  // then every other entry, then what someone else wrote since the book's
  // last entry. Copied: Python code may run meanwhile.
  const TermValues now = read_terms(rec);
  const TermValues base = h->entries.empty() ? TermValues() : h->entries.front().before;
  std::vector<OrderHistory::Entry> replayed;
  for (const OrderHistory::Entry& e : h->entries)
    if (e.change != change) replayed.push_back(e.to_replay());
  Entries others;
  if (std::vector<ChangeTerm> w = written_by_others(*h, now); !w.empty()) {
    others.push_back(OrderHistory::Entry::written_by_others(std::move(w)));
    replayed.push_back(others.back().to_replay());
  }
  std::vector<std::pair<std::uint64_t, TermValues>> befores;  // of each unsettled change
  TermValues left;

  std::exception_ptr failure;
  try {
    write_terms(rec, base);
    for (const OrderHistory::Entry& e : replayed) {
      if (e.step) {
        const StampsPinned pinned(e.second);
        e.step->take(rec);
        continue;
      }
      if (e.unsettled_change()) befores.emplace_back(e.change, read_terms(rec));
      for (const ChangeTerm& term : e.terms) set_attr(rec, term.name, term.value);
    }
    left = read_terms(rec);
  } catch (...) {
    failure = caught_or_park();
  }
  if (failure) {
    set_back(rec, now);
    std::rethrow_exception(failure);
  }

  // The change leaves the book; what the replay found is kept.
  Released released;
  unfile(seq);
  if (const auto again = by_change_.find(change); again != by_change_.end()) {
    const std::shared_ptr<OrderHistory> in = again->second.history;
    released.entries.splice(released.entries.end(), in->entries, again->second.entry);
    by_change_.erase(again);
  }
  h->entries.splice(h->entries.end(), others);
  for (auto& [number, before] : befores) {
    const auto s = by_change_.find(number);
    if (s != by_change_.end() && s->second.history == h) std::swap(s->second.entry->before, before);
  }
  h->as_book_left = std::move(left);
  drop_settled_head(h, released);
  return {true, rec};
}

}  // namespace qv

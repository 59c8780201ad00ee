// The trading clients' way into their order logic (the domestic and foreign
// order books, qv/orderbook.hpp): a C function table that the order-logic
// classes publish as the class attribute `__quvo_order_logic__` (a
// PyCapsule). Only this plain C table crosses from the order logic's module
// to the client's.
//
// Through it the client calls the class's own order_send, and watches what
// the class's order_send books on its thread while a request is sent,
// whoever calls it (the client itself, an order_send set on the instance, a
// subclass's through super()): whatever ends the request after a booking,
// before its frame is written whole, the client learns every booked number
// and leaves none pending: the one written is kept, every other is marked
// failed. A change written whole is settled, so the book lets go of what it
// kept to take it back.
#pragma once

#include <Python.h>

namespace qv {

constexpr const char* kOrderLogicCapsule = "quvo.order_logic";
constexpr const char* kOrderLogicAttr = "__quvo_order_logic__";
constexpr unsigned kOrderLogicVersion = 3;

extern "C" {
// One open watch of a thread's bookings in one order logic's book. Valid
// while that order logic lives.
struct OrderLogicWatch {
  void* book;
  unsigned long long id;
};

struct OrderLogicTable {
  unsigned version;  // kOrderLogicVersion
  // GIL held. The class's own order_send(request) of `logic`, an instance
  // of the class that publishes the table: a new reference to its triple
  // (sequence number, frame, untransformed frame), or null with the
  // exception set.
  PyObject* (*order_send)(PyObject* logic, PyObject* request);
  // GIL held. Opens a watch of what this thread books in the book of
  // `logic` (an instance of the class or of a subclass): 0, or -1 with the
  // exception set when `logic` is none.
  int (*watch)(PyObject* logic, OrderLogicWatch* watch);
  // GIL held. Ends the watch: a new reference to a tuple of the sequence
  // numbers the class's order_send booked on this thread while it was open,
  // oldest first, or null (no exception set) when it booked nothing. Never
  // fails.
  PyObject* (*end_watch)(OrderLogicWatch watch);
  // GIL held. The request numbered `seq`, seen by `watch`, was written
  // whole. Never fails.
  void (*written)(OrderLogicWatch watch, PyObject* seq);
};
}

}  // namespace qv

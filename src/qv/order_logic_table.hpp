// The trading clients' way into their order logic's order_send: a C
// function table that the order-logic classes (the domestic and foreign
// order books, qv/orderbook.hpp) publish as the class attribute
// `__quvo_order_logic__` (a PyCapsule). Only this plain C table crosses from
// the order logic's module to the client's.
//
// It tells the caller the moment a request is booked: whatever ends the
// request after that, before its frame is written (a frame that cannot be
// built, an interrupt), leaves the booked order marked failed, never pending.
#pragma once

#include <Python.h>

namespace qv {

constexpr const char* kOrderLogicCapsule = "quvo.order_logic";
constexpr const char* kOrderLogicAttr = "__quvo_order_logic__";
constexpr unsigned kOrderLogicVersion = 1;

extern "C" {
struct OrderLogicTable {
  unsigned version;  // kOrderLogicVersion
  // GIL held. order_send(request) of `logic`, an instance of the class that
  // publishes the table: a new reference to its triple (sequence number,
  // frame, untransformed frame), or null with the exception set. `*booked`
  // is set to a new reference to the request's sequence number as soon as
  // the request is booked (before its frame is built), and stays null when
  // nothing was booked; the caller owns it either way.
  PyObject* (*order_send)(PyObject* logic, PyObject* request, PyObject** booked);
};
}

}  // namespace qv

// The fast path from a link's receive thread to its owner's C++ frame
// handler: a C function table that a client class publishes as the class
// attribute `__quvo_frame_handler__` (a PyCapsule). Only this plain C table
// crosses from the client's module to `quvo.core.holvane`.
//
// When `Holvane.on_message` is a bound method of such a class, named as the
// table says and not overridden in Python, the receive thread calls
// `on_frame` for every accepted frame, without the GIL and without making a
// bytes object. Any other `on_message` takes the ordinary path.
#pragma once

#include <Python.h>

#include <cstddef>

namespace qv {

constexpr const char* kFrameHandlerCapsule = "quvo.frame_handler";
constexpr const char* kFrameHandlerAttr = "__quvo_frame_handler__";
constexpr unsigned kFrameHandlerVersion = 2;

extern "C" {
struct FrameHandler {
  unsigned version;    // kFrameHandlerVersion
  const char* method;  // the Python method it stands in for, "_holvane_on_message"
  // GIL held: the native object behind `owner`, or null for no fast path.
  void* (*context)(PyObject* owner);
  // Receive thread, GIL NOT held: one whole frame (header, body, end byte),
  // read on the connection whose `Holvane.socket` object is `socket` (a
  // borrowed reference, alive for the call): what answers the frame is
  // written there, never on a newer connection of the link.
  // Returns null, or a new reference to the exception the frame's handling
  // raised (made with the GIL held): an Exception goes to the link's
  // on_error, anything else ends the link through its failure path.
  PyObject* (*on_frame)(void* context, const char* data, size_t size, PyObject* socket);
};
}

}  // namespace qv

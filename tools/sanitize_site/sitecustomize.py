"""Loaded at the start of every interpreter that tools/sanitize runs.

The leak checker's fast unwinder cannot walk past the interpreter's own
frames (it is built without frame pointers), so an object that a third-party
library makes through the interpreter shows a stack of two interpreter frames
and nothing else: no suppression can name its library. The one such object
left at exit is the FFI object of cryptography's OpenSSL binding (cffi);
at exit it is marked with the leak checker's own ignore call, so that only
this object, and what it holds, goes unreported.
"""

import atexit
import ctypes
import sys


def _ignore_third_party_objects():
    binding = sys.modules.get("cryptography.hazmat.bindings._rust")
    if binding is None:
        return
    try:
        ignore = ctypes.CDLL(None).__lsan_ignore_object
    except AttributeError:  # not running under the leak checker
        return
    ignore.argtypes = [ctypes.c_void_p]
    ignore(id(binding._openssl.ffi))


atexit.register(_ignore_third_party_objects)

"""The trading client's side of the C table an order-logic class publishes
(`__quvo_order_logic__`): for tests and benchmarks that drive an order
logic alone and need a change written as the client writes it (booked under
a watch, then told written whole)."""

import ctypes

VERSION = 3


class Watch(ctypes.Structure):
    _fields_ = [("book", ctypes.c_void_p), ("id", ctypes.c_ulonglong)]


class _Table(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint),
        ("order_send", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)),
        ("watch", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(Watch))),
        ("end_watch", ctypes.PYFUNCTYPE(ctypes.c_void_p, Watch)),
        ("written", ctypes.PYFUNCTYPE(None, Watch, ctypes.py_object)),
    ]


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class ClientTable:
    """The table of the order logic `logic`'s class."""

    def __init__(self, logic):
        self.logic = logic
        self.table = _Table.from_address(
            _capsule_pointer(type(logic).__quvo_order_logic__, b"quvo.order_logic"))
        assert self.table.version == VERSION, self.table.version

    def book(self, request):
        """order_send(request) under a watch just opened: (watch, number)."""
        watch = Watch()
        if self.table.watch(self.logic, ctypes.byref(watch)) != 0:
            raise RuntimeError("no watch")
        try:
            return watch, self.table.order_send(self.logic, request)[0]
        except BaseException:
            self.end(watch)
            raise

    def written(self, watch, seq):
        """The request `seq` was written whole."""
        self.table.written(watch, seq)

    def end(self, watch):
        seen = self.table.end_watch(watch)
        if seen:
            ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(seen))

    def send_written(self, request):
        """A request booked and written whole, as the client sends it: its number."""
        watch, seq = self.book(request)
        self.written(watch, seq)
        self.end(watch)
        return seq

from quvo.quvo import Quvo as Quvo

__version__: str

# The metaclass of every class bound with pybind11 (pybind11_builtins.pybind11_type
# at run time, a module no stub can import); named here so that those classes'
# stubs declare it. Private: nothing of the package exports it.
class _pybind11_type(type): ...

// quvo.core._plain: a pybind11 module as any other module of the process
// writes and builds one: none of the package's headers, and built without
// the forced include the package's own modules get. A private module for
// the tests, installed with the package since they run against the
// installed package. The tests compare how its objects live and die with
// and without the package imported: the package's changes to pybind11's
// shared base must leave them as pybind11 alone does.
//
// `A` and `B` each hold a C++ object; `live()` counts those not yet
// destroyed.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

int live_objects = 0;

struct Counted {
  Counted() { ++live_objects; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --live_objects; }
};

struct A : Counted {};
struct B : Counted {};

}  // namespace

PYBIND11_MODULE(_plain, m) {
  m.doc() = "A plain pybind11 module, for the tests of the package's shared base.";
  py::class_<A>(m, "A").def(py::init<>());
  py::class_<B>(m, "B").def(py::init<>());
  m.def("live", [] { return live_objects; }, "The C++ objects of A and B not yet destroyed.");
}

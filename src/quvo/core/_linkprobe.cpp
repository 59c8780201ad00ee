// quvo.core._linkprobe: the smallest link client on the internal client
// base, for the tests and benchmarks of the base itself (not shipped).
//
// `Probe` connects with the settings of "probe" (auth_probe,
// probe_default_serverip, ...), sends QuoteSpec.connecting(userid) once the
// link is up, and counts the frames it receives on the fast path without the
// GIL. With `keep` true it also keeps each frame's bytes in `frames`. A frame
// whose body starts with "EXIT" raises SystemExit, "FAIL" ValueError, and
// "ANSW" puts the frame on `answers`. With `stamps` true, the first 8 body
// bytes are read as a send time (CLOCK_MONOTONIC ns, big-endian) and the
// delay to the frame's arrival is kept for `latencies()` (benchmarks).
//
// `_count_of(probe)` is `probe.count` through pybind11's own conversion,
// the one function of the package that takes a package object so: given
// another object, pybind11 calls that object's `_pybind11_conduit_v1_`
// (the tests of a program's end). A Probe whose constructor never ran is
// refused (TypeError), as its methods refuse it.
#include <time.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "qv/client.hpp"
#include "qv/quote_client.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

// The heartbeat and heads of the domestic quote channel.
using qv::quote::quote_spec;
py::object probe_heads() { return qv::quote::quote_heads("HEAD_REAL", "HEAD_QUERY"); }

const qv::LinkRules kRules = {
    "quvo.core._linkprobe",
    "probe",
    &qv::quote::quote_heartbeat,
    &probe_heads,
    "holvane_on_connected -Exception ",
    "holvane_on_connected -Exception ",
    "_holvane_on_error -Exception ",
    qv::LinkErrorOrder::log_then_report,
    qv::CallbackReport::text,
};

constexpr size_t kBody = 50;

struct Probe : qv::LinkClient, qv::LinkCallbackAttrs {
  Probe() : LinkClient(kRules) {}

  qv::Attr frames, answers, keep;
  std::atomic<long long> count{0};

  void send_on_connect(py::handle) override {
    qv::write_frame(holvane.get().attr("socket"), quote_spec().attr("connecting")(setting("userid")));
  }

  bool has_native_frames() const override { return true; }

  void on_frame(std::string_view frame, py::handle) override {
    count.fetch_add(1, std::memory_order_relaxed);
    if (stamps_.load(std::memory_order_relaxed) && frame.size() >= kBody + 8) keep_delay(frame);
    const std::string_view body = frame.size() > kBody ? frame.substr(kBody) : std::string_view();
    const bool exits = body.rfind("EXIT", 0) == 0, fails = body.rfind("FAIL", 0) == 0,
               answer = body.rfind("ANSW", 0) == 0;
    if (!exits && !fails && !answer && !keeps_.load(std::memory_order_relaxed)) return;
    qv::with_gil([&] {
      if (exits) {
        PyErr_SetNone(PyExc_SystemExit);
        throw py::error_already_set();
      }
      if (fails) throw py::value_error("frame refused");
      py::object b = qv::to_bytes(frame);
      if (answer) qv::queue_put(answers.get(), b);
      if (qv::truthy(keep.get())) frames.get().attr("append")(b);
    });
  }

  static void set_keep(Probe& p, const py::object& v) { p.keeps_ = qv::truthy(v); }

  std::atomic<bool> stamps_{false};
  std::vector<long long> delays() {
    std::lock_guard<std::mutex> lock(delays_m_);
    return delays_;
  }

 private:
  void keep_delay(std::string_view frame) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long sent = 0;
    for (size_t i = 0; i < 8; ++i) sent = (sent << 8) | static_cast<unsigned char>(frame[kBody + i]);
    std::lock_guard<std::mutex> lock(delays_m_);
    delays_.push_back(ts.tv_sec * 1000000000LL + ts.tv_nsec - sent);
  }

  std::atomic<bool> keeps_{false};
  std::mutex delays_m_;
  std::vector<long long> delays_;
};

// The Probe behind `obj`: a Probe instance's own, refused as its methods
// refuse it where its constructor never ran (its object was never built,
// and pybind11's conversion would hand over its unset memory); any other
// object through pybind11's own conversion.
const Probe& probe_of(py::handle obj) {
  if (!py::isinstance<Probe>(obj)) {
    try {
      return obj.cast<const Probe&>();
    } catch (const py::cast_error&) {
      // refused below, as a method refuses a self of another class
    }
  }
  return qv::self_as<Probe>(obj);
}

py::object new_list() { return py::list(); }
py::object new_queue() { return qv::new_answer_queue(); }

}  // namespace

PYBIND11_MODULE(_linkprobe, m) {
  qv::guard_object_base();
  m.doc() = "A minimal link client on the internal client base, for its tests and benchmarks.";
  qv::import_public_names(m, "quvo.core.holvane");
  m.attr("BackgroundLogger") = qv::import_attr("quvo.core.logger", "BackgroundLogger");
  qv::bind_answer_queue(m);

  const qv::Attrs<Probe> attrs =
      qv::LinkClient::attributes<Probe>() + qv::LinkCallbackAttrs::attributes<Probe>() +
      qv::Attrs<Probe>{
      {"frames", &Probe::frames, qv::fixed(qv::made_by(&new_list)), "Frames kept (keep true)."},
      {"answers", &Probe::answers, qv::fixed(qv::made_by(&new_queue)), "Frames of answers."},
      {"keep", &Probe::keep, qv::fixed(qv::boolean(false)), "Keep each frame's bytes.",
       &Probe::set_keep},
  };
  auto cls = qv::attr_class<Probe>(m, "Probe", attrs, "A minimal link client.");
  auto probe = [](const qv::Self& self) -> Probe& { return qv::self_as<Probe>(self); };
  qv::def_method<0>(cls, "start", {}, [probe](const qv::Self& self) { probe(self).start(self); });
  qv::def_method<0>(cls, "_connect", {},
                    [probe](const qv::Self& self) { probe(self).connect_link(); });
  qv::def_method<0>(cls, "close", {}, [probe](const qv::Self& self) { probe(self).close(self); });
  qv::def_method<0>(cls, "latencies", {}, [probe](const qv::Self& self) {
    py::list out;
    for (long long d : probe(self).delays()) out.append(d);
    return out;
  });
  qv::def_method<1>(cls, "wait_answer", {"timeout"},
                    [probe](const qv::Self& self, py::handle timeout) -> py::object {
                      Probe& p = probe(self);
                      auto item = qv::queue_get(p.answers.get(), qv::as_double(timeout));
                      return item ? *item : py::none();
                    });
  qv::def_property<Probe>(cls, "count", [](const Probe& p) { return p.count.load(); });
  qv::def_property<Probe>(
      cls, "stamps", [](const Probe& p) { return p.stamps_.load(); },
      [](Probe& p, py::handle v) { p.stamps_ = qv::truthy(v); });
  qv::def_link_handlers<Probe>(cls);
  m.def("_count_of", [](py::handle obj) { return probe_of(obj).count.load(); });
}

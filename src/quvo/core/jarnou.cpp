// quvo.core.jarnou: the HTTP client for the web API and the account server.
//
// Requests go through the `requests` package, one module-level call per
// request (no session, so no connection, cookie or authentication carries
// over), with its default certificate verification. Every request method
// turns whatever goes wrong into an HttpResponse; none raises.
#include <array>
#include <string>
#include <string_view>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

struct HttpResponseTag {};
using HttpResponse = qv::Record<HttpResponseTag>;

// Account-server return codes and their texts, in lookup order.
struct ReturnCode {
  const char* code;
  const char* contents;
};

constexpr ReturnCode kSystemCodes[] = {
    {"0", "成功"},
    {"1", "查無資料"},
    {"2", "輸入格式錯誤"},
    {"3", "日期超過區間範圍"},
    {"700", "訊息平台錯誤"},
    {"701", "智慧單錯誤"},
    {"881", "AS400 連線失敗"},
    {"991", "驗章失敗"},
    {"992", "後臺連線失敗"},
    {"993", "DB連線錯誤"},
    {"998", "系統錯誤"},
    {"999", "WEB系統錯誤"},
};

constexpr const char kUnknownCodePrefix[] = "錯誤代碼";

py::list system_code_mapping() {
  py::list table;
  for (const ReturnCode& rc : kSystemCodes) {
    py::dict entry;
    entry["SYSTEMCODE"] = py::str(rc.code);
    entry["CONTENTS"] = py::str(rc.contents);
    table.append(entry);
  }
  return table;
}

// The text of a return code; an unknown text code gives the prefix followed
// by the code. A code that is not text matches nothing and cannot be joined
// to the prefix, so it raises TypeError. The code is compared and joined as
// text, so any text from the server (lone surrogates included) maps.
py::str map_return_code_to_contents(const py::object& return_code) {
  if (!PyUnicode_Check(return_code.ptr()))
    throw py::type_error("can only concatenate str (not \"" + qv::type_name(return_code) +
                         "\") to str");
  for (const ReturnCode& rc : kSystemCodes)
    if (PyUnicode_CompareWithASCIIString(return_code.ptr(), rc.code) == 0)
      return py::str(rc.contents);
  PyObject* text = PyUnicode_Concat(qv::to_str(kUnknownCodePrefix).ptr(), return_code.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The Python modules the client works through. The modules are kept; their
// functions are looked up at each call.
py::module_ requests_module() {
  static qv::LazyObject mod([] { return py::object(qv::import_module("requests")); });
  return py::reinterpret_borrow<py::module_>(mod.get());
}

py::module_ json_module() {
  static qv::LazyObject mod([] { return py::object(qv::import_module("json")); });
  return py::reinterpret_borrow<py::module_>(mod.get());
}

// json.dumps with its standard settings: ASCII escapes, ", " and ": ".
py::object to_json(const py::handle& value) { return json_module().attr("dumps")(value); }

bool is_timeout(const qv::Caught& caught) {
  return qv::guarded_any(
      [&] {
        py::object timeout = requests_module().attr("exceptions").attr("Timeout");
        return py::isinstance(caught.error, timeout);
      },
      [](const qv::Caught&) { return false; });  // requests itself failed to load: not a time-out
}

bool status_is_200(const py::object& answer) {
  return py::object(answer.attr("status_code")).equal(py::int_(200));
}

HttpResponse make_response(bool ok, py::object statuscode, py::object errormessage,
                           py::object data) {
  HttpResponse r;
  r.values = {py::bool_(ok), std::move(statuscode), std::move(errormessage), std::move(data)};
  return r;
}

HttpResponse success(py::object data) {
  return make_response(true, py::int_(200), py::str(""), std::move(data));
}

HttpResponse failure(py::object statuscode, py::object errormessage) {
  return make_response(false, std::move(statuscode), std::move(errormessage), py::none());
}

// An answer whose status is not 200: its status and its body text.
HttpResponse status_failure(const py::object& answer) {
  return failure(answer.attr("status_code"), answer.attr("text"));
}

// The failure table shared by every request method: a time-out of the HTTP
// library first, then any other error, whose text (or, for connect_test, the
// error object itself) becomes the message.
enum class ErrorAs { text, object };

auto failure_from(ErrorAs as) {
  return [as](const qv::Caught& caught) {
    if (is_timeout(caught)) return failure(py::str(""), py::str("Timeout"));
    py::object message = as == ErrorAs::text ? py::object(qv::to_str(caught.text()))
                                             : caught.error;
    return failure(py::str(""), message);
  };
}

class Jarnou {
 public:
  // Declared in kJarnouAttrs.
  qv::Attr url, path, systemcode, timeout;

  // JSON POST to url + path + route.
  HttpResponse post(const py::object& route, const py::object& data) const {
    return qv::guarded(
        [&] {
          const Settings at = settings();
          py::object address = at.url + at.path + route;
          py::dict headers;
          headers["Content-Type"] = "application/json";
          headers["Accept-Encoding"] = "gzip";
          py::object answer = requests_module().attr("post")(
              address, py::arg("data") = to_json(data), py::arg("headers") = headers,
              py::arg("timeout") = at.timeout);
          return status_is_200(answer) ? success(answer) : status_failure(answer);
        },
        failure_from(ErrorAs::text));
  }

  // One account-server function call: the envelope goes as the form field
  // "data"; the answer's ROOT.HEAD.RETURNCODE decides.
  HttpResponse query(const py::object& function, const py::object& request) const {
    return qv::guarded(
        [&] {
          std::array<char, 9> time = qv::message_time();
          const Settings at = settings();
          py::object address = at.url + at.path;
          py::dict form;
          form["data"] = to_json(
              envelope({time.data(), time.size()}, function, at.systemcode, request));
          py::dict headers;
          headers["Content-Type"] = "application/x-www-form-urlencoded";
          py::object answer = requests_module().attr("post")(
              address, form, py::arg("headers") = headers, py::arg("timeout") = at.timeout);
          if (!status_is_200(answer)) return status_failure(answer);
          return read_envelope(json_module().attr("loads")(answer.attr("text"))["ROOT"]);
        },
        failure_from(ErrorAs::text));
  }

  // HEAD request to scheme://host[:port] of url.
  HttpResponse connect_test() const {
    return qv::guarded(
        [&] {
          const Settings at = settings();
          py::object answer = requests_module().attr("head")(
              server_root(at.url), py::arg("timeout") = at.timeout);
          if (status_is_200(answer)) return success(py::none());
          return failure(answer.attr("status_code"), py::str(""));
        },
        failure_from(ErrorAs::object));
  }

  void change_url(py::object new_url) { url.set(std::move(new_url)); }

 private:
  // The attributes as one request uses them, taken at its start: a change
  // made meanwhile by another thread does not reach a request under way.
  struct Settings {
    py::object url, path, systemcode, timeout;
  };
  Settings settings() const { return {url.get(), path.get(), systemcode.get(), timeout.get()}; }

  static py::dict envelope(std::string_view time, const py::object& function,
                           const py::object& systemcode, const py::object& request) {
    py::dict head;
    head["TIME"] = qv::to_str(time);
    head["FUNCTION"] = function;
    head["SYSTEMCODE"] = systemcode;
    head["RETURECODE"] = "";
    py::dict root;
    root["HEAD"] = head;
    root["BODY"] = request;
    py::dict env;
    env["ROOT"] = root;
    return env;
  }

  static HttpResponse read_envelope(const py::object& root) {
    py::object code = root["HEAD"]["RETURNCODE"];
    if (PyUnicode_Check(code.ptr()) && code.equal(py::str("0")))
      return success(root["BODY"]["DATA"]);
    if (root.contains("BODY")) return failure(py::int_(200), root["BODY"]);
    return failure(py::int_(200), map_return_code_to_contents(code));
  }

  // The first and third "/"-separated fields of url joined by "//":
  // "http://host:80/a/b" gives "http://host:80". Fewer fields raise
  // IndexError, as a list lookup would. Works on the text's code points, so
  // any text splits.
  static py::str server_root(const py::object& url) {
    if (!PyUnicode_Check(url.ptr()))
      throw py::type_error("url must be str, not " + qv::type_name(url));
    const Py_ssize_t end = PyUnicode_GetLength(url.ptr());
    if (end < 0) throw py::error_already_set();
    auto slash_from = [&](Py_ssize_t from) {
      Py_ssize_t at = PyUnicode_FindChar(url.ptr(), '/', from, end, 1);
      if (at == -2) throw py::error_already_set();
      return at;
    };
    auto slice_of = [&](Py_ssize_t from, Py_ssize_t to) {
      PyObject* s = PyUnicode_Substring(url.ptr(), from, to);
      if (!s) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(s);
    };
    const Py_ssize_t first = slash_from(0);
    const Py_ssize_t second = first < 0 ? -1 : slash_from(first + 1);
    if (second < 0) throw py::index_error("list index out of range");
    Py_ssize_t third = slash_from(second + 1);
    if (third < 0) third = end;
    return py::reinterpret_steal<py::str>(
        (slice_of(0, first) + py::str("//") + slice_of(second + 1, third)).release());
  }
};

}  // namespace

PYBIND11_MODULE(jarnou, m) {
  qv::guard_object_base();
  m.doc() = "HTTP client for the web API and the account server.";

  qv::bind_record<HttpResponseTag>(m, "HttpResponse",
                                   {"ok", "statuscode", "errormessage", "data"},
                                   "Result of a Jarnou request.");

  m.attr("SystemCodeMapping") = system_code_mapping();

  qv::def_function(m, "map_return_code_to_contents",
                   qv::signature_of(m, "map_return_code_to_contents", {"return_code"}),
                   &map_return_code_to_contents,
        "The text of an account-server return code, or \"錯誤代碼\" followed by the code.");

  const qv::Attrs<Jarnou> attrs = {
      {"url", &Jarnou::url, qv::required(), "Base address: the web API's, or the account server's."},
      {"path", &Jarnou::path, qv::required(), "Path after the address (\"/WS_GetJson\" or \"\")."},
      {"systemcode", &Jarnou::systemcode, qv::param(qv::text("API")),
       "SYSTEMCODE of the account-server envelope."},
      {"timeout", &Jarnou::timeout, qv::param(qv::integer(30)), "Seconds a request may take."},
  };
  auto cls = qv::attr_class<Jarnou>(
      m, "Jarnou", attrs,
      "HTTP client: JSON posts to the web API, function calls to the account server. Request "
      "methods never raise; they return HttpResponse.");
  auto of = [](const qv::Self& self) -> Jarnou& { return qv::self_as<Jarnou>(self); };
  qv::def_method<2>(cls, "post", {"route", "data"},
                    [of](const qv::Self& self, py::object route, py::object data) {
                      return of(self).post(route, data);
                    },
                    "JSON POST to url + path + route.");
  qv::def_method<2>(cls, "query", {"fucntion", "request"},
                    [of](const qv::Self& self, py::object function, py::object request) {
                      return of(self).query(function, request);
                    },
                    "Call one account-server function; data is the DATA of the answer's BODY.");
  qv::def_method<0>(cls, "connect_test", {},
                    [of](const qv::Self& self) { return of(self).connect_test(); },
                    "HEAD request to the scheme and host of url.");
  qv::def_method<1>(cls, "change_url", {"url"},
                    [of](const qv::Self& self, py::object url) {
                      of(self).change_url(std::move(url));
                    },
                    "Replace url.");
}

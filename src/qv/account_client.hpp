// The account clients (quvo.account.rindal, quvo.account.gessup): one
// implementation, each module's own rules given as an AccountProfile.
//
// An account client owns an HTTP client of the account server, a per-minute
// limiter and a log. It keeps no connection: it tests the server with a HEAD
// request at start() and at a switch of server, and each query is one
// account function call, all on the caller's thread. The client calls Jarnou,
// Limiter, BackgroundLogger, Error and the record classes through the names of
// its module's namespace, read at each call, as the module's own code would.
//
// A right that equals False (False or 0) or is None turns the client off.
// on_error always receives its one text by position.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "qv/attrs.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/modules.hpp"
#include "qv/names.hpp"
#include "qv/ops.hpp"
#include "qv/params.hpp"

namespace qv::account {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// What differs between the twins.

// Where a request-body field takes its value from.
enum class From { actno, company, groupno, empty, arg };

struct BodyField {
  From from;
  size_t arg = 0;  // From::arg: the query's parameter at this position
};

// One piece of a query's begin line: a label, then the text of an argument.
struct BeginPiece {
  const char* label;
  size_t arg;
};

struct Param {
  const char* name;
  const char* default_text;  // nullptr: required
};

// What a successful answer becomes: one record of the first row, or a list
// of one record per row.
enum class Rows { first, each };

struct Query {
  const char* method;    // "get_margin"
  const char* kind;      // "margin": prefix of the log lines
  const char* function;  // the account function code
  std::vector<Param> params;
  std::vector<BeginPiece> begin;
  const char* begin_tail;  // after the last argument: " begin"
  std::vector<BodyField> body;  // TAG0, TAG1, ... in order
  const char* record;    // record class built from a row
  const char* response;  // result record class
  Rows rows;
  std::string doc;
};

// start() without a server address: the order of the log line and the report.
enum class NoAddress { report_then_log, log_then_report };

struct AccountProfile {
  const char* module;          // "quvo.account.rindal"
  const char* cls;             // "Rindal"
  const char* doc_title;       // first line of the module's documentation text
  const char* records_module;  // module of the record classes
  const char* right;           // settings: "auth_rindal"
  const char* address;         // settings: "rindal_default_serverip"
  const char* limit;           // settings: "rindal_limit_counts"
  const char* servers;         // settings: "rindal_server_list"
  const char* log_file;        // "rindal.txt"
  NoAddress no_address;
  const char* unknown_server;  // set_sever_by_name with a name not in the list
  std::vector<Query> queries;
};

// ---------------------------------------------------------------------------
// Texts.

inline constexpr const char* kPath = "/WS_GetJson";
inline constexpr const char* kNotAllowed = "不允許連線";
inline constexpr const char* kConnectFailed = "連線失敗";

inline constexpr const char* kCurrentServerDoc = R"(目前連結主機IP 和 PORT

##### Returns
| Type | Description |
| --- | --- |
| str | 主機位址 |
)";

inline constexpr const char* kServerListDoc = R"(透過可連結主機

##### Returns Dict[str, Server]
| Type | Description |
| --- | --- |
| Dict[str, Server] | 主機名稱與主機 |
)";

inline constexpr const char* kSetServerDoc = R"(透過主機名稱連結主機

##### Parameters
| Name | Type | Description |
| --- | --- | --- |
| servername | str | 主機名稱 |
)";

inline constexpr const char* kCloseDoc = "關閉物件";

// A query's help text: its title, its parameters (name, description; all
// texts), and its result with the list of records it carries.
inline std::string query_doc(const char* title,
                             std::initializer_list<std::pair<const char*, const char*>> params,
                             const char* returns, const char* list_type, const char* list_text) {
  std::string doc = std::string(title) + "\n\n##### Parameters\n"
                    "| Name | Type | Description |\n| --- | --- | --- |\n";
  for (const auto& [name, text] : params) doc += std::string("| ") + name + " | str | " + text + " |\n";
  doc += std::string("\n##### Returns ") + returns +
         "\n| Type | Description |\n| --- | --- |\n"
         "| bool | True 成功 /False 失敗 |\n| str | 錯誤訊息 |\n| " +
         list_type + " | " + list_text + " |\n";
  return doc;
}

// ---------------------------------------------------------------------------
// The client's state: Python objects behind the attributes.

struct AccountState {
  Attr on_error, on_connected, on_disconnected, usersettings, logger, enabled;
  // Made by start(); the attributes do not exist before (AttributeError).
  py::object jarnou, limiter;
  // How many times close() has begun: a start() that sees it change was
  // overlapped by a close(), and leaves the client closed.
  uint64_t closes = 0;

  template <class F>
  void visit_more(F&& f) const {
    f(jarnou);
    f(limiter);
  }
  void clear_more() {
    const py::object old_jarnou = std::move(jarnou), old_limiter = std::move(limiter);
  }
};

// One C++ type per module (pybind11 binds each C++ type once per process).
template <class Tag>
struct AccountClient : AccountState {};

template <class Client>
Attrs<Client> account_attributes() {
  return {
      {"on_error", &AccountState::on_error, fixed(none),
       "Called with one message text when an operation fails."},
      {"on_connected", &AccountState::on_connected, fixed(none),
       "Called with no argument after the account server answered its test."},
      {"on_disconnected", &AccountState::on_disconnected, fixed(none),
       "Called with no argument after the account server failed its test."},
      {"_usersettings", &AccountState::usersettings, fixed(none),
       "The login's settings, set by the facade."},
      {"logger", &AccountState::logger, fixed(none), "The client's log, made by start()."},
      {"_enabled", &AccountState::enabled, fixed(boolean(false)),
       "The user's right to the service, copied by start()."},
  };
}

namespace detail {

// Off while the right equals False (False, 0) or is None.
inline bool is_off(py::handle enabled) {
  return enabled.is_none() || equals(enabled, py::bool_(false));
}

// Calls a callback the caller set (not None), on the caller's thread: what
// it raises passes on.
template <class... Args>
void call_if_set(const Attr& callback, Args&&... args) {
  qv::call_if_set(callback.get(), std::forward<Args>(args)...);
}

class Ops {
 public:
  Ops(const AccountProfile& profile, AccountState& state) : p_(profile), s_(state) {}

  // ---- names of the module namespace, read at each use ----

  py::object global(const char* name) const {
    return qv::import_module(p_.module).attr(name);
  }
  py::object error_text(const char* name) const { return global("Error").attr(name); }

  py::object need(const py::object& member, const char* attr) const {
    if (!member)
      throw py::attribute_error("'" + std::string(p_.cls) + "' object has no attribute '" +
                                attr + "'");
    return member;
  }
  py::object jarnou() const { return need(s_.jarnou, "jarnou"); }
  py::object limiter() const { return need(s_.limiter, "_limmiter"); }

  void log(py::handle text) const { s_.logger.get().attr("log")(text); }
  void tell(py::handle text) const { call_if_set(s_.on_error, text); }

  py::object setting(const char* name) const { return s_.usersettings.get().attr(name); }
  bool off() const { return is_off(s_.enabled.get()); }

  // ---- start, servers, close ----

  // A close() on another thread while start() runs (both let the
  // interpreter go in between) wins: the client is left closed, its new log
  // closed too.
  void start() const {
    const uint64_t closes = s_.closes;
    start_unless_closed(closes);
    if (s_.closes != closes) close();
  }

  void start_unless_closed(uint64_t closes) const {
    const py::object address = setting(p_.address);
    s_.jarnou = global("Jarnou")(address, kPath);
    const py::object folder = concat({global("os").attr("getcwd")(), py::str("/logs")});
    s_.logger.set(global("BackgroundLogger")(folder, py::arg("log_file_name") = p_.log_file));
    const py::object right = setting(p_.right);
    if (s_.closes != closes) return;
    s_.enabled.set(right);
    s_.limiter = global("Limiter")(setting(p_.limit));
    if (off()) {
      tell(py::str(kNotAllowed));
      return;
    }
    if (address.is_none()) {
      if (p_.no_address == NoAddress::report_then_log)
        qv::tell_and_log(*this, py::str(kNotAllowed));
      else
        qv::log_and_tell(*this, py::str(kNotAllowed));
      return;
    }
    const py::object response = test_server(jarnou());
    log(concat({py::str("connect server -"), str_of(address), py::str(" "),
                str_of(response)}));
  }

  // The HEAD test and its report: on_connected(), or "連線失敗" then
  // on_disconnected().
  py::object test_server(const py::object& jarnou) const {
    py::object response = jarnou.attr("connect_test")();
    if (truthy(response.attr("ok"))) {
      call_if_set(s_.on_connected);
    } else {
      tell(py::str(kConnectFailed));
      call_if_set(s_.on_disconnected);
    }
    return response;
  }

  // (False, Error.MSG011) while off with on_error set, else `answer()`.
  template <class Answer>
  py::object unless_refused(Answer answer) const {
    if (off() && !s_.on_error.is_none()) {
      const py::object text = error_text("MSG011");
      tell(text);
      return py::make_tuple(false, text);
    }
    return answer();
  }

  py::object current_server() const {
    return unless_refused([&] { return py::object(jarnou().attr("url")); });
  }

  py::object server_list() const {
    return unless_refused([&] { return setting(p_.servers); });
  }

  py::object set_server_by_name(py::handle servername) const {
    log(concat({py::str("set_severbyname "), str_of(servername), py::str(" begin")}));
    if (off()) {
      tell(py::str(kNotAllowed));
      return py::none();
    }
    const py::object entry = setting(p_.servers).attr("get")(servername);
    if (entry.is_none()) {
      tell(py::str(p_.unknown_server));
      return py::bool_(false);
    }
    const py::object http = jarnou();
    http.attr("change_url")(entry.attr("ip"));
    test_server(http);
    log(py::str("set_severbyname OK"));
    return http.attr("connect_test")();
  }

  void close() const {
    ++s_.closes;
    s_.enabled.set(py::bool_(false));
    const py::object logger = s_.logger.get();
    if (truthy(logger)) logger.attr("close")();
  }

  // ---- queries ----

  py::object response(const Query& q, py::handle ok, py::handle error, py::handle data) const {
    return global(q.response)(py::arg("ok") = ok, py::arg("error") = error,
                              py::arg("data") = data);
  }

  py::object refusal(const Query& q, const char* message) const {
    const py::object text = error_text(message);
    tell(text);
    return response(q, py::bool_(false), text, py::none());
  }

  py::str begin_line(const Query& q, const std::vector<py::object>& args) const {
    py::object line = py::str("");
    for (const BeginPiece& piece : q.begin)
      line = concat({line, py::str(piece.label), str_of(args[piece.arg])});
    return concat({line, py::str(q.begin_tail)});
  }

  py::dict body(const Query& q, const std::vector<py::object>& args,
                const py::object& account) const {
    py::dict out;
    for (size_t i = 0; i < q.body.size(); ++i) {
      const BodyField& f = q.body[i];
      py::object value;
      switch (f.from) {
        case From::actno: value = args[0]; break;
        case From::company: value = account.attr("company"); break;
        case From::groupno: value = account.attr("groupno"); break;
        case From::empty: value = py::str(""); break;
        case From::arg: value = args[f.arg]; break;
      }
      out[py::str("TAG" + std::to_string(i))] = value;
    }
    return out;
  }

  py::object records(const Query& q, const py::object& data) const {
    const py::object record = global(q.record);
    if (q.rows == Rows::first) return record(data[py::int_(0)]);
    py::list out;
    for (py::handle row : py::iter(data)) out.append(record(row));
    return out;
  }

  // The query procedure: guards, begin line, body, one function call, the
  // rows as records; whatever raises becomes a failure result.
  py::object query(const Query& q, const std::vector<py::object>& args) const {
    return guarded(
        [&]() -> py::object {
          if (off()) return refusal(q, "MSG011");
          log(begin_line(q, args));
          if (equals(limiter().attr("check_count_by_minute")(), py::bool_(false)))
            return refusal(q, "MSG012");
          const py::object account = setting("accounts").attr("get")(args[0]);
          if (account.is_none()) return refusal(q, "MSG005");
          const py::dict request = body(q, args, account);
          log(concat({py::str(q.kind), py::str(" -send "), str_of(request)}));
          const py::object answer = jarnou().attr("query")(q.function, request);
          log(concat({py::str(q.kind), py::str(" -response "), str_of(answer)}));
          if (truthy(answer.attr("ok")))
            return response(q, py::bool_(true), py::str(""), records(q, answer.attr("data")));
          const py::object message = answer.attr("errormessage");
          tell(message);
          return response(q, py::bool_(false), message, py::none());
        },
        [&](const Caught& caught) {
          const py::str text = concat({py::str(q.kind), py::str(" -Exception "),
                                       str_of(caught.error)});
          qv::tell_and_log(*this, text);
          return response(q, py::bool_(false), caught.error, py::none());
        });
  }

 private:
  const AccountProfile& p_;
  AccountState& s_;
};

// A method's parameters with the defaults of the optional ones.
struct Params {
  std::vector<std::string> names;
  size_t required = 0;
  std::vector<py::object> defaults;
};

inline Params params_of(const Query& q) {
  Params out;
  for (const Param& p : q.params) {
    out.names.push_back(p.name);
    if (p.default_text)
      out.defaults.push_back(py::str(p.default_text));
    else
      ++out.required;
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The module: its documentation text, its namespace and the client class.

inline std::string module_doc(const AccountProfile& p) {
  return std::string(p.doc_title) + "\n   提供保證金.未平倉.即時部位查詢\n";
}

// What the module's namespace holds besides the client class.
inline void import_names(py::module_& m, const AccountProfile& p) {
  for (const char* module : modules::kAccountNamespace) import_public_names(m, module);
  import_public_names(m, p.records_module);
  for (const char* name : {"Any", "Callable", "Optional"})
    m.attr(name) = import_attr("typing", name);
  m.attr("os") = qv::import_module("os");
}

template <class Tag>
void bind_account_client(py::module_& m, const AccountProfile& p) {
  using Client = AccountClient<Tag>;
  m.doc() = module_doc(p);
  import_names(m, p);

  Class<Client> cls = attr_class<Client>(m, p.cls, account_attributes<Client>(), nullptr);
  cls.attr("__doc__") = py::none();
  py::dict annotations;
  for (const char* name : {"on_error", "on_connected", "on_disconnected"})
    annotations[name] = "Optional[Callable[[Any, Any], None]]";
  cls.attr("__annotations__") = annotations;

  const AccountProfile* profile = &p;
  auto ops = [profile](const Self& self) {
    return detail::Ops(*profile, self_as<Client>(self));
  };
  using Args = std::vector<py::object>;
  // def(name, params, fn(self, arguments), doc): arguments by position or
  // keyword, refused with the interpreter's texts.
  auto def = [&](const char* name, detail::Params params, auto fn, const char* doc) {
    Signature sig = signature_of(cls, name, params.names, std::move(params.defaults));
    const size_t n = params.names.size();
    def_method(cls, name, std::move(sig),
               NativeFunction::Body([fn, n](const Self& self, const py::handle* a) -> py::object {
                 Args values;
                 values.reserve(n);
                 for (size_t i = 0; i < n; ++i) values.push_back(py::reinterpret_borrow<py::object>(a[i]));
                 return fn(self, values);
               }),
               doc);
  };

  def("start", {},
      [ops](const Self& self, const Args&) {
        ops(self).start();
        return py::none();
      },
      nullptr);
  def("get_current_server", {},
      [ops](const Self& self, const Args&) { return ops(self).current_server(); },
      kCurrentServerDoc);
  def("get_server_list", {},
      [ops](const Self& self, const Args&) { return ops(self).server_list(); }, kServerListDoc);
  def("set_sever_by_name", {{"servername"}, 1, {}},
      [ops](const Self& self, const Args& a) { return ops(self).set_server_by_name(a[0]); },
      kSetServerDoc);
  for (const Query& q : p.queries) {
    const Query* query = &q;
    def(q.method, detail::params_of(q),
        [ops, query](const Self& self, const Args& a) { return ops(self).query(*query, a); },
        q.doc.c_str());
  }
  def("close", {},
      [ops](const Self& self, const Args&) {
        ops(self).close();
        return py::none();
      },
      kCloseDoc);

  def_property<Client>(
      cls, "jarnou", [ops](const Self& self) { return ops(self).jarnou(); },
      [](Client& c, py::object v) { c.jarnou = std::move(v); });
  def_property<Client>(
      cls, "_limmiter", [ops](const Self& self) { return ops(self).limiter(); },
      [](Client& c, py::object v) { c.limiter = std::move(v); });
}

}  // namespace qv::account

// quvo.quvo: the login facade. `Quvo` logs the user in at the web API, builds
// the shared `UserSettings`, checks rights, version and certificate, loads the
// catalogues, wires and starts the service clients, answers catalogue and
// contract requests, relays the clients' failures and logs out.
//
// Everything here runs on the caller's thread, except the six error relays,
// which run on whatever thread a client reports from. Facade state lives in
// C++ members; the service clients live in the instance dictionary under
// their names, so the class-level clients made at import stay visible through
// the class.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "quvo.quvo";

// The web API checks that a login challenge is the signing id followed by
// this text (15 ASCII letters).
constexpr std::string_view kChallengeSuffix = "QuvoLoginVerify";
static_assert(kChallengeSuffix.size() == 15);

constexpr std::string_view kWebApiPath = "/QUVO_webapi";

// ---------------------------------------------------------------------------
// The service clients.

// The six clients in the order login wires and starts them; logout closes
// them in kCloseOrder. The facade acts on the clients it holds; it holds one
// for every line of client_modules().
constexpr std::array<const char*, 6> kStartOrder = {"kovrin", "sarnel", "lomira",
                                                    "zentab", "rindal", "gessup"};
constexpr std::array<const char*, 6> kCloseOrder = {"kovrin", "sarnel", "rindal",
                                                    "gessup", "lomira", "zentab"};

enum class Names { whole_module, class_only };  // what the module namespace takes
enum class Level { instance_only, also_on_class };  // a class-level client made at import

struct ClientModule {
  const char* name;    // attribute on the facade, prefix of its relay
  const char* module;  // module that defines the client class
  const char* cls;     // the client class
  Names names;
  Level level;
};

// One line per client module that exists, e.g.
//   {"kovrin", "quvo.trade.kovrin", "Kovrin", Names::whole_module, Level::instance_only},
//   {"lomira", "quvo.quote.lomira", "Lomira", Names::class_only, Level::also_on_class},
const std::vector<ClientModule>& client_modules() {
  static const std::vector<ClientModule> table = {
      {"kovrin", "quvo.trade.kovrin", "Kovrin", Names::whole_module, Level::instance_only},
      {"sarnel", "quvo.trade.sarnel", "Sarnel", Names::whole_module, Level::also_on_class},
      {"lomira", "quvo.quote.lomira", "Lomira", Names::class_only, Level::also_on_class},
      {"zentab", "quvo.quote.zentab", "Zentab", Names::class_only, Level::also_on_class},
      {"rindal", "quvo.account.rindal", "Rindal", Names::whole_module, Level::also_on_class},
      {"gessup", "quvo.account.gessup", "Gessup", Names::whole_module, Level::also_on_class},
  };
  return table;
}

// ---------------------------------------------------------------------------
// The module namespace: what importing quvo.quvo binds besides its own names.

enum class Take { public_names, one_name, module };

struct NamespaceImport {
  const char* module;
  const char* name;  // one_name: the name taken; module: the module bound
  Take take;
};

constexpr NamespaceImport kNamespaceImports[] = {
    {"quvo.core.holvane", nullptr, Take::public_names},
    {"quvo.core.wendrix", nullptr, Take::public_names},
    {"quvo.core.logger", nullptr, Take::public_names},
    {"quvo.core.sign", nullptr, Take::public_names},
    {"quvo.quote.kaspel", "FTickDataTrade", Take::one_name},
    {"quvo.quote.vorlen", "DTickDataTrade", Take::one_name},
    {"quvo.product.ostrev", nullptr, Take::public_names},
    {"quvo.product.pallisor", nullptr, Take::public_names},
    {"quvo.product.yorvast", nullptr, Take::public_names},
    {"quvo.product.exchange", nullptr, Take::public_names},
    {"quvo.product.morrigal", nullptr, Take::public_names},
    // What the client modules also pass on, for as long as some are missing.
    {"quvo.core.jarnou", "Jarnou", Take::one_name},
    {"quvo.core.error", "Error", Take::one_name},
    {"os", "os", Take::module},
    {"json", "json", Take::module},
    {"quvo", "__version__", Take::one_name},
    {"typing", "List", Take::one_name},
    {"base64", "base64", Take::module},
    {"urllib.parse", "urllib", Take::module},
};

void take_names(py::module_& m, const char* module, const char* name, Take take) {
  switch (take) {
    case Take::public_names:
      qv::import_public_names(m, module);
      break;
    case Take::one_name:
      m.attr(name) = qv::import_attr(module, name);
      break;
    case Take::module:
      qv::import_module(module);
      m.attr(name) = qv::import_module(name);
      break;
  }
}

// ---------------------------------------------------------------------------
// What the facade uses of other modules, made once.

py::object version_text() {
  return qv::imported("quvo", "__version__");
}
py::object json_loads(py::handle text) {
  return qv::imported("json", "loads")(text);
}
py::object os_getcwd() {
  return qv::imported("os", "getcwd")();
}
#define QUVO_CLASS(fn, module, name) \
  const py::object& fn() { return qv::imported(module, name); }
QUVO_CLASS(background_logger_class, "quvo.core.logger", "BackgroundLogger")
QUVO_CLASS(jarnou_class, "quvo.core.jarnou", "Jarnou")
QUVO_CLASS(sign_class, "quvo.core.sign", "Sign")
QUVO_CLASS(error_table, "quvo.core.error", "Error")
QUVO_CLASS(server_class, "quvo.core.wendrix", "Server")
QUVO_CLASS(ostrev_class, "quvo.product.ostrev", "Ostrev")
QUVO_CLASS(ostrevs_class, "quvo.product.ostrev", "Ostrevs")
QUVO_CLASS(yorvast_class, "quvo.product.yorvast", "Yorvast")
QUVO_CLASS(yorvasts_class, "quvo.product.yorvast", "Yorvasts")
QUVO_CLASS(exchange_class, "quvo.product.exchange", "EXCHANGE")
QUVO_CLASS(exchanges_class, "quvo.product.exchange", "EXCHANGES")
QUVO_CLASS(pallisor_class, "quvo.product.pallisor", "Pallisor")
QUVO_CLASS(morrigal_class, "quvo.product.morrigal", "Morrigal")
QUVO_CLASS(login_response_class, kModuleName, "LoginResponse")
QUVO_CLASS(pallisor_response_class, kModuleName, "PallisorResponse")
QUVO_CLASS(morrigal_response_class, kModuleName, "MorrigalResponse")
QUVO_CLASS(user_settings_class, kModuleName, "UserSettings")
QUVO_CLASS(account_class, kModuleName, "account")
#undef QUVO_CLASS

// ---------------------------------------------------------------------------
// Texts.

using qv::str_of;

py::str str_of(std::string_view s) { return qv::to_str(s); }

// A text for a route's query: its UTF-8, every reserved character escaped.
py::str query_text(py::handle text) { return str_of(qv::percent_encode(qv::utf8_view(text), "")); }

// A value for a route's query: its text form, escaped.
py::str query_value(py::handle value) { return query_text(str_of(value)); }

// URL quoting that keeps "/": a text as its UTF-8 bytes, or bytes as they are.
py::str url_quote(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return str_of(qv::percent_encode(qv::utf8_view(value), "/"));
  if (PyBytes_Check(value.ptr())) return str_of(qv::percent_encode(qv::bytes_view(value), "/"));
  throw py::type_error("quote() doesn't support '" + qv::type_name(value) + "' objects");
}

// The password as the web API takes it: base64 of its UTF-8 bytes. A text
// that cannot be encoded is refused without showing any of it.
py::str password_field(py::handle password) {
  if (!PyUnicode_Check(password.ptr()))
    throw py::type_error("password must be a str, not " + qv::type_name(password));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(password.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    throw py::value_error("password cannot be encoded as UTF-8");
  }
  return str_of(qv::base64_encode(std::string_view(data, static_cast<size_t>(size))));
}

// The address of the login URL: what lies between its first "//" and the
// next "//" or the end.
py::str login_ip(py::handle url) {
  const std::string_view u = qv::utf8_view(url);
  const size_t start = u.find("//");
  if (start == std::string_view::npos) throw py::index_error("url must contain '//'");
  const std::string_view rest = u.substr(start + 2);
  return str_of(rest.substr(0, rest.find("//")));
}

// ---------------------------------------------------------------------------
// Versions.

// A dotted version text as one number: its digits joined (1.2.3 gives 123).
// Login compares versions part by part instead (see `older`), since joined
// digits order 1.2.10 after 1.3.0.
py::object parse_version(py::handle version_str) {
  py::object digits = version_str.attr("replace")(".", "");
  PyObject* n = PyNumber_Long(digits.ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// The numbers of a dotted version text, part by part.
std::vector<py::object> version_parts(py::handle version_str) {
  std::vector<py::object> parts;
  for (py::handle part : version_str.attr("split")(".")) {
    PyObject* n = PyNumber_Long(part.ptr());
    if (!n) throw py::error_already_set();
    parts.push_back(py::reinterpret_steal<py::object>(n));
  }
  return parts;
}

bool less(py::handle a, py::handle b) {
  const int lt = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (lt < 0) throw py::error_already_set();
  return lt != 0;
}

// Whether version `a` is older than `b`, comparing part by part as numbers
// with a missing part counting as 0: 1.2.9 < 1.2.10 < 1.3 and 1.0 == 1.0.0.
bool older(const std::vector<py::object>& a, const std::vector<py::object>& b) {
  const py::int_ zero(0);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const py::handle x = i < a.size() ? a[i] : zero;
    const py::handle y = i < b.size() ? b[i] : zero;
    if (less(x, y)) return true;
    if (less(y, x)) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Login settings.

enum class Source { empty_text, answer, accounts, servers, sixty };

struct SettingField {
  const char* attr;
  const char* key;  // key of the login answer
  Source source;
};

constexpr SettingField kSettingFields[] = {
    {"url", nullptr, Source::empty_text},
    {"ca_path", nullptr, Source::empty_text},
    {"ca_password", nullptr, Source::empty_text},
    {"userid", "userid", Source::answer},
    {"checkmode", "checkmode", Source::answer},
    {"signid", "signid", Source::answer},
    {"auth_rindal", "auth_rindal", Source::answer},
    {"auth_gessup", "auth_gessup", Source::answer},
    {"auth_lomira", "auth_lomira", Source::answer},
    {"auth_zentab", "auth_zentab", Source::answer},
    {"auth_kovrin", "auth_kovrin", Source::answer},
    {"auth_sarnel", "auth_sarnel", Source::answer},
    {"kovrin_limit_counts", "kovrin_limit_counts", Source::answer},
    {"sarnel_limit_counts", "sarnel_limit_counts", Source::answer},
    {"rindal_limit_counts", "rindal_limit_counts", Source::answer},
    {"gessup_limit_counts", "gessup_limit_counts", Source::answer},
    {"lomria_max_reg_counts", "lomria_max_reg_counts", Source::answer},
    {"zetnab_max_reg_counts", "zetnab_max_reg_counts", Source::answer},
    {"accounts", "accounts", Source::accounts},
    {"rindal_server_list", "rindal_server_list", Source::servers},
    {"gessup_server_list", "gessup_server_list", Source::servers},
    {"kovrin_server_list", "kovrin_server_list", Source::servers},
    {"sarnel_server_list", "sarnel_server_list", Source::servers},
    {"lomira_server_list", "lomria_server_list", Source::servers},
    {"zentab_server_list", "zetnab_server_list", Source::servers},
    {"rindal_default_serverip", "rindal_default_serverip", Source::answer},
    {"rindal_default_serverport", "rindal_default_serverport", Source::answer},
    {"gessup_default_serverip", "gessup_default_serverip", Source::answer},
    {"gessup_default_serverport", "gessup_default_serverport", Source::answer},
    {"lomira_default_serverip", "lomira_default_serverip", Source::answer},
    {"lomira_default_serverport", "lomira_default_serverport", Source::answer},
    {"zentab_default_serverip", "zentab_default_serverip", Source::answer},
    {"zentab_default_serverport", "zentab_default_serverport", Source::answer},
    {"kovrin_default_serverip", "kovrin_default_serverip", Source::answer},
    {"kovrin_default_serverport", "kovrin_default_serverport", Source::answer},
    {"sarnel_default_serverip", "sarnel_default_serverip", Source::answer},
    {"sarnel_default_serverport", "sarnel_default_serverport", Source::answer},
    {"intervalSeconds", nullptr, Source::sixty},
};
constexpr size_t kSettingCount = std::size(kSettingFields);
static_assert(kSettingCount == 38);

const std::vector<qv::Field>& account_fields() {
  static const std::vector<qv::Field> fields = {"company", "actno", "signid", "alloworder",
                                                "groupno"};
  return fields;
}

// Records keyed by one of their attributes; a later equal key replaces the
// earlier record in the place of the first.
py::dict keyed_records(py::handle elements, const char* key_attr, const py::object& cls) {
  py::dict out;
  for (py::handle element : py::iter(elements)) {
    py::object record = cls(element);
    out[record.attr(key_attr)] = record;
  }
  return out;
}

// The value of one setting: from the answer under `key` (the key object of
// f.key), or one of the settings' own values.
py::object setting_value(const SettingField& f, py::handle answer, py::handle key) {
  switch (f.source) {
    case Source::empty_text:
      return py::str("");
    case Source::answer:
      return qv::dict_item(answer, key);
    case Source::accounts:
      return keyed_records(qv::dict_item(answer, key), "actno", account_class());
    case Source::servers:
      return keyed_records(qv::dict_item(answer, key), "name", server_class());
    case Source::sixty:
      break;
  }
  return py::int_(60);
}

void define_settings(py::module_& m) {
  py::object account = qv::bind_keyed_record(m, kModuleName, "account", "", account_fields());
  account.attr("__doc__") = py::none();

  std::vector<qv::Field> fields;
  std::vector<std::string> keys;
  for (const SettingField& f : kSettingFields) {
    fields.emplace_back(f.attr);
    keys.emplace_back(f.key ? f.key : "");
  }
  py::object settings = qv::plain_record_class(m, kModuleName, "UserSettings", "", fields);
  settings.attr("__doc__") = py::none();
  py::delattr(settings, "__annotations__");
  auto names = std::make_shared<const qv::AttrNames>(settings, fields);
  auto key_objects = std::make_shared<const std::vector<py::object>>(qv::interned(keys));
  qv::def_init(settings, {"data"}, [names, key_objects](py::handle self, const py::handle* args) {
    const py::handle answer = args[0];
    qv::require_dict(answer, "data");
    const qv::AttrNames::Setter set = names->setter(self);
    for (size_t i = 0; i < kSettingCount; ++i)
      set(i, setting_value(kSettingFields[i], answer, (*key_objects)[i]));
  });
}

// ---------------------------------------------------------------------------
// The facade.

struct Facade {
  // Declared in define_quvo's table.
  qv::Attr on_error, url, settings, logger, jarnou;
  bool logged_in = false;

  // A log line; without a logger (before login, after logout) it is
  // skipped. The relays call this from clients' threads while logout may
  // drop the logger, so it works on its own reference.
  void log(py::handle text) const {
    const py::object current = logger.get();
    if (!current.is_none() && qv::truthy(current)) current.attr("log")(text);
  }
  bool has_logger() const { return !logger.is_none() && qv::truthy(logger.get()); }
  bool has_on_error() const { return !on_error.is_none(); }
  // The first log line of a query: without a logger the facade is not
  // logged in, and the query fails here, before anything is sent.
  void log_first(py::handle text) const {
    if (logger.is_none()) throw py::attribute_error("the facade has no log: log in first");
    log(text);
  }
  // on_error(text) when it is set; what it raises goes on.
  void tell(py::handle text) const { qv::call_if_set(on_error.get(), text); }
};

Facade& facade_of(const qv::Self& self) { return qv::self_as<Facade>(self); }

// The client the facade holds under `name`, or None.
py::object held_client(py::handle self, const char* name) {
  py::dict d = self.attr("__dict__");
  PyObject* c = PyDict_GetItemString(d.ptr(), name);
  return c ? py::reinterpret_borrow<py::object>(c) : py::object(py::none());
}

std::vector<std::pair<const char*, py::object>> held_clients(
    py::handle self, const std::array<const char*, 6>& order) {
  std::vector<std::pair<const char*, py::object>> out;
  for (const char* name : order) {
    py::object c = held_client(self, name);
    if (!c.is_none()) out.emplace_back(name, std::move(c));
  }
  return out;
}

py::object login_response(py::handle ok, py::handle error) {
  return login_response_class()(py::arg("ok") = ok, py::arg("error") = error);
}

py::object fail_login(py::handle error) { return login_response(py::bool_(false), error); }

// A refusal: log line, on_error, then the result.
py::object refuse(const Facade& f, py::handle text) {
  qv::log_and_tell(f, qv::concat({py::str("login -"), text}));
  return fail_login(text);
}

py::object post(const Facade& f, py::handle route, py::handle data) {
  return f.jarnou.get().attr("post")(route, data);
}

py::object first_account(const Facade& f) {
  py::object accounts = f.settings.get().attr("accounts");
  py::object values = accounts.attr("values")();
  py::iterator it = py::iter(values);
  if (it == py::iterator::sentinel()) {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(*it);
}

// Parse a catalogue answer and hand each element to `each`.
template <class Each>
void for_each_element(py::handle response, Each each) {
  py::object parsed = json_loads(response.attr("data").attr("text"));
  for (py::handle element : py::iter(parsed)) each(element);
}

// One catalogue of _ini_products under its own guard.
template <class Step>
void catalogue_step(const Facade& f, const char* prefix, Step step) {
  qv::guarded(
      [&] {
        step();
        return 0;
      },
      [&](const qv::Caught& c) {
        qv::log_and_tell(f, qv::concat({py::str(prefix), str_of(c.text())}));
        return 0;
      });
}

void ini_products(const Facade& f) {
  catalogue_step(f, "_ini_products kt5 -Exception ", [&] {
    py::object r = post(f, py::str("/KT5"), py::str(""));
    if (!qv::truthy(r.attr("ok"))) return;
    py::object map = ostrevs_class().attr("Ostrevs");
    for_each_element(r, [&](py::handle e) {
      py::object rec = ostrev_class()(e);
      map[rec.attr("kind_id")] = rec;
    });
  });
  catalogue_step(f, "_ini_products hembric -Exception ", [&] {
    py::object account = first_account(f);
    py::str route = qv::concat({py::str("/hembric?brokerid="), query_value(account.attr("company")),
                          py::str("&actno="), query_value(account.attr("actno"))});
    py::object r = post(f, route, py::str(""));
    if (!qv::truthy(r.attr("ok"))) return;
    py::object map = yorvasts_class().attr("Yorvasts");
    for_each_element(r, [&](py::handle e) {
      py::object rec = yorvast_class()(e);
      py::object key = qv::concat({rec.attr("exchange"), py::str("|"), rec.attr("symbol")});
      map[key] = rec;
    });
  });
  catalogue_step(f, "_ini_products exchange -Exception ", [&] {
    py::object r = post(f, py::str("/exchange"), py::str(""));
    if (!qv::truthy(r.attr("ok"))) return;
    py::object map = exchanges_class().attr("EXCHANGES");
    for_each_element(r, [&](py::handle e) {
      py::object rec = exchange_class()(e);
      map[rec.attr("exchange")] = rec;
    });
  });
}

// Relay of one client: its message to the facade's log and on_error.
void relay(const Facade& f, const char* prefix, py::handle error) {
  auto message = [&] {
    return qv::concat({py::str(prefix), qv::checked(qv::parked::format(error.ptr()))});
  };
  if (f.has_logger()) f.log(message());
  if (f.has_on_error()) f.tell(message());
}

// Runs steps one after another, each whatever an earlier one raised
// (KeyboardInterrupt and SystemExit too), and keeps the first exception
// raised; later ones are dropped. GIL held.
class EveryStep {
 public:
  template <class Step>
  void run(Step&& step) {
    std::exception_ptr failure;
    try {
      step();
    } catch (...) {
      failure = qv::caught_or_park();
    }
    if (failure && !first_) first_ = std::move(failure);
  }
  bool failed() const { return static_cast<bool>(first_); }
  // The first exception, raised again (its traceback with it).
  void raise_first() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

 private:
  std::exception_ptr first_;
};

// close() of the client held under `name`, if any.
void close_held(py::handle self, const char* name) {
  const py::object client = held_client(self, name);
  if (!client.is_none()) client.attr("close")();
}

// Close the clients whose start() ran, in logout's order, after a start()
// raised `failure`: a close that raises an Exception is logged, one that
// is interrupted (KeyboardInterrupt, SystemExit) does not stop the others.
// The start's failure is raised, unless it is an Exception and a close
// was interrupted: then that is logged too, and the interrupt is raised.
[[noreturn]] void close_after_failed_start(const Facade& f, py::handle self,
                                           const std::vector<const char*>& started,
                                           py::error_already_set failure) {
  auto log_failure = [&](const qv::Caught& c) {
    f.log(qv::concat({py::str("login -Exception "), str_of(c.text())}));
    return 0;
  };
  EveryStep interrupts;
  for (const char* name : kCloseOrder) {
    bool ran = false;
    for (const char* s : started) ran = ran || std::string_view(s) == name;
    if (!ran) continue;
    interrupts.run([&] {
      qv::guarded(
          [&] {
            close_held(self, name);
            return 0;
          },
          log_failure);
    });
  }
  if (interrupts.failed() && failure.matches(PyExc_Exception)) {
    log_failure(qv::Caught{failure.value()});
    interrupts.raise_first();
  }
  throw failure;
}

// Relays and settings to every client first, then start() in order.
void wire_and_start(const Facade& f, py::handle self) {
  const auto clients = held_clients(self, kStartOrder);
  for (const auto& [name, client] : clients)
    client.attr("on_error") = self.attr((std::string(name) + "_on_error").c_str());
  for (const auto& [name, client] : clients) client.attr("_usersettings") = f.settings.get();
  std::vector<const char*> started;
  for (const auto& [name, client] : clients) {
    started.push_back(name);
    std::exception_ptr failure;
    try {
      client.attr("start")();
    } catch (...) {
      failure = qv::caught_or_park();
    }
    if (failure) close_after_failed_start(f, self, started, qv::python_error(std::move(failure)));
  }
}

// A right counts as granted unless it equals False or is null.
bool granted(py::handle right) { return !right.is_none() && !qv::equals(right, py::bool_(false)); }

constexpr std::array<const char*, 4> kLoginRights = {"auth_lomira", "auth_zentab", "auth_kovrin",
                                                     "auth_sarnel"};

py::object login_steps(Facade& f, py::handle self, py::handle url, py::handle userid,
                       py::handle password, py::handle ca_path, py::handle ca_password) {
  const py::str version = str_of(version_text());
  auto attempt_line = [&] {
    return qv::concat({py::str("login -url "), str_of(url), py::str(" userid "), str_of(userid),
                 py::str(" version "), version});
  };
  // A live session is left exactly as it is.
  if (f.logged_in) {
    f.log(attempt_line());
    return refuse(f, py::str("已經登入"));
  }
  // The log of an earlier, failed login is closed before it is replaced.
  if (!f.logger.is_none()) {
    const py::object old = f.logger.get();
    f.logger.set(py::none());
    old.attr("close")();
  }
  py::str folder = qv::concat({str_of(os_getcwd()), py::str("/logs")});
  f.logger.set(background_logger_class()(folder, py::arg("log_file_name") = "quvo.txt"));
  f.log(attempt_line());
  const py::str web_api = qv::concat({url, str_of(kWebApiPath)});
  f.jarnou.set(jarnou_class()(web_api, ""));

  const py::str empty("");
  if (qv::equals(userid, empty)) return refuse(f, error_table().attr("MSG001"));
  if (qv::equals(password, empty)) return refuse(f, error_table().attr("MSG002"));

  py::dict request;
  request["LoginIP"] = login_ip(url);
  request["Userid"] = userid;
  request["Password"] = password_field(password);
  request["Version"] = version_text();
  py::object answer = post(f, py::str("/login"), request);
  if (!qv::truthy(answer.attr("ok"))) return refuse(f, answer.attr("errormessage"));
  py::object settings = user_settings_class()(json_loads(answer.attr("data").attr("text")));
  f.settings.set(settings);
  settings.attr("url") = web_api;
  settings.attr("ca_path") = ca_path;
  settings.attr("ca_password") = ca_password;

  bool any_right = false;
  for (const char* right : kLoginRights) any_right = any_right || granted(settings.attr(right));
  if (!any_right) return refuse(f, error_table().attr("MSG008"));

  py::object api = post(f, py::str("/APIInfo"), empty);
  if (!qv::truthy(api.attr("ok"))) return refuse(f, py::str("取得API資訊失敗"));
  py::object info = json_loads(api.attr("data").attr("text"));
  if (py::len(info) > 0) {
    const py::object current_text = info["api_currenvesion"];
    const auto own = version_parts(version_text());
    const auto current = version_parts(current_text);
    const auto minimum = version_parts(info["api_mustvesion"]);
    settings.attr("intervalSeconds") = info["api_intervalseconds"];
    const char* refusal = older(own, current)   ? "建議更新目前版本"
                          : older(own, minimum) ? "請更新使用目前版本"
                                                : nullptr;
    if (refusal) {
      f.log(py::str("login -請更新使用目前版本"));
      return fail_login(qv::concat({py::str(refusal), current_text}));
    }
  }

  py::object checkmode = settings.attr("checkmode");
  if (qv::equals(checkmode, py::str("1")) || qv::equals(checkmode, py::str("2"))) {
    const py::str refusal_head("登入簽驗檢查:憑證有誤!請檢查憑證! ");
    py::object signid = settings.attr("signid");
    py::str challenge = qv::concat({signid, str_of(kChallengeSuffix)});
    py::object signed_ = sign_class()().attr("sign")(signid, challenge, ca_path, ca_password);
    if (!qv::equals(signed_.attr("isok"), py::bool_(true)))
      return refuse(f, qv::concat({refusal_head, signed_.attr("errormsg")}));
    py::dict proof;
    proof["ori_data"] = url_quote(challenge);
    proof["sign_data"] = url_quote(signed_.attr("sign_data"));
    py::object checked = post(f, py::str("/VA"), proof);
    if (qv::equals(checked.attr("ok"), py::bool_(false)))
      return refuse(f, qv::concat({refusal_head, checked.attr("errormessage")}));
  }

  ini_products(f);
  wire_and_start(f, self);
  f.logged_in = true;
  f.log(py::str("login -OK"));
  return login_response(py::bool_(true), empty);
}

py::object login(const qv::Self& self, py::handle url, py::handle userid, py::handle password,
                 py::handle ca_path, py::handle ca_password) {
  Facade& f = facade_of(self);
  return qv::guarded(
      [&] { return login_steps(f, self, url, userid, password, ca_path, ca_password); },
      [&](const qv::Caught& c) {
        qv::log_and_tell(f, qv::concat({py::str("login -Exception "), str_of(c.text())}));
        return fail_login(c.error);
      });
}

// Every client is closed, and the facade left logged out, whatever
// interrupts a step; then the first exception a step raised goes on.
void logout(const qv::Self& self) {
  Facade& f = facade_of(self);
  EveryStep steps;
  steps.run([&] {
    if (f.logged_in) f.log(py::str("logout"));
  });
  for (const char* name : kCloseOrder) steps.run([&] { close_held(self, name); });
  steps.run([&] {
    if (f.has_logger()) f.logger.get().attr("close")();
  });
  f.logged_in = false;
  f.settings.set(py::none());
  f.logger.set(py::none());
  steps.raise_first();
}

py::object get_accounts(const Facade& f) {
  const py::object settings = f.settings.get();
  if (settings.is_none() || !qv::truthy(settings)) return py::none();
  py::list numbers;
  for (py::handle key : settings.attr("accounts")) numbers.append(key);
  return numbers;
}

// Contract queries -----------------------------------------------------------

py::object contracts_response(const py::object& cls, bool ok, py::handle error, py::handle data) {
  return cls(py::arg("ok") = py::bool_(ok), py::arg("error") = error, py::arg("data") = data);
}

// The shared tail of both queries: post, read the records, log the count.
py::object query_contracts(const Facade& f, py::handle route, const char* name,
                           const char* count_label, const py::object& response_cls,
                           const py::object& record_cls) {
  py::object r = post(f, route, py::str(""));
  if (!qv::truthy(r.attr("ok"))) {
    py::object message = r.attr("errormessage");
    f.log(qv::concat({str_of(name), py::str(" -Exception "), str_of(message)}));
    return contracts_response(response_cls, false, message, py::none());
  }
  py::list records;
  for_each_element(r, [&](py::handle e) { records.append(record_cls(e)); });
  f.log(qv::concat({str_of(name), py::str(" -"), py::str(count_label), py::str(" "),
              str_of(py::int_(py::len(records)))}));
  return contracts_response(response_cls, true, py::str(""), records);
}

template <class Body>
py::object contracts_guard(const Facade& f, const char* name, const py::object& response_cls,
                           Body body) {
  return qv::guarded(body, [&](const qv::Caught& c) {
    qv::log_and_tell(f, qv::concat({str_of(name), py::str(" -Exception "), str_of(c.text())}));
    return contracts_response(response_cls, false, c.error, py::none());
  });
}

py::object get_domestic_contracts(const Facade& f, py::handle symbol, py::handle type) {
  const py::object& cls = pallisor_response_class();
  return contracts_guard(f, "get_domestic_contracts", cls, [&]() -> py::object {
    f.log_first(qv::concat({py::str("get_domestic_contracts -symbol "), str_of(symbol)}));
    if (py::len(symbol) < 3)
      return contracts_response(cls, false, py::str("請輸入正確商品代碼"), py::none());
    const char* route = qv::equals(type, py::str("F"))   ? "/KT2MF?kind_id="
                        : qv::equals(type, py::str("O")) ? "/KT2M?kind_id="
                                                     : nullptr;
    if (!route) return contracts_response(cls, false, py::str("請輸入正確類別"), py::none());
    // The symbol itself goes into the route, as `+` would join it: any text,
    // a subclass of str included, and nothing else.
    if (!PyUnicode_Check(symbol.ptr()))
      throw py::type_error("can only concatenate str (not \"" + qv::type_name(symbol) +
                           "\") to str");
    return query_contracts(f, qv::concat({py::str(route), query_text(symbol)}),
                           "get_domestic_contracts", "PallisorResponse", cls, pallisor_class());
  });
}

py::object get_foreign_contracts(const Facade& f, py::handle exchange, py::handle symbol,
                                 py::handle type) {
  const py::object& cls = morrigal_response_class();
  return contracts_guard(f, "get_foreign_contracts", cls, [&]() -> py::object {
    f.log_first(qv::concat({py::str("get_foreign_contracts -exchange "), str_of(exchange),
                py::str(" symbol "), str_of(symbol), py::str(" type "), str_of(type)}));
    py::object account = first_account(f);
    py::str route = qv::concat({py::str("/drevanti?brokerid="), query_value(account.attr("company")),
                          py::str("&actno="), query_value(account.attr("actno")),
                          py::str("&exchange="), query_value(exchange), py::str("&symbol="),
                          query_value(symbol), py::str("&type="), query_value(type)});
    return query_contracts(f, route, "get_foreign_contracts", "DrevantiResponse", cls,
                           morrigal_class());
  });
}

void callback(const Facade& f, py::object cb, const py::args& args) {
  qv::call_guarded_args(
      std::move(cb), qv::Unset::if_false,
      [&](const qv::Caught& c) { f.log(qv::concat({py::str("_callback "), str_of(c.text())})); },
      args);
}

// ---------------------------------------------------------------------------
// Documentation texts.

constexpr const char* kLoginDoc = R"(登入

##### Parameters
| Name | Type | Description |
| --- | --- | --- |
| url | str | 主機 |
| userid | str | 帳號 |
| password | str | 密碼 |
| ca_path | str | 憑證路徑 |
| ca_password | str | 憑證密碼 |

##### Returns LoginResponse
| Type | Description |
| --- | --- |
| bool | True 成功 /False 失敗 |
| str | 錯誤訊息 |
)";

constexpr const char* kLogoutDoc = "登出\n        ";

constexpr const char* kDomesticProductsDoc = "取得內期商品檔\n\n##### Returns Ostrevs\n";
constexpr const char* kForeignProductsDoc = "取得外期商品檔\n\n##### Returns Yorvasts\n";
constexpr const char* kExchangesDoc = "取得外期交易所\n\n##### Returns EXCHANGE\n";

constexpr const char* kDomesticContractsDoc = R"(取得內期合約檔  

##### Parameters
| Name | Type | Description |
| --- | --- | --- |
| symbol | str | 商品代碼 |
| type | str | 類別 F期貨 O選擇權 |

##### Returns PallisorResponse
| Type | Description |
| --- | --- |
| bool | True 成功 /False 失敗 |
| str | 錯誤訊息 |
| Pallisor | 商品合約資料 |
)";

constexpr const char* kForeignContractsDoc = R"(取得外期商品檔  

##### Parameters
| Name | Type | Description |
| --- | --- | --- |
| exchange | str | 交易所 |
| symbol | str | 商品 |
| type | str | 類別 F期貨 O選擇權 |

##### Returns MorrigalResponse
| Type | Description |
| --- | --- |
| bool | True 成功 /False 失敗 |
| str | 錯誤訊息 |
| Morrigal | 商品合約資料 |
)";

constexpr const char* kCallbackDoc = "引發註冊事件\nArg:\ncallback 引發function\n*args 參數";

// ---------------------------------------------------------------------------
// Module definition.

struct LoginResponseTag {};
struct PallisorResponseTag {};
struct MorrigalResponseTag {};

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> entries) {
  py::dict d;
  for (const auto& [name, text] : entries) d[name] = text;
  return d;
}

void define_result_records(py::module_& m) {
  qv::bind_record<LoginResponseTag>(m, "LoginResponse", {{"ok", "bool"}, {"error", "str"}},
                                    "登入回覆物件");
  qv::bind_record<PallisorResponseTag>(
      m, "PallisorResponse", {{"ok", "bool"}, {"error", "str"}, {"data", "List[Pallisor]"}});
  qv::bind_record<MorrigalResponseTag>(
      m, "MorrigalResponse", {{"ok", "bool"}, {"error", "str"}, {"data", "List[Morrigal]"}});
}

// Quvo() sets up the C++ state, then this: the clients and the version line.
void init_facade(py::handle self) {
  for (const ClientModule& c : client_modules())
    py::setattr(self, c.name, qv::import_attr(c.module, c.cls)());
  qv::imported("builtins", "print")(
      qv::concat({py::str("The package version is "), str_of(version_text())}));
}

void define_quvo(py::module_& m) {
  const qv::Attrs<Facade> attrs = {
      {"on_error", &Facade::on_error, qv::fixed(qv::none), "Called with one message text."},
      {"url", &Facade::url, qv::fixed(qv::none), "The address given to the last login."},
      {"_usersettings", &Facade::settings, qv::fixed(qv::none), "The settings of the login."},
      {"logger", &Facade::logger, qv::fixed(qv::none), "The facade's log, from login to logout."},
      {"jarnou", &Facade::jarnou, qv::fixed(qv::none), "The web API client of the last login."},
  };
  auto cls = qv::attr_class<Facade>(m, "Quvo", attrs, nullptr, &init_facade);
  cls.attr("__annotations__") = annotations({{"login_status_flag", "bool"},
                                             {"kovrin", "Kovrin"},
                                             {"on_error", "Optional[Callable[[Any, Any], None]]"}});
  for (const ClientModule& c : client_modules())
    if (c.level == Level::also_on_class) cls.attr(c.name) = qv::import_attr(c.module, c.cls)();

  qv::def_property<Facade>(
      cls, "login_status_flag", [](const Facade& f) { return f.logged_in; },
      [](Facade& f, py::handle v) { f.logged_in = qv::truthy(v); });

  qv::def_method<5>(cls, "login", {"url", "userid", "password", "ca_path", "ca_password"}, &login,
                    kLoginDoc);
  qv::def_method<0>(cls, "logout", {}, &logout, kLogoutDoc);
  static const std::array<std::string, 6> kRelayPrefixes = [] {
    std::array<std::string, 6> p;
    for (size_t i = 0; i < kStartOrder.size(); ++i) p[i] = std::string(kStartOrder[i]) + "_on_error ";
    return p;
  }();
  for (size_t i = 0; i < kStartOrder.size(); ++i) {
    const std::string name = std::string(kStartOrder[i]) + "_on_error";
    const char* prefix = kRelayPrefixes[i].c_str();
    qv::def_method<1>(cls, name.c_str(), {"error"},
                      [prefix](const qv::Self& self, py::handle error) {
                        relay(facade_of(self), prefix, error);
                      });
  }
  qv::def_method<0>(cls, "_ini_products", {},
                    [](const qv::Self& self) { ini_products(facade_of(self)); });
  qv::def_method<0>(
      cls, "get_domestic_products", {},
      [](const qv::Self& self) {
        facade_of(self);
        return ostrevs_class().attr("Ostrevs");
      },
      kDomesticProductsDoc);
  qv::def_method<0>(
      cls, "get_foreign_products", {},
      [](const qv::Self& self) {
        facade_of(self);
        return yorvasts_class().attr("Yorvasts");
      },
      kForeignProductsDoc);
  qv::def_method<0>(
      cls, "get_exchanges", {},
      [](const qv::Self& self) {
        facade_of(self);
        return exchanges_class().attr("EXCHANGES");
      },
      kExchangesDoc);
  qv::def_method<2>(
      cls, "get_domestic_contracts", {"symbol", "type"},
      [](const qv::Self& self, py::handle symbol, py::handle type) {
        return get_domestic_contracts(facade_of(self), symbol, type);
      },
      kDomesticContractsDoc);
  qv::def_method<3>(
      cls, "get_foreign_contracts", {"exchange", "symbol", "type"},
      [](const qv::Self& self, py::handle exchange, py::handle symbol, py::handle type) {
        return get_foreign_contracts(facade_of(self), exchange, symbol, type);
      },
      kForeignContractsDoc);
  qv::def_method<0>(cls, "get_accounts", {},
                    [](const qv::Self& self) { return get_accounts(facade_of(self)); });
  qv::def_method_varargs(
      cls, "_callback", "callback",
      [](const qv::Self& self, py::object cb, const py::args& args) {
        callback(facade_of(self), std::move(cb), args);
        return py::none();
      },
      kCallbackDoc);
}

}  // namespace

PYBIND11_MODULE(quvo, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The login facade: Quvo, its login settings and result records.";

  for (const NamespaceImport& i : kNamespaceImports) take_names(m, i.module, i.name, i.take);
  for (const ClientModule& c : client_modules())
    take_names(m, c.module, c.cls, c.names == Names::whole_module ? Take::public_names : Take::one_name);

  define_result_records(m);
  define_quvo(m);
  qv::def_function(m, "parse_version", qv::signature_of(m, "parse_version", {"version_str"}),
                   &parse_version);
  qv::plain_class(m, kModuleName, "LoginData",
                  py::dict(py::arg("__annotations__") =
                               annotations({{"userid", "str"}, {"password", "str"}})));
  define_settings(m);
}

// quvo.quote.zentab: Zentab, the foreign quote client: subscriptions by
// contract, replayed after every connection, real-time records of seven kinds
// for the caller's callbacks, and blocking tick-data queries.
//
// The link, the replay, the query wait and the receive path are the shared
// quote client of qv/quote_client.hpp; this module keeps the foreign codes,
// texts and records as tables.
//
// Receive path: a body is cut at "|" into packages, a package into "@"
// elements and an element into 0x01 fields; element 0 names the contract and
// every element whose first field is a record code becomes that kind's
// record. The frame's terminator never ends up in a field. A query answer
// keeps the last record of each kind until its end package; a query takes
// only a record of the contract it asked for.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/qv.hpp"
#include "qv/quote_client.hpp"

namespace py = pybind11;
namespace qq = qv::quote;

namespace {

constexpr const char* kModule = "quvo.quote.zentab";
constexpr size_t kKinds = 7;
constexpr char kSplit = '\x01';

// The seven kinds, in the order the received codes are tried.
struct Kind {
  const char* format_name;  // Format attribute
  const char* code;         // record code
  const char* record;
  const char* response;
  const char* stem;         // tickdatatrade: tickdatatrade_queue, tickdatatrade_temp
  const char* callback;
  const char* annotation;
  const char* query;
  const char* query_title;
  const char* log_prefix;
  const char* timeout_text;
  const char* exception_prefix;
};

constexpr Kind kKind[kKinds] = {
    {"TICKDATATRADE", "P1", "FTickDataTrade", "FTickDataTradeResponse", "tickdatatrade",
     "on_tick_data_trade", "Optional[Callable[[Any, FTickDataTrade], None]]",
     "query_tick_data_trade", "查詢最後成交價量", "query_tickdatatrade exchange",
     "query_tickdatatrade -timeout", "query_tickdatatrade -Exception "},
    {"TICKDATABID", "P2", "FTickDataBid", "FTickDataBidResponse", "tickdatabid",
     "on_tick_data_bid", "Optional[Callable[[Any, FTickDataBid], None]]", "query_tick_data_bid",
     "查詢最佳買進報價", "query_tickdatabid exchange", "query_tickdatabid -timeout",
     "query_tickdatabid -Exception "},
    {"TICKDATAOFFER", "P3", "FTickDataOffer", "FTickDataOfferResponse", "tickdataoffer",
     "on_tick_data_offer", "Optional[Callable[[Any, FTickDataOffer], None]]",
     "query_tick_data_offer", "最佳賣出報價", "query_tickdataoffer exchange",
     "query_tickdataoffer -timeout", "query_tickdataoffer -Exception "},
    {"TICKDATAIMPLIED", "P4", "FTickDataImplied", "FTickDataImpliedResponse", "tickdataimplied",
     "on_tick_data_implied", "Optional[Callable[[Any, FTickDataImplied], None]]",
     "query_tick_data_implied", "隱含買賣價量", "query_tickdataimplied exchange",
     "query_tickdataimplied -timeout", "query_tickdataimplied -Exception "},
    {"TICKDATAHIGHLOW", "P5", "FTickDataHighLow", "FTickDataHighLowResponse", "tickdatahighlow",
     "on_tick_data_high_low", "Optional[Callable[[Any, FTickDataHighLow], None]]",
     "query_tick_data_high_low", "查詢最高最低價", "query_tickdatahighlow exchange",
     "query_tickdatahighlow -timeout", "query_tickdatahighlow -Exception "},
    {"TICKDATAOPENCLOSE", "P6", "FTickDataOpenclose", "FTickDataOpencloseResponse",
     "tickdataopenclose", "on_tick_data_open_close",
     "Optional[Callable[[Any, FTickDataOpenclose], None]]", "query_tick_data_open_close",
     "查詢開收盤價", "query_tickdataopenclose exchange", "query_tickdataopenclose -timeout",
     "query_tickdataopenclose -Exception "},
    {"TICKDATASETTLE", "P7", "FTickDataSettle", "FTickDataSettleResponse", "tickdatasettle",
     "on_tick_data_settle", "Optional[Callable[[Any, FTickDataSettle], None]]",
     "query_tick_data_settle", "查詢結算價", "query_tickdatasettle exchange",
     "query_tickdatasettle -timeout", "query_tickdatasettle -Exception "},
};

// The query methods stand in this order in the class.
constexpr int kQueryOrder[kKinds] = {0, 1, 2, 3, 5, 4, 6};

// The kind of a record code, or -1.
int kind_of(std::string_view code) {
  for (size_t k = 0; k < kKinds; ++k)
    if (code == kKind[k].code) return static_cast<int>(k);
  return -1;
}

py::object kaspel_attr(const char* name) { return qv::import_attr("quvo.quote.kaspel", name); }

py::object quote_spec() {
  static qv::LazyObject v([] { return qv::import_attr("quvo.core.wendrix", "QuoteSpec"); });
  return v.get();
}
py::object common_cls() {
  static qv::LazyObject v([] { return qv::import_attr("quvo.core.common", "Common"); });
  return v.get();
}
py::object error_text(const char* name) {
  static qv::LazyObject v([] { return qv::import_attr("quvo.core.error", "Error"); });
  return v.get().attr(name);
}
py::object contract_class() {
  static qv::LazyObject v([] { return qv::import_attr("quvo.quote.kaspel", "FContract"); });
  return v.get();
}

const std::array<py::object, kKinds>& record_classes() {
  static std::array<py::object, kKinds>* classes = [] {
    auto* a = new std::array<py::object, kKinds>();  // kept for the life of the process
    for (size_t i = 0; i < kKinds; ++i) (*a)[i] = kaspel_attr(kKind[i].record);
    return a;
  }();
  return *classes;
}

PyObject* callback_name(int k) {
  static std::array<PyObject*, kKinds> names = [] {
    std::array<PyObject*, kKinds> n{};
    for (size_t i = 0; i < kKinds; ++i) n[i] = qq::interned(kKind[i].callback);
    return n;
  }();
  return names[static_cast<size_t>(k)];
}

py::object call2(py::handle f, py::handle a, py::handle b) {
  PyObject* r = PyObject_CallFunctionObjArgs(f.ptr(), a.ptr(), b.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The five texts of a contract as the caller names it, in the order given.
struct ContractArgs {
  py::handle exchange, symbol, ym, cp, strike;
};

// " symbol" + symbol + " ym" + ym + " cp" + cp + " strike" + strike, after
// a label and the exchange, each value in its text form.
py::str contract_line(const char* label, const ContractArgs& a, const char* tail) {
  return qv::concat({py::str(label), qq::str_of(a.exchange), py::str(" symbol"),
                     qq::str_of(a.symbol), py::str(" ym"), qq::str_of(a.ym), py::str(" cp"),
                     qq::str_of(a.cp), py::str(" strike"), qq::str_of(a.strike), py::str(tail)});
}

py::object heartbeat() { return quote_spec().attr("alive")("API"); }
py::object accepted_heads() {
  return py::set(py::make_tuple(quote_spec().attr("FHEAD_REAL"), quote_spec().attr("FHEAD_QUERY")));
}

const qv::LinkRules kRules = {
    kModule,
    "zentab",
    &heartbeat,
    &accepted_heads,
    "holvane_on_message -Exception ",
    "holvane_on_connected -Exception ",
    "holvane_on_message -Exception ",
    qv::LinkErrorOrder::log_then_report,
    qv::CallbackReport::text,
};

// ---------------------------------------------------------------------------

class Zentab : public qq::QuoteClient {
 public:
  std::array<qq::AnswerSlot, kKinds> slots;
  qv::Attr subscribes;  // FContract of every subscribed contract, in order

  Zentab() : QuoteClient(kRules) {}

  // ---- subscriptions ----

  py::tuple subscribe(const ContractArgs& a) {
    return qv::guarded(
        [&]() -> py::tuple {
          if (disabled()) return refuse(error_text("MSG011"));
          log(contract_line("subscribe exchange", a, "begin"));
          if (full()) return refuse(error_text("MSG013"));
          if (qv::equals(common_cls().attr("check_symbol")(a.exchange, a.symbol), py::bool_(false)))
            return py::make_tuple(false, "商品不存在");
          py::object contract = new_contract(a);
          py::object frame = item_frame(quote_spec().attr("FREG_ITEM"), a);
          with_link_lock([&] {
            if (!replay_pending()) send(frame);
            const py::object list = subscribes.get();
            const int has = PySequence_Contains(list.ptr(), contract.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has && PyList_Append(list.ptr(), contract.ptr()) != 0)
              throw py::error_already_set();
          });
          log(contract_line("subscribe exchange", a, " finished"));
          return py::make_tuple(true, "");
        },
        [&](const qv::Caught& c) -> py::tuple {
          report_and_log(qq::prefixed("subscribe_tradebidoffer -Exception ", c.text()));
          return py::make_tuple(false, qq::prefixed("註冊商品發生失敗 ", c.text()));
        });
  }

  py::tuple unsubscribe(const ContractArgs& a) {
    return qv::guarded(
        [&]() -> py::tuple {
          if (disabled()) return refuse(error_text("MSG011"));
          log(contract_line("unsubscribe_ exchange", a, "begin"));
          py::object contract = new_contract(a);
          py::object frame = item_frame(quote_spec().attr("FUNREG_ITEM"), a);
          with_link_lock([&] {
            if (!replay_pending()) send(frame);
            const py::object list = subscribes.get();
            const int has = PySequence_Contains(list.ptr(), contract.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) list.attr("remove")(contract);
          });
          log(contract_line("unsubscribe_ exchange", a, " finished"));
          return py::make_tuple(true, "");
        },
        [&](const qv::Caught& c) -> py::tuple {
          report_and_log(qq::prefixed("unsubscribe_tradebidoffer -Exception ", c.text()));
          return py::make_tuple(false, qq::prefixed("反註冊發生失敗 ", c.text()));
        });
  }

  py::object get_subscribe() {
    if (disabled()) return py::none();
    log(py::str("get_subscribe begin"));
    py::object list = subscribes.get();
    log(qv::concat({py::str("get_subscribe "), qq::str_of(py::int_(PyList_Size(list.ptr())))}));
    return list;
  }

  // ---- queries ----

  py::object query(int k, const ContractArgs& a) {
    const Kind& kind = kKind[k];
    py::object response = kaspel_attr(kind.response);
    auto result = [&](py::handle ok, py::handle error, py::handle data) {
      return response(py::arg("ok") = ok, py::arg("error") = error, py::arg("data") = data);
    };
    return qv::guarded(
        [&]() -> py::object {
          if (disabled()) {
            tell(error_text("MSG011"));
            return result(py::bool_(false), error_text("MSG011"), py::none());
          }
          log(contract_line(kind.log_prefix, a, "begin"));
          if (qv::equals(holvane.get().attr("connected"), py::bool_(false))) {
            tell(error_text("MSG014"));
            return result(py::bool_(false), error_text("MSG014"), py::none());
          }
          if (qv::equals(common_cls().attr("check_symbol")(a.exchange, a.symbol), py::bool_(false)))
            return result(py::bool_(false), py::str("無此商品權限"), py::none());
          py::object frame = item_frame(quote_spec().attr("FHEAD_QUERY"), a);
          py::object answer;
          const qq::Waited waited = qq::ask(
              *this, slots[static_cast<size_t>(k)], frame, timeoutinterval.get(),
              [&](py::handle record) { return names_contract(record, a); }, answer);
          if (waited == qq::Waited::timeout) {
            const py::str t(kind.timeout_text);
            tell(t);
            log(t);
            return result(py::bool_(false), py::str("timeout"), py::none());
          }
          log(qv::concat({contract_line(kind.log_prefix, a, " response"), qq::str_of(answer)}));
          return result(py::bool_(true), py::str(""), answer);
        },
        [&](const qv::Caught& c) -> py::object {
          report_and_log(qq::prefixed(kind.exception_prefix, c.text()));
          return result(py::bool_(false), c.error, py::none());
        });
  }

  // ---- receive path ----

  void parse_frame(const qq::Frame& f) override {
    if (f.head != 'S' && f.head != 'R') return;
    const std::string_view body = f.body;
    const size_t first = body.find('|');
    if (first == std::string_view::npos) return;
    std::string_view rest = body.substr(first + 1);
    for (;;) {
      const size_t bar = rest.find('|');
      const bool last = bar == std::string_view::npos;
      const std::string_view package = last ? rest : rest.substr(0, bar);
      if (f.head == 'S')
        answer_package(package, f.ascii);
      else
        real_time_package(package, last && f.terminated, f.ascii);
      if (last) return;
      rest = rest.substr(bar + 1);
    }
  }

 protected:
  std::vector<std::function<py::object()>> replay_frames() override {
    std::vector<std::function<py::object()>> out;
    py::object head = quote_spec().attr("FREG_ITEM");
    const py::list snapshot = py::list(subscribes.get());
    for (py::handle entry : snapshot) {
      py::object contract = py::reinterpret_borrow<py::object>(entry);
      out.push_back([this, head, contract] {
        py::object exchange = contract.attr("exchage"), symbol = contract.attr("symbol"),
                   ym = contract.attr("ym"), cp = contract.attr("cp"),
                   strike = contract.attr("strike");
        return item_frame(head, {exchange, symbol, ym, cp, strike});
      });
    }
    return out;
  }

  void reset_state() override {
    for (auto& slot : slots) {
      slot.temp = py::none();
      slot.drain();
    }
    subscribes.set(py::list());
  }

  void for_each_own_object(const std::function<void(py::object&)>& f) override {
    for (auto& slot : slots) {
      f(slot.queue);
      f(slot.temp);
      f(slot.token);
    }
    f(last_contract_);
  }

 private:
  py::object last_contract_;        // the contract of the last package read (GIL)
  std::string last_contract_text_;  // and its element's bytes

  py::tuple refuse(py::handle text) {
    tell(text);
    return py::make_tuple(false, text);
  }

  bool full() {
    py::object limit = setting("zetnab_max_reg_counts");
    py::int_ count(PyObject_Length(subscribes.get().ptr()));
    const int r = PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  static py::object new_contract(const ContractArgs& a) {
    return contract_class()(a.exchange, a.symbol, a.ym, a.strike, a.cp, 0, 0);
  }

  py::object item_frame(py::handle head, const ContractArgs& a) {
    return quote_spec().attr("kaspel")(setting("userid"), head, "PT", a.exchange,
                                       a.symbol, a.ym, a.cp, a.strike);
  }

  // A record answers a query when it names the contract asked for.
  static bool names_contract(py::handle record, const ContractArgs& a) {
    if (record.is_none()) return false;
    const std::pair<const char*, py::handle> parts[] = {
        {"exchage", a.exchange}, {"symbol", a.symbol}, {"ym", a.ym}, {"strike", a.strike},
        {"cp", a.cp}};
    for (const auto& [name, want] : parts) {
      py::object got = record.attr(name);
      if (!PyUnicode_Check(got.ptr()) || !PyUnicode_Check(want.ptr())) {
        if (!qv::equals(got, want)) return false;
        continue;
      }
      if (!qv::equals(got.attr("strip")(), want.attr("strip")())) return false;
    }
    return true;
  }

  // The contract of a package from its element 0 (at least seven fields),
  // made by the record module's native constructor. The records copy its
  // values and nobody else sees it, so packages naming the contract of the
  // one before share its object (a stream of one contract makes one).
  py::object contract_of(std::string_view element, bool ascii) {
    if (last_contract_ && !last_contract_.is_none() && element == last_contract_text_)
      return last_contract_;
    last_contract_ = make_contract(element, ascii);
    last_contract_text_.assign(element.data(), element.size());
    return last_contract_;
  }
  static py::object make_contract(std::string_view element, bool ascii) {
    using Make = PyObject* (*)(PyObject*);
    static Make make = [] {
      py::object capsule = kaspel_attr("_contracts");
      void* table = PyCapsule_GetPointer(capsule.ptr(), "quvo.quote.kaspel._contracts");
      if (!table) throw py::error_already_set();
      return static_cast<Make const*>(table)[0];
    }();
    py::object fields = qq::split_fields(element, kSplit, ascii);
    PyObject* c = make(fields.ptr());
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
  }

  // The code of an element (its text up to the first 0x01).
  static std::string_view code_of(std::string_view element) {
    return element.substr(0, element.find(kSplit));
  }

  void answer_package(std::string_view package, bool ascii) {
    const std::string_view detail = package.size() > 2 ? package.substr(2) : std::string_view();
    if (detail.empty()) throw py::index_error("string index out of range");
    if (detail[0] == '0') {  // the end of the answer
      for (auto& slot : slots) {
        if (slot.temp.is_none()) continue;
        py::object done = slot.temp;
        slot.temp = py::none();
        slot.put(done);
      }
      return;
    }
    const size_t at = detail.find('@');
    py::object contract = contract_of(detail.substr(0, at), ascii);
    qq::for_each_piece(detail, '@', [&](std::string_view element) {
      const int k = kind_of(code_of(element));
      if (k < 0) return;
      slots[static_cast<size_t>(k)].temp =
          call2(record_classes()[static_cast<size_t>(k)], contract,
                qq::split_fields(element, kSplit, ascii));
    });
  }

  void real_time_package(std::string_view package, bool at_end, bool ascii) {
    if (package.size() < 2 || package.substr(0, 2) != "PT") return;
    const std::string_view detail = package.substr(2);
    if (detail.empty() && at_end) return;  // "PT" and the terminator alone
    const size_t at = detail.find('@');
    py::object contract = contract_of(detail.substr(0, at), ascii);
    qq::for_each_piece(detail, '@', [&](std::string_view element) {
      const int k = kind_of(code_of(element));
      if (k < 0) return;
      PyObject* cb = PyObject_GetAttr(self().ptr(), callback_name(k));
      if (!cb) throw py::error_already_set();
      py::object callback = py::reinterpret_steal<py::object>(cb);
      if (callback.is_none()) return;
      py::object record = call2(record_classes()[static_cast<size_t>(k)], contract,
                                qq::split_fields(element, kSplit, ascii));
      qq::call1(callback, record);
    });
  }
};

// ---------------------------------------------------------------------------
// Binding.

Zentab& client_of(py::handle self) { return self.cast<Zentab&>(); }

const char* const kContractDoc =
    "\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| exchange | str | 交易所 |\n| symbol | str | 商品代號 |\n| ym | str | 年月 |\n"
    "| cp | str | CP |\n| strike | str | 履約價 |";

void define_format(py::module_& m) {
  py::dict a;
  for (const Kind& k : kKind) a[k.format_name] = k.code;
  qv::plain_class(m, kModule, "Format", a);
}

// The ten callbacks are declared by annotation only and set to None on each
// client.
void set_up_client(py::handle self) {
  client_of(self).bind_self(self);
  for (auto name : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__annotations__"))
    py::setattr(self, name, py::none());
}

// The server getters refuse on a client without the right, whether or not
// on_error is set.
py::tuple refused_server_operation(Zentab& c) {
  c.tell(error_text("MSG011"));
  return py::make_tuple(false, error_text("MSG011"));
}

ContractArgs checked_texts(const py::object& exchange, const py::object& symbol,
                           const py::object& ym, const py::object& cp, const py::object& strike) {
  const std::pair<const char*, const py::object*> args[] = {
      {"exchange", &exchange}, {"symbol", &symbol}, {"ym", &ym}, {"cp", &cp}, {"strike", &strike}};
  for (const auto& [name, value] : args) qv::require_str(*value, name);
  return {exchange, symbol, ym, cp, strike};
}

py::object new_list() { return py::list(); }

void define_zentab(py::module_& m) {
  const qv::Attrs<Zentab> attrs =
      qv::LinkClient::attributes<Zentab>() +
      qv::Attrs<Zentab>{
          {"subscribes", &Zentab::subscribes, qv::fixed(qv::made_by(&new_list)),
           "The FContract of every subscribed contract, in the order of subscription."},
          {"timeoutinterval", &Zentab::timeoutinterval, qv::fixed(qv::integer(30)),
           "Seconds a tick-data query waits for its answer."}};
  py::dict annotations;
  annotations["on_error"] = "Optional[Callable[[Any, Any], None]]";
  annotations["on_connected"] = "Optional[Callable[[Any, Any], None]]";
  annotations["on_disonnected"] = "Optional[Callable[[Any, Any], None]]";
  for (const Kind& k : kKind) annotations[k.callback] = k.annotation;
  auto cls = qv::attr_class<Zentab>(m, "Zentab", attrs, nullptr, &set_up_client);
  cls.attr("__module__") = kModule;
  cls.attr("__doc__") = py::none();
  cls.attr("__annotations__") = annotations;

  for (size_t i = 0; i < kKinds; ++i) {
    const std::string stem = kKind[i].stem;
    cls.def_property_readonly((stem + "_queue").c_str(),
                              [i](const Zentab& c) { return c.slots[i].queue; });
    cls.def_property(
        (stem + "_temp").c_str(), [i](const Zentab& c) { return c.slots[i].temp; },
        [i](Zentab& c, py::object v) { c.slots[i].temp = std::move(v); });
  }

  qv::def_method<0>(cls, "start", {}, [](py::handle self) { client_of(self).start(self); });
  qv::def_method<0>(cls, "_connect", {}, [](py::handle self) { client_of(self).connect_link(); });
  qv::def_method<0>(
      cls, "get_current_server", {},
      [](py::handle self) -> py::object {
        Zentab& c = client_of(self);
        if (c.disabled()) return refused_server_operation(c);
        const py::object link = c.holvane.get();
        return py::make_tuple(link.attr("host"), link.attr("port"));
      },
      "目前連結主機IP 和 PORT\n##### Returns\n| Name | Type | Description |\n| --- | --- | --- |\n"
      "| host | str | 主機IP |\n| port | int | 主機Port |");
  qv::def_method<0>(
      cls, "get_server_list", {},
      [](py::handle self) -> py::object {
        Zentab& c = client_of(self);
        if (c.disabled()) return refused_server_operation(c);
        return c.setting("zentab_server_list");
      },
      "透過可連結主機\n##### Returns\ndict[str, Server]: 主機名稱, 主機(ip str, port int)");
  qv::def_method<1>(
      cls, "set_sever_by_name", {"servername"},
      [](py::handle self, py::object name) -> py::object {
        Zentab& c = client_of(self);
        c.log(qv::concat({py::str("set_severbyname "), name, py::str(" begin")}));
        if (c.disabled()) {
          c.tell(error_text("MSG011"));
          return py::none();
        }
        py::object server = c.server_named(name);
        if (server.is_none()) {
          c.tell(py::str("查無主機"));
          return py::bool_(false);
        }
        c.point_link_at(server);
        c.log(py::str("set_severbyname OK"));
        return py::bool_(true);
      },
      "透過主機名稱連結主機\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
      "| servername | str | 主機名稱 |");
  qv::def_method<0>(cls, "get_subscribe", {},
                    [](py::handle self) { return client_of(self).get_subscribe(); },
                    "查詢已註冊商品");
  static std::vector<std::string> docs;  // kept: the methods refer to them
  docs.reserve(16);
  for (int k : kQueryOrder) {
    docs.push_back(std::string(kKind[k].query_title) + kContractDoc + "\n##### Returns\n" +
                   kKind[k].response);
    qv::def_method<5>(
        cls, kKind[k].query, {"exchange", "symbol", "ym", "strike", "cp"},
        [k](py::handle self, py::object exchange, py::object symbol, py::object ym,
            py::object strike, py::object cp) {
          return client_of(self).query(k, {exchange, symbol, ym, cp, strike});
        },
        docs.back().c_str());
  }
  const std::string result_doc =
      "\n##### Returns\n| Type | Description |\n| --- | --- |\n| bool | 是否成功 |\n"
      "| str | 錯誤訊息 |";
  docs.push_back(std::string("註冊") + kContractDoc + result_doc);
  qv::def_method<5>(
      cls, "subscribe", {"exchange", "symbol", "ym", "cp", "strike"},
      [](py::handle self, py::object exchange, py::object symbol, py::object ym, py::object cp,
         py::object strike) {
        return client_of(self).subscribe(checked_texts(exchange, symbol, ym, cp, strike));
      },
      docs.back().c_str());
  docs.push_back(std::string("反註冊") + kContractDoc + result_doc);
  qv::def_method<5>(
      cls, "unsubscribe", {"exchange", "symbol", "ym", "cp", "strike"},
      [](py::handle self, py::object exchange, py::object symbol, py::object ym, py::object cp,
         py::object strike) {
        return client_of(self).unsubscribe(checked_texts(exchange, symbol, ym, cp, strike));
      },
      docs.back().c_str());
  qv::def_link_handlers<Zentab>(cls);
  qv::def_method<0>(cls, "close", {}, [](py::handle self) { client_of(self).close(self); },
                    "關閉物件");
}

}  // namespace

PYBIND11_MODULE(zentab, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "外期行情";
  for (const char* module : {"quvo.core.holvane", "quvo.core.logger", "quvo.core.error",
                             "quvo.quote.kaspel"})
    qv::import_public_names(m, module);
  m.attr("queue") = py::module_::import("queue");
  m.attr("os") = py::module_::import("os");
  qv::bind_answer_queue(m, "_AnswerQueue");
  define_zentab(m);
  define_format(m);
}

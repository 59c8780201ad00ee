// quvo.quote.zentab: Zentab, the foreign quote client: subscriptions by
// contract, replayed after every connection, real-time records of seven kinds
// for the caller's callbacks, and blocking tick-data queries.
//
// The link, the server methods, the replay, the query wait and the receive
// path are the shared quote client of qv/quote_client.hpp; this module keeps
// the foreign codes, texts and records as tables.
//
// Receive path: a body is cut at "|" into packages, a package into "@"
// elements and an element into 0x01 fields; element 0 names the contract and
// every element whose first field is a record code becomes that kind's
// record. The frame's terminator never ends up in a field. A query answer
// keeps the last record of each kind until its end package; a query takes
// only a record of the contract it asked for.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quvo/quote/record_tables.hpp"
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

using qq::common_class;
using qv::error_text;
using qq::quote_spec;

constexpr const char* kRecordModule = quote_tables::kForeignRecords;

py::object kaspel_attr(const char* name) { return qv::import_attr(kRecordModule, name); }

py::object contract_class() { return qv::imported(kRecordModule, "FContract"); }

// The record class of each kind, in the order of kKind: imported at the
// first use and kept for the life of the process.
const std::array<py::object, kKinds>& record_classes() {
  static qv::Lazy<std::array<py::object, kKinds>> classes([] {
    std::array<py::object, kKinds> made;
    for (size_t i = 0; i < kKinds; ++i) made[i] = qv::imported(kRecordModule, kKind[i].record);
    return made;
  });
  return classes.get();
}

PyObject* callback_name(int k) {
  static const auto names = qq::interned_names<kKinds>([](size_t i) { return kKind[i].callback; });
  return names[static_cast<size_t>(k)];
}

py::object call2(py::handle f, py::handle a, py::handle b) { return qv::call(f, a, b); }

// The five texts of a contract as the caller names it, in the order given.
struct ContractArgs {
  py::handle exchange, symbol, ym, cp, strike;
};

// " symbol" + symbol + " ym" + ym + " cp" + cp + " strike" + strike, after
// a label and the exchange, each value in its text form.
py::str contract_line(const char* label, const ContractArgs& a, const char* tail) {
  return qv::concat({py::str(label), qv::str_of(a.exchange), py::str(" symbol"),
                     qv::str_of(a.symbol), py::str(" ym"), qv::str_of(a.ym), py::str(" cp"),
                     qv::str_of(a.cp), py::str(" strike"), qv::str_of(a.strike), py::str(tail)});
}

py::object accepted_heads() { return qq::quote_heads("FHEAD_REAL", "FHEAD_QUERY"); }

const qv::LinkRules kLinkRules = {
    kModule,
    "zentab",
    &qq::quote_heartbeat,
    &accepted_heads,
    "holvane_on_message -Exception ",
    "holvane_on_connected -Exception ",
    "holvane_on_message -Exception ",
    qv::LinkErrorOrder::log_then_report,
    qv::CallbackReport::text,
};

const qq::QuoteRules kRules = {kLinkRules, kKinds, "zetnab_max_reg_counts",
                               qq::ServerAnswers::plain};

// Subscribing and unsubscribing a contract: log labels, the frame's head
// and the failure texts.
struct ContractChange {
  bool subscribe;       // counted by the limit, the contract checked in the catalogue
  const char* label;    // "subscribe exchange"
  const char* head;     // QuoteSpec attribute
  const char* exception_prefix;
  const char* failure_text;
};

constexpr ContractChange kSubscribe = {true, "subscribe exchange", "FREG_ITEM",
                                       "subscribe_tradebidoffer -Exception ", "註冊商品發生失敗 "};
constexpr ContractChange kUnsubscribe = {false, "unsubscribe_ exchange", "FUNREG_ITEM",
                                         "unsubscribe_tradebidoffer -Exception ", "反註冊發生失敗 "};

// ---------------------------------------------------------------------------

class Zentab : public qq::QuoteClient {
 public:
  qv::Attr subscribes;  // FContract of every subscribed contract, in order

  Zentab() : QuoteClient(kRules) {}

  // ---- subscriptions ----

  py::tuple change(const ContractChange& op, const ContractArgs& a) {
    return change_subscription(op.exception_prefix, op.failure_text, [&]() -> py::tuple {
      log(contract_line(op.label, a, "begin"));
      if (op.subscribe) {
        if (at_limit(subscribes.get())) return refuse(error_text("MSG013"));
        if (qv::equals(common_class().attr("check_symbol")(a.exchange, a.symbol), py::bool_(false)))
          return py::make_tuple(false, "商品不存在");
      }
      py::object contract = new_contract(a);
      py::object frame = item_frame(quote_spec().attr(op.head), a);
      send_and_record({frame}, [&] {
        op.subscribe ? qq::remember(subscribes.get(), contract)
                     : qq::forget(subscribes.get(), contract);
      });
      log(contract_line(op.label, a, " finished"));
      return py::make_tuple(true, "");
    });
  }

  py::object get_subscribe() {
    if (disabled()) return py::none();
    log(py::str("get_subscribe begin"));
    py::object list = subscribes.get();
    log(qv::concat({py::str("get_subscribe "), qv::str_of(py::int_(PyList_Size(list.ptr())))}));
    return list;
  }

  // ---- queries ----

  py::object query(int k, const ContractArgs& a) {
    const Kind& kind = kKind[k];
    auto begin = [&] { log(contract_line(kind.log_prefix, a, "begin")); };
    return run_query(kaspel_attr(kind.response), kind.exception_prefix, begin,
                     [&](const qq::QueryResult& result) -> py::object {
      if (qv::equals(common_class().attr("check_symbol")(a.exchange, a.symbol), py::bool_(false)))
        return result.failed(py::str("無此商品權限"));
      py::object frame = item_frame(quote_spec().attr("FHEAD_QUERY"), a);
      // All kinds send the same request, and an answer brings one record
      // of each kind it carries, or none: the kinds share one query on the
      // wire and count answers by their ends. At the end of its answer a
      // query takes the record of its contract from its kind's queue; an
      // answer without one leaves it waiting until its time-out.
      qq::AnswerSlot& records = slots[static_cast<size_t>(k)];
      auto fit = [&](py::handle, py::object& answer) {
        while (std::optional<py::object> record = qv::queue_get(records.queue, 0.0)) {
          if (names_contract(*record, a)) {
            answer = std::move(*record);
            return qq::Fit::own;
          }
        }
        return qq::Fit::ended;
      };
      const std::optional<py::object> answer =
          ask_on(answer_ends, frame, fit, [&] { records.drain(); }, kind.timeout_text);
      if (!answer) return result.failed(py::str("timeout"));
      log(qv::concat({contract_line(kind.log_prefix, a, " response"), qv::str_of(*answer)}));
      return result.answered(*answer);
    });
  }

  // ---- receive path ----

  void parse_frame(const qq::Frame& f) override {
    if (f.head != 'S' && f.head != 'R') return;
    qq::for_each_package(f, [&](std::string_view package, bool at_end) {
      if (f.head == 'S')
        answer_package(package, f.ascii);
      else
        real_time_package(package, at_end, f.ascii);
    });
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

  void reset_state() override { subscribes.set(py::list()); }

  void for_each_own_object(const std::function<void(py::object&)>& f) override {
    f(last_contract_);
  }

 private:
  py::object last_contract_;        // the contract of the last package read (GIL)
  std::string last_contract_text_;  // and its element's bytes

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
    namespace qt = quote_tables;
    const auto& table = qq::capsule_table<qt::ContractTable, qt::kContractCapsule>();
    return qq::made_by_capsule(table.make(qq::split_fields(element, kSplit, ascii).ptr()));
  }

  // The record of kind `k` of one element of a package naming `contract`.
  static py::object kind_record(int k, py::handle contract, std::string_view element, bool ascii) {
    return call2(record_classes()[static_cast<size_t>(k)], contract,
                 qq::split_fields(element, kSplit, ascii));
  }

  // The code of an element (its text up to the first 0x01).
  static std::string_view code_of(std::string_view element) {
    return element.substr(0, element.find(kSplit));
  }

  // f(kind, contract, element) for each element of a package's detail whose
  // code names a record kind; the contract is that of element 0.
  template <class F>
  void for_each_record_element(std::string_view detail, bool ascii, F&& f) {
    const py::object contract = contract_of(detail.substr(0, detail.find('@')), ascii);
    qq::for_each_piece(detail, '@', [&](std::string_view element) {
      const int k = kind_of(code_of(element));
      if (k >= 0) f(k, contract, element);
    });
  }

  void answer_package(std::string_view package, bool ascii) {
    const std::string_view detail = package.size() > 2 ? package.substr(2) : std::string_view();
    if (detail.empty()) throw py::index_error("string index out of range");
    if (detail[0] == '0') {  // the end of the answer
      for (auto& slot : slots)
        if (!slot.temp.is_none()) slot.finish();
      answer_ends.put(py::none());
      return;
    }
    for_each_record_element(detail, ascii,
                            [&](int k, py::handle contract, std::string_view element) {
                              slots[static_cast<size_t>(k)].temp =
                                  kind_record(k, contract, element, ascii);
                            });
  }

  void real_time_package(std::string_view package, bool at_end, bool ascii) {
    if (package.size() < 2 || package.substr(0, 2) != "PT") return;
    const std::string_view detail = package.substr(2);
    if (detail.empty() && at_end) return;  // "PT" and the terminator alone
    for_each_record_element(detail, ascii,
                            [&](int k, py::handle contract, std::string_view element) {
                              deliver_or_fail_frame(callback_name(k), [&] {
                                return kind_record(k, contract, element, ascii);
                              });
                            });
  }
};

// ---------------------------------------------------------------------------
// Binding.

Zentab& client_of(const qv::Self& self) { return qv::client_of<Zentab>(self); }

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
// client, a subclass's too (whose own annotations are not these).
void set_up_client(py::handle self) {
  client_of(qv::Self(self)).bind_self(self);
  for (auto name : qv::imported(kModule, "Zentab").attr("__annotations__"))
    py::setattr(self, name, py::none());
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
  py::dict annotations = qv::link_callback_annotations();
  for (const Kind& k : kKind) annotations[k.callback] = k.annotation;
  auto cls = qv::attr_class<Zentab>(m, "Zentab", attrs, nullptr, &set_up_client);
  cls.attr("__module__") = kModule;
  cls.attr("__doc__") = py::none();
  cls.attr("__annotations__") = annotations;

  for (size_t i = 0; i < kKinds; ++i) qq::def_answer_slot<Zentab>(cls, i, kKind[i].stem);

  qq::def_server_methods<Zentab>(cls);
  qv::def_method<0>(cls, "get_subscribe", {},
                    [](const qv::Self& self) { return client_of(self).get_subscribe(); },
                    "查詢已註冊商品");
  static std::vector<std::string> docs;  // kept: the methods refer to them
  docs.reserve(16);
  for (int k : kQueryOrder) {
    docs.push_back(std::string(kKind[k].query_title) + kContractDoc + "\n##### Returns\n" +
                   kKind[k].response);
    qv::def_method<5>(
        cls, kKind[k].query, {"exchange", "symbol", "ym", "strike", "cp"},
        [k](const qv::Self& self, py::object exchange, py::object symbol, py::object ym,
            py::object strike, py::object cp) {
          return client_of(self).query(k, {exchange, symbol, ym, cp, strike});
        },
        docs.back().c_str());
  }
  for (const ContractChange* op : {&kSubscribe, &kUnsubscribe}) {
    docs.push_back(std::string(op->subscribe ? "註冊" : "反註冊") + kContractDoc + qq::kResultDoc);
    qv::def_method<5>(
        cls, op->subscribe ? "subscribe" : "unsubscribe",
        {"exchange", "symbol", "ym", "cp", "strike"},
        [op](const qv::Self& self, py::object exchange, py::object symbol, py::object ym,
             py::object cp, py::object strike) {
          return client_of(self).change(*op, checked_texts(exchange, symbol, ym, cp, strike));
        },
        docs.back().c_str());
  }
  qq::def_link_methods_and_close<Zentab>(cls);
}

}  // namespace

PYBIND11_MODULE(zentab, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  m.doc() = "外期行情";
  for (const char* module : {"quvo.core.holvane", "quvo.core.logger", "quvo.core.error",
                             "quvo.quote.kaspel"})
    qv::import_public_names(m, module);
  qq::bind_module_names(m);
  define_zentab(m);
  define_format(m);
}

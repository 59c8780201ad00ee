// quvo.trade.sarnel: Sarnel, the foreign trading client.
//
// One link to the foreign trading server (a Holvane), order entry, change,
// reduction and cancellation over it, replies and fills delivered to the
// caller's on_reply / on_match, and reply and fill histories over the web
// API. What the two trading clients share lives in qv/trading.hpp; this
// module holds Sarnel's codes, texts and record names as data (kRules) and
// its own steps: the symbol right of a new order and the 210 request of an
// order or a change.
//
// Threads. order, replace_order and the histories run on the caller's
// thread; the connect handler on the thread that opened the link; received
// frames on the link's receive thread. Every operation works on its own
// references to the client's objects (TradingParts), taken when it starts,
// so start() and close() on another thread never pull an object away from a
// running step. close() stops the link before it drops the settings, and the
// link handlers do nothing once the client is closed.
#include <array>
#include <string>

#include "qv/trading_client.hpp"

namespace py = pybind11;
namespace tr = qv::trading;

namespace {

constexpr const char* kModule = "quvo.trade.sarnel";
constexpr const char* kRecordsModule = "quvo.trade.kaspel";

constexpr const char* kOrderReplyFields[] = {
    "brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact", "productkind",
    "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2",
    "maturitymonthyear2", "putorcall2", "strikeprice2", "side1", "side2", "bs", "ordertype",
    "price", "stopprice", "orderqty", "nomatchqty", "matchqty", "delqty", "pricebase",
    "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "tradedate",
    "note", "aeflag", "loginid", "mdate", "orderstatus", "statuscode", "seq", "rawstatus",
    nullptr};
constexpr const char* kMatchReplyFields[] = {
    "brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "exchange",
    "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2", "maturitymonthyear2",
    "putorcall2", "strikeprice2", "side1", "side2", "bs", "matchprice", "matchqty", "matchseq",
    "pricebase", "note", nullptr};

const tr::TradingRules kRules{
    kRecordsModule,
    "310",
    "311",
    "200",
    "Response310",
    "Response311",
    /*repeat_fill_reported=*/false,
    {"order", "order ", "orderSend -sign error ", "order -seq ", "orderSend -Exception ",
     /*failure_reported_first=*/true},
    {"replace_order", "replace_order - ", "replace_order -sign error ", "replace_order -seq ",
     "orderSend -Exception ", /*failure_reported_first=*/false},
    {"query_reply",
     "/FOrderReply",
     {"actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
      "end_order_time"},
     {"investorNo", "maxcount", "networkid_st", "networkid_ed", "begin_order_time",
      "end_order_time"},
     "FOrderReply",
     "FQueryReplyResponse",
     "query_reply - ",
     "query_reply - Exception ",
     /*report_before_log=*/true,
     kOrderReplyFields,
     {}},
    {"query_match",
     "/FMatchReply",
     {"actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
      "end_match_time"},
     {"investorNo", "maxcount", "networkid_st", "networkid_ed", "beginMatchTime",
      "endMatchTime"},
     "FMatchReply",
     "FQueryMatchResponse",
     "query_match - Exception ",
     "query_match - Exception ",
     /*report_before_log=*/true,
     kMatchReplyFields,
     // The fill history's begin line names the time bounds as the reply history does.
     {"actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
      "end_order_time"}},
};

// The texts of Sarnel's own refusals.
constexpr const char* kNoSuchOrder = "委託單不存在";
constexpr const char* kOtherAccount = "委託單帳號與操作帳號不符";
constexpr const char* kBadReplaceType = "修改方式不正確";

// ---------------------------------------------------------------------------
// Classes of other modules, made once.

py::object tolvek_class() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.trade.tolvek", "Tolvek"); });
  return cls.get();
}
py::object order_response() {
  static qv::LazyObject cls([] { return qv::import_attr(kRecordsModule, "FOrderResponse"); });
  return cls.get()();
}
py::object common_class() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.core.common", "Common"); });
  return cls.get();
}

// The user's right to the symbol of a new order: Common.check_symbol over
// the foreign catalogue; only a result equal to False refuses.
bool symbol_allowed(py::handle obj) {
  const py::object right =
      tr::call(common_class(), "check_symbol", tr::get(obj, "exchange"), tr::get(obj, "symbol"));
  return !qv::equals(right, py::bool_(false));
}
const tr::SymbolGuard kSymbolGuard{&symbol_allowed, "MSG012", "無此商品權限"};

// ---------------------------------------------------------------------------
// Documentation texts of the caller's methods.

constexpr const char* kCloseDoc = "關閉物件";
constexpr const char* kCurrentServerDoc = "目前連結主機IP 和 PORT";
constexpr const char* kServerListDoc = "透過可連結主機";
constexpr const char* kSetServerDoc = "透過主機名稱連結主機";
constexpr const char* kOrderDoc =
    "   下單   \n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| obj | DOrderObject | 下單物件 |\n\n##### Returns\nDOrderResponse\n"
    "| Name | Type | Description |\n| --- | --- | --- |\n| ok | bool | True 成功 /False 失敗 |\n"
    "| errorcode | str | 錯誤代碼 |\n| errormsg | str | 錯誤訊息 |";
constexpr const char* kReplaceOrderDoc =
    "改單\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| obj | DReplaceObject | 改單物件 |\n\n##### Returns\nDOrderResponse\n"
    "| Name | Type | Description |\n| --- | --- | --- |\n| ok | bool | True 成功 /False 失敗 |\n"
    "| errorcode | str | 錯誤代碼 |\n| errormsg | str | 錯誤訊息 |";
constexpr const char* kQueryReplyDoc =
    "查詢委託回報\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| actno | str | 帳號 |\n| networkid_st | str | 網路單號起 |\n| networkid_ed | str | 網路單號迄 |\n"
    "| beginOrderTime | str | 委託時間起 |\n| endOrderTime | str | 委託時間迄 |\n\n"
    "##### Returns\nQueryReplyResponse\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| ok | bool | True 成功 /False 失敗 |\n| error | str | 錯誤訊息 |\n"
    "| data | List of FOrderReply | 回報集合 |";
constexpr const char* kQueryMatchDoc =
    "查詢成交回報\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| actno | str | 帳號 |\n| networkid_st | str | 網路單號起 |\n| networkid_ed | str | 網路單號迄 |\n"
    "| begin_match_time | str | 成交時間起 |\n| end_match_time | str | 成交時間迄 |\n\n"
    "##### Returns\nQueryReplyResponse\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| ok | bool | True 成功 /False 失敗 |\n| error | str | 錯誤訊息 |\n"
    "| data | List of FMatchReply | 成回集合 |";

const tr::ClientTexts kTexts{kCurrentServerDoc,
                            kServerListDoc,
                            kSetServerDoc,
                            kQueryReplyDoc,
                            kQueryMatchDoc,
                            kCloseDoc,
                            "Called with each FOrderReply.",
                            "Called with each FMatchReply.",
                            "The order book and sequence numbers (a Tolvek), kept for the client's life.",
                            "Optional[Callable[[Any, FOrderReply], None]]",
                            "Optional[Callable[[Any, FMatchReply], None]]"};

// ---------------------------------------------------------------------------
// The client.

const qv::LinkRules kLinkRules = {kModule,
                                  "sarnel",
                                  &tr::service_heartbeat,
                                  &tr::trading_heads,
                                  "holvane_on_connected -Exception ",
                                  "holvane_on_connected -Exception ",
                                  "_holvane_on_error -Exception ",
                                  qv::LinkErrorOrder::log_then_report,
                                  qv::CallbackReport::exception};

struct Sarnel : tr::TradingClient {
  Sarnel() : TradingClient(kLinkRules, kRules) {}
};

Sarnel& of(py::handle self) { return self.cast<Sarnel&>(); }

// ---- the 210 request ----

constexpr const char* kLegFields[] = {"exchange",  "symbol",      "maturitymonthyear",
                                      "putorcall", "strikeprice", "side1",
                                      "symbol2",   "maturitymonthyear2", "putorcall2",
                                      "strikeprice2", "side2"};

void copy_fields(py::handle request, py::handle from, std::initializer_list<const char*> names) {
  for (const char* name : names) tr::set(request, name, tr::get(from, name));
}
void copy_legs(py::handle request, py::handle from) {
  for (const char* name : kLegFields) tr::set(request, name, tr::get(from, name));
}

// Sign (when the settings ask for it) and send; the response says how it went.
py::object sign_and_send(const tr::TradingParts& p, const tr::EntryRules& r, py::handle self,
                         const py::object& tolvek, py::handle request, py::object response) {
  const auto signed_text = [&] { return tr::get(tolvek, "convert_to_str")(self, request); };
  if (tr::sign_request(p, r, request, py::str("New"), signed_text, response))
    tr::send_request(p, r, request, response);
  return response;
}

// ---- order entry ----

py::object order(py::handle self, py::handle obj) {
  const tr::TradingParts p = of(self).parts();
  const tr::EntryRules& r = kRules.order;
  py::object response = order_response();
  const std::optional<py::object> account =
      tr::pass_entry_guards(p, r, obj, response, &kSymbolGuard);
  if (!account) return response;
  const py::object tolvek = tolvek_class();
  py::object request = tr::get(tolvek, "Send210")();
  tr::set(request, "exectype", tr::get(tolvek, "NEW_ORDER"));
  tr::set(request, "productkind", tr::call(tolvek, "leg_productkind",
      tr::get(obj, "symbol2"), tr::get(obj, "putorcall"), tr::get(obj, "putorcall2")));
  tr::set(request, "brokerid", tr::get(*account, "company"));
  tr::set(request, "investoracno", tr::get(obj, "actno"));
  tr::set(request, "subact", tr::get(obj, "subactno"));
  copy_legs(request, obj);
  copy_fields(request, obj, {"bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition"});
  tr::set(request, "opencloseflag", qv::equals(tr::get(obj, "kovrin"), py::str("Y"))
                                      ? py::object(py::str("2"))
                                      : py::object(tr::get(obj, "opencloseflag")));
  tr::set(request, "pricebase", py::int_(0));
  tr::set(request, "loginid", tr::get(p.settings, "userid"));
  return sign_and_send(p, r, self, tolvek, request, std::move(response));
}

// ---- change, reduction, cancellation ----

// Which of the booked order's terms a change takes from the caller.
struct ChangeKind {
  const char* exectype;  // the constant's name in Tolvek
  bool caller_terms;     // order type, price and condition from the caller
  bool caller_qty;       // quantity from the caller
};
constexpr ChangeKind kChangeKinds[] = {
    {"CANCEL_ORDER", false, false},
    {"DELETE_ORDER", false, true},
    {"CHANGE_ORDER", true, false},
};

py::object replace_order(py::handle self, py::handle obj) {
  const tr::TradingParts p = of(self).parts();
  const tr::EntryRules& r = kRules.replace;
  py::object response = order_response();
  if (!tr::pass_entry_guards(p, r, obj, response)) return response;
  const py::object booked = tr::call(tr::get(p.logic, "_ordernoData"), "get", tr::get(obj, "orderno"));
  if (booked.is_none()) return tr::refuse(p, r, response, "MSG016", py::str(kNoSuchOrder));
  // A change acts on one account: the booked order's.
  if (!qv::equals(tr::get(booked, "investoracno"), tr::get(obj, "actno")))
    return tr::refuse(p, r, response, "MSG016", py::str(kOtherAccount));
  const py::object tolvek = tolvek_class();
  const py::object kind_value = tr::get(obj, "replacetype");
  const ChangeKind* kind = nullptr;
  for (const ChangeKind& c : kChangeKinds)
    if (!kind && qv::equals(kind_value, tr::get(tolvek, c.exectype))) kind = &c;
  if (!kind) return tr::refuse(p, r, response, "MSG016", py::str(kBadReplaceType));

  py::object request = tr::get(tolvek, "Send210")();
  tr::set(request, "orderno", tr::get(obj, "orderno"));
  tr::set(request, "exectype", kind_value);
  copy_fields(request, booked, {"productkind", "brokerid"});
  tr::set(request, "investoracno", tr::get(obj, "actno"));
  tr::set(request, "subact", tr::get(booked, "subact"));
  copy_legs(request, booked);
  tr::set(request, "bs", tr::get(booked, "bs"));
  const py::handle terms = kind->caller_terms ? obj : py::handle(booked);
  tr::set(request, "ordertype", tr::get(terms, "ordertype"));
  tr::set(request, "price", tr::get(terms, "price"));
  tr::set(request, "orderqty", tr::get(kind->caller_qty ? obj : py::handle(booked), "orderqty"));
  tr::set(request, "ordercondition", tr::get(terms, "ordercondition"));
  tr::set(request, "pricebase", py::int_(0));
  tr::set(request, "stopprice", tr::get(obj, "stopprice"));
  tr::set(request, "loginid", tr::get(p.settings, "userid"));
  return sign_and_send(p, r, self, tolvek, request, std::move(response));
}

// ---- the class ----

py::object new_tolvek() { return tolvek_class()(); }

// The order vocabulary, the same names and values in the same order as on
// Tolvek: from START to INFOR_SRC.
void copy_vocabulary(py::handle cls) {
  bool inside = false;
  for (auto item : tolvek_class().attr("__dict__").attr("items")()) {
    const std::string name = py::str(item[py::int_(0)]);
    if (name == "START") inside = true;
    if (inside) cls.attr(name.c_str()) = item[py::int_(1)];
    if (name == "INFOR_SRC") break;
  }
}

void define_sarnel(py::module_& m) {
  auto cls = qv::attr_class<Sarnel>(m, "Sarnel", tr::trading_attributes<Sarnel>(kTexts, &new_tolvek),
                                    nullptr);
  copy_vocabulary(cls);
  tr::def_link_methods<Sarnel>(cls, kTexts);
  qv::def_method<1>(cls, "order", {"obj"}, &order, kOrderDoc);
  qv::def_method<1>(cls, "replace_order", {"obj"}, &replace_order, kReplaceOrderDoc);
  tr::def_history_methods<Sarnel>(cls, kTexts, kRules);
}

}  // namespace

PYBIND11_MODULE(sarnel, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "\n外期交易\n    負責下單,改單,回報接收,回報查詢\n";
  for (const char* module : {"quvo.core.holvane", "quvo.core.jarnou", "quvo.core.logger",
                             "quvo.core.common", "quvo.core.limiter", "quvo.core.error",
                             "quvo.trade.tolvek", "quvo.trade.kaspel", "quvo.core.sign"})
    qv::import_public_names(m, module);
  m.attr("List") = qv::import_attr("typing", "List");
  define_sarnel(m);
}

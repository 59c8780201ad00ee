// quvo.trade.kovrin: Kovrin, the domestic trading client.
//
// One link to the domestic trading server (a Holvane), order entry, change,
// reduction and cancellation over it, replies and fills delivered to the
// caller's on_reply / on_match, and reply and fill histories over the web
// API. What the domestic and foreign trading clients share lives in
// qv/trading.hpp; this module holds Kovrin's codes, texts and record names
// as data (kRules) and its own steps (the request of an order or a change).
//
// Threads. order, replace_order and the histories run on the caller's
// thread; the connect handler on the thread that opened the link; received
// frames on the link's receive thread. Every operation works on its own
// references to the client's objects (TradingParts), taken when it starts,
// so start() and close() on another thread never pull an object away from a
// running step. close() stops the link before it drops the settings, and the
// link handlers do nothing once the client is closed.
#include <array>
#include <ctime>
#include <string>

#include "qv/trading_client.hpp"

namespace py = pybind11;
namespace tr = qv::trading;

namespace {

constexpr const char* kRecordsModule = "quvo.trade.vorlen";

constexpr const char* kOrderReplyFields[] = {
    "brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact", "productkind",
    "productid", "bs", "ordertype", "price", "orderqty", "nomatchqty", "matchqty", "delqty",
    "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "tradedate",
    "note", "aeflag", "loginid", "mdate", "orderstatus", "statuscode", "seq", "rawstatus",
    nullptr};
constexpr const char* kMatchReplyFields[] = {
    "brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind",
    "productid", "bs", "matchprice", "matchqty", "matchseq", "matchpricefoot1",
    "matchpricefoot2", "note", nullptr};

const tr::TradingRules kRules{
    kRecordsModule,
    "300",
    "301",
    "200",
    "Response300",
    "Response301",
    /*repeat_fill_reported=*/true,
    {"order", "order - ", "orderSend -sign error ", "order -seq ", "orderSend -Exception "},
    {"replace_order", "replace_order - ", "replace_order -sign error ", "replace_order -seq ",
     "replace_order -Exception "},
    {"query_reply",
     "/DOrderReply",
     {"actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
      "end_order_time"},
     {"investorNo", "maxcount", "networkid_st", "networkid_ed", "begin_order_time",
      "end_order_time"},
     "DOrderReply",
     "DQueryReplyResponse",
     "query_reply - ",
     "query_reply - Exception ",
     /*report_before_log=*/false,
     kOrderReplyFields},
    {"query_match",
     "/DMatchReply",
     {"actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
      "end_match_time"},
     {"investorNo", "maxcount", "networkid_st", "networkid_ed", "beginMatchTime",
      "endMatchTime"},
     "DMatchReply",
     "DQueryMatchResponse",
     "query_match - Exception ",
     "query_match - Exception ",
     /*report_before_log=*/true,
     kMatchReplyFields},
};

// The texts of Kovrin's own refusals.
constexpr const char* kNoSuchOrder = "委託單不存在";
constexpr const char* kOtherAccount = "委託單帳號與操作帳號不符";
constexpr const char* kBadReplaceType = "修改方式不正確";

// ---------------------------------------------------------------------------
// Classes of other modules, made once.

py::object mevark_class() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.trade.mevark", "Mevark"); });
  return cls.get();
}
py::object order_response() {
  static qv::LazyObject cls([] { return qv::import_attr(kRecordsModule, "DOrderResponse"); });
  return cls.get()();
}
py::object common_class() {
  static qv::LazyObject cls([] { return qv::import_attr("quvo.core.common", "Common"); });
  return cls.get();
}

// ---------------------------------------------------------------------------
// Documentation texts of the caller's methods.

constexpr const char* kCloseDoc = "關閉物件";
constexpr const char* kCurrentServerDoc =
    "目前連結主機IP 和 PORT\n\n##### Returns\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| host | str | 主機IP |\n| port | str | 主機Port |";
constexpr const char* kServerListDoc =
    "透過可連結主機\n\n##### Returns dict[Server]\n| Name | Type | Description |\n"
    "| --- | --- | --- |\n| key | str | servername |\n| value | Server | Server ip:str / port:int |";
constexpr const char* kSetServerDoc =
    "透過主機名稱連結主機\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| servername | str | 主機名稱 |";
constexpr const char* kOrderDoc =
    "下單\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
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
    "| data | List of OrderReply | 回報集合 |";
constexpr const char* kQueryMatchDoc =
    "查詢成交回報\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| actno | str | 帳號 |\n| networkid_st | str | 網路單號起 |\n| networkid_ed | str | 網路單號迄 |\n"
    "| begin_match_time | str | 成交時間起 |\n| end_match_time | str | 成交時間迄 |\n\n"
    "##### Returns\nQueryReplyResponse\n| Name | Type | Description |\n| --- | --- | --- |\n"
    "| ok | bool | True 成功 /False 失敗 |\n| error | str | 錯誤訊息 |\n"
    "| data | List of MatchReply | 成回集合 |";

const tr::ClientTexts kTexts{kCurrentServerDoc,
                            kServerListDoc,
                            kSetServerDoc,
                            kQueryReplyDoc,
                            kQueryMatchDoc,
                            kCloseDoc,
                            "Called with each DOrderReply.",
                            "Called with each DMatchReply.",
                            "The order book and sequence numbers (a Mevark), kept for the client's life.",
                            "Optional[Callable[[Any, DOrderReply], None]]",
                            "Optional[Callable[[Any, DMatchReply], None]]"};

// ---------------------------------------------------------------------------
// The client.

const qv::LinkRules kLinkRules = {"quvo.trade.kovrin",
                                  "kovrin",
                                  &tr::service_heartbeat,
                                  &tr::trading_heads,
                                  "holvane_on_connected -Exception ",
                                  "holvane_on_connected -Exception ",
                                  "_holvane_on_error -Exception ",
                                  qv::LinkErrorOrder::log_then_report,
                                  qv::CallbackReport::text};

struct Kovrin : tr::TradingClient {
  Kovrin() : TradingClient(kLinkRules, kRules) {}
};

// ---- order entry ----

py::object order(Kovrin& k, py::handle self, py::handle obj) {
  const tr::TradingParts p = k.parts();
  const tr::EntryRules& r = kRules.order;
  py::object response = order_response();
  const std::optional<py::object> account = tr::pass_entry_guards(p, r, obj, response);
  if (!account) return response;
  const py::object mevark = mevark_class();
  py::object request = tr::get(mevark, "Send200")();
  tr::set(request, "exectype", tr::get(mevark, "NEW_ORDER"));
  tr::set(request, "orderno", py::str(""));
  tr::set(request, "productkind", tr::call(common_class(), "get_productkind", tr::get(obj, "productid")));
  tr::set(request, "brokerid", tr::get(*account, "company"));
  tr::set(request, "investoracno", tr::get(obj, "actno"));
  tr::set(request, "subact", tr::get(obj, "subactno"));
  for (const char* name : {"productid", "bs", "ordertype", "price", "orderqty", "ordercondition"})
    tr::set(request, name, tr::get(obj, name));
  tr::set(request, "opencloseflag", qv::equals(tr::get(obj, "kovrin"), py::str("Y"))
                                      ? py::object(py::str("2"))
                                      : py::object(tr::get(obj, "opencloseflag")));
  tr::set(request, "loginid", tr::get(p.settings, "userid"));
  const auto signed_text = [&] { return tr::get(mevark, "convert_to_str")(self, request); };
  if (!tr::sign_request(p, r, request, tr::get(p.settings, "signid"), signed_text, response))
    return response;
  tr::send_request(p, r, request, response);
  return response;
}

// ---- change, reduction, cancellation ----

// Which of the booked order's terms a change takes from the caller.
struct ChangeKind {
  const char* exectype;  // the constant's name in Mevark
  bool caller_terms;     // order type, price and condition from the caller
  bool caller_qty;       // quantity from the caller
};
constexpr ChangeKind kChangeKinds[] = {
    {"CANCEL_ORDER", false, false},
    {"DELETE_ORDER", false, true},
    {"CHANGE_ORDER", true, false},
};

py::object replace_order(Kovrin& k, py::handle self, py::handle obj) {
  const tr::TradingParts p = k.parts();
  const tr::EntryRules& r = kRules.replace;
  py::object response = order_response();
  if (!tr::pass_entry_guards(p, r, obj, response)) return response;
  const py::object booked = tr::call(tr::get(p.logic, "_ordernoData"), "get", tr::get(obj, "orderno"));
  if (booked.is_none()) return tr::refuse(p, r, response, "MSG016", py::str(kNoSuchOrder));
  // A change acts on one account: the booked order's.
  if (!qv::equals(tr::get(booked, "investoracno"), tr::get(obj, "actno")))
    return tr::refuse(p, r, response, "MSG016", py::str(kOtherAccount));
  const py::object mevark = mevark_class();
  const py::object kind_value = tr::get(obj, "replacetype");
  const ChangeKind* kind = nullptr;
  for (const ChangeKind& c : kChangeKinds)
    if (!kind && qv::equals(kind_value, tr::get(mevark, c.exectype))) kind = &c;
  if (!kind) return tr::refuse(p, r, response, "MSG016", py::str(kBadReplaceType));

  py::object request = tr::get(mevark, "Send200")();
  tr::set(request, "orderno", tr::get(obj, "orderno"));
  tr::set(request, "exectype", kind_value);
  tr::set(request, "productkind", tr::get(booked, "productkind"));
  tr::set(request, "brokerid", tr::get(booked, "brokerid"));
  tr::set(request, "investoracno", tr::get(obj, "actno"));
  for (const char* name : {"subact", "productid", "bs"}) tr::set(request, name, tr::get(booked, name));
  const py::handle terms = kind->caller_terms ? obj : py::handle(booked);
  tr::set(request, "ordertype", tr::get(terms, "ordertype"));
  tr::set(request, "price", tr::get(terms, "price"));
  tr::set(request, "orderqty", tr::get(kind->caller_qty ? obj : py::handle(booked), "orderqty"));
  tr::set(request, "ordercondition", tr::get(terms, "ordercondition"));
  tr::set(request, "loginid", tr::get(p.settings, "userid"));
  const auto signed_text = [&] { return tr::get(mevark, "convert_to_str")(self, request); };
  if (!tr::sign_request(p, r, request, tr::get(p.settings, "signid"), signed_text, response))
    return response;
  tr::send_request(p, r, request, response);
  return response;
}

// ---- the class ----

py::object new_mevark() { return mevark_class()(); }

Kovrin& of(py::handle self) { return self.cast<Kovrin&>(); }

void define_kovrin(py::module_& m) {
  auto cls = qv::attr_class<Kovrin>(m, "Kovrin", tr::trading_attributes<Kovrin>(kTexts, &new_mevark),
                                    nullptr);
  tr::def_link_methods<Kovrin>(cls, kTexts);
  qv::def_method<1>(
      cls, "order", {"obj"},
      [](py::handle self, py::object obj) { return order(of(self), self, obj); }, kOrderDoc);
  qv::def_method<1>(
      cls, "replace_order", {"obj"},
      [](py::handle self, py::object obj) { return replace_order(of(self), self, obj); },
      kReplaceOrderDoc);
  tr::def_history_methods<Kovrin>(cls, kTexts, kRules);
}

}  // namespace

PYBIND11_MODULE(kovrin, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n";
  for (const char* module : {"quvo.core.holvane", "quvo.core.jarnou", "quvo.core.logger",
                             "quvo.core.common", "quvo.core.limiter", "quvo.core.error",
                             "quvo.core.sign", "quvo.trade.vorlen", "quvo.trade.mevark"})
    qv::import_public_names(m, module);
  define_kovrin(m);
}

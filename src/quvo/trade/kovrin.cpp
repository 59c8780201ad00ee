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

#include "qv/client.hpp"
#include "qv/qv.hpp"
#include "qv/trading.hpp"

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
constexpr const char* kNoConnection = "不允許連線";
constexpr const char* kNoSuchServer = "不存在主機名稱";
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

// ---------------------------------------------------------------------------
// The client.

py::object service_heartbeat() { return tr::service_spec().attr("alive")(); }

py::object trading_heads() {
  py::object raw = qv::import_attr("quvo.core.wendrix", "Raw");
  py::set heads;
  heads.add(raw.attr("HEAD_CONNECTED"));
  heads.add(raw.attr("HEAD_VIPMSG"));
  return heads;
}

const qv::LinkRules kLinkRules = {"quvo.trade.kovrin",
                                  "kovrin",
                                  &service_heartbeat,
                                  &trading_heads,
                                  "holvane_on_connected -Exception ",
                                  "holvane_on_connected -Exception ",
                                  "_holvane_on_error -Exception ",
                                  qv::LinkErrorOrder::log_then_report,
                                  qv::CallbackReport::text};

struct Kovrin : qv::LinkClient {
  Kovrin() : LinkClient(kLinkRules) {}

  qv::Attr on_error, on_connected, on_disonnected, on_reply, on_match, replylogic, limiter, jarnou;

  // The client's objects, for one operation.
  tr::TradingParts parts() {
    return tr::TradingParts{enabled.get(), on_error.get(), on_reply.get(), on_match.get(),
                            logger.get(),  limiter.get(),  holvane.get(),  usersettings.get(),
                            replylogic.get(), jarnou.get()};
  }

  // A null right counts as not granted.
  void started(py::handle) override {
    if (tr::not_granted(enabled.get())) enabled.set(py::bool_(false));
    limiter.set(qv::import_attr("quvo.core.limiter", "Limiter")(setting("kovrin_limit_counts")));
    jarnou.set(qv::import_attr("quvo.core.jarnou", "Jarnou")(setting("url"), ""));
  }

  // The login frame of the trading channel, after every connection.
  void send_on_connect(py::handle) override {
    py::object userid = setting("userid");
    send(tr::service_spec().attr("connecting")(userid.attr("encode")("utf-8")));
  }

  bool has_native_frames() const override { return true; }
  void on_frame(std::string_view frame) override {
    qv::with_gil([&] {
      if (!closed()) tr::handle_frame(parts(), kRules, frame);
    });
  }
};

// ---- servers ----

py::object refused_msg011(Kovrin& k) {
  py::object text = tr::error_text("MSG011");
  const py::object handler = k.on_error.get();
  if (!handler.is_none()) handler(text);
  return py::make_tuple(false, text);
}

// The server getters answer MSG011 for a disabled client that reports
// through on_error, and for a client that has no link or settings yet.
py::object get_current_server(Kovrin& k) {
  const py::object link = k.holvane.get();
  if ((tr::not_granted(k.enabled.get()) && tr::is_set(k.on_error.get())) || link.is_none())
    return refused_msg011(k);
  return py::make_tuple(tr::get(link, "host"), tr::get(link, "port"));
}

py::object get_server_list(Kovrin& k) {
  const py::object settings = k.usersettings.get();
  if ((tr::not_granted(k.enabled.get()) && tr::is_set(k.on_error.get())) || settings.is_none())
    return refused_msg011(k);
  return tr::get(settings, "kovrin_server_list");
}

py::object set_sever_by_name(py::handle self, py::handle servername) {
  Kovrin& k = self.cast<Kovrin&>();
  if (k.logger.is_none()) return py::none();  // never started
  k.log(qv::concat({py::str("set_severbyname "), tr::text_of(servername), py::str(" begin")}));
  if (tr::not_granted(k.enabled.get())) {
    k.report(self, py::str(kNoConnection));
    return py::none();
  }
  py::object server = k.server_named(servername);
  if (server.is_none()) {
    k.report(self, py::str(kNoSuchServer));
    return py::bool_(false);
  }
  k.point_link_at(server);  // ends the current link before the new one opens
  k.log(py::str("set_severbyname OK"));
  return py::bool_(true);
}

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

// ---- histories ----

py::object query(Kovrin& k, const tr::HistoryRules& h, const std::array<py::handle, 6>& args) {
  return tr::query_history(k.parts(), h, kRecordsModule, args);
}

// ---- the class ----

py::object new_mevark() { return mevark_class()(); }

qv::Attrs<Kovrin> kovrin_attrs() {
  return qv::LinkClient::attributes<Kovrin>() + qv::Attrs<Kovrin>{
      {"on_error", &Kovrin::on_error, qv::fixed(qv::none), "Called with one message text."},
      {"on_connected", &Kovrin::on_connected, qv::fixed(qv::none), "Called after each connection."},
      {"on_disonnected", &Kovrin::on_disonnected, qv::fixed(qv::none),
       "Called after each loss of the link."},
      {"on_reply", &Kovrin::on_reply, qv::fixed(qv::none), "Called with each DOrderReply."},
      {"on_match", &Kovrin::on_match, qv::fixed(qv::none), "Called with each DMatchReply."},
      {"_replylogic", &Kovrin::replylogic, qv::fixed(qv::made_by(&new_mevark)),
       "The order book and sequence numbers (a Mevark), kept for the client's life."},
      {"_limmiter", &Kovrin::limiter, qv::fixed(qv::none),
       "The per-minute request limiter, made by start()."},
      {"jarnou", &Kovrin::jarnou, qv::fixed(qv::none), "The web-API client, made by start()."},
  };
}

py::dict callback_annotations() {
  py::dict a;
  const char* plain = "Optional[Callable[[Any, Any], None]]";
  a["on_error"] = plain;
  a["on_connected"] = plain;
  a["on_disonnected"] = plain;
  a["on_reply"] = "Optional[Callable[[Any, DOrderReply], None]]";
  a["on_match"] = "Optional[Callable[[Any, DMatchReply], None]]";
  return a;
}

Kovrin& of(py::handle self) { return self.cast<Kovrin&>(); }

void define_kovrin(py::module_& m) {
  auto cls = qv::attr_class<Kovrin>(m, "Kovrin", kovrin_attrs(), nullptr);
  cls.attr("__annotations__") = callback_annotations();
  cls.def("start", [](py::handle self) { of(self).start(self); })
      .def("_connect", [](py::handle self) { of(self).connect_link(); })
      .def("get_current_server", [](py::handle self) { return get_current_server(of(self)); },
           kCurrentServerDoc)
      .def("get_server_list", [](py::handle self) { return get_server_list(of(self)); },
           kServerListDoc);
  qv::def_method<1>(cls, "set_sever_by_name", {"servername"}, &set_sever_by_name, kSetServerDoc);
  qv::def_link_handlers<Kovrin>(cls);
  qv::def_method<1>(
      cls, "order", {"obj"},
      [](py::handle self, py::object obj) { return order(of(self), self, obj); }, kOrderDoc);
  qv::def_method<1>(
      cls, "replace_order", {"obj"},
      [](py::handle self, py::object obj) { return replace_order(of(self), self, obj); },
      kReplaceOrderDoc);
  const auto& reply = kRules.reply_history;
  const auto& match = kRules.match_history;
  qv::def_method<6>(
      cls, "query_reply", reply.params,
      [](py::handle self, py::object a, py::object n, py::object s, py::object e, py::object b,
         py::object t) { return query(of(self), kRules.reply_history, {a, n, s, e, b, t}); },
      kQueryReplyDoc);
  qv::def_method<6>(
      cls, "query_match", match.params,
      [](py::handle self, py::object a, py::object n, py::object s, py::object e, py::object b,
         py::object t) { return query(of(self), kRules.match_history, {a, n, s, e, b, t}); },
      kQueryMatchDoc);
  cls.def("close", [](py::handle self) { of(self).close(self); }, kCloseDoc);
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

// quvo.trade.kovrin: Kovrin, the domestic trading client.
//
// One link to the domestic trading server (a Holvane), order entry, change,
// reduction and cancellation over it, replies and fills delivered to the
// caller's on_reply / on_match, and reply and fill histories over the web
// API. What the domestic and foreign trading clients share lives in
// qv/trading.hpp and qv/trading_client.hpp; this module holds Kovrin's
// codes, texts, record names and the fields of its 200 request as data
// (kRules, kTexts).
//
// Threads. order, replace_order and the histories run on the caller's
// thread; the connect handler on the thread that opened the link; received
// frames on the link's receive thread. Every operation works on its own
// references to the client's objects (TradingParts), taken when it starts,
// so start() and close() on another thread never pull an object away from a
// running step. close() stops the link before it drops the settings, and the
// link handlers do nothing once the client is closed.
#include "quvo/trade/history_fields.hpp"
#include "qv/trading_client.hpp"

namespace py = pybind11;
namespace tr = qv::trading;

namespace {

constexpr const char* kRecordsModule = "quvo.trade.vorlen";

constexpr auto kOrderReplyFields = history_fields::names_of(history_fields::kDomesticOrderReply);
constexpr auto kMatchReplyFields = history_fields::names_of(history_fields::kDomesticMatchReply);

// ---------------------------------------------------------------------------
// Classes of other modules.

py::object mevark_class() { return qv::imported("quvo.trade.mevark", "Mevark"); }
py::object common_class() { return qv::imported("quvo.core.common", "Common"); }
py::object new_mevark() { return mevark_class()(); }

// ---------------------------------------------------------------------------
// The 200 request: the product id names the instrument; the product kind of
// a new order is the catalogue's; a signed request carries the signer's id.

constexpr const char* kInstrument[] = {"productid", nullptr};

py::object product_kind(py::handle, py::handle obj) {
  return tr::call(common_class(), "get_productkind", tr::get(obj, "productid"));
}
py::object signer_id(const tr::TradingParts& p) { return tr::get(p.settings, "signid"); }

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
    tr::reply_history("/DOrderReply", "DOrderReply", "DQueryReplyResponse",
                      /*report_before_log=*/false, kOrderReplyFields.data()),
    tr::match_history("/DMatchReply", "DMatchReply", "DQueryMatchResponse", kMatchReplyFields.data()),
    {.logic_module = "quvo.trade.mevark",
     .logic_class = "Mevark",
     .response_class = "DOrderResponse",
     .request_class = "Send200",
     .symbol = nullptr,
     .product_kind = &product_kind,
     .instrument = kInstrument,
     .finish = nullptr,
     .signer_id = &signer_id},
};

// ---------------------------------------------------------------------------
// Texts of the class.

const tr::ClientTexts kTexts({
    .current_server_doc =
        "目前連結主機IP 和 PORT\n\n##### Returns\n| Name | Type | Description |\n| --- | --- | --- |\n"
        "| host | str | 主機IP |\n| port | str | 主機Port |",
    .server_list_doc =
        "透過可連結主機\n\n##### Returns dict[Server]\n| Name | Type | Description |\n"
        "| --- | --- | --- |\n| key | str | servername |\n| value | Server | Server ip:str / port:int |",
    .set_server_doc =
        "透過主機名稱連結主機\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
        "| servername | str | 主機名稱 |",
    .order_title = "下單",
    .logic = "Mevark",
    .reply_record = "DOrderReply",
    .match_record = "DMatchReply",
    .history_doc_prefix = "",
});

// ---------------------------------------------------------------------------
// The client.

const qv::LinkRules kLinkRules =
    tr::link_rules("quvo.trade.kovrin", "kovrin", qv::CallbackReport::text);

struct Kovrin : tr::TradingClient {
  Kovrin() : TradingClient(kLinkRules, kRules) {}
};

}  // namespace

PYBIND11_MODULE(kovrin, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  tr::fill_module(m, "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n",
                  {"quvo.core.holvane", "quvo.core.jarnou", "quvo.core.logger",
                   "quvo.core.common", "quvo.core.limiter", "quvo.core.error",
                   "quvo.core.sign", "quvo.trade.vorlen", "quvo.trade.mevark"});
  tr::define_client_class<Kovrin>(m, "Kovrin", kTexts, kRules, &new_mevark);
}

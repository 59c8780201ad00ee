// quvo.trade.sarnel: Sarnel, the foreign trading client.
//
// One link to the foreign trading server (a Holvane), order entry, change,
// reduction and cancellation over it, replies and fills delivered to the
// caller's on_reply / on_match, and reply and fill histories over the web
// API. What the two trading clients share lives in qv/trading.hpp and
// qv/trading_client.hpp; this module holds Sarnel's codes, texts, record
// names and the fields of its 210 request as data (kRules, kTexts) and its
// own steps: the symbol right of a new order and the last fields of a 210
// request.
//
// Threads. order, replace_order and the histories run on the caller's
// thread; the connect handler on the thread that opened the link; received
// frames on the link's receive thread. Every operation works on its own
// references to the client's objects (TradingParts), taken when it starts,
// so start() and close() on another thread never pull an object away from a
// running step. close() stops the link before it drops the settings, and the
// link handlers do nothing once the client is closed.
#include <string>

#include "quvo/trade/history_fields.hpp"
#include "qv/trading_client.hpp"

namespace py = pybind11;
namespace tr = qv::trading;

namespace {

constexpr const char* kModule = "quvo.trade.sarnel";
constexpr const char* kRecordsModule = "quvo.trade.kaspel";

constexpr auto kOrderReplyFields = history_fields::names_of(history_fields::kForeignOrderReply);
constexpr auto kMatchReplyFields = history_fields::names_of(history_fields::kForeignMatchReply);

// ---------------------------------------------------------------------------
// Classes of other modules.

py::object tolvek_class() { return qv::imported("quvo.trade.tolvek", "Tolvek"); }
py::object common_class() { return qv::imported("quvo.core.common", "Common"); }
py::object new_tolvek() { return tolvek_class()(); }

// The user's right to the symbol of a new order: Common.check_symbol over
// the foreign catalogue; only a result equal to False refuses.
bool symbol_allowed(py::handle obj) {
  const py::object right =
      tr::call(common_class(), "check_symbol", tr::get(obj, "exchange"), tr::get(obj, "symbol"));
  return !qv::equals(right, py::bool_(false));
}
const tr::SymbolGuard kSymbolGuard{&symbol_allowed, "MSG012", "無此商品權限"};

// ---------------------------------------------------------------------------
// The 210 request: up to two legs name the instrument; the product kind of
// a new order comes from its legs; the price base is 0 and the stop price
// the caller's; a signed request carries the id "New".

constexpr const char* kLegFields[] = {"exchange",  "symbol",      "maturitymonthyear",
                                      "putorcall", "strikeprice", "side1",
                                      "symbol2",   "maturitymonthyear2", "putorcall2",
                                      "strikeprice2", "side2", nullptr};

py::object product_kind(py::handle tolvek, py::handle obj) {
  return tr::call(tolvek, "leg_productkind", tr::get(obj, "symbol2"), tr::get(obj, "putorcall"),
                  tr::get(obj, "putorcall2"));
}
void finish_request(py::handle request, py::handle obj) {
  tr::set(request, "pricebase", py::int_(0));
  tr::set(request, "stopprice", tr::get(obj, "stopprice"));
}
py::object signer_id(const tr::TradingParts&) { return py::str("New"); }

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
    tr::reply_history("/FOrderReply", "FOrderReply", "FQueryReplyResponse",
                      /*report_before_log=*/true, kOrderReplyFields.data()),
    // The fill history's begin line names the time bounds as the reply history does.
    tr::match_history("/FMatchReply", "FMatchReply", "FQueryMatchResponse", kMatchReplyFields.data(),
                      tr::kReplyHistoryParams),
    {.logic_module = "quvo.trade.tolvek",
     .logic_class = "Tolvek",
     .response_class = "FOrderResponse",
     .request_class = "Send210",
     .symbol = &kSymbolGuard,
     .product_kind = &product_kind,
     .instrument = kLegFields,
     .finish = &finish_request,
     .signer_id = &signer_id},
};

// ---------------------------------------------------------------------------
// Texts of the class.

const tr::ClientTexts kTexts({
    .current_server_doc = "目前連結主機IP 和 PORT",
    .server_list_doc = "透過可連結主機",
    .set_server_doc = "透過主機名稱連結主機",
    .order_title = "   下單   ",
    .logic = "Tolvek",
    .reply_record = "FOrderReply",
    .match_record = "FMatchReply",
    .history_doc_prefix = "F",
});

// ---------------------------------------------------------------------------
// The client.

const qv::LinkRules kLinkRules = tr::link_rules(kModule, "sarnel", qv::CallbackReport::exception);

struct Sarnel : tr::TradingClient {
  Sarnel() : TradingClient(kLinkRules, kRules) {}
};

// The order vocabulary, the same names and values in the same order as on
// Tolvek: from START to INFOR_SRC.
void copy_vocabulary(py::handle cls) {
  bool inside = false;
  for (auto item : tolvek_class().attr("__dict__").attr("items")()) {
    const std::string name = qv::str_of(item[py::int_(0)]);
    if (name == "START") inside = true;
    if (inside) cls.attr(name.c_str()) = item[py::int_(1)];
    if (name == "INFOR_SRC") break;
  }
}

}  // namespace

PYBIND11_MODULE(sarnel, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  tr::fill_module(m, "\n外期交易\n    負責下單,改單,回報接收,回報查詢\n",
                  {"quvo.core.holvane", "quvo.core.jarnou", "quvo.core.logger",
                   "quvo.core.common", "quvo.core.limiter", "quvo.core.error",
                   "quvo.trade.tolvek", "quvo.trade.kaspel", "quvo.core.sign"});
  m.attr("List") = qv::import_attr("typing", "List");
  tr::define_client_class<Sarnel>(m, "Sarnel", kTexts, kRules, &new_tolvek, &copy_vocabulary);
}

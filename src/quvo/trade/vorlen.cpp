// quvo.trade.vorlen: the records of domestic trading: one order's state
// (DOrderReply), one fill (DMatchReply), the result of an order operation
// (DOrderResponse), the results of the reply and fill histories, and the
// caller's new-order and change requests (DOrderObject, DReplaceObject).
//
// The order, fill, response and request records are the plain order records
// of qv/trade_records.hpp (shared with the foreign record module): every
// field an optional keyword with its default, all in the instance
// dictionary, a text form that shows them. The two history results behave
// as data classes.
#include <string>
#include <utility>
#include <vector>

#include "quvo/trade/history_fields.hpp"
#include "qv/method.hpp"
#include "qv/qv.hpp"
#include "qv/trade_records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.vorlen";

using FieldDecl = qv::RecordField;

constexpr qv::Default S = qv::Default::text;
constexpr qv::Default I = qv::Default::zero;
constexpr qv::Default F = qv::Default::zero_float;

// The keys of a reply history row, then `op`.
const std::vector<FieldDecl> kOrderReply =
    history_fields::record_fields(history_fields::kDomesticOrderReply, {{"op", S}});

// The keys of a fill history row, then `mdate`.
const std::vector<FieldDecl> kMatchReply =
    history_fields::record_fields(history_fields::kDomesticMatchReply, {{"mdate", S}});

const std::vector<FieldDecl> kOrderObject = {
    {"actno", S},          {"subactno", S},      {"productid", S}, {"bs", S},
    {"ordertype", S},      {"price", I},         {"orderqty", I},  {"ordercondition", S},
    {"opencloseflag", S},  {"kovrin", S},        {"note", S},
};

const std::vector<FieldDecl> kReplaceObject = {
    {"actno", S},  {"orderno", S}, {"replacetype", S}, {"ordertype", S},
    {"price", I},  {"orderqty", I}, {"ordercondition", S}, {"note", S},
};

struct ReplyResponseTag {};
struct MatchResponseTag {};


}  // namespace

PYBIND11_MODULE(vorlen, m) {
  qv::guard_object_base();
  m.doc() = "Domestic trading records: order state, fills, order results and requests.";
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("List") = qv::import_attr("typing", "List");
  qv::define_order_record(m, kModule, "DOrderReply", "內期委託回報物件", kOrderReply);
  qv::define_order_record(m, kModule, "DMatchReply", "內期成交回報物件", kMatchReply);
  qv::define_order_response(m, kModule, "DOrderResponse", "下單回覆物件");
  qv::bind_result_record<ReplyResponseTag>(m, "DQueryReplyResponse", "List[DOrderReply]",
                                          "委託回報查詢回覆物件");
  qv::bind_result_record<MatchResponseTag>(m, "DQueryMatchResponse", "List[DMatchReply]",
                                          "成交回報查詢回覆物件");
  qv::define_order_record(m, kModule, "DOrderObject", "內期下單物件", kOrderObject);
  qv::define_order_record(m, kModule, "DReplaceObject", "內期改單物件", kReplaceObject);
}

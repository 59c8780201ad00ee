// quvo.trade.kaspel: the records of foreign trading: one order's state
// (FOrderReply), one fill (FMatchReply), the result of an order operation
// (FOrderResponse), the results of the reply and fill histories, and the
// caller's new-order and change requests (FOrderObject, FReplaceObject).
//
// The order, fill, response and request records are the plain order records
// of qv/trade_records.hpp, as in the domestic record module: every field an
// optional keyword with its default, all of them in the instance dictionary
// from creation on, a text form that shows them. The two history results are
// data-class records.
#include <vector>

#include "quvo/trade/history_fields.hpp"
#include "qv/qv.hpp"
#include "qv/trade_records.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quvo.trade.kaspel";

constexpr qv::Default T = qv::Default::text;
constexpr qv::Default I = qv::Default::zero;
constexpr qv::Default R = qv::Default::zero_float;

// An order-reply history row's keys, then `op`.
const std::vector<qv::RecordField> kOrderReply =
    history_fields::record_fields(history_fields::kForeignOrderReply, {{"op", T}});

// A fill history row's keys, then the two fields only the fill processing sets.
const std::vector<qv::RecordField> kMatchReply = history_fields::record_fields(
    history_fields::kForeignMatchReply, {{"productkind", T}, {"mdate", T}});

// What order entry reads of the caller's new order.
const std::vector<qv::RecordField> kOrderObject = {
    {"actno", T},          {"subactno", T},           {"exchange", T},     {"symbol", T},
    {"maturitymonthyear", T}, {"putorcall", T},       {"strikeprice", T},  {"side1", T},
    {"symbol2", T},        {"maturitymonthyear2", T}, {"putorcall2", T},   {"strikeprice2", T},
    {"side2", T},          {"bs", T},                 {"ordertype", T},    {"price", R},
    {"stopprice", R},      {"orderqty", I},           {"ordercondition", T},
    {"opencloseflag", T},  {"kovrin", T},             {"note", T},
};

// What change and cancel read of the caller's change request.
const std::vector<qv::RecordField> kReplaceObject = {
    {"actno", T},     {"orderno", T},  {"replacetype", T},    {"ordertype", T}, {"price", R},
    {"stopprice", R}, {"orderqty", I}, {"ordercondition", T}, {"note", T},
};

struct QueryReplyTag {};
struct QueryMatchTag {};

}  // namespace

PYBIND11_MODULE(kaspel, m) {
  qv::guard_object_base();
  m.doc() = "外期交易物件";
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("List") = qv::import_attr("typing", "List");
  qv::define_order_record(m, kModule, "FOrderReply", "外期委託回報", kOrderReply);
  qv::define_order_record(m, kModule, "FMatchReply", "外期成交回報", kMatchReply);
  qv::define_order_response(m, kModule, "FOrderResponse", "外期下單回覆物件");
  qv::define_order_record(m, kModule, "FOrderObject", "外期下單物件", kOrderObject);
  qv::define_order_record(m, kModule, "FReplaceObject", "外期改單物件", kReplaceObject);
  qv::bind_result_record<QueryReplyTag>(m, "FQueryReplyResponse", "List[FOrderReply]",
                                        "外期委託回報查詢回覆物件");
  qv::bind_result_record<QueryMatchTag>(m, "FQueryMatchResponse", "List[FMatchReply]",
                                        "外期成交回報查詢回覆物件");
}

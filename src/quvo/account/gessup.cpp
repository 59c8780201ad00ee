// quvo.account.gessup: Gessup, the client of the user's foreign accounts:
// margin ("009"), real-time positions ("002") and open positions ("021") at
// the foreign account server. The work is qv/account_client.hpp; this file
// holds the foreign rules.
#include "qv/account_client.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

using namespace qv::account;

struct GessupTag {};

// Every foreign query sends the same body.
const std::vector<BodyField> kBody = {
    {From::actno}, {From::company}, {From::groupno}, {From::empty}};

const AccountProfile& profile() {
  static const AccountProfile p{
      "quvo.account.gessup",
      "Gessup",
      "外期帳務",
      "quvo.account.kaspel",
      "auth_gessup",
      "gessup_default_serverip",
      "gessup_limit_counts",
      "gessup_server_list",
      "gessup.txt",
      NoAddress::log_then_report,
      "不允許連線",
      {
          {"get_margin", "margin", "009",
           {{"actno", nullptr}},
           {{"get_margin actno", 0}}, " begin",
           kBody, "FMargin", "FMarginResponse", Rows::each,
           query_doc(" 查詢保證金 ", {{"actno", "帳號"}}, "MarginResponse", "List[Margin]",
                     "保證金集合物件")},
          {"get_position", "position", "002",
           {{"actno", nullptr}, {"groupid", ""}, {"trader", ""}},
           {{"get_position actno", 0}, {" groupid", 1}, {" trader", 2}}, " begin",
           kBody, "FPosition", "FPositionResponse", Rows::each,
           query_doc("查詢即時部位", {{"actno", "帳號"}}, "PositionResponse", "List[Position]",
                     "即時部位集合物件")},
          {"get_unliquidation", "unliquidation", "021",
           {{"actno", nullptr}},
           {{"get_unliquidation actno", 0}}, "  begin",
           kBody, "FUnliquidation", "FUnliquidationResponse", Rows::each,
           query_doc("查詢未平倉彙總", {{"actno", "帳號"}}, "UnliquidationResponse",
                     "List[Unliquidation]", "未平倉彙總集合物件")},
      }};
  return p;
}

}  // namespace

PYBIND11_MODULE(gessup, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  bind_account_client<GessupTag>(m, profile());
}

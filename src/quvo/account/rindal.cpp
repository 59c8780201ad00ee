// quvo.account.rindal: Rindal, the client of the user's domestic accounts:
// margin ("107"), real-time positions ("103") and open positions ("102") at
// the domestic account server. The work is qv/account_client.hpp; this file
// holds the domestic rules.
#include "qv/account_client.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

using namespace qv::account;

struct RindalTag {};

// Body fields filled from the account number or the company, or left empty; each query lists its
// body position by position.
constexpr BodyField kActno{From::actno}, kCompany{From::company}, kEmpty{From::empty};
// A body field filled from the query's argument i, counted from 0 in its parameter list: in
// get_margin arg(1) is currency, and in get_unliquidation arg(1) to arg(3) are currency, action
// and sort.
constexpr BodyField arg(size_t i) { return {From::arg, i}; }

// Built once on first use, with thread-safe initialization, and handed out by reference.
// get_margin takes Rows::first, which matches DMarginResponse in quvo.account.vorlen declaring its
// data as one DMargin. The other two queries take Rows::each.
const AccountProfile& profile() {
  static const AccountProfile p{
      "quvo.account.rindal",
      "Rindal",
      "內期帳務",
      "quvo.account.vorlen",
      "auth_rindal",
      "rindal_default_serverip",
      "rindal_limit_counts",
      "rindal_server_list",
      "rindal.txt",
      NoAddress::report_then_log,
      "查無主機",
      {
          {"get_margin", "margin", "107",
           {{"actno", nullptr}, {"currency", nullptr}},
           {{"get_margin actno", 0}, {" currency", 1}}, " begin",
           {kActno, kCompany, kEmpty, kEmpty, arg(1), kEmpty, kEmpty},
           "DMargin", "DMarginResponse", Rows::first,
           query_doc(" 查詢保證金 ", {{"actno", "帳號"}, {"currency", "幣別"}}, "MarginResponse",
                     "List[Margin]", "保證金集合物件")},
          {"get_position", "position", "103",
           {{"actno", nullptr}, {"groupid", ""}, {"trader", ""}},
           {{"get_position actno", 0}, {" groupid", 1}, {" trader", 2}}, " begin",
           {kActno, kCompany, kEmpty, kEmpty, kEmpty, kEmpty},
           "DPosition", "DPositionResponse", Rows::each,
           query_doc("查詢即時部位", {{"actno", "帳號"}}, "PositionResponse", "List[Position]",
                     "即時部位集合物件")},
          {"get_unliquidation", "unliquidation", "102",
           {{"actno", nullptr}, {"currency", ""}, {"action", "3"}, {"sort", ""}},
           {{"get_unliquidation actno", 0}, {" currency", 1}, {" action", 2}, {" sort", 3}},
           " begin",
           {kActno, kCompany, kEmpty, kEmpty, arg(1), arg(2), kEmpty, kEmpty, arg(3)},
           "DUnliquidation", "DUnliquidationResponse", Rows::each,
           query_doc("查詢未平倉彙總", {{"actno", "帳號"}, {"currency", "幣別"}},
                     "UnliquidationResponse", "List[Unliquidation]", "未平倉彙總集合物件")},
      }};
  return p;
}

}  // namespace

PYBIND11_MODULE(rindal, m) {
  qv::guard_object_base();
  // py::options restores pybind11's defaults when it leaves scope, so only the docstrings made by
  // the binding below leave out signatures.
  py::options options;
  options.disable_function_signatures();
  // RindalTag makes this an instantiation of bind_account_client apart from Gessup's.
  bind_account_client<RindalTag>(m, profile());
}

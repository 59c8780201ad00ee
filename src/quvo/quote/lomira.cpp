// quvo.quote.lomira: Lomira, the domestic quote client: subscriptions to the
// seven domestic streams, replayed after every connection, real-time
// packages turned into records for the caller's callbacks, and blocking
// tick-data queries.
//
// The link, the server methods, the replay, the query wait and the receive
// path are the shared quote client of qv/quote_client.hpp; this module keeps
// the domestic codes, texts, lists and records as tables.
//
// Receive path: a frame's body is checked as UTF-8 once; a real-time body is
// cut at "|" into packages, each package into its format code and its fields
// ("@"), and the fields become str objects straight from the bytes. The
// frame's terminator never ends up in a field. A package for a stream whose
// callback is unset builds nothing.
#include <algorithm>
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
namespace qt = quote_tables;

namespace {

constexpr const char* kModule = "quvo.quote.lomira";
constexpr size_t kStreams = qt::kStreamCount;

// ---------------------------------------------------------------------------
// The seven streams, in the order of the client's state: i020, i021, i022,
// i023, i060, i080, i082.

struct Stream {
  qt::Stream stream;       // its place in the record module's tables
  const char* prefix;      // attribute prefix: i020_queue, i020_temp, i020_subscribes
  const char* code;        // request code
  const char* xcode;       // X code, or nullptr
  const char* received[2]; // received format codes (one may be nullptr)
  const char* callback;    // real-time callback attribute
  const char* annotation;
  // query
  const char* query;
  const char* query_title;
  const char* log_prefix;
  const char* end_middle;
  const char* timeout_text;
  const char* exception_prefix;
};

constexpr Stream kStream[kStreams] = {
    {qt::kTrade, "i020", "20", "X020", {"21", "51"},
     "on_tick_data_trade", "Optional[Callable[[Any, DTickDataTrade], None]]",
     "query_tick_data_trade", "查詢最後成交價量", "query_tickdatatrade productid", " end response",
     "query_tickdatatrade -timeout", "query_tickdatatrade -Exception "},
    {qt::kHighLow, "i021", "21", "X021", {"25", "55"},
     "on_tick_data_high_low", "Optional[Callable[[Any, DTickDataHighLow], None]]",
     "query_tick_data_high_low", "查詢最高(低)價", "query_tickdatahighlow productid", " response",
     "query_tickdatahighlow -timeout", "query_tickdatahighlow -Exception "},
    {qt::kBeforeTrade, "i022", "22", nullptr, {"27", "57"},
     "on_tick_data_before_trade", "Optional[Callable[[Any, DTickDataBeforeTrade], None]]",
     "query_tick_data_before_trade", "查詢最後盤前成交價量",
     "query_tickdatabeforetrade productid", " response", "query_tickdatabeforetrade -timeout",
     "query_tickdatabeforetrade -Exception "},
    {qt::kOpen, "i023", "23", nullptr, {"26", "56"},
     "on_tick_data_open", "Optional[Callable[[Any, DTickDataOpen], None]]",
     "query_tick_data_open", "查詢開盤價", "query_tickdataopen productid", " response",
     "query_tickdataopen -timeout", "query_tickdataopen -Exception "},
    {qt::kIndex, "i060", "60", "X060", {"15", nullptr}, "on_index_data",
     "Optional[Callable[[Any, DIndexData], None]]", "query_index_data", "查詢現貨成交價",
     "query_indexdata productid", " response", "query_indexdata -timeout",
     "query_indexdata -Exception "},
    {qt::kBidOffer, "i080", "80", "X080", {"22", "52"},
     "on_tick_data_bid_offer", "Optional[Callable[[Any, DTickDataBidOffer], None]]",
     "query_tick_data_bid_offer", "查詢最後五檔", "query_tickdatabidoffer productid", " response",
     "query_tickdatabidoffer -timeout", "query_tickdatabidoffer -Exception "},
    {qt::kBeforeBidOffer, "i082", "82", nullptr, {"28", "58"}, "on_tick_data_before_bid_offer",
     "Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]",
     "query_tick_data_before_bid_offer", "查詢最後盤前五檔",
     "query_tickdatabeforebidoffer productid", " response",
     "query_tickdatabeforebidoffer -timeout", "query_tickdatabeforebidoffer -Exception "},
};

static_assert(qt::in_stream_order(kStream));
using qt::kTrade, qt::kHighLow, qt::kBeforeTrade, qt::kOpen, qt::kIndex, qt::kBidOffer,
    qt::kBeforeBidOffer;

// Received format codes are tried in this order of streams.
constexpr int kMatchOrder[kStreams] = {kTrade, kHighLow, kBeforeTrade, kOpen,
                                       kBidOffer, kBeforeBidOffer, kIndex};

// The stream of a received format code, or -1.
int stream_of(std::string_view format) {
  for (int s : kMatchOrder) {
    const Stream& st = kStream[s];
    for (const char* code : st.received)
      if (code && format == code) return s;
    if (st.xcode && format == st.xcode) return s;
  }
  return -1;
}

// A format code and what follows it: two characters, or four after "X".
struct Package {
  std::string_view format, detail;
};
Package split_package(std::string_view p) {
  const size_t n = (!p.empty() && p[0] == 'X') ? 4 : 2;
  if (p.size() <= n) return {p, {}};
  return {p.substr(0, n), p.substr(n)};
}

// ---------------------------------------------------------------------------
// Subscriptions: four pairs.

struct SubscriptionOp {
  const char* method;
  const char* title;
  bool subscribe;
  bool index_pair;              // (kind, index) instead of (productid)
  int counted;                  // list counted by the limit, or -1
  std::vector<int> plain;       // streams whose request codes are sent, in order
  std::vector<int> x;           // streams whose X codes an X id sends (empty: no X test)
  std::vector<int> lists;       // lists changed, in order
  const char* log_label;        // "subscribe_tradebidoffer productid"
  const char* end_word;         // " finished" or " fineshed"
  const char* exception_prefix;
  const char* failure_text;
};

const std::vector<SubscriptionOp>& subscription_ops() {
  static const std::vector<SubscriptionOp> ops = {
      {"subscribe_trade_bid_offer", "註冊成交.賣賣價量", true, false, kTrade,
       {kTrade, kBidOffer, kBeforeTrade, kBeforeBidOffer}, {kTrade, kBidOffer},
       {kTrade, kBidOffer, kBeforeTrade, kBeforeBidOffer}, "subscribe_tradebidoffer productid",
       " finished", "subscribe_tradebidoffer -Exception ", "註冊發生失敗 "},
      {"unsubscribe_trade_bid_offer", "反註冊成交.賣賣價量", false, false, -1,
       {kTrade, kBidOffer, kBeforeTrade, kBeforeBidOffer}, {kTrade, kBidOffer},
       {kTrade, kBidOffer, kBeforeTrade, kBeforeBidOffer}, "unsubscribe_tradebidoffer productid",
       " finished", "unsubscribe_tradebidoffer -Exception ", "反註冊發生錯誤 "},
      {"subscribe_high_low", "註冊最高最低價", true, false, kHighLow, {kHighLow}, {kHighLow},
       {kHighLow}, "subscribe_highlow productid", " finished", "subscribe_highlow -Exception ",
       "註冊發生失敗 "},
      {"unsubscribe_high_low", "反註冊最高最低價", false, false, -1, {kHighLow}, {kHighLow},
       {kHighLow}, "unsubscribe_highlow productid", " finished",
       "unsubscribe_highlow -Exception ", "反註冊發生失敗 "},
      {"subscribe_open", "註冊開盤價", true, false, kOpen, {kOpen}, {}, {kOpen},
       "subscribe_open productid", " finished", "subscribe_open -Exception ", "註冊發生失敗 "},
      {"unsubscribe_open", "反註冊開盤價", false, false, -1, {kOpen}, {}, {kOpen},
       "unsubscribe_open productid", " finished", "unsubscribe_open -Exception ",
       "反註冊發生失敗 "},
      {"subscribe_index_data", "註冊現貨價", true, true, kIndex, {kIndex}, {kIndex}, {kIndex},
       "subscribe_indexdata kind", " fineshed", "subscribe_indexdata -Exception ",
       "註冊發生失敗 "},
      {"unsubscribe_index_data", "反註冊現貨價", false, true, -1, {kIndex}, {kIndex}, {kIndex},
       "unsubscribe_indexdata kind", " fineshed", "unsubscribe__indexdata -Exception ",
       "反註冊發生失敗 "},
  };
  return ops;
}

struct Getter {
  const char* method;
  const char* title;
  int list;
  const char* log_name;
};

constexpr Getter kGetters[] = {
    {"get_subscribe_trade_bid_offer", "查詢已註冊成交.賣賣價量 商品", kTrade,
     "get_subscribe_tradebidoffer"},
    {"get_subscribe_highlow", "查詢已註冊最高最低價", kHighLow, "get_subscribe_highlow"},
    {"get_subscribe_index_data", "查詢已註冊現貨 商品", kIndex, "get_subscribe_indexdata"},
    {"get_subscribe_open", "查詢已註冊開盤價 商品", kOpen, "get_subscribe_open"},
};

// Replay order of the lists after a connection, and whether a list's X ids
// are registered with the X code.
constexpr int kReplayOrder[kStreams] = {kTrade, kHighLow, kBeforeTrade, kOpen,
                                        kIndex, kBidOffer, kBeforeBidOffer};

// ---------------------------------------------------------------------------
// Names of other modules, made once.

using qq::common_class;
using qv::error_text;
using qq::quote_spec;

py::object vorlen_attr(const char* name) {
  return qv::import_attr(qt::kDomesticRecords, name);
}

// The record of stream `s` holding `fields` (a new list), made by the record
// module's native constructor (its capsule; streams in the same order).
py::object make_record(int s, py::object fields) {
  const auto& table = qq::capsule_table<qt::StreamRecordTable, qt::kStreamRecordCapsule>();
  return qq::made_by_capsule(table.make(s, fields.ptr()));
}

PyObject* callback_name(int s) {
  static const auto names =
      qq::interned_names<kStreams>([](size_t i) { return kStream[i].callback; });
  return names[static_cast<size_t>(s)];
}

// An X id: text of more than five characters whose fifth is "X" or "x".
bool is_x_id(py::handle id) {
  if (!PyUnicode_Check(id.ptr())) {
    throw py::type_error("object of type '" + qv::type_name(id) + "' has no len()");
  }
  if (PyUnicode_GET_LENGTH(id.ptr()) <= 5) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(id.ptr(), 4);
  return c == 'X' || c == 'x';
}

// ---------------------------------------------------------------------------
// Which answer a query takes. An answer record names its product in its
// first field, which the server may pad with blanks and where the X of an X
// product may come in either case: ids are compared without surrounding
// blanks and regardless of ASCII case. An answer without a record (None)
// names no product: it is the query's "no data" unless an earlier query's
// answer is still owed (see qv::quote::ask). Any other item is another
// query's answer, left over, and is dropped.

std::string_view utf8_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("product id must be str, not " + qv::type_name(text));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}

std::string_view without_blanks(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

bool same_id(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

// An answer item of a stream: a record naming `id` or the empty end (None,
// "no data") is the query's own. A record naming another product can only
// be an answer later than two time-outs (the answer owed to a query that
// gave up was taken as lost): it is dropped and the query's own still comes.
// Such a late answer naming `id`, or empty, cannot be told from the query's.
qq::Fit answer_fit(py::handle item, std::string_view id) {
  if (item.is_none()) return qq::Fit::own;
  static PyObject* const fields_name = qq::interned("fields");
  PyObject* got = PyObject_GetAttr(item.ptr(), fields_name);
  if (!got) throw py::error_already_set();
  const py::object fields = py::reinterpret_steal<py::object>(got);
  if (!PyList_Check(got) || PyList_GET_SIZE(got) == 0) return qq::Fit::stray;
  PyObject* first = PyList_GET_ITEM(got, 0);
  const bool named = PyUnicode_Check(first) && same_id(without_blanks(utf8_of(first)), id);
  return named ? qq::Fit::own : qq::Fit::stray;
}

py::object accepted_heads() { return qq::quote_heads("HEAD_REAL", "HEAD_QUERY"); }

const qv::LinkRules kLinkRules = {
    kModule,
    "lomira",
    &qq::quote_heartbeat,
    &accepted_heads,
    "holvane_on_connected -Exception ",
    "holvane_on_connected -Exception ",
    "holvane_on_connected -Exception ",
    qv::LinkErrorOrder::report_then_log,
    qv::CallbackReport::exception,
};

const qq::QuoteRules kRules = {kLinkRules, kStreams, "lomria_max_reg_counts",
                               qq::ServerAnswers::pair};

// ---------------------------------------------------------------------------
// The client.

class Lomira : public qq::QuoteClient {
 public:
  std::array<py::object, kStreams> lists;
  py::object index_kinds;  // index id -> the kind given at its subscription

  Lomira() : QuoteClient(kRules) {
    for (auto& l : lists) l = py::list();
    index_kinds = py::dict();
  }

  // ---- subscriptions ----

  py::tuple subscription(const SubscriptionOp& op, py::handle first, py::handle second) {
    py::handle id = op.index_pair ? second : first;
    return change_subscription(op.exception_prefix, op.failure_text, [&]() -> py::tuple {
      const py::str label = op.index_pair
                                ? qv::concat({py::str(op.log_label), qv::str_of(first),
                                              py::str(" index"), qv::str_of(second)})
                                : qv::concat({py::str(op.log_label), qv::str_of(first)});
      log(qv::concat({label, py::str(" begin")}));
      if (op.subscribe && at_limit(lists[op.counted])) return refuse(error_text("MSG013"));
      py::object kind = op.index_pair ? py::reinterpret_borrow<py::object>(first)
                                      : common_class().attr("get_productkind")(id);
      const py::object head = quote_spec().attr(op.subscribe ? "REG_ITEM" : "UNREG_ITEM");
      std::vector<py::object> frames;
      if (!op.x.empty() && is_x_id(id)) {
        for (int s : op.x) frames.push_back(item_frame(head, kStream[s].xcode, true, kind, id));
      } else {
        for (int s : op.plain) frames.push_back(item_frame(head, kStream[s].code, false, kind, id));
      }
      send_and_record(frames, [&] {
        for (int s : op.lists) op.subscribe ? qq::remember(lists[s], id) : qq::forget(lists[s], id);
        if (op.index_pair) {
          // Its own reference: hashing the id runs the caller's __hash__,
          // which may close the client (a new dictionary).
          const py::object kinds = index_kinds;
          if (op.subscribe)
            kinds[id] = kind;
          else if (kinds.contains(id) && PyDict_DelItem(kinds.ptr(), id.ptr()) != 0)
            throw py::error_already_set();
        }
      });
      log(qv::concat({label, py::str(op.end_word)}));
      return py::make_tuple(true, "");
    });
  }

  py::object getter(const Getter& g) {
    if (disabled()) return py::list();
    log(py::str(g.log_name));
    py::object list = lists[g.list];
    log(qv::concat({py::str(g.log_name), py::str(" "), qv::str_of(list)}));
    return list;
  }

  // ---- queries ----

  py::object query(int s, py::handle productid) {
    const Stream& st = kStream[s];
    py::str label;
    auto begin = [&] {
      label = qv::concat({py::str(st.log_prefix), qv::str_of(productid)});
      log(qv::concat({label, py::str(" begin")}));
    };
    return run_query(vorlen_attr(qt::kStreamClasses[s].response), st.exception_prefix, begin,
                     [&](const qq::QueryResult& result) -> py::object {
      py::object kind = common_class().attr("get_productkind")(productid);
      const py::object head = quote_spec().attr("HEAD_QUERY");
      const bool x = st.xcode && is_x_id(productid);
      py::object frame = item_frame(head, x ? st.xcode : st.code, x, kind, productid);
      const std::string_view wanted = without_blanks(utf8_of(productid));
      const std::optional<py::object> answer = ask_stream(
          static_cast<size_t>(s), frame,
          [wanted](py::object& item, py::object& answer) {
            const qq::Fit f = answer_fit(item, wanted);
            if (f == qq::Fit::own) answer = std::move(item);
            return f;
          },
          [id = py::reinterpret_borrow<py::object>(productid)](py::handle item) {
            return answer_fit(item, without_blanks(utf8_of(id))) == qq::Fit::own;
          },
          st.timeout_text);
      if (!answer) return result.failed(py::str("timeout"));
      log(qv::concat({label, py::str(st.end_middle), qv::str_of(*answer)}));
      if (qv::truthy(*answer)) return result.answered(*answer);
      return result.failed(py::str("查無資料"));
    });
  }

  // ---- receive path ----

  void parse_frame(const qq::Frame& f) override {
    if (f.head == '$')
      answer(f);
    else if (f.head == '#')
      real_time(f);
  }

 protected:
  std::vector<std::function<py::object()>> replay_frames() override {
    std::vector<std::function<py::object()>> out;
    py::object head = quote_spec().attr("REG_ITEM");
    for (int s : kReplayOrder) {
      const py::list snapshot = py::list(lists[s]);  // the caller may change the list meanwhile
      for (py::handle entry : snapshot) {
        py::object id = py::reinterpret_borrow<py::object>(entry);
        out.push_back([this, s, id, head] {
          const py::object kinds = index_kinds;  // its own: the lookups run the id's __eq__
          py::object kind = (s == kIndex && kinds.contains(id))
                                ? py::object(kinds[id])
                                : common_class().attr("get_productkind")(id);
          const bool x = kStream[s].xcode && is_x_id(id);
          return item_frame(head, x ? kStream[s].xcode : kStream[s].code, x, kind, id);
        });
      }
    }
    return out;
  }

  void reset_state() override {
    for (auto& l : lists) l = py::list();
    index_kinds = py::dict();
  }

  void for_each_own_object(const std::function<void(py::object&)>& f) override {
    for (auto& l : lists) f(l);
    f(index_kinds);
  }

 private:
  py::object item_frame(py::handle head, const char* code, bool x, py::handle kind, py::handle id) {
    return quote_spec().attr(x ? "xdata" : "data")(setting("userid"), head, code, kind, id);
  }

  // A query answer: one record of a stream, or the end of the answer.
  void answer(const qq::Frame& f) {
    const Package p = split_package(f.body);
    const int s = stream_of(p.format);
    if (s < 0) return;
    qq::AnswerSlot& slot = slots[static_cast<size_t>(s)];
    if (p.detail.empty() && f.terminated) return slot.finish();
    slot.temp = make_record(s, qq::split_fields(p.detail, '@', f.ascii));
  }

  // A real-time frame: packages after the first "|", each for one stream.
  void real_time(const qq::Frame& f) {
    qq::for_each_package(f, [&](std::string_view package, bool at_end) {
      if (package.empty() && !at_end) throw py::index_error("empty package");
      const Package p = split_package(package);
      if (p.detail.empty() && at_end) return;  // an end package
      const int s = stream_of(p.format);
      if (s < 0) return;
      deliver_or_fail_frame(callback_name(s), [&] {
        return make_record(s, qq::split_fields(p.detail, '@', f.ascii));
      });
    });
  }
};

// ---------------------------------------------------------------------------
// Binding.

Lomira& client_of(const qv::Self& self) { return qv::client_of<Lomira>(self); }

std::string param_doc(const char* title, const char* param, const char* result) {
  std::string d = title;
  d += "\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n| ";
  d += param;
  d += " | str | 商品代碼 |\n##### Returns\n";
  d += result;
  return d;
}

void define_format(py::module_& m) {
  py::dict a;
  for (const Stream& s : kStream) {
    py::set heads;
    for (const char* code : s.received)
      if (code) heads.add(py::str(code));
    a[(std::string("I") + (s.prefix + 1) + "_HEAD").c_str()] = heads;
  }
  for (const Stream& s : kStream) a[(std::string("I") + (s.prefix + 1)).c_str()] = s.code;
  for (const char* x : {"X010", "X020", "X021", "X060", "X080"}) a[x] = x;
  qv::plain_class(m, kModule, "Format", a);
}

// The ten callbacks are class attributes (None); the constructor gives each
// client an on_error of its own.
void set_up_client(py::handle self) {
  client_of(qv::Self(self)).bind_self(self);
  py::setattr(self, "on_error", py::none());
}

void define_lomira(py::module_& m) {
  const qv::Attrs<Lomira> attrs =
      qv::LinkClient::attributes<Lomira>() +
      qv::Attrs<Lomira>{{"timeoutinterval", &Lomira::timeoutinterval, qv::fixed(qv::integer(30)),
                         "Seconds a tick-data query waits for its answer."}};
  auto cls = qv::attr_class<Lomira>(m, "Lomira", attrs, nullptr, &set_up_client);
  cls.attr("__module__") = kModule;
  cls.attr("__doc__") = py::none();

  py::dict annotations = qv::link_callback_annotations();
  for (int s : {kTrade, kHighLow, kIndex, kBidOffer, kBeforeTrade, kBeforeBidOffer, kOpen})
    annotations[kStream[s].callback] = kStream[s].annotation;
  cls.attr("__annotations__") = annotations;
  for (auto item : annotations) cls.attr(item.first) = py::none();

  for (size_t i = 0; i < kStreams; ++i) {
    const std::string p = kStream[i].prefix;
    qq::def_answer_slot<Lomira>(cls, i, p);
    qv::def_property<Lomira>(
        cls, (p + "_subscribes").c_str(), [i](const Lomira& c) { return c.lists[i]; },
        [i](Lomira& c, py::object v) { c.lists[i] = std::move(v); });
  }

  qq::def_server_methods<Lomira>(cls);
  for (const Getter& g : kGetters)
    qv::def_method<0>(
        cls, g.method, {}, [&g](const qv::Self& self) { return client_of(self).getter(g); },
        g.title);
  static std::vector<std::string> docs;  // kept: the methods refer to them
  docs.reserve(32);
  for (int s : {kTrade, kHighLow, kBeforeTrade, kOpen, kIndex, kBidOffer, kBeforeBidOffer}) {
    docs.push_back(param_doc(kStream[s].query_title, "productid", qt::kStreamClasses[s].response));
    qv::def_method<1>(
        cls, kStream[s].query, {"productid"},
        [s](const qv::Self& self, py::object id) { return client_of(self).query(s, id); },
        docs.back().c_str());
  }
  for (const SubscriptionOp& op : subscription_ops()) {
    docs.push_back(
        std::string(op.title) +
        "\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n" +
        (op.index_pair ? "| kind | str | 商品類別 |\n| index | str | 商品代碼 |"
                       : "| productid | str | 商品代碼 |") +
        qq::kResultDoc);
    if (op.index_pair)
      qv::def_method<2>(
          cls, op.method, {"kind", "index"},
          [&op](const qv::Self& self, py::object kind, py::object index) {
            return client_of(self).subscription(op, kind, index);
          },
          docs.back().c_str());
    else
      qv::def_method<1>(
          cls, op.method, {"productid"},
          [&op](const qv::Self& self, py::object id) {
            return client_of(self).subscription(op, id, py::none());
          },
          docs.back().c_str());
  }
  qq::def_link_methods_and_close<Lomira>(cls);
}

}  // namespace

PYBIND11_MODULE(lomira, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  m.doc() = "內期行情\n   註冊接收即時和查詢";
  m.attr("Tuple") = qv::import_attr("typing", "Tuple");
  for (const char* module : {"quvo.core.holvane", "quvo.core.logger", "quvo.core.common",
                             "quvo.core.error", "quvo.quote.vorlen"})
    qv::import_public_names(m, module);
  qq::bind_module_names(m);
  define_lomira(m);
  define_format(m);
}

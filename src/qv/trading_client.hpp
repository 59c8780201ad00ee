// The client class both trading clients are: a qv::LinkClient on the
// trading channel with the order logic, limiter and web client of a trading
// client, its server methods, histories and close, bound the same way. Each
// module gives its rules (with how it fills an order request) and texts.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qv/client.hpp"
#include "qv/qv.hpp"
#include "qv/trading.hpp"

namespace qv::trading {

// The heartbeat frame and the accepted heads of the trading channel.
inline py::object service_heartbeat() { return call(service_spec(), "alive"); }

inline py::object trading_heads() {
  py::object raw = qv::import_attr(qv::modules::kWendrix, "Raw");
  py::set heads;
  heads.add(get(raw, "HEAD_CONNECTED"));
  heads.add(get(raw, "HEAD_VIPMSG"));
  return heads;
}

// The link rules of a trading client: its module, its name and how
// _callback reports an exception.
inline qv::LinkRules link_rules(const char* module, const char* name,
                                qv::CallbackReport callback_report) {
  return qv::LinkRules{module,
                       name,
                       &service_heartbeat,
                       &trading_heads,
                       "holvane_on_connected -Exception ",
                       "holvane_on_connected -Exception ",
                       "_holvane_on_error -Exception ",
                       qv::LinkErrorOrder::log_then_report,
                       callback_report};
}

// What is a client's own in the texts its class shows.
struct ClientNames {
  const char* current_server_doc;
  const char* server_list_doc;
  const char* set_server_doc;
  const char* order_title;   // the first line of order's documentation
  const char* logic;         // the order logic's class: "Mevark"
  const char* reply_record;  // "DOrderReply"
  const char* match_record;  // "DMatchReply"
  // The histories' documentation names their records "<this>OrderReply"
  // and "<this>MatchReply".
  const char* history_doc_prefix;
};

constexpr const char* kCloseDoc = "關閉物件";

// The documentation of order and replace_order: the title and the row of
// the parameter.
inline std::string entry_doc(const char* title, const char* param_row) {
  return std::string(title) +
         "\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n" + param_row +
         "\n\n##### Returns\nDOrderResponse\n| Name | Type | Description |\n| --- | --- | --- |\n"
         "| ok | bool | True 成功 /False 失敗 |\n| errorcode | str | 錯誤代碼 |\n"
         "| errormsg | str | 錯誤訊息 |";
}

// The documentation of a history: the title, the rows of its time bounds
// and the row of its records.
inline std::string history_doc(const char* title, const char* bound_rows,
                               const std::string& data_row) {
  return std::string(title) +
         "\n\n##### Parameters\n| Name | Type | Description |\n| --- | --- | --- |\n"
         "| actno | str | 帳號 |\n| networkid_st | str | 網路單號起 |\n"
         "| networkid_ed | str | 網路單號迄 |\n" +
         bound_rows +
         "\n##### Returns\nQueryReplyResponse\n| Name | Type | Description |\n| --- | --- | --- |\n"
         "| ok | bool | True 成功 /False 失敗 |\n| error | str | 錯誤訊息 |\n" +
         data_row;
}

inline std::string callback_annotation(const char* record) {
  return std::string("Optional[Callable[[Any, ") + record + "], None]]";
}

// The texts a trading client's class shows: its own, and those made the
// same way for both clients from its names.
struct ClientTexts {
  explicit ClientTexts(const ClientNames& own)
      : current_server_doc(own.current_server_doc),
        server_list_doc(own.server_list_doc),
        set_server_doc(own.set_server_doc),
        order_doc(entry_doc(own.order_title, "| obj | DOrderObject | 下單物件 |")),
        replace_order_doc(entry_doc("改單", "| obj | DReplaceObject | 改單物件 |")),
        query_reply_doc(history_doc(
            "查詢委託回報",
            "| beginOrderTime | str | 委託時間起 |\n| endOrderTime | str | 委託時間迄 |\n",
            std::string("| data | List of ") + own.history_doc_prefix + "OrderReply | 回報集合 |")),
        query_match_doc(history_doc(
            "查詢成交回報",
            "| begin_match_time | str | 成交時間起 |\n| end_match_time | str | 成交時間迄 |\n",
            std::string("| data | List of ") + own.history_doc_prefix + "MatchReply | 成回集合 |")),
        on_reply_doc(std::string("Called with each ") + own.reply_record + "."),
        on_match_doc(std::string("Called with each ") + own.match_record + "."),
        replylogic_doc(std::string("The order book and sequence numbers (a ") + own.logic +
                       "), kept for the client's life."),
        on_reply_annotation(callback_annotation(own.reply_record)),
        on_match_annotation(callback_annotation(own.match_record)) {}

  const char* current_server_doc;
  const char* server_list_doc;
  const char* set_server_doc;
  std::string order_doc, replace_order_doc, query_reply_doc, query_match_doc;
  std::string on_reply_doc, on_match_doc, replylogic_doc;
  std::string on_reply_annotation, on_match_annotation;
};

class TradingClient : public qv::LinkClient, public qv::LinkCallbackAttrs {
 public:
  TradingClient(const qv::LinkRules& link, const TradingRules& rules)
      : LinkClient(link), rules_(rules) {}

  qv::Attr on_reply, on_match, replylogic, limiter, jarnou;

  const TradingRules& trading_rules() const { return rules_; }

  // The client's objects, for one operation. A closed client (closing, or
  // starting anew, or in a forked child: closed_here) shows no right: the
  // operation is refused (MSG011).
  TradingParts parts() {
    const py::object right = closed_here() ? py::object(py::bool_(false)) : enabled.get();
    return TradingParts{right,         on_error.get(), on_reply.get(), on_match.get(),
                        logger.get(),  limiter.get(),  holvane.get(),  usersettings.get(),
                        replylogic.get(), jarnou.get(), session_socket()};
  }

  void started(py::handle) override {
    const std::string limit_key = std::string(rules().name) + "_limit_counts";
    limiter.set(qv::import_attr(qv::modules::kLimiter, "Limiter")(setting(limit_key.c_str())));
    jarnou.set(qv::import_attr(qv::modules::kJarnou, "Jarnou")(setting("url"), ""));
  }

  // The login frame of the trading channel, after every connection; once it
  // is written, orders go out on that socket.
  void send_on_connect(py::handle) override {
    const py::object socket = holvane.get().attr("socket");
    qv::write_frame(socket,
                    call(service_spec(), "connecting", call(setting("userid"), "encode", "utf-8")));
    begin_session(socket);
  }

  bool has_native_frames() const override { return true; }
  void on_frame(std::string_view frame, py::handle connection) override {
    qv::with_gil([&] {
      if (closed()) return;
      TradingParts p = parts();
      p.client = this;  // a failure once a close() overlapped the frame goes unreported
      p.mark = call_mark();
      handle_frame(p, rules_, frame, connection);
    });
  }

  // ---- the server methods ----

  // (False, MSG011) after reporting MSG011 when on_error is set.
  py::object refused_msg011() {
    py::object text = error_text("MSG011");
    qv::call_if_set(on_error.get(), text);
    return py::make_tuple(false, text);
  }

  // Without the right, or closed (in a forked child too).
  bool not_allowed() { return closed_here() || not_granted(enabled.get()); }

  // The server getters answer MSG011 for a disabled client that reports
  // through on_error, and for a client that has no link or settings yet.
  py::object current_server() {
    const py::object link = holvane.get();
    if ((not_allowed() && is_set(on_error.get())) || link.is_none()) return refused_msg011();
    return py::make_tuple(get(link, "host"), get(link, "port"));
  }

  py::object server_list() {
    const py::object settings = usersettings.get();
    if ((not_allowed() && is_set(on_error.get())) || settings.is_none()) return refused_msg011();
    return py::getattr(settings, (std::string(rules().name) + "_server_list").c_str());
  }

  // Racing close(), it answers as on a closed client.
  py::object set_server_by_name(py::handle self, py::handle servername) {
    return unless_close_raced([&] { return select_server(self, servername); },
                              [&] { return refused_server_choice(self); });
  }

  // An order entry or change that close() may overlap (since `mark`): what
  // `step(parts)` answers, or, when it raises once a close() has overlapped
  // it, the refusal of a closed client (MSG011). The parts carry the mark:
  // a step that would answer a failure the close made (a write refused, the
  // link down) lets it go on, or answers MSG011 itself.
  template <class Step>
  py::object entry_racing_close(const EntryRules& r, Step&& step) {
    const CallMark mark = call_mark();
    TradingParts p = parts();
    p.client = this;
    p.mark = mark;
    return unless_close_raced(
        mark, [&] { return step(p); },
        [&] {
          py::object response = qv::imported(rules_.records_module, rules_.request.response_class)();
          return refuse(p, r, std::move(response), "MSG011", error_text("MSG011"));
        });
  }

 private:
  py::object refused_server_choice(py::handle self) {
    tell(self, py::str("不允許連線"));
    return py::none();
  }

  py::object select_server(py::handle self, py::handle servername) {
    if (logger.is_none()) return py::none();  // never started
    log(qv::concat({py::str("set_severbyname "), qv::str_of(servername), py::str(" begin")}));
    if (not_allowed()) return refused_server_choice(self);
    py::object server = server_named(servername);
    if (server.is_none()) {
      tell(self, py::str("不存在主機名稱"));
      return py::bool_(false);
    }
    point_link_at(server);  // ends the current link before the new one opens
    log(py::str("set_severbyname OK"));
    return py::bool_(true);
  }

  const TradingRules& rules_;
};

// The attribute table of a trading client class.
template <class Client>
qv::Attrs<Client> trading_attributes(const ClientTexts& t, py::object (*new_logic)()) {
  return qv::LinkClient::attributes<Client>() + qv::LinkCallbackAttrs::attributes<Client>() +
         qv::Attrs<Client>{
      {"on_reply", &TradingClient::on_reply, qv::fixed(qv::none), t.on_reply_doc.c_str()},
      {"on_match", &TradingClient::on_match, qv::fixed(qv::none), t.on_match_doc.c_str()},
      {"_replylogic", &TradingClient::replylogic, qv::fixed(qv::made_by(new_logic)),
       t.replylogic_doc.c_str()},
      {"_limmiter", &TradingClient::limiter, qv::fixed(qv::none),
       "The per-minute request limiter, made by start()."},
      {"jarnou", &TradingClient::jarnou, qv::fixed(qv::none), "The web-API client, made by start()."},
  };
}

using qv::client_of;

// The class's annotations and the methods before order entry: start,
// _connect, the server methods, the link handlers and _callback.
template <class Client, class Class>
void def_link_methods(Class& cls, const ClientTexts& t) {
  py::dict a = qv::link_callback_annotations();
  a["on_reply"] = t.on_reply_annotation;
  a["on_match"] = t.on_match_annotation;
  cls.attr("__annotations__") = a;
  qv::def_method<0>(cls, "start", {},
                    [](const Self& self) { client_of<Client>(self).start(self); });
  qv::def_method<0>(cls, "_connect", {},
                    [](const Self& self) { client_of<Client>(self).connect_link(); });
  qv::def_method<0>(
      cls, "get_current_server", {},
      [](const Self& self) { return client_of<Client>(self).current_server(); },
      t.current_server_doc);
  qv::def_method<0>(
      cls, "get_server_list", {},
      [](const Self& self) { return client_of<Client>(self).server_list(); }, t.server_list_doc);
  qv::def_method<1>(
      cls, "set_sever_by_name", {"servername"},
      [](const Self& self, py::handle name) {
        return client_of<Client>(self).set_server_by_name(self, name);
      },
      t.set_server_doc);
  qv::def_link_handlers<Client>(cls);
}

// order or replace_order: one step of order entry, for the client behind
// the method's instance, its refusals reported as `Which` says.
using EntryStep = py::object (*)(const TradingParts&, const TradingRules&, py::handle self,
                                 py::handle obj);

template <class Client, EntryStep Step, EntryRules TradingRules::*Which, class Class>
void def_entry(Class& cls, const char* name, const std::string& doc) {
  qv::def_method<1>(
      cls, name, {"obj"},
      [](const Self& self, py::handle obj) {
        Client& c = client_of<Client>(self);
        const TradingRules& rules = c.trading_rules();
        return c.entry_racing_close(rules.*Which, [&](const TradingParts& p) {
          return Step(p, rules, self, obj);
        });
      },
      doc.c_str());
}

// One history method, named and parametrised by its rules.
template <class Client, HistoryRules TradingRules::*Which, class Class>
void def_history(Class& cls, const TradingRules& rules, const std::string& doc) {
  const HistoryRules& h = rules.*Which;
  qv::def_method<6>(
      cls, h.op, h.params,
      [](const Self& self, py::object a, py::object n, py::object s, py::object e, py::object b,
         py::object t) {
        Client& c = client_of<Client>(self);
        const TradingRules& r = c.trading_rules();
        return query_history(c.parts(), r.*Which, r.records_module, {a, n, s, e, b, t});
      },
      doc.c_str());
}

// Every method of a trading client class, in order: the link methods,
// order entry, the two histories and close.
template <class Client, class Class>
void def_trading_methods(Class& cls, const ClientTexts& t, const TradingRules& rules) {
  def_link_methods<Client>(cls, t);
  def_entry<Client, &place_order, &TradingRules::order>(cls, "order", t.order_doc);
  def_entry<Client, &change_order, &TradingRules::replace>(cls, "replace_order",
                                                           t.replace_order_doc);
  def_history<Client, &TradingRules::reply_history>(cls, rules, t.query_reply_doc);
  def_history<Client, &TradingRules::match_history>(cls, rules, t.query_match_doc);
  qv::def_method<0>(cls, "close", {}, [](const Self& self) { client_of<Client>(self).close(self); },
                    kCloseDoc);
}

// The client class `name` of a trading module: its attributes, the class's
// own constants (`constants(cls)`, when given), then every method.
template <class Client>
void define_client_class(py::module_& m, const char* name, const ClientTexts& t,
                         const TradingRules& rules, py::object (*new_logic)(),
                         void (*constants)(py::handle cls) = nullptr) {
  auto cls = qv::attr_class<Client>(m, name, trading_attributes<Client>(t, new_logic), nullptr);
  if (constants) constants(cls);
  def_trading_methods<Client>(cls, t, rules);
}

// A trading module's namespace: its documentation, then the public names of
// the modules it shows, in order.
inline void fill_module(py::module_& m, const char* doc,
                        std::initializer_list<const char*> modules) {
  m.doc() = doc;
  for (const char* module : modules) qv::import_public_names(m, module);
}

}  // namespace qv::trading

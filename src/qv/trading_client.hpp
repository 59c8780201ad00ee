// The client class both trading clients are: a qv::LinkClient on the
// trading channel with the order logic, limiter and web client of a trading
// client, its server methods, histories and close, bound the same way. Each
// module adds its own order entry and change, and gives its rules and texts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "qv/client.hpp"
#include "qv/qv.hpp"
#include "qv/trading.hpp"

namespace qv::trading {

// The heartbeat frame and the accepted heads of the trading channel.
inline py::object service_heartbeat() { return call(service_spec(), "alive"); }

inline py::object trading_heads() {
  py::object raw = qv::import_attr("quvo.core.wendrix", "Raw");
  py::set heads;
  heads.add(get(raw, "HEAD_CONNECTED"));
  heads.add(get(raw, "HEAD_VIPMSG"));
  return heads;
}

// What a trading client's class shows besides its rules: documentation texts
// and the record types its callbacks take.
struct ClientTexts {
  const char* current_server_doc;
  const char* server_list_doc;
  const char* set_server_doc;
  const char* query_reply_doc;
  const char* query_match_doc;
  const char* close_doc;
  const char* on_reply_doc;        // "Called with each DOrderReply."
  const char* on_match_doc;
  const char* replylogic_doc;
  const char* on_reply_annotation;  // "Optional[Callable[[Any, DOrderReply], None]]"
  const char* on_match_annotation;
};

class TradingClient : public qv::LinkClient {
 public:
  TradingClient(const qv::LinkRules& link, const TradingRules& rules)
      : LinkClient(link), rules_(rules) {}

  qv::Attr on_error, on_connected, on_disonnected, on_reply, on_match, replylogic, limiter, jarnou;

  const TradingRules& trading_rules() const { return rules_; }

  // The client's objects, for one operation.
  TradingParts parts() {
    return TradingParts{enabled.get(), on_error.get(), on_reply.get(), on_match.get(),
                        logger.get(),  limiter.get(),  holvane.get(),  usersettings.get(),
                        replylogic.get(), jarnou.get()};
  }

  // A null right counts as not granted.
  void started(py::handle) override {
    if (not_granted(enabled.get())) enabled.set(py::bool_(false));
    const std::string limit_key = std::string(rules().name) + "_limit_counts";
    limiter.set(qv::import_attr("quvo.core.limiter", "Limiter")(setting(limit_key.c_str())));
    jarnou.set(qv::import_attr("quvo.core.jarnou", "Jarnou")(setting("url"), ""));
  }

  // The login frame of the trading channel, after every connection.
  void send_on_connect(py::handle) override {
    send(call(service_spec(), "connecting", call(setting("userid"), "encode", "utf-8")));
  }

  bool has_native_frames() const override { return true; }
  void on_frame(std::string_view frame) override {
    qv::with_gil([&] {
      if (!closed()) handle_frame(parts(), rules_, frame);
    });
  }

  // ---- the server methods ----

  // (False, MSG011) after reporting MSG011 when on_error is set.
  py::object refused_msg011() {
    py::object text = error_text("MSG011");
    const py::object handler = on_error.get();
    if (!handler.is_none()) handler(text);
    return py::make_tuple(false, text);
  }

  // The server getters answer MSG011 for a disabled client that reports
  // through on_error, and for a client that has no link or settings yet.
  py::object current_server() {
    const py::object link = holvane.get();
    if ((not_granted(enabled.get()) && is_set(on_error.get())) || link.is_none())
      return refused_msg011();
    return py::make_tuple(get(link, "host"), get(link, "port"));
  }

  py::object server_list() {
    const py::object settings = usersettings.get();
    if ((not_granted(enabled.get()) && is_set(on_error.get())) || settings.is_none())
      return refused_msg011();
    return py::getattr(settings, (std::string(rules().name) + "_server_list").c_str());
  }

  py::object set_server_by_name(py::handle self, py::handle servername) {
    if (logger.is_none()) return py::none();  // never started
    log(qv::concat({py::str("set_severbyname "), text_of(servername), py::str(" begin")}));
    if (not_granted(enabled.get())) {
      report(self, py::str("不允許連線"));
      return py::none();
    }
    py::object server = server_named(servername);
    if (server.is_none()) {
      report(self, py::str("不存在主機名稱"));
      return py::bool_(false);
    }
    point_link_at(server);  // ends the current link before the new one opens
    log(py::str("set_severbyname OK"));
    return py::bool_(true);
  }

 private:
  const TradingRules& rules_;
};

// The attribute table of a trading client class.
template <class Client>
qv::Attrs<Client> trading_attributes(const ClientTexts& t, py::object (*new_logic)()) {
  return qv::LinkClient::attributes<Client>() + qv::Attrs<Client>{
      {"on_error", &TradingClient::on_error, qv::fixed(qv::none), "Called with one message text."},
      {"on_connected", &TradingClient::on_connected, qv::fixed(qv::none),
       "Called after each connection."},
      {"on_disonnected", &TradingClient::on_disonnected, qv::fixed(qv::none),
       "Called after each loss of the link."},
      {"on_reply", &TradingClient::on_reply, qv::fixed(qv::none), t.on_reply_doc},
      {"on_match", &TradingClient::on_match, qv::fixed(qv::none), t.on_match_doc},
      {"_replylogic", &TradingClient::replylogic, qv::fixed(qv::made_by(new_logic)),
       t.replylogic_doc},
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
  cls.def("start", [](py::handle self) { client_of<Client>(self).start(self); })
      .def("_connect", [](py::handle self) { client_of<Client>(self).connect_link(); })
      .def("get_current_server",
           [](py::handle self) { return client_of<Client>(self).current_server(); },
           t.current_server_doc)
      .def("get_server_list", [](py::handle self) { return client_of<Client>(self).server_list(); },
           t.server_list_doc);
  qv::def_method<1>(
      cls, "set_sever_by_name", {"servername"},
      [](py::handle self, py::handle name) {
        return client_of<Client>(self).set_server_by_name(self, name);
      },
      t.set_server_doc);
  qv::def_link_handlers<Client>(cls);
}

// One history query of the client behind `self`.
template <class Client, HistoryRules TradingRules::*Which>
py::object run_history(py::handle self, const std::array<py::handle, 6>& args) {
  Client& c = client_of<Client>(self);
  return query_history(c.parts(), c.trading_rules().*Which, c.trading_rules().records_module,
                       args);
}

// The methods after order entry: the two histories and close.
template <class Client, class Class>
void def_history_methods(Class& cls, const ClientTexts& t, const TradingRules& rules) {
  qv::def_method<6>(
      cls, "query_reply", rules.reply_history.params,
      [](py::handle self, py::object a, py::object n, py::object s, py::object e, py::object b,
         py::object t) {
        return run_history<Client, &TradingRules::reply_history>(self, {a, n, s, e, b, t});
      },
      t.query_reply_doc);
  qv::def_method<6>(
      cls, "query_match", rules.match_history.params,
      [](py::handle self, py::object a, py::object n, py::object s, py::object e, py::object b,
         py::object t) {
        return run_history<Client, &TradingRules::match_history>(self, {a, n, s, e, b, t});
      },
      t.query_match_doc);
  cls.def("close", [](py::handle self) { client_of<Client>(self).close(self); }, t.close_doc);
}

}  // namespace qv::trading

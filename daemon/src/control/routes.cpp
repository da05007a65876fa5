/*
 * Handlers of the control routes: each reads an already matched RouteRequest, asks
 * control_services() or the ControlState callbacks, and turns the outcome into an HttpResponse
 * from json_response, text_response or empty_response. Blocking lookups are awaited through
 * runtime::run_blocking. Service and state coroutines (relay switching, custom-agent and launch
 * edits) are awaited through run_as_task, so a thrown exception comes back as text rather than
 * leaving the handler. Errors in the control error shape are wrapped as {"error": ...} by
 * control_error_body. The status answer carries an ETag, so a repeat poll of an unchanged body
 * gets a bodiless 304.
 */
#include "control/routes.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/services.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "util/encoding.h"

namespace tovix::control::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Rethrows only to read the message; a null pointer or an exception not derived from
// std::exception gets the fixed text below.
std::string exception_text(std::exception_ptr ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "the task ended without a result";
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Printable ASCII plus tab; a header value with any other byte is treated as absent by the caller.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 32 || c > 126) && c != 9) return false;
  }
  return true;
}

HttpResponse error_body_response(int status, const ControlErrorBody& body) {
  return json_response(status, Json{{"error", control_error_body(body)}});
}

HttpResponse bad_draft() {
  return error_body_response(400, ControlErrorBody{"input", "badRequest", std::nullopt});
}

HttpResponse task_failed(const std::string& detail) {
  return error_body_response(500, ControlErrorBody{"save", "failed", detail});
}

// Keys of a paired phone's record that carry push secrets: the status lists phones for
// the menu-bar app, which needs none of them.
bool is_secret_device_key(const std::string& key) {
  // Besides the exact names, any key containing "token" or "Token" is dropped: "deviceToken" goes,
  // while "tokenless" also goes.
  return key == "pushKey" || key == "pushCredential" || key == "pushToken" ||
         key.find("token") != std::string::npos || key.find("Token") != std::string::npos;
}

// Runs `job` as a task of its own and waits for it, so that the work finishes even
// when the client goes away; a failure inside comes back as its text.
template <class T>
asio::awaitable<std::expected<T, std::string>> run_as_task(asio::awaitable<T> job) {
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  // An optional, so T needs no default constructor; it stays empty when the spawned task throws.
  std::optional<T> value;
  try {
    auto spawned = asio::co_spawn(ex, std::move(job), asio::use_awaitable);
    value.emplace(co_await std::move(spawned));
  } catch (...) {
    failure = std::current_exception();
  }
  // An empty value here always means the catch ran, so failure holds the exception that ended the
  // job.
  if (!value) co_return std::unexpected(exception_text(failure));
  co_return std::move(*value);
}

}  // namespace

std::string status_etag(std::string_view body) {
  auto digest = util::sha256(body);
  // The span takes only digest bytes 0 to 7, giving 16 hex characters between the quotes.
  return "\"" + util::hex_encode(std::span<const std::uint8_t>(digest.data(), 8)) + "\"";
}

bool query_has_item(const std::optional<std::string>& query, std::string_view item) {
  if (!query) return false;
  std::string_view q = *query;
  // No percent-decoding or trimming: for query "a=1&panel=open" the parts are "a=1" and
  // "panel=open", so item "panel=open" matches, while "panel=open2" or "panel%3Dopen" would not;
  // an empty query gives one empty part.
  std::size_t pos = 0;
  while (true) {
    auto amp = q.find('&', pos);
    auto part = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (part == item) return true;
    if (amp == std::string_view::npos) return false;
    pos = amp + 1;
  }
}

// ---- status and re-check ----

Task status_handler(StatePtr state, RouteRequest request) {
  auto svc = control_services();
  if (query_has_item(request.query, "panel=open")) svc.note_menu_panel_open();

  auto identity = svc.daemon_identity();

  Json checks = nullptr;
  std::optional<std::string> fallback_name;
  {
    // The Mac name is looked up only when the daemon has no identity yet, and in the same blocking
    // job as the checks.
    bool need_name = !identity;
    std::exception_ptr failure;
    try {
      auto job = [state, svc, need_name] {
        Json c = state->local_checks ? state->local_checks() : Json(nullptr);
        std::optional<std::string> name;
        if (need_name) name = svc.mac_name();
        return std::pair<Json, std::optional<std::string>>(std::move(c), std::move(name));
      };
      auto blocking = runtime::run_blocking(std::move(job));
      auto result = co_await std::move(blocking);
      checks = std::move(result.first);
      fallback_name = std::move(result.second);
    } catch (...) {
      failure = std::current_exception();
    }
    (void)failure;  // "checks" stays null and there is no fallback name
  }

  auto connected = svc.connected_phone_keys();
  RelayStatus relay_status =
      state->relay_status ? state->relay_status() : RelayStatus::Connecting;

  Json devices = Json::array();
  for (const auto& record : svc.load_devices_or_empty()) {
    Json entry = Json::object();
    if (record.is_object()) {
      for (auto it = record.begin(); it != record.end(); ++it) {
        if (!is_secret_device_key(it.key())) entry[it.key()] = it.value();
      }
    }
    bool is_connected = false;
    // A record that isn't an object gives an entry with only "connected", set false.
    if (record.is_object()) {
      auto key = record.find("key");
      if (key != record.end() && key->is_string()) {
        is_connected = connected.contains(key->get<std::string>());
      }
    }
    entry["connected"] = is_connected;
    devices.push_back(std::move(entry));
  }

  Json status = Json::object();
  status["running"] = identity.has_value();
  status["relayStatus"] = relay_status_name(relay_status);
  status["mac"] = identity ? Json(identity->mac) : Json(nullptr);
  // With an identity its name wins; otherwise the looked-up Mac name, or null.
  status["macName"] = identity ? Json(identity->name) : opt_text(fallback_name);
  status["relay"] = identity ? opt_text(svc.current_relay_text()) : Json(nullptr);
  // Relay text and ownership are reported only while there is an identity; without one they are
  // null and false.
  status["relayOurs"] = identity ? svc.is_own_relay_in_use() : false;
  if (auto fb = svc.relay_fallback_state()) {
    status["relayFallback"] = Json{{"reason", fb->reason}, {"since", fb->since}};
  } else {
    status["relayFallback"] = nullptr;
  }
  auto choice = svc.relay_choice();
  status["relayChoice"] = choice ? Json(relay_choice_name(*choice)) : Json(nullptr);
  status["relayCustom"] = opt_text(svc.custom_relay_url());
  status["relayCustomKey"] = opt_text(svc.custom_relay_key());
  status["connectedPhones"] = svc.connected_phone_count();
  status["busy"] = svc.any_chat_busy();
  status["devices"] = std::move(devices);
  status["checks"] = std::move(checks);
  status["agentsChecking"] = svc.any_sign_in_check_running();
  status["version"] = "0.1.0";

  std::string body = compact_json(status);
  std::string tag = status_etag(body);
  auto if_none_match = request.header("If-None-Match");
  // The tag is computed from the exact compact body, so any change to a field changes it. Only an
  // exact match counts: a weak tag ("W/...") or a list of tags gets the full 200.
  if (if_none_match && visible_ascii(*if_none_match) && *if_none_match == tag) {
    // A 304 keeps the ETag but has no body or Content-Type.
    HttpResponse res = empty_response(304);
    res.headers.emplace_back("ETag", tag);
    co_return res;
  }
  HttpResponse res{200, {{"Content-Type", "application/json"}, {"ETag", tag}}, std::move(body)};
  co_return res;
}

Task recheck_handler(StatePtr state, RouteRequest request) {
  bool user = query_has_item(request.query, "user=1");
  // The re-check callback runs before the checks are recomputed; the recomputed result is dropped
  // and only its completion is awaited.
  if (state->recheck_agents) state->recheck_agents(user);
  try {
    auto job = [state] {
      if (state->local_checks) (void)state->local_checks();
    };
    auto blocking = runtime::run_blocking(std::move(job));
    co_await std::move(blocking);
  } catch (...) {
    // The re-check answers the same whether or not the checks could be computed.
  }
  co_return json_response(200, Json{{"ok", true}});
}

// ---- pairing and devices ----

Task pair_handler(StatePtr, RouteRequest) {
  auto svc = control_services();
  auto identity = svc.daemon_identity();
  // Pairing needs the daemon's identity; until then 503.
  if (!identity) co_return text_response(503, "not connected to the relay yet");
  auto issued = svc.new_pairing_code();
  PairingLinkFields link;
  link.mac = identity->mac;
  link.name = identity->name;
  link.code = issued.code;
  link.relay = svc.current_relay_text();
  // A relay key is asked for only when there is a relay text.
  link.key = link.relay ? svc.relay_key_for(link.relay) : std::nullopt;
  co_return json_response(
      200, Json{{"code", issued.code}, {"expiresAt", issued.expires_at}, {"url", svc.pairing_url(link)}});
}

Task pair_state_handler(StatePtr, RouteRequest request) {
  auto svc = control_services();
  co_return json_response(200, Json{{"live", svc.pairing_code_pending(request.param)}});
}

Task cancel_pair_handler(StatePtr, RouteRequest request) {
  auto svc = control_services();
  // The outcome of the cancel is not looked at, so an unknown code also gets 200.
  svc.cancel_pairing_code(request.param);
  co_return json_response(200, Json{{"ok", true}});
}

Task unpair_handler(StatePtr, RouteRequest request) {
  auto svc = control_services();
  auto removed = svc.remove_device(request.param);
  // The removal's error text is the 404 body.
  if (!removed) co_return text_response(404, removed.error());
  co_return json_response(200, Json{{"ok", true}, {"removed", *removed}});
}

// ---- relay choice ----

Task relay_choice_handler(StatePtr state, RouteRequest request) {
  auto choice = parse_relay_choice(request.param);
  if (!choice) {
    co_return json_response(400, Json{{"error", "unknown relay choice " + request.param}});
  }
  auto parsed = tovix::json::parse(request.body);
  // A body that doesn't parse, or isn't an object, leaves url and key empty; non-string values are
  // ignored the same way.
  Json body = parsed ? std::move(*parsed) : Json(nullptr);
  std::optional<std::string> url, key;
  if (body.is_object()) {
    if (auto it = body.find("url"); it != body.end() && it->is_string()) url = it->get<std::string>();
    if (auto it = body.find("key"); it != body.end() && it->is_string()) key = it->get<std::string>();
  }

  // Without a relay-switching callback the choice can't be applied, whatever it is.
  if (!state->apply_relay_choice) co_return json_response(500, Json{{"error", "no relay switching"}});
  auto job = state->apply_relay_choice(*choice, url, key);
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  // A thrown exception becomes a 500 with its text before any outcome kind is looked at.
  if (!outcome) co_return json_response(500, Json{{"error", outcome.error()}});

  using K = RelayChoiceOutcome::Kind;
  switch (outcome->kind) {
    case K::Applied: {
      auto svc = control_services();
      co_return json_response(200, Json{{"ok", true},
                                        {"relay", opt_text(svc.current_relay_text())},
                                        {"relayChoice", relay_choice_name(outcome->choice)},
                                        {"relayCustom", opt_text(svc.custom_relay_url())},
                                        {"relayOurs", svc.is_own_relay_in_use()}});
    }
    case K::RelaysFromEnvironment:
      co_return json_response(409, Json{{"error", "TOVIX_RELAYS sets the relays"}});
    case K::NotStarted:
      co_return json_response(503, Json{{"error", "not started yet"}});
    case K::OursUnreached:
      co_return json_response(
          503, Json{{"code", "oursUnreached"}, {"error", "couldn't reach Tovix's relay"}});
    case K::BadRelayUrl:
      co_return json_response(400, Json{{"code", "badRelayUrl"}, {"error", outcome->message}});
    case K::CustomUnreached:
      co_return json_response(
          503, Json{{"code", "customUnreached"}, {"error", "couldn't reach that relay"}});
    case K::BadRelayKey:
      co_return json_response(400, Json{{"code", "badRelayKey"}, {"error", outcome->message}});
    case K::RestartNeeded:
      co_return json_response(409, Json{{"code", "restartNeeded"},
                                        {"error", "the relay's key changed; restart Tovix"}});
    case K::SaveFailed:
      co_return json_response(500, Json{{"error", "couldn't save the choice: " + outcome->message}});
  }
  // Reached only by a kind value outside the listed cases.
  co_return json_response(500, Json{{"error", "unknown relay outcome"}});
}

// ---- custom agents ----

namespace {

// Three levels: the outer expected fails when the task threw (500), the inner one when the service
// refused (422 with its error body); only success refreshes the agent entries and answers 200 with
// the agent.
HttpResponse custom_agent_answer(
    std::expected<std::expected<Json, ControlErrorBody>, std::string> outcome,
    const ControlServices& svc) {
  if (!outcome) return task_failed(outcome.error());
  if (!*outcome) return error_body_response(422, outcome->error());
  svc.refresh_agent_entries();
  return json_response(200, Json{{"agent", **outcome}, {"ok", true}});
}

}  // namespace

Task get_custom_agents(StatePtr, RouteRequest) {
  auto svc = control_services();
  Json list = Json::array();
  for (auto& agent : svc.custom_agents_json()) list.push_back(std::move(agent));
  co_return json_response(200, Json{{"agents", std::move(list)}});
}

Task post_custom_agent(StatePtr, RouteRequest request) {
  auto draft = parse_draft(request.body);
  // A body that isn't a valid Draft is refused with 400 before any service is called.
  if (!draft) co_return bad_draft();
  auto svc = control_services();
  auto job = svc.add_custom_agent(std::move(*draft));
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  co_return custom_agent_answer(std::move(outcome), svc);
}

Task put_custom_agent(StatePtr, RouteRequest request) {
  auto draft = parse_draft(request.body);
  if (!draft) co_return bad_draft();
  auto svc = control_services();
  auto job = svc.update_custom_agent(request.param, std::move(*draft));
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  co_return custom_agent_answer(std::move(outcome), svc);
}

Task delete_custom_agent(StatePtr, RouteRequest request) {
  auto svc = control_services();
  auto job = svc.remove_custom_agent(request.param);
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return task_failed(outcome.error());
  if (!*outcome) {
    // Only the "unknownAgent" code maps to 404; every other refusal is a 500.
    int status = outcome->error().code == "unknownAgent" ? 404 : 500;
    co_return error_body_response(status, outcome->error());
  }
  svc.refresh_agent_entries();
  co_return json_response(200, Json{{"ok", true}});
}

// ---- Claude launch ----

Task get_launch(StatePtr, RouteRequest) {
  auto svc = control_services();
  auto launch = svc.launch_json();
  co_return json_response(200, Json{{"launch", launch ? *launch : Json(nullptr)}});
}

Task put_launch(StatePtr, RouteRequest request) {
  auto draft = parse_draft(request.body);
  if (!draft) co_return bad_draft();
  auto svc = control_services();
  auto job = svc.launch_custom_agent(std::move(*draft));
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return task_failed(outcome.error());
  if (!*outcome) co_return error_body_response(422, outcome->error());
  // After a launch is saved, Claude sessions are retired and awaited before the entries are
  // refreshed and the answer is sent.
  auto retire = svc.retire_agent_sessions("claude");
  co_await std::move(retire);
  svc.refresh_agent_entries();
  co_return json_response(200, Json{{"launch", **outcome}, {"ok", true}});
}

Task delete_launch(StatePtr, RouteRequest) {
  auto svc = control_services();
  auto job = svc.reset_launch();
  auto task = run_as_task(std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return task_failed(outcome.error());
  if (!*outcome) co_return error_body_response(500, outcome->error());
  // Sessions are retired and entries refreshed only when the reset returns true; a false still
  // answers ok.
  if (**outcome) {
    auto retire = svc.retire_agent_sessions("claude");
    co_await std::move(retire);
    svc.refresh_agent_entries();
  }
  co_return json_response(200, Json{{"ok", true}});
}

}  // namespace tovix::control::routes


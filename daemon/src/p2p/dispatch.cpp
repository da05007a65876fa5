/*
 * Routes each verified one-shot phone request by method name to a coroutine that yields one JSON
 * answer or a PhoneError. The handlers that touch stored state (hello, unpair, register_push and
 * the settings pair) put that work in a lambda, run it on the blocking pool and await it. The chat
 * methods are awaited directly.
 */
#include "p2p/dispatch.h"

#include <algorithm>

#include "agents/agent.h"
#include "hub/access.h"
#include "hub/turns.h"
#include "log/log.h"
#include "p2p/agent_entries.h"
#include "p2p/blocking.h"
#include "p2p/chat_methods.h"
#include "p2p/pairing.h"
#include "push/registration.h"
#include "roster/roster.h"
#include "state/devices.h"
#include "state/registries.h"

namespace tovix::p2p {
namespace {

// Builds the hello answer: agent list, daemon and protocol versions, this phone's device name
// (null when it is not found) and the Mac's name, from the daemon identity or, before that is set,
// the cached name.
runtime::Task<Outcome> hello(const std::string& phone_id) {
  // The job captures its own copy of the id, since it runs on the blocking pool while this
  // coroutine is suspended.
  auto job = [phone_id]() -> Outcome {
    auto mac = state::daemon_identity();
    std::string mac_name = mac ? mac->name : state::cached_mac_name();
    json::Value entries = agent_entries(roster::all_agents());
    // The entries are also published to the hub, so watching phones get the same list this phone
    // is given.
    hub::publish_agents(entries);
    auto device = state::find_device(phone_id);
    json::Value answer = json::Value::object();
    answer["agents"] = std::move(entries);
    answer["daemon"] = kDaemonVersion;
    answer["device"] = device ? json::Value(device->name) : json::Value(nullptr);
    answer["macName"] = std::move(mac_name);
    answer["protocol"] = kProtocolVersion;
    return answer;
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> unpair(const std::string& phone_id) {
  auto job = [phone_id]() -> Outcome {
    auto removed = state::remove_device(phone_id);
    // The store's text goes to the phone as is, with code unknown.
    if (!removed)
      return std::unexpected(core::PhoneError::literal(removed.error(), core::code::kUnknown));
    log::out("{}phone unpaired itself: {}\n", log::log_timestamp(), phone_id.substr(0, 8));
    return ok();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> register_push(const std::string& phone_id, const core::Args& args) {
  state::PushRegistration registration;
  // An empty environment counts as none, so the registration is stored without a check.
  if (args.push_env && !args.push_env->empty()) registration.env = args.push_env;
  registration.kinds = args.kinds.value_or(std::vector<std::string>{});
  // The check runs before any blocking work; a refused registration never reaches the store.
  if (registration.env) {
    auto checked = push::check_push_registration(*registration.env, args.token, args.credential,
                                                 args.push_key, registration.kinds);
    if (!checked) co_return std::unexpected(checked.error());
  }
  registration.token = args.token;
  registration.credential = args.credential;
  registration.key = args.push_key;
  auto job = [phone_id, registration]() -> Outcome {
    auto stored = state::store_push_registration(phone_id, registration);
    if (!stored)
      return std::unexpected(
          core::PhoneError::literal(stored.error().message, core::code::kUnknown));
    // A false result is refused with T_NOT_PAIRED as unauthorized, while an error result gets code
    // unknown.
    if (!*stored)
      return std::unexpected(core::PhoneError{i18n::Text(T_NOT_PAIRED), core::code::kUnauthorized});
    return ok();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> settings(const core::Args& args) {
  auto job = [access = args.access]() -> Outcome {
    // With no access level the current one is read and answered; otherwise the new level is set
    // and its answer returned.
    if (!access) return hub::access_json(hub::load_access_level());
    auto set = hub::set_access_level(*access);
    if (!set)
      return std::unexpected(core::PhoneError{std::move(set.error()), core::code::kUnknown});
    return std::move(*set);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace

// Linear scan of the 23 names, each of which has a branch in dispatch_phone_request.
bool is_one_shot_method(std::string_view method) {
  return std::find(kOneShotMethods.begin(), kOneShotMethods.end(), method) !=
         kOneShotMethods.end();
}

runtime::Task<Outcome> dispatch_phone_request(std::string phone_id, std::string method,
                                              core::Args args) {
  if (method == "hello") co_return co_await hello(phone_id);
  if (method == "unpair") co_return co_await unpair(phone_id);
  if (method == "register_push") co_return co_await register_push(phone_id, args);
  // Dropping any access value the phone sent keeps get_settings a pure read; set_settings without
  // one also only reads.
  if (method == "get_settings") {
    args.access.reset();
    co_return co_await settings(args);
  }
  if (method == "set_settings") co_return co_await settings(args);
  if (method == "get_messages") co_return co_await get_messages(args);
  if (method == "get_images") co_return co_await get_images(args);
  if (method == "get_diff") co_return co_await get_diff(args);
  if (method == "permission_reply") co_return co_await permission_reply(args);
  if (method == "cancel") co_return co_await cancel_turn(args);
  if (method == "takeover") co_return co_await takeover(args);
  if (method == "rename") co_return co_await rename_chat(args);
  if (method == "archive") co_return co_await archive_chat(args);
  if (method == "unarchive") co_return co_await unarchive_chat(args);
  if (method == "archive_project") co_return co_await archive_project(args);
  if (method == "unarchive_project") co_return co_await unarchive_project(args);
  if (method == "open_in_app") co_return co_await open_in_app(args);
  if (method == "list_projects") co_return co_await list_projects(args);
  if (method == "list_folders") co_return co_await list_folders(args);
  if (method == "create_folder") co_return co_await create_folder(args);
  if (method == "get_options") co_return co_await get_options(args);
  if (method == "get_usage") co_return co_await get_usage(args);
  if (method == "fork_session") co_return co_await fork_session(args);
  // Any other name, including pair and the streaming methods, is refused as unsupported with the
  // name filled into the message.
  co_return std::unexpected(
      core::PhoneError{i18n::Text(T_UNKNOWN_COMMAND, {{"command", i18n::Text::from(method)}}),
                       core::code::kUnsupported});
}

json::Value ok() {
  json::Value answer = json::Value::object();
  answer["ok"] = true;
  return answer;
}

}  // namespace tovix::p2p

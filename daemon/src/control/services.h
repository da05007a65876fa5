#pragma once
// The services of other modules that the control routes call: the Mac's identity,
// paired phones, pairing codes, the relay getters, chat and sign-in state, the
// custom-agent and Claude-launch stores.
//
// They are reached through one process-wide table of functions so that the routes
// can be served (and tested) before every owner module exists; each entry starts
// as a stand-in that answers as an empty daemon would, and the serve task replaces
// entries with the real operations as they land.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/draft.h"
#include "control/state.h"

namespace tovix::control {

struct MacIdentityView {
  std::string mac;   // the Mac's public key text
  std::string name;  // the Mac's name
};

struct IssuedCode {
  std::string code;
  std::int64_t expires_at = 0;  // ms since the Unix epoch
};

struct PairingLinkFields {
  std::string mac;
  std::string name;
  std::string code;
  std::optional<std::string> relay;
  std::optional<std::string> key;
};

struct RelayFallbackView {
  std::int64_t since = 0;  // ms since the Unix epoch
  std::string reason;      // "k7Unreachable" or "lastRun"
};

struct ControlServices {
  // Set once the serve task has finished its start.
  std::function<std::optional<MacIdentityView>()> daemon_identity;
  // The lazily computed Mac name; blocking (may run a system tool the first time).
  std::function<std::optional<std::string>()> mac_name;

  // Keys of the paired phones with a live connection.
  std::function<std::set<std::string>()> connected_phone_keys;
  std::function<std::size_t()> connected_phone_count;

  // Relay getters of the phone link.
  std::function<std::optional<std::string>()> current_relay_text;
  std::function<bool()> is_own_relay_in_use;
  std::function<std::optional<RelayFallbackView>()> relay_fallback_state;
  std::function<std::optional<RelayChoice>()> relay_choice;
  std::function<std::optional<std::string>()> custom_relay_url;
  std::function<std::optional<std::string>()> custom_relay_key;
  std::function<std::optional<std::string>(const std::optional<std::string>& relay)> relay_key_for;

  // True when some chat runs a turn or waits for the user.
  std::function<bool()> any_chat_busy;
  std::function<void()> note_menu_panel_open;
  std::function<bool()> any_sign_in_check_running;

  // Paired phones, each in its "devices.json" form, in file order (empty when the
  // file can't be read; the loader reports that itself).
  std::function<std::vector<nlohmann::json>()> load_devices_or_empty;
  // Removes the one phone that a key, key prefix or name designates; its name, or
  // the error text.
  std::function<std::expected<std::string, std::string>(const std::string& which)> remove_device;

  // Pairing codes.
  std::function<IssuedCode()> new_pairing_code;
  std::function<bool(const std::string& code)> pairing_code_pending;
  std::function<void(const std::string& code)> cancel_pairing_code;
  // The pairing link of these fields.
  std::function<std::string(const PairingLinkFields&)> pairing_url;

  // Custom agents, each as its answer object (id, name, engine, command, ...).
  std::function<std::vector<nlohmann::json>()> custom_agents_json;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>>(Draft)>
      add_custom_agent;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>>(
      std::string id, Draft)>
      update_custom_agent;
  // Nothing, or the refusal ("unknownAgent" for an id that no agent has, or the save
  // error).
  std::function<boost::asio::awaitable<std::expected<void, ControlErrorBody>>(std::string id)>
      remove_custom_agent;

  // The Claude launch setting as its answer object, or none.
  std::function<std::optional<nlohmann::json>()> launch_json;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>>(Draft)>
      launch_custom_agent;
  // true when a setting was removed, false when none was set; or the error.
  std::function<boost::asio::awaitable<std::expected<bool, ControlErrorBody>>()> reset_launch;
  std::function<boost::asio::awaitable<void>(std::string agent_id)> retire_agent_sessions;
  // Tells watching phones about the agent list; starts its work and returns.
  std::function<void()> refresh_agent_entries;
};

// The table of this build: the Mac's identity and name, paired phones and pairing
// codes from their modules; the connected phones and the relay entries answer as
// a daemon whose phone link hasn't started until the serve task installs its own;
// the custom agents and the Claude launch settings from their stores; no chat
// busy and no session retired until the turn engine's entries are installed.
ControlServices default_control_services();

// The process-wide table (the default table until replaced).
ControlServices control_services();
void set_control_services(ControlServices services);

}  // namespace tovix::control

#include "control/services.h"

#include <mutex>

#include "agents/sign_in.h"
#include "custom/launch.h"
#include "custom/store.h"
#include "lib/pairing.h"
#include "state/devices.h"
#include "state/pairing_codes.h"
#include "state/registries.h"

namespace tovix::control {

namespace {

// A function-local static, so the mutex exists on first use whatever the order of static
// initialisation across files.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

// Built by default_control_services on the first call; both callers below reach it only while
// holding services_mutex.
ControlServices& services_slot() {
  static ControlServices s = default_control_services();
  return s;
}

}  // namespace

ControlServices default_control_services() {
  ControlServices s;
  // Empty until the state module has an identity; otherwise only its key text and name are kept.
  s.daemon_identity = []() -> std::optional<MacIdentityView> {
    auto identity = state::daemon_identity();
    if (!identity) return std::nullopt;
    return MacIdentityView{identity->mac, identity->name};
  };
  // Always wraps the cached name, so this entry never answers nullopt.
  s.mac_name = [] { return std::optional<std::string>(state::cached_mac_name()); };
  // No phone is connected before the phone link installs its own.
  s.connected_phone_keys = [] { return std::set<std::string>{}; };
  s.connected_phone_count = [] { return std::size_t{0}; };
  s.current_relay_text = [] { return std::optional<std::string>{}; };
  s.is_own_relay_in_use = [] { return false; };
  s.relay_fallback_state = [] { return std::optional<RelayFallbackView>{}; };
  s.relay_choice = [] { return std::optional<RelayChoice>{}; };
  s.custom_relay_url = [] { return std::optional<std::string>{}; };
  s.custom_relay_key = [] { return std::optional<std::string>{}; };
  s.relay_key_for = [](const std::optional<std::string>&) { return std::optional<std::string>{}; };
  s.any_chat_busy = [] { return false; };
  s.note_menu_panel_open = [] { agents::note_menu_panel_open(); };
  s.any_sign_in_check_running = [] { return agents::any_sign_in_check_running(); };
  // Each stored device becomes its JSON form, in load order.
  s.load_devices_or_empty = [] {
    std::vector<nlohmann::json> out;
    for (const auto& device : state::load_devices_or_empty()) out.push_back(device.to_json());
    return out;
  };
  // Passes the state module's error text through; on success only the removed phone's name is
  // kept.
  s.remove_device = [](const std::string& which) -> std::expected<std::string, std::string> {
    auto removed = state::remove_device(which);
    if (!removed) return std::unexpected(removed.error());
    return removed->name;
  };
  s.new_pairing_code = [] {
    auto c = state::new_pairing_code();
    return IssuedCode{c.code, c.expires_at};
  };
  s.pairing_code_pending = [](const std::string& code) {
    return state::pairing_code_pending(code);
  };
  s.cancel_pairing_code = [](const std::string& code) { state::cancel_pairing_code(code); };
  s.pairing_url = [](const PairingLinkFields& f) {
    return core::PairingInfo{f.mac, f.name, f.code, f.relay, f.key}.to_url();
  };
  s.custom_agents_json = [] { return custom::custom_agents_json(); };
  // Awaits the store, forwards a refusal unchanged, and otherwise turns the saved agent into its
  // answer object.
  s.add_custom_agent = [](Draft draft) -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    auto added = co_await custom::add_custom_agent(std::move(draft));
    if (!added) co_return std::unexpected(added.error());
    co_return custom::custom_agent_json(*added);
  };
  s.update_custom_agent = [](std::string id, Draft draft)
      -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    auto edited = co_await custom::update_custom_agent(std::move(id), std::move(draft));
    if (!edited) co_return std::unexpected(edited.error());
    co_return custom::custom_agent_json(*edited);
  };
  s.remove_custom_agent = [](std::string id) { return custom::remove_custom_agent(std::move(id)); };
  // No launch setting gives nullopt rather than a JSON null.
  s.launch_json = []() -> std::optional<nlohmann::json> {
    auto launch = custom::launch_store().current();
    if (!launch) return std::nullopt;
    return custom::launch_json(*launch);
  };
  s.launch_custom_agent = [](Draft draft) -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    auto set = co_await custom::launch_custom_agent(std::move(draft));
    if (!set) co_return std::unexpected(set.error());
    co_return custom::launch_json(*set);
  };
  s.reset_launch = [] { return custom::reset_launch(); };
  // Ignores the agent id and finishes at once; nothing is retired by default.
  s.retire_agent_sessions = [](std::string) -> boost::asio::awaitable<void> { co_return; };
  s.refresh_agent_entries = [] {};
  return s;
}

// Returned by value, so callers run entries without holding the lock, and a later set does not
// change a copy already taken.
ControlServices control_services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

// Replaces every entry at once; to change one entry, read the table, edit it and set it back.
void set_control_services(ControlServices services) {
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(services);
}

}  // namespace tovix::control

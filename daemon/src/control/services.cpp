#include "control/services.h"

#include <mutex>

#include "agents/sign_in.h"
#include "lib/pairing.h"
#include "state/devices.h"
#include "state/pairing_codes.h"
#include "state/registries.h"

namespace tovix::control {

namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

ControlServices& services_slot() {
  static ControlServices s = default_control_services();
  return s;
}

}  // namespace

ControlServices default_control_services() {
  ControlServices s;
  s.daemon_identity = []() -> std::optional<MacIdentityView> {
    auto identity = state::daemon_identity();
    if (!identity) return std::nullopt;
    return MacIdentityView{identity->mac, identity->name};
  };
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
  s.load_devices_or_empty = [] {
    std::vector<nlohmann::json> out;
    for (const auto& device : state::load_devices_or_empty()) out.push_back(device.to_json());
    return out;
  };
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
  s.custom_agents_json = [] { return std::vector<nlohmann::json>{}; };
  s.add_custom_agent =
      [](Draft) -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    co_return std::unexpected(ControlErrorBody{"check", "unsupported",
                                               "custom agents aren't available in this build yet"});
  };
  s.update_custom_agent = [](std::string, Draft)
      -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    co_return std::unexpected(ControlErrorBody{"input", "unknownAgent", std::nullopt});
  };
  s.remove_custom_agent =
      [](std::string) -> boost::asio::awaitable<std::expected<void, ControlErrorBody>> {
    co_return std::unexpected(ControlErrorBody{"input", "unknownAgent", std::nullopt});
  };
  s.launch_json = [] { return std::optional<nlohmann::json>{}; };
  s.launch_custom_agent =
      [](Draft) -> boost::asio::awaitable<std::expected<nlohmann::json, ControlErrorBody>> {
    co_return std::unexpected(ControlErrorBody{"check", "unsupported",
                                               "start commands aren't available in this build yet"});
  };
  s.reset_launch = []() -> boost::asio::awaitable<std::expected<bool, ControlErrorBody>> {
    co_return false;
  };
  s.retire_agent_sessions = [](std::string) -> boost::asio::awaitable<void> { co_return; };
  s.refresh_agent_entries = [] {};
  return s;
}

ControlServices control_services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

void set_control_services(ControlServices services) {
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(services);
}

}  // namespace tovix::control

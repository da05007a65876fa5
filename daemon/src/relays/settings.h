#pragma once
// Which relay servers the Mac's endpoint uses: chosen once at start from the
// environment, "relay.json", "relay-choice.json" and the time zone; the running
// daemon's relay records; and the getters that the control API and pairing read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/state.h"
#include "endpoint/endpoint.h"
#include "lib/keys.h"
#include "platform/io_error.h"
#include "relay/group.h"
#include "relay/url.h"

namespace tovix::relays {

using RelayAddress = endpoint::RelayUrl;
using RelayEntry = core::RelayEntry;
using RelayChoice = control::RelayChoice;

// The QUIC port of every entry the program builds.
inline constexpr std::uint16_t kRelayQuicPort = core::kRelayQuicPort;
// Longest accepted relay access key, in bytes.
inline constexpr std::size_t kMaxRelayKeyBytes = 200;

// The built-in relays: the endpoint's public preset ("k7"), and the product's own
// relay with its access key. Settings with defaults, so that tests can point them
// at a relay of their own.
struct RelayDefaults {
  std::vector<RelayEntry> k7_preset;
  std::string own_address;
  std::string own_key;  // 48 lowercase hex characters
};
RelayDefaults relay_defaults();
void set_relay_defaults(RelayDefaults defaults);
// The entries and addresses of the k7 preset.
std::vector<RelayEntry> k7_entries();
std::vector<RelayAddress> k7_addresses();

enum class FallbackReason { K7Unreachable, LastRun };
std::string_view fallback_reason_name(FallbackReason reason);

struct RelaySetup {
  std::vector<RelayAddress> own_relays;
  std::optional<std::string> custom_key;
  std::optional<RelayEntry> fallback_entry;
  std::optional<RelayEntry> own_entry;  // present exactly when a choice is in effect
  endpoint::RelayMap relay_map;
  std::optional<RelayAddress> last_run_relay;
  std::optional<RelayAddress> custom_address;
  std::optional<RelayChoice> choice;
};

struct RelaySettings {
  RelayEntry own_entry;
  std::optional<std::string> custom_key;
  std::optional<RelayAddress> custom_address;
  RelayChoice choice = RelayChoice::Automatic;
};

struct RelayFallback {
  std::int64_t since = 0;  // ms since the epoch
  FallbackReason reason = FallbackReason::LastRun;
};

struct FallbackPlan {
  RelayEntry entry;
  std::vector<RelayAddress> drop;
};

// ---- start-up ----

// The time zone name from TZ (or, when TZ is unset or blank, the target of
// /etc/localtime), cut after its first "zoneinfo/".
std::optional<std::string> relay_time_zone(const std::optional<std::string>& tz,
                                           const std::optional<std::string>& localtime_target);
// Whether TOVIX_REGION or the zone says mainland China.
bool in_mainland_china(const std::optional<std::string>& region,
                       const std::optional<std::string>& zone);

std::expected<RelaySetup, std::string> choose_relays();
// Whether the user named the relays: TOVIX_RELAYS isn't blank, or a relay was
// chosen with `tovix relay` ("relay-choice.json" exists). Without either the
// daemon has only the preset and own relays, which this machine may not reach.
bool relay_is_configured();
void remember_relay_setup(const endpoint::Endpoint& endpoint, const RelaySetup& setup);
std::optional<FallbackPlan> fallback_plan(const RelaySetup& setup);

// ---- checks and building blocks ----

std::expected<RelayAddress, std::string> check_relay_address(std::string_view text);
std::expected<std::optional<std::string>, std::string> check_relay_key(
    const std::optional<std::string>& text);
RelayEntry relay_entry_for(const RelayAddress& address, const std::optional<std::string>& key);
endpoint::RelayMap single_relay_map(const RelayEntry& entry);
bool same_relay_server(const RelayAddress& a, const RelayAddress& b);
RelayEntry register_relay_key(const RelayAddress& address, const std::optional<std::string>& key);
bool relay_key_changed(const RelayAddress& address, const std::optional<std::string>& key);
std::vector<RelayEntry> relays_for_settings(const RelaySettings& settings, bool had_fallback,
                                            bool k7_dropped);
std::string custom_relay_label(const RelayAddress& address, bool has_key);
std::expected<void, platform::IoError> save_relay_choice(RelayChoice choice,
                                                        const std::optional<RelayAddress>& custom,
                                                        const std::optional<std::string>& key);
void save_relay_state(bool use_ours);
std::optional<RelayAddress> connected_home_relay(const endpoint::Endpoint& endpoint);

// ---- process-wide records ----

// The endpoint published by remember_relay_setup (none before).
std::optional<endpoint::Endpoint> published_endpoint();
std::optional<RelaySettings> relay_settings();
void set_relay_settings(RelaySettings settings);
void set_relay_fallback(std::optional<RelayFallback> fallback);

// ---- getters ----

std::optional<RelayChoice> relay_choice();
std::optional<std::string> custom_relay_url();
std::optional<std::string> custom_relay_key();
std::optional<RelayFallback> relay_fallback_state();
std::optional<std::string> current_relay_text();
bool is_own_relay_in_use();
std::optional<std::string> relay_key_for(const std::optional<std::string>& address);

// Forgets every process-wide relay record (the published endpoint included), so
// that one test program can start several daemons' worth of relay state.
void reset_relay_records();

}  // namespace tovix::relays

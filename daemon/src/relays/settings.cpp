/*
 * Decides at start-up which relay servers the endpoint uses, and keeps the process-wide relay
 * records that the getters read later. choose_relays combines relay.json, relay-choice.json, the
 * TOVIX_* variables and the time zone into a RelaySetup. remember_relay_setup then publishes the
 * endpoint and own relays once and stores the settings and fallback records. All records live in
 * one static Records with a mutex per group. Each getter returns a copy taken under its lock, and
 * no function here holds two of these locks at once.
 */
#include "relays/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "endpoint/builder.h"
#include "json/value.h"
#include "log/log.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::relays {

namespace {

constexpr std::string_view kChoiceFile = "relay-choice.json";
constexpr std::string_view kStateFile = "relay.json";

// The own relay's access key: a setting (TOVIX_OWN_RELAY_KEY, 48 lowercase hex
// characters) whose default is the relay service's published key.
std::string own_relay_key_setting() {
  // Used whenever TOVIX_OWN_RELAY_KEY is unset, has another length, or holds anything but 0-9 and
  // a-f; uppercase hex is rejected.
  constexpr std::string_view kDefault = "7d3f0a91c4e25b68f1a09c3d7e4b2f5a6c81d0e9b7a3f245";
  const char* v = std::getenv("TOVIX_OWN_RELAY_KEY");
  std::string_view text = v ? std::string_view(v) : std::string_view();
  bool ok = text.size() == kDefault.size() &&
            text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return std::string(ok ? text : kDefault);
}

// Built on the first records() call, so the own-key variable is read once per process and later
// changes to it are ignored.
struct Records {
  std::mutex defaults_mutex;
  // k7 is the endpoint's preset; the own relay is the product's relay service.
  RelayDefaults defaults{
      endpoint::preset_relays(),
      "https://relay.tovix.app/",
      own_relay_key_setting(),
  };

  // Published once by remember_relay_setup.
  std::mutex published_mutex;
  // Together with own_relays, set only by the first remember_relay_setup after start or reset.
  std::optional<endpoint::Endpoint> endpoint;
  std::optional<std::vector<RelayAddress>> own_relays;

  std::mutex settings_mutex;
  std::optional<RelaySettings> settings;

  std::mutex fallback_mutex;
  std::optional<RelayFallback> fallback;

  std::mutex keys_mutex;
  // A stored nullopt means the address was registered without a key, which differs from an address
  // missing from the map.
  std::map<RelayAddress, std::optional<std::string>> keys_in_use;
};

Records& records() {
  // A function-local static is initialised once, even when several threads call this first.
  static Records r;
  return r;
}

// An environment variable, or none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  // Text that isn't valid UTF-8 is treated exactly like an unset variable.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool blank(const std::optional<std::string>& v) { return !v || util::is_blank(*v); }

// A home-folder JSON file as an object; anything unreadable counts as empty.
json::Value read_object(std::string_view name) {
  // A read error, a missing or empty file, unparsable text and a non-object value all give an
  // empty object, so callers only test for keys.
  auto text = state::read_state_file(state::home_dir() / name);
  if (!text || !*text) return json::Value::object();
  auto value = json::Value::parse(**text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return json::Value::object();
  return value;
}

std::optional<std::string> localtime_target() {
  std::error_code ec;
  // When /etc/localtime is missing or isn't a symlink, ec is set and the result is none.
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (ec) return std::nullopt;
  return util::to_valid_utf8(target.string());
}

std::string cut_after_zoneinfo(std::string text) {
  auto at = text.find("zoneinfo/");
  if (at == std::string::npos) return text;
  // 9 is the length of "zoneinfo/", so ".../zoneinfo/Europe/Paris" becomes "Europe/Paris"; text
  // without it comes back whole.
  return text.substr(at + 9);
}

bool map_holds(const endpoint::RelayMap& map, const RelayAddress& address) {
  // find gives a null pointer when the address has no entry.
  return map.find(address) != nullptr;
}

// Adds the entries of a TOVIX_RELAYS-style list to `setup`. `from_env`: the list
// is TOVIX_RELAYS itself, not the "k7" used in its absence.
std::expected<void, std::string> add_relay_list(std::string_view list, RelaySetup& setup,
                                                const RelayDefaults& defaults, bool from_env) {
  bool named_k7 = false;
  std::size_t start = 0;
  // Splits on commas. After a final comma, start equals size, which lets one last empty item
  // through; it is then skipped. The loop ends through the break below.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto end = comma == std::string_view::npos ? list.size() : comma;
    auto item = util::trim(list.substr(start, end - start));
    start = end + 1;
    if (!item.empty()) {
      if (item == "k7") {
        named_k7 = true;
        // Preset entries are not added to own_relays; only addresses given by hand are.
        for (const auto& e : defaults.k7_preset) (void)setup.relay_map.insert(e);
      } else {
        auto address = RelayAddress::parse(item);
        if (!address) {
          return std::unexpected(
              fmt::format("bad relay in TOVIX_RELAYS: {} ({})", item, address.error()));
        }
        (void)setup.relay_map.insert(RelayEntry{address->text(), defaults.own_key, kRelayQuicPort});
        setup.own_relays.push_back(*address);
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // The first error covers the default "k7" list with no presets. choose_relays only reaches that
  // case when TOVIX_FALLBACK_RELAY is set but blank, hence its wording. The last error covers an
  // env list of blank items only, such as " , ".
  if (setup.relay_map.empty()) {
    // An empty preset set is a setting of this build, not a fault of the list.
    if (named_k7 && !from_env) {
      return std::unexpected(std::string(
          "no relay to use: TOVIX_FALLBACK_RELAY is blank and no preset relays are configured "
          "(TOVIX_PRESET_RELAYS)"));
    }
    if (named_k7) {
      return std::unexpected(std::string(
          "TOVIX_RELAYS names k7's preset relays, but no preset relays are configured "
          "(TOVIX_PRESET_RELAYS)"));
    }
    return std::unexpected(std::string("TOVIX_RELAYS names no relay"));
  }
  return {};
}


}  // namespace

// ---- defaults ----

RelayDefaults relay_defaults() {
  auto& r = records();
  std::lock_guard lock(r.defaults_mutex);
  // A copy is returned, so callers may keep it after the lock is released.
  return r.defaults;
}

void set_relay_defaults(RelayDefaults defaults) {
  auto& r = records();
  std::lock_guard lock(r.defaults_mutex);
  r.defaults = std::move(defaults);
}

std::vector<RelayEntry> k7_entries() {
  endpoint::RelayMap map;
  // The preset goes through a fresh RelayMap, so the result follows the map's handling of the
  // entries, not the raw vector.
  for (const auto& e : relay_defaults().k7_preset) (void)map.insert(e);
  return map.entries();
}

std::vector<RelayAddress> k7_addresses() {
  endpoint::RelayMap map;
  for (const auto& e : relay_defaults().k7_preset) (void)map.insert(e);
  return map.addresses();
}

std::string_view fallback_reason_name(FallbackReason reason) {
  // Any reason other than K7Unreachable is named "lastRun".
  return reason == FallbackReason::K7Unreachable ? "k7Unreachable" : "lastRun";
}

// ---- start-up ----

std::optional<std::string> relay_time_zone(const std::optional<std::string>& tz,
                                           const std::optional<std::string>& localtime) {
  // A non-blank TZ wins and the localtime argument is ignored. Leading colons are dropped, so
  // ":/usr/share/zoneinfo/Asia/Shanghai" gives "Asia/Shanghai". A TZ without "zoneinfo/" is kept
  // as trimmed.
  if (!blank(tz)) {
    std::string_view zone = util::trim(*tz);
    while (!zone.empty() && zone.front() == ':') zone.remove_prefix(1);
    return cut_after_zoneinfo(std::string(zone));
  }
  // A localtime target without "zoneinfo/" yields no zone at all.
  if (!localtime || localtime->find("zoneinfo/") == std::string::npos) return std::nullopt;
  return cut_after_zoneinfo(*localtime);
}

bool in_mainland_china(const std::optional<std::string>& region,
                       const std::optional<std::string>& zone) {
  if (region) {
    auto r = util::trim(*region);
    // A region of "cn" in any letter case, after trimming, decides alone; the zone is then not
    // looked at.
    if (r.size() == 2 && (r[0] == 'c' || r[0] == 'C') && (r[1] == 'n' || r[1] == 'N')) return true;
  }
  if (!zone) return false;
  static constexpr std::string_view kZones[] = {"PRC",           "Asia/Shanghai",  "Asia/Urumqi",
                                                "Asia/Harbin",   "Asia/Kashgar",   "Asia/Chongqing",
                                                "Asia/Chungking"};
  // Zone names must match exactly, letter case included.
  return std::find(std::begin(kZones), std::end(kZones), *zone) != std::end(kZones);
}

bool relay_is_configured() {
  if (!blank(env_text("TOVIX_RELAYS"))) return true;
  std::error_code ec;
  // exists with an error_code reports false on error, so an unreadable home folder counts as not
  // configured.
  return std::filesystem::exists(state::home_dir() / std::string(kChoiceFile), ec);
}

std::expected<RelaySetup, std::string> choose_relays() {
  const RelayDefaults defaults = relay_defaults();
  auto state_file = read_object(kStateFile);
  // Only a boolean true counts; a missing key or any other value means the own relay was not in
  // use last run.
  bool use_ours = state_file.contains("useOurs") && state_file["useOurs"].is_boolean() &&
                  state_file["useOurs"].get<bool>();

  auto relays_env = env_text("TOVIX_RELAYS");
  auto fallback_env = env_text("TOVIX_FALLBACK_RELAY");
  auto region_env = env_text("TOVIX_REGION");
  auto tz_env = env_text("TZ");

  std::optional<std::string> zone =
      relay_time_zone(tz_env, blank(tz_env) ? localtime_target() : std::nullopt);
  bool china = in_mainland_china(region_env, zone);

  RelaySetup setup;
  auto choice_file = read_object(kChoiceFile);
  // The custom address is kept only if it passes check_relay_address. The key is read only then,
  // and an invalid key is dropped while the address stays; a blank key leaves custom_key empty.
  if (auto it = choice_file.find("custom"); it != choice_file.end() && it->is_string()) {
    if (auto address = check_relay_address(it->get<std::string>())) {
      setup.custom_address = *address;
      if (auto k = choice_file.find("key"); k != choice_file.end() && k->is_string()) {
        if (auto key = check_relay_key(k->get<std::string>())) setup.custom_key = *key;
      }
    }
  }
  // Mainland China defaults to the own relay, elsewhere to automatic. region_default stays true
  // only when no known "choice" word is present; unknown words keep both defaults.
  RelayChoice choice = china ? RelayChoice::Ours : RelayChoice::Automatic;
  bool region_default = true;
  if (auto it = choice_file.find("choice"); it != choice_file.end() && it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    if (word == "ours") {
      choice = RelayChoice::Ours, region_default = false;
    } else if (word == "custom") {
      // "custom" without a valid saved address falls back to automatic but still counts as the
      // user's choice, so no region log line follows.
      choice = setup.custom_address ? RelayChoice::Custom : RelayChoice::Automatic;
      region_default = false;
    } else if (word == "automatic") {
      choice = RelayChoice::Automatic, region_default = false;
    }
  }

  std::optional<RelayAddress> own;
  // Three cases: unset uses the built-in own address, set but blank means no own relay, and
  // anything else must parse or start-up fails.
  if (!fallback_env) {
    own = *RelayAddress::parse(defaults.own_address);
  } else if (!util::is_blank(*fallback_env)) {
    auto value = util::trim(*fallback_env);
    auto parsed = RelayAddress::parse(value);
    if (!parsed) {
      return std::unexpected(
          fmt::format("bad TOVIX_FALLBACK_RELAY: {} ({})", value, parsed.error()));
    }
    own = *parsed;
  }
  std::optional<RelayEntry> own_entry;
  if (own) own_entry = RelayEntry{own->text(), defaults.own_key, kRelayQuicPort};

  bool list_based = true;
  std::string list = "k7";
  bool list_from_env = false;
  // The saved menu choice applies only when TOVIX_RELAYS is blank and an own relay exists. A
  // non-blank TOVIX_RELAYS overrides relay-choice.json, and with no own relay the default "k7"
  // list runs without a recorded choice.
  if (blank(relays_env) && own) {
    setup.choice = choice;
    setup.own_entry = own_entry;
    if (region_default && choice == RelayChoice::Ours) {
      log::out_line("No relay chosen yet, and this Mac looks like it is in mainland China: Tovix's relay");
    }
    if (choice == RelayChoice::Ours) {
      setup.relay_map = single_relay_map(*own_entry);
      setup.own_relays = {*own};
      list_based = false;
    } else if (choice == RelayChoice::Custom) {
      // For a custom choice the map holds only the custom relay, yet the own relay still goes into
      // own_relays.
      setup.relay_map = single_relay_map(relay_entry_for(*setup.custom_address, setup.custom_key));
      setup.own_relays = {*own};
      list_based = false;
    } else if (defaults.k7_preset.empty()) {
      // An endpoint without preset relays leaves the own relay as the only one.
      setup.relay_map = single_relay_map(*own_entry);
      setup.own_relays = {*own};
      list_based = false;
    }
  } else if (!blank(relays_env)) {
    list = std::string(util::trim(*relays_env));
    list_from_env = true;
  }

  // An automatic choice with a non-empty preset stays list-based too, using "k7".
  if (list_based) {
    auto added = add_relay_list(list, setup, defaults, list_from_env);
    if (!added) return std::unexpected(added.error());
    // When the list doesn't already hold the own relay, it joins own_relays once. If last run used
    // it (useOurs), it enters the map and marks last_run_relay; otherwise it is kept aside as
    // fallback_entry for fallback_plan.
    if (own && !map_holds(setup.relay_map, *own)) {
      if (std::find(setup.own_relays.begin(), setup.own_relays.end(), *own) ==
          setup.own_relays.end()) {
        setup.own_relays.push_back(*own);
      }
      if (use_ours) {
        (void)setup.relay_map.insert(*own_entry);
        setup.last_run_relay = *own;
      } else {
        setup.fallback_entry = *own_entry;
      }
    }
  }
  return setup;
}

void remember_relay_setup(const endpoint::Endpoint& endpoint, const RelaySetup& setup) {
  auto& r = records();
  {
    std::lock_guard lock(r.published_mutex);
    // The first call wins: later calls leave the published endpoint and own relays as they are.
    if (!r.endpoint) r.endpoint = endpoint;
    if (!r.own_relays) r.own_relays = setup.own_relays;
  }
  // Without last_run_relay, the fallback record is left untouched rather than cleared.
  if (setup.last_run_relay) set_relay_fallback(RelayFallback{core::now_ms(), FallbackReason::LastRun});
  // The settings are replaced on every call that carries a choice.
  if (setup.choice && setup.own_entry) {
    set_relay_settings(
        RelaySettings{*setup.own_entry, setup.custom_key, setup.custom_address, *setup.choice});
    if (*setup.choice == RelayChoice::Ours) {
      log::out_line(fmt::format("Relay chosen in the menu bar app: Tovix's relay only ({})",
                           setup.own_entry->url));
    } else if (*setup.choice == RelayChoice::Custom && setup.custom_address) {
      (void)register_relay_key(*setup.custom_address, setup.custom_key);
      log::out_line(custom_relay_label(*setup.custom_address, setup.custom_key.has_value()));
    }
  }
}

std::optional<FallbackPlan> fallback_plan(const RelaySetup& setup) {
  std::optional<RelayEntry> entry = setup.fallback_entry;
  // A relay used on the last run gets the own key, as choose_relays gave it.
  if (!entry && setup.last_run_relay) {
    entry = RelayEntry{setup.last_run_relay->text(), relay_defaults().own_key, kRelayQuicPort};
  }
  if (!entry) return std::nullopt;
  FallbackPlan plan{*entry, {}};
  for (const auto& address : setup.relay_map.addresses()) {
    // Every other mapped relay is to be dropped; a map of A, B and the own relay with the own
    // entry gives drop = {A, B}.
    if (address.text() != entry->url) plan.drop.push_back(address);
  }
  return plan;
}

// ---- checks and building blocks ----

std::expected<RelayAddress, std::string> check_relay_address(std::string_view text) {
  // Only the scheme, host, user, query and fragment are checked; a port or path passes as written.
  auto parsed = RelayAddress::parse(util::trim(text));
  if (!parsed) return std::unexpected(std::string("not an address"));
  if (parsed->scheme() != "https") {
    return std::unexpected(std::string("a relay's address starts with https://"));
  }
  if (!parsed->has_host() || parsed->host().empty()) {
    return std::unexpected(std::string("no host in the address"));
  }
  if (parsed->has_user() || parsed->has_query() || parsed->has_fragment()) {
    return std::unexpected(std::string("a relay's address has no user, query or fragment"));
  }
  return *parsed;
}

std::expected<std::optional<std::string>, std::string> check_relay_key(
    const std::optional<std::string>& text) {
  // Absent or blank text is a success meaning "no key", not an error.
  if (!text) return std::optional<std::string>{};
  auto key = util::trim(*text);
  if (key.empty()) return std::optional<std::string>{};
  // The length is taken after trimming, and every byte must be printable ASCII other than space,
  // so inner spaces, tabs and non-ASCII bytes all fail.
  bool ok = key.size() <= kMaxRelayKeyBytes &&
            std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  if (!ok) {
    return std::unexpected(fmt::format(
        "a relay's key is at most {} letters, digits or symbols, without spaces", kMaxRelayKeyBytes));
  }
  return std::optional<std::string>(std::string(key));
}

RelayEntry relay_entry_for(const RelayAddress& address, const std::optional<std::string>& key) {
  // Without a key the entry gets the standard QUIC port and no key.
  if (key) return core::keyed_relay(address.text(), *key);
  return RelayEntry{address.text(), std::nullopt, kRelayQuicPort};
}

endpoint::RelayMap single_relay_map(const RelayEntry& entry) {
  endpoint::RelayMap map;
  (void)map.insert(entry);
  return map;
}

bool same_relay_server(const RelayAddress& a, const RelayAddress& b) {
  // Hosts compare without letter case and trailing dots, and ports by their effective value;
  // scheme and path play no part.
  auto host = [](const RelayAddress& x) {
    std::string h = x.host();
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
  };
  return host(a) == host(b) && a.effective_port() == b.effective_port();
}

RelayEntry register_relay_key(const RelayAddress& address, const std::optional<std::string>& key) {
  auto& r = records();
  {
    std::lock_guard lock(r.keys_mutex);
    // Overwrites any earlier record for the address, and a nullopt key is recorded too.
    r.keys_in_use[address] = key;
  }
  return relay_entry_for(address, key);
}

bool relay_key_changed(const RelayAddress& address, const std::optional<std::string>& key) {
  auto& r = records();
  std::lock_guard lock(r.keys_mutex);
  auto it = r.keys_in_use.find(address);
  // An address never registered counts as unchanged; a key added or removed counts as a change.
  return it != r.keys_in_use.end() && it->second != key;
}

std::vector<RelayEntry> relays_for_settings(const RelaySettings& settings, bool had_fallback,
                                            bool k7_dropped) {
  // Cases are tried in order. Choosing the own relay, or a fallback while the preset was dropped,
  // gives the own relay alone, even over a custom choice. Example: automatic with had_fallback
  // true and k7_dropped false gives the preset plus the own relay.
  if (settings.choice == RelayChoice::Ours) return {settings.own_entry};
  if (had_fallback && k7_dropped) return {settings.own_entry};
  if (settings.choice == RelayChoice::Custom && settings.custom_address) {
    return {relay_entry_for(*settings.custom_address, settings.custom_key)};
  }
  auto out = k7_entries();
  if (had_fallback) out.push_back(settings.own_entry);
  return out;
}

std::string custom_relay_label(const RelayAddress& address, bool has_key) {
  return fmt::format("Relay chosen in the menu bar app: a custom relay only ({}){}", address.text(),
                     has_key ? ", with a key" : "");
}

std::expected<void, platform::IoError> save_relay_choice(RelayChoice choice,
                                                        const std::optional<RelayAddress>& custom,
                                                        const std::optional<std::string>& key) {
  json::Value out = json::Value::object();
  out["choice"] = control::relay_choice_name(choice);
  // A key is saved only together with a custom address.
  if (custom) {
    out["custom"] = custom->text();
    if (key) out["key"] = *key;
  }
  return state::write_home_file(kChoiceFile, json::write_pretty(out));
}

void save_relay_state(bool use_ours) {
  // choose_relays reads "useOurs" from this file on the next start; write errors are ignored.
  if (use_ours) {
    json::Value out = json::Value::object();
    out["since"] = core::now_ms();
    out["useOurs"] = true;
    (void)state::write_home_file(kStateFile, json::write_pretty(out));
  } else {
    std::error_code ignored;
    // false removes the file, and a missing file or failed removal is ignored.
    std::filesystem::remove(state::home_dir() / kStateFile, ignored);
  }
}

std::optional<RelayAddress> connected_home_relay(const endpoint::Endpoint& endpoint) {
  if (!endpoint) return std::nullopt;
  for (const auto& status : endpoint.home_relay_status()) {
    // The first connected home relay in the status order is returned.
    if (status.state == endpoint::RelayState::connected) return status.url;
  }
  return std::nullopt;
}

// ---- records ----

std::optional<endpoint::Endpoint> published_endpoint() {
  auto& r = records();
  std::lock_guard lock(r.published_mutex);
  return r.endpoint;
}

namespace {
std::optional<std::vector<RelayAddress>> published_own_relays() {
  auto& r = records();
  std::lock_guard lock(r.published_mutex);
  return r.own_relays;
}
}  // namespace

std::optional<RelaySettings> relay_settings() {
  auto& r = records();
  std::lock_guard lock(r.settings_mutex);
  return r.settings;
}

void set_relay_settings(RelaySettings settings) {
  auto& r = records();
  std::lock_guard lock(r.settings_mutex);
  r.settings = std::move(settings);
}

void set_relay_fallback(std::optional<RelayFallback> fallback) {
  auto& r = records();
  std::lock_guard lock(r.fallback_mutex);
  r.fallback = fallback;
}

// ---- getters ----

std::optional<RelayChoice> relay_choice() {
  auto s = relay_settings();
  if (!s) return std::nullopt;
  return s->choice;
}

std::optional<std::string> custom_relay_url() {
  auto s = relay_settings();
  // Without a custom address, both the URL and the key read as none, even when a key is stored.
  if (!s || !s->custom_address) return std::nullopt;
  return s->custom_address->text();
}

std::optional<std::string> custom_relay_key() {
  auto s = relay_settings();
  if (!s || !s->custom_address) return std::nullopt;
  return s->custom_key;
}

std::optional<RelayFallback> relay_fallback_state() {
  auto& r = records();
  std::lock_guard lock(r.fallback_mutex);
  return r.fallback;
}

std::optional<std::string> current_relay_text() {
  auto endpoint = published_endpoint();
  if (!endpoint) return std::nullopt;
  // A connected home relay is preferred; otherwise the endpoint's own relay URL is reported.
  if (auto home = connected_home_relay(*endpoint)) return home->text();
  return endpoint->addr().relay_url;
}

bool is_own_relay_in_use() {
  auto endpoint = published_endpoint();
  auto own = published_own_relays();
  // False before publication and whenever no home relay is connected.
  if (!endpoint || !own) return false;
  auto home = connected_home_relay(*endpoint);
  if (!home) return false;
  return std::find(own->begin(), own->end(), *home) != own->end();
}

std::optional<std::string> relay_key_for(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto address = RelayAddress::parse(*text);
  if (!address) return std::nullopt;
  auto settings = relay_settings();
  // Precedence: a published own relay, then the settings' own entry URL, both with the own key;
  // then the custom relay when it is the chosen one. Text that is absent or unparsable, or any
  // other relay, gives none.
  if (auto own = published_own_relays();
      own && std::find(own->begin(), own->end(), *address) != own->end()) {
    return relay_defaults().own_key;
  }
  if (settings && address->text() == settings->own_entry.url) return relay_defaults().own_key;
  if (settings && settings->choice == RelayChoice::Custom && settings->custom_address &&
      *settings->custom_address == *address) {
    return settings->custom_key;
  }
  return std::nullopt;
}

// The relay defaults and the down-since record of health.cpp are not reset here.
void reset_relay_records() {
  auto& r = records();
  {
    std::lock_guard lock(r.published_mutex);
    r.endpoint.reset();
    r.own_relays.reset();
  }
  {
    std::lock_guard lock(r.settings_mutex);
    r.settings.reset();
  }
  // Each group's lock is taken and released in turn, never two at once.
  set_relay_fallback(std::nullopt);
  std::lock_guard lock(r.keys_mutex);
  r.keys_in_use.clear();
}

}  // namespace tovix::relays

// Choosing the relays at start, the relay checks, the two relay files and the
// getters that pairing reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relays/health.h"
#include "relays/settings.h"
#include "relays/switching.h"
#include "support/files.h"

namespace tovix::relays {
namespace {

using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

// Parsed addresses print with a trailing slash, so the own relay is written that way here for
// comparing.
const std::string kOwn = "https://own.test/";
const std::string kOwnKey(48, 'a');

// The two preset relays are given b first, while the expected maps below list a first, so the
// map's order does not follow this list.
RelayDefaults test_defaults() {
  return RelayDefaults{{RelayEntry{"https://k7b.test/", std::nullopt, kRelayQuicPort},
                        RelayEntry{"https://k7a.test/", std::nullopt, kRelayQuicPort}},
                       kOwn,
                       kOwnKey};
}

class RelaySettingsTest : public ::testing::Test {
 protected:
  // Every test starts from these defaults with recorded relays and switch state reset. TOVIX_HOME
  // points at a temporary directory where relay.json and relay-choice.json are written.
  RelaySettingsTest() {
    set_relay_defaults(test_defaults());
    reset_relay_records();
    reset_relay_switch_state();
  }
  ~RelaySettingsTest() override { reset_relay_records(); }

  TempDir home_{"tovix-relays"};
  EnvGuard home_env_{"TOVIX_HOME", home_.path().string()};
};

std::vector<std::string> texts(const std::vector<RelayAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.text());
  return out;
}

// One row of the choose_relays table: the environment, the two files' contents, and either an
// error prefix or the expected parts of the setup.
struct ChooseCase {
  const char* name;
  std::optional<std::string> relays, fallback, region, tz;
  std::optional<std::string> state_file, choice_file;
  // Expected: an error text prefix, or the setup's parts.
  std::optional<std::string> error;
  // The relay map's addresses in order, then the relays counted as the program's own.
  std::vector<std::string> map;
  std::vector<std::string> own_relays;
  // The fallback entry's URL and the last run's relay text, each absent when the setup has none.
  std::optional<std::string> fallback_entry, last_run;
  std::optional<std::string> choice;  // "automatic" / "ours" / "custom"
};

TEST_F(RelaySettingsTest, ChooseRelaysFromEnvironmentFilesAndZone) {
  const std::vector<std::string> k7 = {"https://k7a.test/", "https://k7b.test/"};
  const std::string custom = R"({"choice": "custom", "custom": "https://mine.test:8443", "key": " k-1 "})";
  // A blank TOVIX_RELAYS acts as unset and then gives choice automatic, while a named list gives
  // no choice. Naming the own relay leaves no fallback, and a blank TOVIX_FALLBACK_RELAY removes
  // the own relay. With the China zones and region here, choice automatic in the file restores the
  // presets, and a custom http relay also ends as automatic. useOurs counts only as JSON true, and
  // an unreadable file is ignored.
  std::vector<ChooseCase> cases = {
      {"k7 named", "k7", {}, {}, "Europe/Berlin", {}, {}, {}, k7, {kOwn}, kOwn, {}, {}},
      {"blank list counts as unset", "  ", {}, {}, "Europe/Berlin", {}, {}, {}, k7, {kOwn}, kOwn, {},
       "automatic"},
      {"commas only", " , ,", {}, {}, {}, {}, {}, "TOVIX_RELAYS names no relay", {}, {}, {}, {}, {}},
      {"bad item", "https://a.test, ::", {}, {}, {}, {}, {}, "bad relay in TOVIX_RELAYS: :: (", {}, {}, {}, {}, {}},
      {"list naming the own relay", "https://own.test", {}, {}, {}, {}, {}, {}, {kOwn}, {kOwn}, {}, {}, {}},
      {"own list plus k7", "https://a.test,k7", {}, {}, {}, {}, {}, {},
       {"https://a.test/", "https://k7a.test/", "https://k7b.test/"}, {"https://a.test/", kOwn}, kOwn, {}, {}},
      {"blank fallback: no own relay", {}, " ", {}, "Asia/Shanghai", {}, {}, {}, k7, {}, {}, {}, {}},
      {"bad fallback", {}, "::", {}, {}, {}, {}, "bad TOVIX_FALLBACK_RELAY: :: (", {}, {}, {}, {}, {}},
      {"zone behind a colon", {}, {}, {}, ":Asia/Shanghai", {}, {}, {}, {kOwn}, {kOwn}, {}, {}, "ours"},
      {"zone path", {}, {}, {}, "/usr/share/zoneinfo/Asia/Urumqi", {}, {}, {}, {kOwn}, {kOwn}, {}, {}, "ours"},
      {"region CN anywhere", {}, {}, "CN", "Europe/Berlin", {}, {}, {}, {kOwn}, {kOwn}, {}, {}, "ours"},
      {"other region, China zone", {}, {}, "us", "PRC", {}, {}, {}, {kOwn}, {kOwn}, {}, {}, "ours"},
      {"China, automatic chosen", {}, {}, {}, "PRC", {}, R"({"choice":"automatic"})", {}, k7, {kOwn}, kOwn, {},
       "automatic"},
      {"China, custom over http", {}, {}, {}, "PRC", {}, R"({"choice":"custom","custom":"http://x.test"})", {},
       k7, {kOwn}, kOwn, {}, "automatic"},
      {"custom", {}, {}, {}, "Europe/Berlin", {}, custom, {}, {"https://mine.test:8443/"}, {kOwn}, {}, {},
       "custom"},
      {"last run on ours", {}, {}, {}, "Europe/Berlin", R"({"useOurs": true, "since": 1})", {}, {},
       {"https://k7a.test/", "https://k7b.test/", kOwn}, {kOwn}, {}, kOwn, "automatic"},
      {"useOurs as a string", {}, {}, {}, "Europe/Berlin", R"({"useOurs": "true"})", {}, {}, k7, {kOwn}, kOwn,
       {}, "automatic"},
      {"state file not JSON", {}, {}, {}, "Europe/Berlin", "useOurs", "{", {}, k7, {kOwn}, kOwn, {},
       "automatic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so each row starts without them; each EnvGuard below sets or
    // clears its variable for this iteration only.
    std::filesystem::remove(home_.path() / "relay.json");
    std::filesystem::remove(home_.path() / "relay-choice.json");
    if (c.state_file) write_file(home_.path() / "relay.json", *c.state_file);
    if (c.choice_file) write_file(home_.path() / "relay-choice.json", *c.choice_file);
    EnvGuard relays("TOVIX_RELAYS", c.relays);
    EnvGuard fallback("TOVIX_FALLBACK_RELAY", c.fallback);
    EnvGuard region("TOVIX_REGION", c.region);
    // TZ defaults to UTC, so the machine's own zone can't change a row's outcome.
    EnvGuard tz("TZ", c.tz.value_or("UTC"));

    auto setup = choose_relays();
    if (c.error) {
      ASSERT_FALSE(setup.has_value());
      EXPECT_TRUE(setup.error().starts_with(*c.error)) << setup.error();
      continue;
    }
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(texts(setup->relay_map.addresses()), c.map);
    EXPECT_EQ(texts(setup->own_relays), c.own_relays);
    EXPECT_EQ(setup->fallback_entry ? std::optional(setup->fallback_entry->url) : std::nullopt,
              c.fallback_entry);
    EXPECT_EQ(setup->last_run_relay ? std::optional(setup->last_run_relay->text()) : std::nullopt,
              c.last_run);
    EXPECT_EQ(setup->choice ? std::optional(std::string(control::relay_choice_name(*setup->choice)))
                            : std::nullopt,
              c.choice);
    // own_entry is present exactly when the setup made a choice.
    EXPECT_EQ(setup->own_entry.has_value(), c.choice.has_value());
    // Every relay that the program names carries the own key and the QUIC port.
    for (const auto& entry : setup->relay_map.entries()) {
      // Preset relays are skipped. Every other entry must carry the QUIC port and, unless the
      // custom relay was chosen, the own key.
      if (entry.url.starts_with("https://k7")) continue;
      EXPECT_EQ(entry.quic_port, kRelayQuicPort);
      if (c.choice != "custom") {
        EXPECT_EQ(entry.access_key, kOwnKey) << entry.url;
      }
    }
  }
}

// Without presets, the automatic choice holds only the own relay and has no fallback. Naming k7,
// or blanking the fallback as well, leaves nothing to use and gives the errors shown.
TEST_F(RelaySettingsTest, WithoutPresetRelaysTheAutomaticChoiceStartsOnTheOwnRelay) {
  auto defaults = test_defaults();
  defaults.k7_preset.clear();
  set_relay_defaults(defaults);
  EnvGuard fallback("TOVIX_FALLBACK_RELAY", std::nullopt);
  EnvGuard tz("TZ", "UTC");
  {
    EnvGuard relays("TOVIX_RELAYS", std::nullopt);
    auto setup = choose_relays();
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->choice, RelayChoice::Automatic);
    EXPECT_EQ(texts(setup->relay_map.addresses()), std::vector<std::string>{kOwn});
    EXPECT_FALSE(setup->fallback_entry.has_value());
  }
  {
    EnvGuard relays("TOVIX_RELAYS", "k7");
    EXPECT_EQ(choose_relays().error(),
              "TOVIX_RELAYS names k7's preset relays, but no preset relays are configured "
              "(TOVIX_PRESET_RELAYS)");
  }
  EnvGuard relays("TOVIX_RELAYS", std::nullopt);
  EnvGuard no_own("TOVIX_FALLBACK_RELAY", "");
  EXPECT_EQ(choose_relays().error(),
            "no relay to use: TOVIX_FALLBACK_RELAY is blank and no preset relays are configured "
            "(TOVIX_PRESET_RELAYS)");
}

// The custom address is kept even though the choice is ours. A key with a space fails
// check_relay_key and is dropped without failing the setup.
TEST_F(RelaySettingsTest, CustomRelayFromTheChoiceFile) {
  write_file(home_.path() / "relay-choice.json",
             R"({"choice": "ours", "custom": "https://mine.test", "key": "has space"})");
  EnvGuard relays("TOVIX_RELAYS", std::nullopt);
  EnvGuard fallback("TOVIX_FALLBACK_RELAY", std::nullopt);
  EnvGuard tz("TZ", "UTC");
  auto setup = choose_relays();
  ASSERT_TRUE(setup.has_value());
  ASSERT_TRUE(setup->custom_address.has_value());
  EXPECT_EQ(setup->custom_address->text(), "https://mine.test/");
  EXPECT_FALSE(setup->custom_key.has_value());  // a bad key is dropped silently
  EXPECT_EQ(setup->choice, RelayChoice::Ours);
}

// check_relay_address trims white space and accepts an https URL with a port and a path; each kind
// of refusal has its own message.
TEST(RelayChecks, Address) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"  https://relay.test:9/x  ", nullptr},
      {"relay.test", "not an address"},
      {"http://relay.test", "a relay's address starts with https://"},
      {"https://user@relay.test", "a relay's address has no user, query or fragment"},
      {"https://relay.test/?q=1", "a relay's address has no user, query or fragment"},
      {"https://relay.test/#f", "a relay's address has no user, query or fragment"},
  };
  for (const auto& c : cases) {
    auto r = check_relay_address(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// check_relay_key trims the text; an absent or blank key becomes no key. Up to 200 characters are
// accepted, including symbols such as ! and ~. A 201st character, an inner space or the non-ASCII
// é is refused with one message.
TEST(RelayChecks, Key) {
  const std::string error = "a relay's key is at most 200 letters, digits or symbols, without spaces";
  EXPECT_EQ(check_relay_key(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(check_relay_key(std::string(" \t ")).value(), std::nullopt);
  EXPECT_EQ(check_relay_key(std::string("  k!~ey ")).value(), "k!~ey");
  EXPECT_EQ(check_relay_key(std::string(200, 'k')).value(), std::string(200, 'k'));
  EXPECT_EQ(check_relay_key(std::string(201, 'k')).error(), error);
  EXPECT_EQ(check_relay_key(std::string("a b")).error(), error);
  EXPECT_EQ(check_relay_key(std::string("caf\xc3\xa9")).error(), error);
}

// Servers compare equal across case, trailing dots, the path and an explicit 443, while another
// port or host differs.
TEST(RelayChecks, SameServerIgnoresCaseTrailingDotsAndDefaultPort) {
  auto a = [](const char* t) { return *RelayAddress::parse(t); };
  EXPECT_TRUE(same_relay_server(a("https://Own.Test../path"), a("https://own.test:443/")));
  EXPECT_FALSE(same_relay_server(a("https://own.test:444/"), a("https://own.test/")));
  EXPECT_FALSE(same_relay_server(a("https://own2.test/"), a("https://own.test/")));
}

// With a custom address and a key, the file keeps them even when the choice is automatic. With no
// address, only the choice is written and the key is dropped. save_relay_state(true) writes
// useOurs with an integer since; false deletes the file and doesn't fail when it is already gone.
TEST_F(RelaySettingsTest, ChoiceFileKeepsTheCustomRelayAndStateFileComesAndGoes) {
  auto custom = *RelayAddress::parse("https://mine.test");
  ASSERT_TRUE(save_relay_choice(RelayChoice::Custom, custom, std::string("k")).has_value());
  ASSERT_TRUE(save_relay_choice(RelayChoice::Automatic, custom, std::string("k")).has_value());
  EXPECT_EQ(read_file(home_.path() / "relay-choice.json"),
            "{\n  \"choice\": \"automatic\",\n  \"custom\": \"https://mine.test/\",\n  \"key\": \"k\"\n}");
  ASSERT_TRUE(save_relay_choice(RelayChoice::Ours, std::nullopt, std::string("k")).has_value());
  EXPECT_EQ(read_file(home_.path() / "relay-choice.json"), "{\n  \"choice\": \"ours\"\n}");

  save_relay_state(true);
  auto state = nlohmann::json::parse(read_file(home_.path() / "relay.json"));
  EXPECT_EQ(state["useOurs"], true);
  EXPECT_TRUE(state["since"].is_number_integer());
  save_relay_state(false);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "relay.json"));
  save_relay_state(false);  // a missing file is no error
}

// relay_key_for gives the own key for the own server in any case, the custom key only while the
// choice is Custom, and nothing for an unparsable or absent address.
TEST_F(RelaySettingsTest, PairingKeysFollowTheOwnRelayAndTheCustomChoice) {
  auto custom = *RelayAddress::parse("https://mine.test");
  set_relay_settings(RelaySettings{RelayEntry{kOwn, kOwnKey, kRelayQuicPort}, std::string("ck"), custom,
                                   RelayChoice::Automatic});
  EXPECT_EQ(relay_key_for(std::string("https://OWN.test")), kOwnKey);
  EXPECT_EQ(relay_key_for(std::string("https://mine.test/")), std::nullopt);
  EXPECT_EQ(relay_key_for(std::string("not a url")), std::nullopt);
  EXPECT_EQ(relay_key_for(std::nullopt), std::nullopt);
  set_relay_settings(RelaySettings{RelayEntry{kOwn, kOwnKey, kRelayQuicPort}, std::string("ck"), custom,
                                   RelayChoice::Custom});
  EXPECT_EQ(relay_key_for(std::string("https://mine.test/")), "ck");
  EXPECT_EQ(custom_relay_url(), "https://mine.test/");
  EXPECT_EQ(custom_relay_key(), "ck");
  // Before the endpoint is published nothing is in use.
  EXPECT_FALSE(is_own_relay_in_use());
  EXPECT_EQ(current_relay_text(), std::nullopt);
}

// fallback_plan moves to the own relay and lists the preset relays to drop. When relay.json says
// the last run used ours, the plan's entry also carries the own key and the QUIC port.
TEST_F(RelaySettingsTest, FallbackPlanDropsTheOtherRelaysOfTheStartMap) {
  EnvGuard relays("TOVIX_RELAYS", std::nullopt);
  EnvGuard fallback("TOVIX_FALLBACK_RELAY", std::nullopt);
  EnvGuard tz("TZ", "UTC");
  auto setup = choose_relays();
  ASSERT_TRUE(setup.has_value());
  auto plan = fallback_plan(*setup);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->entry.url, kOwn);
  EXPECT_EQ(texts(plan->drop), (std::vector<std::string>{"https://k7a.test/", "https://k7b.test/"}));

  write_file(home_.path() / "relay.json", R"({"useOurs": true})");
  setup = choose_relays();
  ASSERT_TRUE(setup.has_value());
  plan = fallback_plan(*setup);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->entry, (RelayEntry{kOwn, kOwnKey, kRelayQuicPort}));
  EXPECT_EQ(texts(plan->drop), (std::vector<std::string>{"https://k7a.test/", "https://k7b.test/"}));
}

// With false as the first argument, the result is 0 when there is no start time or less than 15 s
// has passed since it, and 1 from exactly 15 s. With true, it is 2 whatever the time.
TEST(RelayHealth, FifteenWholeSecondsWithoutAHomeRelay) {
  using namespace std::chrono_literals;
  auto t0 = HealthClock::now();
  EXPECT_EQ(relay_health(false, std::nullopt, t0), 0);
  EXPECT_EQ(relay_health(false, t0, t0 + 14900ms), 0);
  EXPECT_EQ(relay_health(false, t0, t0 + 15s), 1);
  EXPECT_EQ(relay_health(true, t0 - 60s, t0), 2);
  EXPECT_EQ(relay_health(true, std::nullopt, t0), 2);
}

}  // namespace
}  // namespace tovix::relays

// Relay switches, the fallback to the own relay and the start-up steps, against a
// bound endpoint and relay servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/builder.h"
#include "relays/settings.h"
#include "relays/switching.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "support/files.h"
#include "support/relay_process.h"

namespace tovix::relays {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::TempDir;

// A fixed 48-character key handed to set_relay_defaults as the own relay's key. The tests only
// pass it through and never compare it.
const std::string kSwitchOwnKey(48, 'b');
// Nothing listens there: a relay that never answers.
const std::string kDeadRelay = "https://127.0.0.1:1/";

// Collects the text of each address in the endpoint's relay map, in map order. This lets a test
// compare the whole map against an expected list of URLs in one EXPECT_EQ.
std::vector<std::string> map_texts(const endpoint::Endpoint& ep) {
  std::vector<std::string> out;
  for (const auto& a : ep.relay_map().addresses()) out.push_back(a.text());
  return out;
}

class RelaySwitchTest : public ::testing::Test {
 protected:
  // Each test starts from cleared relay records and switch state, because these are kept across
  // calls by free functions such as relay_choice(). The timings are fixed for the test, and the
  // destructor puts back the default-constructed RelayTimings.
  RelaySwitchTest() {
    reset_relay_records();
    reset_relay_switch_state();
    set_relay_timings(RelayTimings{3000ms, 20ms});
  }
  // Only a test that called start() has a bound endpoint to close. The close is limited to 5
  // seconds and runs before the relay state is cleared.
  ~RelaySwitchTest() override {
    if (endpoint_) {
      auto closing = runtime::with_timeout(endpoint_.close(), 5s);
      rt_.block_on(std::move(closing));
    }
    reset_relay_records();
    reset_relay_switch_state();
    set_relay_timings(RelayTimings{});
  }

  // Chooses the relays with k7 = `k7` and the own relay `own`, binds the endpoint
  // with the chosen map and publishes it.
  RelaySetup start(const std::string& k7, const std::string& own) {
    // The defaults name a single k7 relay with no key on kRelayQuicPort, plus the own relay's URL
    // and key. choose_relays works from these, since the guards below unset TOVIX_RELAYS and
    // TOVIX_FALLBACK_RELAY.
    set_relay_defaults(RelayDefaults{{RelayEntry{k7, std::nullopt, kRelayQuicPort}}, own, kSwitchOwnKey});
    auto setup = choose_relays();
    EXPECT_TRUE(setup.has_value());
    endpoint::Builder b;
    b.relay_mode(endpoint::RelayMode::custom(setup->relay_map.entries()))
        .secret_key(std::array<std::uint8_t, 32>{7})
        .alpns({"tovix/2"})
        .bind_address(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto bound = b.bind(rt_.executor());
    EXPECT_TRUE(bound.has_value());
    endpoint_ = *bound;
    // Until the builder hands its relay map over, the map is given here as well.
    for (const auto& e : setup->relay_map.entries()) (void)endpoint_.insert_relay(e);
    // Registers the endpoint and setup with the switching code. Without this, a switch is refused
    // with NotStarted, as the last test shows.
    remember_relay_setup(endpoint_, *setup);
    return *setup;
  }

  // Blocks until the endpoint's home relay is `url` or `limit` runs out. The URL must parse, since
  // the parsed value is dereferenced.
  bool reaches(const std::string& url, std::chrono::milliseconds limit = 10s) {
    auto waiting = wait_for_home_relay(endpoint_, {*RelayAddress::parse(url)}, limit);
    return rt_.block_on(std::move(waiting));
  }

  // Runs switch_relays on the fixture's runtime and blocks until it finishes. The caller gets
  // either the choice now in force or the error with its kind.
  std::expected<RelayChoice, RelaySwitchError> do_switch(RelayChoice choice,
                                                         std::optional<std::string> url = std::nullopt,
                                                         std::optional<std::string> key = std::nullopt) {
    auto switching = switch_relays(choice, std::move(url), std::move(key));
    return rt_.block_on(std::move(switching));
  }

  // relay.json under TOVIX_HOME is the marker that makes the next start keep the own relay,
  // reported as FallbackReason::LastRun.
  bool has_state_file() const { return std::filesystem::exists(home_.path() / "relay.json"); }

  // Members are destroyed in reverse order. So endpoint_ and the relay processes go before the
  // guards restore the environment, and the runtime goes last.
  runtime::Runtime rt_{runtime::Runtime::Options{2, 4}};
  TempDir home_{"tovix-relay-switch"};
  // Points TOVIX_HOME at the temporary folder, so relay.json and relay-choice.json are written
  // there and removed with it.
  EnvGuard home_env_{"TOVIX_HOME", home_.path().string()};
  EnvGuard ca_{"SSL_CERT_FILE", test::relay_tls_files().ca};
  // std::nullopt unsets the variable for the test's lifetime. A test may still set it again in a
  // narrower guard, as the listed-relay test does.
  EnvGuard relays_{"TOVIX_RELAYS", std::nullopt};
  EnvGuard fallback_{"TOVIX_FALLBACK_RELAY", std::nullopt};
  EnvGuard tz_{"TZ", "UTC"};
  test::RelayProcess k7_;
  test::RelayProcess own_;
  endpoint::Endpoint endpoint_;
};

// Runs through every choice on one endpoint while both relay servers are up. The first switch
// starts from the Automatic choice made at start.
TEST_F(RelaySwitchTest, SwitchesBetweenChoicesAndKeepsRelaysOnFailure) {
  ASSERT_TRUE(k7_.ok() && own_.ok());
  start(k7_.url(), own_.url());
  ASSERT_TRUE(reaches(k7_.url()));
  EXPECT_EQ(relay_choice(), RelayChoice::Automatic);

  // Ours: only the own relay, and "relay.json" goes.
  test::write_file(home_.path() / "relay.json", R"({"useOurs": true})");
  // Switching to Ours leaves only the own relay in the map and deletes the relay.json written just
  // before.
  EXPECT_EQ(do_switch(RelayChoice::Ours), RelayChoice::Ours);
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{own_.url()});
  EXPECT_FALSE(has_state_file());
  EXPECT_TRUE(is_own_relay_in_use());
  // Set by a successful switch. The failed custom switch in the next test leaves it false.
  EXPECT_TRUE(relays_chosen_this_run().load());

  // Checks fail before anything changes.
  EXPECT_EQ(do_switch(RelayChoice::Custom, std::string("http://x.test")).error().kind,
            RelaySwitchError::Kind::BadAddress);
  // A plain http address gives BadAddress, and a key containing a space gives BadKey.
  EXPECT_EQ(do_switch(RelayChoice::Custom, std::string("https://x.test"), std::string("a b")).error().kind,
            RelaySwitchError::Kind::BadKey);
  // A host that doesn't resolve changes nothing.
  EXPECT_EQ(do_switch(RelayChoice::Custom, std::string("https://nothing.invalid/")).error().kind,
            RelaySwitchError::Kind::CustomUnreached);
  // After the three refused switches, the map and the choice are still those set by the Ours
  // switch.
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{own_.url()});
  EXPECT_EQ(relay_choice(), RelayChoice::Ours);

  // The own relay's server named as a custom relay counts as ours.
  auto own_port = std::to_string(own_.port());
  // A custom URL on the own relay's host and port, even with another path, resolves to Ours, and
  // no custom URL is stored.
  EXPECT_EQ(do_switch(RelayChoice::Custom, "https://127.0.0.1:" + own_port + "/other"), RelayChoice::Ours);
  EXPECT_EQ(custom_relay_url(), std::nullopt);

  // A custom relay that answers.
  EXPECT_EQ(do_switch(RelayChoice::Custom, k7_.url(), std::string("key-1")), RelayChoice::Custom);
  // The custom relay replaces the own relay in the map, and its key is kept both per relay URL and
  // as the custom key.
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{k7_.url()});
  EXPECT_EQ(relay_key_for(k7_.url()), "key-1");
  EXPECT_EQ(custom_relay_key(), "key-1");

  // Back to automatic: k7's relay answers, the own relay is not kept.
  EXPECT_EQ(do_switch(RelayChoice::Automatic), RelayChoice::Automatic);
  // With k7's relay answering, Automatic gives just that relay, with no own relay added and no
  // relay.json.
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{k7_.url()});
  EXPECT_FALSE(has_state_file());

  // The same custom relay with another key: saved for the next start only.
  EXPECT_EQ(do_switch(RelayChoice::Custom, k7_.url(), std::string("key-2")).error().kind,
            RelaySwitchError::Kind::RestartNeeded);
  // Changing only the key of the custom relay already in use is not applied now. It is written to
  // relay-choice.json, the choice reads Custom, and the map still holds the same relay.
  auto saved = nlohmann::json::parse(test::read_file(home_.path() / "relay-choice.json"));
  EXPECT_EQ(saved["key"], "key-2");
  EXPECT_EQ(saved["choice"], "custom");
  EXPECT_EQ(relay_choice(), RelayChoice::Custom);
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{k7_.url()});
}

// k7's relay is unreachable from the start, so the fallback plan exists and puts the own relay
// alone in the map.
TEST_F(RelaySwitchTest, UnreachedCustomRelayPutsBackThePreviousState) {
  ASSERT_TRUE(own_.ok());
  auto setup = start(kDeadRelay, own_.url());
  // The start-up fallback: only the own relay for this run.
  auto plan = fallback_plan(setup);
  ASSERT_TRUE(plan.has_value());
  auto falling = start_up_fallback(endpoint_, *plan);
  rt_.block_on(std::move(falling));
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{own_.url()});
  ASSERT_TRUE(reaches(own_.url()));
  ASSERT_TRUE(relay_fallback_state().has_value());
  EXPECT_EQ(relay_fallback_state()->reason, FallbackReason::K7Unreachable);

  // Kept so the failed switch below can be shown to restore the earlier fallback state, with the
  // same `since`, rather than record a new one.
  auto before_fallback = relay_fallback_state();
  EXPECT_EQ(do_switch(RelayChoice::Custom, kDeadRelay).error().kind, RelaySwitchError::Kind::CustomUnreached);
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{own_.url()});
  ASSERT_TRUE(relay_fallback_state().has_value());
  EXPECT_EQ(relay_fallback_state()->since, before_fallback->since);
  // The failed switch doesn't count as a choice this run, and the k7 relays dropped by the
  // fallback stay dropped.
  EXPECT_FALSE(relays_chosen_this_run().load());
  EXPECT_TRUE(k7_relays_dropped().load());

  // Settling after the start records that the own relay carried this run.
  auto settling = settle_relays_after_start(endpoint_, setup);
  rt_.block_on(std::move(settling));
  EXPECT_TRUE(has_state_file());
}

// A switch to Automatic while k7 doesn't answer still succeeds. It falls back to the own relay,
// records K7Unreachable, and writes relay.json.
TEST_F(RelaySwitchTest, AutomaticFallsBackWhenK7IsUnreachable) {
  ASSERT_TRUE(own_.ok());
  start(kDeadRelay, own_.url());
  EXPECT_EQ(do_switch(RelayChoice::Automatic), RelayChoice::Automatic);
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{own_.url()});
  ASSERT_TRUE(relay_fallback_state().has_value());
  EXPECT_EQ(relay_fallback_state()->reason, FallbackReason::K7Unreachable);
  EXPECT_TRUE(has_state_file());
  EXPECT_TRUE(k7_relays_dropped().load());
}

// relay.json from an earlier run makes start add the own relay with reason LastRun. Stopping the
// own relay forces k7's relay to be home, so settling removes the own relay, clears the fallback
// state and deletes relay.json.
TEST_F(RelaySwitchTest, OwnRelayAddedForTheLastRunIsDroppedWhenK7Works) {
  ASSERT_TRUE(k7_.ok() && own_.ok());
  test::write_file(home_.path() / "relay.json", R"({"useOurs": true})");
  auto setup = start(k7_.url(), own_.url());
  ASSERT_TRUE(relay_fallback_state().has_value());
  EXPECT_EQ(relay_fallback_state()->reason, FallbackReason::LastRun);
  // Only k7's relay may be the home relay for this test.
  own_.stop();
  ASSERT_TRUE(reaches(k7_.url()));
  auto settling = settle_relays_after_start(endpoint_, setup);
  rt_.block_on(std::move(settling));
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{k7_.url()});
  EXPECT_FALSE(relay_fallback_state().has_value());
  EXPECT_FALSE(has_state_file());
}

// Both defaults point at the dead port, with "other" appended so the two URLs differ, and
// TOVIX_RELAYS lists the live server. Once the listed relay is home, is_own_relay_in_use reports
// true. Settling then keeps it as the only relay and does not mark k7's relays dropped.
TEST_F(RelaySwitchTest, SettlingKeepsAListedRelayThatCarriesTheRun) {
  ASSERT_TRUE(k7_.ok());
  EnvGuard listed("TOVIX_RELAYS", k7_.url());
  auto setup = start(kDeadRelay, kDeadRelay + "other");
  ASSERT_TRUE(setup.fallback_entry.has_value());
  ASSERT_TRUE(reaches(k7_.url()));
  EXPECT_TRUE(is_own_relay_in_use());
  auto settling = settle_relays_after_start(endpoint_, setup);
  rt_.block_on(std::move(settling));
  EXPECT_EQ(map_texts(endpoint_), std::vector<std::string>{k7_.url()});
  EXPECT_FALSE(k7_relays_dropped().load());
}

// With no settings at all the switch is refused as ChoiceFromEnvironment. Once settings exist but
// no setup was remembered, it is refused as NotStarted. No relay server needs to be running for
// either.
TEST_F(RelaySwitchTest, RefusedWithoutAChoiceOrBeforeTheStart) {
  EXPECT_EQ(do_switch(RelayChoice::Ours).error().kind, RelaySwitchError::Kind::ChoiceFromEnvironment);
  set_relay_settings(RelaySettings{RelayEntry{own_.url(), kSwitchOwnKey, kRelayQuicPort}, {}, {},
                                   RelayChoice::Automatic});
  EXPECT_EQ(do_switch(RelayChoice::Ours).error().kind, RelaySwitchError::Kind::NotStarted);
}

}  // namespace
}  // namespace tovix::relays

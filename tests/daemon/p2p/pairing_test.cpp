/*
 * Tests pair_phone, which redeems a one-time pairing code sent by a phone, stores the phone in the
 * devices list under a temporary home, and answers with the Mac's identity. Each test gets a fresh
 * TempHome, a daemon identity and one PairingTries counter that every call in the test shares, so
 * repeated calls act like one connection. The cases cover the success answer and its log line,
 * reuse of a code, protocol mismatches that leave the code pending, how name and phone id are
 * stored, replacing an earlier pairing, a corrupt devices file, and the per-connection limit on
 * wrong codes.
 */
#include "p2p/pairing.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/devices.h"
#include "state/pairing_codes.h"
#include "temp_home.h"

namespace tovix::p2p {
namespace {

// The pairing log line shows only the first eight characters of a key, which is why "aaaaaaaa" and
// "bbbbbbbb" appear in the expected output.
const std::string kPairedPhone(64, 'a');
const std::string kOtherPhone(64, 'b');
// A reused code and a wrong code both give this same English text.
const std::string kInvalid =
    "This pairing code isn't valid (each code works once). Show a new QR code on your Mac and "
    "scan again.";

class PairingTest : public ::testing::Test {
 protected:
  // Protocol 2 is the version pair_phone accepts; tests overwrite it to reach the mismatch errors.
  core::Args args(std::string code) const {
    core::Args a;
    a.protocol = 2;
    a.code = std::move(code);
    return a;
  }
  // Passing the fixture's own tries means every call in one test counts against a single
  // connection's limit.
  std::expected<json::Value, core::PhoneError> pair(const std::string& phone, const core::Args& a) {
    return pair_phone(phone, a, tries, identity);
  }
  std::vector<state::Device> devices() const { return state::load_home_devices().value(); }

  // Declared first so TOVIX_HOME already points at the temporary folder before any other member is
  // built, because members are initialised in declaration order.
  test::TempHome home{"tovix-pairing"};
  // This key and name come back as "mac" and "macName" in a successful answer; MacNotKnownYet
  // clears it.
  std::optional<state::DaemonIdentity> identity = state::DaemonIdentity{std::string(64, 'c'), "Studio"};
  PairingTries tries;
};

TEST_F(PairingTest, PairsOnceWithACode) {
  const auto code = state::new_pairing_code().code;
  // The spaces around the code check that the redeem trims what the user typed.
  core::Args a = args(" " + code + " ");  // as typed: trimmed by the redeem
  a.name = "Anna's iPhone";
  a.relay_keys = true;
  testing::internal::CaptureStdout();
  auto answer = pair(kPairedPhone, a);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.has_value()) << answer.error().english();
  EXPECT_EQ(json::write(*answer),
            R"({"mac":")" + std::string(64, 'c') + R"(","macName":"Studio","ok":true,"protocol":2})");
  EXPECT_EQ(out, "paired: Anna's iPhone (aaaaaaaa)\n");

  auto list = devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, kPairedPhone);
  EXPECT_EQ(list[0].name, "Anna's iPhone");
  EXPECT_TRUE(list[0].relay_keys);
  EXPECT_TRUE(list[0].last_seen.has_value());

  // Each code works once, even for the same phone.
  auto again = pair(kPairedPhone, a);
  // The second attempt with the already-spent code gets "unauthorized", even from the same phone.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "unauthorized");
  EXPECT_EQ(again.error().english(), kInvalid);
}

TEST_F(PairingTest, MacNotKnownYet) {
  identity.reset();
  auto answer = pair(kPairedPhone, args(state::new_pairing_code().code));
  ASSERT_TRUE(answer.has_value());
  // With no identity, "mac" is null and "macName" falls back to the cached Mac name.
  EXPECT_TRUE((*answer)["mac"].is_null());
  EXPECT_EQ((*answer)["macName"], state::cached_mac_name());
}

// A missing protocol or 1 reads as an older phone and 3 as a newer one; after all three refusals
// the code is still pending and a protocol 2 attempt redeems it.
TEST_F(PairingTest, OtherProtocolVersionsKeepTheCode) {
  const auto code = state::new_pairing_code().code;
  struct Case {
    std::optional<std::uint32_t> protocol;
    std::string text;
  } cases[] = {
      {std::nullopt, "This Mac has a newer Tovix than this iPhone. Update Tovix on your iPhone."},
      {1, "This Mac has a newer Tovix than this iPhone. Update Tovix on your iPhone."},
      {3, "This iPhone has a newer Tovix than this Mac. Update Tovix on your Mac."},
  };
  for (const auto& c : cases) {
    core::Args a = args(code);
    a.protocol = c.protocol;
    auto got = pair(kPairedPhone, a);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "unsupported");
    EXPECT_EQ(got.error().english(), c.text);
  }
  EXPECT_TRUE(state::pairing_code_pending(code));
  EXPECT_TRUE(pair(kPairedPhone, args(code)).has_value());
}

// Blank names, including tab and the ideographic space U+3000, become "iPhone", while a real name
// is stored untrimmed; the phone id is trimmed and kept only at 64 characters, so 65 characters or
// only spaces store none. Each case pairs the same key, so the list stays at one entry.
TEST_F(PairingTest, NameAndAppPhoneId) {
  const std::string id64(64, 'x');
  struct Case {
    std::optional<std::string> name, phone_id;
    std::string stored_name;
    std::optional<std::string> stored_phone_id;
  } cases[] = {
      {std::nullopt, std::nullopt, "iPhone", std::nullopt},
      {" \t\u3000", "", "iPhone", std::nullopt},
      {"  Ben  ", " " + id64 + "\t", "  Ben  ", id64},
      {"Ben", id64 + "y", "Ben", std::nullopt},
      {"Ben", "   ", "Ben", std::nullopt},
  };
  for (const auto& c : cases) {
    core::Args a = args(state::new_pairing_code().code);
    a.name = c.name;
    a.phone_id = c.phone_id;
    ASSERT_TRUE(pair(kPairedPhone, a).has_value());
    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.stored_name);
    EXPECT_EQ(list[0].phone_id, c.stored_phone_id);
  }
}

TEST_F(PairingTest, PairingAgainReplacesTheOldRecord) {
  core::Args a = args(state::new_pairing_code().code);
  a.name = "Old";
  a.phone_id = "app-1";
  ASSERT_TRUE(pair(kPairedPhone, a).has_value());

  // The same app with a new key, and a name that tries to forge a log line.
  a.code = state::new_pairing_code().code;
  // The newline is escaped as \n in the log so it can't start a fake second line, but the stored
  // name keeps it raw.
  a.name = "New\n2026-01-01 00:00:00 paired: x";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(pair(kOtherPhone, a).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "paired: New\\n2026-01-01 00:00:00 paired: x (bbbbbbbb), replacing its old pairing\n");
  auto list = devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, kOtherPhone);
  EXPECT_EQ(list[0].name, "New\n2026-01-01 00:00:00 paired: x");
}

// A devices.json that isn't JSON makes storing fail with a literal "unknown" error naming the
// file, and the code is spent anyway.
TEST_F(PairingTest, UnwritableDevicesFileSpendsTheCode) {
  home.write("devices.json", "not json");
  const auto code = state::new_pairing_code().code;
  auto got = pair(kPairedPhone, args(code));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "unknown");
  EXPECT_TRUE(got.error().text.is_literal());
  EXPECT_NE(got.error().english().find("devices.json"), std::string::npos);
  EXPECT_FALSE(state::pairing_code_pending(code));
}

// After kPairingTriesPerConnection wrong codes (five, as the log says), even a good code is
// refused with T_TOO_MANY_CODES and left unspent; a fresh PairingTries redeems it.
TEST_F(PairingTest, WrongCodesUseUpTheConnectionsTries) {
  const auto good = state::new_pairing_code().code;
  testing::internal::CaptureStdout();
  for (int i = 0; i < kPairingTriesPerConnection; ++i) {
    auto got = pair(kPairedPhone, args("WRON-GCODE"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().english(), kInvalid) << i;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[aaaaaaaaaa] 5 wrong pairing codes: no more pairing on this connection\n");
  // Even the right code is refused now, and stays unspent for a new connection.
  auto refused = pair(kPairedPhone, args(good));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "unauthorized");
  EXPECT_EQ(refused.error().text.entry(), &T_TOO_MANY_CODES);
  EXPECT_TRUE(state::pairing_code_pending(good));

  PairingTries fresh;
  EXPECT_TRUE(pair_phone(kPairedPhone, args(good), fresh, identity).has_value());
}

// Twice the limit of successes and version refusals must leave the counter unexhausted.
TEST_F(PairingTest, GoodCodesAndVersionMismatchesDoNotCountAsWrong) {
  for (int i = 0; i < 2 * kPairingTriesPerConnection; ++i) {
    ASSERT_TRUE(pair(kPairedPhone, args(state::new_pairing_code().code)).has_value()) << i;
    core::Args old = args("WRON-GCODE");
    old.protocol = 1;
    EXPECT_EQ(pair(kPairedPhone, old).error().code, "unsupported");
  }
  EXPECT_FALSE(tries.exhausted());
}

// Sixteen threads race 1600 takes against a limit of five; exactly five succeed, so take never
// hands out more than the limit.
TEST(PairingTries, ConcurrentTriesNeverPassTheLimit) {
  PairingTries tries(5);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (tries.take()) ++taken;  // every try is a wrong code: never given back
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 5);
  EXPECT_TRUE(tries.exhausted());
}

}  // namespace
}  // namespace tovix::p2p

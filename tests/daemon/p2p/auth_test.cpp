/*
 * Tests verify_signed_request. It checks a phone's signed envelope against mac_id, the
 * connection's peer id, the clock, the daemon's start time and a set of seen nonces, and it
 * updates the stored device record. The AuthTest fixture pairs one device in a temporary home and
 * derives three keys from fixed seeds. Tests move `now` and `started_at`, which verify passes in
 * an AuthContext along with the fixture's SeenNonces. SeenNonces is also tested alone, for its
 * one-minute window.
 */
#include "p2p/auth.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <gtest/gtest.h>

#include "lib/keys.h"
#include "state/devices.h"
#include "temp_home.h"

namespace tovix::p2p {
namespace {

// Fixed seeds make each key, and so each hex id, the same on every run.
core::SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return core::SecretKey(seed);
}

// A Mac, one paired phone and one stranger, with a home folder of their own and
// a clock that the test moves.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state::add_device(phone_id, "Anna", std::nullopt).has_value());
  }

  core::Envelope sign(const core::SecretKey& key, std::string_view cmd, std::string args,
                      std::int64_t nonce) const {
    // A NonceCounter that always returns the given value, so the test chooses the envelope's
    // nonce.
    core::NonceCounter fixed([nonce] { return nonce; });
    return core::Envelope::sign(key, mac_id, cmd, args, fixed);
  }
  core::Envelope sign(std::string_view cmd, std::string args = "") const {
    // The default nonce is `now`, so two such calls without moving the clock produce the same
    // nonce.
    return sign(phone, cmd, std::move(args), now);
  }
  std::expected<SignedRequest, core::PhoneError> verify(const core::Envelope& e,
                                                        std::string_view peer) {
    return verify_signed_request(e, mac_id, peer, AuthContext{now, started_at, nonces});
  }
  std::expected<SignedRequest, core::PhoneError> verify(const core::Envelope& e) {
    return verify(e, phone_id);
  }
  state::Device device() const { return state::lookup_device(phone_id).value().value(); }
  // Every save replaces the file by a rename, so a new inode means a write.
  ino_t devices_inode() const {
    struct stat st {};
    EXPECT_EQ(::stat((home.path() / "devices.json").c_str(), &st), 0);
    return st.st_ino;
  }

  test::TempHome home{"tovix-auth"};
  core::SecretKey mac = key_from(1), phone = key_from(2), stranger = key_from(3);
  // The ids are the hex of the public keys; these members read the keys declared above them, so
  // the declaration order matters.
  std::string mac_id = mac.public_key().to_hex();
  std::string phone_id = phone.public_key().to_hex();
  std::string stranger_id = stranger.public_key().to_hex();
  std::int64_t now = core::now_ms();
  // The daemon is taken to have started ten minutes ago, well outside the 60-second window, unless
  // a test moves it.
  std::int64_t started_at = now - 600'000;
  SeenNonces nonces;
};

void expect_refused(const std::expected<SignedRequest, core::PhoneError>& got,
                    std::string_view code, const std::string& english, const std::string& what) {
  ASSERT_FALSE(got.has_value()) << what;
  EXPECT_EQ(got.error().code, code) << what;
  EXPECT_EQ(got.error().english(), english) << what;
}

TEST_F(AuthTest, AcceptsAPairedPhonesRequest) {
  auto got = verify(sign("list_projects", R"({"chatId":"c1"})"));
  ASSERT_TRUE(got.has_value()) << got.error().english();
  EXPECT_EQ(got->phone_id, phone_id);
  EXPECT_EQ(got->method, "list_projects");
  EXPECT_EQ(got->nonce, now);
  EXPECT_EQ(got->args.chat_id, "c1");
}

TEST_F(AuthTest, RefusalsInOrder) {
  const std::string kNotPaired =
      "This iPhone isn't paired with this Mac anymore. Scan the QR code on your Mac to pair again.";
  const std::string kTooOld =
      "The Mac refused this request as too old. Check that the time is right on your iPhone and "
      "your Mac.";
  const std::string kOtherKey = "This request was signed with another key than the connection's.";

  // The signer's text is compared before the signature is looked at.
  core::Envelope capitals = sign("ping");
  // Upper-casing the hex id names the same key in different text. It is refused as bad_request
  // even though the signature is not hex, which shows the text is compared first.
  for (auto& ch : capitals.device) ch = static_cast<char>(std::toupper(ch));
  capitals.sig = "not even hex";
  expect_refused(verify(capitals), "bad_request", kOtherKey, "device in capitals");
  // A correct envelope arriving on another peer's connection is refused the same way.
  expect_refused(verify(sign("ping"), stranger_id), "bad_request", kOtherKey, "other connection");

  core::Envelope for_other_mac =
      core::Envelope::sign(phone, stranger_id, "ping", "", core::last_nonce());
  expect_refused(verify(for_other_mac), "unauthorized",
                 "This request isn't signed by a known iPhone.", "signed for another Mac");
  core::Envelope tampered = sign("ping");
  // Changing cmd after signing breaks the signature.
  tampered.cmd = "unpair";
  expect_refused(verify(tampered), "unauthorized", "This request isn't signed by a known iPhone.",
                 "tampered");

  // 61 seconds off in either direction is outside the window.
  expect_refused(verify(sign(phone, "ping", "", now - 61'000)), "expired", kTooOld, "too old");
  expect_refused(verify(sign(phone, "ping", "", now + 61'000)), "expired", kTooOld, "too new");
  // Inside the window but signed before this daemon started: a capture from an
  // earlier run, whose replay memory is gone.
  started_at = now - 10'000;
  // One millisecond before started_at is refused; exactly at it is accepted.
  expect_refused(verify(sign(phone, "ping", "", now - 10'001)), "expired", kTooOld,
                 "before the start");
  EXPECT_TRUE(verify(sign(phone, "ping", "", now - 10'000)).has_value());

  // A chatId of the wrong type is refused as bad_request, with a literal untranslated message from
  // the argument parser.
  auto bad_args = verify(sign("ping", R"({"chatId":5})"));
  ASSERT_FALSE(bad_args.has_value());
  EXPECT_EQ(bad_args.error().code, "bad_request");
  EXPECT_TRUE(bad_args.error().text.is_literal());
  EXPECT_NE(bad_args.error().english().find("invalid type"), std::string::npos)
      << bad_args.error().english();

  expect_refused(verify(sign(stranger, "ping", "", now), stranger_id), "unauthorized", kNotPaired,
                 "not paired");
  // Only the request accepted at started_at was recorded; none of the refused ones left a nonce.
  EXPECT_EQ(nonces.size(), 1u) << "only the accepted request at the start time was recorded";
}

TEST_F(AuthTest, ReplaysAreRefusedUntilTheNonceIsTooOld) {
  const core::Envelope request = sign("ping");
  ASSERT_TRUE(verify(request).has_value());
  // The same envelope a second time is refused as already received.
  expect_refused(verify(request), "expired", "This request was already received.", "replay");
  // Another phone's request with the same nonce is its own.
  ASSERT_TRUE(state::add_device(stranger_id, "Ben", std::nullopt).has_value());
  // Nonces are kept per phone, so the stranger's identical nonce counts as new.
  EXPECT_TRUE(verify(sign(stranger, "ping", "", now), stranger_id).has_value());

  // After 61 seconds the repeated envelope is refused as too old rather than as already received.
  now += 61'000;
  auto late = verify(request);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, "expired");
  EXPECT_EQ(late.error().text.entry(), &T_TOO_OLD);
}

TEST_F(AuthTest, PairSkipsThePairedPhoneChecks) {
  const core::Envelope pair = sign(stranger, "pair", R"({"code":"ABCD-EFGH","protocol":2})", now);
  // Pair is verified twice without a replay refusal and records no nonce, and the stranger does
  // not need to be paired.
  for (int i = 0; i < 2; ++i) {
    auto got = verify(pair, stranger_id);
    ASSERT_TRUE(got.has_value()) << got.error().english();
    EXPECT_EQ(got->args.code, "ABCD-EFGH");
  }
  EXPECT_EQ(nonces.size(), 0u);
  // It still has to be signed properly.
  core::Envelope forged = pair;
  // Changing args after signing breaks the signature, which pair still checks.
  forged.args = R"({"code":"ZZZZ-ZZZZ","protocol":2})";
  EXPECT_EQ(verify(forged, stranger_id).error().code, "unauthorized");
}

TEST_F(AuthTest, RemovedPhoneAndUnreadableFile) {
  // Nonce now − 1 keeps the later request, whose nonce is `now`, from being taken as a replay.
  ASSERT_TRUE(verify(sign(phone, "ping", "", now - 1)).has_value());
  ASSERT_TRUE(state::remove_device(phone_id).has_value());
  expect_refused(verify(sign("ping")), "unauthorized",
                 "This iPhone isn't paired with this Mac anymore. Scan the QR code on your Mac to "
                 "pair again.",
                 "removed");

  // Corrupt JSON in devices.json makes the lookup fail, refused as unknown with a message that
  // names the file.
  home.write("devices.json", "[{");
  // The nonce now + 1 avoids the nonces already used.
  auto got = verify(sign(phone, "ping", "", now + 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "unknown");
  EXPECT_EQ(got.error().text.entry(), &T_PHONES_UNREADABLE);
  EXPECT_NE(got.error().english().find("devices.json"), std::string::npos)
      << got.error().english();
  EXPECT_TRUE(got.error().english().starts_with("The Mac can't read its paired phones ("));
}

TEST_F(AuthTest, LastSeenIsWrittenOnlyWhenSomethingChanged) {
  // Just added: seen now, no language yet.
  std::int64_t nonce = now;
  auto request = [&](std::string args, std::int64_t at) {
    now = at;
    auto got = verify(sign(phone, "ping", std::move(args), ++nonce));
    ASSERT_TRUE(got.has_value()) << got.error().english();
  };
  const std::int64_t t0 = now;
  auto inode = devices_inode();
  struct Step {
    std::string what, args;
    std::int64_t at;
    bool writes;
  } steps[] = {
      {"first language", R"({"lang":"en"})", t0, true},
      {"same language 30 s later", R"({"lang":"en"})", t0 + 30'000, false},
      {"no language", "", t0 + 30'000, false},
      {"new language", R"({"lang":"ja"})", t0 + 30'000, true},
      {"relay keys announced", R"({"relayKeys":true})", t0 + 30'000, true},
      {"relay keys again", R"({"relayKeys":true})", t0 + 30'000, false},
      {"relay keys false", R"({"relayKeys":false})", t0 + 30'000, false},
      {"a minute after the last write", "", core::now_ms() + 61'000, true},
  };
  // A step writes when the language or the relay-keys flag takes a new stored value, or when more
  // than a minute has passed since the last write; relayKeys false does not clear a stored true.
  for (const auto& s : steps) {
    // Keeps nonces rising and no earlier than the step's time minus one, so ++nonce gives a fresh
    // nonce inside the window.
    nonce = std::max(nonce, s.at - 1);
    request(s.args, s.at);
    const auto after = devices_inode();
    EXPECT_EQ(after != inode, s.writes) << s.what;
    inode = after;
  }
  const state::Device d = device();
  EXPECT_EQ(d.lang, "ja");
  EXPECT_TRUE(d.relay_keys);
}

TEST(SeenNonces, PairsLeaveOnlyOnceTheirNonceIsOutOfTheWindow) {
  SeenNonces set;
  const std::int64_t now = 1'000'000'000;
  // A nonce in the future but within the window is new for its phone.
  EXPECT_TRUE(set.insert("p", now + 30'000, now));  // from the future
  EXPECT_TRUE(set.insert("p", now, now));
  // At exactly 60 000 ms old the pair is still remembered, so it counts as a replay.
  EXPECT_FALSE(set.insert("p", now, now + 60'000));  // exactly 60 s old: still known
  EXPECT_TRUE(set.insert("q", now, now + 60'000));
  EXPECT_EQ(set.size(), 3u);
  // The two entries with nonce `now` are 60 001 ms old at this clock and are dropped, leaving the
  // future p and r.
  EXPECT_TRUE(set.insert("r", now + 60'001, now + 60'001));  // drops both at `now`
  EXPECT_EQ(set.size(), 2u);
  // p at now + 30 000 is exactly 60 000 ms old here, so it is still remembered.
  EXPECT_FALSE(set.insert("p", now + 30'000, now + 90'000));
  // At this clock that p is 60 001 ms old and dropped, so the next insert of it succeeds.
  EXPECT_TRUE(set.insert("r", now + 90'001, now + 90'001));  // drops the future one
  EXPECT_TRUE(set.insert("p", now + 30'000, now + 90'001));
  // Extreme nonces do not overflow the age computation.
  EXPECT_TRUE(set.insert("p", std::numeric_limits<std::int64_t>::min(), now));
  EXPECT_TRUE(set.insert("p", std::numeric_limits<std::int64_t>::max(), now));
  EXPECT_TRUE(set.insert("p", 0, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(set.size(), 2u);  // only the two nonces within a minute of the latest clock
}

}  // namespace
}  // namespace tovix::p2p

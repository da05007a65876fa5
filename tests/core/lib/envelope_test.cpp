/*
 * Tests for the signed request envelope. Envelope::sign signs the text "target|cmd|nonce|args"
 * with a secret key, taking its nonce from a NonceCounter, and to_json_text and parse carry the
 * envelope as JSON. verify then checks the signature against the given target key, whether the
 * nonce lies within one minute of the given time, and whether args decodes. The helper signed_at
 * gives the counter a fixed clock so that the signature is reproducible. The tests cover nonces
 * that only grow, including across threads, each refusal kind, the wording of errors, and strict
 * JSON reading that reports positions.
 */
#include "lib/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tovix::core {
namespace {

// RFC 8032 test keys 1 (the phone) and 2 (the Mac).
constexpr std::string_view kPhoneSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key derived from kPhoneSeed; KnownAnswer expects it in the signed envelope's device
// field.
constexpr std::string_view kPhoneKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kMacKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Used both as the nonce and as the verify time, in milliseconds since the epoch, so the clock
// difference in the known-answer case is zero.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The args hold a '|' on purpose: the expected signed text in KnownAnswer simply joins the fields
// with '|' and does not escape a separator inside args.
constexpr std::string_view kArgs = R"({"chatId":"c1","text":"hi | there"})";
// Computed independently of this code base.
constexpr std::string_view kSig =
    "f3228020dffd2053fd1d02ca39b7a350d91aba068c6660154c824521d302ace436134719f380c8c5d87069a51da2"
    "2983cea67b087497c45829d1d6c7411ea506";

// Dereferenced without a check because the seed is known to parse, as keys_test also shows.
SecretKey phone() { return *parse_secret(kPhoneSeed); }

// Builds an envelope signed by the phone key whose nonce comes from a counter pinned to `nonce`.
// For values above zero the first next() returns exactly that value; a clock reading of 0 gives 1
// instead, as NoncesIncreaseStrictly shows.
Envelope signed_at(std::int64_t nonce, std::string_view args = kArgs,
                   std::string_view cmd = "send_message", std::string_view target = kMacKey) {
  // A fresh counter on each call, so earlier calls never push the nonce above the pinned clock
  // value.
  NonceCounter nonces([nonce] { return nonce; });
  return Envelope::sign(phone(), target, cmd, args, nonces);
}

// Pins every byte of the output: the signed text, the device hex, the signature, and the JSON
// field order cmd, device, nonce, args, sig. It then checks that parse gives back an equal
// envelope and that verify returns the signer and the decoded args.
TEST(Envelope, KnownAnswer) {
  const Envelope e = signed_at(kNow);
  EXPECT_EQ(Envelope::signed_text(kMacKey, "send_message", kNow, kArgs),
            std::string(kMacKey) + "|send_message|1700000000000|" + std::string(kArgs));
  EXPECT_EQ(e.device, kPhoneKey);
  EXPECT_EQ(e.sig, kSig);
  const std::string json = e.to_json_text();
  // args is written as an escaped JSON string inside the envelope, not as a nested object, so the
  // signed bytes and the sent bytes are the same text.
  EXPECT_EQ(json, std::string(R"({"cmd":"send_message","device":")") + std::string(kPhoneKey) +
                      R"(","nonce":1700000000000,"args":"{\"chatId\":\"c1\",\"text\":\"hi | there\"}","sig":")" +
                      std::string(kSig) + R"("})");
  // Parsing the written JSON must give back an envelope equal to the one that was signed.
  auto back = Envelope::parse(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // Verified against the target key the envelope was signed for, with `now` equal to the nonce, so
  // the age check passes at zero difference.
  auto ok = back->verify(kMacKey, kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->signer.to_hex(), kPhoneKey);
  EXPECT_EQ(ok->args.chat_id, "c1");
  EXPECT_EQ(ok->args.text, "hi | there");
}

// next() returns the clock reading when it is above the last nonce, and otherwise last + 1. Trace:
// 5000, then 5001 in the same millisecond. When the clock goes back to 4000 the result is 5002,
// then 5003. When the clock moves ahead to 9000, next() jumps to 9000.
TEST(Envelope, NoncesIncreaseStrictly) {
  std::int64_t clock = 5000;
  NonceCounter nonces([&clock] { return clock; });
  EXPECT_EQ(nonces.next(), 5000);
  EXPECT_EQ(nonces.next(), 5001);  // same millisecond
  clock = 4000;                    // clock set back
  EXPECT_EQ(nonces.next(), 5002);
  EXPECT_EQ(nonces.next(), 5003);
  clock = 9000;
  EXPECT_EQ(nonces.next(), 9000);

  // A clock reading of 0 still gives 1, 2, 3, so nonces start above zero even when the clock gives
  // no usable time.
  NonceCounter before_epoch([] { return std::int64_t{0}; });
  EXPECT_EQ(before_epoch.next(), 1);
  EXPECT_EQ(before_epoch.next(), 2);
  EXPECT_EQ(before_epoch.next(), 3);

  // The process-wide counter never repeats, across threads.
  std::vector<std::int64_t> seen(4 * 200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own slots t*200+i, so the shared vector needs no lock.
      // last_nonce() is the one counter that all four threads share.
      for (int i = 0; i < 200; ++i) seen[static_cast<std::size_t>(t * 200 + i)] = last_nonce().next();
    });
  }
  for (auto& th : threads) th.join();
  // The set collapses duplicates, so equal sizes mean that all 800 nonces were distinct.
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), seen.size());
}

// sign without a counter and verify without a time both use the process clock. The nonce must be
// at least the clock reading taken before signing.
TEST(Envelope, SignUsesTheProcessClock) {
  const std::int64_t before = now_ms();
  const Envelope e = Envelope::sign(phone(), kMacKey, "hello", "");
  EXPECT_GE(e.nonce, before);
  auto ok = e.verify(kMacKey);
  ASSERT_TRUE(ok);
  // Empty args text verifies to default-constructed Args, the same as the "empty args" row in
  // VerifyRefusals.
  EXPECT_EQ(ok->args, Args{});
}

// A table of verify results against one good envelope. Each row either changes the verify time or
// target, or changes a field after signing, or signs different args.
TEST(Envelope, VerifyRefusals) {
  using K = VerifyError::Kind;
  const Envelope good = signed_at(kNow);
  // Copies the good envelope and applies a change without signing again, so any changed signed
  // field must fail as NotSigned.
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  // An upper-case copy of the signature hex, used to show that only lower-case hex is taken.
  std::string upper = good.sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Envelope envelope;
    std::int64_t now;
    std::string_view target;
    std::optional<K> result;  // none: accepted
  };
  // The accepted window is inclusive at 60 000 ms on either side and refuses 60 001. "stale and
  // forged" is one hour old and tampered, and it reports NotSigned, so the signature is checked
  // before age. A base32 device text for the same key is accepted. A small-order device key is
  // refused. Blank args are BadArgs, while empty args are accepted.
  const Case cases[] = {
      {"good", good, kNow, kMacKey, std::nullopt},
      {"60 s behind", good, kNow + 60'000, kMacKey, std::nullopt},
      {"60 s ahead", good, kNow - 60'000, kMacKey, std::nullopt},
      {"60.001 s behind", good, kNow + 60'001, kMacKey, K::TooOld},
      {"60.001 s ahead", good, kNow - 60'001, kMacKey, K::TooOld},
      {"other Mac", good, kNow, kPhoneKey, K::NotSigned},
      {"cmd changed", with([](Envelope& e) { e.cmd = "list_projects"; }), kNow, kMacKey, K::NotSigned},
      {"nonce changed", with([](Envelope& e) { e.nonce += 1; }), kNow, kMacKey, K::NotSigned},
      {"args changed", with([](Envelope& e) { e.args = R"({"chatId":"c2"})"; }), kNow, kMacKey, K::NotSigned},
      {"upper-case sig", with([&](Envelope& e) { e.sig = upper; }), kNow, kMacKey, K::NotSigned},
      {"126 hex sig", with([](Envelope& e) { e.sig.resize(126); }), kNow, kMacKey, K::NotSigned},
      {"130 hex sig", with([](Envelope& e) { e.sig += "00"; }), kNow, kMacKey, K::NotSigned},
      {"odd sig", with([](Envelope& e) { e.sig.pop_back(); }), kNow, kMacKey, K::NotSigned},
      {"other signer", with([](Envelope& e) { e.device = std::string(kMacKey); }), kNow, kMacKey, K::NotSigned},
      {"device not a key", with([](Envelope& e) { e.device = "02" + std::string(62, '0'); }), kNow, kMacKey, K::NotSigned},
      {"device base32", with([](Envelope& e) { e.device = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA"; }), kNow, kMacKey, std::nullopt},
      {"small-order device", with([](Envelope& e) { e.device = std::string(64, '0'); }), kNow, kMacKey, K::NotSigned},
      {"stale and forged", with([](Envelope& e) { e.cmd = "x"; }), kNow + 3'600'000, kMacKey, K::NotSigned},
      {"bad args type", signed_at(kNow, R"({"chatId":5})"), kNow, kMacKey, K::BadArgs},
      {"blank args", signed_at(kNow, "  "), kNow, kMacKey, K::BadArgs},
      {"empty args", signed_at(kNow, ""), kNow, kMacKey, std::nullopt},
      {"min nonce", signed_at(std::numeric_limits<std::int64_t>::min()), kNow, kMacKey, K::TooOld},
  };
  // Each row passes its own target and time, so verify never reads the real clock here.
  for (const auto& c : cases) {
    auto r = c.envelope.verify(c.target, c.now);
    if (!c.result) {
      // On an unexpected refusal, the error's display text is printed to help diagnose the row.
      EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), *c.result) << c.what;
    }
  }
}

// NotSigned and TooOld have fixed user texts. BadArgs shows "bad args: " followed by the JSON
// decoder's message with its line and column.
TEST(Envelope, ErrorTexts) {
  EXPECT_EQ(VerifyError::NotSigned().display(), "This request isn't signed by a known iPhone.");
  EXPECT_EQ(VerifyError::TooOld().display(),
            "The Mac refused this request as too old. Check that the time is right on your iPhone "
            "and your Mac.");
  // chatId holds a number; the message points at column 11, where the value 5 ends.
  auto r = signed_at(kNow, R"({"chatId":5})").verify(kMacKey, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "bad args: invalid type: integer `5`, expected a string at line 1 column 11");
  // A single blank is not empty text, so it fails to decode, reporting EOF at column 1 after the
  // blank.
  r = signed_at(kNow, " ").verify(kMacKey, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad args: EOF while parsing a value at line 1 column 1");
}

// Envelope::parse accepts trailing whitespace and skips unknown fields, even nested ones. It
// refuses trailing text, duplicate fields, missing fields, a nonce that is not an integer, and
// input that is not an object. Every error carries its position.
TEST(Envelope, ReadingIsStrict) {
  const std::string good = signed_at(kNow).to_json_text();
  // Dropping the final '}' lets rows append extra fields before closing the object again.
  const std::string body = good.substr(0, good.size() - 1);  // without the closing brace
  struct Case {
    std::string text, result;
  };
  // The duplicate column is body.size() + 6 because `,"cmd"` takes six characters after the body,
  // so the column points at the end of the repeated key. 1e3 is refused even though its value is a
  // whole number. A number below the i64 range is read as floating point and refused.
  const Case cases[] = {
      {good, "ok"},
      {good + " \r\n\t", "ok"},
      {body + R"(,"extra":{"a":[1,2]}})", "ok"},
      {good + "x", "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
      {good + "{}", "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
      {body + R"(,"cmd":"x"})", "duplicate field `cmd` at line 1 column " + std::to_string(body.size() + 6)},
      {R"({"cmd":"a","device":"b","nonce":1,"args":""})", "missing field `sig` at line 1 column 44"},
      {R"({"cmd":"a","device":"b","nonce":1.5,"args":"","sig":""})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 35"},
      {R"({"cmd":"a","device":"b","nonce":1e3,"args":"","sig":""})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 35"},
      {R"({"cmd":"a","device":"b","nonce":"1","args":"","sig":""})",
       "invalid type: string \"1\", expected i64 at line 1 column 35"},
      {R"({"cmd":"a","device":"b","nonce":-9223372036854775809,"args":"","sig":""})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 52"},
      {R"({"cmd":1,"device":"b","nonce":1,"args":"","sig":""})",
       "invalid type: integer `1`, expected a string at line 1 column 8"},
      {"[]", "invalid type: sequence, expected struct Envelope at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Parse failures are compared by their display text, which includes the position.
  for (const auto& c : cases) {
    auto e = Envelope::parse(c.text);
    EXPECT_EQ(e ? std::string("ok") : e.error().display(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace tovix::core

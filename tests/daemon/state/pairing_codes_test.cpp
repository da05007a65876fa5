/*
 * Tests the pairing-code registry, which issues codes, reports them pending, redeems them once and
 * cancels them. Its clock is injected, so expiry can be stepped in exact milliseconds. A code has
 * the form four symbols, hyphen, four symbols, and expires 600'000 ms after it is issued. Input is
 * trimmed and upper-cased before matching. The free functions at the end work on one shared
 * registry for the whole process.
 */
#include "state/pairing_codes.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovix::state {
namespace {

// The lambda captures this, so setting now later moves the time the registry sees. The clock must
// outlive the registry.
struct FakeClock {
  std::int64_t now = 1'700'000'000'000;
  PairingCodes::Clock fn() {
    return [this] { return now; };
  }
};

// The error kind is known by the address of its text entry, not by its wording.
bool is_invalid(const std::expected<void, i18n::Text>& r) {
  return !r && r.error().entry() == &T_CODE_INVALID;
}
bool is_expired(const std::expected<void, i18n::Text>& r) {
  return !r && r.error().entry() == &T_CODE_EXPIRED;
}

TEST(PairingCodes, NewCodeHasTheShapeAndIsPending) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const auto shape_ok = [](const std::string& c) {
    if (c.size() != 9 || c[4] != '-') return false;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i != 4 && kPairingAlphabet.find(c[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  // 200 codes are issued in a row, all at the same fake time.
  for (int i = 0; i < 200; ++i) {
    const PairingCode code = codes.issue();
    EXPECT_TRUE(shape_ok(code.code)) << code.code;
    EXPECT_EQ(code.expires_at, clock.now + 600'000);
    EXPECT_TRUE(codes.pending(code.code));
    seen.insert(code.code);
  }
  // 40 random bits: 200 draws never collide unless the generator is broken.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingCodes, EverySymbolOfTheAlphabetTurnsUp) {
  std::set<char> symbols;
  // 500 codes give 4000 symbols, enough for each of the 32 symbols to appear.
  for (int i = 0; i < 500; ++i) {
    for (char c : random_pairing_code()) symbols.insert(c);
  }
  symbols.erase('-');
  // std::set keeps the characters sorted, so the alphabet is compared as one ordered string.
  EXPECT_EQ(std::string(symbols.begin(), symbols.end()), "23456789ABCDEFGHJKLMNPQRSTUVWXYZ");
}

TEST(PairingCodes, RedeemIsSingleUseAndNormalises) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const std::string code = codes.issue().code;
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower case and surrounding ASCII whitespace still match.
  EXPECT_TRUE(codes.pending(" \t" + typed + "\n"));
  // Unicode spaces such as the ideographic space and the no-break space are trimmed as well.
  EXPECT_TRUE(codes.redeem("\u3000 " + typed + " \u00a0").has_value());
  EXPECT_TRUE(is_invalid(codes.redeem(code)));
  EXPECT_FALSE(codes.pending(code));
}

TEST(PairingCodes, RefusedForms) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const std::string code = codes.issue().code;
  // Normalising does not put back a missing hyphen.
  const std::string no_hyphen = code.substr(0, 4) + code.substr(5);
  EXPECT_TRUE(is_invalid(codes.redeem(no_hyphen)));
  EXPECT_TRUE(is_invalid(codes.redeem("")));
  EXPECT_TRUE(is_invalid(codes.redeem("ABCD-EFGH-")));
  // A failed attempt does not use the real code up.
  EXPECT_TRUE(codes.redeem(code).has_value());
}

TEST(PairingCodes, ExpiryBoundaries) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const std::int64_t start = clock.now;
  const std::string a = codes.issue().code;
  const std::string b = codes.issue().code;

  // At 599'999 ms the code is still pending. At exactly 600'000 ms it is not.
  clock.now = start + 599'999;
  EXPECT_TRUE(codes.pending(a));
  clock.now = start + 600'000;
  EXPECT_FALSE(codes.pending(a));  // expiry is not in the future any more

  clock.now = start + 600'001;
  // The first late attempt reports the code as expired and removes it, so the next attempt sees no
  // such code.
  EXPECT_TRUE(is_expired(codes.redeem(a)));
  EXPECT_TRUE(is_invalid(codes.redeem(a)));  // an expired code is removed when tried

  // The first new code after the expiry drops the untouched expired code too.
  const std::string c = codes.issue().code;
  // b was never tried, yet issuing c has already removed it.
  EXPECT_TRUE(is_invalid(codes.redeem(b)));
  EXPECT_TRUE(codes.redeem(c).has_value());
}

TEST(PairingCodes, RedeemAtTheLastMillisecondSucceeds) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const PairingCode code = codes.issue();
  // One millisecond before expires_at is still in time.
  clock.now = code.expires_at - 1;
  EXPECT_TRUE(codes.redeem(code.code).has_value());
}

TEST(PairingCodes, CancelWithdrawsAndIgnoresUnknown) {
  FakeClock clock;
  PairingCodes codes(clock.fn());
  const std::string code = codes.issue().code;
  // Cancelling an unknown code does nothing and leaves other codes alone.
  codes.cancel("nope-nope");
  EXPECT_TRUE(codes.pending(code));
  codes.cancel(code);
  EXPECT_FALSE(codes.pending(code));
  EXPECT_TRUE(is_invalid(codes.redeem(code)));
}

TEST(PairingCodes, ConcurrentRedeemSucceedsOnce) {
  // A default-built registry uses the real clock. Eight threads race for one code, and exactly one
  // may win.
  PairingCodes codes;
  const std::string code = codes.issue().code;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (codes.redeem(code)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(PairingCodes, NormaliseUsesFullCaseMapping) {
  EXPECT_EQ(normalize_pairing_code("  abcd-efgh\r\n"), "ABCD-EFGH");
  EXPECT_EQ(normalize_pairing_code("\u00dfx"), "SSX");        // sharp s has a two-letter capital
  EXPECT_EQ(normalize_pairing_code("\u017f\u0131"), "SI");    // long s, dotless i
  EXPECT_EQ(normalize_pairing_code("\u00e9a"), "\u00e9A");     // other letters can't match a code
}

// This registry lives for the whole process, so the test only checks codes it issued itself.
TEST(PairingCodes, ProcessWideFunctionsShareOneRegistry) {
  const PairingCode code = new_pairing_code();
  EXPECT_TRUE(pairing_code_pending(code.code));
  EXPECT_TRUE(redeem_pairing_code(code.code).has_value());
  EXPECT_FALSE(pairing_code_pending(code.code));
  const PairingCode other = new_pairing_code();
  cancel_pairing_code(other.code);
  EXPECT_TRUE(is_invalid(redeem_pairing_code(other.code)));
}

}  // namespace
}  // namespace tovix::state

/*
 * Checks push payload sealing and the request bodies built around it. aead_by_parts rebuilds
 * ChaCha20-Poly1305 from libsodium's stream cipher and Poly1305 primitives. It is first checked
 * against the published test vector, then serves as the reference that seal_with_nonce's output
 * must match byte for byte, while test::open_sealed plays the phone's side. Further tests pin down
 * push key decoding, the collapse id, and the JSON shapes sent to the relay and the simulator.
 */
#include "push/payload.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/push_relay.h"
#include "util/encoding.h"

namespace tovix::push {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return *util::hex_decode(text); }

// ChaCha20-Poly1305 put together from its two primitives as RFC 8439 section
// 2.8 describes it, independently of the AEAD call the sender uses.
Bytes aead_by_parts(const Bytes& key, const Bytes& nonce, const Bytes& aad, std::string_view plain) {
  unsigned char block[64] = {};
  // Poly1305 takes its 32-byte one-time key from the start of this block.
  crypto_stream_chacha20_ietf(block, sizeof block, nonce.data(), key.data());  // counter 0: the one-time key
  Bytes out(plain.size());
  // Encryption starts at block counter 1, leaving block 0 for the key.
  crypto_stream_chacha20_ietf_xor_ic(out.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                     nonce.data(), 1, key.data());
  auto padded = [](Bytes& data, const Bytes& part) {
    data.insert(data.end(), part.begin(), part.end());
    // Pads with zeros to the next multiple of 16; for example, 12 bytes of associated data become
    // 16.
    data.resize((data.size() + 15) / 16 * 16, 0);
  };
  Bytes mac_data;
  padded(mac_data, aad);
  padded(mac_data, out);
  // Then both lengths follow as 64-bit little-endian values, associated data first.
  for (std::uint64_t length : {std::uint64_t(aad.size()), std::uint64_t(out.size())}) {
    for (int i = 0; i < 8; ++i) mac_data.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  unsigned char tag[16];
  crypto_onetimeauth_poly1305(tag, mac_data.data(), mac_data.size(), block);
  // The result is the ciphertext followed by the 16-byte tag.
  out.insert(out.end(), tag, tag + 16);
  return out;
}

PushKey key_of(const Bytes& bytes) {
  PushKey key;
  // No length check is made; every caller here passes 32 bytes.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(PushSeal, MatchesTheRfcConstructionAndOpensWithThePhonesKey) {
  ASSERT_GE(sodium_init(), 0);
  // RFC 8439 section 2.8.2: the construction above gives the published tag.
  const Bytes rfc_key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes rfc_nonce = hex("070000004041424344454647");
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const Bytes rfc = aead_by_parts(rfc_key, rfc_nonce, hex("50515253c0c1c2c3c4c5c6c7"), sunscreen);
  // Compares the first 16 ciphertext bytes and the final 16 bytes, the tag, against their known
  // values.
  EXPECT_EQ(util::hex_encode(std::span(rfc).subspan(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(util::hex_encode(std::span(rfc).subspan(rfc.size() - 16)), "1ae10b594f09e26a7e902ecbd0600691");

  // Our sealed form: the nonce, then the ciphertext and tag without associated data.
  const PushPayload payload{"chat-1", "finished", "Finished: all tests pass", "Fix the parser"};
  const std::string plain = json::write(payload.to_json());
  EXPECT_EQ(plain, R"({"chat":"chat-1","kind":"finished","text":"Finished: all tests pass","title":"Fix the parser"})");
  SealNonce nonce;
  std::copy(rfc_nonce.begin(), rfc_nonce.end(), nonce.begin());
  // A fixed nonce makes the output reproducible.
  auto sealed = seal_with_nonce(key_of(rfc_key), nonce, plain);
  ASSERT_TRUE(sealed);
  // Expected layout: the 12-byte nonce, then the ciphertext and tag over empty associated data,
  // all in base64.
  Bytes expected = rfc_nonce;
  const Bytes body = aead_by_parts(rfc_key, rfc_nonce, {}, plain);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(*sealed, util::base64_encode(expected));

  // The phone opens it; a fresh seal uses a fresh nonce and opens as well.
  const std::string key_text = util::base64_encode(rfc_key);
  EXPECT_EQ(test::open_sealed(key_text, *sealed), payload.to_json());
  auto fresh = seal(key_of(rfc_key), plain);
  ASSERT_TRUE(fresh);
  // seal picks its own nonce, so two seals of the same text differ.
  EXPECT_NE(*fresh, *sealed);
  EXPECT_EQ(test::open_sealed(key_text, *fresh), payload.to_json());
  // A changed byte or another key does not open.
  auto tampered = *util::base64_decode(*sealed);
  // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so one flipped bit must fail the
  // tag.
  tampered[20] ^= 1;
  EXPECT_FALSE(test::open_sealed(key_text, util::base64_encode(tampered)));
  // Well-formed, but a different 32-byte key.
  EXPECT_FALSE(test::open_sealed(util::base64_encode(Bytes(32, 7)), *sealed));
}

TEST(PushSeal, PushKeysDecodeToExactly32Bytes) {
  struct Case {
    std::optional<std::string> text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {util::base64_encode(Bytes(32, 1)), ""},
      {std::nullopt, "bad push key length"},  // absent reads as empty
      {"not base64!", "bad push key"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "bad push key"},  // unpadded
      {util::base64_encode(Bytes(16, 1)), "bad push key length"},
      {util::base64_encode(Bytes(33, 1)), "bad push key length"},
  };
  for (const auto& c : cases) {
    auto key = decode_push_key(c.text);
    // An accepted key maps to an empty error, so both outcomes compare in a single check.
    EXPECT_EQ(key ? std::string() : key.error(), c.error) << c.text.value_or("(none)");
  }
}

TEST(PushSeal, CollapseIdHidesTheChatAndStaysPerPhoneAndChat) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The first 16 bytes of SHA-256("{key}|chat-1").
  EXPECT_EQ(collapse_id(key, "chat-1"), "b04f857e578f7740d4498c962b85325b");
  // The id is deterministic: the same key and chat give the same id.
  EXPECT_EQ(collapse_id(key, "chat-1"), collapse_id(key, "chat-1"));
  EXPECT_NE(collapse_id(key, "chat-2"), collapse_id(key, "chat-1"));
  // The phone's key also feeds the id, so the same chat gives different ids on different phones.
  EXPECT_NE(collapse_id(util::base64_encode(Bytes(32, 9)), "chat-1"), collapse_id(key, "chat-1"));
}

TEST(PushSeal, RelayBodyAndSimulatorPayloadHaveTheirFixedForms) {
  // Keys come out sorted, and a missing collapse id is written as null rather than left out.
  EXPECT_EQ(json::write(push_request_body("cred-0123456789abcdef", "U0VBTEVE", false, "ab12")),
            R"({"collapseId":"ab12","credential":"cred-0123456789abcdef","sealed":"U0VBTEVE","urgent":false})");
  EXPECT_EQ(json::write(push_request_body("cred-0123456789abcdef", "U0VBTEVE", true, std::nullopt)),
            R"({"collapseId":null,"credential":"cred-0123456789abcdef","sealed":"U0VBTEVE","urgent":true})");
  EXPECT_EQ(json::write(simulator_payload("U0VBTEVE", true)),
            R"({"Simulator Target Bundle":"app.tovix.phone","aps":{"alert":{"body":"New activity in your chats",)"
            R"("title":"Tovix"},"interruption-level":"time-sensitive","mutable-content":1,"sound":"default"},)"
            R"("e":"U0VBTEVE"})");
  // A non-urgent payload uses "active" instead of "time-sensitive".
  EXPECT_EQ(simulator_payload("x", false)["aps"]["interruption-level"], "active");
}

}  // namespace
}  // namespace tovix::push

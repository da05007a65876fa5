/*
 * Builds what a push carries: kind names, the payload JSON, and the push key decoded from base64.
 * It seals the plaintext with ChaCha20-Poly1305 (IETF) as base64 of the nonce followed by
 * ciphertext and tag. It also derives a collapse id per key and chat, and builds the request and
 * simulator bodies.
 */
#include "push/payload.h"

#include <sodium.h>

#include <vector>

#include "util/encoding.h"

namespace tovix::push {

std::string_view kind_name(PushKind kind) {
  switch (kind) {
    case PushKind::needs_you: return "needsYou";
    case PushKind::finished: return "finished";
    case PushKind::needs_you_on_mac: return "needsYouOnMac";
    case PushKind::finished_on_mac: return "finishedOnMac";
  }
  // Reached only for a value outside the enumerators; it falls back to the plain finished kind.
  return "finished";
}

bool is_urgent(PushKind kind) { return kind == PushKind::needs_you || kind == PushKind::needs_you_on_mac; }

json::Value PushPayload::to_json() const {
  json::Value out = json::Value::object();
  out["chat"] = chat;
  out["kind"] = kind;
  out["text"] = text;
  out["title"] = title;
  return out;
}

std::expected<PushKey, std::string> decode_push_key(const std::optional<std::string>& text) {
  // A missing text is decoded as if empty and must pass the same checks; only a decode of exactly
  // the key's size is accepted.
  auto bytes = util::base64_decode(text.value_or(""));
  if (!bytes) return std::unexpected(std::string("bad push key"));
  if (bytes->size() != PushKey{}.size()) return std::unexpected(std::string("bad push key length"));
  PushKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<std::string, std::string> seal_with_nonce(const PushKey& key, const SealNonce& nonce,
                                                        std::string_view plaintext) {
  // sodium_init returns 1 when the library is already set up, so calling it before every seal is
  // harmless; only a negative result fails.
  if (sodium_init() < 0) return std::unexpected(std::string("encryption failed"));
  // Room for the nonce prefix, the ciphertext (as long as the plaintext) and the tag; no
  // additional data is bound.
  std::vector<std::uint8_t> sealed(nonce.size() + plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data() + nonce.size(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  if (rc != 0) return std::unexpected(std::string("encryption failed"));
  // written counts ciphertext plus tag, so the buffer ends right after the tag.
  sealed.resize(nonce.size() + written);
  return util::base64_encode(sealed);
}

std::expected<std::string, std::string> seal(const PushKey& key, std::string_view plaintext) {
  SealNonce nonce;
  // A fresh random nonce per message, since repeating a nonce under one key breaks this cipher's
  // secrecy and authenticity.
  util::random_bytes(nonce);
  return seal_with_nonce(key, nonce, plaintext);
}

std::string collapse_id(std::string_view push_key_text, std::string_view chat_id) {
  util::Sha256Hasher hash;
  hash.update(push_key_text);
  hash.update(std::string_view("|"));
  hash.update(chat_id);
  const auto digest = hash.finish();
  // The first 16 bytes of the SHA-256 digest, as 32 hex characters. The same key text and chat id
  // always give the same id, so pushes for one chat can be collapsed together.
  return util::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

json::Value push_request_body(std::string_view credential, std::string_view sealed, bool urgent,
                              const std::optional<std::string>& collapse) {
  json::Value body = json::Value::object();
  body["collapseId"] = collapse ? json::Value(*collapse) : json::Value(nullptr);
  body["credential"] = credential;
  body["sealed"] = sealed;
  body["urgent"] = urgent;
  return body;
}

json::Value simulator_payload(std::string_view sealed, bool urgent) {
  json::Value alert = json::Value::object();
  alert["body"] = "New activity in your chats";
  alert["title"] = "Tovix";
  json::Value aps = json::Value::object();
  aps["alert"] = std::move(alert);
  aps["interruption-level"] = urgent ? "time-sensitive" : "active";
  // The alert text is fixed and chat content travels only sealed in "e"; mutable-content 1 lets a
  // notification service extension rewrite the alert.
  aps["mutable-content"] = 1;
  aps["sound"] = "default";
  json::Value payload = json::Value::object();
  payload["Simulator Target Bundle"] = kPhoneAppBundleId;
  payload["aps"] = std::move(aps);
  payload["e"] = sealed;
  return payload;
}

}  // namespace tovix::push

#pragma once
// What a push carries and how it is sealed: the notification's plaintext, its
// sealed form (ChaCha20-Poly1305 under the phone's push key, so the push relay
// learns nothing but the phone's credential and ciphertext), the collapse id
// of non-urgent pushes, and the two envelopes a sealed notification travels
// in: the push relay's request body and the iOS Simulator's payload.
//
// Pure functions of their arguments (apart from the fresh nonce of `seal`);
// any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tovix::push {

// The four kinds a phone may ask for (the texts of its registration).
enum class PushKind { needs_you, finished, needs_you_on_mac, finished_on_mac };

// "needsYou", "finished", "needsYouOnMac", "finishedOnMac".
std::string_view kind_name(PushKind kind);
// Urgent kinds ("needsYou", "needsYouOnMac") break through Focus, have no
// collapse id and are never throttled.
bool is_urgent(PushKind kind);

// The phone app's bundle identifier, which the simulator transport addresses.
inline constexpr std::string_view kPhoneAppBundleId = "app.tovix.phone";

// The plaintext that is sealed.
struct PushPayload {
  std::string chat;
  std::string kind;   // kind_name of the push
  std::string text;   // the body, already in the phone's language
  std::string title;  // the chat's title, "Tovix" when the chat isn't known

  // {"chat", "kind", "text", "title"}.
  json::Value to_json() const;
  bool operator==(const PushPayload&) const = default;
};

using PushKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kSealNonceBytes = 12;
using SealNonce = std::array<std::uint8_t, kSealNonceBytes>;

// The phone's stored pushKey text decoded: standard padded base64 of exactly
// 32 bytes. Errors "bad push key" (not base64) and "bad push key length" (an
// absent key reads as empty).
std::expected<PushKey, std::string> decode_push_key(const std::optional<std::string>& text);

// Standard padded base64 of nonce || ChaCha20-Poly1305 (RFC 8439, no
// associated data) of `plaintext`, the 16-byte tag last. `seal` draws a fresh
// nonce from the system's secure generator; "encryption failed" if the cipher
// refuses.
std::expected<std::string, std::string> seal(const PushKey& key, std::string_view plaintext);
std::expected<std::string, std::string> seal_with_nonce(const PushKey& key, const SealNonce& nonce,
                                                        std::string_view plaintext);

// 32 lowercase hex characters: the first 16 bytes of SHA-256 over the pushKey
// text as stored, "|" and the chat id. One phone and one chat always give the
// same id, and the chat id can't be read from it.
std::string collapse_id(std::string_view push_key_text, std::string_view chat_id);

// The push relay's request body {"collapseId" (null when none), "credential",
// "sealed", "urgent"}.
json::Value push_request_body(std::string_view credential, std::string_view sealed, bool urgent,
                              const std::optional<std::string>& collapse);

// The payload `xcrun simctl push` delivers: a fixed visible alert; the
// notification itself travels sealed in "e".
json::Value simulator_payload(std::string_view sealed, bool urgent);

}  // namespace tovix::push

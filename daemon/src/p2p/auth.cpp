/*
 * Runs the checks on each phone request in a fixed order. First the sender key must match the
 * connection, then the envelope's signature and age pass, then the daemon's start time, then the
 * pairing lookup, and last the replay set. The replay set is one process-wide hash set of (phone,
 * nonce) pairs behind a mutex, hashed with libsodium's keyed short hash under a random key. It
 * tracks its smallest nonce, so pruning scans the set only when something may have aged out. Pair
 * requests skip the lookup and the replay set. Every other request that passes may rewrite the
 * phone's record.
 */
#include "p2p/auth.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "lib/keys.h"
#include "log/log.h"
#include "state/devices.h"

namespace tovix::p2p {
namespace {

// Taken while the program loads, before any connection can exist.
const std::int64_t g_started_at = core::now_ms();

// a - b without overflow.
__int128 difference(std::int64_t a, std::int64_t b) {
  // Widening to 128 bits keeps now - nonce exact for any two 64-bit values, for example a nonce
  // near the most negative int64.
  return static_cast<__int128>(a) - static_cast<__int128>(b);
}

}  // namespace

std::int64_t daemon_started_at() { return g_started_at; }

// Hashes the phone id followed by the nonce's raw bytes. The first sizeof(size_t) bytes of the
// digest become the bucket hash.
std::size_t SeenNonces::Hash::operator()(const Entry& entry) const {
  std::string input;
  input.reserve(entry.first.size() + sizeof(entry.second));
  input.append(entry.first);
  char nonce[sizeof(entry.second)];
  std::memcpy(nonce, &entry.second, sizeof nonce);
  input.append(nonce, sizeof nonce);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                   key.data());
  std::size_t value = 0;
  std::memcpy(&value, out, sizeof value < sizeof out ? sizeof value : sizeof out);
  return value;
}

namespace {

std::array<unsigned char, 16> random_hash_key() {
  static_assert(crypto_shorthash_KEYBYTES == 16);
  // libsodium must be initialised before randombytes_buf can fill the key. A failed init aborts
  // the process.
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 16> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

// Starts with 16 buckets, and the hasher gets a fresh random key for each instance.
SeenNonces::SeenNonces() : entries_(16, Hash{random_hash_key()}) {}

// The caller holds mutex_. While even the oldest nonce is inside the window, this returns at once.
// Otherwise one pass erases the expired pairs and recomputes oldest_ from the survivors. With
// window W, now = oldest_ + W returns at once, and now = oldest_ + W + 1 scans.
void SeenNonces::prune(std::int64_t now) {
  if (entries_.empty() || difference(now, oldest_) <= core::kNonceWindowMs) return;
  std::int64_t oldest = 0;
  bool first = true;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A nonce ahead of now gives a negative difference, so it is kept.
    if (difference(now, it->second) > core::kNonceWindowMs) {
      it = entries_.erase(it);
      continue;
    }
    if (first || it->second < oldest) oldest = it->second;
    first = false;
    ++it;
  }
  oldest_ = oldest;
}

bool SeenNonces::insert(std::string_view phone_id, std::int64_t nonce, std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // An empty set leaves oldest_ meaningless, so the first pair added sets it outright.
  const bool was_empty = entries_.empty();
  // A (phone, nonce) pair already present is a repeat: the set is left as it is and the request is
  // refused.
  if (!entries_.emplace(std::string(phone_id), nonce).second) return false;
  if (was_empty || nonce < oldest_) oldest_ = nonce;
  return true;
}

std::size_t SeenNonces::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SeenNonces& seen_nonces() {
  static SeenNonces nonces;
  return nonces;
}

// Uses the process clock, the daemon's start time and the process-wide replay set.
std::expected<SignedRequest, core::PhoneError> verify_signed_request(const core::Envelope& envelope,
                                                                     std::string_view mac_id,
                                                                     std::string_view phone_id) {
  return verify_signed_request(envelope, mac_id, phone_id,
                               AuthContext{core::now_ms(), daemon_started_at(), seen_nonces()});
}

std::expected<SignedRequest, core::PhoneError> verify_signed_request(const core::Envelope& envelope,
                                                                     std::string_view mac_id,
                                                                     std::string_view phone_id,
                                                                     const AuthContext& context) {
  // The device the envelope names must be the connection's peer key before the signature is even
  // looked at.
  if (envelope.device != phone_id) {
    return std::unexpected(core::PhoneError{i18n::Text(T_OTHER_SIGNER), core::code::kBadRequest});
  }
  auto verified = envelope.verify(mac_id, context.now);
  if (!verified) {
    switch (verified.error().kind()) {
      case core::VerifyError::Kind::NotSigned:
        return std::unexpected(
            core::PhoneError{i18n::Text(T_NOT_SIGNED), core::code::kUnauthorized});
      case core::VerifyError::Kind::TooOld:
        return std::unexpected(core::PhoneError{i18n::Text(T_TOO_OLD), core::code::kExpired});
      case core::VerifyError::Kind::BadArgs:
        return std::unexpected(
            core::PhoneError::literal(verified.error().detail(), core::code::kBadRequest));
    }
  }
  // The nonce is compared with the start time as a wall-clock time in ms. A request signed before
  // this process started is refused as too old.
  if (envelope.nonce < context.started_at) {
    return std::unexpected(core::PhoneError{i18n::Text(T_TOO_OLD), core::code::kExpired});
  }
  SignedRequest request{std::string(phone_id), envelope.cmd, envelope.nonce,
                        std::move(verified->args)};
  // Pair returns before the device lookup and before its nonce is recorded, so pair requests never
  // enter the replay set.
  if (envelope.cmd == "pair") return request;

  auto found = state::lookup_device(phone_id);
  if (!found) {
    return std::unexpected(core::PhoneError{
        i18n::Text(T_PHONES_UNREADABLE, {{"error", i18n::Text::from(found.error().message)}}),
        core::code::kUnknown});
  }
  // The lookup worked but found no device, so this phone has been unpaired.
  if (!*found) {
    return std::unexpected(
        core::PhoneError{i18n::Text(T_NOT_PAIRED_ANYMORE), core::code::kUnauthorized});
  }
  const state::Device& device = **found;

  // The nonce is recorded only once the phone is known to be paired, so refused requests never
  // fill the set.
  if (!context.nonces.insert(phone_id, envelope.nonce, context.now)) {
    return std::unexpected(core::PhoneError{i18n::Text(T_ALREADY_RECEIVED), core::code::kExpired});
  }

  const auto& lang = request.args.lang;
  const bool lang_changed = lang && (!device.lang || *device.lang != *lang);
  const bool keys_new = request.args.relay_keys.value_or(false) && !device.relay_keys;
  // The record is rewritten only when the language changed, relay keys appeared for the first
  // time, or the last write is older than kSeenRefreshMs. A failed write is only logged, and the
  // request still passes.
  const bool stale =
      !device.last_seen || difference(context.now, *device.last_seen) > kSeenRefreshMs;
  if (lang_changed || keys_new || stale) {
    auto noted = state::note_device_seen(
        phone_id, lang ? std::optional<std::string_view>(*lang) : std::nullopt, keys_new);
    if (!noted) log::err("{}paired phones: {}\n", log::log_timestamp(), noted.error().message);
  }
  return request;
}

}  // namespace tovix::p2p

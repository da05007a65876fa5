/*
 * Validates a phone's push registration before it is stored. The transport named in env decides
 * which field is checked: the relay credential or the simulator id. Then the push key must decode
 * to 32 bytes, and every requested kind must be one of kPushKinds. The first failing check becomes
 * a bad_request PhoneError with an English reason.
 */
#include "push/registration.h"

#include <algorithm>

#include <fmt/core.h>

#include "util/encoding.h"

namespace tovix::push {
namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool good_credential(const std::optional<std::string>& credential) {
  // An absent credential fails here, and so does one of 15 or 1025 characters.
  if (!credential || credential->size() < 16 || credential->size() > 1024) return false;
  return std::all_of(credential->begin(), credential->end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool good_simulator_id(const std::optional<std::string>& token) {
  // A leading '-' is refused so that the id, which is later passed to xcrun as an argument, can't
  // be taken for an option.
  if (!token || token->empty() || token->size() > 64 || token->front() == '-') return false;
  return std::all_of(token->begin(), token->end(), [](char c) { return is_alnum(c) || c == '-'; });
}

}  // namespace

std::optional<std::string> first_unknown_push_kind(const std::vector<std::string>& kinds) {
  for (const auto& kind : kinds) {
    if (std::find(std::begin(kPushKinds), std::end(kPushKinds), kind) == std::end(kPushKinds)) {
      return kind;
    }
  }
  return std::nullopt;
}

core::PhoneError bad_notifications_request(std::string_view reason) {
  return core::PhoneError::literal(fmt::format("Notifications: {}.", reason),
                                   core::code::kBadRequest);
}

std::expected<void, core::PhoneError> check_push_registration(
    std::string_view env, const std::optional<std::string>& token,
    const std::optional<std::string>& credential, const std::optional<std::string>& push_key,
    const std::vector<std::string>& kinds) {
  if (env == "relay") {
    if (!good_credential(credential)) {
      return std::unexpected(bad_notifications_request("bad relay credential"));
    }
  } else if (env == "simulator") {
    if (!good_simulator_id(token)) {
      return std::unexpected(bad_notifications_request("bad simulator id"));
    }
  } else {
    return std::unexpected(bad_notifications_request("unknown push service"));
  }
  // An absent key is treated like undecodable text, so both give "bad push key"; so does a key
  // that decodes to 31 or 33 bytes.
  auto key = push_key ? util::base64_decode(*push_key) : std::nullopt;
  if (!key || key->size() != 32) return std::unexpected(bad_notifications_request("bad push key"));
  if (auto unknown = first_unknown_push_kind(kinds)) {
    return std::unexpected(bad_notifications_request(fmt::format("unknown kind {}", *unknown)));
  }
  return {};
}

}  // namespace tovix::push

#pragma once
// The checks a phone's push registration passes before it is stored.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/phone_error.h"

namespace tovix::push {

inline constexpr std::string_view kPushKinds[] = {"needsYou", "finished", "needsYouOnMac",
                                                  "finishedOnMac"};

// The first kind that is not one of the four, or none.
std::optional<std::string> first_unknown_push_kind(const std::vector<std::string>& kinds);
// {"error": "Notifications: {reason}.", "code": "bad_request"}, English only.
core::PhoneError bad_notifications_request(std::string_view reason);
// The checks of a registration with a push service, in order; the first
// failure is the answer.
std::expected<void, core::PhoneError> check_push_registration(
    std::string_view env, const std::optional<std::string>& token,
    const std::optional<std::string>& credential, const std::optional<std::string>& push_key,
    const std::vector<std::string>& kinds);

}  // namespace tovix::push

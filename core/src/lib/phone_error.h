#pragma once
// The error answer of a phone request: a text (rendered in the phone's language
// just before the line goes out) and a short code the app acts on.
#include <string>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"

namespace tovix::core {

// The codes the app knows.
namespace code {
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kUnknownChat = "unknown_chat";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kNotSent = "not_sent";
}  // namespace code

struct PhoneError {
  i18n::Text text;
  // One of the codes above (static text).
  std::string_view code;

  // A refusal with an English-only text.
  static PhoneError literal(std::string text, std::string_view code) {
    return PhoneError{i18n::Text::from(std::move(text)), code};
  }

  // {"code", "error"}: the text in its JSON form, rendered later for the phone.
  json::Value to_json() const;
  // The English text, for log lines.
  std::string english() const { return text.to_string(); }

  friend bool operator==(const PhoneError& a, const PhoneError& b) {
    return a.code == b.code && a.text == b.text;
  }
};

}  // namespace tovix::core

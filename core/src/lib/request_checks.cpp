/*
 * Checks the phone request arguments before any work: required chat id and path, and message
 * images with a count limit, a known picture type and base64 decoding. Each check returns the
 * value the method needs or a ready PhoneError.
 */
#include "lib/request_checks.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace tovix::core {

std::expected<std::string, PhoneError> require_chat_id(const Args& args) {
  // An empty chat id counts as missing. Its code is unknown_chat, while a missing path gets
  // bad_request.
  if (!args.chat_id || args.chat_id->empty()) {
    return std::unexpected(PhoneError::literal("chatId is missing", code::kUnknownChat));
  }
  return *args.chat_id;
}

std::expected<std::string, PhoneError> require_path(const Args& args) {
  if (!args.path || args.path->empty()) {
    return std::unexpected(PhoneError::literal("path is missing", code::kBadRequest));
  }
  return *args.path;
}

std::expected<MessageInput, PhoneError> check_message_images(const Args& args) {
  static constexpr std::array<std::string_view, 4> kTypes{"image/png", "image/gif", "image/jpeg",
                                                          "image/webp"};
  MessageInput input{args.text, {}};
  // Without an images field the text passes through unchanged, even when absent.
  if (!args.images) return input;
  // The count is checked before any decoding, so nine images are refused at once, with {count}
  // filled in as "8".
  if (args.images->size() > kMaxMessageImages) {
    return std::unexpected(
        PhoneError{i18n::Text(T_TOO_MANY_IMAGES,
                              {{"count", i18n::Text::from(std::to_string(kMaxMessageImages))}}),
                   code::kBadRequest});
  }
  const PhoneError unreadable{i18n::Text(T_IMAGE_UNREADABLE), code::kBadRequest};
  for (const auto& image : *args.images) {
    // The type must match one entry exactly, letter case included. The first bad image stops the
    // loop with the same shared refusal as bad base64.
    if (std::find(kTypes.begin(), kTypes.end(), image.mime_type) == kTypes.end()) {
      return std::unexpected(unreadable);
    }
    auto bytes = util::base64_decode(image.data);
    if (!bytes) return std::unexpected(unreadable);
    input.images.push_back({image.mime_type, std::move(*bytes)});
  }
  return input;
}

std::string home_folder_or_root() {
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty is returned as the empty string.
  return home ? std::string(home) : std::string("/");
}

}  // namespace tovix::core

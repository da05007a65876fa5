/*
 * Checks that a chat id has the accepted id shape and percent-encodes it for an app link.
 */
#include "hub/mac_app.h"

#include <fmt/core.h>

namespace tovix::hub {
namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool is_unreserved(char c) { return is_id_char(c) || c == '~'; }

}  // namespace

std::optional<std::string> app_link_id(std::string_view chat_id) {
  // Ids "." and ".." pass the character check, so they are refused here because they would act as
  // path parts.
  if (chat_id.empty() || chat_id.size() > 128 || chat_id == "." || chat_id == "..") return std::nullopt;
  std::string encoded;
  for (char c : chat_id) {
    if (!is_id_char(c)) return std::nullopt;
    if (is_unreserved(c)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

}  // namespace tovix::hub

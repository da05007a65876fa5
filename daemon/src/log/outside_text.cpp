#include "log/outside_text.h"

#include <algorithm>

#include <fmt/core.h>

#include "util/text.h"

namespace tovix::log {

std::string log_safe(std::string_view text, std::size_t limit) {
  const std::string valid = util::to_valid_utf8(text);
  std::string out;
  out.reserve(std::min(valid.size(), limit) + 8);
  // Each character becomes one piece (itself, or its escape); pieces are never split.
  std::string piece;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    piece.clear();
    if (byte == '\\') {
      piece = "\\\\";
    } else if (byte == '\n') {
      piece = "\\n";
    } else if (byte == '\r') {
      piece = "\\r";
    } else if (byte == '\t') {
      piece = "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      piece = fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      // U+0080..U+009F, the C1 controls (NEL among them).
      piece = fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else if (byte == 0xe2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xa8' || valid[i + 2] == '\xa9')) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
      piece = valid[i + 2] == '\xa8' ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      // A whole UTF-8 sequence (the text is valid UTF-8 by now).
      std::size_t len = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
      piece.assign(valid, i, len);
      i += len - 1;
    }
    if (out.size() + piece.size() > limit) {
      out += "\u2026";
      break;
    }
    out += piece;
  }
  return out;
}

}  // namespace tovix::log

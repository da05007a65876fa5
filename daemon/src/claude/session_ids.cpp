/*
 * Makes random version-4 UUID strings for Claude Code sessions and turns a message's images into
 * Claude's base64 image content blocks. The two functions are independent; only the id generator
 * uses util's random source.
 */
#include "claude/session_ids.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "util/encoding.h"

namespace tovix::claude {

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  util::random_bytes(bytes);
  // Byte 6 keeps its low nibble and gets 4, the UUID version, as its high nibble; byte 8 gets
  // binary 10 as its top two bits, the variant.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = util::hex_encode(bytes);
  // The 32 hex digits are split 8-4-4-4-12 into the 36-character form, so digit 12, the first
  // digit of the third group, is always '4' from byte 6.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::vector<json::Value> claude_image_blocks(const std::vector<core::ImageArg>& images) {
  std::vector<json::Value> blocks;
  blocks.reserve(images.size());
  for (const auto& image : images) {
    json::Value source = json::Value::object();
    source["type"] = "base64";
    source["media_type"] = image.mime_type;
    source["data"] = image.data;
    json::Value block = json::Value::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace tovix::claude

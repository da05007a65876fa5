#include "claude/session_ids.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "util/encoding.h"

namespace tovix::claude {

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  util::random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = util::hex_encode(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

bool is_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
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

std::vector<json::Value> data_url_image_items(const std::vector<core::ImageArg>& images) {
  std::vector<json::Value> items;
  items.reserve(images.size());
  for (const auto& image : images) {
    json::Value item = json::Value::object();
    item["type"] = "image";
    item["url"] = fmt::format("data:{};base64,{}", image.mime_type, image.data);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tovix::claude

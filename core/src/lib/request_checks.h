#pragma once
// The small checks the phone methods apply to their arguments before any work:
// each yields what the method needs or the refusal to answer with unchanged.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "i18n/text.h"
#include "lib/args.h"
#include "lib/phone_error.h"
#include "util/encoding.h"

namespace tovix::core {

inline constexpr std::size_t kMaxMessageImages = 8;

// {count}: the most images one message may carry.
inline constexpr i18n::TextEntry T_TOO_MANY_IMAGES{
    "Send at most {count} images at once.",
    "一次最多发送 {count} 张图片。",
    "一度に送れる画像は {count} 枚までです。",
    "이미지는 한 번에 최대 {count}장까지 보낼 수 있습니다."};
inline constexpr i18n::TextEntry T_IMAGE_UNREADABLE{
    "One of the images can't be read. Try another one.",
    "其中一张图片无法读取。请换一张试试。",
    "画像の 1 つを読み込めません。別の画像をお試しください。",
    "이미지 중 하나를 읽을 수 없습니다. 다른 이미지를 사용해 보세요."};

struct MessageImage {
  std::string mime_type;
  util::Bytes data;
  bool operator==(const MessageImage&) const = default;
};

// A phone message: its text as sent and its images, decoded, in request order.
struct MessageInput {
  std::optional<std::string> text;
  std::vector<MessageImage> images;
};

// "chatId", present and not empty.
std::expected<std::string, PhoneError> require_chat_id(const Args& args);
// "path", present and not empty.
std::expected<std::string, PhoneError> require_path(const Args& args);
// At most eight images, each of a known picture type and strict base64.
std::expected<MessageInput, PhoneError> check_message_images(const Args& args);
// $HOME, or "/" when it is not set.
std::string home_folder_or_root();

}  // namespace tovix::core

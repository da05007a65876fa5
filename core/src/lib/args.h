#pragma once
// The arguments of every phone method in one record; each field is optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/record.h"

namespace tovix::core {

// An image attached to a message: its MIME type and its bytes in standard base64.
struct ImageArg {
  std::string mime_type;  // "mimeType"
  std::string data;       // "data"

  bool operator==(const ImageArg&) const = default;
  static const json::Record<ImageArg>& json_record();
};

// Written and read with the JSON keys in this order; see the comments for keys
// that differ from the member names.
struct Args {
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> phone_id;  // "phoneId"
  std::optional<std::string> chat_id;   // "chatId"
  std::optional<std::string> text;
  bool include_archived = false;  // "includeArchived"
  std::optional<std::string> etag;
  bool diff = false;
  std::optional<std::string> after;
  std::optional<std::string> page_tag;  // "pageTag"
  std::optional<std::string> before;
  std::optional<std::string> permission_id;  // "permissionId"
  std::optional<std::string> option_id;      // "optionId"
  std::optional<std::string> project_path;   // "projectPath"
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> token;
  std::optional<std::string> credential;
  std::optional<std::string> push_key;  // "pushKey"
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::string> push_env;  // "pushEnv"
  std::optional<std::string> agent;
  std::optional<std::string> access;
  std::optional<std::vector<ImageArg>> images;
  std::optional<std::string> message_id;  // "messageId"
  bool thumbnail = false;
  std::optional<std::string> request_id;  // "requestId"
  std::optional<std::string> path;
  std::optional<std::string> lang;
  std::optional<bool> relay_keys;  // "relayKeys"

  bool operator==(const Args&) const = default;
  static const json::Record<Args>& json_record();

  // Reads one JSON object (only blanks, tabs, carriage returns and line feeds
  // after it, nesting at most 128 levels). The error's display() is the message
  // with its line and column.
  static json::Result<Args> parse(std::string_view text);
  // Compact JSON with all 32 keys in declared order; absent fields as null.
  std::string to_json_text() const;
};

}  // namespace tovix::core

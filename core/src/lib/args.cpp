/*
 * Binds Args and ImageArg to their JSON keys through json::field and routes parsing and writing
 * through the record layer. Every Args member is either optional or a bool with kDefault, so any
 * key may be absent; unknown keys are skipped, and repeated known keys are refused.
 */
#include "lib/args.h"

namespace tovix::core {

using json::field;
using json::kDefault;

// Both fields use kDefault, so a missing key leaves an empty string; a present key must still hold
// a string.
const json::Record<ImageArg>& ImageArg::json_record() {
  static const json::Record<ImageArg> record("ImageArg", {
      field("mimeType", &ImageArg::mime_type, kDefault),
      field("data", &ImageArg::data, kDefault),
  });
  return record;
}

const json::Record<Args>& Args::json_record() {
  // No field has kOmitDefault, so every key is written, with absent optionals as null. The three
  // bools lack kNullAsDefault, so a null is handed to the bool reader rather than turned into
  // false.
  static const json::Record<Args> record("Args", {
      field("protocol", &Args::protocol),
      field("code", &Args::code),
      field("name", &Args::name),
      field("phoneId", &Args::phone_id),
      field("chatId", &Args::chat_id),
      field("text", &Args::text),
      field("includeArchived", &Args::include_archived, kDefault),
      field("etag", &Args::etag),
      field("diff", &Args::diff, kDefault),
      field("after", &Args::after),
      field("pageTag", &Args::page_tag),
      field("before", &Args::before),
      field("permissionId", &Args::permission_id),
      field("optionId", &Args::option_id),
      field("projectPath", &Args::project_path),
      field("model", &Args::model),
      field("mode", &Args::mode),
      field("effort", &Args::effort),
      field("token", &Args::token),
      field("credential", &Args::credential),
      field("pushKey", &Args::push_key),
      field("kinds", &Args::kinds),
      field("pushEnv", &Args::push_env),
      field("agent", &Args::agent),
      field("access", &Args::access),
      field("images", &Args::images),
      field("messageId", &Args::message_id),
      field("thumbnail", &Args::thumbnail, kDefault),
      field("requestId", &Args::request_id),
      field("path", &Args::path),
      field("lang", &Args::lang),
      field("relayKeys", &Args::relay_keys),
  });
  return record;
}

json::Result<Args> Args::parse(std::string_view text) { return json::from_text<Args>(text); }

std::string Args::to_json_text() const { return json::to_text(*this); }

}  // namespace tovix::core

#pragma once
// Small collectors over the JSON records that Codex writes or sends (rollout
// lines, app-server notifications, the "model/list" answer), shared by the
// history reader and the turn driver, and the model choices of a new chat.
//
// All are pure: a missing array or a value that isn't one is an empty
// sequence, elements of the wrong type are skipped, and nothing fails. A text
// counts only when the value is a JSON string.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/args.h"

namespace tovix::codex {

// The value under `key` of an object; null for a missing key or a non-object.
const json::Value* json_member(const json::Value* object, std::string_view key);
// That value when it is a string.
std::optional<std::string> json_member_text(const json::Value* object, std::string_view key);

// `word` somewhere in the text with a double quote on both sides.
bool has_quoted_word(std::string_view text, std::string_view word);

// The elements of `value` when it is an array; none otherwise.
const json::Value::array_t* array_elements(const json::Value* value);

// The "path" texts of a file change's "changes" elements.
std::vector<std::string> change_paths(const json::Value* changes);
// The "text" of each element whose "type" is one of `types`, in order.
std::vector<std::string> content_texts(const json::Value* content, const std::vector<std::string_view>& types);
// The values that are strings, in order.
std::vector<std::string> string_elements(const json::Value* values);

// An element with a text "mimeType" that starts with "image/" and a text
// "data": that image as it stands; none otherwise.
std::optional<core::ImageArg> typed_image_item(const json::Value& element);
// "image" or "input_image": the data URL in "url", else in "image_url";
// "localImage" or "local_image": the image file at "path"; none otherwise
// (also for a URL that isn't an image data URL or a file that can't be read).
std::optional<core::ImageArg> image_element(const json::Value& element);
// typed_image_item of the elements whose "type" is "image".
std::vector<core::ImageArg> typed_images(const json::Value* content);
// image_element of every element.
std::vector<core::ImageArg> collect_images(const json::Value* content);

// The wording of an error text that Codex sends: for JSON text (trimmed) whose
// "error" object (or the value itself) has a text "message", that message
// trimmed, followed by " ({code})" when "code" is a text too; any other text
// unchanged.
std::string codex_error_text(std::string_view raw);

// Copies of the model entries whose "hidden" isn't the JSON value true.
std::vector<json::Value> visible_codex_models(const json::Value* data);
// {"value": E, "name": E with a lower-case ASCII first letter raised,
// "description": the element's or null} for an element whose
// "reasoningEffort" is a text E; none otherwise.
std::optional<json::Value> codex_effort_choice(const json::Value& element);
// The effort choices of one model entry's "supportedReasoningEfforts".
json::Value codex_model_efforts(const json::Value& model);
// One {"description", "efforts", "name", "value"} per entry, copied from its
// "description", efforts, "displayName" and "model" (null when missing).
json::Value codex_model_choices(const std::vector<json::Value>& models);

}  // namespace tovix::codex

/*
 * Turns loosely shaped Codex JSON into plain values. Every collector starts from array_elements or
 * json_member, which answer null for a value of the wrong shape, so a missing or odd record gives
 * an empty list or none instead of an error. member_text accepts only JSON strings, so a number
 * under "path", "type" or "text" makes an element be skipped. Image elements go through the agents
 * data-URL and file readers. The model helpers reshape a "model/list" answer into the choice
 * objects a new chat offers.
 */
#include "codex/records.h"

#include <algorithm>

#include "agents/images.h"
#include "codex/outside.h"
#include "util/text.h"

namespace tovix::codex {
namespace {

// A reference-taking wrapper over json_member; a non-object still gives null.
const json::Value* member(const json::Value& object, std::string_view key) { return json_member(&object, key); }

const std::string* member_text(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  // Returns a pointer into `object`, not a copy, so it is valid only while `object` lives
  // unchanged.
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

json::Value copy_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  // A missing key becomes JSON null, so every choice object carries the key even when Codex left
  // it out.
  return value != nullptr ? *value : json::Value(nullptr);
}

}  // namespace

const json::Value* json_member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> json_member_text(const json::Value* object, std::string_view key) {
  const json::Value* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool has_quoted_word(std::string_view text, std::string_view word) {
  // Each search resumes one byte past the last hit, so every occurrence is tried; e.g. word "ab"
  // in `x "ab"` is found at 3, with '"' at 2 and 5, so the result is true.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    // The bounds checks keep both neighbour reads inside the text, so a hit at the very start or
    // end never counts.
    if (at > 0 && text[at - 1] == '"' && at + word.size() < text.size() && text[at + word.size()] == '"') return true;
  }
  return false;
}

const json::Value::array_t* array_elements(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return nullptr;
  return &value->get_ref<const json::Value::array_t&>();
}

std::vector<std::string> change_paths(const json::Value* changes) {
  std::vector<std::string> paths;
  if (const auto* elements = array_elements(changes)) {
    for (const auto& element : *elements) {
      // Elements without a string "path" are dropped silently, so the result may be shorter than
      // the array.
      if (const auto* path = member_text(element, "path")) paths.push_back(*path);
    }
  }
  return paths;
}

std::vector<std::string> content_texts(const json::Value* content, const std::vector<std::string_view>& types) {
  std::vector<std::string> texts;
  if (const auto* elements = array_elements(content)) {
    for (const auto& element : *elements) {
      const auto* type = member_text(element, "type");
      // An element with no string "type", or with a type not listed, is skipped; an empty `types`
      // yields no texts.
      if (type == nullptr || std::find(types.begin(), types.end(), *type) == types.end()) continue;
      if (const auto* text = member_text(element, "text")) texts.push_back(*text);
    }
  }
  return texts;
}

std::vector<std::string> string_elements(const json::Value* values) {
  std::vector<std::string> texts;
  if (const auto* elements = array_elements(values)) {
    for (const auto& element : *elements) {
      if (element.is_string()) texts.push_back(element.get<std::string>());
    }
  }
  return texts;
}

std::optional<core::ImageArg> typed_image_item(const json::Value& element) {
  const auto* mime = member_text(element, "mimeType");
  const auto* data = member_text(element, "data");
  // Only the mime prefix is checked; "data" is passed on as it stands, without decoding.
  if (mime == nullptr || data == nullptr || !mime->starts_with("image/")) return std::nullopt;
  return core::ImageArg{*mime, *data};
}

std::optional<core::ImageArg> image_element(const json::Value& element) {
  const auto* type = member_text(element, "type");
  if (type == nullptr) return std::nullopt;
  // Two spellings of each kind are accepted; "url" wins over "image_url" when both are strings.
  if (*type == "image" || *type == "input_image") {
    const auto* url = member_text(element, "url");
    if (url == nullptr) url = member_text(element, "image_url");
    if (url == nullptr) return std::nullopt;
    // Whether the URL holds a usable image is decided by the agents helper, and its none is passed
    // on unchanged.
    return agents::parse_image_data_url(*url);
  }
  if (*type == "localImage" || *type == "local_image") {
    const auto* path = member_text(element, "path");
    if (path == nullptr) return std::nullopt;
    // Reads the file named by the record from disk, so this call blocks on the file system.
    return agents::read_image_file(*path);
  }
  return std::nullopt;
}

std::vector<core::ImageArg> typed_images(const json::Value* content) {
  std::vector<core::ImageArg> images;
  if (const auto* elements = array_elements(content)) {
    for (const auto& element : *elements) {
      const auto* type = member_text(element, "type");
      // Unlike collect_images, only "image" counts here, and the image must be inline
      // mimeType/data rather than a URL.
      if (type == nullptr || *type != "image") continue;
      if (auto image = typed_image_item(element)) images.push_back(std::move(*image));
    }
  }
  return images;
}

std::vector<core::ImageArg> collect_images(const json::Value* content) {
  std::vector<core::ImageArg> images;
  if (const auto* elements = array_elements(content)) {
    for (const auto& element : *elements) {
      if (auto image = image_element(element)) images.push_back(std::move(*image));
    }
  }
  return images;
}

std::string codex_error_text(std::string_view raw) {
  // Parsing sees the trimmed text, but the untrimmed `raw` is what comes back when parsing fails
  // or no message exists.
  auto value = parse_outside_json(util::trim(raw));
  if (!value) return std::string(raw);
  const json::Value* error = member(*value, "error");
  // A non-object "error" is ignored and the top-level value is read instead, so
  // {"message":"x","code":"y"} also gives "x (y)".
  const json::Value& object = error != nullptr && error->is_object() ? *error : *value;
  const auto* message = member_text(object, "message");
  if (message == nullptr) return std::string(raw);
  std::string text(util::trim(*message));
  // Only a string code is appended: {"error":{"message":" Rate limited ","code":"429"}} gives
  // "Rate limited (429)", while a numeric code adds nothing.
  if (const auto* code = member_text(object, "code")) text += " (" + *code + ")";
  return text;
}

std::vector<json::Value> visible_codex_models(const json::Value* data) {
  std::vector<json::Value> models;
  if (const auto* elements = array_elements(data)) {
    for (const auto& element : *elements) {
      const json::Value* hidden = member(element, "hidden");
      // Only the boolean true hides a model; "hidden": 1 or "yes" keeps it.
      if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) continue;
      models.push_back(element);
    }
  }
  return models;
}

std::optional<json::Value> codex_effort_choice(const json::Value& element) {
  const auto* effort = member_text(element, "reasoningEffort");
  if (effort == nullptr) return std::nullopt;
  std::string name = *effort;
  // Only an ASCII lower-case first byte is raised, e.g. "medium" becomes "Medium"; an upper-case
  // or multi-byte start is left as is.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  json::Value choice = json::Value::object();
  choice["value"] = *effort;
  choice["name"] = std::move(name);
  choice["description"] = copy_or_null(element, "description");
  return choice;
}

json::Value codex_model_efforts(const json::Value& model) {
  json::Value efforts = json::Value::array();
  // A model without an array under "supportedReasoningEfforts" gets an empty efforts array, not
  // null.
  if (const auto* elements = array_elements(member(model, "supportedReasoningEfforts"))) {
    for (const auto& element : *elements) {
      if (auto choice = codex_effort_choice(element)) efforts.push_back(std::move(*choice));
    }
  }
  return efforts;
}

json::Value codex_model_choices(const std::vector<json::Value>& models) {
  json::Value choices = json::Value::array();
  for (const auto& model : models) {
    json::Value choice = json::Value::object();
    choice["description"] = copy_or_null(model, "description");
    choice["efforts"] = codex_model_efforts(model);
    choice["name"] = copy_or_null(model, "displayName");
    choice["value"] = copy_or_null(model, "model");
    choices.push_back(std::move(choice));
  }
  return choices;
}

}  // namespace tovix::codex

/*
 * Turns the lines of a Codex rollout, one JSON record per line, into chat messages, and finds the
 * images of one message again later. parse_rollout_text keeps "response_item" records for
 * raw_record and a few "event_msg" kinds, filling two message lists, each with a parallel list of
 * the byte offsets of their lines. join_earlier puts an earlier segment's result in front of a
 * later one and matches tool outputs to calls across them. A message id leads back to its line:
 * "r{offset}" is a byte offset, other ids are item ids, and a "b{level}." prefix picks a segment
 * of the rollout chain.
 */
#include "codex/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "agents/helpers.h"
#include "agents/images.h"
#include "codex/install.h"
#include "codex/outside.h"
#include "agents/outside_files.h"
#include "codex/records.h"
#include "codex/rollout.h"
#include "model/history.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {


// Counts the elements of a content array whose "type" is one of the given names; no content, or
// content that isn't an array, counts 0.
std::size_t count_typed(const json::Value* content, std::initializer_list<std::string_view> types) {
  std::size_t count = 0;
  if (const auto* elements = array_elements(content)) {
    for (const auto& element : *elements) {
      const auto type = json_member_text(&element, "type");
      if (type && std::find(types.begin(), types.end(), *type) != types.end()) ++count;
    }
  }
  return count;
}

// Zero becomes none, so a message without images carries no count at all.
std::optional<std::uint64_t> image_count(std::size_t count) {
  if (count == 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

// A value's text: a string as it is, anything else as compact JSON.
std::string value_text(const json::Value& value) {
  return value.is_string() ? value.get<std::string>() : json::write(value);
}

// Empty text gives none rather than an empty output; longer text is cut to kToolTextLimit
// characters.
std::optional<std::string> limited(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return util::truncate_chars(text, kToolTextLimit);
}

// The item type with its first letter lower-cased ("UserMessage" → "userMessage").
std::string item_type(const json::Value& item) {
  auto type = json_member_text(&item, "type").value_or("");
  // Only an ASCII capital in the first byte is lowered, so "UserMessage" and "userMessage" both
  // match the camel-case names that convert_codex_item and record_images test.
  if (!type.empty() && type[0] >= 'A' && type[0] <= 'Z') type[0] = static_cast<char>(type[0] - 'A' + 'a');
  return type;
}

// The result blocks of an MCP or dynamic tool call: a text block that holds a
// JSON object whose "content" is all text and image blocks stands for those.
std::vector<json::Value> result_blocks(const json::Value& item) {
  std::vector<json::Value> blocks;
  const auto* elements = array_elements(json_member(json_member(&item, "result"), "content"));
  if (elements == nullptr) return blocks;
  for (const auto& block : *elements) {
    // A text block is unwrapped only when, after leading white space, it starts with '{', parses,
    // is an object and has a "content" list of text and image blocks alone; any other block is
    // kept as it is. An object whose "content" is an empty list passes the test and adds no
    // blocks, so that text block drops out.
    if (auto text = json_member_text(&block, "text"); text && util::trim_start(*text).starts_with('{')) {
      if (auto inner = parse_outside_json(*text)) {
        const auto* list = array_elements(json_member(&*inner, "content"));
        const bool all_blocks = list != nullptr && std::all_of(list->begin(), list->end(), [](const json::Value& e) {
                                  const auto type = json_member_text(&e, "type");
                                  return type && (*type == "text" || *type == "image");
                                });
        if (inner->is_object() && all_blocks) {
          blocks.insert(blocks.end(), list->begin(), list->end());
          continue;
        }
      }
    }
    blocks.push_back(block);
  }
  return blocks;
}

// A "file://" path without its scheme and with its percent escapes decoded.
std::string image_view_path(std::string path) {
  // Any other path is returned unchanged.
  if (!path.starts_with("file://")) return path;
  std::string_view rest = std::string_view(path).substr(7);
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  return decoded;
}

model::Message text_message(std::string id, std::string kind, std::string text, std::optional<std::uint64_t> images,
                            std::optional<std::string> at) {
  model::Message message;
  message.id = std::move(id);
  message.kind = std::move(kind);
  message.text = std::move(text);
  message.images = images;
  message.at = std::move(at);
  return message;
}

std::optional<model::Message> command_execution(std::string id, const json::Value& item, std::optional<std::string> at) {
  const std::string command = command_text(json_member(&item, "command"));
  const json::Value* actions = json_member(&item, "parsed_cmd");
  // "parsed_cmd" is used when it is an array; otherwise "commandActions", which may be missing
  // too, leaving the tool a plain shell call.
  if (actions == nullptr || !actions->is_array()) actions = json_member(&item, "commandActions");
  const auto* list = array_elements(actions);
  model::Tool tool{"Shell", "bash", tool_status_name(json_member(&item, "status")), util::truncate_chars(command, kToolTextLimit),
                   std::nullopt};
  std::string detail = command;
  // Only a command that parsed to exactly one action is renamed: list_files and search become a
  // Search, read becomes a Read whose detail is the action's path, or the command when the path is
  // missing.
  if (list != nullptr && list->size() == 1) {
    const auto type = json_member_text(&list->front(), "type").value_or("");
    if (type == "list_files" || type == "search") {
      tool.name = "Search";
      tool.kind = "search";
    } else if (type == "read") {
      tool.name = "Read";
      tool.kind = "read";
      detail = json_member_text(&list->front(), "path").value_or(command);
    }
  }
  // The first of these keys that holds text gives the output; later keys are not looked at even
  // when that text is empty.
  for (const char* key : {"aggregated_output", "aggregatedOutput", "formatted_output"}) {
    if (auto output = json_member_text(&item, key)) {
      tool.output = limited(*output);
      break;
    }
  }
  return model::tool_entry(std::move(id), std::move(tool), model::home_relative_path(detail), std::move(at));
}

std::optional<model::Message> file_change(std::string id, const json::Value& item, std::optional<std::string> at) {
  const json::Value* changes = json_member(&item, "changes");
  const auto edits = changes != nullptr ? agents::collect_edit_diffs(*changes)
                                        : std::vector<std::pair<std::string, std::string>>{};
  std::string detail;
  // The detail names the first edited path and counts the rest: three edits give "{first path} and
  // 2 more". No edits leave it empty.
  if (!edits.empty()) detail = model::home_relative_path(edits.front().first);
  if (edits.size() > 1) detail = fmt::format("{} and {} more", detail, edits.size() - 1);
  std::string paths, diffs;
  // Paths and diffs are joined line by line in the same order; the paths become the tool's input,
  // the diffs its output.
  for (const auto& [path, diff] : edits) {
    if (!paths.empty()) paths += '\n';
    paths += path;
    if (!diffs.empty()) diffs += '\n';
    diffs += diff;
  }
  model::Tool tool{"Edit", "edit", tool_status_name(json_member(&item, "status")), util::truncate_chars(paths, kToolTextLimit),
                   limited(diffs)};
  return model::tool_entry(std::move(id), std::move(tool), detail, std::move(at));
}

std::optional<model::Message> tool_call(std::string id, const json::Value& item, std::optional<std::string> at) {
  const auto arguments = json_member(&item, "arguments");
  // The name comes from "tool" ("Tool" when missing); the arguments are shown as compact JSON, or
  // "null" when there are none.
  model::Tool tool{json_member_text(&item, "tool").value_or("Tool"), "other", tool_status_name(json_member(&item, "status")),
                   util::truncate_chars(arguments != nullptr ? json::write(*arguments) : "null", kToolTextLimit),
                   std::nullopt};
  std::string output;
  std::size_t images = 0;
  // Texts of the result blocks are joined with newlines into the output; image blocks are only
  // counted here, and record_images fetches their data.
  for (const auto& block : result_blocks(item)) {
    if (json_member_text(&block, "type") == "image") ++images;
    if (auto text = json_member_text(&block, "text")) {
      if (!output.empty()) output += '\n';
      output += *text;
    }
  }
  tool.output = limited(output);
  auto message = model::tool_entry(std::move(id), std::move(tool), "", std::move(at));
  message.images = image_count(images);
  return message;
}

void raw_record(const json::Value& payload, const std::string& ptype, std::string id, std::uint64_t offset,
                const std::optional<std::string>& timestamp, ParsedRollout& parsed) {
  // Handles the payload of a "response_item" record. Every message kept is pushed together with
  // its line offset, so raw_messages and raw_offsets stay the same length and share indices, which
  // calls and join_earlier rely on.
  if (ptype == "message") {
    const std::string role = json_member_text(&payload, "role").value_or("");
    std::string text = content_text(json_member(&payload, "content"), {"input_text", "output_text"});
    std::size_t images = 0;
    // Only user and assistant roles are kept; a user text that is an automation's heartbeat is
    // relabelled before the checks below, while an assistant's text loses its heartbeat blocks.
    if (role == "user") {
      if (auto label = automation_label(text)) text = std::move(*label);
      images = count_typed(json_member(&payload, "content"), {"input_image"});
    } else if (role == "assistant") {
      text = strip_heartbeat(text);
    } else {
      return;
    }
    if (util::is_blank(text) && images == 0) return;
    // Text that starts with '<' after leading white space is dropped; an automation prompt has
    // already become "Automation: …" here, so it survives this check.
    if (util::trim_start(text).starts_with('<')) return;
    parsed.raw_messages.push_back(text_message(std::move(id), role, std::move(text), image_count(images), timestamp));
    parsed.raw_offsets.push_back(offset);
    return;
  }
  if (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "local_shell_call") {
    const std::string name = json_member_text(&payload, "name").value_or("Tool");
    // The arguments come from "arguments", else "input", else nothing; they are parsed as JSON
    // only to find a "command", which makes the call a shell call whatever its name.
    std::string args = json_member_text(&payload, "arguments").value_or(json_member_text(&payload, "input").value_or(""));
    const auto parsed_args = parse_outside_json(args);
    const std::string command = command_text(parsed_args ? json_member(&*parsed_args, "command") : nullptr);
    std::string kind = "other";
    if (name == "shell" || !command.empty()) {
      kind = "bash";
    } else if (name == "apply_patch") {
      kind = "edit";
    }
    // A call starts as running; its status becomes completed only when a matching output is found,
    // here or in join_earlier.
    model::Tool tool{name, kind, "running", util::truncate_chars(args, kToolTextLimit), std::nullopt};
    parsed.raw_messages.push_back(model::tool_entry(std::move(id), std::move(tool), model::home_relative_path(command), timestamp));
    parsed.raw_offsets.push_back(offset);
    // Maps call_id to this entry's index in raw_messages; a later call with the same id takes the
    // slot over.
    if (auto call = json_member_text(&payload, "call_id")) parsed.calls[*call] = parsed.raw_messages.size() - 1;
    return;
  }
  if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
    auto call = json_member_text(&payload, "call_id");
    // An output without call_id is dropped.
    if (!call) return;
    const json::Value* output = json_member(&payload, "output");
    std::optional<std::string> text = output != nullptr ? limited(value_text(*output)) : std::nullopt;
    auto it = parsed.calls.find(*call);
    // An output whose call isn't in this text is kept with its call id, so join_earlier can match
    // it against an earlier segment's calls.
    if (it == parsed.calls.end()) {
      parsed.unmatched_outputs.emplace_back(std::move(*call), std::move(text));
      return;
    }
    auto& message = parsed.raw_messages[it->second];
    if (!message.tool) return;
    message.tool->output = std::move(text);
    message.tool->status = "completed";
  }
}

// Lines shorter than this are parsed as they are.
constexpr std::size_t kCutMinLine = 65'536;
// A base64 run of a data URL longer than this is left out.
constexpr std::size_t kCutMinRun = 1'024;

// The line without the payloads of its long image data URLs: JSON strings
// that are a whole "data:image/…;base64,…" URL keep everything but the run of
// base64 text, which ends at the string's closing quote (base64 needs no
// escapes, so a backslash in it means it is something else).
std::string_view without_inline_data(std::string_view line, std::string& storage) {
  // Lines below kCutMinLine come back unchanged and storage isn't touched. The returned view may
  // point into storage, so it stays valid only until storage is next written.
  if (line.size() < kCutMinLine) return line;
  constexpr std::string_view key = ";base64,", scheme = "\"data:image/";
  bool cut = false;
  std::size_t copied = 0;  // line[0..copied) is in storage already
  std::size_t pos = 0;
  while (true) {
    // Each ";base64," is checked against the string around it; the search then goes on from the
    // closing quote, so each URL is looked at once.
    const std::size_t found = line.find(key, pos);
    if (found == std::string_view::npos) break;
    const std::size_t start = found + key.size();
    const std::size_t quote = line.find('"', start);
    if (quote == std::string_view::npos) break;
    pos = quote;
    const std::size_t opening = line.rfind('"', found);
    // A run is kept when it is 1024 bytes or shorter, when no quote comes before the key, when
    // that quote isn't followed by "data:image/", or when the run holds a backslash.
    if (quote - start <= kCutMinRun || opening == std::string_view::npos ||
        line.substr(opening, scheme.size()) != scheme ||
        line.substr(start, quote - start).find('\\') != std::string_view::npos) {
      continue;
    }
    // Storage is cleared only on the first cut of a call, so later cuts in the same line append to
    // it.
    if (!cut) {
      storage.clear();
      storage.reserve(line.size() - (quote - start));
      cut = true;
    }
    // Everything up to and including ";base64," is copied and copied jumps to the closing quote,
    // so only the base64 run is left out: the string "data:image/png;base64,AAAA…" becomes
    // "data:image/png;base64,".
    storage.append(line.substr(copied, start - copied));
    copied = quote;
  }
  if (!cut) return line;
  storage.append(line.substr(copied));
  return storage;
}

}  // namespace

std::string content_text(const json::Value* content, const std::vector<std::string_view>& types) {
  std::string text;
  bool first = true;
  // Pieces are joined with one newline between them; no pieces give an empty string.
  for (const auto& piece : content_texts(content, types)) {
    if (!first) text += '\n';
    first = false;
    text += piece;
  }
  return text;
}

// Takes the first opening tag and the first closing tag after it and trims what lies between, e.g.
// "<message> hi </message>" gives "hi"; a missing tag of either kind gives none.
std::optional<std::string> tag_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t inner = start + open.size();
  const std::size_t stop = text.find(close, inner);
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(util::trim(text.substr(inner, stop - inner)));
}

std::string strip_heartbeat(std::string_view input) {
  // A reply that is only "DONT_NOTIFY", white space aside, is shown as nothing.
  if (util::trim(input) == "DONT_NOTIFY") return "";
  constexpr std::string_view open = "<heartbeat>", close = "</heartbeat>";
  if (input.find(open) == std::string_view::npos) return std::string(input);
  std::string text(input);
  std::optional<std::string> message;
  // Each pass removes the first complete heartbeat block, with a "```xml" or "```" fence just
  // before it and a "```" just after it, and joins the text around it with a blank line. An
  // opening tag without a closing one ends the loop and stays in the text.
  while (true) {
    const std::size_t start = text.find(open);
    if (start == std::string::npos) break;
    const std::size_t stop = text.find(close, start + open.size());
    if (stop == std::string::npos) break;
    const std::size_t after_block = stop + close.size();
    // The last block holding a message tag wins, and it is returned only when nothing else is
    // left: a fenced block whose only content is <message>ok</message> gives "ok".
    if (auto said = tag_text(std::string_view(text).substr(start, after_block - start), "message")) message = said;
    std::string_view before = util::trim_end(std::string_view(text).substr(0, start));
    if (before.ends_with("```xml")) {
      before.remove_suffix(6);
    } else if (before.ends_with("```")) {
      before.remove_suffix(3);
    }
    before = util::trim_end(before);
    std::string_view after = util::trim_start(std::string_view(text).substr(after_block));
    if (after.starts_with("```")) after.remove_prefix(3);
    after = util::trim_start(after);
    text = fmt::format("{}\n\n{}", before, after);
  }
  std::string result(util::trim(text));
  if (result.empty()) return message.value_or("");
  return result;
}

std::optional<std::string> automation_label(std::string_view input) {
  const std::string_view text = util::trim(input);
  // The whole trimmed text must be one heartbeat wrapper longer than 11 characters with an
  // instructions tag inside; anything else is not an automation.
  if (util::char_count(text) <= 11 || !text.starts_with("<heartbeat>") || !text.ends_with("</heartbeat>") ||
      !tag_text(text, "instructions")) {
    return std::nullopt;
  }
  const auto id = tag_text(text, "automation_id");
  // No automation_id, or an empty one, gives the plain label.
  if (!id || id->empty()) return std::string("Automation");
  // Only ids of ASCII letters, digits, '-' and '_' are looked up, so the id can't add separators
  // or dots to the path below; other ids are shown as they are.
  const bool plain = std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  std::optional<std::string> name;
  if (plain) {
    // A small settings file: 1 MiB is far more than it ever holds.
    const fs::path path = codex_home_dir() / "automations" / *id / "automation.toml";
    auto bytes = agents::read_outside_file(path, kMiB, Links::Follow);
    // A failed read or no file leaves name empty, and the id is shown instead.
    if (bytes && *bytes) {
      const std::string content = util::to_valid_utf8(**bytes);
      std::string_view rest = content;
      // Only the first line written exactly as name = "…" is used, and the loop stops there even
      // when its value is blank; other TOML forms of the key aren't read.
      while (!rest.empty() && !name) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("name = \"") || line.size() <= 8 || !line.ends_with('"')) continue;
        std::string value(line.substr(8, line.size() - 9));
        // Escaped quotes are undone first, then escaped backslashes; other escapes stay as
        // written.
        for (std::size_t at = 0; (at = value.find("\\\"", at)) != std::string::npos;) value.replace(at, 2, "\""), at += 1;
        for (std::size_t at = 0; (at = value.find("\\\\", at)) != std::string::npos;) value.replace(at, 2, "\\"), at += 1;
        if (!util::is_blank(value)) name = std::move(value);
        break;
      }
    }
  }
  // For id "daily-1" whose file has name = "Daily check" this gives "Automation: Daily check";
  // without a usable name, "Automation: daily-1".
  return "Automation: " + name.value_or(*id);
}

std::string shell_command_text(std::string_view command) {
  for (std::string_view prefix : {"/bin/zsh", "/bin/bash", "/bin/sh", "zsh", "bash", "sh"}) {
    // The prefix needn't be followed by a space; a command like "shasum x" matches "sh" but lacks
    // -lc or -c, so it goes on to the next prefix and finally comes back whole.
    if (!command.starts_with(prefix)) continue;
    const std::string_view rest = util::trim_start(command.substr(prefix.size()));
    std::string_view script;
    if (rest.starts_with("-lc ")) {
      script = rest.substr(4);
    } else if (rest.starts_with("-c ")) {
      script = rest.substr(3);
    } else {
      continue;
    }
    script = util::trim(script);
    // Surrounding single quotes are removed only when none appear inside, e.g. /bin/zsh -lc 'git
    // status' gives git status; double quotes stay.
    if (script.size() >= 2 && script.front() == '\'' && script.back() == '\'' &&
        script.substr(1, script.size() - 2).find('\'') == std::string_view::npos) {
      script = script.substr(1, script.size() - 2);
    }
    return std::string(script);
  }
  return std::string(command);
}

std::string command_text(const json::Value* command) {
  if (command == nullptr) return "";
  if (command->is_string()) return shell_command_text(command->get_ref<const std::string&>());
  if (!command->is_array()) return "";
  const auto words = string_elements(command);
  // An argv like ["bash", "-lc", "ls -a"] shows only its script; any other array is its words
  // joined by single spaces.
  if (words.size() == 3 && words[1].starts_with('-') && words[1].ends_with('c')) return words[2];
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::string tool_status_name(const json::Value* status) {
  if (status != nullptr && status->is_string()) {
    const auto& text = status->get_ref<const std::string&>();
    if (text == "failed" || text == "declined") return "failed";
    if (text == "inProgress" || text == "in_progress") return "running";
  }
  // Any other status, and a missing or non-text one, counts as completed.
  return "completed";
}

std::optional<model::Message> convert_codex_item(const json::Value& item, std::optional<std::string> at) {
  auto id = json_member_text(&item, "id");
  // An item without id gives no message, since the id becomes the message's id.
  if (!id) return std::nullopt;
  const std::string type = item_type(item);
  if (type == "userMessage") {
    const json::Value* content = json_member(&item, "content");
    std::string text = content_text(content, {"text"});
    if (auto label = automation_label(text)) text = std::move(*label);
    // Three spellings of image blocks are counted, and a message that is only images is kept.
    const std::size_t images = count_typed(content, {"local_image", "localImage", "image"});
    if (util::is_blank(text) && images == 0) return std::nullopt;
    return text_message(std::move(*id), "user", std::move(text), image_count(images), std::move(at));
  }
  if (type == "agentMessage") {
    auto text = json_member_text(&item, "text");
    // A missing "text" falls back to the text pieces of "content".
    if (!text) text = content_text(json_member(&item, "content"), {"Text", "text", "output_text"});
    std::string shown = strip_heartbeat(*text);
    if (util::is_blank(shown)) return std::nullopt;
    return text_message(std::move(*id), "assistant", std::move(shown), std::nullopt, std::move(at));
  }
  if (type == "commandExecution") return command_execution(std::move(*id), item, std::move(at));
  if (type == "fileChange") return file_change(std::move(*id), item, std::move(at));
  if (type == "webSearch") {
    const std::string query = json_member_text(&item, "query").value_or("");
    model::Tool tool{"WebSearch", "web", "completed", query, std::nullopt};
    return model::tool_entry(std::move(*id), std::move(tool), model::home_relative_path(query), std::move(at));
  }
  if (type == "imageView") {
    auto path = json_member_text(&item, "path");
    if (!path) return std::nullopt;
    // The path is decoded from a file URL before it is shown; record_images decodes it the same
    // way to read the image.
    const std::string file = image_view_path(std::move(*path));
    model::Tool tool{"Read", "read", "completed", util::truncate_chars(file, kToolTextLimit), std::nullopt};
    return model::tool_entry(std::move(*id), std::move(tool), model::home_relative_path(file), std::move(at));
  }
  if (type == "mcpToolCall" || type == "dynamicToolCall") return tool_call(std::move(*id), item, std::move(at));
  // Any other item type is not shown.
  return std::nullopt;
}

ParsedRollout parse_rollout_text(std::string_view text, std::uint64_t offset) {
  ParsedRollout parsed;
  std::string storage, valid;
  for_each_line(text, offset, [&](std::string_view raw_line, std::uint64_t at) {
    const std::string_view line = without_inline_data(raw_line, storage);
    // A plain text test for the quoted record and event names skips most lines before any JSON is
    // parsed.
    const bool event = has_quoted_word(line, "event_msg") &&
                       (has_quoted_word(line, "item_completed") || has_quoted_word(line, "task_started") ||
                        has_quoted_word(line, "task_complete") || has_quoted_word(line, "turn_aborted"));
    if (!event && !has_quoted_word(line, "response_item")) return;
    std::string_view json_text = line;
    // Invalid UTF-8 is repaired into valid, which is reused across lines.
    if (!util::is_valid_utf8(line)) json_text = valid = util::to_valid_utf8(line);
    const auto record = parse_outside_json(json_text);
    if (!record) return;
    const auto timestamp = json_member_text(&*record, "timestamp");
    const auto type = json_member_text(&*record, "type");
    const json::Value* payload = json_member(&*record, "payload");
    const auto ptype = json_member_text(payload, "type");
    if (!type || !ptype) return;
    if (*type == "response_item") {
      // Raw messages are named "r" plus the line's offset, which find_codex_message_images reads
      // back to reach the line.
      raw_record(*payload, *ptype, fmt::format("r{}", at), at, timestamp, parsed);
      return;
    }
    if (*type != "event_msg") return;
    if (*ptype == "task_started" || *ptype == "task_complete" || *ptype == "turn_aborted") {
      // The last turn event in the text decides the state: task_started means running,
      // task_complete and turn_aborted mean ended.
      parsed.turn_state = *ptype == "task_started" ? RolloutTurn::running : RolloutTurn::ended;
      parsed.turn_offsets.push_back(at);
      // A turn's error message is added to both lists with id "e" plus the offset, so both lists
      // carry it.
      if (auto message = json_member_text(json_member(payload, "error"), "message")) {
        auto error = text_message(fmt::format("e{}", at), "assistant", codex_error_text(*message), std::nullopt, timestamp);
        parsed.item_messages.push_back(error);
        parsed.item_offsets.push_back(at);
        parsed.raw_messages.push_back(std::move(error));
        parsed.raw_offsets.push_back(at);
      }
      return;
    }
    if (*ptype == "item_completed") {
      const json::Value* item = json_member(payload, "item");
      if (item == nullptr) return;
      if (auto message = convert_codex_item(*item, timestamp)) {
        parsed.item_messages.push_back(std::move(*message));
        parsed.item_offsets.push_back(at);
      }
    }
  });
  return parsed;
}

// later is the parsed text that follows earlier; the joined result is left in later, with
// earlier's messages and offsets first.
void join_earlier(ParsedRollout& later, ParsedRollout earlier) {
  // Outputs later couldn't match are matched against earlier's calls now; those still unmatched
  // move to earlier's list, so a still earlier segment can try them.
  for (auto& [call, output] : later.unmatched_outputs) {
    auto it = earlier.calls.find(call);
    if (it == earlier.calls.end()) {
      earlier.unmatched_outputs.emplace_back(std::move(call), std::move(output));
      continue;
    }
    auto& message = earlier.raw_messages[it->second];
    if (!message.tool) continue;
    message.tool->output = std::move(output);
    message.tool->status = "completed";
  }
  // Appends back to front and moves the whole into back, so back ends up holding front's elements
  // followed by its own.
  auto join = [](auto& front, auto& back) {
    front.insert(front.end(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
    back = std::move(front);
  };
  join(earlier.item_messages, later.item_messages);
  join(earlier.item_offsets, later.item_offsets);
  // shift is taken before the raw lists are joined: each of later's call indices moves up by the
  // count of earlier's raw messages, e.g. index 0 becomes 5 after 5 earlier messages.
  const std::size_t shift = earlier.raw_messages.size();
  join(earlier.raw_messages, later.raw_messages);
  join(earlier.raw_offsets, later.raw_offsets);
  join(earlier.turn_offsets, later.turn_offsets);
  for (auto& [call, index] : later.calls) index += shift;
  // try_emplace keeps later's index for a call id that both sides have.
  for (auto& [call, index] : earlier.calls) later.calls.try_emplace(call, index);
  later.unmatched_outputs = std::move(earlier.unmatched_outputs);
  // earlier's turn state counts only when later saw no turn event.
  if (later.turn_state == RolloutTurn::unknown) later.turn_state = earlier.turn_state;
}

std::pair<unsigned, std::string> parse_base_id(std::string_view id) {
  // "b2.r1234" gives (2, "r1234"), and "b+2.r1234" the same; a level of 0, a missing or leading
  // dot, non-digits or a value past 32 bits give (0, the whole id).
  if (id.starts_with('b')) {
    std::string_view rest = id.substr(1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    const std::size_t dot = rest.find('.');
    if (dot != std::string_view::npos && dot > 0) {
      std::uint64_t level = 0;
      bool digits = true;
      for (char c : rest.substr(0, dot)) {
        // The bound is checked before each digit is added, so level stays below about ten times
        // the 32-bit maximum and can't overflow.
        if (c < '0' || c > '9' || level > UINT32_MAX) {
          digits = false;
          break;
        }
        level = level * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits && level > 0 && level <= UINT32_MAX) {
        return {static_cast<unsigned>(level), std::string(rest.substr(dot + 1))};
      }
    }
  }
  return {0, std::string(id)};
}

// A plain substring such as "id":"abc"; it only matches JSON written without a space after the
// colon.
std::string item_id_needle(std::string_view id) { return "\"id\":" + json::quote(id); }

std::optional<json::Value> find_item_line(std::string_view line, std::string_view needle, std::string_view id) {
  const std::string text = util::to_valid_utf8(line);
  // The cheap text tests come first; only lines passing them are parsed, and the item's id must
  // then equal id exactly, since the needle may appear elsewhere in the line.
  if (!has_quoted_word(text, "item_completed") || text.find(needle) == std::string::npos) return std::nullopt;
  auto record = parse_outside_json(text);
  if (!record) return std::nullopt;
  const auto item_id = json_member_text(json_member(json_member(&*record, "payload"), "item"), "id");
  if (!item_id || *item_id != id) return std::nullopt;
  return record;
}

namespace {

// The images of a found record.
std::vector<core::ImageArg> record_images(const json::Value& record) {
  const json::Value* payload = json_member(&record, "payload");
  const json::Value* item = payload;
  // An item_completed record carries the item under "item"; other records, such as a
  // response_item, are read from the payload itself.
  if (json_member_text(payload, "type") == "item_completed") item = json_member(payload, "item");
  std::vector<core::ImageArg> images;
  if (item == nullptr) return images;
  const std::string type = item_type(*item);
  if (type == "mcpToolCall" || type == "dynamicToolCall") {
    for (const auto& block : result_blocks(*item)) {
      if (auto image = typed_image_item(block)) images.push_back(std::move(*image));
    }
    return images;
  }
  if (type == "imageView") {
    if (auto path = json_member_text(item, "path")) {
      if (auto image = agents::read_image_file(image_view_path(std::move(*path)))) images.push_back(std::move(*image));
    }
    return images;
  }
  // Messages and any other items give the images of their "content".
  return collect_images(json_member(item, "content"));
}

std::expected<std::vector<core::ImageArg>, i18n::Text> message_gone() {
  return std::unexpected(i18n::Text(T_MESSAGE_GONE));
}

// The line that starts at `offset` of `text` (whose first byte lies at `base`).
std::string_view line_at(std::string_view text, std::uint64_t base, std::uint64_t offset) {
  // offset must lie within text, counted from base; the callers check this first.
  const std::string_view rest = text.substr(static_cast<std::size_t>(offset - base));
  return rest.substr(0, rest.find('\n'));
}

}  // namespace

std::expected<std::vector<core::ImageArg>, i18n::Text> find_codex_message_images(const fs::path& rollout,
                                                                              std::string_view message_id) {
  auto [level, id] = parse_base_id(message_id);
  fs::path path = rollout;
  std::uint64_t end = kNoEnd;
  // A level above 0 picks segment number level of the rollout's chain, whose path and end replace
  // the rollout's own.
  if (level > 0) {
    std::uint64_t own_end = kNoEnd;
    // A plain file's end is its current size; a compressed one has no known end.
    if (!is_zst(rollout)) {
      std::error_code ec;
      own_end = fs::file_size(rollout, ec);
      if (ec) return std::unexpected(i18n::Text::from(ec.message()));
    }
    const auto chain = resolve_rollout_chain(rollout, own_end);
    // A level past the chain's segments means the message can't be found.
    if (level >= chain.segments.size()) return message_gone();
    path = chain.segments[level].path;
    end = chain.segments[level].end;
  }

  std::optional<json::Value> found;
  const bool compressed = is_zst(path);
  std::optional<std::uint64_t> raw_offset;
  // An id of "r" and digits is a line's byte offset; any other id is searched for as an item id.
  if (id.size() > 1 && id[0] == 'r' && std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    raw_offset = 0;
    for (char c : std::string_view(id).substr(1)) {
      // Stops before the next digit would overflow 64 bits.
      if (*raw_offset > (UINT64_MAX - 9) / 10) return message_gone();
      *raw_offset = *raw_offset * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }

  if (compressed) {
    auto prefix = read_zst_prefix(path, end);
    if (!prefix) return std::unexpected(i18n::Text::from(prefix.error()));
    // dropped counts the bytes before the kept part, so total is the decompressed length up to
    // end.
    const std::uint64_t total = prefix->dropped + prefix->bytes.size();
    if (raw_offset) {
      // Bytes before the kept tail can't be told any more.
      if (*raw_offset >= total || *raw_offset < prefix->dropped) return message_gone();
      found = parse_outside_json(util::to_valid_utf8(line_at(prefix->bytes, prefix->dropped, *raw_offset)));
    } else {
      const std::string needle = item_id_needle(id);
      const auto lines = complete_lines(prefix->bytes, prefix->dropped);
      // Every matching line overwrites found, so the last match in the kept text wins.
      for_each_line(lines.text, lines.offset, [&](std::string_view line, std::uint64_t) {
        if (auto record = find_item_line(line, needle, id)) found = std::move(record);
      });
    }
  } else if (raw_offset) {
    auto file = open_outside(path);
    if (!file) return std::unexpected(i18n::Text::from(file.error()));
    // The read is limited to the segment's end.
    file->size = std::min(end, file->size);
    if (*raw_offset >= file->size) return message_gone();
    agents::ForwardLineReader reader(*file, *raw_offset);
    auto line = reader.next();
    if (!line) return std::unexpected(i18n::Text::from(line.error().message));
    // A line past the reader's limit is skipped: the next line isn't the one asked for.
    if (*line && reader.line_offset() == *raw_offset) found = parse_outside_json(util::to_valid_utf8(**line));
  } else {
    const std::string needle = item_id_needle(id);
    // The backward search stops at its first match, which is the last record with that id before
    // end.
    auto searched = lines_backward(path, end, [&](std::string_view line, std::uint64_t) {
      found = find_item_line(line, needle, id);
      return found.has_value();
    });
    if (!searched) return std::unexpected(i18n::Text::from(searched.error()));
  }
  if (!found) return message_gone();
  return record_images(*found);
}

}  // namespace tovix::codex

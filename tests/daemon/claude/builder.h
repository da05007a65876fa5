/*
 * Builds Claude Code transcript entries as JSON values for tests and joins them into
 * newline-terminated text. user and assistant wrap a message with fixed timestamps and link
 * entries through uuid and parentUuid. The block helpers build the content arrays those messages
 * carry. chat_of chains prompts and replies so that each prompt's parent is the reply before it.
 */
#pragma once
// Writing Claude Code transcripts in tests: one JSON object per line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/files.h"

namespace tovix::claude::fixture {

using json::Value;

inline Value user(const std::string& uuid, std::optional<std::string> parent, Value content) {
  Value e{{"type", "user"}, {"uuid", uuid}, {"timestamp", "2025-03-01T10:00:00Z"},
          {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  // parentUuid is set after construction so that a missing parent becomes an explicit JSON null
  // rather than an absent key.
  e["parentUuid"] = parent ? Value(*parent) : Value(nullptr);
  return e;
}

inline Value assistant(const std::string& uuid, std::optional<std::string> parent, Value blocks,
                       std::optional<std::string> stop = "end_turn") {
  Value message{{"role", "assistant"}, {"model", "claude-test"}, {"content", std::move(blocks)}};
  // stop defaults to "end_turn"; passing std::nullopt writes a null stop_reason, as for a reply
  // that has not stopped.
  message["stop_reason"] = stop ? Value(*stop) : Value(nullptr);
  Value e{{"type", "assistant"}, {"uuid", uuid}, {"timestamp", "2025-03-01T10:00:01Z"}, {"message", message}};
  e["parentUuid"] = parent ? Value(*parent) : Value(nullptr);
  return e;
}

inline Value text_block(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

inline Value tool_use(const std::string& id, const std::string& name, Value input) {
  return Value{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

inline Value tool_result(const std::string& id, Value content, bool error = false) {
  Value block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
  // The is_error key is written only for errors and is left out otherwise.
  if (error) block["is_error"] = true;
  return block;
}

inline std::string lines(const std::vector<Value>& entries) {
  std::string out;
  // Every entry ends in "\n", including the last, so the text is made of complete lines; an empty
  // list gives an empty string.
  for (const auto& e : entries) out += json::write(e) + "\n";
  return out;
}

// A chat of `turns` prompt/reply pairs chained one after the other, ids "u{i}"
// and "a{i}".
inline std::vector<Value> chat_of(int turns, std::optional<std::string> parent = std::nullopt) {
  std::vector<Value> out;
  for (int i = 0; i < turns; ++i) {
    const std::string u = "u" + std::to_string(i);
    const std::string a = "a" + std::to_string(i);
    out.push_back(user(u, parent, "prompt " + std::to_string(i)));
    out.push_back(assistant(a, u, Value::array({text_block("reply " + std::to_string(i))})));
    // For example, chat_of(2) yields u0 (with the given parent or null), then a0 from u0, u1 from
    // a0 and a1 from u1.
    parent = a;
  }
  return out;
}

}  // namespace tovix::claude::fixture

#pragma once
// Tests and collectors over Claude content blocks (the "content" arrays of
// transcript entries and of stream-json output) and model lists, shared with
// the agent drivers that read live output. Pure; any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tovix::claude {

// The block's "text" when it is a "text" block whose text is not exactly
// "No response requested."; else none.
std::optional<std::string_view> is_visible_text_block(const json::Value& block);
// The block when it is a "tool_use" block named exactly "SendMessage".
const json::Value* is_tool_use_named(const json::Value& block);
// The block when it is a "tool_result" block whose "tool_use_id" is the string `id`.
const json::Value* is_tool_result_for(const json::Value& block, std::string_view id);
// Appends the "text" string of each value, without separator.
void join_text_fields(const json::Value& values, std::string& out);
// The "text" string of each element that has one, in order.
std::vector<std::string_view> collect_text_fields(const json::Value& values);
// Sets map[model "value"] to the "value" strings of its "efforts" array, when
// the object has a string "value" and an "efforts" array.
void add_model_efforts(std::map<std::string, std::vector<std::string>>& efforts, const json::Value& model);

}  // namespace tovix::claude

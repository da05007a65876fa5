#pragma once
// Codex history as phone messages.
//
// A rollout holds a conversation twice: as app-server items ("event_msg"
// records of payload type "item_completed") and as raw model items
// ("response_item" records). parse_rollout_text builds both lists from the
// same text; the history loader shows the item list when it isn't empty and
// the raw list otherwise. convert_codex_item turns one app-server item into a
// message, for rollouts and for a running turn's notifications alike.
//
// Message ids, which the phone sends back: "r{offset}" for a raw record and
// "e{offset}" for a turn error (the byte offset of the record's line), the
// item's own "id" for an item; the loader prefixes messages of a fork's base
// files with "b{level}.".
//
// Parsing never fails: bad lines and values of the wrong type are skipped.
// Pure apart from the automation names (a small file under CODEX_HOME) and
// the images of find_codex_message_images (the rollout and image files).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "i18n/text.h"
#include "json/value.h"
#include "lib/args.h"
#include "model/model.h"

namespace tovix::codex {

using agents::T_MESSAGE_GONE;

// A tool's input and output are cut to this many characters.
inline constexpr std::size_t kToolTextLimit = 2000;

// The turn state that the newest turn event of a text sets.
enum class RolloutTurn { running, ended, unknown };

struct ParsedRollout {
  std::vector<model::Message> item_messages;
  std::vector<std::uint64_t> item_offsets;  // the line offset of each item message
  std::vector<model::Message> raw_messages;
  std::vector<std::uint64_t> raw_offsets;
  RolloutTurn turn_state = RolloutTurn::unknown;
  std::vector<std::uint64_t> turn_offsets;  // the line offset of each turn event, in order

  // For joining a parse with the parse of the text just before it (a window
  // read further back): the raw tool calls by call id (the newest of an id
  // wins), and the tool outputs, in order, whose call wasn't in the text (an
  // output that is empty shows no output).
  std::unordered_map<std::string, std::size_t> calls;  // call id -> index in raw_messages
  std::vector<std::pair<std::string, std::optional<std::string>>> unmatched_outputs;
};

// Parses whole lines of rollout text whose first byte lies at `offset`. Runs
// of inline base64 image data in long lines are left out before parsing: the
// messages only count images.
ParsedRollout parse_rollout_text(std::string_view text, std::uint64_t offset);

// `later` becomes the parse of `earlier`'s text followed by its own, as one
// parse of both texts would give: the lists joined, the later turn state when
// it has one, and its unmatched outputs given to `earlier`'s calls.
void join_earlier(ParsedRollout& later, ParsedRollout earlier);

// One app-server item as a message; none for an item without a text "id", of
// a type not shown, or without content.
std::optional<model::Message> convert_codex_item(const json::Value& item, std::optional<std::string> timestamp);

// The "text" of the content elements whose "type" is one of `types`, joined
// with "\n"; empty when the content is no array.
std::string content_text(const json::Value* content, const std::vector<std::string_view>& types);
// The text without its heartbeat blocks; "DONT_NOTIFY" becomes empty; a text
// that is only a heartbeat gives the block's message.
std::string strip_heartbeat(std::string_view text);
// "Automation: {name}" for a user text that is an automation run (a heartbeat
// block with instructions), the name read from the automation's file, else its
// id; "Automation" without an id; none for any other text.
std::optional<std::string> automation_label(std::string_view text);
// The trimmed text between the first "<tag>" and the next "</tag>".
std::optional<std::string> tag_text(std::string_view text, std::string_view tag);
// A tool call's command line: a string through shell_command_text; an array's
// strings (the third of "sh -c SCRIPT"-like triples alone) joined with " ".
std::string command_text(const json::Value* command);
// The script of "{shell} -c SCRIPT" or "{shell} -lc SCRIPT" (single quotes
// around it removed); the command unchanged otherwise.
std::string shell_command_text(std::string_view command);
// "failed" (also for "declined"), "running" ("inProgress", "in_progress"),
// else "completed".
std::string tool_status_name(const json::Value* status);

// "b{level}.{inner}" (level > 0) → (level, inner); any other id → (0, id).
std::pair<unsigned, std::string> parse_base_id(std::string_view id);
// The parsed line when it is the "item_completed" record of the item `id`
// (`needle` is the compact pair "id":"{id}", tested on the text first).
std::optional<json::Value> find_item_line(std::string_view line, std::string_view needle, std::string_view id);
// The compact JSON pair "id":"{id}".
std::string item_id_needle(std::string_view id);

// The images of one message of the rollout (ids as above), or
// T_MESSAGE_GONE when it can't be found, or the I/O error's text.
std::expected<std::vector<core::ImageArg>, i18n::Text> find_codex_message_images(const std::filesystem::path& rollout,
                                                                              std::string_view message_id);

}  // namespace tovix::codex

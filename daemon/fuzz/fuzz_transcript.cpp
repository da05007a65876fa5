// Reads arbitrary bytes as a Claude Code transcript, as an agent's folder may
// hold one: through the line readers (with small limits, so that damaged lines,
// read limits and block edges are met often), the full and the incremental read
// of a chat's history, the head, title and tail readers and the page of older
// messages. Whatever the bytes, nothing may crash, recurse without bound or
// hold more than the limits allow, and the two line readers must agree.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/outside_files.h"
#include "claude/cache.h"
#include "claude/head.h"
#include "claude/lookup.h"
#include "claude/tail.h"
#include "claude/turn_state.h"
#include "json/value.h"
#include "model/model.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tovix;

// One file rewritten for every input, in memory where the system has a tmpfs.
const fs::path& transcript_path() {
  static const fs::path path = [] {
    return fuzz::scratch_folder("transcript") / "chat.jsonl";
  }();
  return path;
}

void write_file(std::string_view bytes) { fuzz::write_file(transcript_path(), bytes); }

// The non-empty lines of both readers, forwards; each reader's count of damaged lines.
struct Read {
  std::vector<std::string> lines;
  std::size_t skipped = 0;
};

Read read_forward(const agents::OutsideFile& file, agents::LineLimits limits) {
  Read out;
  agents::ForwardLineReader reader(file, 0, limits);
  while (true) {
    auto line = reader.next();
    if (!line || !*line) break;
    if ((*line)->size() > limits.max_line) std::abort();
    if (!(*line)->empty()) out.lines.emplace_back(**line);
  }
  out.skipped = reader.skipped();
  return out;
}

Read read_backward(const agents::OutsideFile& file, agents::LineLimits limits) {
  Read out;
  agents::ReverseLineReader reader(file, limits);
  while (true) {
    auto line = reader.next();
    if (!line || !*line) break;
    if ((*line)->size() > limits.max_line) std::abort();
    // The forward reader drops a carriage return before each newline.
    std::string_view text = **line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!text.empty()) out.lines.emplace_back(text);
  }
  std::reverse(out.lines.begin(), out.lines.end());
  out.skipped = reader.skipped();
  return out;
}

void check_line_readers(std::size_t block, std::size_t max_line) {
  auto file = agents::open_outside_file(transcript_path(), agents::Links::Refuse);
  if (!file) std::abort();
  const agents::LineLimits limits{block, max_line};
  const Read forward = read_forward(*file, limits);
  const Read backward = read_backward(*file, limits);
  if (forward.lines != backward.lines || forward.skipped != backward.skipped) std::abort();
  // With a read limit they stop early, never past it.
  const agents::LineLimits bounded{block, max_line, file->size / 2};
  agents::ForwardLineReader ahead(*file, 0, bounded);
  while (ahead.next().value_or(std::nullopt)) {}
  agents::ReverseLineReader behind(*file, bounded);
  while (behind.next().value_or(std::nullopt)) {}
  if (ahead.taken() > bounded.max_read || behind.taken() > bounded.max_read) std::abort();
}

void read_history() {
  const fs::path& path = transcript_path();
  auto read = claude::read_claude_transcript(path, std::nullopt);
  if (read) {
    for (const auto& message : read->first.messages) (void)json::write(message.to_json());
    if (!read->first.messages.empty()) (void)claude::read_messages_before(path, read->first.messages.back().id);
  }
  (void)claude::read_transcript_head(path);
  (void)claude::read_custom_title(path);
  (void)claude::read_transcript_cwds(path);
  (void)claude::read_transcript_model(path);
  (void)claude::read_turn_state(path);
  (void)claude::running_turn_fork_point(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_stdout();
  if (size < 2) return 0;
  // The first byte chooses the readers' limits, the second where the file
  // first ends for the incremental read; the rest is the transcript.
  const std::size_t block = 1 + data[0] % 16;
  const std::size_t max_line = 8 + data[0] / 2;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t first_part = bytes.size() * data[1] / 255;

  write_file(bytes);
  check_line_readers(block, max_line);
  read_history();

  // The incremental read: the state of the first part, then the rest appended.
  write_file(bytes.substr(0, first_part));
  auto first = claude::read_claude_transcript(transcript_path(), std::nullopt);
  write_file(bytes);
  if (first) (void)claude::read_claude_transcript(transcript_path(), std::move(first->second));
  return 0;
}

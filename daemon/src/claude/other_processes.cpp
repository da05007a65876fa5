/*
 * Answers two questions about processes the daemon did not start, and reads two JSON item shapes.
 * The environment lookup splits a raw block into NUL-ended strings before it searches them, so the
 * block parser alone decides between unreadable and absent. read_process_env_var only adds a pid
 * check and the platform read in front of it. The descendant search walks one process listing
 * breadth first, and descendant_pids takes that listing from a fresh ProcessSnapshot.
 */
#include "claude/other_processes.h"

#include <unordered_set>

#include "claude/transcript.h"
#include "platform/other_process.h"
#include "util/text.h"

namespace tovix::claude {

EnvAnswer env_var_in_block(std::string_view block, std::string_view name) {
  std::vector<std::string_view> strings;
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    // An empty entry ends the list, whether it comes from two NULs in a row or a leading NUL, so
    // strings after it are never searched.
    if (entry.empty()) break;
    strings.push_back(entry);
    // A last entry with no closing NUL is still kept.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  if (strings.empty()) return EnvAnswer{EnvAnswer::Kind::unreadable, {}};
  for (std::string_view entry : strings) {
    // For name PATH, "PATHX=1" fails the '=' test and "PATH=" matches with an empty value. The
    // size test keeps entry[name.size()] in range.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return EnvAnswer{EnvAnswer::Kind::value, util::to_valid_utf8(entry.substr(name.size() + 1))};
    }
  }
  return EnvAnswer{EnvAnswer::Kind::absent, {}};
}

EnvAnswer read_process_env_var(std::int32_t pid, std::string_view name) {
  if (pid < 0) return EnvAnswer{EnvAnswer::Kind::unreadable, {}};
  const auto block = platform::process_environment(pid);
  if (!block) return EnvAnswer{EnvAnswer::Kind::unreadable, {}};
  return env_var_in_block(*block, name);
}

std::vector<std::uint32_t> descendant_pids_in(const std::vector<agents::ProcessRow>& rows, std::uint32_t pid) {
  std::vector<std::uint32_t> listed{pid};
  std::unordered_set<std::uint32_t> seen{pid};
  // listed grows while it is walked, so it works as the queue. seen keeps a pid reached twice, or
  // a loop in ppid links, from being listed again.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::uint32_t parent = listed[i];
    for (const auto& row : rows) {
      if (row.ppid == parent && seen.insert(row.pid).second) listed.push_back(row.pid);
    }
  }
  // The start pid only seeded the queue.
  listed.erase(listed.begin());
  return listed;
}

std::vector<std::uint32_t> descendant_pids(std::uint32_t pid) {
  agents::ProcessSnapshot snapshot;
  const auto& rows = snapshot.rows();
  if (!rows) return {};
  return descendant_pids_in(*rows, pid);
}

std::vector<std::string_view> text_block_texts(const std::vector<json::Value>& values) {
  std::vector<std::string_view> texts;
  for (const auto& value : values) {
    if (string_member(value, "type") != "text") continue;
    if (auto text = string_member(value, "text")) texts.push_back(*text);
  }
  return texts;
}

EditDiff edit_diff_record(const json::Value& value) {
  return EditDiff{std::string(string_member(value, "path").value_or("")),
                  std::string(string_member(value, "diff").value_or(""))};
}

}  // namespace tovix::claude

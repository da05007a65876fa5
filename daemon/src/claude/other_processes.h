#pragma once
// Questions about processes the daemon did not start: a variable of another
// process's environment (a running `claude` finds its config folder through
// CLAUDE_CONFIG_DIR, so this tells which folder it belongs to) and the
// descendants of a process. Beside them, two small readers of JSON items that
// the Codex history reader shares.
//
// All are synchronous and keep no state; the first two block (a read of the
// process's environment; one `ps` run), so callers run them on the blocking
// pool or threads of their own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/processes.h"
#include "json/value.h"

namespace tovix::claude {

// A variable of another process's environment.
struct EnvAnswer {
  enum class Kind {
    value,       // set; `text` is its value (invalid UTF-8 replaced), maybe empty
    absent,      // the environment was read and has no such variable
    unreadable,  // the environment couldn't be read at all (bad pid, gone, not ours, none left)
  } kind = Kind::unreadable;
  std::string text;
  bool operator==(const EnvAnswer&) const = default;
};

// The first "NAME=value" entry for exactly `name` (byte-wise, case-sensitive; a
// longer name that begins with it doesn't match) in the process's environment.
EnvAnswer read_process_env_var(std::int32_t pid, std::string_view name);
// The same over an environment block ("NAME=value" strings, each ended by a NUL
// byte; the strings end at the first empty one): unreadable when it holds none.
EnvAnswer env_var_in_block(std::string_view block, std::string_view name);

// Every process descended from `pid`, breadth first, `pid` itself left out,
// from one fresh `ps` listing; empty when `ps` fails.
std::vector<std::uint32_t> descendant_pids(std::uint32_t pid);
// The same over given rows, in the rows' order at each level.
std::vector<std::uint32_t> descendant_pids_in(const std::vector<agents::ProcessRow>& rows, std::uint32_t pid);

// The "text" of each value whose "type" is "text" and whose "text" is a
// string, in order; the views point into the values.
std::vector<std::string_view> text_block_texts(const std::vector<json::Value>& values);

// One file edit of an item: its "path" and "diff" when they are strings, else
// empty texts.
struct EditDiff {
  std::string path;
  std::string diff;
  bool operator==(const EditDiff&) const = default;
};
EditDiff edit_diff_record(const json::Value& value);

}  // namespace tovix::claude

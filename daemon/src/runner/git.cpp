/*
 * Asks git questions through run_with_time_limit with a fixed set of options and environment, and
 * turns git's output into single answers. The rev-parse wrappers pass each result through
 * trimmed_answer, so a failed run and an empty answer both come back as none. git_toplevel adds a
 * process-wide map from folder text to the last answer. That map is locked only for the lookup and
 * for the store, never while git runs.
 */
#include "runner/git.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/process.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::runner {
namespace {

using Clock = std::chrono::steady_clock;
// An entry is fresh while `now - at` is below this age. At exactly 10 s it counts as stale.
constexpr auto kToplevelCacheAge = std::chrono::seconds(10);

// A none answer is cached as well, so folders outside a work tree don't run git again within the
// age.
struct ToplevelEntry {
  Clock::time_point at;               // when git was asked
  std::optional<std::string> answer;  // none: not in a work tree
};

struct ToplevelCache {
  std::mutex m;
  std::map<std::string, ToplevelEntry> entries;  // by the folder text asked about
};

// A function-local static, built once on first use; the language makes that first construction
// safe across threads.
ToplevelCache& toplevel_cache() {
  static ToplevelCache cache;
  return cache;
}

// For example, "/repo\r\n" gives "/repo". A bare "\n" trims to "", which is returned as none, so
// an empty answer is treated like a failed one.
std::optional<std::string> trimmed_answer(std::optional<std::string> out) {
  if (!out) return std::nullopt;
  // Resizing to the trimmed length is correct because trim_trailing_newlines only ever drops a
  // suffix.
  out->resize(trim_trailing_newlines(*out).size());
  if (out->empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> git_command(const std::filesystem::path& folder,
                                       std::initializer_list<std::string_view> args,
                                       unsigned limit_secs) {
  platform::Command cmd("git");
  cmd.arg("-C").arg(folder.string());
  cmd.args({"-c", "core.quotePath=false", "-c", "core.fsmonitor=false"}).args(args);
  cmd.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_TERMINAL_PROMPT", "0");
  auto out = run_with_time_limit(std::move(cmd), std::chrono::seconds(limit_secs));
  // A start error, a time-out and a nonzero exit all give none. Output from a failed run is
  // discarded.
  if (!out || !out->success()) return std::nullopt;
  return lossy_utf8(out->stdout);
}

std::string_view trim_trailing_newlines(std::string_view text) {
  // Each pass drops one "\n" and then at most one "\r" before it. For example, "a\r\n\n" becomes
  // "a\r\n" and then "a". A lone "\r" at the end, as in "a\r", is kept.
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> git_hooks_path(const std::filesystem::path& folder) {
  return trimmed_answer(
      git_command(folder, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}, 2));
}

std::optional<std::string> git_common_dir(const std::filesystem::path& folder) {
  auto dir = trimmed_answer(
      git_command(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, 2));
  if (!dir) return std::nullopt;
  std::error_code ec;
  // canonical needs the path to exist. When it fails, the trimmed text from git is returned as it
  // was.
  auto canonical = std::filesystem::canonical(*dir, ec);
  if (ec) return dir;
  return util::to_valid_utf8(canonical.native());
}

std::optional<std::string> git_toplevel(const std::filesystem::path& folder) {
  return git_toplevel(folder, Clock::now());
}

std::optional<std::string> git_toplevel(const std::filesystem::path& folder, Clock::time_point now) {
  auto& cache = toplevel_cache();
  const std::string key = folder.string();
  {
    std::lock_guard lock(cache.m);
    auto it = cache.entries.find(key);
    // An entry stamped later than `now`, which the two-argument overload makes possible, is not
    // used. With at = 20 s and now = 15 s the age is -5 s, which would pass the first test; the
    // second test sends the call back to git.
    if (it != cache.entries.end() && now - it->second.at < kToplevelCacheAge &&
        now >= it->second.at) {
      return it->second.answer;
    }
  }
  // git runs with no lock held. A lookup that misses at the same moment runs git too, and the
  // later store wins.
  auto answer = trimmed_answer(git_command(folder, {"rev-parse", "--show-toplevel"}, 2));
  std::lock_guard lock(cache.m);
  // Stale entries are pruned against this call's `now`: an entry at 0 s is erased when now = 10 s.
  // The current key is then written over.
  std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.at >= kToplevelCacheAge; });
  cache.entries[key] = ToplevelEntry{now, answer};
  return answer;
}

}  // namespace tovix::runner

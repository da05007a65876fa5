/*
 * Runs git in a chat's folder and turns the output of porcelain v2 status, rev-parse and log into
 * either the short WorktreeBranch facts or the diff view's RepoStatus. chat_workplace asks the
 * chat's agent for the folder. read_repo_status then checks that the folder exists, falls back to
 * the agent's recorded worktree when it is gone, and otherwise reads the git folders and the
 * status. spawn_repo_status runs that on a detached thread for a bounded wait. collect_repo_status
 * reads one status output twice, for the summary and for the per-entry counts, then adds the
 * worktree and the last commit; each git failure becomes none.
 */
#include "hub/git_status.h"

#include <charconv>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "agents/agent.h"
#include "roster/roster.h"
#include "runner/git.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;

// cut keeps at most this many characters of a text, as util::take_chars counts them; the sha is
// not cut.
constexpr std::size_t kRefTextLimit = 200;  // branch, upstream, subject, author

// A token of the "# branch.ab" line: leading "+" and "-" dropped, the rest a
// whole unsigned 32-bit decimal.
std::optional<std::uint32_t> ab_count(std::string_view token) {
  while (!token.empty() && (token.front() == '+' || token.front() == '-')) token.remove_prefix(1);
  // The loop strips every leading sign, so "+12" gives 12, "-4" gives 4 and "++1" gives 1; which
  // count it is comes from the token's place on the line, not from its sign.
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Rejects an empty token, a value above 4294967295 (from_chars reports result_out_of_range) and
  // anything after the digits, such as "3x".
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::string cut(std::string_view text) { return std::string(util::take_chars(text, kRefTextLimit)); }

// The git folder and the common git folder of `folder` ("rev-parse --git-dir
// --git-common-dir", 2 s), each joined onto the folder and made canonical; a
// path that can't be made canonical is none. None when git fails.
struct GitDirs {
  std::optional<fs::path> git_dir;
  std::optional<fs::path> common_dir;
  // In a main working tree rev-parse names the same folder twice, so the canonical paths match; a
  // linked worktree's git folder differs from the common one. A path that is none means not
  // linked.
  bool linked() const { return git_dir && common_dir && *git_dir != *common_dir; }
};
std::optional<GitDirs> read_git_dirs(const fs::path& folder) {
  // The last argument is the run's limit in seconds.
  auto out = runner::git_command(folder, {"rev-parse", "--git-dir", "--git-common-dir"}, 2);
  if (!out) return std::nullopt;
  GitDirs dirs;
  int index = 0;
  runner::for_each_line(*out, [&](std::string_view line) {
    // Only the first two lines count: the first fills git_dir, the second common_dir. Any field
    // without a line stays none, which makes linked() false.
    if (index > 1) return;
    std::error_code ec;
    // rev-parse may print a path relative to the folder, such as ".git"; an absolute line replaces
    // the folder in the join. canonical fails on a path that doesn't exist, and that path becomes
    // none.
    auto path = fs::canonical(folder / fs::path(std::string(line)), ec);
    (index == 0 ? dirs.git_dir : dirs.common_dir) = ec ? std::nullopt : std::optional(path);
    ++index;
  });
  return dirs;
}

std::optional<Worktree> read_worktree(const fs::path& folder) {
  auto dirs = read_git_dirs(folder);
  if (!dirs || !dirs->linked()) return std::nullopt;
  const fs::path& common = *dirs->common_dir;
  // A common folder named .git sits inside the main working tree, so its parent is that tree:
  // /r/.git gives /r. Any other name is taken as the main folder itself.
  const fs::path main = common.filename() == ".git" ? common.parent_path() : common;
  // The worktree's name is the last part of its git folder, e.g. "feature" for
  // /r/.git/worktrees/feature.
  const fs::path name = dirs->git_dir->filename();
  if (name.empty()) return std::nullopt;
  return Worktree{util::to_valid_utf8(name.native()),
                  util::home_relative_path(util::to_valid_utf8(main.native()))};
}

// A signed decimal with an optional leading sign, whole.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Once one sign is taken, a second sign ("--5", "+-5") or an empty rest gives none.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::uint64_t(INT64_MAX);
  // The magnitude may reach INT64_MAX when positive and INT64_MAX + 1 when negative:
  // "-9223372036854775808" passes, while "9223372036854775808" gives none.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // INT64_MIN is returned as it stands, because its magnitude doesn't fit int64_t and negating the
  // cast value would overflow.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<Commit> read_last_commit(const fs::path& folder) {
  // --no-show-signature: a configured signature check would run the
  // repository's gpg.program and print its lines before ours.
  auto out = runner::git_command(
      folder, {"log", "-1", "--no-show-signature", "--format=%h%x1f%s%x1f%an%x1f%ct", "--"}, 2);
  // The format prints the abbreviated hash, subject, author name and committer time in Unix
  // seconds, joined by the 0x1f separator that parse_last_commit splits on.
  if (!out) return std::nullopt;
  return parse_last_commit(*out);
}

bool is_existing_folder(const fs::path& folder) {
  std::error_code ec;
  // An empty path is a folder the agent couldn't tell. With an error code, is_directory answers
  // false instead of throwing on a missing or unreadable path.
  return !folder.empty() && fs::is_directory(folder, ec);
}

}  // namespace

json::Value WorktreeBranch::to_json() const {
  json::Value out = json::Value::object();
  if (branch) out["branch"] = *branch;
  out["worktree"] = worktree;
  out["gone"] = gone;
  out["changed"] = changed;
  if (ahead) out["ahead"] = *ahead;
  if (behind) out["behind"] = *behind;
  return out;
}

json::Value Worktree::to_json() const {
  json::Value out = json::Value::object();
  out["name"] = name;
  out["mainFolder"] = main_folder;
  return out;
}

json::Value Commit::to_json() const {
  json::Value out = json::Value::object();
  out["sha"] = sha;
  out["subject"] = subject;
  out["author"] = author;
  out["time"] = time;
  return out;
}

json::Value RepoStatus::to_json() const {
  json::Value out = json::Value::object();
  out["folder"] = folder;
  if (branch) out["branch"] = *branch;
  if (upstream) out["upstream"] = *upstream;
  if (ahead) out["ahead"] = *ahead;
  if (behind) out["behind"] = *behind;
  if (upstream_gone) out["upstreamGone"] = true;
  if (worktree) out["worktree"] = worktree->to_json();
  if (last_commit) out["lastCommit"] = last_commit->to_json();
  if (remote) out["remote"] = *remote;
  if (pull_request) out["pullRequest"] = pull_request->to_json();
  out["staged"] = staged;
  out["unstaged"] = unstaged;
  out["untracked"] = untracked;
  return out;
}

std::optional<Commit> parse_last_commit(std::string_view output) {
  // Trailing newlines are dropped so the time field ends with the digits.
  std::string_view text = runner::trim_trailing_newlines(output);
  std::string_view fields[4];
  // The first three fields must each end at a separator, and the fourth takes what follows up to
  // any further separator. For example "a1\x1fFix\x1fAnn\x1f12" gives "a1", "Fix", "Ann" and "12".
  for (int i = 0; i < 4; ++i) {
    const auto sep = text.find('\x1f');
    if (sep == std::string_view::npos && i < 3) return std::nullopt;
    fields[i] = text.substr(0, sep);
    if (sep != std::string_view::npos) text.remove_prefix(sep + 1);
  }
  auto seconds = parse_i64(util::trim(fields[3]));
  // The bounds keep seconds * 1000 within int64_t; 12 s becomes 12000 ms.
  if (!seconds || *seconds > INT64_MAX / 1000 || *seconds < INT64_MIN / 1000) return std::nullopt;
  return Commit{std::string(fields[0]), cut(fields[1]), cut(fields[2]), *seconds * 1000};
}

StatusSummary parse_status_summary(std::string_view output) {
  StatusSummary summary;
  runner::for_each_line(output, [&](std::string_view line) {
    // Git prints "(detached)" as the head of a detached HEAD, and that maps to no branch. The 14
    // is the prefix's length.
    if (line.starts_with("# branch.head ")) {
      auto rest = line.substr(14);
      summary.branch = rest == "(detached)" ? std::nullopt : std::optional(std::string(rest));
    } else if (line.starts_with("# branch.ab ")) {
      auto rest = line.substr(12);
      // The line reads "+A -B". Without a blank, ahead comes from the whole rest and behind is
      // none.
      const auto blank = rest.find(' ');
      summary.ahead = ab_count(rest.substr(0, blank));
      summary.behind = blank == std::string_view::npos ? std::nullopt : ab_count(rest.substr(blank + 1));
    } else if (!line.empty() && line.front() != '#' && line.front() != '!') {
      ++summary.changed;
    }
  });
  return summary;
}

ChatWorkplace chat_workplace(const model::ChatSummary& chat) {
  auto agent = roster::agent_by_id(chat.agent);
  // An agent id the roster doesn't know falls back to the "claude" agent.
  if (!agent) agent = roster::agent_by_id("claude");
  auto folder = agent->chat_folder(chat);
  // The lambda holds copies of the agent handle and the chat, so it can be called after this
  // returns; the agent's record is read only when it is called.
  return ChatWorkplace{folder.value_or(fs::path()), [agent, chat]() -> std::optional<RecordedWorktree> {
                         auto recorded = agent->worktree(chat);
                         if (!recorded) return std::nullopt;
                         return RecordedWorktree{recorded->branch, recorded->linked};
                       }};
}

std::optional<WorktreeBranch> read_repo_status(const model::ChatSummary& chat) {
  return read_repo_status(chat_workplace(chat));
}

std::optional<WorktreeBranch> read_repo_status(const ChatWorkplace& place) {
  // When the folder is gone, the answer is the agent's recorded branch and linked flag with gone
  // set, zero changes and no ahead or behind.
  if (!is_existing_folder(place.folder)) {
    auto recorded = place.recorded ? place.recorded() : std::nullopt;
    if (!recorded) return std::nullopt;
    WorktreeBranch gone;
    gone.branch = recorded->branch;
    gone.worktree = recorded->linked;
    gone.gone = true;
    return gone;
  }
  // A folder outside a work tree gives none here before status is run; the git folders also decide
  // whether the folder is linked.
  auto dirs = read_git_dirs(place.folder);
  if (!dirs) return std::nullopt;
  // --untracked-files=all lists each untracked file rather than its folder, so changed counts
  // files.
  auto status = runner::git_command(
      place.folder, {"status", "--porcelain=v2", "--branch", "--untracked-files=all"}, 2);
  if (!status) return std::nullopt;
  auto summary = parse_status_summary(*status);
  WorktreeBranch facts;
  facts.branch = std::move(summary.branch);
  facts.worktree = dirs->linked();
  facts.changed = summary.changed;
  facts.ahead = summary.ahead;
  facts.behind = summary.behind;
  return facts;
}

std::optional<WorktreeBranch> spawn_repo_status(const model::ChatSummary& chat, std::chrono::nanoseconds wait) {
  return spawn_repo_status(chat_workplace(chat), wait);
}

std::optional<WorktreeBranch> spawn_repo_status(ChatWorkplace place, std::chrono::nanoseconds wait) {
  try {
    // The thread owns the promise: when it ends without an answer the future
    // holds a broken promise, which reads as none.
    auto promise = std::make_shared<std::promise<std::optional<WorktreeBranch>>>();
    auto answer = promise->get_future();
    // The place moves into the thread so it outlives this call; the promise is shared between this
    // caller and the thread.
    std::thread([place = std::move(place), promise]() mutable {
      try {
        promise->set_value(read_repo_status(place));
      } catch (...) {
      }
    }).detach();
    // When the wait ends first, the answer is none and the thread runs on; its value is never
    // read.
    if (answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return answer.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RepoStatus> collect_repo_status(const fs::path& folder) {
  auto output = runner::git_command(
      folder, {"status", "--porcelain=v2", "--branch", "--untracked-files=all"}, 10);
  if (!output) return std::nullopt;
  auto summary = parse_status_summary(*output);
  RepoStatus repo;
  if (summary.branch) repo.branch = cut(*summary.branch);
  repo.ahead = summary.ahead;
  repo.behind = summary.behind;
  // Git prints no "# branch.ab" line when the configured upstream is missing, and that is the case
  // upstream_gone records.
  bool ab_line = false;
  runner::for_each_line(*output, [&](std::string_view line) {
    if (line.starts_with("# branch.upstream ")) {
      repo.upstream = cut(line.substr(18));
    } else if (line.starts_with("# branch.ab ")) {
      ab_line = true;
    } else if (line.starts_with("1 ") || line.starts_with("2 ")) {
      // On "1 " (ordinary) and "2 " (renamed or copied) lines the XY pair is at index 2 and 3, and
      // "." means unchanged. So "1 M." counts as staged, "1 .M" as unstaged and "1 MM" as both.
      if (line.size() > 2 && line[2] != '.') ++repo.staged;
      if (line.size() > 3 && line[3] != '.') ++repo.unstaged;
    } else if (line.starts_with("u ")) {
      // Unmerged entries count as unstaged.
      ++repo.unstaged;
    } else if (line.starts_with("? ")) {
      ++repo.untracked;
    }
  });
  repo.upstream_gone = repo.upstream.has_value() && !ab_line;
  repo.folder = util::home_relative_path(folder.string());
  // Each of these is its own 2 s run; a failure leaves only that field absent.
  repo.worktree = read_worktree(folder);
  repo.last_commit = read_last_commit(folder);
  return repo;
}

}  // namespace tovix::hub

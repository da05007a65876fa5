/*
 * Builds a chat folder's diff for the phone from three git diff runs against one base, plus the
 * list of untracked files. The name-status run fixes the entries and their order; the numstat run
 * fills in counts by path, and the patch run fills in patches by position, so all three use the
 * same base and rename detection. Untracked files are read from disk here, then every entry passes
 * through the file, line and byte limits. A pull request lookup runs meanwhile on a detached
 * thread, and its answer is used only when the repository status has a remote.
 */
#include "hub/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "hub/pr.h"
#include "hub/remote.h"
#include "platform/fd.h"
#include "runner/git.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;

// Calls `each` with every non-empty NUL-separated piece of `text`.
template <class F>
void for_each_piece(std::string_view text, F&& each) {
  // Empty pieces are skipped: "a\0\0b\0" gives "a" and "b".
  while (!text.empty()) {
    const auto nul = text.find('\0');
    if (nul != 0) each(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
}

// A numstat count: an unsigned decimal with an optional leading "+"; 0 otherwise.
std::uint64_t numstat_count(std::string_view field) {
  // "+12" gives 12; "-", the binary mark, and any field with other characters give 0.
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

// Lines of a patch: its "\n" count, plus one for a last line without one.
std::size_t patch_lines(std::string_view patch) {
  std::size_t lines = 0;
  for (char c : patch) lines += c == '\n';
  if (!patch.empty() && patch.back() != '\n') ++lines;
  return lines;
}

// The content of an untracked file, read without following any symbolic link on
// the way from `folder`: the bytes of a regular file, or the target text of a
// link. `too_big` when a regular file is over the limit.
struct UntrackedContent {
  std::optional<std::string> bytes;
  bool too_big = false;
};

UntrackedContent read_untracked(const fs::path& folder, std::string_view relative) {
  UntrackedContent content;
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return content;
  // Every folder on the way is opened as itself, never through a link.
  std::string_view rest = relative;
  for (;;) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." step is refused outright, so the walk can't leave `folder`; empty and "." steps, from
    // doubled or leading slashes, are passed over.
    if (part == "..") return content;
    // O_NOFOLLOW makes a link among the folders fail to open, and the file then has no content.
    platform::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return content;
    dir = std::move(next);
  }
  const std::string name(rest);
  if (name.empty() || name == "." || name == "..") return content;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return content;
  if (S_ISLNK(st.st_mode)) {
    // The buffer is the link's reported size plus 256 bytes; a read that fills it completely may
    // have been cut, so it counts as unreadable.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const auto n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) == target.size()) return content;
    target.resize(static_cast<std::size_t>(n));
    content.bytes = std::move(target);
    return content;
  }
  // Fifos, sockets and devices give no content.
  if (!S_ISREG(st.st_mode)) return content;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUntrackedBytes) {
    content.too_big = true;
    return content;
  }
  // O_NONBLOCK: should the entry have become a fifo since, opening it doesn't wait.
  platform::UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // The entry is checked again on the open descriptor, since it may have been replaced after
  // fstatat.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return content;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return content;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxUntrackedBytes) {  // it grew since it was examined
      content.too_big = true;
      return content;
    }
  }
  content.bytes = std::move(bytes);
  return content;
}

}  // namespace

json::Value FileDiff::to_json() const {
  json::Value out = json::Value::object();
  out["path"] = path;
  if (old_path) out["oldPath"] = *old_path;
  out["status"] = status;
  out["added"] = added;
  out["removed"] = removed;
  out["binary"] = binary;
  out["truncated"] = truncated;
  out["patch"] = patch;
  return out;
}

json::Value WorktreeDiff::to_json() const {
  json::Value out = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& file : files) list.push_back(file.to_json());
  out["files"] = std::move(list);
  out["moreFiles"] = more_files;
  if (repo) out["repo"] = repo->to_json();
  return out;
}

const i18n::TextEntry& diff_failure_text(DiffFailure failure) {
  switch (failure) {
    case DiffFailure::folder_gone: return T_DIFF_FOLDER_GONE;
    case DiffFailure::not_a_repository: return T_DIFF_NOT_A_REPOSITORY;
    // git_failed falls out of the switch to the shared text after it, which also answers any value
    // outside the enum.
    case DiffFailure::git_failed: break;
  }
  return T_DIFF_GIT_FAILED;
}

std::vector<FileDiff> parse_name_status(std::string_view output) {
  std::vector<std::string_view> pieces;
  for_each_piece(output, [&](std::string_view piece) { pieces.push_back(piece); });
  std::vector<FileDiff> files;
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string_view status = pieces[i++];
    // A record that is cut short gets an empty path instead of reading past the end.
    auto next_path = [&] { return i < pieces.size() ? std::string(pieces[i++]) : std::string(); };
    FileDiff file;
    const char kind = status.empty() ? ' ' : status.front();
    // Renames and copies give a scored status and then two paths, old before new: "R100", "a", "b"
    // gives the entry "b", renamed from "a". A copy counts as an added file at its new path, with
    // no old path.
    if (kind == 'R' || kind == 'C') {
      std::string from = next_path();
      file.path = next_path();
      file.status = kind == 'R' ? "renamed" : "added";
      if (kind == 'R') file.old_path = std::move(from);
    } else {
      file.path = next_path();
      file.status = kind == 'A' ? "added" : kind == 'D' ? "deleted" : "modified";
    }
    files.push_back(std::move(file));
  }
  return files;
}

void apply_numstat(std::string_view output, std::vector<FileDiff>& files) {
  std::unordered_map<std::string_view, std::size_t> by_path;  // the first entry of each path
  for (std::size_t i = 0; i < files.size(); ++i) by_path.emplace(files[i].path, i);
  std::vector<std::string_view> pieces;
  // Empty pieces matter here only as the absent path of a rename record, which
  // is always followed by its two paths: so split keeping the record order.
  while (!output.empty()) {
    const auto nul = output.find('\0');
    pieces.push_back(output.substr(0, nul));
    if (nul == std::string_view::npos) break;
    output.remove_prefix(nul + 1);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view record = pieces[i];
    const auto tab1 = record.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : record.find('\t', tab1 + 1);
    // A record is "added\tremoved\tpath"; any piece without two tabs is skipped.
    if (tab2 == std::string_view::npos) continue;
    std::string_view path = record.substr(tab2 + 1);
    // With -z a rename's path field is empty and its old and new paths follow as pieces: "3\t1\t",
    // "a", "b" looks up "b", the entry's path, and skips both.
    if (path.empty()) {
      if (i + 2 >= pieces.size()) break;
      path = pieces[i + 2];
      i += 2;
    }
    auto it = by_path.find(path);
    if (it == by_path.end()) continue;
    FileDiff& file = files[it->second];
    const auto added = record.substr(0, tab1);
    // Binary files show "-" for both counts, so they get the flag and 0 added and 0 removed.
    file.binary = added == "-";
    file.added = numstat_count(added);
    file.removed = numstat_count(record.substr(tab1 + 1, tab2 - tab1 - 1));
  }
}

void apply_patches(std::string_view output, std::vector<FileDiff>& files) {
  std::vector<std::string_view> patches;
  std::size_t hunk_start = std::string_view::npos;  // of the open section's first "@@" line
  bool open = false;
  // A section ends where the next "diff --git " line begins; a section without an "@@" line, such
  // as a binary or mode-only change, gives an empty patch.
  auto close_section = [&](std::size_t end) {
    if (open) {
      patches.push_back(hunk_start == std::string_view::npos
                            ? std::string_view()
                            : output.substr(hunk_start, end - hunk_start));
    }
  };
  for (std::size_t pos = 0; pos < output.size();) {
    const auto nl = output.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? output.size() : nl + 1;
    const std::string_view line = output.substr(pos, end - pos);
    if (line.starts_with("diff --git ")) {
      close_section(pos);
      open = true;
      hunk_start = std::string_view::npos;
    } else if (open && hunk_start == std::string_view::npos && line.starts_with("@@")) {
      hunk_start = pos;
    }
    pos = end;
  }
  close_section(output.size());
  // Sections pair with entries by position, so when the counts differ every patch stays empty
  // instead of landing on the wrong file.
  if (patches.size() != files.size()) return;
  for (std::size_t i = 0; i < files.size(); ++i) files[i].patch = std::string(patches[i]);
}

FileDiff untracked_file(const fs::path& folder, std::string_view relative) {
  FileDiff file;
  file.path = std::string(relative);
  file.status = "untracked";
  auto content = read_untracked(folder, relative);
  // A file over the limit is listed as truncated with no counts; an unreadable one is listed with
  // nothing.
  if (content.too_big) {
    file.truncated = true;
    return file;
  }
  if (!content.bytes) return file;
  const std::string_view bytes = *content.bytes;
  // Only the first 8,000 bytes are checked: a NUL there marks the file binary, and it gets no
  // patch.
  if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    file.binary = true;
    return file;
  }
  const std::string text = util::to_valid_utf8(bytes);
  std::string body;
  std::uint64_t lines = 0;
  runner::for_each_line(text, [&](std::string_view line) {
    ++lines;
    body += '+';
    body += line;
    body += '\n';
  });
  if (lines == 0) return file;
  file.added = lines;
  // A three-line file gives "@@ -0,0 +1,3 @@" followed by three "+" lines; an empty file gets no
  // patch and 0 added.
  file.patch = "@@ -0,0 +1," + std::to_string(lines) + " @@\n" + body;
  return file;
}

std::uint64_t apply_diff_limits(std::vector<FileDiff>& files) {
  std::uint64_t more = 0;
  // With 350 entries, the last 50 are dropped and counted.
  if (files.size() > kMaxDiffFiles) {
    more = files.size() - kMaxDiffFiles;
    files.resize(kMaxDiffFiles);
  }
  std::size_t total = 0;
  for (auto& file : files) {
    if (patch_lines(file.patch) > kMaxPatchLines) {
      std::size_t cut = 0;
      // A patch of over 2,000 lines has at least 2,000 "\n", so `cut` ends just past the 2,000th.
      for (std::size_t n = 0; n < kMaxPatchLines; ++n) cut = file.patch.find('\n', cut) + 1;
      file.patch.resize(cut);
      file.truncated = true;
    }
    // Bytes are budgeted in entry order: a patch that would pass 2 MiB is emptied, later and
    // smaller patches may still fit, and only the bytes kept count toward the total.
    if (total + file.patch.size() > kMaxPatchBytes) {
      file.patch.clear();
      file.truncated = true;
    }
    total += file.patch.size();
  }
  return more;
}

std::expected<WorktreeDiff, DiffFailure> collect_worktree_diff(const model::ChatSummary& chat) {
  return collect_worktree_diff(chat_workplace(chat).folder);
}

std::expected<WorktreeDiff, DiffFailure> collect_worktree_diff(const fs::path& folder) {
  std::error_code ec;
  // An empty path, or a failed directory check, counts as a missing folder.
  if (folder.empty() || !fs::is_directory(folder, ec)) return std::unexpected(DiffFailure::folder_gone);
  if (!runner::git_command(folder, {"rev-parse", "--is-inside-work-tree"}, 2)) {
    return std::unexpected(DiffFailure::not_a_repository);
  }

  // The pull request is looked up while git works; the thread owns its promise,
  // and a diff that doesn't use the answer never waits for it.
  std::optional<std::future<std::optional<PullRequest>>> pull_request;
  // A detached HEAD or a failed run gives no branch, and no lookup starts.
  if (auto ref = runner::git_command(folder, {"symbolic-ref", "--short", "-q", "HEAD"}, 2)) {
    const auto branch = util::trim(*ref);
    if (!branch.empty()) {
      try {
        std::promise<std::optional<PullRequest>> promise;
        pull_request = promise.get_future();
        // If the lookup throws, the promise dies unset, so the later get throws and the answer has
        // no pull request.
        std::thread([promise = std::move(promise), folder = folder.string(),
                     branch = std::string(branch)]() mutable {
          try {
            promise.set_value(lookup_pull_request(folder, branch));
          } catch (...) {
          }
        }).detach();
      } catch (...) {
        // If the thread can't start, the answer has no pull request.
        pull_request.reset();
      }
    }
  }

  // Before the first commit HEAD doesn't verify, so the diff compares against the empty tree and
  // every tracked file shows as added.
  const std::string base = runner::git_command(folder, {"rev-parse", "--verify", "-q", "HEAD"}, 2)
                               ? std::string("HEAD")
                               : std::string(kEmptyTree);
  // --no-ext-diff and --no-textconv: the repository's configuration names no
  // program that runs here. "--" ends the revisions, so that a tracked file
  // named like one (HEAD) can't make the call ambiguous.
  auto names = runner::git_command(folder, {"diff", base, "--no-color", "--no-ext-diff", "--no-textconv",
                                            "-M", "--name-status", "-z", "--"},
                                   10);
  if (!names) return std::unexpected(DiffFailure::git_failed);
  auto counts = runner::git_command(folder, {"diff", base, "--no-color", "--no-ext-diff", "--no-textconv",
                                             "-M", "--numstat", "-z", "--"},
                                    10);
  if (!counts) return std::unexpected(DiffFailure::git_failed);
  auto patches = runner::git_command(folder, {"diff", base, "--no-color", "--no-ext-diff", "--no-textconv",
                                              "-M", "-p", "-U3", "--"},
                                     10);
  if (!patches) return std::unexpected(DiffFailure::git_failed);
  // Unlike a failed diff run, a failed listing only leaves the untracked files out.
  auto others = runner::git_command(folder, {"ls-files", "--others", "--exclude-standard", "-z"}, 10);

  WorktreeDiff answer;
  answer.files = parse_name_status(*names);
  apply_numstat(*counts, answer.files);
  apply_patches(*patches, answer.files);
  // The raw git outputs are freed before the untracked files are read.
  names.reset();
  counts.reset();
  patches.reset();
  if (others) {
    // Files past the limit are only counted: their content is never shown.
    std::uint64_t dropped = 0;
    for_each_piece(*others, [&](std::string_view relative) {
      if (answer.files.size() < kMaxDiffFiles) {
        answer.files.push_back(untracked_file(folder, relative));
      } else {
        ++dropped;
      }
    });
    // When the tracked entries already reach 300, every untracked file is only counted; the limits
    // below then count any tracked entries past 300.
    answer.more_files = dropped;
  }
  answer.more_files += apply_diff_limits(answer.files);

  answer.repo = collect_repo_status(folder);
  if (answer.repo) {
    answer.repo->remote = read_git_remotes(folder);
    // The pull request is waited for only when a remote was read; otherwise its answer is never
    // used.
    if (answer.repo->remote && pull_request) {
      try {
        answer.repo->pull_request = pull_request->get();
      } catch (...) {
      }
    }
  }
  return answer;
}

}  // namespace tovix::hub

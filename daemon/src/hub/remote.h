#pragma once
// The git remote of a folder in its short display form (host/owner/repo: no
// scheme, credentials, port or ".git"), as the project list and the diff view
// show it.
//
// The repository's configuration file is found and parsed here, so the common
// case starts no process; a configuration this reader doesn't take on (include
// sections, a value ending in a backslash) is read through
// `git config --get-regexp` instead. The "origin" remote is shown, else the first.
//
// Process-wide state, each behind its own mutex, never held together nor while a
// file is read or git runs:
// - the remote cache: folder text -> (config path, size, modification time,
//   remote). An entry answers while its configuration file keeps the same path,
//   size and time; a store into a cache of 1,000 or more entries empties it first.
// - the folders a read_project_remotes thread is reading right now, so a second
//   project list never reads them twice.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovix::hub {

inline constexpr std::size_t kRemoteCacheLimit = 1000;

// The display form of `folder`'s chosen remote, or none (no repository, no
// remote, unreadable files, git failing). Blocking: may run git once (2 s).
// Any thread.
std::optional<std::string> read_git_remotes(const std::filesystem::path& folder);

// The cached remote of each folder, after reading the folders on a plain thread
// for at most 500 ms. Folders another thread is reading are not read again;
// a folder still being read when the wait ends answers its older cache entry
// (none when there is none), and the wait is logged with every folder still in
// flight. Returns within about 500 ms.
std::map<std::string, std::optional<std::string>> read_project_remotes(
    const std::vector<std::string>& folders);

// read_project_remotes in two steps, so that the caller works while the thread
// reads: the constructor starts the thread, `wait` waits for it (at most
// 500 ms) and answers from the cache. Not copyable; `wait` once; any thread.
class ProjectRemotesRead {
 public:
  explicit ProjectRemotesRead(std::vector<std::string> folders);
  ProjectRemotesRead(const ProjectRemotesRead&) = delete;
  ProjectRemotesRead& operator=(const ProjectRemotesRead&) = delete;
  ~ProjectRemotesRead();

  std::map<std::string, std::optional<std::string>> wait();

 private:
  struct Done;
  std::vector<std::string> folders_;
  std::shared_ptr<Done> done_;  // null when no thread was started
};

// One line of `git config --get-regexp` output: "remote.<name>.url <url>" ->
// (name, url trimmed); none for any other line.
std::optional<std::pair<std::string, std::string>> git_remote_url_line(std::string_view line);

// The (remote name, url) pairs of a git configuration text in file order, or none
// when the text needs git itself (include sections, an unclosed section header,
// a value ending in a backslash).
std::optional<std::vector<std::pair<std::string, std::string>>> parse_git_config_remotes(
    std::string_view text);

// A remote URL in display form: "ssh://git@host:22/o/r.git", "git@host:o/r.git"
// and "https://user:token@host/o/r/" all give "host/o/r"; a bracketed IPv6 host
// keeps its brackets ("[::1]/o/r"); a local path is home-relative.
std::string shorten_remote_url(std::string_view url);

}  // namespace tovix::hub

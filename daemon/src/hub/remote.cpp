/*
 * Finds the remote a folder's git repository points at, in a short host/path form, and keeps it in
 * a cache shared by the whole process. A read walks up from the folder to the nearest ".git",
 * follows a worktree's gitdir and commondir files to the config, and reuses a cached answer while
 * the config's path, size and modification time are unchanged. Otherwise it parses the config
 * itself, runs git only when the text uses includes, an unclosed header or a continued value, and
 * prefers "origin" over the first remote listed. ProjectRemotesRead reads many folders on a
 * detached thread, skipping folders another thread is already reading; its wait() allows a bounded
 * time and then answers from the cache.
 */
#include "hub/remote.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "agents/outside_files.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/files.h"
#include "runner/git.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;

// How long wait() waits for the reader thread before it logs the folders still being read and
// answers from the cache as it stands.
constexpr auto kProjectRemotesWait = std::chrono::milliseconds(500);

// An entry is reused only while all three file facts match; a failed stat leaves size 0 and no
// time, so two failed stats of the same config still match.
struct CachedRemote {
  fs::path config;                              // the configuration file read
  std::uint64_t size = 0;                       // its size then; 0 when it couldn't be examined
  std::optional<platform::FileTime> modified;   // its modification time then; none when unknown
  std::optional<std::string> remote;            // display form, none when no remote
};

// Function-local statics are built on first use; each mutex guards its container against the
// reader threads and wait() running at once.
struct RemoteCache {
  std::mutex m;
  std::map<std::string, CachedRemote> entries;  // by the folder text asked about
};
RemoteCache& remote_url_cache() {
  static RemoteCache cache;
  return cache;
}

// The constructor and every reader check this set, so the same folder is not read by two threads
// at once.
struct InFlight {
  std::mutex m;
  std::set<std::string> folders;  // being read by a read_project_remotes thread now
};
InFlight& remote_reads_in_flight() {
  static InFlight in_flight;
  return in_flight;
}

// Compares byte by byte, folding only A-Z; config section and key names are matched this way.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool is_config_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_config(std::string_view text) {
  while (!text.empty() && is_config_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_config_space(text.back())) text.remove_suffix(1);
  return text;
}

// A repository's own small files (.git, config), read like every other file
// that another program writes: a FIFO or device in their place must not stop
// the scan, and no config is anywhere near this size.
std::optional<std::string> read_text_file(const fs::path& path) {
  // Reads at most 16 MiB (16 << 20 bytes) and follows links.
  auto text = agents::read_outside_file(path, std::size_t{16} << 20, agents::Links::Follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Turns rendered "remote.<name>.url <value>" lines into (name, url) pairs and drops lines of any
// other form.
std::vector<std::pair<std::string, std::string>> url_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  runner::for_each_line(text, [&](std::string_view line) {
    if (auto pair = git_remote_url_line(line)) pairs.push_back(std::move(*pair));
  });
  return pairs;
}

// What one pass over many folders learnt of the ".git" entries of the folders
// it looked in (folder text -> the entry's type, not_found when there is none):
// project folders share their parents, which are then looked at once.
using GitEntries = std::unordered_map<std::string, fs::file_type>;

// The folder holding the ".git" entry of `folder`'s repository: `folder` itself or
// the nearest parent with one (links followed), with the entry's type.
std::optional<std::pair<fs::path, fs::file_type>> repository_folder(const fs::path& folder, GitEntries& seen) {
  std::error_code ec;
  // A relative folder is first resolved against the current directory, so the walk has parents to
  // climb.
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    // Each directory is probed once per pass: a fresh slot starts as none and takes the status
    // type, and sibling folders then reuse their parent's answer.
    auto [entry, fresh] = seen.try_emplace(dir.native(), fs::file_type::none);
    if (fresh) entry->second = fs::status(dir / ".git", ec).type();
    // not_found means there is no entry and none means the status call failed; any other type
    // counts, a file as well as a directory.
    if (entry->second != fs::file_type::not_found && entry->second != fs::file_type::none) {
      return std::pair{dir, entry->second};
    }
    // The walk ends at the root, which has no relative path; for "/a/b" it tries "/a/b/.git",
    // "/a/.git" and "/.git".
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

// The configuration file of the repository whose ".git" lies in `repo`; none when
// ".git" is a file that names no git folder.
std::optional<fs::path> config_file(const fs::path& repo, fs::file_type dot_git_type) {
  const fs::path dot_git = repo / ".git";
  if (dot_git_type == fs::file_type::directory) return dot_git / "config";
  // A linked worktree or submodule: ".git" names the git folder.
  auto text = read_text_file(dot_git);
  if (!text) return std::nullopt;
  std::optional<fs::path> git_dir;
  runner::for_each_line(*text, [&](std::string_view line) {
    // Only the first "gitdir:" line counts.
    if (git_dir || line.size() <= 6 || !line.starts_with("gitdir:")) return;
    // A relative gitdir is taken from the repository folder; an absolute one replaces it, because
    // joining with an absolute path yields that path.
    git_dir = repo / fs::path(std::string(trim_config(line.substr(7))));
  });
  if (!git_dir) return std::nullopt;
  // A worktree's git folder names the shared one in commondir: "../.." read in
  // "/r/.git/worktrees/x" leads to "/r/.git/worktrees/x/../../config".
  if (auto common = read_text_file(*git_dir / "commondir")) {
    return *git_dir / fs::path(std::string(trim_config(*common))) / "config";
  }
  return *git_dir / "config";
}

// A url value of a configuration line, or none when git must read it (a
// backslash at the very end continues the value on the next line).
std::optional<std::string> config_value(std::string_view raw) {
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      // Quotes only toggle quoting and are not kept; inside quotes "#" and ";" belong to the
      // value.
      quoted = !quoted;
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else if (c == '\\') {
      // A backslash as the last byte continues the value on the next line, which this parser does
      // not follow, so the caller asks git instead.
      if (++i == raw.size()) return std::nullopt;
      switch (raw[i]) {
        case 'b':
          if (!value.empty()) value.pop_back();
          break;
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        default: value.push_back(raw[i]);
      }
    } else {
      value.push_back(c);
    }
  }
  while (!value.empty() && is_config_space(value.back())) value.pop_back();
  return value;
}

void store(const std::string& folder, CachedRemote entry) {
  auto& cache = remote_url_cache();
  std::lock_guard lock(cache.m);
  // When full, the whole cache is dropped rather than one entry, so it never holds more than
  // kRemoteCacheLimit entries.
  if (cache.entries.size() >= kRemoteCacheLimit) cache.entries.clear();
  cache.entries[folder] = std::move(entry);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> git_remote_url_line(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto key = line.substr(0, blank);
  // "remote.origin.url" (17 bytes) gives the name key.substr(7, 6), "origin"; keys of 10 bytes or
  // fewer, such as "remote.url", are rejected.
  if (key.size() <= 10 || !key.starts_with("remote.") || !key.ends_with(".url")) return std::nullopt;
  return std::make_pair(std::string(key.substr(7, key.size() - 11)),
                        std::string(trim_config(line.substr(blank + 1))));
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_git_config_remotes(
    std::string_view text) {
  std::string rendered;  // as `git config --get-regexp` would print the urls
  std::optional<std::string> remote;
  bool gave_up = false;
  // A url key outside a remote section, or on any line before the first header, is ignored.
  auto key_line = [&](std::string_view line) {
    if (!remote) return;
    const auto eq = line.find('=');
    // The key is trimmed and compared without case, so "URL = x" counts.
    if (eq == std::string_view::npos || !ascii_iequals(trim_config(line.substr(0, eq)), "url")) return;
    auto value = config_value(trim_config(line.substr(eq + 1)));
    if (!value) {
      gave_up = true;
      return;
    }
    rendered += "remote." + *remote + ".url " + *value + "\n";
  };
  runner::for_each_line(text, [&](std::string_view raw) {
    if (gave_up) return;
    std::string_view line = trim_config(raw);
    if (!line.starts_with('[')) return key_line(line);
    const auto close = line.find(']');
    if (close == std::string_view::npos) {
      gave_up = true;
      return;
    }
    // "[remote \"Origin\"]" keeps the subsection's case, while the older "[remote.Origin]" form is
    // lower-cased to "origin".
    const auto header = trim_config(line.substr(1, close - 1));
    std::string_view section = header;
    std::optional<std::string> subsection;
    const auto space = header.find_first_of(" \t");
    if (space != std::string_view::npos) {
      section = header.substr(0, space);
      auto sub = trim_config(header.substr(space + 1));
      if (sub.starts_with('"')) sub.remove_prefix(1);
      if (sub.ends_with('"')) sub.remove_suffix(1);
      subsection = std::string(sub);
    } else if (const auto dot = header.find('.'); dot != std::string_view::npos) {
      section = header.substr(0, dot);
      subsection = ascii_lower(header.substr(dot + 1));
    }
    // An include could bring urls in from other files, so the whole parse is given up and git
    // reads the config.
    if (ascii_iequals(section, "include") || ascii_iequals(section, "includeif")) {
      gave_up = true;
      return;
    }
    remote = ascii_iequals(section, "remote") ? subsection : std::nullopt;
    // Text after the closing bracket is read as a key line too, as in "[remote \"o\"] url = x".
    key_line(trim_config(line.substr(close + 1)));
  });
  if (gave_up) return std::nullopt;
  // Going through rendered text yields the same pairs that url_lines makes from git's own output.
  return url_lines(rendered);
}

std::string shorten_remote_url(std::string_view url) {
  std::string_view host, path;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const auto rest = url.substr(scheme + 3);
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
      // An IPv6 address: its colons are not a port's.
      if (const auto end = host.find(']'); end != std::string_view::npos) host = host.substr(0, end + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
  } else {
    // The short form [user@]host:path, where a bracketed host may hold colons.
    std::size_t colon = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < url.size() && colon == std::string_view::npos; ++i) {
      if (url[i] == '[') ++depth;
      if (url[i] == ']' && depth > 0) --depth;
      if (url[i] == ':' && depth == 0) colon = i;
    }
    // No such colon, or a slash before it, means a local path such as "/srv/repo.git", which is
    // shown relative to the home folder as given.
    if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
      return util::home_relative_path(url);
    }
    host = url.substr(0, colon);
    path = url.substr(colon + 1);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (host.empty()) return util::home_relative_path(path);
  if (path.empty()) return std::string(host);
  return std::string(host) + "/" + std::string(path);
}

namespace {

std::optional<std::string> read_remote(const fs::path& folder, GitEntries& seen) {
  std::error_code ec;
  // Anything but an existing directory has no remote, and nothing is cached for it.
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  auto repo = repository_folder(folder, seen);
  if (!repo) return std::nullopt;
  auto config = config_file(repo->first, repo->second);
  if (!config) return std::nullopt;

  CachedRemote entry{*config, 0, std::nullopt, std::nullopt};
  struct stat st {};
  if (::stat(config->c_str(), &st) == 0) {
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified = platform::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  // Entries are keyed by the folder text as given, so two spellings of one folder get separate
  // entries.
  const std::string key = folder.string();
  {
    auto& cache = remote_url_cache();
    std::lock_guard lock(cache.m);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.config == entry.config &&
        it->second.size == entry.size && it->second.modified == entry.modified) {
      return it->second.remote;
    }
  }

  std::optional<std::vector<std::pair<std::string, std::string>>> pairs;
  if (auto text = read_text_file(*config)) pairs = parse_git_config_remotes(*text);
  // Git runs only when the config can't be read or the parser gave up; if git fails too, there are
  // no pairs and no remote.
  if (!pairs) {
    auto out = runner::git_command(folder, {"config", "--get-regexp", "^remote\\..*\\.url$"}, 2);
    pairs = out ? url_lines(*out) : std::vector<std::pair<std::string, std::string>>();
  }
  const std::pair<std::string, std::string>* chosen = nullptr;
  for (const auto& pair : *pairs) {
    // "origin" wins; otherwise the first remote listed is used.
    if (pair.first == "origin") {
      chosen = &pair;
      break;
    }
  }
  if (!chosen && !pairs->empty()) chosen = &pairs->front();
  if (chosen) entry.remote = shorten_remote_url(util::trim(chosen->second));
  auto remote = entry.remote;
  // A folder without a remote is cached as well, so asking again skips parsing and git while the
  // config is unchanged.
  store(key, std::move(entry));
  return remote;
}

}  // namespace

std::optional<std::string> read_git_remotes(const fs::path& folder) {
  // A single read gets a fresh GitEntries and shares no ".git" lookups with other reads.
  GitEntries seen;
  return read_remote(folder, seen);
}

struct ProjectRemotesRead::Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

ProjectRemotesRead::ProjectRemotesRead(std::vector<std::string> folders) : folders_(std::move(folders)) {
  auto& in_flight = remote_reads_in_flight();
  std::vector<std::string> to_read;
  {
    std::lock_guard lock(in_flight.m);
    for (const auto& folder : folders_) {
      // Folders already in flight are left out of this thread's list; wait() gives whatever the
      // cache holds for them.
      if (!in_flight.folders.contains(folder)) to_read.push_back(folder);
    }
  }
  // When every folder is in flight, no thread starts and wait() answers from the cache at once.
  if (to_read.empty()) return;
  auto done = std::make_shared<Done>();
  // in_flight is a function-local static that outlives the thread, and done is shared so that it
  // outlives this object.
  auto reader = [to_read = std::move(to_read), done, &in_flight] {
    GitEntries seen;
    for (const auto& folder : to_read) {
      {
        std::lock_guard lock(in_flight.m);
        // Checked again under the lock: another thread may have claimed the folder since the
        // constructor looked.
        if (!in_flight.folders.insert(folder).second) continue;  // another thread reads it
      }
      // Any exception is dropped, so the folder is still released and done is still set.
      try {
        (void)read_remote(folder, seen);
      } catch (...) {
      }
      std::lock_guard lock(in_flight.m);
      in_flight.folders.erase(folder);
    }
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  };
  try {
    // The thread is detached: a reader that outlasts wait() still finishes and fills the cache for
    // later reads.
    std::thread(std::move(reader)).detach();
    // done_ is set only once the thread has started; if starting it throws, done_ stays empty and
    // wait() does not wait.
    done_ = std::move(done);
  } catch (...) {
    // No thread: the cache answers as it is.
  }
}

ProjectRemotesRead::~ProjectRemotesRead() = default;

std::map<std::string, std::optional<std::string>> ProjectRemotesRead::wait() {
  if (done_) {
    std::unique_lock lock(done_->m);
    // On timeout the folders still in flight are logged, and the answer is taken from the cache
    // anyway, where entries may be older or missing.
    if (!done_->cv.wait_for(lock, kProjectRemotesWait, [&] { return done_->done; })) {
      lock.unlock();
      auto& in_flight = remote_reads_in_flight();
      std::string slow;
      {
        std::lock_guard flight(in_flight.m);
        for (const auto& folder : in_flight.folders) {
          if (!slow.empty()) slow += ", ";
          slow += log::log_safe(folder, log::kLogLongTextLimit);
        }
      }
      log::err("{}[git] reading the remote of {} takes long (a macOS privacy prompt may wait for an answer)\n",
               log::log_timestamp(), slow);
    }
    // Reset so that a second wait() answers from the cache without waiting again.
    done_.reset();
  }
  std::map<std::string, std::optional<std::string>> answer;
  auto& cache = remote_url_cache();
  std::lock_guard lock(cache.m);
  for (const auto& folder : folders_) {
    auto it = cache.entries.find(folder);
    // A folder not cached yet maps to none, the same as a folder without a remote.
    answer[folder] = it == cache.entries.end() ? std::nullopt : it->second.remote;
  }
  return answer;
}

std::map<std::string, std::optional<std::string>> read_project_remotes(
    const std::vector<std::string>& folders) {
  // Starts the read and waits at once.
  return ProjectRemotesRead(folders).wait();
}

}  // namespace tovix::hub

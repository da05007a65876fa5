#pragma once
// The open pull request of a folder's branch, as the user's own `gh` reports it.
// The daemon never talks to the hosting service itself: it runs
//   gh pr view --json number,title,state,url
// in the folder (gh looks at the checked-out branch), with prompts, update
// notices and colours off, and reads its JSON answer.
//
// `gh` is the program named by TOVIX_GH when that is set (used as given), else
// the first regular file "gh" in the absolute folders of PATH, then
// /opt/homebrew/bin and /usr/local/bin.
//
// Cache: one process-wide map (folder, branch) -> (time of the lookup, answer),
// behind its own mutex, held only to look up and to store, never while gh runs.
// An answer, none included (no gh, gh failing, slow or printing something else),
// stands for 60 s; the next lookup after that replaces it. Two lookups of one key
// at once both run gh; the later store wins. Entries are never removed otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tovix::json {
template <class T>
class Record;
}  // namespace tovix::json

namespace tovix::hub {

struct PullRequest {
  std::uint64_t number = 0;
  std::string title;  // at most 300 characters
  std::string state;  // as gh reports it ("OPEN", "MERGED", ...)
  std::string url;    // always begins with "https://"

  // {"number", "title", "state", "url"}.
  json::Value to_json() const;
  static const json::Record<PullRequest>& json_record();
  bool operator==(const PullRequest&) const = default;
};

// How long gh may run before it is killed, and how long an answer stands.
inline constexpr std::chrono::seconds kPullRequestDeadline{4};
inline constexpr std::chrono::seconds kPullRequestCacheAge{60};
inline constexpr std::size_t kPullRequestTitleLimit = 300;

// gh's standard output as a pull request: one JSON object with "number" (unsigned),
// "title", "state" and "url" (strings) each exactly once, other keys skipped, or an
// array of those four values in that order; only blanks, tabs, carriage returns
// and line feeds may follow. None when that fails or the url is not https. The
// title is cut to 300 characters.
std::optional<PullRequest> parse_pull_request(std::string_view bytes);

// The open pull request of `branch` (only the cache key: gh reads the folder's
// checked-out branch) in `folder`, or none. Blocking: at most about 4 s plus
// gh's start. Any thread.
std::optional<PullRequest> lookup_pull_request(const std::string& folder, const std::string& branch);
// The same against an explicit clock reading, for tests of the cache's age.
std::optional<PullRequest> lookup_pull_request(const std::string& folder, const std::string& branch,
                                               std::chrono::steady_clock::time_point now);

}  // namespace tovix::hub

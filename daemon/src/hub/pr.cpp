#include "hub/pr.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agents/helpers.h"
#include "json/record.h"
#include "platform/process.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

using Clock = std::chrono::steady_clock;

struct CachedAnswer {
  Clock::time_point at;  // when gh was asked (or found missing)
  std::optional<PullRequest> answer;
};

struct PullRequestCache {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, CachedAnswer> entries;  // (folder, branch)
};

PullRequestCache& pull_request_cache() {
  static PullRequestCache cache;
  return cache;
}

// TOVIX_GH as given, else the first "gh" in PATH and the two usual install folders.
std::optional<std::filesystem::path> find_gh() {
  if (const char* given = std::getenv("TOVIX_GH")) return std::filesystem::path(given);
  auto folders = agents::path_folders();
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  return agents::find_in_path("gh", folders);
}

// One gh run; none for every failure.
std::optional<PullRequest> ask_gh(const std::string& folder) {
  auto gh = find_gh();
  if (!gh) return std::nullopt;
  platform::Command cmd(gh->string());
  cmd.args({"pr", "view", "--json", "number,title,state,url"}).cwd(folder);
  cmd.env("GH_PROMPT_DISABLED", "1").env("GH_NO_UPDATE_NOTIFIER", "1").env("NO_COLOR", "1");
  cmd.stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::null)
      .new_process_group();
  auto child = platform::spawn(cmd);
  if (!child) return std::nullopt;

  // The reader owns its end of the pipe and hands the bytes over a promise, so a
  // lookup that gives up never waits for a pipe that something else holds open.
  std::promise<platform::ReadResult> read;
  auto bytes = read.get_future();
  std::thread([pipe = child->take_stdout(), read = std::move(read)]() mutable {
    read.set_value(platform::read_to_end(pipe.get()));
  }).detach();

  const auto deadline = Clock::now() + kPullRequestDeadline;
  auto status = child->wait_until(deadline);
  if (!status || !*status) {
    // Slow (or its state can't be read): its whole group goes, so no grandchild
    // keeps the pipe open.
    child->signal_group(SIGKILL);
    child->kill();
    (void)child->wait();
    return std::nullopt;
  }
  if (bytes.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  auto output = bytes.get();
  if (output.error || !(*status)->success()) return std::nullopt;
  return parse_pull_request(output.bytes);
}

}  // namespace

const json::Record<PullRequest>& PullRequest::json_record() {
  static const json::Record<PullRequest> record(
      "PullRequest",
      {json::field("number", &PullRequest::number), json::field("title", &PullRequest::title),
       json::field("state", &PullRequest::state), json::field("url", &PullRequest::url)},
      /*accept_array=*/true);
  return record;
}

json::Value PullRequest::to_json() const {
  json::Value out = json::Value::object();
  out["number"] = number;
  out["title"] = title;
  out["state"] = state;
  out["url"] = url;
  return out;
}

std::optional<PullRequest> parse_pull_request(std::string_view bytes) {
  auto pr = json::from_text<PullRequest>(bytes);
  if (!pr) return std::nullopt;
  if (pr->url.size() < 8 || !pr->url.starts_with("https://")) return std::nullopt;
  pr->title = std::string(util::take_chars(pr->title, kPullRequestTitleLimit));
  return std::move(*pr);
}

std::optional<PullRequest> lookup_pull_request(const std::string& folder, const std::string& branch) {
  return lookup_pull_request(folder, branch, Clock::now());
}

std::optional<PullRequest> lookup_pull_request(const std::string& folder, const std::string& branch,
                                               Clock::time_point now) {
  auto& cache = pull_request_cache();
  auto key = std::make_pair(folder, branch);
  {
    std::lock_guard lock(cache.m);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && now >= it->second.at &&
        now - it->second.at < kPullRequestCacheAge) {
      return it->second.answer;
    }
  }
  auto answer = ask_gh(folder);
  std::lock_guard lock(cache.m);
  cache.entries[std::move(key)] = CachedAnswer{now, answer};
  return answer;
}

}  // namespace tovix::hub

#pragma once
// Whether an agent's program is installed and which version it is, asked often
// and cheaply: answers are cached per program path and renewed only when the
// program file changes, or when a probe that timed out is more than a minute
// old. Also the comparison of version texts and the agents' start-up listing.
//
// The caches are process-wide, each behind its own mutex, held only for a
// lookup or an update, never while a probe runs: two callers may probe the same
// program at once (the later store wins).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent.h"
#include "agents/commands.h"

namespace tovix::agents {

// What `program --version` answered: its trimmed standard output, none (it
// couldn't start, failed, or printed nothing), or that it timed out.
struct VersionTimedOut {
  bool operator==(const VersionTimedOut&) const = default;
};
using VersionProbe = std::variant<std::optional<std::string>, VersionTimedOut>;

// Runs `program --version` (standard error discarded, the given variables set),
// checking every 20 ms; at the limit its process group is killed. Blocking.
VersionProbe probe_agent_version(const std::filesystem::path& program, const EnvPairs& env,
                                 std::chrono::nanoseconds limit);

class InstallChecks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::nanoseconds probe_limit = std::chrono::seconds(5);
    // A probe that timed out is not repeated for this long.
    std::chrono::seconds failure_memory = std::chrono::seconds(60);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  InstallChecks();
  explicit InstallChecks(Options options);

  // The program's version text, from the cache while the program file's
  // modification time is unchanged; none when it isn't installed or doesn't
  // answer. A probe that times out answers the last known version, else
  // "unknown", and for the next minute so does every check without probing.
  // Blocking for up to the probe limit.
  std::optional<std::string> check(const std::filesystem::path& program, const EnvPairs& env);

 private:
  // Modification time of the program file, (seconds, nanoseconds); none when it
  // can't be read.
  using FileTime = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Installed {
    FileTime mtime;
    std::optional<std::string> version;
  };
  std::optional<std::string> fallback(const std::string& key);

  Options options_;
  std::mutex installed_mutex_;
  std::map<std::string, Installed> installed_;
  std::mutex failed_mutex_;
  std::map<std::string, Clock::time_point> failed_;  // when the last probe of a path timed out
};

// The process-wide checks (5 s probes, 60 s failure memory).
std::optional<std::string> check_agent_install(const std::filesystem::path& program, const EnvPairs& env = {});

// The leading digits and dots of `text`, split at "." into up to three numbers
// (missing or unreadable ones count as 0), compared with major.minor.patch.
bool version_at_least(std::string_view text, std::uint64_t major, std::uint64_t minor, std::uint64_t patch);

// "{name} for phone turns: {version}" ("not found" for none) for each agent.
std::vector<std::string> agent_listing_lines(const std::vector<AgentHandle>& agents);

}  // namespace tovix::agents

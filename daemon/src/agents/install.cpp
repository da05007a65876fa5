/*
 * Answers which version an agent program reports by running it with --version and caching the
 * trimmed output per program path. check consults the installed cache first, which is valid while
 * stat's modification time matches. It then consults the timeout record, and only then probes. A
 * timeout is stamped with the injected clock and answered by fallback; any other outcome clears
 * that stamp and replaces the cached entry. Each map has its own mutex, released before a probe
 * starts. version_at_least and agent_listing_lines don't touch the caches.
 */
#include "agents/install.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "agents/driver_helpers.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::agents {

VersionProbe probe_agent_version(const std::filesystem::path& program, const EnvPairs& env,
                                 std::chrono::nanoseconds limit) {
  auto command = agent_command(program, {"--version"}, env);
  command.stderr_mode(platform::Stdio::null);
  auto run = capture_command(std::move(command), limit, std::chrono::milliseconds(20), false);
  switch (run.kind) {
    case CaptureRun::Kind::not_started:
      return std::optional<std::string>{};
    case CaptureRun::Kind::timed_out:
      return VersionTimedOut{};
    case CaptureRun::Kind::exited:
      break;
  }
  // A program that started but exited unsuccessfully answers none, like one that never started, so
  // check caches it instead of retrying it a minute later.
  if (!run.success) return std::optional<std::string>{};
  const std::string text = runner::lossy_utf8(run.out);
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

InstallChecks::InstallChecks() : InstallChecks(Options{}) {}
InstallChecks::InstallChecks(Options options) : options_(std::move(options)) {}

// The cached version is returned even when it was stored for an older modification time; without
// one the answer is "unknown", so a timeout never reads as not installed.
std::optional<std::string> InstallChecks::fallback(const std::string& key) {
  std::lock_guard lock(installed_mutex_);
  auto it = installed_.find(key);
  if (it != installed_.end() && it->second.version) return it->second.version;
  return std::string("unknown");
}

std::optional<std::string> InstallChecks::check(const std::filesystem::path& program, const EnvPairs& env) {
  const std::string key = program.native();
  FileTime mtime;
  struct stat st {};
  // When stat fails, mtime stays empty, and an empty mtime equals an earlier empty one, so the
  // cached answer for an unreadable path is reused until stat succeeds.
  if (::stat(program.c_str(), &st) == 0) mtime = std::pair{std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};

  {
    std::lock_guard lock(installed_mutex_);
    auto it = installed_.find(key);
    if (it != installed_.end() && it->second.mtime == mtime) return it->second.version;
  }
  {
    std::lock_guard lock(failed_mutex_);
    auto it = failed_.find(key);
    if (it != failed_.end() && options_.now() - it->second < options_.failure_memory) {
      // Whole seconds of age at most 59 (for a 60 s memory): still remembered.
      return fallback(key);
    }
  }

  auto probe = probe_agent_version(program, env, options_.probe_limit);
  if (std::holds_alternative<VersionTimedOut>(probe)) {
    {
      std::lock_guard lock(failed_mutex_);
      failed_[key] = options_.now();
    }
    return fallback(key);
  }
  auto version = std::get<std::optional<std::string>>(std::move(probe));
  {
    std::lock_guard lock(failed_mutex_);
    // A probe that finished clears the timeout stamp, so a later timeout starts a full new failure
    // memory.
    failed_.erase(key);
  }
  std::lock_guard lock(installed_mutex_);
  installed_[key] = Installed{mtime, version};
  return version;
}

std::optional<std::string> check_agent_install(const std::filesystem::path& program, const EnvPairs& env) {
  // Constructed once, on the first call, with the default options; every later caller shares its
  // caches.
  static InstallChecks checks;
  return checks.check(program, env);
}

// Example: "1.10.3-beta" against 1.9.0 keeps "1.10.3", giving parts {1, 10, 3}; 10 > 9 answers
// true. "2" gives {2, 0, 0}, an empty piece as in "1..2" counts 0, and a fourth piece is ignored.
bool version_at_least(std::string_view text, std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string_view prefix = text.substr(0, n);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = prefix.find('.');
    const std::string_view piece = prefix.substr(0, dot);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      // Stops before value × 10 + 9 could pass UINT64_MAX; the whole piece then counts as 0.
      if (value > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts[i] = ok ? value : 0;
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  const std::uint64_t wanted[3] = {major, minor, patch};
  // The first part that differs decides; equal versions count as at least.
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != wanted[i]) return parts[i] > wanted[i];
  }
  return true;
}

std::vector<std::string> agent_listing_lines(const std::vector<AgentHandle>& agents) {
  std::vector<std::string> lines;
  for (const auto& agent : agents) {
    // Both come from outside: a custom agent's name, a program's version output.
    lines.push_back(fmt::format("{} for phone turns: {}", log::log_safe(agent->name()),
                                version_label(agent->version().value_or("not found"))));
  }
  return lines;
}

}  // namespace tovix::agents

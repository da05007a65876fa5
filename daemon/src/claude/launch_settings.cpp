/*
 * Keeps one process-wide slot for the function that yields the launch settings, replaced under a
 * mutex and called outside it, and rewrites Claude Code's version line into the form shown.
 */
#include "claude/launch_settings.h"

#include <mutex>
#include <string_view>

namespace tovix::claude {
namespace {

struct Source {
  std::mutex mutex;
  std::function<std::shared_ptr<const EngineAgent>()> read;
};
Source& launch_source() {
  static Source source;
  return source;
}

}  // namespace

std::shared_ptr<const EngineAgent> launch_settings() {
  std::function<std::shared_ptr<const EngineAgent>()> read;
  {
    auto& source = launch_source();
    std::lock_guard lock(source.mutex);
    // Only the function is copied under the lock; calling it unlocked means a slow source doesn't
    // hold up a replacement, and a source that calls back into this slot doesn't deadlock.
    read = source.read;
  }
  return read ? read() : nullptr;
}

void set_launch_settings_source(std::function<std::shared_ptr<const EngineAgent>()> source) {
  auto& slot = launch_source();
  std::lock_guard lock(slot.mutex);
  slot.read = std::move(source);
}

std::optional<std::string> engine_version_text(const std::optional<std::string>& version) {
  constexpr std::string_view kSuffix = " (Claude Code)";
  // Only a trailing match counts: "1.0 (Claude Code) beta" comes back unchanged, and a missing
  // version stays none.
  if (version && std::string_view(*version).ends_with(kSuffix)) {
    return "Claude Code " + version->substr(0, version->size() - kSuffix.size());
  }
  return version;
}

}  // namespace tovix::claude

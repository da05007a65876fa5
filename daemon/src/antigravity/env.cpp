/*
 * Locates the Antigravity CLI's folder and settings and builds the variables an `agy` child runs
 * with. antigravity_dir picks the folder, read_antigravity_settings reads its settings.json, and
 * uses_gemini_provider looks at the provider there. antigravity_env filters the daemon's own
 * environment, and push_auto_update_off appends the switch that turns the CLI's self-update off.
 */
#include "antigravity/env.h"

#include <unistd.h>

#include <cstdlib>

#include "agents/outside_files.h"
#include "agents/processes.h"
#include "json/outside.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;

// A settings file is a few lines; anything far larger isn't one.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

fs::path antigravity_dir() {
  // TOVIX_ANTIGRAVITY_DIR overrides the folder. Otherwise it is HOME/.gemini/antigravity-cli,
  // which is a relative path when HOME is unset.
  if (const char* dir = std::getenv("TOVIX_ANTIGRAVITY_DIR")) return fs::path(dir);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".gemini/antigravity-cli";
}

json::Value read_antigravity_settings() {
  // At most 1 MiB is read and links are followed. A missing, unreadable or unparsable file gives
  // null, which callers treat as no settings.
  auto text = agents::read_outside_file(antigravity_dir() / "settings.json", kMaxSettingsBytes, agents::Links::Follow);
  if (!text || !*text) return nullptr;
  return json::parse_outside(**text).value_or(nullptr);
}

bool uses_gemini_provider() {
  const auto settings = read_antigravity_settings();
  if (!settings.is_object()) return false;
  auto it = settings.find("modelProvider");
  // Only the exact string "gemini" counts; a missing key or any other type gives false.
  return it != settings.end() && it->is_string() && *it == "gemini";
}

// The login-shell capture comes with the Antigravity runner.
void warm_login_environment(bool) {}

EnvPairs antigravity_env(bool, bool) {
  EnvPairs env;
  // Walks the daemon's environment in order, skips entries without '=', splits each at its first
  // '=', and drops pairs the agent filter rejects; both flags are ignored here.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (agents::agent_env_filter(name, value)) continue;
    env.emplace_back(name, value);
  }
  return env;
}

bool gemini_key_available(bool use_login) {
  // Without the login rule the key is never asked for, so it counts as available.
  if (!use_login) return true;
  for (const auto& [name, value] : antigravity_env(true, false)) {
    if (name == "GEMINI_API_KEY") return true;
  }
  return false;
}

EnvPairs push_auto_update_off(EnvPairs env) {
  env.emplace_back("AGY_CLI_DISABLE_AUTO_UPDATE", "1");
  return env;
}

}  // namespace tovix::antigravity

/*
 * Locates the `agy` program, reads Antigravity's own settings.json and probes whether the CLI is
 * signed in by running `agy models`. The settings go through one process-wide reader slot: tests
 * put a function in it, and read_antigravity_settings copies that slot under its mutex and falls
 * back to the file when it is empty. uses_gemini_provider and the sign-in probe both read the
 * settings afresh at each call, so nothing here caches them.
 */
#include "antigravity/locate.h"

#include <mutex>
#include <string>
#include <utility>

#include "agents/helpers.h"
#include "agents/outside_files.h"
#include "agents/status.h"
#include "antigravity/env.h"
#include "antigravity/index.h"
#include "json/outside.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;

namespace {

// A settings file is a few lines; anything far larger isn't one.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The mutex guards only the function slot; the read itself runs outside it.
struct SettingsReader {
  std::mutex mutex;
  std::function<json::Value()> reader;  // empty: the file
};

// A function-local static is built on first use, so the slot exists before any thread's first set
// or read.
SettingsReader& settings_reader() {
  static SettingsReader r;
  return r;
}

}  // namespace

std::optional<fs::path> find_antigravity_binary() { return agents::find_cli_program("TOVIX_ANTIGRAVITY", "agy"); }

void set_antigravity_settings_reader_for_tests(std::function<json::Value()> reader) {
  auto& r = settings_reader();
  std::lock_guard lock(r.mutex);
  r.reader = std::move(reader);
}

// The reader is copied under the lock and called after it is released, so a slow test reader never
// holds the mutex, and a set during a read changes only later reads.
json::Value read_antigravity_settings() {
  std::function<json::Value()> reader;
  {
    auto& r = settings_reader();
    std::lock_guard lock(r.mutex);
    reader = r.reader;
  }
  if (reader) return reader();
  auto text = agents::read_outside_file(antigravity_dir() / "settings.json", kMaxSettingsBytes, agents::Links::Follow);
  // A failed read and an empty inner result both give null, like JSON that doesn't parse on the
  // next line.
  if (!text || !*text) return nullptr;
  return json::parse_outside(**text).value_or(nullptr);
}

bool uses_gemini_provider() {
  const auto settings = read_antigravity_settings();
  if (!settings.is_object()) return false;
  auto it = settings.find("modelProvider");
  // The match is exact and case-sensitive: "Gemini" doesn't count.
  return it != settings.end() && it->is_string() && *it == "gemini";
}

agents::EnvPairs push_auto_update_off(agents::EnvPairs env) {
  env.emplace_back("AGY_CLI_DISABLE_AUTO_UPDATE", "1");
  return env;
}

std::uint8_t probe_antigravity_sign_in(const fs::path& program) {
  // The false here differs from the true that antigravity_options and open_antigravity_session
  // pass to antigravity_env.
  auto env = push_auto_update_off(antigravity_env(uses_gemini_provider(), false));
  auto result = agents::run_agent_command(program, {"models"}, env, true);
  if (!result) return agents::sign_in::kUnknown;
  const std::string& out = result->output;
  // The sign-in phrases are checked before success, so a failing run that asks to sign in reads as
  // signed out, not unsure.
  if (out.find("Please sign in") != std::string::npos) return agents::sign_in::kSignedOut;
  if (out.find("GEMINI_API_KEY") != std::string::npos) return agents::sign_in::kSignedOut;
  if (!result->success) return agents::sign_in::kUnsure;
  for (std::string_view rest = out; !rest.empty();) {
    // Any line with a tab counts as a model line, the same test parse_antigravity_models uses to
    // pick its entries.
    if (util::next_line(rest).find('\t') != std::string_view::npos) return agents::sign_in::kSignedIn;
  }
  return agents::sign_in::kUnsure;
}

}  // namespace tovix::antigravity

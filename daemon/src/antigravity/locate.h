#pragma once
// Finding the Antigravity CLI (`agy`), reading its own settings, and its
// sign-in state. All of it blocks (the file system, or a run of `agy`); none of
// it keeps state (the sign-in cache is the agent framework's). Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "agents/commands.h"
#include "json/value.h"

namespace tovix::antigravity {

// TOVIX_ANTIGRAVITY when set, else the search of the PATH folders and the
// usual install folders; canonical; none unless it is a regular file.
std::optional<std::filesystem::path> find_antigravity_binary();

// "settings.json" of Antigravity's data folder (read as another program's
// file), or null when it is missing, unreadable or not JSON.
json::Value read_antigravity_settings();
// True when Antigravity's own settings choose the Gemini model provider
// ("modelProvider" is exactly "gemini"). Reads the file at every call.
bool uses_gemini_provider();
// Tests only: answers read_antigravity_settings in place of the file (an empty
// function puts the file back), so that a test sees where it is read.
void set_antigravity_settings_reader_for_tests(std::function<json::Value()> reader);

// `env` with AGY_CLI_DISABLE_AUTO_UPDATE=1 appended: every `agy` child runs
// with it, so that no run of ours updates the user's CLI under them.
agents::EnvPairs push_auto_update_off(agents::EnvPairs env);

// `agy models` with Antigravity's environment (no login-shell capture, the
// cached login variables only), standard error kept, 20 s: signed out when the
// output asks to sign in or names GEMINI_API_KEY; unsure when it failed or lists
// no model line (one with a tab); signed in when it lists one; unknown when it
// couldn't run.
std::uint8_t probe_antigravity_sign_in(const std::filesystem::path& program);

}  // namespace tovix::antigravity

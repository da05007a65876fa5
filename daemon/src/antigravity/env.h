#pragma once
// The environment the Antigravity CLI runs with, and its own settings.
//
// This build doesn't capture the login shell's environment yet: Antigravity
// runs with the daemon's own (filtered) environment, and a Gemini API key
// counts as available only when the daemon itself has GEMINI_API_KEY.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tovix::antigravity {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Antigravity's data folder: TOVIX_ANTIGRAVITY_DIR as it is (even empty), else
// $HOME/.gemini/antigravity-cli.
std::filesystem::path antigravity_dir();
// "settings.json" of the data folder, or null when it is missing or not JSON.
json::Value read_antigravity_settings();
// True when Antigravity's own settings choose the Gemini model provider
// ("modelProvider" is exactly "gemini"). Reads the file at every call.
bool uses_gemini_provider();

// When `needed` and the daemon has no GEMINI_API_KEY, starts capturing the login
// shell's environment on a thread of its own; returns at once.
void warm_login_environment(bool needed);
// The variables to run the CLI with: the daemon's environment without the
// agent-child variables (plus captured login-shell variables, once captured,
// when `use_login`).
EnvPairs antigravity_env(bool use_login, bool capture);
// True when `use_login` is false, else whether the environment above holds
// GEMINI_API_KEY.
bool gemini_key_available(bool use_login);
// `env` with AGY_CLI_DISABLE_AUTO_UPDATE=1 appended.
EnvPairs push_auto_update_off(EnvPairs env);

}  // namespace tovix::antigravity

#pragma once
// Where Codex is installed: its program and its home folder, and the installed
// version and sign-in state. Nothing is cached here beyond the install check's
// cache; each call looks again and touches the file system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovix::codex {

// $CODEX_HOME as it is (even empty), else $HOME/.codex (".codex" without HOME).
std::filesystem::path codex_home_dir();

// TOVIX_CODEX when set, as it is; else the first regular file of: the program
// inside ChatGPT.app, then Codex.app (each in /Applications, then
// ~/Applications; "codex-cli/CodexCLI.app/Contents/MacOS/codex" before
// "codex" in the bundle's resources), the PATH folders, ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin. None: Codex isn't installed.
std::optional<std::filesystem::path> find_codex_binary();

// The cached "--version" answer without its leading "codex-cli" words, trimmed;
// none when the program gives no answer.
std::optional<std::string> probe_codex_version(const std::filesystem::path& program);

// `codex login status`: signed in when it exits with success, signed out when
// it doesn't, unknown when it couldn't run. Blocking.
std::uint8_t probe_codex_sign_in(const std::filesystem::path& program);

}  // namespace tovix::codex

#pragma once
// The checks that a custom agent's or the Claude start command's input passes
// before anything runs: the name, the engine, the command, the arguments line
// and the environment. Among other things they refuse an assignment typed in
// front of the command, the characters of shell syntax, a flag that selects
// or resumes a session and the variables the daemon sets itself, and they
// resolve the command to the absolute path of an executable file.
//
// Every refusal is {step "input", code, detail}; only the first failing check
// is reported. Nothing here runs a program or touches shared state;
// resolve_command_path reads file status and HOME and PATH.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom/draft.h"

namespace tovix::custom {

// A draft that passed: the trimmed name (empty when only the command was
// checked), the resolved command, the words of the arguments line, the
// environment as given.
struct ValidatedDraft {
  std::string name;
  std::filesystem::path command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const ValidatedDraft&) const = default;
};

inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxArgumentsBytes = 8192;
inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxEnvEntries = 64;
inline constexpr std::size_t kMaxEnvValueBytes = 8192;

// Name and engine, then validate_custom_command. `taken`: the other custom
// agents' names (compared without ASCII case, as are the built-in names).
std::expected<ValidatedDraft, ControlErrorBody> validate_custom_name(const Draft& draft,
                                                                     const std::vector<std::string>& taken);
// Command, arguments and environment; the name and engine aren't looked at.
std::expected<ValidatedDraft, ControlErrorBody> validate_custom_command(const Draft& draft);

// The arguments line as words: blanks and tabs part words outside quotes; a
// double or single quote takes everything up to the next one of its kind
// literally; no escape character. Fails (unbalancedQuote) when the line ends
// inside quotes.
std::expected<std::vector<std::string>, ControlErrorBody> split_arguments(std::string_view line);

// The first word that selects or resumes a session ("--resume", "--continue",
// "--session-id", "--fork-session", alone or with "=value"; a short-flag
// cluster of c, d, h, p, r, v holding r or c), or none.
std::optional<std::string> check_session_flags(const std::vector<std::string>& words);

// "~/" is HOME's; an absolute path must be an executable regular file (links
// followed); a bare name is looked up in PATH, ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin; any other relative path gives none.
std::optional<std::filesystem::path> resolve_command_path(std::string_view command);

// A letter or "_", then letters, digits or "_" (ASCII only).
bool is_env_name(std::string_view text);
// A word whose part before its first "=" is an environment name.
bool is_inline_env(std::string_view word);

// A regular file with at least one execute bit (links followed).
bool is_executable_file(const std::filesystem::path& path);

}  // namespace tovix::custom

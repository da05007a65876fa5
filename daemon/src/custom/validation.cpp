/*
 * Implements the input checks that validation.h declares. Each validator walks its fields in a
 * fixed order and returns only the first refusal, built by refusal() with step "input".
 * validate_custom_name checks the name and the engine, then hands the same draft to
 * validate_custom_command. That function checks characters, lengths, argument words and the
 * environment, and only then resolves the command on disk, so a draft refused earlier reads no
 * file status. Every helper here works on strings alone, except resolve_command_path and
 * is_executable_file, which read HOME, the folder list and file status.
 */
#include "custom/validation.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "agents/helpers.h"
#include "util/text.h"

namespace tovix::custom {
namespace {

// Compared without ASCII case in validate_custom_name, so "codex" or "CURSOR" is refused as
// nameTaken.
constexpr std::array<std::string_view, 4> kBuiltinNames{"Claude Code", "Codex", "Cursor", "Antigravity"};
// Matched exactly, case included: "home" passes here while "HOME" is refused as reservedEnv.
constexpr std::array<std::string_view, 3> kReservedEnv{"HOME", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
// Tabs and quotes are not in this set, because split_arguments uses them to part and group words.
constexpr std::string_view kRefusedCharacters = "\n\r$&();<>`|";

ControlErrorBody refusal(std::string code, std::optional<std::string> detail = std::nullopt) {
  return ControlErrorBody{"input", std::move(code), std::move(detail)};
}

// Only A-Z are folded; bytes outside ASCII, as in a UTF-8 name, must match exactly, so names that
// differ only in non-ASCII case are not equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first refused character of the text: one of kRefusedCharacters, a NUL
// (the system would silently cut the text short there) and, with `controls`,
// any control character (U+0000 to U+001F, U+007F to U+009F).
std::optional<std::string> first_refused(std::string_view text, bool controls) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0' || kRefusedCharacters.find(c) != std::string_view::npos) return std::string(1, c);
    if (!controls) continue;
    // A UTF-8 C1 control (U+0080 to U+009F) begins with byte 0xC2, so that byte is tested together
    // with the next one; "\xC2\x85" is returned as that two-byte text, and any other byte is
    // tested alone.
    const std::size_t length = static_cast<unsigned char>(c) == 0xc2 ? 2 : 1;
    if (util::has_control_character(text.substr(i, length))) return std::string(text.substr(i, length));
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Accepts "_X1" and "a"; refuses "1A", "A-B" and the empty string.
bool is_env_name(std::string_view text) {
  if (text.empty()) return false;
  if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Only the first "=" counts: "FOO=a=b" is inline, while "--opt=FOO" is not, because "--opt" fails
// is_env_name.
bool is_inline_env(std::string_view word) {
  const auto eq = word.find('=');
  return eq != std::string_view::npos && is_env_name(word.substr(0, eq));
}

// stat follows symbolic links, so a link to an executable passes; any one of the three execute
// bits is enough, whichever user it belongs to.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Quoted and unquoted parts that touch join into one word: a"b c"d gives the single word "ab cd",
// and "" alone gives an empty word because in_word is set.
std::expected<std::vector<std::string>, ControlErrorBody> split_arguments(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '"' || c == '\'') {
      // The search starts after the opening quote and looks only for the same kind, so 'say "hi"'
      // keeps the double quotes inside the word.
      const auto close = line.find(c, i + 1);
      if (close == std::string_view::npos) return std::unexpected(refusal("unbalancedQuote"));
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> check_session_flags(const std::vector<std::string>& words) {
  constexpr std::array<std::string_view, 4> kSessionFlags{"--resume", "--continue", "--session-id",
                                                          "--fork-session"};
  for (const auto& word : words) {
    for (auto flag : kSessionFlags) {
      // A long flag matches exactly or when followed by "="; "--resumed" is no match.
      if (word == flag || (word.starts_with(flag) && word.size() > flag.size() && word[flag.size()] == '=')) {
        return std::string(flag);
      }
    }
    // Past the long flags, only single-dash words are read as short-flag clusters: "-rv" and
    // "-c=x" are returned whole, "-p" passes (no r or c), and "-rx" is skipped because x is
    // outside cdhprv.
    if (word.starts_with("--") || !word.starts_with("-")) continue;
    std::string_view letters = std::string_view(word).substr(1);
    letters = letters.substr(0, letters.find('='));
    if (letters.empty()) continue;
    if (letters.find_first_not_of("cdhprv") != std::string_view::npos) continue;
    if (letters.find_first_of("rc") != std::string_view::npos) return word;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_command_path(std::string_view command) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  fs::path path;
  // With HOME unset, "~/bin/tool" becomes the relative "bin/tool", which is then refused for
  // holding a slash.
  if (command.starts_with("~/")) {
    path = home ? fs::path(home) / std::string(command.substr(2)) : fs::path(std::string(command.substr(2)));
  } else {
    path = fs::path(std::string(command));
  }
  if (path.is_absolute()) {
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  // A relative path with a slash, such as "./tool", is never searched for.
  if (path.native().find('/') != std::string::npos) return std::nullopt;
  if (path.empty()) return std::nullopt;
  // Empty entries of the list are skipped; the fixed folders come after the list, and the first
  // executable candidate in this order wins.
  std::vector<fs::path> folders;
  for (auto& folder : agents::path_folders()) {
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  folders.push_back(home ? fs::path(home) / ".local/bin" : fs::path(".local/bin"));
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  for (const auto& folder : folders) {
    fs::path candidate = folder / path;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<ValidatedDraft, ControlErrorBody> validate_custom_name(const Draft& draft,
                                                                     const std::vector<std::string>& taken) {
  // The checks run as name, built-in names, other agents, engine, command; the caller sees the
  // first one that fails.
  const std::string_view name = util::trim(draft.name);
  if (name.empty()) return std::unexpected(refusal("nameMissing"));
  if (util::char_count(name) > kMaxNameChars || util::has_control_character(name)) {
    return std::unexpected(refusal("nameInvalid"));
  }
  for (auto builtin : kBuiltinNames) {
    if (ascii_iequal(name, builtin)) return std::unexpected(refusal("nameTaken"));
  }
  for (const auto& other : taken) {
    if (ascii_iequal(name, other)) return std::unexpected(refusal("nameTaken"));
  }
  // A draft with no engine passes; any given engine other than "claude" is refused, with that
  // engine as the detail.
  if (draft.engine && *draft.engine != "claude") return std::unexpected(refusal("engineUnsupported", *draft.engine));
  auto validated = validate_custom_command(draft);
  if (!validated) return validated;
  // validate_custom_command leaves the name empty, so the trimmed name is filled in only here.
  validated->name = std::string(name);
  return validated;
}

std::expected<ValidatedDraft, ControlErrorBody> validate_custom_command(const Draft& draft) {
  const std::string_view command = util::trim(draft.command);
  if (command.empty()) return std::unexpected(refusal("commandMissing"));
  if (auto c = first_refused(command, true)) return std::unexpected(refusal("badCharacters", std::move(*c)));
  // Only the part before the first blank is tested, so "FOO=1 claude" is refused as inlineEnv
  // rather than commandNotFound.
  if (is_inline_env(command.substr(0, command.find(' ')))) return std::unexpected(refusal("inlineEnv"));
  if (draft.arguments.size() > kMaxArgumentsBytes) return std::unexpected(refusal("tooLong"));
  // Controls are allowed here so the tabs that separate words pass; NUL, line breaks and the shell
  // characters are still refused.
  if (auto c = first_refused(draft.arguments, false)) return std::unexpected(refusal("badCharacters", std::move(*c)));
  auto words = split_arguments(draft.arguments);
  if (!words) return std::unexpected(words.error());
  if (words->size() > kMaxArguments) return std::unexpected(refusal("tooLong"));
  // Only the first argument word is checked for an assignment.
  if (!words->empty() && is_inline_env(words->front())) return std::unexpected(refusal("inlineEnv"));
  if (auto flag = check_session_flags(*words)) return std::unexpected(refusal("sessionFlag", *flag));
  if (draft.env.size() > kMaxEnvEntries) return std::unexpected(refusal("tooLong"));
  for (const auto& [name, value] : draft.env) {
    if (!is_env_name(name)) return std::unexpected(refusal("badEnvName", name));
    for (auto reserved : kReservedEnv) {
      if (name == reserved) return std::unexpected(refusal("reservedEnv", name));
    }
    // The three-character view holds the NUL, which a plain C string literal would end before.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos || value.size() > kMaxEnvValueBytes) {
      return std::unexpected(refusal("badEnvValue", name));
    }
  }
  // The trimmed text is resolved, and commandNotFound carries that text, not a path.
  auto resolved = resolve_command_path(command);
  if (!resolved) return std::unexpected(refusal("commandNotFound", std::string(command)));
  // The name stays empty here; env is copied as given, in the map's key order.
  return ValidatedDraft{"", std::move(*resolved), std::move(*words), draft.env};
}

}  // namespace tovix::custom

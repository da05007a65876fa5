#pragma once
// Reading the answers of Claude-compatible programs (Claude Code and custom
// agents) to their two probes: "auth status" (signed in or not) and
// "--version". Nothing here fails: an answer that can't be read is unknown or
// none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::agents {

// The "auth status" answer: one JSON value whose "loggedIn" is true (signed
// in, sign_in::kSignedIn) or false (kSignedOut); anything else is kUnsure.
std::uint8_t read_logged_in(std::string_view output);

// Runs `program auth status` (standard error discarded, at most 20 s) and reads
// its standard output: kUnknown when it gave no output, else read_logged_in.
// Blocking; called on the sign-in cache's probe thread.
std::uint8_t claude_sign_in_probe(const std::filesystem::path& program);

// The first line of a "--version" output that reads "N.N.N (Claude Code)"
// (three non-empty digit groups), trimmed, suffix included; none without one.
std::optional<std::string> parse_version_output(std::string_view text);

// parse_version_output, else the last non-empty line cut to 300 characters;
// none when every line is blank.
std::optional<std::string> version_text(std::string_view text);

}  // namespace tovix::agents

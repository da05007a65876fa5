#pragma once
// Finding the Cursor CLI (`cursor-agent`), its version and its sign-in state.
// All block (file system, or a run of the program); no state of their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovix::cursor {

// TOVIX_CURSOR when set, else the search of the PATH folders and the usual
// install folders; canonical; none unless it is a regular file.
std::optional<std::filesystem::path> find_cursor_binary();

// The name of the program's folder when that lies in a folder "versions"
// (Cursor installs each version in its own folder), else the cached
// "--version" answer.
std::optional<std::string> cursor_agent_version(const std::filesystem::path& program);

// `cursor-agent status`: signed in when the output says "Logged in" and not
// "unable to fetch", signed out when it says "Not logged in", else unsure;
// unknown when it couldn't run.
std::uint8_t probe_cursor_sign_in(const std::filesystem::path& program);

}  // namespace tovix::cursor

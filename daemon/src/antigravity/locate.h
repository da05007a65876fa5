#pragma once
// Finding the Antigravity CLI (`agy`) and its sign-in state. Both block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovix::antigravity {

// TOVIX_ANTIGRAVITY when set, else the search of the PATH folders and the
// usual install folders; canonical; none unless it is a regular file.
std::optional<std::filesystem::path> find_antigravity_binary();

// `agy models` with Antigravity's environment (standard error kept, 20 s):
// signed out when the output asks to sign in or names GEMINI_API_KEY; unsure
// when it failed or lists no model line (one with a tab); signed in when it
// lists one; unknown when it couldn't run.
std::uint8_t probe_antigravity_sign_in(const std::filesystem::path& program);

}  // namespace tovix::antigravity

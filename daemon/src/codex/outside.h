#pragma once
// How the Codex modules read Codex's files: through the bounded readers of
// outside files (agents/outside_files.h, json/outside.h), with errors as the
// texts the Codex answers carry and windows of any size read in ranges the
// readers allow. Blocking; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/outside_files.h"
#include "json/value.h"

namespace tovix::codex {

using agents::Links;
using agents::OutsideFile;

// Opens a regular file for reading without blocking; a file found by listing
// a folder refuses a link (Links::Refuse). The error is the reader's text.
std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Links links = Links::Follow);

// The bytes [start, end) of the open file, `end` lowered to its size at opening.
std::expected<std::string, std::string> read_outside_range(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end);

// One JSON text from Codex's files, nested at most 512 levels; none when it
// isn't one.
std::optional<json::Value> parse_outside_json(std::string_view text);

}  // namespace tovix::codex

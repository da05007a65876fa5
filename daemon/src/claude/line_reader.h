#pragma once
// Reading transcript files: the readers of files that other programs write
// (agents/outside_files.h) under the names the transcript readers use. Most
// readers walk a transcript back from its end with ReverseLineReader, so that a
// reader of a chat's end never touches the hundreds of megabytes before it; a
// few read from the head with ForwardLineReader; read_file_range reads exact
// byte ranges.
//
// A transcript is found by listing a project folder, so a link in its place is
// refused, as are pipes, devices and folders. A line longer than
// agents::kMaxLineBytes is skipped as damaged and logged once.
//
// All calls block; run them on the blocking pool. A reader belongs to one
// caller; nothing here is shared.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/outside_files.h"

namespace tovix::claude {

using TranscriptFile = agents::OutsideFile;
using agents::ForwardLineReader;
using agents::read_file_range;
using agents::ReverseLineReader;

// Block size of the readers that walk a transcript back from its end.
inline constexpr std::size_t kTailBlockSize = agents::kReverseBlockSize;

// Opens the transcript read-only (a link, pipe, device or folder in its place
// is an error) and reads its metadata.
std::expected<TranscriptFile, platform::IoError> open_transcript(const std::filesystem::path& path);

// The limits of a backward reader that stops after `budget` bytes: the line
// that carries it past the budget is still read whole (up to the line cap), as
// the callers' own test before each line expects, and nothing after it.
agents::LineLimits reverse_limits(std::uint64_t budget);

// The step the backward readers name: the next line from the end.
inline std::expected<std::optional<std::string_view>, platform::IoError> reverse_lines_next(
    ReverseLineReader& reader) {
  return reader.next();
}

}  // namespace tovix::claude

/*
 * Opens transcripts as outside files with links refused, and gives backward readers a byte cap of
 * their budget plus one line's cap.
 */
#include "claude/line_reader.h"

namespace tovix::claude {

std::expected<TranscriptFile, platform::IoError> open_transcript(const std::filesystem::path& path) {
  return agents::open_outside_file(path, agents::Links::Refuse);
}

agents::LineLimits reverse_limits(std::uint64_t budget) {
  return agents::LineLimits{kTailBlockSize, agents::kMaxLineBytes, budget + agents::kMaxLineBytes};
}

}  // namespace tovix::claude

#pragma once
// Questions about a Claude Code chat that its transcript's last entries answer:
// the folder it last worked in, its recent folders, its permission mode, the
// model of its latest reply and its git branch. Each reads the transcript back
// from its end, entry by entry, and the newest entry with a usable value
// decides; no query reads more than 8 MiB and the line that crosses it (at most
// the line cap of agents/outside_files.h), and none follows the parent chain
// (side conversations count like any entry).
//
// They never fail: an unreadable file answers like a file without a matching
// entry, and a read error ends the scan with what was found before it. Each
// call opens and closes the file itself; blocking, any thread of the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovix::claude {

// How far back the tail scans read (the line that crosses it is still examined).
inline constexpr std::uint64_t kTailScanBytes = 8'388'608;

std::optional<std::string> read_transcript_cwd(const std::filesystem::path& path);
// The distinct folders of the newest 50 entries that name one (the empty text
// included), newest first.
std::vector<std::string> read_transcript_cwds(const std::filesystem::path& path);
std::optional<std::string> read_transcript_permission_mode(const std::filesystem::path& path);
// The model of the newest reply; a model in angle brackets is passed over.
std::optional<std::string> read_transcript_model(const std::filesystem::path& path);
// The newest branch other than "HEAD" (a detached head).
std::optional<std::string> read_transcript_git_branch(const std::filesystem::path& path);

}  // namespace tovix::claude

#include "codex/outside.h"

#include <algorithm>

#include "json/outside.h"

namespace tovix::codex {

std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Links links) {
  auto file = agents::open_outside_file(path, links);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, std::string> read_outside_range(const OutsideFile& file, std::uint64_t start,
                                                           std::uint64_t end) {
  end = std::min(end, file.size);
  std::string bytes;
  if (start >= end) return bytes;
  if (end - start <= agents::kMaxRangeBytes) {
    auto whole = agents::read_file_range(file, start, end);
    if (!whole) return std::unexpected(std::move(whole.error().message));
    return std::move(*whole);
  }
  bytes.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t stop = std::min(end, at + agents::kMaxRangeBytes);
    auto piece = agents::read_file_range(file, at, stop);
    if (!piece) return std::unexpected(std::move(piece.error().message));
    bytes += *piece;
    at = stop;
  }
  return bytes;
}

std::optional<json::Value> parse_outside_json(std::string_view text) { return json::parse_outside(text); }

}  // namespace tovix::codex

/*
 * Builds the folder names Claude Code uses for project transcripts. Each character of a path,
 * after UTF-8 repair, maps to itself when it is an ASCII letter or digit and to "-" otherwise.
 */
#include "claude/paths.h"

#include <cstdlib>
#include <system_error>

#include "util/text.h"

namespace tovix::claude {

std::string project_dir_name(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const std::string valid = util::to_valid_utf8(path);
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::size_t length = 1;
    // The lead byte gives the sequence length, so "/Users/é" becomes "-Users--", with one dash for
    // the two-byte é.
    if (c >= 0xf0) {
      length = 4;
    } else if (c >= 0xe0) {
      length = 3;
    } else if (c >= 0xc0) {
      length = 2;
    }
    const bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    out += keep ? static_cast<char>(c) : '-';
    i += length;
  }
  return out;
}

void collect_project_dir_names(const std::vector<std::filesystem::path>& paths, std::unordered_set<std::string>& out) {
  for (const auto& path : paths) out.insert(project_dir_name(util::to_valid_utf8(path.native())));
}

}  // namespace tovix::claude

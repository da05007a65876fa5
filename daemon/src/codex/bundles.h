#pragma once
// The Codex program inside application bundles: the middle group of the Codex
// program lookup's candidates.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace tovix::codex {

class CodexBundles {
 public:
  // Each bundle is an entry of `roots` joined with `bundle` (such as
  // "Codex.app"); its programs lie under "Contents/Resources".
  CodexBundles(std::vector<std::filesystem::path> roots, std::filesystem::path bundle);

  // The next candidate that is a regular file (links followed), trying in each
  // bundle "codex-cli/CodexCLI.app/Contents/MacOS/codex", then "codex"; none when
  // the bundles are used up. What was tried is consumed: the next call goes on
  // after it.
  std::optional<std::filesystem::path> next_bundled_codex();

 private:
  std::vector<std::filesystem::path> roots_;
  std::filesystem::path bundle_;
  std::size_t next_ = 0;  // candidate index over all bundles: 2 per bundle
};

}  // namespace tovix::codex

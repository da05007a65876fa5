/*
 * Walks the candidate Codex program paths inside each bundle, two per root, across calls through
 * the stored index.
 */
#include "codex/bundles.h"

#include <array>
#include <string_view>
#include <system_error>

namespace tovix::codex {

namespace fs = std::filesystem;

CodexBundles::CodexBundles(std::vector<fs::path> roots, fs::path bundle)
    : roots_(std::move(roots)), bundle_(std::move(bundle)) {}

std::optional<fs::path> CodexBundles::next_bundled_codex() {
  static constexpr std::array<std::string_view, 2> kInside{"codex-cli/CodexCLI.app/Contents/MacOS/codex",
                                                           "codex"};
  while (next_ < roots_.size() * kInside.size()) {
    const std::size_t i = next_++;
    // For example, next_ = 3 gives root 1 and "codex".
    const fs::path candidate = roots_[i / kInside.size()] / bundle_ / "Contents/Resources" / kInside[i % kInside.size()];
    std::error_code ec;
    // The error_code overload makes unreadable paths count as missing instead of throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovix::codex

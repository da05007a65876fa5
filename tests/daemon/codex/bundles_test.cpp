// The Codex program inside application bundles.
#include "codex/bundles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/registries.h"
#include "support/files.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders and writes one byte at base/rel, returning that path.
fs::path file(const fs::path& base, const fs::path& rel) {
  fs::create_directories((base / rel).parent_path());
  test::write_file(base / rel, "x");
  return base / rel;
}

TEST(FirstExistingFile, CodexBundlesAreConsumedInOrder) {
  test::TempDir dir("tovix-codex");
  const fs::path& d = dir.path();
  const fs::path in_first = file(d, "a/Codex.app/Contents/Resources/codex");
  const fs::path cli = file(d, "c/Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
  const fs::path plain_c = file(d, "c/Codex.app/Contents/Resources/codex");
  fs::create_directories(d / "b/Codex.app/Contents/Resources/codex");  // a folder, not a program

  // Folders are searched in the order given, and each call returns the next program until nullopt.
  // b is skipped because its codex is a folder. Within c, the CodexCLI program comes before the
  // plain Resources/codex.
  CodexBundles bundles({d / "a", d / "b", d / "c"}, "Codex.app");
  EXPECT_EQ(bundles.next_bundled_codex(), in_first);
  EXPECT_EQ(bundles.next_bundled_codex(), cli);
  EXPECT_EQ(bundles.next_bundled_codex(), plain_c);
  EXPECT_EQ(bundles.next_bundled_codex(), std::nullopt);

  CodexBundles again({d / "b", d / "c"}, "Codex.app");
  // A fresh search starting at b passes over the missing path and yields cli from c as the first
  // existing file.
  EXPECT_EQ(state::first_existing_file({d / "missing"}, [&] { return again.next_bundled_codex(); }, {in_first}), cli);
}

}  // namespace
}  // namespace tovix::codex

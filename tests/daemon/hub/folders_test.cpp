/*
 * Tests the folder picker. list_home_folders lists the visible subfolders of a folder under home,
 * or of home when no path is given. create_home_folder makes one new folder, and
 * is_pickable_folder tells whether a path may be picked. Each refusal is a PhoneError with code
 * "unknown" and an English text: outside home, hidden, missing, unreadable in time, or a name with
 * control characters or NULs. set_folder_picker_limits sets the time limit and a hook run on the
 * folder, which one test uses to hold a read open. home.path() is the folder these functions treat
 * as home, and it also holds the daemon's "state" folder.
 */
#include "hub/folders.h"

#include <atomic>
#include <thread>

#include "index_fixture.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names in the order the answer lists them, so tests check sorting too.
std::vector<std::string> names(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& entry : answer["folders"]) out.push_back(entry["name"]);
  return out;
}

class FolderPickerTest : public HubIndexTest {
 protected:
  fs::path under(const std::string& relative) {
    // Canonical, because the answers hold resolved paths and tests compare against them.
    const fs::path path = fs::canonical(home.path()) / relative;
    fs::create_directories(path);
    return path;
  }
};

TEST_F(FolderPickerTest, ListsTheVisibleFoldersOfHome) {
  // A file, a dot folder and "Library" are left out, and the rest sort without regard to case:
  // alpha, Beta, Gamma.
  for (const char* name : {"Gamma", "alpha", "Beta", "Library", ".config/inner"}) under(name);
  test::write_file(home.path() / "file.txt", "");
  const auto root = fs::canonical(home.path()).string();
  auto listed = list_home_folders(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().english();
  EXPECT_EQ((*listed)["path"], root);
  // At home itself the parent is null. Inside alpha it is home's path, and the name is the
  // folder's own.
  EXPECT_EQ((*listed)["parent"], nullptr);
  EXPECT_EQ((*listed)["truncated"], false);
  // "state" is the daemon's own home folder of this test.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"alpha", "Beta", "Gamma", "state"}));

  auto inner = list_home_folders(root + "/alpha");
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["parent"], root);
  EXPECT_EQ((*inner)["name"], "alpha");
}

TEST_F(FolderPickerTest, RefusesWhatLiesOutsideOrIsHidden) {
  under("library/deep");
  under(".config/inner");
  const auto root = fs::canonical(home.path()).string();
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {"/", "Tovix can only open folders in your home folder."},
      {root + "/Library", "Tovix can only open folders in your home folder."},
      {root + "/library/deep", "Tovix can only open folders in your home folder."},
      {root + "/.config/inner", "Tovix can only open folders in your home folder."},
      {root + "/missing", "This folder isn't on the Mac anymore."},
  };
  under("Library");
  // Library itself, a folder inside library, a hidden folder and a missing path are all refused.
  for (const auto& c : cases) {
    auto refused = list_home_folders(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().code, "unknown");
    EXPECT_EQ(refused.error().english(), c.text) << c.path;
  }
  // With HOME unset, even listing home fails, with its own text.
  test::EnvGuard no_home("HOME", std::nullopt);
  auto refused = list_home_folders(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().english(), "The Mac's home folder can't be found.");
}

// A folder beside home has as many path parts as home, and a link in home may
// point out of it: neither is home's.
TEST_F(FolderPickerTest, RefusesASiblingOfHomeAndLinksOutOfIt) {
  const fs::path root = fs::canonical(home.path());
  test::TempDir beside_dir("tovix-hub-beside", root.parent_path());
  const fs::path beside = fs::canonical(beside_dir.path());
  ASSERT_EQ(std::distance(beside.begin(), beside.end()), std::distance(root.begin(), root.end()));
  fs::create_directory(beside / "inner");
  // Two links in home: one to the sibling and one to a folder inside it. Both resolve outside
  // home.
  fs::create_directory_symlink(beside, root / "out");
  fs::create_directory_symlink(beside / "inner", root / "out-inner");
  const std::string outside = "Tovix can only open folders in your home folder.";

  // Listing, creating and picking each refuse every path, and nothing gets made beside home.
  for (const fs::path& path : {beside, beside / "inner", root / "out", root / "out-inner"}) {
    SCOPED_TRACE(path.string());
    auto listed = list_home_folders(path.string());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().english(), outside);
    auto made = create_home_folder(path.string(), "made");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().english(), outside);
    EXPECT_FALSE(is_pickable_folder(path.string()));
  }
  EXPECT_FALSE(fs::exists(beside / "made"));
  EXPECT_FALSE(fs::exists(beside / "inner/made"));
  // Home's own listing leaves the links out.
  auto listed = list_home_folders(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().english();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"state"}));
}

TEST_F(FolderPickerTest, ListsALinkUnderItsNameUnlessItsTargetIsListedToo) {
  const auto elsewhere = under("other/target");
  const auto shown = under("shown");
  under("same");
  // "link" points outside the listed folder, so it is listed under its own name with its target's
  // path. "alias" points at "same", which is listed itself, so only "same" appears. alias is made
  // before its target exists.
  fs::create_directory_symlink(elsewhere, shown / "link");
  fs::create_directory_symlink(shown / "same", shown / "alias");
  fs::create_directory(shown / "same");
  auto listed = list_home_folders(shown.string());
  ASSERT_TRUE(listed);
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"link", "same"}));
  EXPECT_EQ((*listed)["folders"][0]["path"], elsewhere.string());
}

TEST_F(FolderPickerTest, ListsAThousandFoldersAtMost) {
  const auto many = under("many");
  // 1,001 folders give 1,000 listed and truncated true. After removing one, exactly 1,000 give
  // truncated false.
  for (int i = 0; i < 1'001; ++i) fs::create_directory(many / ("f" + std::to_string(i)));
  auto listed = list_home_folders(many.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["folders"].size(), 1'000u);
  EXPECT_EQ((*listed)["truncated"], true);
  fs::remove(many / "f0");
  listed = list_home_folders(many.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["truncated"], false);
}

TEST_F(FolderPickerTest, ASlowFolderIsAnsweredAtOnceUntilItsReadEnds) {
  const auto slow = under("slow");
  std::atomic<bool> release{false};
  // A limit well apart from the time an answer that doesn't wait takes, on a
  // loaded machine too.
  const auto limit = 5s;
  // The hook receives the folder and here blocks until release is set, holding the read open past
  // the limit.
  set_folder_picker_limits(FolderPickerLimits{limit, [&](const fs::path&) {
                                                while (!release) std::this_thread::sleep_for(5ms);
                                              }});
  const std::string slow_text =
      "The Mac didn't open this folder in time. macOS may be asking on the Mac whether Tovix may open it: answer "
      "there, or allow it in System Settings → Privacy & Security → Files and Folders, then try again.";
  // The first call waits out the limit and refuses with the slow-folder text.
  auto first = list_home_folders(slow.string());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().english(), slow_text);
  const auto start = std::chrono::steady_clock::now();
  auto second = list_home_folders(slow.string());
  ASSERT_FALSE(second);
  // The second call refuses at once, because the folder's read is already known to be stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit / 2) << "known to be stuck: no new wait";

  release = true;
  std::expected<json::Value, core::PhoneError> listed = std::unexpected(first.error());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Once released, the held read finishes. Listing is retried every 10 ms for up to 60 s until one
  // succeeds.
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    listed = list_home_folders(slow.string());
    if (!listed) std::this_thread::sleep_for(10ms);
  }
  // Limits go back to a default FolderPickerLimits before the final check, so the blocking hook
  // never outlives this test.
  set_folder_picker_limits(FolderPickerLimits{});
  EXPECT_TRUE(listed);
}

TEST_F(FolderPickerTest, CreatesOneFolderWithAPlainName) {
  const auto root = fs::canonical(home.path());
  // Empty, spaces only, a leading dot, a slash, a colon, 256 characters and an embedded NUL all
  // get the same text.
  const std::vector<std::string> bad_names{"", "   ", ".hidden", "a/b", "a:b", std::string(256, 'x'), std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    auto refused = create_home_folder(std::nullopt, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().english(), "Use a folder name without slashes, colons or a dot at the start.");
  }
  // Surrounding spaces are trimmed, so "  New one " makes "New one" in home.
  auto made = create_home_folder(std::nullopt, "  New one ");
  ASSERT_TRUE(made) << made.error().english();
  EXPECT_EQ((*made)["path"], (root / "New one").string());
  EXPECT_TRUE(fs::is_directory(root / "New one"));

  // A second folder with the same name is refused.
  auto again = create_home_folder(std::nullopt, "New one");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().english(), "A folder with this name already exists.");

  auto outside = create_home_folder(std::string("/"), "x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().english(), "Tovix can only open folders in your home folder.");
}

// Names and paths from the phone: a control character never becomes part of a
// folder's name, and a NUL never cuts a path short to name another folder.
TEST_F(FolderPickerTest, RefusesControlCharactersAndNuls) {
  const auto root = fs::canonical(home.path());
  under("alpha");
  // A path holding a NUL and then "/junk". Read only up to the NUL it would name alpha; it must be
  // refused as gone.
  const std::string cut = (root / "alpha").string() + std::string("\0/junk", 6);
  struct Case {
    std::optional<std::string> parent;  // none: list `path` instead of creating
    std::string name_or_path;
    std::string text;
  };
  const std::string control = "Use a folder name without control characters or line breaks.";
  const std::string gone = "This folder isn't on the Mac anymore.";
  // Newline, an escape sequence ending in BEL, tab, DEL and the UTF-8 C1 character U+0085 each
  // count as control characters.
  const std::vector<Case> cases = {
      {root.string(), "two\nlines", control},
      {root.string(), "\x1b]0;title\x07", control},
      {root.string(), "tab\there", control},
      {root.string(), "del\x7f", control},
      {root.string(), "c1\xc2\x85inside", control},
      {cut, "made", gone},
      {std::nullopt, cut, gone},
  };
  for (const auto& c : cases) {
    auto refused = c.parent ? create_home_folder(c.parent, c.name_or_path) : list_home_folders(c.name_or_path);
    ASSERT_FALSE(refused) << c.name_or_path;
    EXPECT_EQ(refused.error().code, "unknown");
    EXPECT_EQ(refused.error().english(), c.text) << c.name_or_path;
  }
  std::vector<std::string> made;
  // Walks home after all the cases, skipping "state" and everything under it, to prove that alpha
  // is the only folder left.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "state" && !entry.path().string().starts_with((root / "state").string())) {
      made.push_back(fs::relative(entry.path(), root).string());
    }
  }
  EXPECT_EQ(made, std::vector<std::string>{"alpha"});
}

}  // namespace
}  // namespace tovix::hub

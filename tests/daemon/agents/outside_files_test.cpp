/*
 * Tests reading files outside the project: a fixture writes files into a temporary folder and
 * opens them with links refused, and helpers drain a ForwardLineReader or ReverseLineReader into a
 * list of lines, also collecting the count of skipped damaged lines and the offsets of the lines
 * given. A table runs both directions over the same open file and expects the same skip count from
 * each. Further tests cover the single log line for a damaged line, which kinds of path open under
 * each Links choice, bounded whole and range reads, and folder listings that report links without
 * following them.
 */
#include "agents/outside_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/pipe_deadline.h"

namespace tovix::agents {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class OutsideFiles : public ::testing::Test {
 protected:
  // Writes the content under the fixture's folder and returns the full path; a name with a slash
  // needs its parent folder made first, as the listing test does.
  fs::path put(const std::string& name, const std::string& content) {
    const fs::path path = dir_.path() / name;
    test::write_file(path, content);
    return path;
  }
  // A failed open records a test failure rather than aborting, and hands back a default
  // OutsideFile so the caller's later checks still run.
  OutsideFile open(const fs::path& path) {
    auto file = open_outside_file(path, Links::Refuse);
    EXPECT_TRUE(file.has_value()) << path;
    return file ? std::move(*file) : OutsideFile{};
  }

  test::TempDir dir_{"tovix-outside"};
};

// Every line the reader gives, in its order; the damaged lines it skipped and
// the offsets of the lines it gave.
template <class Reader>
Lines all_lines(Reader&& reader, std::size_t* skipped = nullptr, std::vector<std::uint64_t>* offsets = nullptr) {
  Lines out;
  while (true) {
    auto line = reader.next();
    // The outer value is the read's success: an error fails here and also ends the loop below, as
    // does the empty inner value that marks the end of the lines.
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    out.emplace_back(**line);
    // line_offset is read right after each next(), so it is the offset of the line just returned;
    // the offsets check below relies on this order.
    if (offsets) offsets->push_back(reader.line_offset());
  }
  // Read only once the reader is drained, when it has counted every damaged line it met.
  if (skipped) *skipped = reader.skipped();
  return out;
}

Lines forward_lines(const OutsideFile& file, LineLimits limits, std::size_t* skipped = nullptr) {
  // Forward reading starts at offset 0; the temporary reader lives for the whole drain, bound to
  // the forwarding reference.
  return all_lines(ForwardLineReader(file, 0, limits), skipped);
}

Lines backward_lines(const OutsideFile& file, LineLimits limits, std::size_t* skipped = nullptr,
                     std::vector<std::uint64_t>* offsets = nullptr) {
  // The reverse reader takes no start offset and gives lines from the end of the file back to its
  // start.
  return all_lines(ReverseLineReader(file, limits), skipped, offsets);
}

TEST_F(OutsideFiles, LineReadersSkipDamagedLinesAndStopWhereTold) {
  // x100 is longer than the 10-byte cap used in several cases, x10 matches that cap exactly, and
  // long_line (10000 bytes) spans many reads when only the default cap applies.
  const std::string x100(100, 'x'), x10(10, 'x'), long_line(10'000, 'y');
  struct Case {
    std::string name, content;
    LineLimits limits;
    Lines forward, backward;
    std::size_t skipped = 0;
  };
  // As the case names bear out, the limits give the size of each read, then the longest line kept,
  // then the bytes read in all. The directions differ at the edges: a final newline gives a
  // leading empty line backwards only, and "\r" is dropped before a forward line's newline but
  // kept backwards ("a\r"). With a 3-byte read limit neither "aaa" nor "bbb" ends in a newline
  // within reach, so no line is given either way.
  const std::vector<Case> cases = {
      {"plain", "a\nbb\nccc", {4}, {"a", "bb", "ccc"}, {"ccc", "bb", "a"}},
      {"final newline", "a\nbb\n", {4}, {"a", "bb"}, {"", "bb", "a"}},
      {"empty", "", {4}, {}, {}},
      {"newlines only", "\n\n", {1}, {"", ""}, {"", ""}},
      {"carriage return", "a\r\nb", {4}, {"a", "b"}, {"b", "a\r"}},
      {"long line whole", "head\n" + long_line + "\ntail", {16}, {"head", long_line, "tail"},
       {"tail", long_line, "head"}},
      {"exactly the cap", "head\n" + x10 + "\ntail", {4, 10}, {"head", x10, "tail"}, {"tail", x10, "head"}},
      {"damaged between", "head\n" + x100 + "\ntail", {4, 10}, {"head", "tail"}, {"tail", "head"}, 1},
      {"damaged first", x100 + "\ntail", {4, 10}, {"tail"}, {"tail"}, 1},
      {"damaged last", "head\n" + x100, {4, 10}, {"head"}, {"head"}, 1},
      {"damaged in one block", "head\n" + x100 + "\ntail", {1'000, 10}, {"head", "tail"}, {"tail", "head"}, 1},
      {"two damaged", x100 + "\nmid\n" + x100, {8, 10}, {"mid"}, {"mid"}, 2},
      // Five bytes each way: "a\nbb\n" forwards, "\nccc\n" backwards; no cut line.
      {"read limit", "a\nbb\nccc\n", {2, kMaxLineBytes, 5}, {"a", "bb"}, {"", "ccc"}},
      {"read limit inside a line", "aaaa\nbbbbbb", {2, kMaxLineBytes, 3}, {}, {}},
  };
  // Each case writes its own file named after the case, so contents never mix; both readers then
  // run over that one open file.
  for (const auto& c : cases) {
    const OutsideFile file = open(put(c.name, c.content));
    std::size_t skipped_forward = 0, skipped_backward = 0;
    EXPECT_EQ(forward_lines(file, c.limits, &skipped_forward), c.forward) << c.name;
    EXPECT_EQ(backward_lines(file, c.limits, &skipped_backward), c.backward) << c.name;
    // A damaged line counts once in each direction, so the two skip counts must agree.
    EXPECT_EQ(skipped_forward, c.skipped) << c.name;
    EXPECT_EQ(skipped_backward, c.skipped) << c.name;
  }

  // Offsets of the lines returned, past a damaged one.
  const OutsideFile file = open(put("offsets", "head\n" + x100 + "\ntail"));
  std::vector<std::uint64_t> offsets;
  backward_lines(file, {4, 10}, nullptr, &offsets);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{106, 0}));
  ForwardLineReader forward(file, 0, {4, 10});
  ASSERT_EQ(forward.next().value(), "head");
  ASSERT_EQ(forward.next().value(), "tail");
  // The forward reader, having stepped over the damaged line, gives the same offset 106 for "tail"
  // as the reverse one.
  EXPECT_EQ(forward.line_offset(), 106u);
}

TEST_F(OutsideFiles, DamagedLineIsLoggedOnceForAllReaders) {
  // The line's offset (13) is one no other test uses: the memory of logged
  // lines is keyed by inode and offset, and inodes come back.
  const OutsideFile file = open(put("damaged", "head-of-file\n" + std::string(100, 'x') + "\ntail"));
  // The same damaged line is met three times, twice forwards and once backwards, while stdout is
  // captured.
  testing::internal::CaptureStdout();
  forward_lines(file, {4, 20});
  forward_lines(file, {4, 20});
  backward_lines(file, {4, 20});
  const std::string out = testing::internal::GetCapturedStdout();
  // A single newline in all the output means the line was logged exactly once.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The offset 13 is the length of "head-of-file\n", and 20 is the line cap the reads used.
  EXPECT_NE(out.find("[files] " + file.path + ": skipped the line at byte 13, longer than 20 bytes\n"),
            std::string::npos)
      << out;
}

TEST_F(OutsideFiles, OnlyRegularFilesOpenAndLinksOnlyWhenNamed) {
  const fs::path regular = put("file", "text");
  // One link to a regular file, one link to /dev/zero, a named pipe and a folder, each opened
  // under both Links choices below.
  fs::create_symlink(regular, dir_.path() / "link");
  fs::create_symlink("/dev/zero", dir_.path() / "zero");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder");
  struct Case {
    std::string name;
    Links links;
    std::string error;  // empty: it opens
  };
  const std::string not_regular = " is not a regular file";
  // With Links::Refuse any final link fails with the system's too-many-levels message, even one
  // leading to a regular file; with Follow the target's kind decides. A name holding a NUL byte
  // gets the not-regular message rather than opening the file named by the bytes before the NUL.
  const std::vector<Case> cases = {
      {"file", Links::Refuse, ""},
      {"link", Links::Follow, ""},
      {"link", Links::Refuse, "Too many levels of symbolic links"},
      {"zero", Links::Follow, not_regular},
      {"zero", Links::Refuse, "Too many levels of symbolic links"},
      {"fifo", Links::Follow, not_regular},  // and it doesn't wait for a writer
      {"folder", Links::Follow, not_regular},
      {"missing", Links::Follow, "No such file or directory"},
      {std::string("file\0junk", 9), Links::Follow, not_regular},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_.path() / c.name;
    // The fifo case expects an error from this open, not a wait for a writer.
    auto file = test::open_with_deadline(path, [&] { return open_outside_file(path, c.links); });
    if (c.error.empty()) {
      ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message;
      // Both openable cases reach the 4-byte "text" file, the link through its target.
      EXPECT_EQ(file->size, 4u);
    } else {
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_TRUE(file.error().message.ends_with(c.error)) << c.name << ": " << file.error().message;
    }
  }

  // Whole reads are bounded; a missing file is no error.
  EXPECT_EQ(read_outside_file(regular, 4, Links::Refuse).value(), "text");
  // The size bound is inclusive: a limit of 4 reads the 4-byte file, a limit of 3 fails with the
  // limit named in the message.
  EXPECT_EQ(read_outside_file(regular, 3, Links::Refuse).error().message, regular.string() + " is larger than 3 bytes");
  // A missing file gives a value holding nullopt, not an error.
  EXPECT_EQ(read_outside_file(dir_.path() / "missing", 3, Links::Refuse).value(), std::nullopt);
  const fs::path fifo = dir_.path() / "fifo";
  // The whole read refuses a fifo as well, even with links followed.
  EXPECT_FALSE(test::open_with_deadline(fifo, [&] { return read_outside_file(fifo, 3, Links::Follow); }).has_value());

  // Ranges are exact and bounded.
  const OutsideFile file = open(regular);
  // The range runs from the start offset up to the end offset, so 1 to 3 of "text" is "ex".
  EXPECT_EQ(read_file_range(file, 1, 3).value(), "ex");
  // 2 to 9 asks for 7 bytes where only 2 remain; a short read is an error, never a shorter result.
  EXPECT_EQ(read_file_range(file, 2, 9).error().message, "failed to fill whole buffer");
  // A length one past kMaxRangeBytes fails as too large.
  EXPECT_TRUE(read_file_range(file, 0, kMaxRangeBytes + 1).error().is(std::errc::file_too_large));
  // Ranges of every small length, from a file that goes on after them.
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  test::write_file(dir_.path() / "digits", digits);
  const OutsideFile longer = open(dir_.path() / "digits");
  // The file is 62 bytes, so every range from offset 3 with length 0 to 39 ends inside it and must
  // match exactly; "?" makes an error show as a mismatch.
  for (std::size_t n = 0; n < 40; ++n) EXPECT_EQ(read_file_range(longer, 3, 3 + n).value_or("?"), digits.substr(3, n)) << n;
}

TEST_F(OutsideFiles, FolderListingNamesKindsAndNeverFollowsLinks) {
  fs::create_directory(dir_.path() / "listed");
  put("listed/file", "12345");
  fs::create_directory(dir_.path() / "listed/sub");
  fs::create_symlink(dir_.path() / "listed/sub", dir_.path() / "listed/link");
  ASSERT_EQ(::mkfifo((dir_.path() / "listed/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir_.path() / "listed", dir_.path() / "alias");

  auto entries = list_outside_folder(dir_.path() / "listed", Links::Refuse, true);
  ASSERT_TRUE(entries.has_value());
  // Listing order isn't relied on: sorted by name the entries are fifo, file, link, sub, so index
  // 1 is the 5-byte file.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  using Kind = FolderEntry::Kind;
  std::vector<std::pair<std::string, Kind>> kinds;
  for (const auto& entry : *entries) kinds.emplace_back(entry.name, entry.kind);
  // The link is reported as Link though it leads to a folder, and the fifo as Other.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, Kind>>{
                       {"fifo", Kind::Other}, {"file", Kind::File}, {"link", Kind::Link}, {"sub", Kind::Folder}}));
  ASSERT_TRUE((*entries)[1].stamp.has_value());
  EXPECT_EQ((*entries)[1].stamp->size, 5);

  // alias is a link to the listed folder: refused with Refuse, listed with its 4 entries under
  // Follow; a missing folder is an error here, unlike a missing file for read_outside_file.
  EXPECT_FALSE(list_outside_folder(dir_.path() / "alias", Links::Refuse).has_value());
  EXPECT_EQ(list_outside_folder(dir_.path() / "alias", Links::Follow)->size(), 4u);
  EXPECT_FALSE(list_outside_folder(dir_.path() / "missing", Links::Follow).has_value());
}

}  // namespace
}  // namespace tovix::agents

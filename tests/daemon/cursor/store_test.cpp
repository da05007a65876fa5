// The Cursor chat store: the protocol-buffers root walk, the meta row, and
// stores opened from awkward paths, beside a "-wal" file, or damaged.
#include "cursor/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cursor_home.h"
#include "support/pipe_deadline.h"
#include "support/sqlite_db.h"

namespace tovix::cursor::store_test {
namespace {

using nlohmann::json;
using test::CursorHome;

// Builds a byte string from integer values, casting each to char so that values above 0x7f become
// the matching raw byte. The walk cases below spell protobuf keys, lengths and payloads with it.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// Each case hands root_blob_ids a byte string. A list in ids means the walk must succeed with
// exactly those ids, in order and rendered as hex ("ab01", "cd"). nullopt means it must fail with
// kRootUnreadable. The cases pair each field that ends exactly at the last byte with the same
// field one byte short, so an off-by-one in any bounds check fails one side of a pair.
TEST(CursorRootWalk, AcceptsCursorsFieldsAndRefusesEverythingThatRunsPastTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<std::string>> ids;  // none: unreadable
  };
  // Two ids, of two bytes and one byte. The string is reused as a valid tail after skipped fields
  // and as a valid prefix before a field that is cut off.
  const std::string two = tovix::test::cursor_root({raw({0xab, 0x01}), raw({0xcd})});
  const Case cases[] = {
      {"empty", "", std::vector<std::string>{}},
      {"two ids", two, std::vector<std::string>{"ab01", "cd"}},
      {"other fields skipped", raw({0x08, 0x96, 0x01}) + raw({0x11, 1, 2, 3, 4, 5, 6, 7, 8}) +
                                   raw({0x12, 0x01, 0x00}) + raw({0x1d, 1, 2, 3, 4}) + two,
       std::vector<std::string>{"ab01", "cd"}},
      {"empty id", raw({0x0a, 0x00}), std::vector<std::string>{""}},
      {"fixed64 past the end", raw({0x09, 1, 2, 3}), std::nullopt},
      {"fixed32 past the end", raw({0x0d, 1}), std::nullopt},
      {"length past the end", raw({0x0a, 0x05, 1, 2}), std::nullopt},
      // Each field that ends exactly at the end, and the same one byte longer.
      {"fixed64 to the end", raw({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), std::vector<std::string>{}},
      {"fixed64 one byte short", raw({0x09, 1, 2, 3, 4, 5, 6, 7}), std::nullopt},
      {"fixed32 to the end", raw({0x0d, 1, 2, 3, 4}), std::vector<std::string>{}},
      {"fixed32 one byte short", raw({0x0d, 1, 2, 3}), std::nullopt},
      {"id to the end", raw({0x0a, 0x02, 0xab, 0xcd}), std::vector<std::string>{"abcd"}},
      {"id one byte short", raw({0x0a, 0x03, 0xab, 0xcd}), std::nullopt},
      {"other field one byte short", raw({0x12, 0x03, 0xab, 0xcd}), std::nullopt},
      {"id one byte short after an id", two + raw({0x0a, 0x01}), std::nullopt},
      {"length missing", raw({0x0a}), std::nullopt},
      {"length near 2^64", raw({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}),
       std::nullopt},
      {"varint of eleven bytes", raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       std::nullopt},
      {"key cut off", raw({0x80}), std::nullopt},
      {"value cut off", raw({0x08, 0x80}), std::nullopt},
      {"start group", raw({0x0b}), std::nullopt},
      {"end group", raw({0x0c}), std::nullopt},
      {"wire type 6", raw({0x0e}), std::nullopt},
      {"wire type 7", raw({0x0f}), std::nullopt},
  };
  // ASSERT ends the test at the first wrong success or failure, so the dereference or error() that
  // follows is only reached on the expected side.
  for (const auto& c : cases) {
    const auto ids = root_blob_ids(c.bytes);
    if (c.ids) {
      ASSERT_TRUE(ids) << c.name;
      EXPECT_EQ(*ids, *c.ids) << c.name;
    } else {
      ASSERT_FALSE(ids) << c.name;
      EXPECT_EQ(ids.error(), kRootUnreadable) << c.name;
    }
  }
}

// The meta row holds hex of a JSON object. Upper and lower case digits and surrounding white space
// are accepted. Non-hex text, an odd digit count (substr(1) drops the first digit), a JSON array
// and broken JSON are all refused.
TEST(CursorStoreMeta, DecodesHexOfEitherCaseWithWhiteSpaceAround) {
  const std::string object = util::hex_encode(std::string(R"({"name":"x"})"));
  std::string upper = object;
  // The cast through unsigned char keeps std::toupper defined for every byte value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {object, upper, object + "\n", "  " + object}) {
    const auto meta = decode_store_meta(text);
    ASSERT_TRUE(meta) << text;
    EXPECT_EQ((*meta)["name"], "x");
  }
  for (const auto& bad : {std::string("zz"), object.substr(1), util::hex_encode(std::string("[1]")),
                          util::hex_encode(std::string("{bad"))}) {
    EXPECT_FALSE(decode_store_meta(bad)) << bad;
  }
}

// The folder name holds a blank, '#', '%' and '?', characters that carry meaning in URIs. The
// store must still be found and read at that literal path.
TEST(CursorStore, ReadsMessagesFromAFolderWithBlanksHashesPercentsAndQuestionMarks) {
  CursorHome home;
  const auto db = home.root() / "a b#c%d?e" / "store.db";
  // The second message is a JSON string, not an object. It still comes back as an entry with its
  // value kept as it is.
  const auto ids = tovix::test::write_cursor_store(db, json::object(),
                                                   {tovix::test::cursor_user("hi"), json::parse("\"not an object\"")});
  auto entries = read_store_entries(db);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].blob_id, ids[0]);
  EXPECT_EQ((*entries)[1].value, "not an object");
}

// The reader must see rows that a live writer has put only in the write-ahead log, not yet in the
// main database file.
TEST(CursorStore, SeesRowsThatStillSitInTheWriteAheadLog) {
  CursorHome home;
  const auto db = home.root() / "chat" / "store.db";
  tovix::test::write_cursor_store(db, json::object(), {tovix::test::cursor_user("first")});
  // A writer that keeps the log: the new root is only in "store.db-wal".
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // Turning off automatic checkpoints keeps the new rows in "store.db-wal" instead of copying them
  // into store.db.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string message = tovix::test::cursor_user("second").dump();
  const std::string root = tovix::test::cursor_root({std::string(32, 'a')});
  // Adds a message blob keyed by the hex of 32 'a' bytes, adds a new root "r2" that lists only
  // that id, and points latestRootBlobId at r2. The reader can only find "second" through rows
  // that live in the log.
  const std::string sql = "INSERT INTO blobs VALUES ('" + util::hex_encode(std::string(32, 'a')) + "', " +
                          tovix::test::sql_blob(message) + "); INSERT INTO blobs VALUES ('r2', " +
                          tovix::test::sql_blob(root) + "); UPDATE meta SET value = '" +
                          util::hex_encode(std::string(R"({"latestRootBlobId":"r2"})")) + "';";
  ASSERT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // The log file existing proves that the rows under test sit in the WAL.
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  auto entries = read_store_entries(db);
  // The writer is closed only after the read, since closing SQLite's last connection checkpoints
  // the log into the main file and would make the test pass without the WAL being read.
  sqlite3_close(writer);
  ASSERT_TRUE(entries) << entries.error();
  // One entry, because the new root lists only the new id; the "first" message is no longer
  // reachable.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().value["content"][0]["text"], "<user_query>\nsecond\n</user_query>");
}

TEST(CursorStore, DamagedStoresGiveTheirErrors) {
  CursorHome home;
  // Each case gets its own folder, named after the case, holding the store's tables plus that
  // case's SQL.
  const auto make = [&](const std::string& name, const std::string& sql) {
    const auto db = home.root() / name / "store.db";
    fs::create_directories(db.parent_path());
    const auto error = tovix::test::run_sql(db, std::string(tovix::test::kCursorStoreTables) + sql);
    // gtest evaluates the streamed message only when the check fails, so *error is read only when
    // an error exists.
    EXPECT_FALSE(error) << *error;
    return db;
  };
  // Builds the single meta row under key '0', holding the given text as hex.
  const auto meta = [](const std::string& text) {
    return "INSERT INTO meta VALUES ('0', '" + util::hex_encode(text) + "');";
  };
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::string> error;
    // The number of entries expected when the read succeeds; it is left at zero for stores with no
    // root id.
    std::size_t entries = 0;
  };
  // Without a root id, or with a non-text one, the read succeeds with no entries. A root stored as
  // text rather than as a blob counts as missing. In the last case the root lists 01, 02 and 03,
  // but 03 has no row and 02 is not JSON, so only 01 is returned.
  const Case cases[] = {
      {"no meta row", "", std::string(kMetaUnreadable)},
      {"meta not text", "INSERT INTO meta VALUES ('0', X'00');", std::string(kMetaUnreadable)},
      {"no root id", meta("{}"), std::nullopt},
      {"root id not text", meta(R"({"latestRootBlobId":5})"), std::nullopt},
      {"root missing", meta(R"({"latestRootBlobId":"aa"})"), std::string(kRootMissing)},
      {"root stored as text", meta(R"({"latestRootBlobId":"aa"})") + "INSERT INTO blobs VALUES ('aa', 'x');",
       std::string(kRootMissing)},
      {"root broken", meta(R"({"latestRootBlobId":"aa"})") + "INSERT INTO blobs VALUES ('aa', X'0f');",
       std::string(kRootUnreadable)},
      {"missing and non-JSON blobs left out",
       meta(R"({"latestRootBlobId":"aa"})") + "INSERT INTO blobs VALUES ('aa', " +
           tovix::test::sql_blob(tovix::test::cursor_root({"\x01", "\x02", "\x03"})) + ");" +
           "INSERT INTO blobs VALUES ('01', " + tovix::test::sql_blob("{\"role\":\"user\"}") + ");" +
           "INSERT INTO blobs VALUES ('02', " + tovix::test::sql_blob("{bad") + ");",
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto entries = read_store_entries(make(c.name, c.sql));
    if (c.error) {
      ASSERT_FALSE(entries) << c.name;
      EXPECT_EQ(entries.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(entries) << c.name << ": " << entries.error();
      EXPECT_EQ(entries->size(), c.entries) << c.name;
    }
  }
}

// Lowers the store limits for one test.
class LimitsGuard {
 public:
  // Set on construction and put back to the default StoreLimits{} on destruction, so later tests
  // see the default limits even when an ASSERT leaves this one early.
  explicit LimitsGuard(StoreLimits limits) { set_store_limits(limits); }
  ~LimitsGuard() { set_store_limits(StoreLimits{}); }
  // Copying is deleted so that no second object can reset the limits while the first one is still
  // in use.
  LimitsGuard(const LimitsGuard&) = delete;
  LimitsGuard& operator=(const LimitsGuard&) = delete;
};

TEST(CursorStore, ValuesPastTheLimitsAreNotRead) {
  CursorHome home;
  // Limits just fitted to the values below: each value is read at its limit
  // and not one byte past it (white space that the readers skip makes the
  // difference).
  const std::string meta = util::hex_encode(std::string(R"({"latestRootBlobId":"aa"})"));
  const std::string user = tovix::test::cursor_user("hi").dump();
  // The longest message is user plus one blank. With a limit of user.size() + 1, blob 01 (one
  // blank) fits exactly and blob 03 (two blanks) is one byte over.
  const std::size_t blob_limit = user.size() + 1;
  // The meta limit is meta.size() + 1, so meta + "\n" fits exactly and meta + "\n\n" is one byte
  // over.
  const LimitsGuard limits(StoreLimits{meta.size() + 1, blob_limit});
  const std::string ids = tovix::test::cursor_root({"\x01", "\x02", "\x03"});
  // A field that the walk skips pads the root to a length.
  const auto root_of = [&](std::size_t length) {
    // The 2 covers the 0x12 key byte and a one-byte length. For example, if ids were 9 bytes and
    // length 40, then pad = 29 and 9 + 2 + 29 = 40. The pad must stay below 128 for its length to
    // fit in that one byte.
    const std::size_t pad = length - ids.size() - 2;
    return ids + raw({0x12, static_cast<int>(pad)}) + std::string(pad, 'x');
  };
  struct Case {
    const char* name;
    std::string meta;  // the meta row's text
    std::string root;
    std::optional<std::string> error;
    std::vector<std::string> read;  // the ids of the entries read
  };
  // The root holds ids 01, 02 and 03, but 03 exceeds the blob limit and is left out. Going one
  // byte past the meta limit or the root limit fails the whole read with that part's error.
  const Case cases[] = {
      {"at the limits", meta + "\n", root_of(blob_limit), std::nullopt, {"01", "02"}},
      {"meta past its limit", meta + "\n\n", root_of(blob_limit), std::string(kMetaUnreadable), {}},
      {"root past its limit", meta, root_of(blob_limit + 1), std::string(kRootUnreadable), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder per case keeps the stores apart inside one CursorHome.
    const auto db = home.root() / c.name / "store.db";
    fs::create_directories(db.parent_path());
    const auto blob = [](const std::string& id, const std::string& bytes) {
      return "INSERT INTO blobs VALUES ('" + id + "', " + tovix::test::sql_blob(bytes) + ");";
    };
    // Message 01 at the limit, 02 under it, 03 one byte past it.
    const auto error = tovix::test::run_sql(
        db, std::string(tovix::test::kCursorStoreTables) + "INSERT INTO meta VALUES ('0', '" + c.meta + "');" +
                blob("aa", c.root) + blob("01", user + " ") + blob("02", user) + blob("03", user + "  "));
    ASSERT_FALSE(error) << *error;
    const auto entries = read_store_entries(db);
    if (c.error) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error(), *c.error);
      // Failing cases stop here; the load_blob checks need a store that read successfully.
      continue;
    }
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> read;
    for (const auto& entry : *entries) read.push_back(entry.blob_id);
    EXPECT_EQ(read, c.read);
    // load_blob keeps the same limit when called directly: blob 01, at the limit, loads and blob
    // 03 does not.
    auto opened = open_store_read_only(db);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(load_blob(*opened, "01"));
    EXPECT_FALSE(load_blob(*opened, "03"));
  }
}

// A FIFO stands where store.db should be. Under POSIX, opening a FIFO for reading waits for a
// writer, so the test expects a refusal naming the file type rather than a wait.
TEST(CursorStore, APipeInTheStoresPlaceIsRefusedWithoutWaiting) {
  CursorHome home;
  const auto db = home.root() / "pipe" / "store.db";
  fs::create_directories(db.parent_path());
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  const auto entries = tovix::test::open_with_deadline(db, [&] { return read_store_entries(db); });
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().find("not a regular file"), std::string::npos) << entries.error();
}

}  // namespace
}  // namespace tovix::cursor::store_test

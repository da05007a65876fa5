/*
 * Tests the paired-phone store kept as devices.json under TOVIX_HOME. It covers the exact text
 * layout, lenient parsing with precise refusals, and the rule that a damaged or non-regular file
 * is reported and never overwritten. It also covers the add, remove, push-registration and seen
 * updates, each of which rewrites the list. The fixture points TOVIX_HOME at a fresh folder, and
 * its helpers fail the test when a load or an add fails. The last tests check that a file replaced
 * with the same time and size is read again and that concurrent threads and processes lose no
 * record.
 */
#include "state/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace tovix::state {
namespace {

namespace fs = std::filesystem;

// Builds a 64-character key from one repeated character, enough to tell records apart.
std::string key_of(char c) { return std::string(64, c); }

class DevicesTest : public ::testing::Test {
 protected:
  // An empty root means the temporary folder couldn't be made; stopping here keeps later steps
  // from writing outside it.
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  fs::path file() const { return home_ / "devices.json"; }
  void write_file(std::string_view text) {
    fs::create_directories(home_);
    test::write_file(file(), text);
  }
  std::string read_file() const { return test::read_file(file()); }
  std::vector<Device> devices() {
    auto list = load_home_devices();
    EXPECT_TRUE(list.has_value()) << list.error().message;
    return list.value_or(std::vector<Device>{});
  }
  // The optional string becomes an optional view only when set, because add_device takes
  // std::optional<std::string_view>.
  void add(const std::string& key, const std::string& name, std::optional<std::string> phone_id = {}) {
    auto added = add_device(key, name, phone_id ? std::optional<std::string_view>(*phone_id) : std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().message;
  }

  test::TempDir dir_{"tovix-devices"};
  fs::path root_ = dir_.path();
  fs::path home_ = root_ / "home";
  test::EnvGuard home_env_{"TOVIX_HOME", home_.string()};
};

// full sets every field and bare only the required ones, so the expected text shows that unset
// fields are left out, while lastSeen is written even as null.
TEST_F(DevicesTest, FileLayoutAndRoundTrip) {
  Device full;
  full.key = key_of('a');
  full.name = "Ann's \"phone\"";
  full.phone_id = "P1";
  full.added_at = 1700000000000;
  full.last_seen = 1700000060000;
  full.push_credential = "cred";
  full.push_key = "pk";
  full.push_env = "relay";
  full.push_kinds = {"needsYou", "finished"};
  full.lang = "ja";
  full.relay_keys = true;
  Device bare;
  bare.key = key_of('b');
  bare.name = "B";
  bare.added_at = -5;

  const std::string text = devices_file_text({full, bare});
  EXPECT_EQ(text, fmt::format(R"([
  {{
    "key": "{}",
    "name": "Ann's \"phone\"",
    "phoneId": "P1",
    "addedAt": 1700000000000,
    "lastSeen": 1700000060000,
    "pushCredential": "cred",
    "pushKey": "pk",
    "pushEnv": "relay",
    "pushKinds": [
      "needsYou",
      "finished"
    ],
    "lang": "ja",
    "relayKeys": true
  }},
  {{
    "key": "{}",
    "name": "B",
    "addedAt": -5,
    "lastSeen": null
  }}
])",
                              key_of('a'), key_of('b')));
  // An empty list is just [] with no line breaks.
  EXPECT_EQ(devices_file_text({}), "[]");

  ASSERT_TRUE(save_devices(file(), {full, bare}).has_value());
  EXPECT_EQ(read_file(), text);
  // The saved file must carry owner read and write and no other permission.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(devices(), (std::vector<Device>{full, bare}));
}

// False, null and empty-list forms read back as the defaults, so writing the list again drops
// relayKeys, pushKinds and lang and keeps only lastSeen as null.
TEST_F(DevicesTest, LenientReadsAreWrittenBackNormalised) {
  // Any layout; unknown keys skipped; null and empty forms of the defaults.
  write_file(fmt::format(
      R"( [{{"extra": {{"x": [1]}}, "key":"{}","name":"n","addedAt":1,"relayKeys":false,"pushKinds":[]}},
           {{"key":"{}","name":"m","addedAt":2,"lastSeen":null,"relayKeys":null,"pushKinds":null,"lang":null}}] )",
      key_of('a'), key_of('b')));
  const auto list = devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].last_seen.has_value());
  EXPECT_FALSE(list[1].relay_keys);
  EXPECT_TRUE(list[1].push_kinds.empty());
  EXPECT_EQ(devices_file_text(list), fmt::format(R"([
  {{
    "key": "{}",
    "name": "n",
    "addedAt": 1,
    "lastSeen": null
  }},
  {{
    "key": "{}",
    "name": "m",
    "addedAt": 2,
    "lastSeen": null
  }}
])",
                                                 key_of('a'), key_of('b')));
}

// parse_devices reports the first problem found; the cases cover missing and duplicate fields,
// wrong types, an addedAt one past the largest i64 (9223372036854775807), a top-level object, text
// after the array and empty input.
TEST(DevicesParse, RefusalTable) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"([{"key":"k","name":"n"}])", "missing field `addedAt`"},
      {R"([{"name":"n","addedAt":1}])", "missing field `key`"},
      {R"([{"key":"k","name":"n","addedAt":1,"name":"m"}])", "duplicate field `name`"},
      {R"([{"key":5,"name":"n","addedAt":1}])", "invalid type: integer `5`, expected a string"},
      {R"([{"key":"k","name":"n","addedAt":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {R"([{"key":"k","name":"n","addedAt":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1])", "invalid type: integer `1`, expected struct Device"},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"([] x)", "trailing characters"},
      {R"([{"key":"k","name":"n","addedAt":1,"pushKinds":"x"}])",
       "invalid type: string \"x\", expected a sequence"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_devices(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

// A missing file loads as an empty list with nothing on stderr, a lookup succeeds with no device,
// and neither call creates the file.
TEST_F(DevicesTest, MissingFileIsEmptyAndSilent) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_devices_or_empty().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto found = lookup_device(key_of('a'));
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(fs::exists(file()));
}

// The load error adds the path and the parse position; every writing call must then fail before
// saving, which the unchanged bytes at the end confirm.
TEST_F(DevicesTest, DamagedFileIsReportedAndNeverOverwritten) {
  const std::string damaged = R"([{"key":"k","name":"n"}])";
  write_file(damaged);

  auto loaded = load_home_devices();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message,
            file().string() + " can't be read: missing field `addedAt` at line 1 column 23");
  EXPECT_FALSE(lookup_device("k").has_value());

  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_devices_or_empty().empty());
  // load_devices_or_empty still returns empty, but it prints the same message after a "paired
  // phones: " prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "paired phones: " + loaded.error().message + "\n");

  EXPECT_FALSE(add_device(key_of('a'), "A", std::nullopt).has_value());
  EXPECT_EQ(remove_device("k").error(), loaded.error().message);
  EXPECT_FALSE(note_device_seen("k", "en", false).has_value());
  EXPECT_FALSE(store_push_registration("k", {}).has_value());
  EXPECT_EQ(read_file(), damaged);
}

TEST_F(DevicesTest, FileThatIsNoRegularFileIsRefusedAtOnce) {
  // Pointed at an endless device: refused instead of read until memory runs out.
  fs::create_directories(file().parent_path());
  fs::create_symlink("/dev/zero", file());
  auto loaded = load_home_devices();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, file().string() + " is not a regular file");
  EXPECT_EQ(remove_device("k").error(), loaded.error().message);
  EXPECT_FALSE(add_device(key_of('a'), "A", std::nullopt).has_value());
  // The link is still a link, so no write replaced it with a regular file.
  EXPECT_TRUE(fs::is_symlink(file()));
}

// Starting from [A(phone-1), B], re-adding key b gives [A, B2], then key c with phone-1 drops A to
// leave [B2, C]; each call is expected to return 1.
TEST_F(DevicesTest, AddReplacesSameKeyAndSamePhoneId) {
  add(key_of('a'), "A", "phone-1");
  add(key_of('b'), "B");
  auto list = devices();
  ASSERT_EQ(list.size(), 2u);
  // A new record's lastSeen equals its addedAt, and the bound 1'600'000'000'000 only a
  // milliseconds count since the epoch exceeds.
  EXPECT_EQ(list[0].last_seen, list[0].added_at);
  EXPECT_GT(list[0].added_at, 1'600'000'000'000);

  // Same key again: replaced, appended at the end.
  EXPECT_EQ(add_device(key_of('b'), "B2", std::nullopt), 1u);
  // A new key with the phone id of an old record drops that record too.
  EXPECT_EQ(add_device(key_of('c'), "C", "phone-1"), 1u);
  list = devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "B2");
  EXPECT_EQ(list[1].name, "C");
  EXPECT_EQ(list[1].phone_id, "phone-1");
}

// a and b share the prefix aaaaaaaa and two records are named Home, so those and the empty string,
// a prefix of every key, are ambiguous; names must match exactly, case included.
TEST_F(DevicesTest, RemoveByKeyPrefixOrName) {
  const std::string a = "aaaaaaaa11" + std::string(54, '0');
  const std::string b = "aaaaaaaa22" + std::string(54, '0');
  const std::string c = "cccccccc00" + std::string(54, '0');
  add(a, "Work");
  add(b, "Home");
  add(c, "Home");

  struct Case {
    std::string which;
    std::string error;
  } refusals[] = {
      {"aaaaaaaa", "aaaaaaaa matches more than one phone"},
      {"Home", "Home matches more than one phone"},
      {"", " matches more than one phone"},
      {"zzz", "no paired phone matches zzz"},
      {"work", "no paired phone matches work"},  // names compare case-sensitively
  };
  for (const auto& r : refusals) {
    auto removed = remove_device(r.which);
    ASSERT_FALSE(removed.has_value()) << r.which;
    EXPECT_EQ(removed.error(), r.error);
  }
  EXPECT_EQ(devices().size(), 3u);

  // aaaaaaaa2 is a prefix of b only; c is then removed by its full key, which leaves the file as
  // [].
  auto removed = remove_device("aaaaaaaa2");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->key, b);
  removed = remove_device("Work");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->key, a);
  removed = remove_device(c);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(read_file(), "[]");
}

TEST_F(DevicesTest, PushRegistration) {
  // A phone's name is outside text: it can't start a log line of its own.
  add(key_of('a'), "A\n[push] forged");
  add(key_of('b'), "B");
  add(key_of('c'), "C");

  // Relay: the token is not kept. Simulator: the credential is not kept.
  ASSERT_EQ(store_push_registration(key_of('a'), {{"needsYou"}, "relay", "tok", "cred", "pk"}), true);
  ASSERT_EQ(store_push_registration(key_of('c'), {{"finished"}, "simulator", "tok", "cred", "pk2"}), true);
  auto list = devices();
  EXPECT_EQ(list[0].push_token, std::nullopt);
  EXPECT_EQ(list[0].push_credential, "cred");
  EXPECT_EQ(list[0].push_key, "pk");
  EXPECT_EQ(list[0].push_kinds, std::vector<std::string>{"needsYou"});
  EXPECT_EQ(list[2].push_token, "tok");
  EXPECT_EQ(list[2].push_credential, std::nullopt);

  // B takes over A's relay credential: A's registration is cleared, C's
  // simulator registration (same secret text, other environment) stays.
  testing::internal::CaptureStdout();
  ASSERT_EQ(store_push_registration(key_of('b'), {{"finished"}, "relay", std::nullopt, "cred", "pk3"}), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[push] A\\n[push] forged had this phone's push registration too; cleared it\n");
  list = devices();
  EXPECT_EQ(list[0].push_env, std::nullopt);
  EXPECT_TRUE(list[0].push_kinds.empty());
  EXPECT_EQ(list[1].push_credential, "cred");
  EXPECT_EQ(list[2].push_env, "simulator");

  // No env: the phone withdraws its registration.
  ASSERT_EQ(store_push_registration(key_of('b'), {{"finished"}, std::nullopt, "t", "c", "k"}), true);
  list = devices();
  EXPECT_EQ(list[1].push_env, std::nullopt);
  EXPECT_EQ(list[1].push_key, std::nullopt);

  // forget_push_registration must clear C's stored token.
  ASSERT_EQ(forget_push_registration(key_of('c')), true);
  EXPECT_EQ(devices()[2].push_token, std::nullopt);
}

// Calls that name an unknown key return false, and the same inode afterward shows the file wasn't
// even replaced by a rename.
TEST_F(DevicesTest, UnknownKeyChangesNothing) {
  add(key_of('a'), "A");
  const std::string before = read_file();
  struct stat st_before {};
  ::stat(file().c_str(), &st_before);

  EXPECT_EQ(store_push_registration(key_of('z'), {{}, "relay", {}, "c", {}}), false);
  EXPECT_EQ(forget_push_registration(key_of('z')), false);
  EXPECT_EQ(set_relay_keys(key_of('z')), false);
  EXPECT_EQ(note_device_seen(key_of('z'), "ko", true), false);

  struct stat st_after {};
  ::stat(file().c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);  // not even rewritten
  EXPECT_EQ(read_file(), before);
}

// The language is replaced when given and kept when null; relay keys turn on through the seen call
// or set_relay_keys, and nothing here turns them off.
TEST_F(DevicesTest, SeenLanguageAndRelayKeys) {
  add(key_of('a'), "A");
  ASSERT_EQ(note_device_seen(key_of('a'), "zh-Hans", false), true);
  auto d = devices()[0];
  EXPECT_EQ(d.lang, "zh-Hans");
  EXPECT_FALSE(d.relay_keys);
  ASSERT_EQ(note_device_seen(key_of('a'), std::nullopt, true), true);
  d = devices()[0];
  EXPECT_EQ(d.lang, "zh-Hans");  // kept when no language is given
  EXPECT_TRUE(d.relay_keys);
  ASSERT_EQ(set_relay_keys(key_of('a')), true);
  EXPECT_TRUE(devices()[0].relay_keys);
}

// "one" and "two" have equal length and the copy gets the first file's times, so only the inode
// tells the loader the file changed.
TEST_F(DevicesTest, ReplacedFileWithSameTimeAndSizeIsReadAgain) {
  write_file(fmt::format(R"([{{"key":"{}","name":"one","addedAt":1}}])", key_of('a')));
  ASSERT_EQ(devices()[0].name, "one");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);

  // Another process renames a new file of the same size into place and the
  // modification time happens to be equal: only the serial number differs.
  const fs::path other = home_ / "other";
  std::ofstream(other, std::ios::binary)
      << fmt::format(R"([{{"key":"{}","name":"two","addedAt":1}}])", key_of('a'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file());
  EXPECT_EQ(devices()[0].name, "two");
}

// Three forked processes and two threads each add 10 distinct keys, so (3 + 2) * 10 = 50 records
// must remain; a lost update would drop another writer's records.
TEST_F(DevicesTest, ConcurrentUpdatesAreNotLost) {
  // Threads of one process and separate processes (the CLI while the daemon
  // runs) both go through the lock.
  constexpr int kProcesses = 3, kThreads = 2, kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // ok collects every add in the child, which reports only through its exit status, leaving by
      // _exit instead of through gtest.
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        ok = ok && add_device(fmt::format("p{}-{}", p, i), "x", std::nullopt).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(add_device(fmt::format("t{}-{}", t, i), "y", std::nullopt));
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(devices().size(), static_cast<std::size_t>((kProcesses + kThreads) * kEach));
}

}  // namespace
}  // namespace tovix::state

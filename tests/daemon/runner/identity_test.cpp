// The Mac's device key and name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/files.h"
#include "state/device_key.h"
#include "state/mac_name.h"
#include "util/encoding.h"

namespace tovix::state {
namespace {

using namespace std::chrono_literals;
using tovix::test::EnvGuard;
using tovix::test::read_file;
using tovix::test::TempDir;
using tovix::test::write_file;
using tovix::test::write_script;

// Members are built in declaration order, so dir exists before home, the TOVIX_HOME override and
// key_file are derived from it.
class DeviceKeyTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  EnvGuard env{"TOVIX_HOME", home.string()};
  std::filesystem::path key_file = home / "secret_key";
};

TEST_F(DeviceKeyTest, MissingFileGetsANewPrivateKey) {
  auto key = load_or_create_secret_key();
  ASSERT_TRUE(key) << key.error().message;
  const std::string text = read_file(key_file);
  // 64 hex characters encode the 32-byte seed, which is compared byte for byte with key->seed().
  ASSERT_EQ(text.size(), 64u);
  auto bytes = util::hex_decode(text);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), key->seed().begin()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // Only the permission bits are compared: a new key must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start loads the same key.
  auto again = load_or_create_secret_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed(), key->seed());
}

TEST_F(DeviceKeyTest, SurroundingWhiteSpaceIsAcceptedAndTheFileKept) {
  const std::string hex(64, 'a');
  std::filesystem::create_directories(home);
  write_file(key_file, " " + hex + "\n");
  auto key = load_or_create_secret_key();
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->to_hex(), hex);
  EXPECT_EQ(read_file(key_file), " " + hex + "\n");
}

// 0600 and 0400 load silently; any group or other bit, read or write, gives one warning line that
// shows the mode, e.g. mode 0640.
TEST_F(DeviceKeyTest, KeyOpenToOthersIsUsedWithOneWarning) {
  const std::string hex(64, 'b');
  std::filesystem::create_directories(home);
  write_file(key_file, hex);
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0620, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(key_file.c_str(), c.mode), 0);
    testing::internal::CaptureStderr();
    auto key = load_or_create_secret_key();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->to_hex(), hex);
    if (c.warned) {
      EXPECT_EQ(err, fmt::format("warning: {} is open to other users of this computer (mode {:04o}); "
                                 "`chmod 600 {}` makes it private again\n",
                                 key_file.string(), c.mode, key_file.string()));
    } else {
      EXPECT_EQ(err, "") << std::oct << c.mode;
    }
  }
  // Used, not repaired: the owner decides.
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The loop ended on 0620, so the file still having that mode shows the loader never changes it.
  EXPECT_EQ(st.st_mode & 0777, 0620u);
}

// Too short, uppercase, non-hex and empty contents are each refused with the path in the message,
// and the bytes are left as they were.
TEST_F(DeviceKeyTest, DamagedOrUnreadableFileIsAnErrorAndLeftAlone) {
  std::filesystem::create_directories(home);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string("not a key"),
                                std::string("")}) {
    write_file(key_file, bad);
    auto key = load_or_create_secret_key();
    ASSERT_FALSE(key) << bad;
    EXPECT_NE(key.error().message.find(key_file.string()), std::string::npos) << key.error().message;
    EXPECT_EQ(read_file(key_file), bad);
  }
  std::filesystem::remove(key_file);
  std::filesystem::create_directory(key_file);  // can be opened but not read
  auto key = load_or_create_secret_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, key_file.string() + " is not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(key_file));
}

TEST_F(DeviceKeyTest, KeyThatCannotBeStoredIsAnError) {
  // A regular file where the home folder should be leaves the new key nowhere to go, so the call
  // must fail.
  write_file(home, "a file where the home folder should be");
  auto key = load_or_create_secret_key();
  EXPECT_FALSE(key);
}

// PATH holds only the temporary folder, so the only scutil that mac_name can find is the script
// each case writes.
class MacNameTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard path{"PATH", dir.path().string()};
  void scutil(const std::string& body) { write_script(dir.path() / "scutil", body); }
  // What `hostname` says, read without the daemon's code.
  static std::string hostname_or_mac() {
    char name[256] = {};
    // A failed or empty gethostname counts as "Mac"; the size passed leaves room for a terminating
    // zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "Mac";
    return name;
  }
};

TEST_F(MacNameTest, NameIsTheToolsTrimmedOutputOrTheHostName) {
  const std::string host = hostname_or_mac();
  struct Case {
    std::string body;
    std::string name;
  };
  // The cases expect trimmed output, the arguments --get ComputerName, the host name for blank
  // output or a failure with empty stdout, and replacement of non-UTF-8 bytes.
  const std::vector<Case> cases = {
      {"printf '  Anna\\342\\200\\231s MacBook \\n'", "Anna\u2019s MacBook"},
      {"[ \"$1 $2\" = '--get ComputerName' ] && echo asked-right", "asked-right"},
      {"printf ''", host},
      {"printf ' \\n\\t'", host},
      {"echo 'no such key' >&2; exit 1", host},
      {"echo Studio; exit 1", "Studio"},  // the status is not looked at
      {"printf 'M\\377c\\n'", "M\xEF\xBF\xBD" "c"},
  };
  for (const auto& c : cases) {
    scutil(c.body);
    EXPECT_EQ(mac_name(), c.name) << c.body;
  }
}

TEST_F(MacNameTest, MissingOrHangingToolGivesTheHostName) {
  EXPECT_EQ(mac_name(), hostname_or_mac());
  // exec makes sleep replace the shell, so the 300 ms limit must stop the sleep itself for the
  // call to return in time.
  scutil("exec /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mac_name(300ms), hostname_or_mac());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tovix::state

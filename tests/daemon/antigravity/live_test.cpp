// Which Antigravity conversations the CLI holds open, and the registry of the
// daemon's own `agy` children.
#include "antigravity/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "agy_folder.h"
#include "antigravity/index.h"
#include "platform/process.h"
#include "support/lock_holder.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::agy_id;
using test::LockHolder;
using Answer = std::expected<bool, std::string>;
// Tests how a conversation is judged in use. The checks cover `ps` lines parsed into AgyProcess,
// presence lock files held by other processes, and live agy processes matched by their
// --conversation flag or an open conversation database. They also cover the process-wide registry
// of the daemon's own agy process groups, which both excludes those processes and marks their
// conversations as phone-driven. FakeAgy spawns a python3 process whose argv[0] reads as an agy
// path, so process scans pick it up. kYes and kNo are the successful answers the checks expect.
const Answer kYes{true};
const Answer kNo{false};

// A process whose command line starts with an `agy` path; it opens `file` (when
// given) and says "ready" once it has.
class FakeAgy {
 public:
  // bash's exec -a replaces bash with python3 running under the argv[0] /opt/agy-cli/bin/agy. The
  // script receives its code as $0 and the file and extra arguments in sys.argv, and it opens the
  // file only when the path isn't empty.
  FakeAgy(const std::vector<std::string>& arguments, const fs::path& file = {}, bool own_group = false) {
    platform::Command bash("bash");
    std::vector<std::string> args{"-c", "exec -a /opt/agy-cli/bin/agy /usr/bin/python3 -c \"$0\" \"$@\"",
                                  "import sys; f = open(sys.argv[1]) if sys.argv[1] else None; "
                                  "print('ready', flush=True); sys.stdin.read()",
                                  file.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // kill_on_drop is the fallback if the process hasn't exited by the time child_ is destroyed.
    bash.args(args).stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::pipe).kill_on_drop();
    // In its own group the process's group id equals its pid, which the last test passes as the
    // turn's group.
    bash.new_process_group(own_group);
    auto child = platform::spawn(bash);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    output_ = child_->take_stdout();
    // Reads exactly the six bytes of "ready\n", looping over short reads, so the file is open
    // before the test scans processes. EOF or an error stops the loop early and makes the check
    // below fail.
    char buffer[6] = {};
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::read(output_.get(), buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(buffer, got), "ready\n") << "the stand-in didn't start";
  }
  ~FakeAgy() {
    // Closing stdin ends sys.stdin.read(), which lets the script exit within the bounded wait.
    input_.reset();
    if (child_) (void)child_->wait_for(10s);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }

 private:
  std::optional<platform::Child> child_;
  platform::UniqueFd input_, output_;
};

class AgyLive : public fixture::AgyFolder {
 protected:
  fs::path presence(const std::string& id) {
    const fs::path path = presence_lock_path(id);
    fs::create_directories(path.parent_path());
    test::write_file(path, "");
    return path;
  }
};

TEST(AgyPsLine, AgyProcessesAndTheirConversations) {
  struct Case {
    std::string line;
    std::optional<AgyProcess> expected;
  };
  // The first field must be a pid that fits in an unsigned 32-bit value; leading blanks and + are
  // accepted, and 4294967296 is too big. argv[0] must be a path whose last part is exactly agy.
  // --conversation= (even with an empty value) or --conversation followed by a word gives the id,
  // and the first occurrence wins. A bare trailing flag gives no id.
  const std::vector<Case> cases = {
      {"12 /usr/local/bin/agy --conversation=abc -p", AgyProcess{12, "abc"}},
      {"  +13 agy --model x --conversation abc\n", AgyProcess{13, "abc"}},
      {"14 /opt/agy --conversation= --conversation x", AgyProcess{14, ""}},
      {"15 /opt/agy --conversation", AgyProcess{15, std::nullopt}},
      {"16 /opt/agy", AgyProcess{16, std::nullopt}},
      {"17 /usr/bin/node /opt/agy --conversation=abc", std::nullopt},
      {"18 /opt/agy-cli --conversation=abc", std::nullopt},
      {"-19 agy", std::nullopt},
      {"4294967296 agy", std::nullopt},
      {"20", std::nullopt},
      {" agy --conversation=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agy_ps_line(c.line), c.expected) << c.line;
}

TEST_F(AgyLive, PresenceLocksOfOtherProcesses) {
  const std::string id = agy_id(1);
  EXPECT_FALSE(file_has_foreign_lock(presence_lock_path(id))) << "no file";
  const fs::path file = presence(id);
  EXPECT_FALSE(file_has_foreign_lock(file)) << "not locked";
  {
    // While this record lock is held, the file counts as locked by someone else.
    LockHolder holder(file, LockHolder::Kind::record);
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(file_has_foreign_lock(file));
    EXPECT_EQ(conversation_in_use(id, 0), kYes);
    // Invalid ids are dropped and an unlocked valid id isn't listed; the locked one is reported as
    // held by the terminal.
    EXPECT_EQ(open_conversations({id, agy_id(2), "not-an-id"}),
              (agents::OpenChats{{id, agents::holder::kTerminal}}));
  }
  EXPECT_FALSE(file_has_foreign_lock(file)) << "released";
  LockHolder flocked(file, LockHolder::Kind::flock);
  ASSERT_TRUE(flocked.locked());
  EXPECT_TRUE(file_has_foreign_lock(file)) << "a flock() holder counts too";
}

TEST_F(AgyLive, PhoneDrivenConversationsAreNeverOpenElsewhere) {
  const std::string id = agy_id(3);
  LockHolder holder(presence(id), LockHolder::Kind::record);
  ASSERT_TRUE(holder.locked());
  // The groups of two turns drive the same conversation. While either one does, its presence lock
  // doesn't make the conversation count as open elsewhere.
  track_antigravity_pgid(900001, id);
  track_antigravity_pgid(900002, id);
  EXPECT_TRUE(is_phone_driven_conversation(id));
  EXPECT_TRUE(open_conversations({id}).empty());
  untrack_antigravity_pgid(900001);
  release_phone_conversation(id);
  EXPECT_TRUE(is_phone_driven_conversation(id)) << "the second turn still drives it";
  EXPECT_TRUE(open_conversations({id}).empty());
  untrack_antigravity_pgid(900002);
  release_phone_conversation(id);
  release_phone_conversation(id);  // one too many changes nothing
  EXPECT_FALSE(is_phone_driven_conversation(id));
  // Once no turn drives the conversation, the held presence lock reports it as open again.
  EXPECT_EQ(open_conversations({id}).size(), 1u) << "the CLI still holds it";
}

TEST_F(AgyLive, KillingTheTrackedChildren) {
  kill_antigravity_children();  // nothing tracked: nothing happens
  platform::Command sleeper("sleep");
  // A new process group makes the sleeper's pid its group id, so tracking the pid tracks the
  // group.
  sleeper.arg("60").new_process_group().stdin_mode(platform::Stdio::null).kill_on_drop();
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child) << child.error().message;
  const auto group = static_cast<std::uint32_t>(child->pid());
  track_antigravity_pgid(group, std::nullopt);
  // Group 0 would be this test's own group: it is never signalled.
  track_antigravity_pgid(0, std::nullopt);
  kill_antigravity_children();
  auto status = child->wait_for(10s);
  // wait_for yields a status only if the child exited within ten seconds. The SIGKILL check below
  // shows the group was signalled rather than sleep finishing.
  ASSERT_TRUE(status && *status) << "the tracked child wasn't killed";
  EXPECT_EQ((*status)->signal(), std::optional<int>(SIGKILL));
  // The registry outlives this test, so both groups are untracked to keep them out of later tests.
  untrack_antigravity_pgid(group);
  untrack_antigravity_pgid(0);
}

TEST_F(AgyLive, AgyProcessesThatHoldAConversation) {
  const std::string by_flag = agy_id(11), by_words = agy_id(12), by_file = agy_id(13), untouched = agy_id(14);
  const fs::path db = conversation_db_path(by_file);
  fs::create_directories(db.parent_path());
  test::write_file(db, "");
  test::write_file(conversation_db_path(untouched), "");

  FakeAgy flag({"--conversation=" + by_flag});
  FakeAgy words({"--model", "m", "--conversation", by_words});
  FakeAgy file({}, db);
  // Matched by --conversation=, by --conversation followed by the id as a separate word, and by
  // having the conversation database open.
  for (const auto& id : {by_flag, by_words, by_file}) {
    EXPECT_EQ(find_live_processes(id, 0), kYes) << id;
  }
  // A database that no agy process has open doesn't count.
  EXPECT_EQ(find_live_processes(untouched, 0), kNo);
  EXPECT_EQ(conversation_in_use(untouched, 0), kNo);
  // A malformed id answers no rather than matching anything.
  EXPECT_EQ(find_live_processes("../" + by_flag.substr(3), 0), kNo);

  // The daemon's own children never count: a tracked one, or one in the turn's group.
  track_antigravity_pgid(flag.pid(), std::nullopt);
  // A tracked pid is excluded even though no conversation was given with it.
  EXPECT_EQ(find_live_processes(by_flag, 0), kNo);
  untrack_antigravity_pgid(flag.pid());
  FakeAgy own({"--conversation=" + untouched}, {}, /*own_group=*/true);
  // Passing own's group as the turn's group excludes it; with 0, the same process counts.
  EXPECT_EQ(find_live_processes(untouched, own.pid()), kNo);
  EXPECT_EQ(find_live_processes(untouched, 0), kYes);
}

}  // namespace
}  // namespace tovix::antigravity

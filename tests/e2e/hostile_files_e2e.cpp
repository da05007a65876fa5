// Files that someone with write access to the user's agent folders put there to
// make `tovix run` fall over: one such file beside good chats in a Claude Code
// project folder, a Cursor chat store, or a Codex rollout. Whatever the file, the
// daemon stays up, keeps its memory within the row's bound, and still lists
// and reads the other chats, answering about as fast as it did before the
// file came (HostileFilesE2E::measure_answers).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "claude/paths.h"
#include "client/client.h"
#include "support/codex_files.h"
#include "support/cursor_files.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/sqlite_db.h"
#include "support/tovix_run.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;

// The daemon's peak resident memory so far, in bytes (VmHWM); 0 when unreadable.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A chat of one prompt and one reply, working in `folder`.
std::string good_chat(const std::string& tag, const fs::path& folder) {
  const json prompt{{"type", "user"},        {"uuid", tag + "-u"},    {"parentUuid", nullptr},
                    {"cwd", folder.string()}, {"timestamp", "2025-03-01T10:00:00Z"},
                    {"message", {{"role", "user"}, {"content", "prompt of " + tag}}}};
  const json reply{{"type", "assistant"}, {"uuid", tag + "-a"}, {"parentUuid", tag + "-u"},
                   {"cwd", folder.string()}, {"timestamp", "2025-03-01T10:00:01Z"},
                   {"message", {{"role", "assistant"}, {"model", "claude-test"}, {"stop_reason", "end_turn"},
                                {"content", json::array({{{"type", "text"}, {"text", "reply of " + tag}}})}}}};
  return prompt.dump() + "\n" + reply.dump() + "\n";
}

class HostileFilesE2E : public ::testing::Test {
 protected:
  fs::path user() const { return dir_.path() / "user"; }
  fs::path project() const { return user() / "project"; }
  fs::path transcripts() const { return user() / ".claude/projects" / claude::project_dir_name(project().string()); }

  // Starts the daemon with one good chat and pairs a phone whose requests give
  // up after a minute: a stuck daemon never answers, a busy one on a loaded
  // machine answers late.
  void start() {
    fs::create_directories(project());
    fs::create_directories(transcripts());
    fs::create_directories(dir_.path() / "tovix");
    test::write_file(transcripts() / "first.jsonl", good_chat("first", project()));
    ASSERT_TRUE(relay_.ok());
    // Freed memory is kept back by the address sanitizer's quarantine; without
    // one the peak is the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto cmd = test::tovix_command({"client", "hello"}, dir_.path() / "tovix", user());
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    ASSERT_EQ(test::run_to_end(cmd).status, 0);
    const json file = json::parse(test::read_file(dir_.path() / "tovix/test-client.json"));
    client::ClientOptions options;
    options.short_limit = kAnswerLimit;
    auto made = client::BlockingClient::create(file["secret"].get<std::string>(), file["mac"].get<std::string>(),
                                               file["relay"].get<std::string>(), file["relayKey"].get<std::string>(),
                                               options);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    phone_.emplace(std::move(*made));
  }

  // One request; a test failure when it isn't answered within the phone's
  // minute, or, once answers were measured, within the bound they set.
  json call(const std::string& method, const json& args) {
    const auto started = std::chrono::steady_clock::now();
    json answer = call_within_minute(method, args);
    const auto took = std::chrono::steady_clock::now() - started;
    if (bound_) {
      EXPECT_LE(ms(took), ms(*bound_)) << "ms that " << method << " " << args.dump()
                                       << " took behind the hostile file; before it the slowest answer took "
                                       << ms(*slowest_) << " ms";
    }
    return answer;
  }

  // One request; a test failure only when it isn't answered within the
  // phone's minute. For the hostile chat itself, whose reading is bounded but
  // not fast.
  json call_within_minute(const std::string& method, const json& args) {
    auto reply = (*phone_)->call(method, args.dump());
    EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().message();
    if (!reply) return nullptr;
    json answer = json::parse(*reply, nullptr, false);
    EXPECT_NE(answer.value("code", ""), "slow") << method << " wasn't answered within a minute";
    return answer;
  }

  // Times a few rounds of list_projects and get_messages of `good_chat`, just
  // before the hostile file is read: from then on call() holds every answer
  // to ten times the slowest of them (what answers take on this machine now,
  // however loaded) plus the daemon's own wait for a scan of the chats (a list
  // may wait for a scan that reads the hostile file, then answers from the
  // last one), and never to more than the phone's minute.
  void measure_answers(const std::string& good_chat) {
    std::chrono::steady_clock::duration slowest{};
    for (int round = 0; round < 5; ++round) {
      for (const auto& [method, args] : {std::pair<std::string, json>{"list_projects", json::object()},
                                         std::pair<std::string, json>{"get_messages", {{"chatId", good_chat}}}}) {
        const auto started = std::chrono::steady_clock::now();
        call(method, args);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
      }
    }
    slowest_ = slowest;
    bound_ = std::min<std::chrono::steady_clock::duration>(kScanWait + 10 * slowest, kAnswerLimit);
    RecordProperty("slowest_answer_before_ms", std::to_string(ms(slowest)));
  }

  static long long ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  // Asks for the project list until it names every one of `ids` (it is rebuilt
  // every 2 s), each answer within call()'s limits; false at the deadline.
  bool listed(const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = call("list_projects", json::object()).dump();
      if (::testing::Test::HasFailure()) return false;
      bool all = true;
      for (const auto& id : ids) all = all && text.find("\"" + id + "\"") != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  static constexpr std::chrono::seconds kAnswerLimit{60};
  // The daemon waits at most this long for a scan of the chats that is
  // running, then answers from the last one.
  static constexpr std::chrono::seconds kScanWait{5};
  // Set by measure_answers; none before.
  std::optional<std::chrono::steady_clock::duration> slowest_, bound_;
  test::TempDir dir_{"tovix-e2e-hostile", "/var/tmp"};
  test::EnvGuard trust_{"SSL_CERT_FILE", test::relay_tls_files().ca};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  std::optional<client::BlockingClient> phone_;
};

struct Hostile {
  const char* id;  // the test's name
  const char* name;
  // Puts the file "hostile.jsonl" into the transcripts folder.
  std::function<void(const fs::path& file, const fs::path& project)> put;
};

const std::vector<Hostile>& hostile_files() {
  static const std::vector<Hostile> cases = {
      {"NestedArrays", "a line of 40,000 nested arrays",
       [](const fs::path& file, const fs::path& project) {
         // A chat with a title, so that it is listed and opened, whose second
         // line nests far deeper than any stack allows a walk to follow.
         const json deep{{"type", "user"}, {"uuid", "deep-u"}, {"parentUuid", "hostile-u"}, {"cwd", project.string()},
                         {"message", {{"role", "user"}, {"content", "@"}}}};
         std::string line = deep.dump();
         line.replace(line.find("\"@\""), 3, std::string(40'000, '[') + std::string(40'000, ']'));
         test::write_file(file, good_chat("hostile", project) + line + "\n");
       }},
      {"LinkToDevZero", "a link to /dev/zero",
       [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }},
      {"OneLineOf1GiB", "one line of 1 GiB",
       [](const fs::path& file, const fs::path&) {
         test::write_file(file, "");
         fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse: no disk, all zero bytes, no newline
       }},
      {"Pipe", "a pipe", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  return cases;
}

class HostileFileE2E : public HostileFilesE2E, public ::testing::WithParamInterface<std::size_t> {};


TEST_P(HostileFileE2E, LeavesTheDaemonAndTheOtherChatsAlone) {
  const Hostile& hostile = hostile_files()[GetParam()];
  SCOPED_TRACE(hostile.name);
  start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(listed({"first"}));
  const std::uint64_t before = peak_memory(daemon_->pid());
  ASSERT_GT(before, 0u);
  measure_answers("first");

  hostile.put(transcripts() / "hostile.jsonl", project());
  ASSERT_FALSE(HasFailure());
  // A chat that comes after the bad file is listed too: no scan is stuck on it.
  test::write_file(transcripts() / "later.jsonl", good_chat("later", project()));
  EXPECT_TRUE(listed({"first", "later"})) << daemon_->out();

  for (const char* id : {"first", "later"}) {
    const std::string messages = call("get_messages", {{"chatId", id}}).dump();
    EXPECT_NE(messages.find(std::string("reply of ") + id), std::string::npos) << messages;
  }
  // Opening the bad chat itself is answered one way or another.
  call_within_minute("get_messages", {{"chatId", "hostile"}});
  EXPECT_TRUE(listed({"first", "later"}));
  EXPECT_TRUE(daemon_->running()) << daemon_->out();

  const std::uint64_t after = peak_memory(daemon_->pid());
  EXPECT_LT(after, before + 100 * 1024 * 1024) << "peak memory grew from " << before << " to " << after;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileE2E, ::testing::Range<std::size_t>(0, hostile_files().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(hostile_files()[info.param].id);
                         });

// ---- Cursor chat stores ----------------------------------------------------
// A planted "store.db" in a Cursor chat folder beside good Cursor chats of the
// same workspace, each past one of the limits that the store reader keeps to.

constexpr const char* kCursorFirst = "cursor-first";
constexpr const char* kCursorPlanted = "cursor-planted";
constexpr const char* kCursorLater = "cursor-later";

// A store whose meta row is `meta` (as JSON, hex-encoded) and whose blobs are
// `blobs` (id, bytes), written through bound values rather than SQL text.
void write_raw_cursor_store(const fs::path& db, const json& meta,
                            const std::vector<std::pair<std::string, std::string>>& blobs) {
  ASSERT_TRUE(test::run_sql(db, test::kCursorStoreTables) == std::nullopt);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO blobs VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
  for (const auto& [id, bytes] : blobs) {
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob64(insert, 2, bytes.data(), bytes.size(), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  const std::string meta_sql = "INSERT INTO meta VALUES ('0', '" + util::hex_encode(meta.dump()) + "'); COMMIT;";
  EXPECT_EQ(sqlite3_exec(raw, meta_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

struct CursorHostile {
  const char* id;  // the test's name
  const char* name;
  // Writes the planted chat's "store.db".
  std::function<void(const fs::path& store)> put;
  // A text that the planted chat's get_messages answer holds, and one it doesn't.
  std::string holds;
  std::string lacks;
};

const std::vector<CursorHostile>& cursor_hostile_files() {
  static const std::vector<CursorHostile> cases = {
      {"CursorMetaOf8MiB", "a Cursor meta row of 8 MiB of hexadecimal",
       [](const fs::path& store) {
         // Well-formed: only its length keeps it from being read.
         test::write_cursor_store(store, {{"name", std::string(4 << 20, 'n')}},
                                  {test::cursor_user("planted"), test::cursor_assistant("planted reply")});
       },
       "the chat's meta isn't readable", "planted reply"},
      {"CursorMessageBlobOf17MiB", "a Cursor message blob of 17 MiB",
       [](const fs::path& store) {
         test::write_cursor_store(store, json::object(),
                                  {test::cursor_user("planted"),
                                   test::cursor_assistant("huge " + std::string(17 << 20, 'h')),
                                   test::cursor_assistant("planted reply")});
       },
       "planted reply", "huge "},
      {"CursorRootOfAMillionIds", "a Cursor root blob listing 1,000,000 ids (34 MB)",
       [](const fs::path& store) {
         // Ids of 32 bytes that differ in their first four; only the first
         // names a blob of the store.
         const auto id = [](std::uint32_t n) {
           std::string raw(32, '\x5a');
           for (int b = 0; b < 4; ++b) raw[static_cast<std::size_t>(b)] = static_cast<char>(n >> (8 * b));
           return raw;
         };
         std::string root;
         root.reserve(34'000'000);
         for (std::uint32_t n = 0; n < 1'000'000; ++n) root += test::cursor_root({id(n)});
         write_raw_cursor_store(store, {{"latestRootBlobId", "aa"}},
                                {{"aa", root}, {util::hex_encode(id(0)), test::cursor_user("planted").dump()}});
       },
       "the chat's root isn't readable", "planted"},
  };
  return cases;
}

class CursorHostileFileE2E : public HostileFilesE2E, public ::testing::WithParamInterface<std::size_t> {
 protected:
  fs::path config() const { return dir_.path() / "cursor"; }
  fs::path chat(const std::string& id, std::optional<std::vector<json>> messages) {
    return test::write_cursor_chat(config(), project().string(), id, {{"title", "Chat " + id}}, std::move(messages));
  }

  test::EnvGuard config_guard_{"CURSOR_CONFIG_DIR", config().string()};
  test::EnvGuard program_guard_{"TOVIX_CURSOR", std::string(TOVIX_TEST_AGENTS) + "/cursor-agent"};
};

TEST_P(CursorHostileFileE2E, LeavesTheDaemonAndTheOtherChatsAlone) {
  const CursorHostile& hostile = cursor_hostile_files()[GetParam()];
  SCOPED_TRACE(hostile.name);
  fs::create_directories(project());
  chat(kCursorFirst, std::vector<json>{test::cursor_user("hello"), test::cursor_assistant("reply of cursor-first")});
  start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(listed({"first", kCursorFirst}));
  const std::uint64_t before = peak_memory(daemon_->pid());
  ASSERT_GT(before, 0u);
  measure_answers(kCursorFirst);

  hostile.put(chat(kCursorPlanted, std::nullopt) / "store.db");
  ASSERT_FALSE(HasFailure());
  chat(kCursorLater, std::vector<json>{test::cursor_user("hello"), test::cursor_assistant("reply of cursor-later")});
  EXPECT_TRUE(listed({"first", kCursorFirst, kCursorPlanted, kCursorLater})) << daemon_->out();

  for (const char* id : {kCursorFirst, kCursorLater}) {
    const std::string messages = call("get_messages", {{"chatId", id}}).dump();
    EXPECT_NE(messages.find(std::string("reply of ") + id), std::string::npos) << messages;
  }
  const std::string planted = call_within_minute("get_messages", {{"chatId", kCursorPlanted}}).dump();
  EXPECT_NE(planted.find(hostile.holds), std::string::npos) << planted.substr(0, 2000);
  EXPECT_EQ(planted.find(hostile.lacks), std::string::npos) << planted.substr(0, 2000);
  EXPECT_TRUE(listed({"first", kCursorFirst, kCursorLater}));
  EXPECT_TRUE(daemon_->running()) << daemon_->out();

  const std::uint64_t after = peak_memory(daemon_->pid());
  EXPECT_LT(after, before + 100 * 1024 * 1024) << "peak memory grew from " << before << " to " << after;
}

INSTANTIATE_TEST_SUITE_P(Files, CursorHostileFileE2E, ::testing::Range<std::size_t>(0, cursor_hostile_files().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(cursor_hostile_files()[info.param].id);
                         });

// ---- Codex rollouts ----
// One hostile rollout beside a good Codex chat, both named in Codex's state
// database. Whatever the rollout, the daemon answers what the phone asks of
// it (within a generous limit: the work is bounded, not fast), keeps
// answering list_projects and the good chat meanwhile as fast as before (the
// fixture's bound), and stays within the row's bound of memory.

std::string codex_item_line(const std::string& type, const std::string& id, const json& content) {
  json item{{"type", type}, {"id", id}};
  if (type == "userMessage") {
    item["content"] = content;
  } else {
    item["text"] = content;
  }
  return json{{"timestamp", "2026-01-02T03:04:05.000Z"},
              {"type", "event_msg"},
              {"payload", {{"type", "item_completed"}, {"item", item}}}}
             .dump() +
         "\n";
}

class CodexHostileFileE2E : public HostileFilesE2E, public ::testing::WithParamInterface<std::size_t> {
 protected:
  fs::path codex() const { return user() / ".codex"; }
  fs::path sessions() const { return codex() / "sessions/2026/01/02"; }
  static fs::path rollout_name(const std::string& id) { return "rollout-2026-01-02T03-04-05-" + id + ".jsonl"; }

  // The state database with the good chat and the hostile one, whose rollout
  // the row has written.
  void make_codex_home(const fs::path& hostile) {
    fs::create_directories(sessions());
    test::write_file(sessions() / rollout_name("good-codex"),
                     codex_item_line("userMessage", "u1", json::array({{{"type", "text"}, {"text", "prompt"}}})) +
                         codex_item_line("agentMessage", "a1", "reply of good-codex"));
    auto row = [&](const std::string& id, const fs::path& rollout) {
      return "INSERT INTO threads (id, rollout_path, cwd, source, title, updated_at_ms) VALUES (" +
             test::sql_text(id) + "," + test::sql_text(rollout.string()) + "," + test::sql_text(project().string()) +
             ", 'cli', " + test::sql_text("Chat " + id) + ", 1767322800000);";
    };
    const auto error = test::run_sql(codex() / "state_5.sqlite",
                                     std::string(test::kCodexThreadsTable) + row("good-codex", sessions() / rollout_name("good-codex")) +
                                         row("hostile-codex", hostile));
    ASSERT_FALSE(error) << *error;
  }

  // A second phone of the same pairing whose requests wait up to 120 s.
  client::BlockingClient patient_phone() const {
    const json file = json::parse(test::read_file(dir_.path() / "tovix/test-client.json"));
    client::ClientOptions options;
    options.short_limit = 120s;
    auto made = client::BlockingClient::create(file["secret"].get<std::string>(), file["mac"].get<std::string>(),
                                               file["relay"].get<std::string>(), file["relayKey"].get<std::string>(),
                                               options);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }
};

// What the phone asks of the hostile chat, and what it must answer.
using CodexAsk = std::function<void(client::BlockingClient& phone, const std::string& chat_id)>;

json patient_call(client::BlockingClient& phone, const std::string& method, const json& args) {
  auto reply = phone->call(method, args.dump());
  EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().message();
  if (!reply) return nullptr;
  json answer = json::parse(*reply, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << method << ": " << reply->substr(0, 500);
  if (!answer.is_object()) return nullptr;
  EXPECT_NE(answer.value("code", ""), "slow") << method << " wasn't answered within 120 s";
  return answer;
}

// The rollout that the growing row wrote, for its ask to grow.
fs::path& growing_rollout() {
  static fs::path path;
  return path;
}

// The lines of a watch stream, for a test to wait on.
class WatchLines : public client::StreamListener {
 public:
  void on_line(std::string line) override {
    std::lock_guard guard(mutex_);
    text_ += line + "\n";
    changed_.notify_all();
  }
  void on_closed(std::optional<std::string>) override {
    std::lock_guard guard(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits up to `limit` for a line holding `text`; false when the stream
  // ended or the limit passed first.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ || text_.find(text) != std::string::npos; }) &&
           text_.find(text) != std::string::npos;
  }
  std::string text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

struct CodexHostile {
  const char* id;  // the test's name
  const char* name;
  std::uint64_t memory;  // the most the daemon's peak memory may grow
  // Writes the hostile rollout into `folder`; its path.
  std::function<fs::path(const fs::path& folder)> put;
  CodexAsk ask;
};

const std::vector<CodexHostile>& codex_hostile_files() {
  static const std::vector<CodexHostile> cases = {
      {"ZstdBomb", "a .jsonl.zst of 8 MB that inflates to 256 GiB", 100 * 1024 * 1024,
       [](const fs::path& folder) {
         // A line of 256 GiB, then a message that no read gets to.
         const fs::path path = folder / "rollout-2026-01-02T03-04-05-hostile-codex.jsonl.zst";
         test::write_file(path, test::zstd_run_frame(std::uint64_t{256} << 30, 'x') +
                                    test::zstd_compress("\n" + codex_item_line("agentMessage", "a-end", "past the bomb")));
         return path;
       },
       [](client::BlockingClient& phone, const std::string& chat) {
         // Answered with what the budget inflated, marked truncated.
         const json answer = patient_call(phone, "get_messages", {{"chatId", chat}});
         ASSERT_TRUE(answer.contains("messages")) << answer.dump().substr(0, 500);
         EXPECT_EQ(answer.value("truncated", false), true) << answer.dump().substr(0, 500);
         EXPECT_EQ(answer.dump().find("past the bomb"), std::string::npos) << "the whole 256 GiB was inflated";
       }},
      {"OneLineOf1GiBReadEightTimesAtOnce", "a 1 GiB rollout of one line, read by 8 get_messages at once",
       256 * 1024 * 1024,
       [](const fs::path& folder) {
         const fs::path path = folder / "rollout-2026-01-02T03-04-05-hostile-codex.jsonl";
         test::write_file(path, "");
         fs::resize_file(path, std::uintmax_t{1} << 30);  // sparse: all zero bytes, no line feed
         return path;
       },
       [](client::BlockingClient& phone, const std::string& chat) {
         std::vector<std::thread> readers;
         for (int i = 0; i < 8; ++i) {
           readers.emplace_back([&] {
             const json answer = patient_call(phone, "get_messages", {{"chatId", chat}});
             EXPECT_TRUE(answer.contains("messages")) << answer.dump().substr(0, 500);
           });
         }
         for (auto& reader : readers) reader.join();
       }},
      {"LocalImagesThatAreNoImages", "local_image blocks named .png that link to a private file and to /proc/self/environ",
       100 * 1024 * 1024,
       [](const fs::path& folder) {
         test::write_file(folder / "secret.txt", "API_KEY=hunter2\n");
         fs::permissions(folder / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(folder / "secret.txt", folder / "secret.png");
         fs::create_symlink("/proc/self/environ", folder / "environ.png");
         test::write_file(folder / "real.png", std::string("\x89PNG\r\n\x1a\n", 8) + "the rest of a picture");
         json content = json::array({{{"type", "text"}, {"text", "look"}}});
         for (const char* name : {"secret.png", "environ.png", "real.png"}) {
           content.push_back({{"type", "localImage"}, {"path", (folder / name).string()}});
         }
         const fs::path path = folder / "rollout-2026-01-02T03-04-05-hostile-codex.jsonl";
         test::write_file(path, codex_item_line("userMessage", "u-images", content));
         return path;
       },
       [](client::BlockingClient& phone, const std::string& chat) {
         const json answer = patient_call(phone, "get_images", {{"chatId", chat}, {"messageId", "u-images"}});
         ASSERT_TRUE(answer.contains("images")) << answer.dump();
         ASSERT_EQ(answer["images"].size(), 1u) << "only the real picture";
         EXPECT_EQ(answer["images"][0]["data"],
                   util::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + "the rest of a picture"));
       }},
      {"LastLineGrowing40MiBPerLoad",
       "a rollout whose last line grows by 40 MiB without a line feed before each of 6 loads of a watched chat",
       256 * 1024 * 1024,
       [](const fs::path& folder) {
         // Two messages, then an agent message whose text never ends.
         std::string unfinished = codex_item_line("agentMessage", "a-long", "@");
         unfinished.resize(unfinished.find('@'));
         const fs::path path = folder / "rollout-2026-01-02T03-04-05-hostile-codex.jsonl";
         const json prompt = json::array({{{"type", "text"}, {"text", "go"}}});
         test::write_file(path, codex_item_line("userMessage", "u-grow", prompt) +
                                    codex_item_line("agentMessage", "a-grow", "before the long line") + unfinished);
         growing_rollout() = path;
         return path;
       },
       [](client::BlockingClient& phone, const std::string& chat) {
         auto watching = std::make_shared<WatchLines>();
         auto stream = phone->stream("watch_session", json{{"chatId", chat}}.dump(), watching);
         EXPECT_TRUE(watching->wait_for("before the long line", 120s)) << watching->text().substr(0, 500);
         const std::string mebibyte(1 << 20, 'y');
         for (int load = 0; load < 6; ++load) {
           {
             std::ofstream out(growing_rollout(), std::ios::binary | std::ios::app);
             for (int i = 0; i < 40; ++i) out << mebibyte;
           }
           const std::string answer = patient_call(phone, "get_messages", {{"chatId", chat}}).dump();
           EXPECT_NE(answer.find("before the long line"), std::string::npos) << answer.substr(0, 500);
         }
         stream->cancel();
       }},
  };
  return cases;
}

TEST_P(CodexHostileFileE2E, LeavesTheDaemonAndTheOtherChatsAlone) {
  const CodexHostile& hostile = codex_hostile_files()[GetParam()];
  SCOPED_TRACE(hostile.name);
  fs::create_directories(sessions());
  const fs::path rollout = hostile.put(sessions());
  make_codex_home(rollout);
  ASSERT_FALSE(HasFailure());
  start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(listed({"good-codex", "hostile-codex"})) << daemon_->out();
  const std::uint64_t before = peak_memory(daemon_->pid());
  ASSERT_GT(before, 0u);
  auto patient = patient_phone();
  ASSERT_FALSE(HasFailure());
  measure_answers("good-codex");

  std::atomic<bool> answered{false};
  std::thread asking([&] {
    hostile.ask(patient, "hostile-codex");
    answered = true;
  });
  // For as long as the hostile chat is read, the chat list and the good chat
  // answer as fast as before.
  do {
    EXPECT_TRUE(listed({"good-codex", "hostile-codex"}));
    const std::string good = call("get_messages", {{"chatId", "good-codex"}}).dump();
    EXPECT_NE(good.find("reply of good-codex"), std::string::npos) << good;
  } while (!answered && !HasFailure());
  asking.join();
  EXPECT_TRUE(daemon_->running()) << daemon_->out();

  const std::uint64_t after = peak_memory(daemon_->pid());
  RecordProperty("peak_growth_mib", std::to_string((after - before) >> 20));
  EXPECT_LT(after, before + hostile.memory) << "peak memory grew from " << before << " to " << after;
}

INSTANTIATE_TEST_SUITE_P(Files, CodexHostileFileE2E, ::testing::Range<std::size_t>(0, codex_hostile_files().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(codex_hostile_files()[info.param].id);
                         });

}  // namespace

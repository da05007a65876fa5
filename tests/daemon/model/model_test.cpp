/*
 * Tests the JSON and digest forms of model records. to_json builds a json::Value whose keys come
 * out in byte order. digest_into feeds a hasher a separate text with the keys in declaration
 * order. The tests cannot see that text, so digest_hex hashes it and compares the result with the
 * SHA-256 of the expected text. Fields outside the digest, such as a chat's store path and project
 * group, must leave it unchanged.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include "messages.h"

#include "json/value.h"
#include "util/encoding.h"

namespace tovix::model {
namespace {

// The digest form is only ever hashed: compare its hash with the hash of the
// text it must be.
template <class Record>
std::string digest_hex(const Record& record) {
  util::Sha256Hasher hash;
  record.digest_into(hash);
  return util::hex_encode(hash.finish());
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  // The iterator yields keys in the order the object keeps them, which the tests assert is byte
  // order.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Message, BareMessageHasThreeKeys) {
  const Message m = text_message("m1", "user", "hi");
  // Absent optional fields are left out of both forms, leaving only id, kind and text.
  EXPECT_EQ(json::write(m.to_json()), R"({"id":"m1","kind":"user","text":"hi"})");
  EXPECT_EQ(digest_hex(m), util::sha256_hex(R"({"id":"m1","kind":"user","text":"hi"})"));
}

TEST(Message, FullMessageInBothForms) {
  Message m;
  m.id = "u:2";
  m.kind = "tool";
  m.text = "Bash: ls";
  m.tool = Tool{"Bash", "bash", "completed", "{\"command\":\"ls\"}", "a\nb"};
  m.at = "2025-01-01T00:00:00Z";
  m.images = 2;
  m.actions = std::vector<Action>{};
  m.delivery_id = "d1";
  m.from = "other";
  m.queued = true;
  // The JSON form sorts keys, including those inside the tool object.
  EXPECT_EQ(json::write(m.to_json()),
            R"({"actions":[],"at":"2025-01-01T00:00:00Z","deliveryId":"d1","from":"other","id":"u:2",)"
            R"("images":2,"kind":"tool","queued":true,"text":"Bash: ls","tool":{"input":"{\"command\":\"ls\"}",)"
            R"("kind":"bash","name":"Bash","output":"a\nb","status":"completed"}})");
  // The digest keeps declaration order instead: id, kind, text, tool, at, images, actions,
  // deliveryId, from, queued.
  EXPECT_EQ(digest_hex(m),
            util::sha256_hex(
                R"({"id":"u:2","kind":"tool","text":"Bash: ls","tool":{"name":"Bash","kind":"bash",)"
                R"("status":"completed","input":"{\"command\":\"ls\"}","output":"a\nb"},)"
                R"("at":"2025-01-01T00:00:00Z","images":2,"actions":[],"deliveryId":"d1","from":"other","queued":true})"));
  m.actions = std::vector<Action>{{"Yes", "do it"}, {"No", "stop"}};
  // Actions serialise as label and message objects, in list order.
  EXPECT_EQ(json::write(m.to_json()["actions"]),
            R"([{"label":"Yes","message":"do it"},{"label":"No","message":"stop"}])");
}

TEST(Message, DigestEscapesOnlyWhatThePartSays) {
  const Message m = text_message("e", "user", "q\"b\\ \b\f\n\r\t \x01\x1f\x7f / \u00e9\u4f60");
  EXPECT_EQ(digest_hex(m),
            util::sha256_hex("{\"id\":\"e\",\"kind\":\"user\",\"text\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t "
                             "\\u0001\\u001f\x7f / \u00e9\u4f60\"}"));
}

TEST(ChatSummary, SixteenKeysInByteOrderAndDeclarationOrder) {
  ChatSummary c;
  c.id = "c1";
  c.agent = "claude";
  c.project_path = "/p";
  c.title = "T";
  const json::Value j = c.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"agent", "archivedOnMac", "createdAt", "effort", "id",
                                                   "inUseOnMac", "isArchived", "lastActivityAt", "model",
                                                   "projectPath", "readOnly", "sendToHolder", "source",
                                                   "state", "title", "waitingOnMac"}));
  int nulls = 0;
  for (const auto& v : j) nulls += v.is_null();
  // Five fields default to null: model, effort, createdAt, lastActivityAt and readOnly.
  EXPECT_EQ(nulls, 5);
  EXPECT_EQ(digest_hex(c),
            util::sha256_hex(R"({"id":"c1","agent":"claude","projectPath":"/p","title":"T","model":null,)"
                             R"("effort":null,"createdAt":null,"lastActivityAt":null,"isArchived":false,)"
                             R"("archivedOnMac":false,"state":"idle","inUseOnMac":false,"readOnly":null,)"
                             R"("sendToHolder":false,"waitingOnMac":false,"source":"desktop"})"));

  ChatSummary other = c;
  other.store_path = "/x.jsonl";
  other.project_group = GroupNamed{"k", "n"};
  // store_path and project_group are not part of the digest, so changing them leaves it equal;
  // created_at is part of it.
  EXPECT_EQ(digest_hex(other), digest_hex(c));
  other.created_at = -5;
  EXPECT_NE(digest_hex(other), digest_hex(c));
}

TEST(Project, DigestCarriesTranslatableNameAndChats) {
  static constexpr i18n::TextEntry kRow{"{b} and {a}", "b", "c", "d"};
  Project p;
  p.path = "/w";
  // Arguments appear sorted by name under $args, and the repeated key "b" keeps its first value.
  p.name = i18n::Text(kRow, {{"b", i18n::Text::from("B")}, {"a", i18n::Text::from("A")},
                             {"b", i18n::Text::from("ignored")}});
  p.git_remote = "git@x:y";
  p.chat_count = 1;
  ChatSummary c;
  c.id = "c";
  c.last_activity_at = 7;
  p.chats = {c};
  // Nested chats use the full chat digest form; runningCount defaults to 0.
  EXPECT_EQ(digest_hex(p),
            util::sha256_hex(
                R"({"path":"/w","name":{"$args":{"a":"A","b":"B"},"$tr":["{b} and {a}","b","c","d"]},)"
                R"("gitRemote":"git@x:y","lastActivityAt":null,"chatCount":1,"runningCount":0,"isArchived":false,)"
                R"("chats":[{"id":"c","agent":"","projectPath":"","title":"","model":null,"effort":null,)"
                R"("createdAt":null,"lastActivityAt":7,"isArchived":false,"archivedOnMac":false,"state":"idle",)"
                R"("inUseOnMac":false,"readOnly":null,"sendToHolder":false,"waitingOnMac":false,"source":"desktop"}]})"));
  const json::Value j = p.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"chatCount", "chats", "gitRemote", "isArchived",
                                                   "lastActivityAt", "name", "path", "runningCount"}));
}

TEST(Task, JsonForm) {
  Task t{"t1", "command", "build", std::nullopt, std::nullopt, 99};
  // An absent started_at is written as null, an absent command is left out, and the last field
  // does not appear at all.
  EXPECT_EQ(json::write(t.to_json()), R"({"description":"build","id":"t1","kind":"command","startedAt":null})");
  BackgroundTasks b{true, {t}};
  b.tasks[0].command = "make";
  b.tasks[0].started_at = 5;
  EXPECT_EQ(json::write(b.to_json()),
            R"({"estimated":true,"tasks":[{"command":"make","description":"build","id":"t1","kind":"command","startedAt":5}]})");
}

}  // namespace
}  // namespace tovix::model

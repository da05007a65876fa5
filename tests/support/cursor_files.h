#pragma once
// What the Cursor CLI keeps in its configuration folder, for tests and
// benchmarks that write one of their own: chat folders with "meta.json" and
// "store.db" (the meta and blobs tables, content-addressed BLOB data, the
// protocol-buffers root that lists the message blobs), and message blobs of
// each role. Header-only; needs SQLite (linked by the daemon library).
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/md5.h"
#include "util/encoding.h"

namespace tovix::test {

inline constexpr const char* kCursorStoreTables =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);";

// A protocol-buffers varint.
inline std::string proto_varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}
// Field 1, wire type 2, for each raw id: the root blob of a chat.
inline std::string cursor_root(const std::vector<std::string>& raw_ids) {
  std::string out;
  for (const auto& id : raw_ids) out += proto_varint(0x0a) + proto_varint(id.size()) + id;
  return out;
}

// A user query as Cursor stores it, with a time stamp tag when given.
inline nlohmann::json cursor_user(const std::string& query, const std::optional<std::string>& stamp = std::nullopt) {
  std::string text = "<user_query>\n" + query + "\n</user_query>";
  nlohmann::json content = nlohmann::json::array();
  if (stamp) content.push_back({{"type", "text"}, {"text", "<timestamp>" + *stamp + "</timestamp>"}});
  content.push_back({{"type", "text"}, {"text", text}});
  return {{"role", "user"}, {"content", content}};
}
inline nlohmann::json cursor_assistant(const std::string& text) {
  return {{"role", "assistant"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
}
inline nlohmann::json cursor_tool_call(const std::string& id, const std::string& name, nlohmann::json args) {
  return {{"role", "assistant"},
          {"content", nlohmann::json::array(
                          {{{"type", "tool-call"}, {"toolCallId", id}, {"toolName", name}, {"args", args}}})}};
}
inline nlohmann::json cursor_tool_result(const std::string& id, nlohmann::json result,
                                         std::optional<bool> is_error = std::nullopt) {
  nlohmann::json message{{"role", "tool"},
                         {"content", nlohmann::json::array(
                                         {{{"type", "tool-result"}, {"toolCallId", id}, {"result", result}}})}};
  if (is_error) message["providerOptions"] = {{"cursor", {{"highLevelToolCallResult", {{"isError", *is_error}}}}}};
  return message;
}

// A SQL BLOB literal.
inline std::string sql_blob(std::string_view bytes) { return "X'" + util::hex_encode(bytes) + "'"; }

// Writes a chat store: the messages as content-addressed blobs (the blob id is
// the SHA-256 of the bytes), the root listing them in order, and the meta row
// (`meta` with "latestRootBlobId" added) as hexadecimal text. Returns the
// message blob ids in order; throws on a SQLite error.
inline std::vector<std::string> write_cursor_store(const std::filesystem::path& db, nlohmann::json meta,
                                                   const std::vector<nlohmann::json>& messages) {
  std::filesystem::create_directories(db.parent_path());
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("can't open " + db.string());
  }
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "error";
      sqlite3_free(error);
      sqlite3_close(raw);
      throw std::runtime_error(message);
    }
  };
  exec(std::string(kCursorStoreTables) + "BEGIN;");
  std::vector<std::string> raw_ids, ids;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO blobs (id, data) VALUES (?1, ?2)", -1, &insert, nullptr);
  auto put = [&](const std::string& bytes) {
    const auto digest = util::sha256(bytes);
    const std::string raw_id(reinterpret_cast<const char*>(digest.data()), digest.size());
    const std::string id = util::hex_encode(raw_id);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    return std::pair{raw_id, id};
  };
  for (const auto& message : messages) {
    auto [raw_id, id] = put(message.dump());
    raw_ids.push_back(raw_id);
    ids.push_back(id);
  }
  meta["latestRootBlobId"] = put(cursor_root(raw_ids)).second;
  sqlite3_finalize(insert);
  exec("INSERT INTO meta VALUES ('0', '" + util::hex_encode(meta.dump()) + "'); COMMIT;");
  sqlite3_close(raw);
  return ids;
}

// The meta object of a chat store (the JSON in its meta row '0'); null when
// the store or its row can't be read.
inline nlohmann::json read_cursor_store_meta(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  nlohmann::json meta;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT value FROM meta WHERE key = '0'", -1, &select, nullptr) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
      if (auto bytes = util::hex_decode_any_case(text != nullptr ? text : "")) {
        meta = nlohmann::json::parse(*bytes, nullptr, false);
      }
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(raw);
  return meta;
}

// A chat folder under {config}/chats: meta.json (with "cwd", "hasConversation"
// true and the extra keys) and, with `messages`, its store. Returns the
// folder.
inline std::filesystem::path write_cursor_chat(const std::filesystem::path& config, const std::string& cwd,
                                               const std::string& id, nlohmann::json meta_json,
                                               std::optional<std::vector<nlohmann::json>> messages,
                                               nlohmann::json store_meta = nlohmann::json::object()) {
  const auto folder = config / "chats" / agents::md5_hex(cwd) / id;
  std::filesystem::create_directories(folder);
  meta_json["cwd"] = cwd;
  if (!meta_json.contains("hasConversation")) meta_json["hasConversation"] = true;
  std::ofstream(folder / "meta.json", std::ios::binary) << meta_json.dump();
  if (messages) write_cursor_store(folder / "store.db", std::move(store_meta), *messages);
  return folder;
}

}  // namespace tovix::test

/*
 * Turns the chat model types into JSON values and streams a compact JSON digest form of them into
 * a SHA-256 hasher. The to_json methods build json::Value trees. The digest_into methods and
 * digest_messages_into write text straight into the hash through DigestWriter, with no Value
 * built, and page tags rest on this form. Each digest function writes its fields in a fixed order.
 * Nested records save and restore the writer's first-field flag so that commas land correctly.
 * DigestWriter holds up to 256 bytes and hands the remainder to the hash only in its destructor,
 * so a hash must not be finished while a writer on it is alive.
 */
#include "model/model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "json/value.h"
#include "util/encoding.h"

namespace tovix::model {
namespace {

// An absent value becomes JSON null, so its key is still present in the object.
template <typename T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Writes the compact digest form into the hash. Small pieces are gathered in a
// local buffer so that the hash is not called once per character; the bytes and
// their order are exactly those of the text.
class DigestWriter {
 public:
  // Keeps a reference only, so the hasher must outlive the writer.
  explicit DigestWriter(util::Sha256Hasher& hash) : hash_(hash) {}
  // Bytes still buffered reach the hash here, so the digest is complete only once the writer is
  // destroyed.
  ~DigestWriter() { flush(); }
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  void raw(std::string_view bytes) {
    // Example: with 100 bytes buffered, a 200-byte piece forces a flush and is then copied into
    // the empty buffer, while a 300-byte piece goes straight to the hash.
    if (bytes.size() > buffer_.size() - used_) {
      flush();
      if (bytes.size() >= buffer_.size()) {
        hash_.update(bytes);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void byte(char c) {
    // Flushes first when the buffer is full, so a single byte always fits.
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }

  // A JSON string: quotation mark and reverse solidus escaped, the five short
  // control escapes, other controls as \u00xx; every other byte as it is.
  void string(std::string_view text) {
    byte('"');
    // run marks where the bytes not yet written begin, so a stretch without escapes is passed in
    // one raw call.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x20 up, except the quote and the backslash, are copied unchanged, UTF-8 lead
      // and continuation bytes and 0x7f included.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Writes the plain stretch before the byte that needs an escape, then moves run past that
      // byte.
      raw(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          raw(std::string_view(esc, 6));
        }
      }
    }
    // Writes the plain stretch after the last escape, or the whole text when none was needed.
    raw(text.substr(run));
    byte('"');
  }

  template <typename Int>
  void number(Int value) {
    // 24 characters hold any 64-bit integer in decimal, sign included, so to_chars cannot run out
    // of room.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    raw(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void null() { raw("null"); }

  void text(const i18n::Text& value) {
    // A literal Text is written as a plain JSON string; any other Text becomes the
    // args-and-templates object below.
    if (value.is_literal()) {
      string(value.literal());
      return;
    }
    // {"$args":{name: value, ...},"$tr":[four templates]}, names in byte order;
    // a repeated name counts once, with its first value.
    std::vector<const i18n::TextArg*> args;
    for (const auto& arg : value.args()) {
      // A quadratic scan over the names already kept, so a later argument with a repeated name is
      // dropped.
      const bool seen = std::any_of(args.begin(), args.end(), [&](const i18n::TextArg* a) {
        return a->name.view() == arg.name.view();
      });
      if (!seen) args.push_back(&arg);
    }
    std::stable_sort(args.begin(), args.end(), [](const i18n::TextArg* a, const i18n::TextArg* b) {
      // Compares the names as string_views, which is byte order; after the de-duplication above no
      // two names are equal.
      return a->name.view() < b->name.view();
    });
    raw("{\"$args\":{");
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) byte(',');
      string(args[i]->name.view());
      byte(':');
      // An argument's value is itself a Text, so this recurses for nested texts.
      text(args[i]->value);
    }
    raw("},\"$tr\":[");
    const auto& templates = value.entry()->templates();
    for (std::size_t i = 0; i < templates.size(); ++i) {
      if (i > 0) byte(',');
      string(templates[i]);
    }
    raw("]}");
  }

  // Object framing: key() writes the separator, the key and the colon.
  void open() {
    byte('{');
    // Resets the flag so that the first key() of this object writes no comma.
    first_ = true;
  }
  void key(std::string_view name) {
    if (!first_) byte(',');
    first_ = false;
    string(name);
    byte(':');
  }
  void close() {
    byte('}');
    // Marks the closed object as written output; callers then restore the outer flag with
    // set_first.
    first_ = false;
  }

  // Nested records reset the field separator state; callers save and restore it.
  bool first() const { return first_; }
  void set_first(bool value) { first_ = value; }

 private:
  void flush() {
    if (used_ > 0) hash_.update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  util::Sha256Hasher& hash_;
  std::array<char, 256> buffer_{};
  std::size_t used_ = 0;
  bool first_ = true;  // no field written yet in the innermost open object
};

// With null_when_absent a missing value is written as null, as or_null does in to_json; without it
// the key is left out, as in the conditional to_json fields.
void write_optional_string(DigestWriter& w, std::string_view key, const std::optional<std::string>& v,
                           bool null_when_absent) {
  if (v) {
    w.key(key);
    w.string(*v);
  } else if (null_when_absent) {
    w.key(key);
    w.null();
  }
}

// The key is always written, with null for a missing time.
void write_optional_time(DigestWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}

void digest_summary(DigestWriter& w, const ChatSummary& c) {
  // open() overwrites the flag, so it is saved here and restored after close(). Example: in
  // digest_message, key("tool") leaves the flag false, digest_tool opens and closes its object,
  // and the restored false makes "at" get its comma.
  const bool outer = w.first();
  w.open();
  // The keys are written in a fixed order; changing it changes every digest and so every page tag.
  w.key("id");
  w.string(c.id);
  w.key("agent");
  w.string(c.agent);
  w.key("projectPath");
  w.string(c.project_path);
  w.key("title");
  w.string(c.title);
  write_optional_string(w, "model", c.model, true);
  write_optional_string(w, "effort", c.effort, true);
  write_optional_time(w, "createdAt", c.created_at);
  write_optional_time(w, "lastActivityAt", c.last_activity_at);
  w.key("isArchived");
  w.boolean(c.is_archived);
  w.key("archivedOnMac");
  w.boolean(c.archived_on_mac);
  w.key("state");
  w.string(c.state);
  w.key("inUseOnMac");
  w.boolean(c.in_use_on_mac);
  // readOnly is an optional string, written as null when absent.
  write_optional_string(w, "readOnly", c.read_only, true);
  w.key("sendToHolder");
  w.boolean(c.send_to_holder);
  w.key("waitingOnMac");
  w.boolean(c.waiting_on_mac);
  w.key("source");
  w.string(c.source);
  w.close();
  w.set_first(outer);
}

void digest_action(DigestWriter& w, const Action& a) {
  const bool outer = w.first();
  w.open();
  w.key("label");
  w.string(a.label);
  w.key("message");
  w.string(a.message);
  w.close();
  w.set_first(outer);
}

void digest_tool(DigestWriter& w, const Tool& t) {
  const bool outer = w.first();
  w.open();
  w.key("name");
  w.string(t.name);
  w.key("kind");
  w.string(t.kind);
  w.key("status");
  w.string(t.status);
  w.key("input");
  w.string(t.input);
  write_optional_string(w, "output", t.output, false);
  w.close();
  w.set_first(outer);
}

void digest_message(DigestWriter& w, const Message& m) {
  const bool outer = w.first();
  w.open();
  w.key("id");
  w.string(m.id);
  w.key("kind");
  w.string(m.kind);
  w.key("text");
  w.string(m.text);
  // Optional message fields are left out entirely when absent, as in Message::to_json.
  if (m.tool) {
    w.key("tool");
    digest_tool(w, *m.tool);
  }
  write_optional_string(w, "at", m.at, false);
  if (m.images) {
    w.key("images");
    w.number(*m.images);
  }
  if (m.actions) {
    w.key("actions");
    w.byte('[');
    for (std::size_t i = 0; i < m.actions->size(); ++i) {
      if (i > 0) w.byte(',');
      digest_action(w, (*m.actions)[i]);
    }
    w.byte(']');
  }
  write_optional_string(w, "deliveryId", m.delivery_id, false);
  write_optional_string(w, "from", m.from, false);
  // queued is written only when true, so false gives the same bytes as a message without the
  // field.
  if (m.queued) {
    w.key("queued");
    w.boolean(true);
  }
  w.close();
  w.set_first(outer);
}

void digest_project(DigestWriter& w, const Project& p) {
  const bool outer = w.first();
  w.open();
  w.key("path");
  w.string(p.path);
  w.key("name");
  // The name goes through text(): a literal becomes a string, any other Text its
  // args-and-templates object.
  w.text(p.name);
  write_optional_string(w, "kind", p.kind, false);
  write_optional_string(w, "gitRemote", p.git_remote, false);
  write_optional_time(w, "lastActivityAt", p.last_activity_at);
  w.key("chatCount");
  w.number(p.chat_count);
  w.key("runningCount");
  w.number(p.running_count);
  w.key("isArchived");
  w.boolean(p.is_archived);
  w.key("chats");
  w.byte('[');
  // Arrays get their commas here, because key() handles only object fields.
  for (std::size_t i = 0; i < p.chats.size(); ++i) {
    if (i > 0) w.byte(',');
    digest_summary(w, p.chats[i]);
  }
  w.byte(']');
  w.close();
  w.set_first(outer);
}

}  // namespace

json::Value ChatSummary::to_json() const {
  // Every field is always present; absent optionals appear as null.
  return json::Value{
      {"id", id},
      {"agent", agent},
      {"projectPath", project_path},
      {"title", title},
      {"model", or_null(model)},
      {"effort", or_null(effort)},
      {"createdAt", or_null(created_at)},
      {"lastActivityAt", or_null(last_activity_at)},
      {"isArchived", is_archived},
      {"archivedOnMac", archived_on_mac},
      {"state", state},
      {"inUseOnMac", in_use_on_mac},
      {"readOnly", or_null(read_only)},
      {"sendToHolder", send_to_holder},
      {"waitingOnMac", waiting_on_mac},
      {"source", source},
  };
}

void ChatSummary::digest_into(util::Sha256Hasher& hash) const {
  // The writer is destroyed on return, which flushes its buffer before the caller can finish the
  // hash.
  DigestWriter w(hash);
  digest_summary(w, *this);
}

std::string_view group_key(const ChatSummary& chat) {
  // The chats group maps to kChatsGroupKey and a named group to its own key; any other group falls
  // back to the project path.
  if (std::holds_alternative<GroupChats>(chat.project_group)) return kChatsGroupKey;
  if (const auto* named = std::get_if<GroupNamed>(&chat.project_group)) return named->key;
  return chat.project_path;
}

json::Value Action::to_json() const { return json::Value{{"label", label}, {"message", message}}; }

void Action::digest_into(util::Sha256Hasher& hash) const {
  DigestWriter w(hash);
  digest_action(w, *this);
}

json::Value Tool::to_json() const {
  json::Value out{{"name", name}, {"kind", kind}, {"status", status}, {"input", input}};
  // output is left out when absent, not written as null.
  if (output) out["output"] = *output;
  return out;
}

void Tool::digest_into(util::Sha256Hasher& hash) const {
  DigestWriter w(hash);
  digest_tool(w, *this);
}

json::Value Message::to_json() const {
  json::Value out{{"id", id}, {"kind", kind}, {"text", text}};
  if (tool) out["tool"] = tool->to_json();
  if (at) out["at"] = *at;
  if (images) out["images"] = *images;
  if (actions) {
    json::Value list = json::Value::array();
    for (const auto& action : *actions) list.push_back(action.to_json());
    out["actions"] = std::move(list);
  }
  if (delivery_id) out["deliveryId"] = *delivery_id;
  if (from) out["from"] = *from;
  if (queued) out["queued"] = true;
  return out;
}

void Message::digest_into(util::Sha256Hasher& hash) const {
  DigestWriter w(hash);
  digest_message(w, *this);
}

json::Value Task::to_json() const {
  // startedAt is null when absent, while command is left out.
  json::Value out{{"id", id}, {"kind", kind}, {"description", description},
                  {"startedAt", or_null(started_at)}};
  if (command) out["command"] = *command;
  return out;
}

json::Value BackgroundTasks::to_json() const {
  json::Value list = json::Value::array();
  for (const auto& task : tasks) list.push_back(task.to_json());
  // The estimated flag sits beside the array of task objects.
  return json::Value{{"estimated", estimated}, {"tasks", std::move(list)}};
}

json::Value Project::to_json() const {
  json::Value out{
      {"path", path},
      {"name", name.to_json()},
      {"lastActivityAt", or_null(last_activity_at)},
      {"chatCount", chat_count},
      {"runningCount", running_count},
      {"isArchived", is_archived},
  };
  if (kind) out["kind"] = *kind;
  if (git_remote) out["gitRemote"] = *git_remote;
  json::Value list = json::Value::array();
  for (const auto& chat : chats) list.push_back(chat.to_json());
  out["chats"] = std::move(list);
  return out;
}

void Project::digest_into(util::Sha256Hasher& hash) const {
  DigestWriter w(hash);
  digest_project(w, *this);
}

// Returns a copy made through the vector's copy constructor.
std::vector<Message> clone_messages(const std::vector<Message>& messages) { return messages; }

// Writes the messages as one compact JSON array, commas between elements; page_tag hashes exactly
// this text.
void digest_messages_into(const Message* first, std::size_t count, util::Sha256Hasher& hash) {
  DigestWriter w(hash);
  w.byte('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) w.byte(',');
    digest_message(w, first[i]);
  }
  w.byte(']');
}

}  // namespace tovix::model

#pragma once
// The one interface through which the rest of the daemon reaches an agent kind
// (Claude Code, Codex, the Cursor CLI, the Antigravity CLI, custom agents), and
// the registry that finds agents.
//
// Handles: the built-in agents are process-wide objects; custom agents are kept
// alive by their registry even after they are edited or removed. A handle is
// copied freely and stays valid for the rest of the process.
//
// Threads: every operation may be called from any task or thread, also for the
// same agent at once; implementations guard their own caches. Operations that
// read files or run short-lived programs (status, list_chats, holder_state,
// read_chat, older_messages, find_message, running_turn_fork_point,
// project_folder, ...) block and belong on the blocking pool or in request
// handlers that accept a short block. The asynchronous ones never block a
// runtime thread; they resume on the caller's executor.
//
// Operations that don't apply to a kind answer the defaults below. Callers that
// hold a chat use Claude Code when the chat's agent id is unknown; callers that
// hold a phone argument refuse it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/model.h"
#include "model/usage_limit.h"
#include "i18n/text.h"
#include "agents/status.h"
#include "json/value.h"
#include "lib/args.h"
#include "lib/phone_error.h"

namespace tovix::runtime {
template <class T>
class Sender;
}  // namespace tovix::runtime

namespace tovix::agents {

class TurnDriver;
class ProcessSnapshot;

// A set of chat ids.
using ChatIdSet = std::unordered_set<std::string>;

// Who holds a chat open on the Mac.
namespace holder {
inline constexpr std::uint8_t kApp = 0;       // the agent's own app
inline constexpr std::uint8_t kTerminal = 1;  // a terminal
inline constexpr std::uint8_t kNobody = 2;    // nobody, or it can't be told
}  // namespace holder

// The chats of an agent that are open on the Mac, each with its holder byte.
using OpenChats = std::unordered_map<std::string, std::uint8_t>;

// A chat's messages as its agent's store holds them.
struct ChatHistory {
  std::vector<model::Message> messages;  // oldest first
  std::vector<model::Task> tasks;        // background tasks seen in the history
  bool turn_over = false;              // the history shows that the last turn ended
  bool truncated = false;              // only the newest part of a longer history was read
};

// Where a fork made while a turn runs is cut: before the transcript entry of
// the prompt that opened the running turn.
struct ForkPoint {
  std::string uuid;
  std::optional<std::string> parent_uuid;  // the entry before it
  bool operator==(const ForkPoint&) const = default;
};
// Why there is no fork point.
enum class ForkPointError {
  not_running,      // the turn is over: nothing to cut
  first_turn,       // the chat is still on its first turn
  start_not_found,  // where the running turn starts can't be told
};

// What Agent::start_turn starts.
struct StartNew {
  // The chat's first message carries images: an agent that takes none refuses
  // before it starts anything.
  bool with_images = false;
};
struct StartResume {
  model::ChatSummary chat;
};
struct StartFork {
  model::ChatSummary source;
  std::optional<ForkPoint> point;  // given only while the source's turn still runs
};
using StartMode = std::variant<StartNew, StartResume, StartFork>;

// Progress of a message passed into a chat that an app holds open.
struct RelayNote {
  enum class Kind { accepted, held } kind = Kind::accepted;
  std::string message_id;  // the message's id in the receiving chat; may be empty for held
  bool operator==(const RelayNote&) const = default;
};
using RelayNoteSender = runtime::Sender<RelayNote>;

// The git worktree a chat runs in.
struct Worktree {
  std::string branch;
  bool linked = false;  // the chat runs in a linked worktree
  bool operator==(const Worktree&) const = default;
};

inline constexpr i18n::TextEntry T_HOLDER_WONT_TAKE{
    "This chat can't take messages from your phone while it's open on your Mac.",
    "这个对话在你的 Mac 上打开时，无法接收来自手机的消息。",
    "このチャットは Mac で開いている間、スマートフォンからのメッセージを受け取れません。",
    "이 채팅은 Mac에서 열려 있는 동안 휴대폰의 메시지를 받을 수 없습니다."};
// {agent}: the agent's short name.
inline constexpr i18n::TextEntry T_CANT_OPEN_ON_MAC{
    "{agent} chats can't be opened on the Mac from here yet.",
    "暂时还不能从这里在 Mac 上打开 {agent} 对话。",
    "{agent} のチャットは、まだここから Mac で開けません。",
    "{agent} 채팅은 아직 여기에서 Mac으로 열 수 없습니다."};
// find_message of a message that a chat's history no longer holds.
inline constexpr i18n::TextEntry T_MESSAGE_GONE{
    "This message isn't in the chat anymore.", "这条消息已不在对话中。",
    "このメッセージはもうチャットにありません。", "이 메시지는 더 이상 채팅에 없습니다."};
inline constexpr i18n::TextEntry T_CANT_RENAME{
    "{agent} chats can't be renamed from here.",
    "无法从这里重命名 {agent} 对话。",
    "{agent} のチャットはここから名前を変更できません。",
    "{agent} 채팅은 여기에서 이름을 바꿀 수 없습니다."};

// The warning of a mode that runs without asking (Claude Code's
// "bypassPermissions", Antigravity's "full").
inline constexpr i18n::TextEntry T_RUNS_WITHOUT_ASKING{
    "Runs commands and edits files without asking.",
    "不询问，直接运行命令和改文件。",
    "確認せずにコマンドを実行し、ファイルを編集します。",
    "묻지 않고 명령을 실행하고 파일을 편집합니다."};

class Agent {
 public:
  template <class T>
  using Async = boost::asio::awaitable<T>;
  using Path = std::filesystem::path;

  virtual ~Agent() = default;

  // 0. "claude", "codex", "cursor", "antigravity", or a custom agent's id: the
  // "agent" of its chats and the key of agent_by_id.
  virtual std::string id() const = 0;
  // 1. Display name ("Claude Code", ...).
  virtual std::string name() const = 0;
  // 2. The built-in agent whose protocol a custom agent speaks ("claude").
  virtual std::optional<std::string> base() const;
  // 3. {app} in refusals about the agent's Mac app.
  virtual i18n::Text app_text() const = 0;
  // 4. {agent} in watch notes and push texts ("Claude", ...).
  virtual std::string short_name() const = 0;
  // 5. What the phone may do with the agent's chats ("images", "fork", ...).
  virtual std::vector<std::string> capabilities() const = 0;
  // 6. The installed program's version text; none when it isn't installed.
  virtual std::optional<std::string> version() const = 0;
  // 7. Flat fields merged into the top level of the Mac status.
  virtual json::Value sign_in_fields() const = 0;
  // 8. The agent's object in the Mac status's "agents" list; none: {"id", "name"}.
  virtual std::optional<json::Value> status_json() const = 0;
  // 9. State and problem for the phone and the Mac status. Never waits for a
  // program: a first read answers checking and starts the probe.
  virtual AgentStatus status() const = 0;
  // 10. The download or setup page; empty for none.
  virtual std::string setup_url() const = 0;
  // 11. Called for every agent after a recheck; the default does nothing.
  virtual void warm_up() const;
  // 12. Chats of this agent can live in a desktop app.
  virtual bool has_app_chats() const = 0;
  // 13. Listed to the phone and in the Mac status even when not installed.
  virtual bool listed_when_missing() const = 0;
  // 14. How long an idle live session of this agent is kept.
  virtual std::chrono::seconds idle_timeout() const = 0;
  // 15. The agent's busy live sessions are left out of the "opened elsewhere" watch.
  virtual bool skip_elsewhere_watch() const = 0;
  // 16. A note (title, body) that the watch of a chat of another origin shows.
  virtual std::optional<std::pair<i18n::Text, i18n::Text>> origin_note(const model::ChatSummary& chat) const;
  // 17. The chat has a live state in the app that holds it ("sendToHolder").
  virtual bool live_state(const model::ChatSummary& chat) const;
  // 18. The chat's session on the Mac waits for the user ("waitingOnMac").
  virtual bool is_live(const model::ChatSummary& chat) const;
  // 19. The agent's chats whose session on the Mac waits for the user.
  virtual ChatIdSet live_sessions() const = 0;
  // 20. The app that holds the chat open on the Mac, when known.
  virtual std::optional<std::string> holder_app(std::string_view chat_id) const = 0;
  // 21. Passes a phone message into a chat that an app holds open, reporting
  // progress through `notes` and dropping it when done. The default drops
  // `notes` and refuses with T_HOLDER_WONT_TAKE.
  virtual Async<std::expected<void, i18n::Text>> send_to_holder(const model::ChatSummary& chat, std::string text,
                                                                std::vector<core::ImageArg> images,
                                                                RelayNoteSender notes) const;
  // 22. When the chat's process on the Mac started (ms since the epoch).
  virtual std::optional<std::int64_t> live_started_at(const model::ChatSummary& chat) const;
  // 23. All chats of the agent, live fields at their defaults. Blocking.
  virtual std::vector<model::ChatSummary> list_chats() const = 0;
  // 24. Which of the given chats are open on the Mac now, each with its holder
  // byte; none when the agent can't tell. Blocking; `processes` is the scan's
  // shared process table.
  virtual std::optional<OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                              ProcessSnapshot& processes) const = 0;
  // 25. Who holds the chat (holder::k...). Blocking.
  virtual std::uint8_t holder_state(const model::ChatSummary& chat) const = 0;
  // 26. Whether the chat's last turn is still open; none when unknown. Blocking.
  virtual std::optional<bool> is_running(const model::ChatSummary& chat) const = 0;
  // 27. All messages of the chat. Blocking.
  virtual std::expected<ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const = 0;
  // 28. The messages before `message_id` ("truncated" when the list was cut);
  // none when the message isn't in the chat. Blocking.
  virtual std::expected<std::optional<ChatHistory>, i18n::Text> older_messages(const model::ChatSummary& chat,
                                                                             std::string_view message_id) const = 0;
  // 29. The images of one message. Blocking.
  virtual std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                            std::string_view message_id) const = 0;
  // 30. The folder the chat works in; none when it can't be told.
  virtual std::optional<Path> chat_folder(const model::ChatSummary& chat) const = 0;
  // 31. Where a fork before the running turn is cut; `conversation_id` is the
  // running turn's id as the chat's live session knows it
  // (TurnDriver::running_turn_id), when it does. Blocking.
  virtual std::expected<ForkPoint, ForkPointError> running_turn_fork_point(
      const model::ChatSummary& chat, const std::optional<std::string>& conversation_id) const = 0;
  // 32. The folder the chat is listed under. Blocking.
  virtual std::optional<Path> project_folder(const model::ChatSummary& chat) const = 0;
  // 33. The git worktree the chat runs in.
  virtual std::optional<Worktree> worktree(const model::ChatSummary& chat) const;
  // 34. The chat's permission mode as the agent's store records it.
  virtual std::optional<std::string> chat_mode(const model::ChatSummary& chat) const = 0;
  // 35. The agent's permission mode for access level 0, 1 or 2.
  virtual std::string mode_name(int level) const = 0;
  // 36. The warning shown with a risky mode.
  virtual std::optional<i18n::Text> mode_warning(std::string_view mode) const = 0;
  // 37. Models, default model and effort, and a note for a new chat in `folder`.
  virtual Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const = 0;
  // 38. One fresh check of the agent's usage windows; the default has none.
  virtual Async<std::expected<std::vector<model::UsageLimit>, std::string>> usage() const;
  // 39. Opens the chat in the agent's app on the Mac; the default refuses
  // (T_CANT_OPEN_ON_MAC, "unsupported").
  virtual Async<std::expected<void, core::PhoneError>> open_on_mac(const model::ChatSummary& chat) const;
  // 40. Opens a session for a new, resumed or forked chat in `folder`.
  virtual Async<std::expected<std::shared_ptr<TurnDriver>, i18n::Text>> start_turn(StartMode mode,
                                                                                  Path folder) const = 0;
  // 41. Why the chat can't be renamed from the phone.
  virtual std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const = 0;
  // 42. Renames the chat; the default refuses (T_CANT_RENAME, "unsupported").
  virtual Async<std::expected<void, core::PhoneError>> rename(const model::ChatSummary& chat, std::string title) const;
};

using AgentHandle = std::shared_ptr<Agent>;


}  // namespace tovix::agents

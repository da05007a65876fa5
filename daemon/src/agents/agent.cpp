// The interface's own answers for the operations a kind doesn't implement.
#include "agents/agent.h"

#include "agents/turn_driver.h"
#include "model/usage_limit.h"
#include "runtime/mpsc.h"

namespace tovix::agents {

// None for any kind that doesn't override it: the kind speaks no other agent's protocol.
std::optional<std::string> Agent::base() const { return std::nullopt; }

void Agent::warm_up() const {}

std::optional<std::pair<i18n::Text, i18n::Text>> Agent::origin_note(const model::ChatSummary&) const {
  return std::nullopt;
}

bool Agent::live_state(const model::ChatSummary&) const { return false; }

bool Agent::is_live(const model::ChatSummary&) const { return false; }

// The sender is moved into a block-scoped local so it is destroyed at the block's end, before the
// refusal is returned, not kept until the coroutine frame is freed.
Agent::Async<std::expected<void, i18n::Text>> Agent::send_to_holder(const model::ChatSummary&, std::string,
                                                                    std::vector<core::ImageArg>,
                                                                    RelayNoteSender notes) const {
  // Dropping the sender tells the caller that no note will come.
  { RelayNoteSender released = std::move(notes); }
  co_return std::unexpected(i18n::Text(T_HOLDER_WONT_TAKE));
}

std::optional<std::int64_t> Agent::live_started_at(const model::ChatSummary&) const { return std::nullopt; }

std::optional<Worktree> Agent::worktree(const model::ChatSummary&) const { return std::nullopt; }

// A success with an empty list, not an error: callers see no usage windows rather than a failed
// check.
Agent::Async<std::expected<std::vector<model::UsageLimit>, std::string>> Agent::usage() const {
  co_return std::vector<model::UsageLimit>{};
}

// The refusal fills {agent} with short_name(), so each kind's override of short_name decides the
// wording, and it carries kUnsupported as its code.
Agent::Async<std::expected<void, core::PhoneError>> Agent::open_on_mac(const model::ChatSummary&) const {
  co_return std::unexpected(
      core::PhoneError{i18n::Text(T_CANT_OPEN_ON_MAC, {{"agent", i18n::Text::from(short_name())}}),
                      core::code::kUnsupported});
}

Agent::Async<std::expected<void, core::PhoneError>> Agent::rename(const model::ChatSummary&, std::string) const {
  co_return std::unexpected(core::PhoneError{
      i18n::Text(T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}}), core::code::kUnsupported});
}

// ---- TurnDriver ----

bool TurnDriver::is_busy() const { return false; }

// Always false here, so a driver that doesn't override it never reports that the store was
// written.
bool TurnDriver::take_store_written() { return false; }

std::optional<TurnDriver::Instant> TurnDriver::newest_task_started_at() const { return std::nullopt; }

std::optional<std::vector<model::Task>> TurnDriver::background_tasks() const { return std::nullopt; }

std::optional<TurnDriver::Instant> TurnDriver::last_activity_at() const { return std::nullopt; }

std::optional<std::string> TurnDriver::prompt_suggestion() const { return std::nullopt; }

TurnDriver::Async<std::optional<std::string>> TurnDriver::running_turn_id() { co_return std::nullopt; }

// By default, yielding a chat closes its session: close() is called, then its awaitable is awaited
// to completion.
TurnDriver::Async<void> TurnDriver::yield_chat() {
  auto closing = close();
  co_await std::move(closing);
}

}  // namespace tovix::agents

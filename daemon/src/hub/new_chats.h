#pragma once
// new_session: the phone starts a chat with an agent in a folder, learns its id
// from "session_created", and reads the first turn on the same stream.
//
// The new-chats registry makes one request id start at most one chat. It maps
// request id -> (first seen, shared NewChat) and forgets entries request_memory
// (600 s) after they were made, checked at every lookup:
// - a repeat while the chat is being started takes the waiting stream over (the
//   earlier stream ends without a line) and gets "session_created" and the turn;
// - a repeat after the chat exists gets only "session_created" with its id;
// - a refusal, a phone that stopped waiting before the session started, and a
//   first message that didn't go in forget the id at once, so a repeat starts
//   afresh.
// A request without an id is never remembered or joined. The registry's mutex
// and each NewChat's mutex are held only inside the functions below; the lookup
// nests the NewChat's inside the registry's, nowhere else are they nested.
//
// The creating task takes no chat lock: the id is new, and its live chat is
// registered with the turn already claimed, so a send_message that reaches the
// chat before the first turn ends is refused as busy.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "hub/live.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// The creation started for one request id.
class NewChat {
 public:
  explicit NewChat(EventSender waiter) : waiter_(std::move(waiter)) {}

  // A repeat of the request: with no chat yet, `out` becomes the waiter (the
  // earlier waiter's sender is dropped, which ends its stream) and none is
  // answered; once the chat exists, its id, and the waiter stays.
  std::optional<std::string> join(EventSender out);
  // The stream that waits for this creation's events: the creating request's,
  // or the latest repeat's that took it over. None when there is none or its
  // stream is already closed (that sender is dropped).
  std::optional<EventSender> take_waiter();
  // Takes the waiter; when its stream is still open, records the chat id and
  // hands the sender back. A closed or missing waiter records nothing.
  std::optional<EventSender> complete(std::string chat_id);
  std::optional<std::string> chat_id() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> chat_id_;  // set once the session started and a phone still waited
  std::optional<EventSender> waiter_;
};

using NewChatHandle = std::shared_ptr<NewChat>;

// What looking a request id up gives.
struct NewChatStart {  // the id was new: the caller creates the chat
  NewChatHandle entry;
};
struct NewChatJoined {};  // a creation is under way: the caller's stream now waits for it
struct NewChatExists {    // the chat was created already
  std::string chat_id;
  EventSender out;
};
using NewChatClaim = std::variant<NewChatStart, NewChatJoined, NewChatExists>;

NewChatClaim claim_new_chat(const std::string& request_id, EventSender out);
void forget_new_chat(const std::string& request_id);

// The task of one new_session request.
runtime::Task<void> create_session(std::string agent_id, std::string folder, core::MessageInput message,
                                   core::RequestedSettings settings, std::optional<std::string> request_id,
                                   EventSender out);

}  // namespace tovix::hub

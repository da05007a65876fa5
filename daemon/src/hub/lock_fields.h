#pragma once
// The chat lock fields: one flat set of JSON fields from which the phone shows
// whether a chat is held open on the Mac and what sending there does.
#include <optional>
#include <string>

#include "hub/model.h"
#include "json/value.h"

namespace tovix::hub {

// The lock fields of the chat; `git` is the repository facts' JSON, the others
// as the chat's page reads them (each may be absent: null).
json::Value chat_lock_info(const ChatSummary& chat, const std::optional<json::Value>& git,
                           const std::optional<BackgroundTasks>& background,
                           const std::optional<std::string>& prompt_suggestion, const std::optional<std::string>& mode);

}  // namespace tovix::hub

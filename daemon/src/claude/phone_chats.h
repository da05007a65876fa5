#pragma once
// The list of Claude Code chats that phones started ("claude-phone-chats.json").
#include <string_view>

namespace tovix::claude {

// At start: drops the records whose transcript is gone and saves the list.
// Reports its own problems; blocking.
void prune_phone_chats();

// Records a chat that a phone turn starts (a new chat, or a fork; `desktop_fork`
// when the fork's source is a desktop-app chat or itself such a fork). Blocking.
void remember_phone_chat(std::string_view chat_id, bool desktop_fork);

// Whether the chat is a fork of a desktop-app chat that the phone made. Blocking.
bool is_desktop_fork(std::string_view chat_id);

}  // namespace tovix::claude

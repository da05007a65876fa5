#include "claude/phone_chats.h"

namespace tovix::claude {

// The list itself comes with the Claude chat index; until then phone chats
// aren't recorded and no chat counts as a desktop fork.
void prune_phone_chats() {}

void remember_phone_chat(std::string_view, bool) {}

bool is_desktop_fork(std::string_view) { return false; }

}  // namespace tovix::claude

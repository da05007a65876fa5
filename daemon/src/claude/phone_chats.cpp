#include "claude/phone_chats.h"

namespace tovix::claude {

// Phones can't start Claude Code chats in this build, so there is no list yet.
void prune_phone_chats() {}

}  // namespace tovix::claude

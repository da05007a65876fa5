#pragma once
// The list of Claude Code chats that phones started ("claude-phone-chats.json").
namespace tovix::claude {

// At start: drops the records whose transcript is gone and saves the list.
// Reports its own problems; blocking.
void prune_phone_chats();

}  // namespace tovix::claude

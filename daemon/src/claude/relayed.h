#pragma once
// Messages that the daemon's relay run passed into chats held by the Claude
// desktop app. Such a message reaches the chat as a cross-session message from
// the sender kRelaySender; the transcript reader shows it as the user's own only
// when its message id is one the daemon recorded here, so another chat can't
// pass its words off as the user's by taking that name.
//
// File: "claude-relayed-messages.json" in the home folder, a JSON array of the
// newest kRelayedLimit ids, oldest first, written whole (privately, atomically)
// after every new id, so that the record outlives a restart. It is read on
// first use, and again when the home folder changes (tests); a file that can't
// be read counts as empty: no message then passes as the user's own.
//
// The record is process-wide, under its own mutex; writes are serialised by a
// second one, so the file always ends with the newest list. Any thread; both
// operations block on the file (record_relayed_message on every call, writing
// up to some 400 KB): call them on the blocking pool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace tovix::claude {

inline constexpr std::string_view kRelaySender = "Tovix";
// Put in front of the user's words by the relay run; cut again when reading.
inline constexpr std::string_view kRelayPrefix =
    "This is the user's own message, typed on their phone in Tovix. Answer here in this chat; the "
    "sending session has already ended, so don't send a message back.\n\n";
inline constexpr std::size_t kRelayedLimit = 10'000;
inline constexpr std::string_view kRelayedFile = "claude-relayed-messages.json";

// Records the id under which a chat accepted a relayed message (its "msg_id").
// A failed save is logged ("[claude] couldn't save the relayed messages: {}");
// the id still counts for this run.
void record_relayed_message(std::string message_id);
// Whether the id was recorded (an empty id never is).
bool is_relayed_message(std::string_view message_id);

// Tests only: writes the record's file in place of state::write_private_file
// (an empty function puts it back), so that a test sees where it is written.
using RelayedFileWriter =
    std::function<std::expected<void, platform::IoError>(const std::filesystem::path&, std::string_view)>;
void set_relayed_file_writer_for_tests(RelayedFileWriter writer);

}  // namespace tovix::claude

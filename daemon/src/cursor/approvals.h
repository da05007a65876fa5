#pragma once
// Cursor's hook calls during a phone turn: "sessionStart" marks the turn as
// checked in; "preToolUse" is allowed at once by the chat's mode or by the rule
// for Cursor's own pasted images, refused in the self-test, or asked on the
// phone. What the hook allows is counted in the turn's AllowedTools, which the
// stream side (cursor/stream.h) checks every reported run against.
//
// A call that names another conversation is never allowed by this chat's mode:
// it is asked on the phone, or refused where no phone can be asked (the
// self-test), and what it allows is not counted for this turn.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agents/hook_socket.h"
#include "cursor/turn_records.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::cursor {

// The most characters of a question's detail the phone is shown.
inline constexpr std::size_t kQuestionDetailChars = 4000;

// The runner's step for one hook call. Never waits for the phone: a question is
// answered by a task of its own. Path rules block, so they run on the blocking
// pool. Resumes on the caller's executor.
runtime::Task<void> handle_hook_message(agents::HookCall call, CursorTurnState& turn);

// The question's title and detail (uncut) for a "preToolUse" call.
std::pair<i18n::Text, std::string> cursor_permission_label(std::string_view tool, const json::Value& input);

// Whether a "Write" of `path` is Cursor saving a pasted image of its own: a file
// named "image-…" directly in a folder "assets" that lies, once symbolic links
// are resolved, inside the "projects" folder of Cursor's configuration folder.
// Blocks (file system).
bool is_cursor_image_asset(const std::filesystem::path& path);

}  // namespace tovix::cursor

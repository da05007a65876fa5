#pragma once
// Putting Cursor's own settings back after phone turns changed them.
namespace tovix::cursor {

// Puts Cursor's default model back into its CLI configuration; logs when that
// fails. Blocking.
void restore_default_model();

}  // namespace tovix::cursor

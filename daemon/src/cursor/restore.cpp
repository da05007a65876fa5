#include "cursor/restore.h"

namespace tovix::cursor {

// No phone turn of this build changes Cursor's model, so there is nothing to put back.
void restore_default_model() {}

}  // namespace tovix::cursor

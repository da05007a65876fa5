#include "antigravity/env.h"

namespace tovix::antigravity {

// This build doesn't run Antigravity, so its settings and environment are never needed.
bool uses_gemini_provider() { return false; }
void warm_login_environment(bool) {}

}  // namespace tovix::antigravity

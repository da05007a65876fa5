#pragma once
// The environment of the Antigravity CLI.
namespace tovix::antigravity {

// True when Antigravity's own settings choose the Gemini model provider.
bool uses_gemini_provider();
// When `needed` and the daemon has no GEMINI_API_KEY, starts capturing the login
// shell's environment on a thread of its own; returns at once.
void warm_login_environment(bool needed);

}  // namespace tovix::antigravity

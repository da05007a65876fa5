#!/usr/bin/env bash
# Installs the real agent programs that some tests run offline (against a mock of
# their model API on 127.0.0.1) into a folder of the build: BUILD/agents. Pinned
# versions, never global, never into the repository. Quick when they are there.
# Run it before the tests enter their loopback-only namespace (scripts/test does);
# when it can't install, it says so and the tests that need the programs are
# skipped with the reason.
set -uo pipefail
build=${1:?usage: scripts/agents.sh BUILD_FOLDER}
claude_version=2.1.346
dir="$build/agents"
claude="$dir/node_modules/@anthropic-ai/claude-code-linux-x64/claude"

if [ -x "$claude" ] && "$claude" --version 2>/dev/null | grep -q "^$claude_version "; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "warning: npm is missing: the tests against the real Claude Code will be skipped" >&2
  exit 0
fi
mkdir -p "$dir"
if ! npm install --no-audit --no-fund --prefix "$dir" "@anthropic-ai/claude-code@$claude_version" >&2; then
  echo "warning: couldn't install Claude Code $claude_version: the tests against it will be skipped" >&2
fi
exit 0

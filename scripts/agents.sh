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
codex_version=0.172.0
dir="$build/agents"
claude="$dir/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
codex="$dir/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"

# The packages whose program is missing or of another version.
wanted=()
if ! { [ -x "$claude" ] && "$claude" --version 2>/dev/null | grep -q "^$claude_version "; }; then
  wanted+=("@anthropic-ai/claude-code@$claude_version")
fi
if ! { [ -x "$codex" ] && "$codex" --version 2>/dev/null | grep -q "^codex-cli $codex_version\$"; }; then
  wanted+=("@openai/codex@$codex_version")
fi
[ ${#wanted[@]} -eq 0 ] && exit 0
if ! command -v npm >/dev/null; then
  echo "warning: npm is missing: the tests against the real Claude Code and Codex will be skipped" >&2
  exit 0
fi
mkdir -p "$dir"
# One package at a time, so that one that can't be had doesn't keep the other out.
for package in "${wanted[@]}"; do
  if ! npm install --no-audit --no-fund --prefix "$dir" "$package" >&2; then
    echo "warning: couldn't install $package: the tests against it will be skipped" >&2
  fi
done
exit 0

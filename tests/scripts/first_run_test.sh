#!/usr/bin/env bash
# The README's first run in a home of its own: scripts/start brings up a local
# relay and the daemon; `tovix client hello` and `tovix pair` answer; the relay
# stops with the daemon; the next start reuses the relay's certificate and port;
# a configured relay is used as before, without a local one.
# Usage: first_run_test.sh BUILD_DIR
set -euo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
tovix=$build/daemon/tovix

tmp=$(mktemp -d /var/tmp/tovix-first-run.XXXXXX)
export HOME=$tmp/user TOVIX_HOME=$tmp/new/tovix
mkdir -p "$HOME"
unset TOVIX_RELAYS TOVIX_FALLBACK_RELAY TOVIX_OWN_RELAY_KEY SSL_CERT_FILE TOVIX_LOCAL_RELAY_HOST
relay_dir=$TOVIX_HOME/local-relay

start_pid=
cleanup() {
  [ -z "$start_pid" ] || kill -TERM "$start_pid" 2>/dev/null || true
  [ -z "$start_pid" ] || wait "$start_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
mode_of() { stat -c %a "$1"; }

# Starts scripts/start and waits for the daemon's ready line.
start() {
  out=$tmp/start-$1.log
  bash "$repo/scripts/start" "$build" >"$out" 2>&1 &
  start_pid=$!
  for _ in $(seq 1 600); do
    grep -q 'Waiting for connections' "$out" && return 0
    kill -0 "$start_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the daemon didn't get ready:"
  cat "$out"
  exit 1
}
stop() {
  local status=0
  kill -TERM "$start_pid"
  wait "$start_pid" || status=$?
  start_pid=
  return "$status"
}
relay_url() { sed -n 's/^Local relay: \(https:[^ ]*\) (pid \([0-9]*\);.*/\1/p' "$out"; }
relay_pid() { sed -n 's/^Local relay: https:[^ ]* (pid \([0-9]*\);.*/\1/p' "$out"; }
client() { SSL_CERT_FILE=$relay_dir/trust.pem timeout 60 "$tovix" client hello; }

# First start: everything is made.
start first
url=$(relay_url)
pid=$(relay_pid)
check "the relay is on loopback in a loopback-only network" [ "${url#https://127.0.0.1:}" != "$url" ]
check "the daemon uses it" grep -q "Relay: $url" "$out"
check "the home is private" [ "$(mode_of "$TOVIX_HOME")" = 700 ]
check "the relay's key is private" [ "$(mode_of "$relay_dir/relay.key")" = 600 ]
check "the access key is private" [ "$(mode_of "$relay_dir/access-keys")" = 600 ]
check "the authority's own key is not kept" [ ! -e "$relay_dir/ca.key" ]
hello=$(client) || true
check "tovix client hello answers" grep -q '"protocol": 2' <<<"$hello"
pair=$("$tovix" pair) || true
port=${url#https://127.0.0.1:}
port=${port%/}
check "tovix pair prints a code and the relay with its key" \
  grep -q "^tovix://pair?.*&relay=https%3A%2F%2F127.0.0.1%3A$port%2F&key=$(head -n 1 "$relay_dir/access-keys")&.*code=" <<<"$pair"
check "the daemon stops cleanly" stop
check "the relay stops with it" bash -c "! kill -0 $pid 2>/dev/null"
ca=$(sha256sum <"$relay_dir/ca.pem")

# Second start: the same relay, the same pairing.
start second
check "the relay keeps its address" [ "$(relay_url)" = "$url" ]
check "the certificate is reused" [ "$(sha256sum <"$relay_dir/ca.pem")" = "$ca" ]
hello=$(client) || true
check "the paired test client still answers" grep -q '"protocol": 2' <<<"$hello"
check "without pairing again" bash -c "! grep -q 'pairing the test client' <<<'$hello'"
# A start while one runs touches nothing of the running one.
again_status=0
again=$(bash "$repo/scripts/start" "$build" 2>&1) || again_status=$?
check "a start while one runs fails" [ "$again_status" -ne 0 ]
check "and says why" grep -q "already running for $TOVIX_HOME" <<<"$again"
check "and leaves the running relay's log alone" grep -q '^listening on ' "$relay_dir/relay.log"
# The daemon refuses a relay choice while TOVIX_RELAYS names the relays: its reason shows.
choice=$("$tovix" relay automatic 2>&1) || true
check "a refused relay choice shows the daemon's reason" grep -qx "error: TOVIX_RELAYS sets the relays" <<<"$choice"
check "the daemon stops cleanly again" stop

# A configured relay: no local one.
TOVIX_RELAYS=https://127.0.0.1:9/ bash "$repo/scripts/start" "$build" >"$tmp/configured.log" 2>&1 &
start_pid=$!
for _ in $(seq 1 300); do
  grep -q 'Connecting to the relay' "$tmp/configured.log" && break
  sleep 0.1
done
check "a configured relay is used" grep -q 'Relays: https://127.0.0.1:9/' "$tmp/configured.log"
check "and no local relay is started" bash -c "! grep -q 'Local relay' '$tmp/configured.log'"
stop || true

exit "$failed"

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and quick when everything is present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git curl ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libssl-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev
  libqrencode-dev libsqlite3-dev libzstd-dev
  libturbojpeg0-dev libjpeg-dev libpng-dev libwebp-dev libgif-dev libexif-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjpeg-turbo-progs
  zbar-tools python3 iproute2 util-linux openssl procps lsof
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The real agent programs that some tests run come from npm (scripts/agents.sh).
# Debian's Node.js 18 and npm 9 install the pinned versions; a Node.js of another
# origin that brings its own npm is left as it is.
if ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

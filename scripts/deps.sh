#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Brevane needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libssl-dev libcrypt-dev
  libzstd-dev zlib1g-dev libarchive-dev libre2-dev libcctz-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  libmariadb-dev libpq-dev freetds-dev libexpat1-dev libqrencode-dev libpng-dev
  libsodium-dev liblwip-dev
)

# Programs the tests drive for real: database servers and their tools, storage and codec tools.
TEST_PACKAGES=(
  sqlite3 openssl curl ca-certificates procps psmisc tar
  zstd pigz gzip age rclone strace libfaketime
  mariadb-server mariadb-client mariadb-backup mydumper
  postgresql postgresql-client
  python3 python3-aiosmtpd python3-websockets prometheus freetds-bin
  wrk nginx-light
  wireguard-go wireguard-tools iproute2 socat
  chromium chromium-driver
)

# The fuzz targets' compiler, libFuzzer runtime and symbolizer (scripts/fuzz.sh). Debian 12's
# default clang (14) cannot compile g++ 12's <expected>; clang 19, also a Debian 12 package, can.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19)

want=("${BUILD_PACKAGES[@]}")
if [[ "${1:-}" != "--build-only" ]]; then
  want+=("${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # The database server packages would start their system services; the tests start private instances.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

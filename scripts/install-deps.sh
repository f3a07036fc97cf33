#!/usr/bin/env bash
# Installs the Debian packages the registry needs to build, test and benchmark.
# Only missing packages are installed; sudo is used when not running as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make
  libboost1.81-dev libboost-url1.81-dev
  libsodium-dev libcurl4-openssl-dev ca-certificates libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl
)
if [ "${ZARN_BENCH_DEPS:-0}" = 1 ]; then packages+=(wrk nginx-light); fi
if [ "${ZARN_FUZZ_DEPS:-0}" = 1 ]; then packages+=(clang-14 libclang-rt-14-dev); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

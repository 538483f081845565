#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent and quiet when
# everything is present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libopenvdb-dev libopenvdb-tools libnanovdb-dev libtbb-dev libblosc-dev zlib1g-dev liblz4-dev libzstd-dev
  libboost-dev libboost-context-dev libboost-iostreams-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libpng-dev libopenexr-dev nlohmann-json3-dev libcli11-dev
  libfreetype-dev fonts-dejavu-core clang libclang-rt-14-dev llvm lld
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"

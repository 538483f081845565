#!/usr/bin/env bash
# Configures build/cpu as ./run and ./test build it: the cpu backend with
# Ninja, and on a build folder configured for the first time no debug
# information (about a third of the build's time). A build folder that has
# its own choice keeps it: after `cmake -S . -B build/cpu -DVORTAN_DEBUG_INFO=ON`
# the next ./run and ./test build with debug information too, and say so.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=build/cpu/CMakeCache.txt
debug_info=(-DVORTAN_DEBUG_INFO=OFF)
if grep -q '^VORTAN_DEBUG_INFO:' "$cache" 2>/dev/null; then
  debug_info=()
  if grep -qiE '^VORTAN_DEBUG_INFO:BOOL=(ON|TRUE|YES|Y|1)$' "$cache"; then
    echo "build/cpu keeps its debug information (VORTAN_DEBUG_INFO=ON in its cache;" \
      "cmake -S . -B build/cpu -DVORTAN_DEBUG_INFO=OFF takes it out again)" >&2
  fi
fi
cmake -S . -B build/cpu -G Ninja -DVORTAN_GPU_BACKEND=cpu "${debug_info[@]}" >/dev/null

#!/bin/bash
# Builds every program and test. Usage: scripts/build.sh [address|thread]
#   (no argument)  build/       plain build
#   address        build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   thread         build-tsan/  ThreadSanitizer
# QUORVEL_BUILD_TARGETS (space-separated) builds only those targets.
# Prints the build directory on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${1:-}"
case "$sanitize" in
    "") dir=build ;;
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
    *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DQUORVEL_SANITIZE="$sanitize" >/dev/null
targets=()
for target in ${QUORVEL_BUILD_TARGETS:-}; do
    targets+=(--target "$target")
done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >&2
echo "$dir"

#!/bin/bash
# Installs what is missing, builds and runs the whole test suite.
# Usage: scripts/test.sh [address|thread] [ctest options...]
#   the first argument picks a sanitizer build (see build.sh); the rest go to
#   ctest, for example: scripts/test.sh thread -L concentrator
# Run as root: the trap listener tests start the real trap daemon, which the
# launcher only runs for root; as another user they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
sanitizer="${1:-}"
shift || true
dir="$(bash scripts/build.sh "$sanitizer" | tail -n 1)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:suppressions=$(pwd)/tests/tsan.supp}"
cd "$dir"
# Most tests wait on timers and peers rather than the processor, so more of
# them run at once than there are cores.
ctest --output-on-failure -j "${QUORVEL_TEST_JOBS:-4}" --timeout 300 "$@"

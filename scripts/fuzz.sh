#!/bin/bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# New inputs found go to a temporary corpus; the seeds in tests/fuzz/corpus
# are only read. A finding leaves its input in build-fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON \
    -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target pavix_fuzz >&2

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
for target in pavix; do
    echo "fuzz: $target for ${seconds}s"
    "build-fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=1024 \
        -artifact_prefix="build-fuzz/${target}-" -print_final_stats=1 \
        "$corpus" "tests/fuzz/corpus/$target" 2>&1 | tail -n 12
    # tail hides the fuzzer's status: take it from the pipeline.
    if [ "${PIPESTATUS[0]}" -ne 0 ]; then
        echo "fuzz: $target found a failure; input kept in build-fuzz/" >&2
        exit 1
    fi
done
echo "fuzz: no findings"

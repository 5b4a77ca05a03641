#!/usr/bin/env bash
# ThreadSanitizer build: every test that starts threads (label "threads"),
# any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
BUILD_DIR="${BUILD_DIR:-build-tsan}" bash scripts/build.sh -DVORNA_TSAN=ON -DVORNA_SANITIZE=OFF -DVORNA_TESTS=ON -DVORNA_BENCH=OFF -DVORNA_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "${BUILD_DIR:-build-tsan}" --output-on-failure -j"$(nproc)" --timeout 1800 --no-tests=error -L threads

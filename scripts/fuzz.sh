#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-
# behaviour sanitizers on) into BUILD_DIR (default build-fuzz) and runs each
# for FUZZ_SECONDS (default 30) seconds. Fails on the first crash.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DVORNA_FUZZ=ON -DVORNA_SANITIZE=ON -DVORNA_TESTS=OFF -DVORNA_BENCH=OFF >/dev/null
# Only the fuzz programs: the shared library is not linked with the sanitizer runtime.
names=()
for f in fuzz/*.cpp; do names+=("fuzz_$(basename "$f" .cpp)"); done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in fuzz/"; exit 1; }
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${names[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${names[@]}"; do
  t="$BUILD_DIR/$name"
  corpus="$BUILD_DIR/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name: ${FUZZ_SECONDS}s"
  "$t" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/$name-" "$corpus" 2>&1 | tail -n 25
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$name failed"; exit 1; }
done
echo "fuzz: ${#names[@]} targets ran ${FUZZ_SECONDS}s each without a crash"

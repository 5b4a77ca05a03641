#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-
# behaviour sanitizers on) into BUILD_DIR (default build-fuzz) and runs them in
# parallel (up to the number of cores), each for FUZZ_SECONDS (default 120)
# seconds, starting from its committed seed corpus fuzz/corpus/<target>/.
# A crash input is copied into that corpus folder as crash-<hash> (commit it:
# every later run replays it first) and the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-120}
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DVORNA_FUZZ=ON -DVORNA_SANITIZE=ON -DVORNA_TESTS=OFF -DVORNA_BENCH=OFF >/dev/null
# Only the fuzz programs: the shared library is not linked with the sanitizer runtime.
targets=()
for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in fuzz/"; exit 1; }
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export BUILD_DIR FUZZ_SECONDS

run_one() {
  local t=$1 seeds="fuzz/corpus/$1" work="$BUILD_DIR/corpus/$1" log="$BUILD_DIR/fuzz_$1.log"
  mkdir -p "$work" "$seeds"
  rm -f "$BUILD_DIR/$t-"crash-* "$BUILD_DIR/$t-"leak-* "$BUILD_DIR/$t-"timeout-* "$BUILD_DIR/$t-"oom-*
  if "$BUILD_DIR/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=2048 -timeout=25 \
       -print_final_stats=1 -artifact_prefix="$BUILD_DIR/$t-" "$work" "$seeds" >"$log" 2>&1; then
    echo "== $t: ${FUZZ_SECONDS}s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no crash"
    return 0
  fi
  tail -n 40 "$log"
  for a in "$BUILD_DIR/$t-"*; do
    [ -f "$a" ] || continue
    name=$(basename "$a"); name=${name#"$t-"}
    cp "$a" "$seeds/${name%%-*}-$(sha1sum "$a" | cut -c1-16)"
    echo "== $t: kept $seeds/${name%%-*}-$(sha1sum "$a" | cut -c1-16) as a regression case"
  done
  echo "== $t failed"
  return 1
}
export -f run_one
if printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {}; then
  echo "fuzz: ${#targets[@]} targets ran ${FUZZ_SECONDS}s each in parallel without a crash"
else
  echo "fuzz: a target failed"; exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds everything into BUILD_DIR (default build/)
# with every option set explicitly, and runs every test: the GoogleTest
# programs through CTest (with the export and layer checks) and the Java step
# in a real JVM. Extra arguments go to cmake after the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DVORNA_TESTS=ON -DVORNA_BENCH=ON -DVORNA_FUZZ=OFF \
  -DVORNA_SANITIZE=OFF "$@"
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 900
bash java/run.sh test "$BUILD_DIR"

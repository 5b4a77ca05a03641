#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the GoogleTest programs
# through CTest (with the export check) and the Java tests in a real JVM.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 900
bash java/run.sh test "$BUILD_DIR"

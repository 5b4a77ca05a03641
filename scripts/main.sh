#!/usr/bin/env bash
# Installs what is missing, builds libvorna.so and runs the main job: a Java
# program that loads the library in a real JVM and uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh -DVORNA_TESTS=OFF -DVORNA_BENCH=OFF
bash java/run.sh main "${BUILD_DIR:-build}"

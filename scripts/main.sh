#!/usr/bin/env bash
# Installs what is missing, builds libvorna.so into BUILD_DIR (default
# build-main/, its own folder, so it never shares cached options with the
# tests) and runs the main job: a Java program that loads the library in a
# real JVM and uses it. The build holds the library, the job's PSE maker and
# the GOST test token (VORNA_TEST_TOKEN), nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh main
BUILD_DIR=${BUILD_DIR:-build-main}
BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DVORNA_TESTS=OFF -DVORNA_BENCH=OFF -DVORNA_FUZZ=OFF \
  -DVORNA_SANITIZE=OFF -DVORNA_TEST_TOKEN=ON --target vorna --target vorna_demo_pse --target vtoken
bash java/run.sh main "$BUILD_DIR"

#!/usr/bin/env bash
# setup.sh [main|test]: installs the Debian packages that are missing. "main"
# (the main job) needs the compiler, CMake, libssl, the PKCS#11 header, a JDK,
# SoftHSM2 (the job's token), the GOST engine (the job's test token computes
# with it) and Bouncy Castle (the job checks signatures and builds a
# certificate with it); "test" (the default) adds what the tests, benchmarks
# and fuzzing use. Runs as root without questions.
set -euo pipefail
MAIN_PACKAGES=(cmake g++ make libssl-dev libp11-kit-dev openjdk-17-jdk-headless softhsm2
               libengine-gost-openssl libbcprov-java libbcpkix-java)
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev
               libgcrypt20-dev nettle-dev clang libclang-rt-14-dev python3
               opensc zlib1g-dev valgrind junit5)
PACKAGES=("${MAIN_PACKAGES[@]}")
[ "${1:-test}" = main ] || PACKAGES+=("${TEST_PACKAGES[@]}")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null
  $SUDO apt-get install -y -q "${missing[@]}" </dev/null
fi

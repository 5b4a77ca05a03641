#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the main job need,
# when any is missing. Runs as root without questions.
set -euo pipefail
PACKAGES=(cmake g++ make libssl-dev libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless
          libengine-gost-openssl libgcrypt20-dev nettle-dev clang libclang-rt-14-dev python3
          libp11-kit-dev softhsm2 zlib1g-dev valgrind)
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

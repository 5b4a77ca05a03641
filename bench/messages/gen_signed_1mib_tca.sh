#!/usr/bin/env bash
# gen_signed_1mib_tca.sh OUT: an attached GOST R 34.10-2012 (256-bit, TC26
# 256 A curve) signature of 1 MiB of random content with a signingTime, by
# openssl cms -sign with the GOST engine and the key and certificate
# g256tca of tests/data/p7 (the leaf of tests/data/p7/chain).
set -euo pipefail
out=$1
data="$(cd "$(dirname "$0")/../../tests/data/p7" && pwd)"
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
head -c 1048576 /dev/urandom > "$w/m"
openssl cms -sign -engine gost -binary -nodetach -md md_gost12_256 -in "$w/m" -signer "$data/chain/leaf_g256tca.der" \
  -inkey "$data/g256tca.key.pem" -outform DER -out "$out" 2>/dev/null

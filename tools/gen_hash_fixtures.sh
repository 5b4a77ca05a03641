#!/usr/bin/env bash
# Digests of the GOST engine over generated messages, one "<length> <hex>" line
# per message. Message n has n bytes: with x = n, each byte is
# x := x * 1103515245 + 12345 (mod 2^32), byte = (x >> 16) & 0xFF.
# Usage: tools/gen_hash_fixtures.sh md_gost12_256|md_gost12_512|md_gost94 > tests/data/FILE
set -euo pipefail
md=$1
lengths="$(seq 0 300) 511 512 513 1023 1024 1025 4097 65539"
for n in $lengths; do
  d=$(python3 -c '
import sys
n = int(sys.argv[1]); x = n; out = bytearray()
for _ in range(n):
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    out.append((x >> 16) & 0xFF)
sys.stdout.buffer.write(out)' "$n" | openssl dgst -engine gost -"$md" 2>/dev/null | sed 's/.*= //')
  echo "$n $d"
done

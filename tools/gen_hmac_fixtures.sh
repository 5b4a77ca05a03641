#!/usr/bin/env bash
# HMACs of the GOST engine, one "<digest> <key length> <message length> <hex>"
# line each. The key of length k is the bytes 0, 1, ..., k-1 (mod 256); the
# message of length n is message n of tools/gen_hash_fixtures.sh.
# Usage: tools/gen_hmac_fixtures.sh > tests/data/hmac_engine.txt
set -euo pipefail
msg() {
  python3 -c '
import sys
n = int(sys.argv[1]); x = n; out = bytearray()
for _ in range(n):
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    out.append((x >> 16) & 0xFF)
sys.stdout.buffer.write(out)' "$1"
}
for md in md_gost94 md_gost12_256 md_gost12_512; do
  for k in 1 31 32 33 63 64 65 100; do
    key=$(python3 -c 'import sys; print(bytes(i & 0xFF for i in range(int(sys.argv[1]))).hex())' "$k")
    for n in 0 1 32 64 100; do
      d=$(msg "$n" | openssl dgst -engine gost -"$md" -mac hmac -macopt hexkey:"$key" 2>/dev/null | sed 's/.*= //')
      echo "$md $k $n $d"
    done
  done
done

#!/usr/bin/env bash
# Writes tests/data/ec_engine_keys.txt: key pairs made by the GOST engine, one a
# line: algorithm, parameter set, d, x, y (hex, as `openssl pkey -text` prints
# them) and the CryptoPro public-key octets (the OCTET STRING inside the
# SubjectPublicKeyInfo BIT STRING of `openssl pkey -pubout -outform DER`).
#   bash tools/gen_ec_engine_keys.sh > tests/data/ec_engine_keys.txt
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "# algorithm paramset d x y cryptopro-octets (GOST engine, openssl genpkey -engine gost)"
for spec in gost2001:A gost2012_256:A gost2012_256:B gost2012_256:C gost2012_256:TCA \
            gost2012_512:A gost2012_512:B gost2012_512:C; do
  alg=${spec%%:*}; ps=${spec##*:}
  openssl genpkey -engine gost -algorithm "$alg" -pkeyopt paramset:"$ps" -out "$tmp/k.pem" 2>/dev/null
  text=$(openssl pkey -engine gost -in "$tmp/k.pem" -text -noout 2>/dev/null)
  d=$(echo "$text" | sed -n 's/^Private key: *//p')
  x=$(echo "$text" | sed -n 's/^ *X://p')
  y=$(echo "$text" | sed -n 's/^ *Y://p')
  L=32; [ "$alg" = gost2012_512 ] && L=64
  der=$(openssl pkey -engine gost -in "$tmp/k.pem" -pubout -outform DER 2>/dev/null | xxd -p | tr -d '\n')
  oct=${der: -$((4 * L))}
  echo "$alg $ps $d $x $y $oct"
done

#!/usr/bin/env bash
# Writes tests/data/ecgost_asn1_engine.txt: key pairs made by the GOST engine,
# one a line: algorithm, parameter set, x, y (hex, as `openssl pkey -text`
# prints them) and the whole SubjectPublicKeyInfo of
# `openssl pkey -pubout -outform DER`.
#   bash tools/gen_ecgost_asn1_engine.sh > tests/data/ecgost_asn1_engine.txt
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "# algorithm paramset x y spki (GOST engine, openssl genpkey -engine gost)"
for item in gost2001:A gost2001:B gost2001:C gost2001:XA gost2001:XB gost2012_256:A gost2012_256:B \
            gost2012_256:C gost2012_256:TCA gost2012_512:A gost2012_512:B gost2012_512:C; do
  alg=${item%%:*}; ps=${item##*:}
  openssl genpkey -engine gost -algorithm "$alg" -pkeyopt paramset:"$ps" -out "$tmp/k.pem" 2>/dev/null
  text=$(openssl pkey -engine gost -in "$tmp/k.pem" -text -noout 2>/dev/null)
  x=$(echo "$text" | sed -n 's/^ *X://p')
  y=$(echo "$text" | sed -n 's/^ *Y://p')
  der=$(openssl pkey -engine gost -in "$tmp/k.pem" -pubout -outform DER 2>/dev/null | xxd -p | tr -d '\n')
  echo "$alg $ps $x $y $der"
done

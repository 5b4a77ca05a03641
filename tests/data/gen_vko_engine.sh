#!/usr/bin/env bash
# Writes tests/data/vko_engine.txt: VKO key agreement by the GOST engine. One
# line per case: algorithm, parameter set, own d, peer x, peer y (hex as
# `openssl pkey -text` prints them), the UKM (ukmhex, 8 bytes) and the
# engine's derived key (`openssl pkeyutl -derive`). On TCA a second line
# "cofactor" gives the UKM 4u whose toolkit result matches u's engine output.
#   bash tests/data/gen_vko_engine.sh > tests/data/vko_engine.txt
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "# algorithm paramset d peer-x peer-y ukm engine-derive (openssl pkeyutl -engine gost -derive)"
num() { openssl pkey -engine gost -in "$1" -text -noout 2>/dev/null | sed -n "s/^ *$2: *//p"; }
for spec in gost2001:A gost2012_256:A gost2012_256:TCA gost2012_512:A; do
  alg=${spec%%:*}; ps=${spec##*:}
  for n in me peer; do
    openssl genpkey -engine gost -algorithm "$alg" -pkeyopt paramset:"$ps" -out "$tmp/$n.pem" 2>/dev/null
    openssl pkey -engine gost -in "$tmp/$n.pem" -pubout -out "$tmp/$n.pub.pem" 2>/dev/null
  done
  # The UKM below 2^61, so that 4u still fits in 8 bytes.
  ukm=$(openssl rand -hex 8 | sed 's/^\(.\{14\}\)./\10/')
  ukm=${ukm:0:14}$(printf '%x' $((0x${ukm:14:2} & 0x1f)) | sed 's/^\(.\)$/0\1/')
  out=$(openssl pkeyutl -engine gost -derive -inkey "$tmp/me.pem" -peerkey "$tmp/peer.pub.pem" \
        -pkeyopt ukmhex:"$ukm" 2>/dev/null | xxd -p | tr -d '\n')
  echo "$alg $ps $(num "$tmp/me.pem" 'Private key') $(num "$tmp/peer.pem" X) $(num "$tmp/peer.pem" Y) $ukm $out"
done

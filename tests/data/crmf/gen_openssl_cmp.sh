#!/bin/bash
# Initialization requests of `openssl cmp` (RSA key, mock server) with the
# proof of possession kinds 1 (signature), 0 (raVerified), 2 (keyEncipherment)
# and one with -subject; the first CertReqMsg of each body is cut out by the
# offsets `openssl asn1parse -i` prints.
# Usage: bash tests/data/crmf/gen_openssl_cmp.sh tests/data/crmf
set -e
out=${1:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl genrsa -out "$tmp/k.pem" 2048 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/sk.pem" -out "$tmp/s.pem" -subj /CN=srv -days 10 2>/dev/null
cut_msg() {  # the d=3 SEQUENCE inside the body [0]
  local line off hl l
  line=$(openssl asn1parse -inform DER -in "$1" -i | awk '/d=1 .*cont \[ 0 \]/{f=1;next} f && /d=3 .*SEQUENCE/{print;exit}')
  off=$(echo "$line" | sed 's/^ *\([0-9]*\):.*/\1/')
  hl=$(echo "$line" | sed 's/.*hl=\([0-9]*\).*/\1/')
  l=$(echo "$line" | sed 's/.*l= *\([0-9]*\) .*/\1/')
  dd if="$1" of="$2" bs=1 skip="$off" count=$((hl + l)) 2>/dev/null
}
run() {  # name, extra options
  local name=$1; shift
  openssl cmp -cmd ir -use_mock_srv -srv_secret pass:test -srv_cert "$tmp/s.pem" -srv_key "$tmp/sk.pem" \
    -rsp_cert "$tmp/s.pem" -secret pass:test -ref 1234 -newkey "$tmp/k.pem" -sans example.org \
    -recipient /CN=srv -certout "$tmp/c.pem" -reqout "$tmp/$name.der" "$@" >/dev/null 2>&1 || true
  cut_msg "$tmp/$name.der" "$out/$name.der"
}
run cmp_popo1 -popo 1
run cmp_popo0 -popo 0
run cmp_popo2 -popo 2
run cmp_subject -popo 1 -subject /CN=requester
openssl pkey -in "$tmp/k.pem" -pubout -outform DER -out "$out/cmp_key.spki.der"

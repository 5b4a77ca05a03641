#!/usr/bin/env bash
# A v2 CRL of 10,000 revoked entries (every fourth with a reason code) made by
# `openssl ca -engine gost -gencrl` with a GOST R 34.10-2012 256 CA; writes the
# DER to $1. Run by bench/certmodel before its CRL benchmarks.
set -euo pipefail
out=$1
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cd "$w"
cat > ca.cnf <<'CNF'
[ca]
default_ca = c
[c]
database = ./index.txt
crlnumber = ./crlnumber
default_md = md_gost12_256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key 2>/dev/null
openssl req -engine gost -x509 -new -key ca.key -md_gost12_256 -subj "/CN=bench crl ca" -days 3650 \
  -config ca.cnf -extensions v3_ca -out ca.crt 2>/dev/null
awk 'BEGIN { for (i = 1; i <= 10000; i++) {
  r = (i % 4 == 0) ? ",keyCompromise" : "";
  printf "R\t301231000000Z\t2401%02d%02d%02d%02dZ%s\t%08X\tunknown\t/CN=n%d\n", 1 + i % 28, i % 24, (i / 24) % 60, i % 60, r, i * 7919, i } }' > index.txt
echo 01 > crlnumber
openssl ca -engine gost -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out crl.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out "$out"

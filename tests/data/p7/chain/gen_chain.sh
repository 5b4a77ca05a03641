#!/bin/bash
# A CA for the signed-message tests: a self-signed GOST R 34.10-2012 (256-bit)
# root, 2025..2045, its CRL (empty, 2026-01-01..2040-01-01), and under it a
# leaf certificate (2026-01-01..2040-01-01) for each key of tests/data/p7
# (g01a, g256a, g256tca, g512a, rsa), by `openssl ca -engine gost`.
# Run from anywhere: bash tests/data/p7/chain/gen_chain.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
keys=$(cd "$out/.." && pwd)
E="-engine gost"
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cat > "$w/ext.cnf" <<'CNF'
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
mkdir -p "$w/db/new"
: > "$w/db/index.txt"
echo 01 > "$w/db/serial"
cat > "$w/ca.cnf" <<CNF
[ ca ]
default_ca = c
[ c ]
dir = $w/db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = md_gost12_256
policy = any
unique_subject = no
preserve = yes
copy_extensions = none
crl_extensions = crl_ext
[ crl_ext ]
authorityKeyIdentifier = keyid:always
[ any ]
commonName = supplied
organizationName = optional
CNF
openssl genpkey $E -algorithm gost2012_256 -pkeyopt paramset:A -out "$w/root.key" 2>/dev/null
openssl req $E -new -key "$w/root.key" -md_gost12_256 -subj "/O=Vorna Messages/CN=Message Root" -out "$w/root.csr" 2>/dev/null
openssl ca $E -batch -notext -preserveDN -selfsign -config "$w/ca.cnf" -keyfile "$w/root.key" -in "$w/root.csr" \
  -startdate 20250101000000Z -enddate 20450101000000Z -extfile "$w/ext.cnf" -extensions root -out "$w/root.pem" 2>/dev/null
openssl x509 -in "$w/root.pem" -outform DER -out "$out/root.der"
for k in g01a g256a g256tca g512a rsa; do
  case $k in g01a) md=md_gost94 ;; g512a) md=md_gost12_512 ;; rsa) md=sha256 ;; *) md=md_gost12_256 ;; esac
  openssl req $E -new -key "$keys/$k.key.pem" -"$md" -subj "/O=Vorna Messages/CN=leaf $k" -out "$w/$k.csr" 2>/dev/null
  openssl ca $E -batch -notext -preserveDN -config "$w/ca.cnf" -cert "$w/root.pem" -keyfile "$w/root.key" -in "$w/$k.csr" \
    -startdate 20260101000000Z -enddate 20400101000000Z -extfile "$w/ext.cnf" -extensions leaf -out "$w/$k.pem" 2>/dev/null
  openssl x509 -in "$w/$k.pem" -outform DER -out "$out/leaf_$k.der"
done
openssl ca $E -gencrl -config "$w/ca.cnf" -cert "$w/root.pem" -keyfile "$w/root.key" -crl_lastupdate 20260101000000Z \
  -crl_nextupdate 20400101000000Z -out "$w/root.crl.pem" 2>/dev/null
openssl crl -in "$w/root.crl.pem" -outform DER -out "$out/root.crl"
# Messages of the content of gen_p7.sh by the g256a and rsa leaves: attached
# with -cades, detached, attached.
printf 'The content of the PKCS#7 test messages.\n' > "$w/m.txt"
sig() { # out leaf options...
  o=$1; k=$2; shift 2
  openssl cms $E -sign -binary -in "$w/m.txt" -signer "$out/leaf_$k.der" -inkey "$keys/$k.key.pem" -outform DER \
    -out "$out/$o" "$@" 2>/dev/null
}
sig sign_g256a_cades.der g256a -nodetach -cades
sig sign_g256a_detached.der g256a
sig sign_rsa.der rsa -nodetach -md sha256

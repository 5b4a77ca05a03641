#!/usr/bin/env bash
# Writes tests/data/v3ext/: certificates made by the GOST engine and the DER
# of extension values that openssl writes from configuration texts.
#   bash tests/data/gen_v3ext_engine.sh tests/data/v3ext
# ca.pem / ca.key: a self-signed GOST R 34.10-2012-256 CA (SKI hash, AKI keyid
#   and issuer); ee.der: an end-entity certificate it signs, with a rich SAN
#   (email, DNS, URI, IPv4, IPv6, RID, dirName, otherName), an IAN and an AKI.
# san.der, aki.der: the extension values (cut with `openssl asn1parse
#   -strparse`) of ee.der; san_cfg.der: the SAN of a certificate made with
#   -addext subjectAltName=email:...,DNS:...,URI:...,RID:...,IP:...;
#   aki_cfg.der: its AKI made with authorityKeyIdentifier=keyid,issuer:always.
set -euo pipefail
out=${1:-tests/data/v3ext}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer
[ee]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
subjectAltName = @san
issuerAltName = email:ca@example.org,URI:http://ca.example.org/
[san]
email.1 = user@example.org
DNS.1 = host.example.org
URI.1 = http://www.example.org/path
IP.1 = 192.168.1.20
IP.2 = 2001:db8::1
RID.1 = 1.2.643.100.111
dirName.1 = dir_sect
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.org
[dir_sect]
C = RU
O = Vorna Test
CN = Dir Name
[cfg]
authorityKeyIdentifier = keyid,issuer:always
CNF
openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 3650 \
  -keyout "$out/ca.key" -out "$out/ca.pem" -subj "/C=RU/O=Vorna Test/CN=Vorna Test CA" \
  -config "$tmp/ext.cnf" -extensions ca -set_serial 0x0102 2>/dev/null
openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/ee.key" \
  -out "$tmp/ee.csr" -subj "/C=RU/CN=End Entity/emailAddress=ee@example.org" -config "$tmp/ext.cnf" 2>/dev/null
openssl x509 -engine gost -req -in "$tmp/ee.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -set_serial 77 \
  -days 365 -extfile "$tmp/ext.cnf" -extensions ee -outform DER -out "$out/ee.der" 2>/dev/null
# The offset of the OCTET STRING that follows the extension's OID line.
cut_ext() {  # file.der "OID text" out
  local off
  off=$(openssl asn1parse -inform DER -in "$1" | awk -v t="$2" 'f && /OCTET STRING/ {split($1, a, ":"); print a[1]; exit} index($0, t) {f=1}')
  openssl asn1parse -inform DER -in "$1" -strparse "$off" -noout -out "$3"
}
cut_ext "$out/ee.der" "X509v3 Subject Alternative Name" "$out/san.der"
cut_ext "$out/ee.der" "X509v3 Authority Key Identifier" "$out/aki.der"
openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/c.key" \
  -out "$tmp/c.csr" -subj "/CN=cfg" -config "$tmp/ext.cnf" 2>/dev/null
openssl x509 -engine gost -req -in "$tmp/c.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -set_serial 5 -days 30 \
  -extfile "$tmp/ext.cnf" -extensions cfg \
  -outform DER -out "$tmp/c.der" 2>/dev/null
cut_ext "$tmp/c.der" "X509v3 Authority Key Identifier" "$out/aki_cfg.der"
openssl req -engine gost -x509 -new -key "$tmp/c.key" -subj "/CN=cfg" -config "$tmp/ext.cnf" -days 30 \
  -addext "subjectAltName=email:a@example.org,DNS:d.example.org,URI:http://u.example.org/,RID:1.2.3.4,IP:10.0.0.1" \
  -outform DER -out "$tmp/s.der" 2>/dev/null
cut_ext "$tmp/s.der" "X509v3 Subject Alternative Name" "$out/san_cfg.der"

#!/usr/bin/env bash
# CRL, request and SPKAC fixtures made by the openssl command with the GOST
# engine: CAs (GOST R 34.10-2012 256 paramset A, 512 paramset A, RSA-2048)
# with an end-entity certificate each, v2 CRLs from `openssl ca -gencrl`
# (reasons, crlNumber, AKI; one with GeneralizedTime), a request with
# extensionRequest and challengePassword, and an RSA SPKAC.
# Usage: bash tests/data/gen_crl_req.sh tests/data   (writes crl_*, req_*, spkac_*)
set -euo pipefail
out=$(cd "${1:-$(dirname "$0")}" && pwd)
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cd "$w"
E="-engine gost"
cat > ca.cnf <<'CNF'
[ca]
default_ca = c
[c]
dir = .
database = ./index.txt
crlnumber = ./crlnumber
default_md = default
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_ee]
basicConstraints = CA:false
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
CNF
mk() {  # name, key algorithm options, digest
  local n=$1 alg=$2 md=$3
  openssl genpkey $E $alg -out $n.key 2>/dev/null
  openssl req $E -x509 -new -key $n.key -$md -subj "/CN=crl test $n/O=vorna/INN=007700000001" -days 3650 \
    -set_serial 1 -config ca.cnf -extensions v3_ca -out $n.crt 2>/dev/null
  openssl genpkey $E $alg -out ${n}_ee.key 2>/dev/null
  openssl req $E -new -key ${n}_ee.key -$md -subj "/CN=crl ee $n" -config ca.cnf -out ${n}_ee.csr 2>/dev/null
  openssl x509 $E -req -in ${n}_ee.csr -CA $n.crt -CAkey $n.key -$md -set_serial 0x1234 -days 3650 \
    -extfile ca.cnf -extensions v3_ee -out ${n}_ee.crt 2>/dev/null
  # Revoked: 05 keyCompromise, 1234 (the end-entity certificate) superseded, 03 no reason, 09 cessationOfOperation.
  printf 'R\t301231000000Z\t240101000000Z,keyCompromise\t05\tunknown\t/CN=five\n' > index.txt
  printf 'R\t301231000000Z\t240102000000Z,superseded\t1234\tunknown\t/CN=ee\n' >> index.txt
  printf 'R\t301231000000Z\t240103000000Z\t03\tunknown\t/CN=three\n' >> index.txt
  printf 'R\t301231000000Z\t240104000000Z,cessationOfOperation\t09\tunknown\t/CN=nine\n' >> index.txt
  echo 1000 > crlnumber
  openssl ca $E -config ca.cnf -gencrl -keyfile $n.key -cert $n.crt -md $md -out $n.crl.pem 2>/dev/null
  openssl crl -in $n.crl.pem -outform DER -out "$out/crl_${n}_v2.der"
  openssl x509 -in $n.crt -outform DER -out "$out/crl_${n}_ca.der"
  openssl x509 -in ${n}_ee.crt -outform DER -out "$out/crl_${n}_ee.der"
  cp $n.key "$out/crl_${n}_ca.key"
}
mk gost256 "-algorithm gost2012_256 -pkeyopt paramset:A" md_gost12_256
mk gost512 "-algorithm gost2012_512 -pkeyopt paramset:A" md_gost12_512
# The GOST CAs' private values as the engine prints them (the tests build their keys from these).
for n in gost256 gost512; do
  openssl pkey $E -in $n.key -text -noout 2>/dev/null | sed -n 's/^Private key: *//p' > "$out/crl_${n}_ca.d.txt"
done
mk rsa "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" sha256
# GeneralizedTime thisUpdate and nextUpdate (years after 2049).
echo 2000 > crlnumber
openssl ca $E -config ca.cnf -gencrl -keyfile gost256.key -cert gost256.crt -md md_gost12_256 \
  -crl_lastupdate 20510101000000Z -crl_nextupdate 20520101000000Z -out gen.crl.pem 2>/dev/null
openssl crl -in gen.crl.pem -outform DER -out "$out/crl_gost256_gentime.der"
# A request with challengePassword and extensionRequest.
cat > req.cnf <<'CNF'
[req]
prompt = no
distinguished_name = dn
attributes = attrs
req_extensions = ext
[dn]
CN = req test
O = vorna
[attrs]
challengePassword = secret-word
[ext]
keyUsage = critical, digitalSignature, keyEncipherment
subjectAltName = email:req@example.org
CNF
openssl req $E -new -key gost256_ee.key -md_gost12_256 -config req.cnf -outform DER -out "$out/req_gost256_ext.der"
openssl req -new -key rsa_ee.key -sha256 -config req.cnf -outform DER -out "$out/req_rsa_ext.der"
cp gost256_ee.key "$out/req_gost256.key"
openssl pkey $E -in gost256_ee.key -text -noout 2>/dev/null | sed -n "s/^Private key: *//p" > "$out/req_gost256.d.txt"
# An RSA SPKAC.
openssl spkac -key rsa_ee.key -digest sha256 -challenge hello-spkac | sed -n 's/^SPKAC=//p' | openssl base64 -d -A > "$out/spkac_rsa.der"
cp rsa_ee.key "$out/spkac_rsa.key"

#!/usr/bin/env bash
# Writes tests/data/v3_crld/: ee.der, an end-entity certificate signed by the
# GOST engine with the CA of tests/data/v3ext, carrying crlDistributionPoints
# (a URI and a section with reasons), freshestCRL,
# authorityInfoAccess, subjectInfoAccess, nameConstraints, noCheck and, in the
# generic ASN1:/DER: syntax, privateKeyUsagePeriod, biometricInfo and
# subjectDirectoryAttributes; relname.der, a certificate whose distribution
# point has a standard relativename (A1 around the bare SET); crl.der, a CRL
# of that CA made by openssl ca -engine gost with entries revoked with
# -crl_reason keyCompromise, -crl_reason removeFromCRL, -crl_hold and
# -crl_compromise, a crlNumber of 4660 and an issuingDistributionPoint.
#   bash tests/data/gen_v3_crld_engine.sh tests/data/v3_crld
set -euo pipefail
out=${1:-tests/data/v3_crld}
ca=$(cd "$(dirname "$0")/v3ext" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ee]
crlDistributionPoints = URI:http://crl.example.org/ca.crl, dp2
freshestCRL = URI:http://crl.example.org/delta.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.org/, caIssuers;URI:http://ca.example.org/ca.cer
subjectInfoAccess = caRepository;URI:http://repo.example.org/
nameConstraints = critical, permitted;DNS:.example.org, excluded;email:bad.example.org
noCheck = ignored
2.5.29.16 = DER:3022800f32303234303330353132303030305a810f32303235303330353132303030305a
1.3.6.1.5.5.7.1.2 = ASN1:SEQUENCE:bio
2.5.29.9 = ASN1:SEQUENCE:sda
[dp2]
fullname = URI:http://crl2.example.org/ca.crl
reasons = keyCompromise, CACompromise
[bio]
entry = SEQUENCE:bio_entry
[bio_entry]
type = INTEGER:1
alg = SEQUENCE:bio_alg
hash = FORMAT:HEX,OCTETSTRING:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
[bio_alg]
oid = OID:1.2.643.2.2.9
param = NULL
[sda]
attr = SEQUENCE:sda_attr
[sda_attr]
oid = OID:1.3.6.1.5.5.7.9.1
vals = SET:sda_vals
[sda_vals]
v = GENERALIZEDTIME:19900101000000Z
[rel]
crlDistributionPoints = dprel
[dprel]
relativename = rdn
[rdn]
CN = Vorna CRL
CNF
openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/ee.key" \
  -out "$tmp/ee.csr" -subj "/C=RU/CN=Crld EE" -config "$tmp/ext.cnf"
openssl x509 -engine gost -req -in "$tmp/ee.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -set_serial 80 \
  -days 3650 -extfile "$tmp/ext.cnf" -extensions ee -outform DER -out "$out/ee.der"
openssl x509 -engine gost -req -in "$tmp/ee.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -set_serial 81 \
  -days 3650 -extfile "$tmp/ext.cnf" -extensions rel -outform DER -out "$out/relname.der"
# The CRL: a small openssl ca set-up over a fresh database.
mkdir -p "$tmp/ca/new"
: > "$tmp/ca/index.txt"
echo 1234 > "$tmp/ca/crlnumber"
cat > "$tmp/ca.cnf" <<CNF
[ca]
default_ca = vca
[vca]
dir = $tmp/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
certificate = $ca/ca.pem
private_key = $ca/ca.key
crlnumber = \$dir/crlnumber
default_md = md_gost12_256
default_crl_days = 30
crl_extensions = crl_ext
policy = any
[any]
commonName = supplied
[crl_ext]
issuingDistributionPoint = critical, @idp
[idp]
fullname = URI:http://crl.example.org/ca.crl
onlysomereasons = keyCompromise, superseded
onlyuser = TRUE
CNF
for s in 10 11 12 13; do
  openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/k$s.key" \
    -out "$tmp/r$s.csr" -subj "/CN=Revoked $s" -config "$tmp/ext.cnf"
  openssl x509 -engine gost -req -in "$tmp/r$s.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -set_serial $s \
    -days 3650 -out "$tmp/c$s.pem" 2>/dev/null
done
openssl ca -engine gost -config "$tmp/ca.cnf" -revoke "$tmp/c10.pem" -crl_reason keyCompromise 2>/dev/null
openssl ca -engine gost -config "$tmp/ca.cnf" -revoke "$tmp/c11.pem" -crl_reason removeFromCRL 2>/dev/null
openssl ca -engine gost -config "$tmp/ca.cnf" -revoke "$tmp/c12.pem" -crl_hold holdInstructionCallIssuer 2>/dev/null
openssl ca -engine gost -config "$tmp/ca.cnf" -revoke "$tmp/c13.pem" -crl_compromise 20240305120000Z 2>/dev/null
openssl ca -engine gost -config "$tmp/ca.cnf" -gencrl -out "$tmp/crl.pem" 2>/dev/null
openssl crl -in "$tmp/crl.pem" -outform DER -out "$out/crl.der"

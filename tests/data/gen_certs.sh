#!/bin/bash
# Certificate fixtures made by openssl with the GOST engine: self-signed CAs
# (GOST R 34.10-2012 256-bit on paramsets A and B, 512-bit, RSA-2048) with
# INN/OGRN/SNILS subjects, one end-entity certificate from each (ten
# extensions), a PKCS#10 request with extensionRequest and challengePassword,
# v2 CRLs from `openssl ca -gencrl` and an RSA SPKAC. For every GOST key the
# private value `openssl pkey -text` prints goes to NAME.d.txt; RSA keys are
# also kept in traditional DER.
#   bash tests/data/gen_certs.sh tests/data/certs
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out"
cd "$out"
E="-engine gost"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/ext.cnf" <<'CNF'
[ ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
[ ee ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = email:user@example.ru, IP:192.0.2.7
crlDistributionPoints = URI:http://crl.example.ru/ca.crl
certificatePolicies = 1.2.643.100.113.1, 1.2.643.100.113.2
authorityInfoAccess = caIssuers;URI:http://ca.example.ru/ca.crt, OCSP;URI:http://ocsp.example.ru
subjectSignTool = ASN1:UTF8:Vorna test signing tool
[ req_ext ]
keyUsage = digitalSignature
subjectAltName = DNS:req.example.ru
CNF

subj() { echo "/C=RU/O=Vorna Test/CN=$1/INN=007712345678/OGRN=1027700132195/SNILS=12345678901"; }

gost_key() {  # name algorithm paramset
  openssl genpkey $E -algorithm "$2" -pkeyopt "paramset:$3" -out "$1.key.pem" 2>/dev/null
  openssl pkey $E -in "$1.key.pem" -text -noout 2>/dev/null | sed -n 's/^Private key: *//p' > "$1.d.txt"
}
rsa_key() {
  openssl genrsa -out "$1.key.pem" 2048 2>/dev/null
  openssl rsa -in "$1.key.pem" -traditional -outform DER -out "$1.key.der" 2>/dev/null
}

for spec in "ca256a gost2012_256 A md_gost12_256" "ca256b gost2012_256 B md_gost12_256" \
            "ca512 gost2012_512 A md_gost12_512" "carsa rsa - sha256"; do
  set -- $spec
  name=$1 alg=$2 ps=$3 md=$4
  ee=ee${name#ca}
  if [ "$alg" = rsa ]; then rsa_key "$name"; rsa_key "$ee"; else gost_key "$name" "$alg" "$ps"; gost_key "$ee" "$alg" "$ps"; fi
  openssl req $E -x509 -new -key "$name.key.pem" -"$md" -subj "$(subj "CA $name")" -days 3650 \
    -set_serial 0x1001 -config "$tmp/ext.cnf" -extensions ca -outform DER -out "$name.der" 2>/dev/null
  openssl req $E -new -key "$ee.key.pem" -"$md" -subj "$(subj "User $ee")" -out "$tmp/$ee.csr" 2>/dev/null
  openssl x509 $E -req -in "$tmp/$ee.csr" -CA "$name.der" -CAform DER -CAkey "$name.key.pem" -"$md" \
    -set_serial 0x2002 -days 365 -extfile "$tmp/ext.cnf" -extensions ee -outform DER -out "$ee.der" 2>/dev/null
done

# A PKCS#10 request with extensionRequest and challengePassword.
cat > "$tmp/req.cnf" <<'CNF'
[ req ]
distinguished_name = dn
attributes = attrs
req_extensions = req_ext
prompt = no
[ dn ]
CN = Request 256A
[ attrs ]
challengePassword = test challenge
[ req_ext ]
keyUsage = digitalSignature
subjectAltName = DNS:req.example.ru
CNF
openssl req $E -new -key ee256a.key.pem -md_gost12_256 -config "$tmp/req.cnf" -outform DER -out req256a.der 2>/dev/null

# v2 CRLs of the 256A CA: reasons, crlNumber, AKI; one in GeneralizedTime.
ca_dir=$tmp/ca
mkdir -p "$ca_dir"
: > "$ca_dir/index.txt"
echo 10 > "$ca_dir/crlnumber"
openssl x509 -inform DER -in ca256a.der -out "$ca_dir/ca.pem"
cat > "$tmp/ca.cnf" <<CNF
[ ca ]
default_ca = c
[ c ]
database = $ca_dir/index.txt
crlnumber = $ca_dir/crlnumber
certificate = $ca_dir/ca.pem
private_key = $PWD/ca256a.key.pem
default_md = md_gost12_256
default_crl_days = 30
crl_extensions = crl_ext
[ crl_ext ]
authorityKeyIdentifier = keyid
CNF
openssl x509 -inform DER -in ee256a.der -out "$ca_dir/ee.pem"
openssl ca $E -config "$tmp/ca.cnf" -revoke "$ca_dir/ee.pem" -crl_reason keyCompromise 2>/dev/null
openssl ca $E -config "$tmp/ca.cnf" -gencrl -out "$tmp/crl.pem" 2>/dev/null
openssl crl -in "$tmp/crl.pem" -outform DER -out crl256a.der
openssl ca $E -config "$tmp/ca.cnf" -gencrl -crl_lastupdate 20500101000000Z -crl_nextupdate 20510101000000Z \
  -out "$tmp/crl2.pem" 2>/dev/null
openssl crl -in "$tmp/crl2.pem" -outform DER -out crl256a_gentime.der

# An RSA SPKAC (the GOST engine cannot sign one).
openssl spkac -key eersa.key.pem -challenge vorna -out "$tmp/spkac.txt" 2>/dev/null
sed -n 's/^SPKAC=//p' "$tmp/spkac.txt" | base64 -d > spkac_rsa.der

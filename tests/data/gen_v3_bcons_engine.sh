#!/usr/bin/env bash
# Writes tests/data/v3_bcons/ee.der: an end-entity certificate signed by the
# GOST engine with the CA of tests/data/v3ext, carrying keyUsage,
# basicConstraints with pathlen, extendedKeyUsage, certificatePolicies (a bare
# policy and a section with CPS and a userNotice under ia5org),
# policyMappings, policyConstraints, inhibitAnyPolicy, nsComment, nsCertType,
# subjectSignTool (ASN1:FORMAT:UTF8,UTF8:, so that the UTF-8 text is taken
# as it is), issuerSignTool (ASN1:SEQUENCE:) and the
# certificate template name (ASN1:BMPSTRING:).
#   bash tests/data/gen_v3_bcons_engine.sh tests/data/v3_bcons
set -euo pipefail
out=${1:-tests/data/v3_bcons}
ca=$(dirname "$0")/v3ext
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ee]
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
basicConstraints = critical, CA:true, pathlen:3
extendedKeyUsage = serverAuth, clientAuth, 1.2.643.2.2.34.6
certificatePolicies = ia5org, 1.2.643.100.113.1, @pol
policyMappings = 1.2.643.100.113.1:1.2.643.100.113.2
policyConstraints = requireExplicitPolicy:2, inhibitPolicyMapping:0
inhibitAnyPolicy = 1
nsComment = "Vorna test comment"
nsCertType = client, email
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8:Средство подписи КС1
1.2.643.100.112 = ASN1:SEQUENCE:istool
1.3.6.1.4.1.311.20.2 = ASN1:BMPSTRING:User
[pol]
policyIdentifier = 1.2.643.100.113.2
CPS.1 = http://cps.example.org/
userNotice.1 = @notice
[notice]
explicitText = "Explicit notice"
organization = "Vorna Org"
noticeNumbers = 1, 2, 3
[istool]
signTool = FORMAT:UTF8,UTF8:СКЗИ Инструмент
cATool = FORMAT:UTF8,UTF8:ПАК Центр
signToolCert = FORMAT:UTF8,UTF8:СФ/124-0001
cAToolCert = FORMAT:UTF8,UTF8:СФ/128-0002
CNF
openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/ee.key" \
  -out "$tmp/ee.csr" -subj "/C=RU/CN=Bcons EE" -config "$tmp/ext.cnf" 2>/dev/null
openssl x509 -engine gost -req -in "$tmp/ee.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -set_serial 78 \
  -days 3650 -extfile "$tmp/ext.cnf" -extensions ee -outform DER -out "$out/ee.der" 2>/dev/null

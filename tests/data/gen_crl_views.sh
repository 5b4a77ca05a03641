#!/usr/bin/env bash
# CRL, request and SPKAC fixtures for the parsed views, made by the openssl
# command with the GOST engine from the CAs of gen_crl_req.sh:
#  - crl_views/revoke_*.pem: CRLs of the GOST 2012-256 and RSA CAs after
#    `openssl ca -revoke` with reasons, then `-gencrl` (PEM as written);
#  - crl_views/req_*.der|.pem: requests from `openssl req -new` (GOST 2012-256
#    and 2012-512, RSA, DSA) with `-addext` and a challengePassword; the
#    GOST 2012-256 one also as "NEW CERTIFICATE REQUEST" PEM, as its bare
#    base64 body and as that body in double quotes;
#  - crl_views/spkac_*.b64|.der: SPKACs from `openssl spkac` (GOST 2012-256
#    with -digest md_gost12_256, and RSA), base64 and raw DER;
#  - crl_views/*.key: the keys.
# Usage: bash tests/data/gen_crl_views.sh tests/data
set -euo pipefail
data=$(cd "${1:-$(dirname "$0")}" && pwd)
out="$data/crl_views"
mkdir -p "$out"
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
new_certs_dir = .
serial = ./serial
default_md = default
default_days = 365
default_crl_days = 7
policy = p
[p]
commonName = supplied
CNF
for n in gost256 rsa; do
  md=md_gost12_256; [ $n = rsa ] && md=sha256
  : > index.txt; echo 01 > crlnumber; echo 10 > serial
  openssl x509 -inform DER -in "$data/crl_${n}_ca.der" -out ca.pem
  cp "$data/crl_${n}_ca.key" ca.key
  # Three end-entity certificates signed by the CA, revoked with reasons.
  for i in 1 2 3; do
    openssl req $E -new -newkey rsa:1024 -nodes -keyout ee$i.key -subj "/CN=revoked $i" -out ee$i.csr 2>/dev/null
    openssl ca $E -batch -config ca.cnf -cert ca.pem -keyfile ca.key -md $md -in ee$i.csr -out ee$i.pem \
      -notext 2>/dev/null
  done
  openssl ca $E -config ca.cnf -cert ca.pem -keyfile ca.key -md $md -revoke ee1.pem -crl_reason keyCompromise 2>/dev/null
  openssl ca $E -config ca.cnf -cert ca.pem -keyfile ca.key -md $md -revoke ee2.pem -crl_reason affiliationChanged 2>/dev/null
  openssl ca $E -config ca.cnf -cert ca.pem -keyfile ca.key -md $md -revoke ee3.pem 2>/dev/null
  openssl ca $E -config ca.cnf -gencrl -cert ca.pem -keyfile ca.key -md $md -out "$out/revoke_$n.pem" 2>/dev/null
  cp ca.pem "$out/ca_$n.pem"
done
# Requests.
cat > req.cnf <<'CNF'
[req]
distinguished_name = dn
attributes = attrs
prompt = no
[dn]
CN = request view
O = vorna
[attrs]
challengePassword = view-secret
CNF
openssl genpkey $E -algorithm gost2012_256 -pkeyopt paramset:A -out "$out/req_gost256.key" 2>/dev/null
openssl genpkey $E -algorithm gost2012_512 -pkeyopt paramset:A -out "$out/req_gost512.key" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/req_rsa.key" 2>/dev/null
openssl dsaparam -out dsap.pem 1024 2>/dev/null
openssl gendsa -out "$out/req_dsa.key" dsap.pem 2>/dev/null
for n in gost256:md_gost12_256 gost512:md_gost12_512 rsa:sha256 dsa:sha1; do
  k=${n%%:*}; md=${n#*:}
  openssl req $E -new -key "$out/req_$k.key" -$md -config req.cnf \
    -addext "keyUsage=critical,digitalSignature" -addext "subjectAltName=email:view@example.org" \
    -outform DER -out "$out/req_$k.der" 2>/dev/null
  openssl req -inform DER -in "$out/req_$k.der" -out "$out/req_$k.pem"
done
sed 's/CERTIFICATE REQUEST/NEW CERTIFICATE REQUEST/' "$out/req_gost256.pem" > "$out/req_gost256_new.pem"
grep -v -- '-----' "$out/req_gost256.pem" > "$out/req_gost256.body"
{ printf '"'; head -c -1 "$out/req_gost256.body"; printf '"\n'; } > "$out/req_gost256.quoted"
# SPKACs.
openssl spkac $E -key "$out/req_gost256.key" -digest md_gost12_256 -challenge gost-challenge 2>/dev/null \
  | sed -n 's/^SPKAC=//p' | tr -d '\n' > "$out/spkac_gost256.b64"
openssl spkac -key "$out/req_rsa.key" -digest sha256 -challenge rsa-challenge \
  | sed -n 's/^SPKAC=//p' | tr -d '\n' > "$out/spkac_rsa.b64"
for n in gost256 rsa; do openssl base64 -d -A -in "$out/spkac_$n.b64" -out "$out/spkac_$n.der"; done

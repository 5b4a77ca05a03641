#!/bin/bash
# Makes the distinguished-name fixtures of this folder with the openssl
# command and the GOST engine: subjects of self-signed GOST certificates cut
# out with `openssl asn1parse`, and names written with `openssl asn1parse
# -genconf`. Run from this folder: bash gen_names.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

subj='/CN=Иванов Иван Иванович/O=ООО "Ромашка"/L=Москва/C=RU/INN=007712345678/OGRN=1027700132195/SNILS=12345678901'

cat > "$tmp/pkix.cnf" <<'CNF'
[req]
distinguished_name = dn
string_mask = pkix
x509_extensions = ext
[dn]
[ext]
basicConstraints = critical,CA:TRUE
CNF

cert() {  # output, extra req arguments...
  local out=$1
  shift
  openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/key.pem" \
    -days 30 -utf8 "$@" -outform DER -out "$tmp/$out.cer" 2>/dev/null
  # The subject is the sixth element of the TBS body (after [0] version,
  # serial, signature, issuer, validity).
  local line
  line=$(openssl asn1parse -inform DER -in "$tmp/$out.cer" | awk '/:d=2 / { n++; if (n == 6) { print; exit } }')
  local off hl len
  off=$(echo "$line" | sed 's/^ *\([0-9]*\):.*/\1/')
  hl=$(echo "$line" | sed 's/.*hl= *\([0-9]*\).*/\1/')
  len=$(echo "$line" | sed 's/.*l= *\([0-9]*\) cons.*/\1/')
  dd if="$tmp/$out.cer" of="$out.der" bs=1 skip="$off" count=$((hl + len)) status=none
}

cert subject_utf8 -subj "$subj"
cert subject_bmp -config "$tmp/pkix.cnf" -subj "$subj"
cert subject_multi -multivalue-rdn -subj '/CN=Тест+OU=Отдел кадров/O=Org/C=RU/INN=007712345678'
openssl asn1parse -genconf nonder.cnf -out nonder.der >/dev/null
openssl asn1parse -genconf postal.cnf -out postal.der >/dev/null

#!/bin/sh
# Makes the time-stamping fixtures of tests/appservices with openssl and the
# GOST engine: a GOST R 34.10-2012 CA and TSA certificates signed by it, with
# keys of the three GOST kinds and extendedKeyUsage variants. Run from anywhere:
#   sh tests/data/tsp/gen_tsp.sh
set -eu
cd "$(dirname "$0")"
E="-engine gost"
SUBJ="/C=RU/O=Vorna TSA Test"
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT

key() { # name algorithm paramset
  [ -f "$1.key.pem" ] || openssl genpkey $E -algorithm "$2" -pkeyopt "paramset:$3" -out "$1.key.pem" 2>/dev/null
}
key ca gost2012_256 A
[ -f ca.pem ] || openssl req $E -x509 -new -key ca.key.pem -md_gost12_256 -days 3650 -subj "$SUBJ/CN=TSA CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -set_serial 1 -out ca.pem 2>/dev/null

# tsa certificate signed by the CA: name key-name eku-line serial
tsa() {
  [ -f "$1.pem" ] && return 0
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n%s\n' "$3" > "$w/ext"
  case $2 in tsa01) md=md_gost94 ;; tsa512) md=md_gost12_512 ;; *) md=md_gost12_256 ;; esac
  openssl req $E -new -key "$2.key.pem" -$md -subj "$SUBJ/CN=$1" -out "$w/req" 2>/dev/null
  openssl x509 $E -req -in "$w/req" -CA ca.pem -CAkey ca.key.pem -md_gost12_256 -days 3650 -set_serial "$4" \
    -extfile "$w/ext" -out "$1.pem" 2>/dev/null
}
key tsa01 gost2001 A
key tsa256 gost2012_256 A
key tsa512 gost2012_512 A
tsa tsa01 tsa01 "extendedKeyUsage=critical,timeStamping" 0x1001
tsa tsa256 tsa256 "extendedKeyUsage=critical,timeStamping" 0x1002
tsa tsa512 tsa512 "extendedKeyUsage=critical,timeStamping" 0x1003
tsa eku_noncrit tsa256 "extendedKeyUsage=timeStamping" 0x1004
tsa eku_two tsa256 "extendedKeyUsage=critical,timeStamping,serverAuth" 0x1005
tsa eku_none tsa256 "subjectKeyIdentifier=hash" 0x1006
tsa eku_other tsa256 "extendedKeyUsage=critical,codeSigning" 0x1007
for c in ca tsa01 tsa256 tsa512 eku_noncrit eku_two eku_none eku_other; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
done

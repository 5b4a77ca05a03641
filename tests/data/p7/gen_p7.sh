#!/bin/sh
# Makes the PKCS#7/CMS fixtures of tests/messages and the key-transport values
# of tests/publickey with openssl and the GOST engine. Run from anywhere:
#   sh tests/data/p7/gen_p7.sh
set -eu
cd "$(dirname "$0")"
E="-engine gost"
SUBJ="/C=RU/O=Vorna Test"
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT

# Keys and self-signed certificates: gost2001 A, gost2012_256 A and TCA,
# gost2012_512 A, RSA-2048.
mk() { # name algorithm paramset digest
  if [ "$2" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key.pem" 2>/dev/null
  else
    openssl genpkey $E -algorithm "$2" -pkeyopt "paramset:$3" -out "$1.key.pem" 2>/dev/null
  fi
  openssl req $E -x509 -new -key "$1.key.pem" "-$4" -days 3650 -subj "$SUBJ/CN=$1" \
    -set_serial "0x$(printf %s "$1" | od -An -tx1 | tr -d ' \n' | cut -c1-12)" -outform DER -out "$1.der" 2>/dev/null
}
[ -f g01a.der ] || mk g01a gost2001 A md_gost94
[ -f g256a.der ] || mk g256a gost2012_256 A md_gost12_256
[ -f g256tca.der ] || mk g256tca gost2012_256 TCA md_gost12_256
[ -f g512a.der ] || mk g512a gost2012_512 A md_gost12_512
[ -f rsa.der ] || mk rsa rsa - sha256

printf 'The content of the PKCS#7 test messages.\n' > "$w/m.txt"
sig() { # out cert flags...
  o=$1; c=$2; shift 2
  openssl cms $E -sign -binary -in "$w/m.txt" -signer "$c.der" -inkey "$c.key.pem" -outform DER -out "$o" "$@" 2>/dev/null
}
for c in g01a g256a g256tca g512a rsa; do
  sig "sign_${c}.der" $c -nodetach
  sig "sign_${c}_detached.der" $c
done
sig sign_g256a_cades.der g256a -nodetach -cades
sig sign_g256a_keyid.der g256a -nodetach -keyid
sig sign_g256a_stream.der g256a -nodetach -stream

for c in g01a g256a g256tca g512a; do
  openssl cms $E -encrypt -binary -gost89 -in "$w/m.txt" -outform DER -out "env_${c}.der" "$c.der" 2>/dev/null
done
openssl cms -encrypt -binary -aes256 -in "$w/m.txt" -outform DER -out env_rsa_aes256.der rsa.der
openssl cms -encrypt -binary -des3 -in "$w/m.txt" -outform DER -out env_rsa_des3.der rsa.der
openssl cms -encrypt -binary -aes256 -in "$w/m.txt" -outform DER -out env_rsa_pwri.der -recip rsa.der \
  -pwri_password secret12
openssl cms -EncryptedData_encrypt -binary -aes-128-cbc -secretkey 000102030405060708090A0B0C0D0E0F \
  -in "$w/m.txt" -outform DER -out encrypted.der
openssl cms -digest_create -binary -in "$w/m.txt" -outform DER -out digest.der
for c in g256a rsa g512a; do openssl x509 -inform DER -in $c.der; done > "$w/c.pem"
openssl crl2pkcs7 -nocrl -certfile "$w/c.pem" -outform DER -out certs.der
openssl crl2pkcs7 -in ../certs/crl256a.der -inform DER -outform DER -out crl.der
openssl crl2pkcs7 -nocrl -certfile "$w/c.pem" -out certs.pem

# GostR3410-KeyTransport values: the engine's pkeyutl encryption of a 32-byte
# key, and the encryptedKey of each enveloped message.
head -c 32 /dev/urandom > "$w/cek"
for c in g01a g256a g512a; do
  openssl x509 -inform DER -in "$c.der" -out "$w/$c.pem"
  openssl pkeyutl $E -encrypt -certin -inkey "$w/$c.pem" -in "$w/cek" -out "kt_pkeyutl_${c}.der" 2>/dev/null
done
for c in g01a g256a g256tca g512a; do
  off=$(openssl asn1parse -inform DER -in "env_${c}.der" | awk -F: '/OCTET STRING/ && /HEX DUMP/ {print $1; exit}' | tr -d " ")
  openssl asn1parse -inform DER -in "env_${c}.der" -strparse "$off" -noout -out "kt_cms_${c}.der"
done

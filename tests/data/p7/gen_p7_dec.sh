#!/bin/sh
# Makes the further openssl messages the reading tests open: signed messages
# without signed attributes, a SHA-256 digested message, DES-EDE3 encrypted
# data, and AES-128 encrypted data under a key of 8 bytes and 8 zero bytes.
# Run from anywhere (the keys of gen_p7.sh must be there):
#   sh tests/data/p7/gen_p7_dec.sh
set -eu
cd "$(dirname "$0")"
E="-engine gost"
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
printf 'The content of the PKCS#7 test messages.\n' > "$w/m.txt"
for c in g01a g256a g512a rsa; do
  openssl cms $E -sign -binary -noattr -nodetach -in "$w/m.txt" -signer "$c.der" -inkey "$c.key.pem" \
    -outform DER -out "sign_${c}_noattr.der" 2>/dev/null
done
openssl cms -digest_create -md sha256 -binary -in "$w/m.txt" -outform DER -out digest_sha256.der
openssl cms -EncryptedData_encrypt -binary -des3 -secretkey 0123456789ABCDEFFEDCBA98765432100011223344556677 \
  -in "$w/m.txt" -outform DER -out encrypted_des3.der
openssl cms -EncryptedData_encrypt -binary -aes-128-cbc -secretkey 01020304050607080000000000000000 \
  -in "$w/m.txt" -outform DER -out encrypted_zero_filled.der
# Signed by the end-entity certificates of ../certs (their CAs verify them).
for c in ee256a eersa; do
  openssl x509 -inform DER -in "../certs/$c.der" -out "$w/$c.pem"
  openssl cms $E -sign -binary -nodetach -in "$w/m.txt" -signer "$w/$c.pem" -inkey "../certs/$c.key.pem" \
    -outform DER -out "sign_${c}.der" 2>/dev/null
done

#!/bin/sh
# Container-store fixtures: "store.pfx" files made by openssl pkcs12 from the
# RSA certificate and key of ../p12, and the expected key and certificate
# bytes, all by openssl itself.
set -e
cd "$(dirname "$0")"
openssl pkey -inform DER -in ../p12/rsa_key.der -out rsa.key
openssl x509 -inform DER -in ../p12/rsa.der -out rsa.pem
# With a password: PBE-SHA1-3DES key and certificate bags, a SHA-1 MAC.
mkdir -p pw nopw
openssl pkcs12 -export -inkey rsa.key -in rsa.pem -name A -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES \
  -macalg sha1 -passout pass:secret -out pw/store.pfx
# Without a password: plain key bag, no encryption, no MAC.
openssl pkcs12 -export -inkey rsa.key -in rsa.pem -name A -keypbe NONE -certpbe NONE -nomac \
  -passout pass: -out nopw/store.pfx
# What the store must hand out.
# (openssl pkey -outform DER writes the traditional RSAPrivateKey; the
# store gives PKCS#8, which openssl pkcs8 -topk8 -nocrypt writes.)
openssl pkcs12 -in pw/store.pfx -passin pass:secret -nocerts -nodes | openssl pkcs8 -topk8 -nocrypt -outform DER -out rsa_key.der
openssl pkcs12 -in nopw/store.pfx -passin pass: -nocerts -nodes | openssl pkcs8 -topk8 -nocrypt -outform DER -out rsa_key_nopw.der
openssl pkcs12 -in pw/store.pfx -passin pass:secret -nokeys -clcerts | openssl x509 -outform DER -out rsa_cert.der
rm -f rsa.key rsa.pem

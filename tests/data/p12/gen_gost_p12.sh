#!/usr/bin/env bash
# PKCS#12 files made by openssl and its GOST engine, and by the JDK's keytool,
# for the interoperability tests. Run in tests/data/p12: bash gen_gost_p12.sh
set -euo pipefail
E="-engine gost"
export LC_ALL=C.UTF-8
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# GOST 2012-256 and 2001 keys with self-signed certificates.
for alg in gost2012_256 gost2001; do
  openssl genpkey $E -algorithm $alg -pkeyopt paramset:A -out "$tmp/$alg.key" 2>/dev/null
  openssl req $E -x509 -new -key "$tmp/$alg.key" -subj "/CN=p12 test $alg" -days 3650 \
    -out "$tmp/$alg.pem" 2>/dev/null
  openssl pkey $E -in "$tmp/$alg.key" -pubout -outform DER -out "${alg}_pub.der" 2>/dev/null
  openssl pkcs12 -export $E -inkey "$tmp/$alg.key" -in "$tmp/$alg.pem" -name "gost entry" \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout pass:secret -out "${alg}_3des.p12" 2>/dev/null
done
k="$tmp/gost2012_256.key"; c="$tmp/gost2012_256.pem"
# The engine's GOST MACs: GOST R 34.11-94 over the RFC 7292 key (LEGACY_GOST_PKCS12=1),
# and Streebog-256 over its own key derivation.
LEGACY_GOST_PKCS12=1 openssl pkcs12 -export $E -inkey "$k" -in "$c" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES \
  -macalg md_gost94 -passout pass:secret -out gost2012_256_mac94.p12 2>/dev/null
openssl pkcs12 -export $E -inkey "$k" -in "$c" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES \
  -macalg md_gost12_256 -passout pass:secret -out gost2012_256_mac12.p12 2>/dev/null
# The engine's GOST PBE (PBES2 with HMAC-Streebog-512) for the key.
openssl pkcs12 -export $E -inkey "$k" -in "$c" -keypbe gost89 -certpbe PBE-SHA1-3DES -macalg sha1 \
  -passout pass:secret -out gost2012_256_gost89.p12 2>/dev/null

# RSA: -legacy, the empty password, a UTF-8 Cyrillic password.
openssl pkey -inform DER -in rsa_key.der -out "$tmp/rsa.key"
openssl x509 -inform DER -in rsa.der -out "$tmp/rsa.pem"
openssl pkcs12 -export -legacy -inkey "$tmp/rsa.key" -in "$tmp/rsa.pem" -name "rsa entry" -passout pass:secret \
  -out rsa_legacy.p12
openssl pkcs12 -export -inkey "$tmp/rsa.key" -in "$tmp/rsa.pem" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES \
  -macalg sha1 -passout pass: -out rsa_empty.p12
openssl pkcs12 -export -inkey "$tmp/rsa.key" -in "$tmp/rsa.pem" -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES \
  -macalg sha1 -passout "pass:пароль" -out rsa_cyrillic.p12

# The JDK: its legacy algorithms (RC2-40 certificates, 3DES keys, SHA-1 MAC) and its defaults.
keytool -genkeypair -J-Dkeystore.pkcs12.legacy -storetype PKCS12 -keyalg RSA -keysize 2048 -alias jdk \
  -dname "CN=p12 test JDK" -validity 3650 -storepass secret -keystore "$tmp/jdk_legacy.p12" >/dev/null 2>&1
cp "$tmp/jdk_legacy.p12" jdk_legacy.p12
keytool -genkeypair -storetype PKCS12 -keyalg RSA -keysize 2048 -alias jdk -dname "CN=p12 test JDK" \
  -validity 3650 -storepass secret -keystore "$tmp/jdk_default.p12" >/dev/null 2>&1
cp "$tmp/jdk_default.p12" jdk_default.p12

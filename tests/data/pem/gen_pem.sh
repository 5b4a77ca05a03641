#!/bin/sh
# PEM and encrypted PKCS#8 fixtures made by the openssl command (and the GOST
# engine for the GOST key). Run from the repository root:
#   sh tests/data/pem/gen_pem.sh
set -e
D=tests/data/pem
P=pass:secret12
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/rsa.p8.pem
openssl pkcs8 -topk8 -nocrypt -in $D/rsa.p8.pem -outform DER -out $D/rsa.p8.der
openssl rsa -in $D/rsa.p8.pem -traditional -outform DER -out $D/rsa.der
for c in des3 aes128 aes256; do
  openssl rsa -in $D/rsa.p8.pem -traditional -$c -passout $P -out $D/rsa_$c.pem
done
openssl ecparam -name prime256v1 -genkey -noout -out $D/ec.pem
openssl ec -in $D/ec.pem -outform DER -out $D/ec.der
openssl ec -in $D/ec.pem -aes256 -passout $P -out $D/ec_aes256.pem
openssl pkcs8 -topk8 -in $D/rsa.p8.pem -v2 des3 -v2prf hmacWithSHA1 -passout $P -outform DER -out $D/rsa_p8_des3.der
openssl pkcs8 -topk8 -in $D/rsa.p8.pem -v2 aes-256-cbc -v2prf hmacWithSHA1 -passout $P -out $D/rsa_p8_aes256.pem
openssl pkcs8 -topk8 -in $D/rsa.p8.pem -v2 aes-256-cbc -passout $P -outform DER -out $D/rsa_p8_sha256prf.der
openssl pkcs8 -topk8 -in $D/rsa.p8.pem -v1 PBE-MD5-DES -provider legacy -provider default -passout $P \
  -outform DER -out $D/rsa_p8_md5des.der
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out $D/gost256.p8.pem
openssl pkcs8 -engine gost -topk8 -nocrypt -in $D/gost256.p8.pem -outform DER -out $D/gost256.p8.der
openssl pkcs8 -engine gost -topk8 -in $D/gost256.p8.pem -v2 gost89 -v2prf hmacWithSHA1 -passout $P -outform DER -out $D/gost256_p8_gost89.der
openssl pkcs8 -engine gost -topk8 -in $D/gost256.p8.pem -v2 gost89 -v2prf id-HMACGostR3411-94 -passout $P \
  -outform DER -out $D/gost256_p8_gostprf.der
openssl req -x509 -new -key $D/rsa.p8.pem -subj /CN=pem-test -days 3650 -out $D/cert.pem
openssl x509 -in $D/cert.pem -outform DER -out $D/cert.der
openssl genpkey -paramfile tests/data/dsa1024_160.pem -out $D/dsa.p8.pem
openssl nseq -toseq -in $D/cert.pem -out $D/nseq.pem

#!/bin/sh
# Envelopes made by Bouncy Castle (tests/messages/java/CmsCheck.java, mode
# "envelope") for the certificates of this folder: key transport and key
# agreement to each GOST certificate, RSA under AES-256-CBC and DES-EDE3-CBC.
# Run from the repository root: sh tests/data/p7/gen_bc_env.sh
set -e
D=tests/data/p7
J=$(mktemp -d)
CP=$J:/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar
javac -cp "$CP" -d "$J" tests/messages/java/CmsCheck.java
printf 'BC enveloped content\n' > "$J/content"
for c in g01a g256a g512a; do
  java -cp "$CP" CmsCheck envelope kt-gost $D/$c.der "$J/content" $D/bc_kt_$c.der
  java -cp "$CP" CmsCheck envelope ka-gost $D/$c.der "$J/content" $D/bc_ka_$c.der
done
java -cp "$CP" CmsCheck envelope rsa-aes256 $D/rsa.der "$J/content" $D/bc_rsa_aes256.der
java -cp "$CP" CmsCheck envelope rsa-des3 $D/rsa.der "$J/content" $D/bc_rsa_des3.der
rm -rf "$J"

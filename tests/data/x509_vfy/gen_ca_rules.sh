#!/bin/sh
# RSA chains whose intermediate breaks a CA rule: a root with pathlen:0, an
# intermediate CA under it, and intermediates with CA:FALSE (not critical),
# without basicConstraints, and without keyCertSign; a leaf under each.
# Run from the repository root: sh tests/data/x509_vfy/gen_ca_rules.sh
set -e
o=tests/data/x509_vfy
t=$(mktemp -d)
openssl genrsa -out $t/k.pem 2048 2>/dev/null
openssl req -x509 -new -key $t/k.pem -subj "/CN=Rules Root" -days 3650 -sha256 \
  -addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=critical,keyCertSign,cRLSign \
  -outform DER -out $o/root.der
openssl x509 -inform DER -in $o/root.der -out $t/root.pem
for n in ca nonca nobc noku; do
  case $n in
    ca) ext="basicConstraints=critical,CA:TRUE
keyUsage=keyCertSign,cRLSign" ;;
    nonca) ext="basicConstraints=CA:FALSE
keyUsage=keyCertSign,cRLSign" ;;
    nobc) ext="keyUsage=keyCertSign,cRLSign" ;;
    noku) ext="basicConstraints=critical,CA:TRUE
keyUsage=digitalSignature" ;;
  esac
  printf '%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' "$ext" > $t/$n.ext
  openssl req -new -key $t/k.pem -subj "/CN=Rules $n" -out $t/$n.csr
  openssl x509 -req -in $t/$n.csr -CA $t/root.pem -CAkey $t/k.pem -set_serial 0x$(printf '%x' $(echo $n | cksum | cut -d' ' -f1)) \
    -days 3000 -sha256 -extfile $t/$n.ext -outform DER -out $o/int_$n.der 2>/dev/null
  openssl x509 -inform DER -in $o/int_$n.der -out $t/int_$n.pem
  printf 'basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > $t/leaf.ext
  openssl req -new -key $t/k.pem -subj "/CN=Rules leaf $n" -out $t/leaf.csr
  openssl x509 -req -in $t/leaf.csr -CA $t/int_$n.pem -CAkey $t/k.pem -set_serial 7 -days 2000 -sha256 \
    -extfile $t/leaf.ext -outform DER -out $o/leaf_$n.der 2>/dev/null
done
rm -rf $t

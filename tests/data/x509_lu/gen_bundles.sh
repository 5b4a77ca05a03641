#!/bin/sh
# PEM bundles of the certificates and CRL of ../certs for the file loaders.
# Run from the repository root: sh tests/data/x509_lu/gen_bundles.sh
set -e
d=tests/data/certs
o=tests/data/x509_lu
{ openssl x509 -inform DER -in $d/ca256a.der -outform PEM
  openssl x509 -inform DER -in $d/carsa.der -outform PEM
  openssl crl -inform DER -in $d/crl256a.der -outform PEM; } > $o/bundle.pem
{ openssl x509 -inform DER -in $d/ca256a.der -outform PEM
  openssl x509 -inform DER -in $d/carsa.der -outform PEM; } > $o/certs_only.pem
# A bundle whose second certificate lost a line of its body.
{ openssl x509 -inform DER -in $d/ca256a.der -outform PEM
  openssl x509 -inform DER -in $d/carsa.der -outform PEM | sed '3d'
  openssl crl -inform DER -in $d/crl256a.der -outform PEM; } > $o/damaged.pem

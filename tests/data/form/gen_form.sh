#!/bin/sh
# Signed-form fixtures: a detached signedData without any signer.
set -e
cd "$(dirname "$0")"
openssl asn1parse -genconf nosigner.cnf -out nosigner.der >/dev/null

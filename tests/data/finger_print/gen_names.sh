#!/bin/bash
# Writes canonical.der and shuffled.der with `openssl asn1parse -genconf` and
# the GOST R 34.11-94 digest (CryptoPro parameters) of canonical.der that the
# engine computes. Run from this folder: bash gen_names.sh
set -euo pipefail
cd "$(dirname "$0")"
openssl asn1parse -genconf canonical.cnf -out canonical.der -noout
openssl asn1parse -genconf shuffled.cnf -out shuffled.der -noout
openssl dgst -engine gost -md_gost94 -r canonical.der 2>/dev/null | cut -d' ' -f1 > canonical.md_gost94

#!/usr/bin/env bash
# Writes the expected 36-byte random-state seal of a fixed 32-byte state under
# a fixed key-encryption key with the CryptoPro A S-box, made by the GOST
# engine: simple substitution block by block (CBC with a zero IV on one block
# is ECB), then the 32-bit gost-mac of the clear state.
#   bash tools/gen_pse_rand_fixture.sh > tests/data/pse_rand_opq.txt
set -euo pipefail
export CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet
K=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
S=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf
ENC=""
for i in 0 1 2 3; do
  ENC+=$(echo -n "${S:$((i * 16)):16}" | xxd -r -p |
    openssl enc -engine gost -gost89-cbc -K "$K" -iv 0000000000000000 -nopad 2>/dev/null | xxd -p)
done
MAC=$(echo -n "$S" | xxd -r -p | openssl dgst -engine gost -mac gost-mac -macopt hexkey:"$K" 2>/dev/null |
  awk '{print $NF}')
echo "kek=$K"
echo "state=$S"
echo "blob=$ENC$MAC"

#!/usr/bin/env bash
# Writes tests/data/ecgost_asn1/: the library's own DER family of
# elliptic-curve GOST parameters and keys, and CryptoPro parameter edge cases,
# built with `openssl asn1parse -genconf` from the field lists. The secp256r1
# key pair is made by `openssl genpkey -algorithm EC` (d and the point in
# key.txt). Curve numbers: RFC 4357 (CryptoPro-A) and SEC 2 (secp256r1).
#   bash tests/data/gen_ecgost_asn1.sh tests/data/ecgost_asn1
set -euo pipefail
out=${1:-tests/data/ecgost_asn1}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gen() { openssl asn1parse -genconf "$tmp/c" -noout -out "$out/$1" >/dev/null; }

A_P=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97
A_A=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94
A_B=A6
A_G=0400000000000000000000000000000000000000000000000000000000000000018D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14
A_Q=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893
R_P=FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
R_A=FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC
R_B=5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
R_G=046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5
R_Q=FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

# explicit VERSION FIELDTYPE P A B G Q [COFACTOR] [SEED]: the [ep] sections
explicit() {
  {
    echo "[ep]"; echo "version=INTEGER:$1"; echo "field=SEQUENCE:fid"; echo "curve=SEQUENCE:crv"
    echo "base=FORMAT:HEX,OCTETSTRING:$6"; echo "order=INTEGER:0x$7"
    [ -n "${8:-}" ] && echo "cofactor=INTEGER:$8"
    echo "[fid]"; echo "type=OID:$2"; echo "p=INTEGER:0x$3"
    echo "[crv]"; echo "a=INTEGER:0x$4"; echo "b=INTEGER:0x$5"
    [ -n "${9:-}" ] && echo "seed=FORMAT:HEX,BITSTRING:$9"
    true
  }
}
PF=1.2.840.10045.1.1
{ echo "asn1=SEQUENCE:ep"; explicit 1 $PF $A_P $A_A $A_B $A_G $A_Q 1; } > "$tmp/c"; gen params_explicit_cp256a.der
{ echo "asn1=SEQUENCE:ep"; explicit 1 $PF $R_P $R_A $R_B $R_G $R_Q 1; } > "$tmp/c"; gen params_explicit_secp256r1.der
{ echo "asn1=SEQUENCE:ep"; explicit 1 $PF $A_P $A_A $A_B $A_G $A_Q; } > "$tmp/c"; gen params_explicit_nocofactor.der
{ echo "asn1=SEQUENCE:ep"; explicit 2 $PF $A_P $A_A $A_B $A_G $A_Q 1; } > "$tmp/c"; gen params_explicit_version2.der
{ echo "asn1=SEQUENCE:ep"; explicit 1 1.2.840.10045.1.2 $A_P $A_A $A_B $A_G $A_Q 1; } > "$tmp/c"; gen params_explicit_char2.der
{ echo "asn1=SEQUENCE:ep"; explicit 1 $PF $A_P $A_A $A_B $A_G $A_Q 1 00112233; } > "$tmp/c"; gen params_explicit_seed.der
echo "asn1=OID:1.2.643.2.2.35.1" > "$tmp/c"; gen params_named_cp256a.der
echo "asn1=OID:1.2.840.10045.3.1.7" > "$tmp/c"; gen params_named_secp256r1.der
echo "asn1=NULL" > "$tmp/c"; gen params_null.der

# CryptoPro parameters: two identifiers, three, and secp256r1 (refused).
printf 'asn1=SEQUENCE:s\n[s]\na=OID:1.2.643.2.2.35.1\nb=OID:1.2.643.2.2.30.1\n' > "$tmp/c"; gen cp_params_two.der
printf 'asn1=SEQUENCE:s\n[s]\na=OID:1.2.643.2.2.35.2\nb=OID:1.2.643.2.2.30.1\nc=OID:1.2.643.2.2.31.1\n' > "$tmp/c"; gen cp_params_three.der
printf 'asn1=SEQUENCE:s\n[s]\na=OID:1.2.840.10045.3.1.7\nb=OID:1.2.643.2.2.30.1\n' > "$tmp/c"; gen cp_params_secp256r1.der

# A secp256r1 key pair from libcrypto.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/k.pem" 2>/dev/null
text=$(openssl pkey -in "$tmp/k.pem" -text -noout)
d=$(echo "$text" | sed -n '/^priv:/,/^pub:/p' | grep '^ ' | tr -d ' :\n')
pub=$(echo "$text" | sed -n '/^pub:/,/^ASN1 OID/p' | grep '^ ' | tr -d ' :\n')
echo "d $d" > "$out/key.txt"
echo "pub $pub" >> "$out/key.txt"
echo "asn1=FORMAT:HEX,OCTETSTRING:$pub" > "$tmp/c"; gen public_secp256r1.der
{ echo "asn1=SEQUENCE:pk"; echo "[pk]"; echo "version=INTEGER:1"; echo "params=SEQUENCE:ep"
  echo "pub=FORMAT:HEX,OCTETSTRING:$pub"; echo "d=INTEGER:0x$d"; explicit 1 $PF $R_P $R_A $R_B $R_G $R_Q 1; } > "$tmp/c"
gen private_clear_secp256r1.der
{ echo "asn1=SEQUENCE:pk"; echo "[pk]"; echo "version=INTEGER:1"; echo "params=SEQUENCE:ep"
  echo "pub=FORMAT:HEX,OCTETSTRING:$pub"; echo "opq=SEQUENCE:o"
  echo "[o]"; echo "w=INTEGER:0x7E11D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF"; echo "c=INTEGER:0x1A2B3C4D"
  explicit 1 $PF $R_P $R_A $R_B $R_G $R_Q 1; } > "$tmp/c"
gen private_opaque_secp256r1.der

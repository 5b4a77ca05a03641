#!/bin/bash
# Verdict chains for GOST R 34.10-2012 256-bit, 512-bit and RSA-2048, each in
# its own directory (g256/, g512/, rsa/), from `openssl req` and `openssl ca
# -engine gost` with fixed -startdate/-enddate and CRLs from `openssl ca
# -gencrl` with fixed -crl_lastupdate/-crl_nextupdate. Judged at 2030-01-01.
#   root      self-signed, 2025..2040, root.crl (empty)
#   int       CA under root (pathlen:0), 2025..2038
#   leaf_*    under int: valid, expired (..2029), notyet (2031..), revoked,
#             crit (an unknown critical extension)
#   int.crl   lists leaf_revoked, lastUpdate 2029-06-01
#   int_old.crl (2029-03-01, empty), int_new.crl (2029-09-01, lists it),
#   int_eq.crl (2029-06-01, empty), int_expired.crl (2028-01-01..2029-01-01)
#   int_bcfc, int_bcf, int_nobc   intermediates under root with CA:FALSE
#             critical, CA:FALSE non-critical, no basicConstraints; leaf_bcfc...
#             under each; their CRLs (empty)
#   sub       CA under int (exceeds int's pathlen:0), leaf_sub; sub.crl
#   loopx, loopy   X issued by Y and Y by X (neither self-issued), leaf_loop
#             under X; loopx.crl, loopy.crl
# Run from the repository root: bash tests/data/x509_chains/gen_chains.sh
set -euo pipefail
top=$(pwd)/tests/data/x509_chains
E="-engine gost"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/ext.cnf" <<'CNF'
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ int ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ bcfc ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ bcf ]
basicConstraints = CA:FALSE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ nobc ]
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ crit ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.643.2.2.99.1 = critical, ASN1:NULL
CNF

# One database per issuing CA.
ca_cnf() {  # dir md
  mkdir -p "$1/new"
  : > "$1/index.txt"
  echo 01 > "$1/serial"
  cat > "$1/ca.cnf" <<CNF
[ ca ]
default_ca = c
[ c ]
dir = $1
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = $2
policy = any
unique_subject = no
preserve = yes
copy_extensions = none
crl_extensions = crl_ext
[ crl_ext ]
authorityKeyIdentifier = keyid:always
[ any ]
commonName = supplied
organizationName = optional
CNF
}

for alg in g256 g512 rsa; do
  out=$top/$alg
  w=$tmp/$alg
  mkdir -p "$out" "$w"
  case $alg in
    g256) key() { openssl genpkey $E -algorithm gost2012_256 -pkeyopt paramset:A -out "$1" 2>/dev/null; }; md=md_gost12_256 ;;
    g512) key() { openssl genpkey $E -algorithm gost2012_512 -pkeyopt paramset:A -out "$1" 2>/dev/null; }; md=md_gost12_512 ;;
    rsa) key() { openssl genrsa -out "$1" 2048 2>/dev/null; }; md=sha256 ;;
  esac
  for k in root int bcfc bcf nobc sub loopx loopy leaf; do key "$w/$k.key"; done
  for c in root int bcfc bcf nobc sub loopx loopy; do ca_cnf "$w/db_$c" "$md"; done
  csr() {  # name key
    openssl req $E -new -key "$w/$2.key" -"$md" -subj "/O=Vorna Chains $alg/CN=$1" -out "$w/$1.csr" 2>/dev/null
  }
  sign() {  # name issuer issuer_cert_pem ext start end [key]
    local k=${7:-$1}
    csr "$1" "$k"
    openssl ca $E -batch -notext -preserveDN -config "$w/db_$2/ca.cnf" -cert "$3" -keyfile "$w/$2.key" -in "$w/$1.csr" \
      -startdate "$5" -enddate "$6" -extfile "$tmp/ext.cnf" -extensions "$4" -out "$w/$1.pem" 2>/dev/null
    openssl x509 -in "$w/$1.pem" -outform DER -out "$out/$1.der"
  }
  crl() {  # issuer issuer_cert_pem name last next
    openssl ca $E -gencrl -config "$w/db_$1/ca.cnf" -cert "$2" -keyfile "$w/$1.key" -crl_lastupdate "$4" -crl_nextupdate "$5" -out "$w/$3.crl.pem" 2>/dev/null
    openssl crl -in "$w/$3.crl.pem" -outform DER -out "$out/$3.crl"
  }
  csr root root
  openssl ca $E -batch -notext -preserveDN -selfsign -config "$w/db_root/ca.cnf" -keyfile "$w/root.key" -in "$w/root.csr" \
    -startdate 20250101000000Z -enddate 20400101000000Z -extfile "$tmp/ext.cnf" -extensions root \
    -out "$w/root.pem" 2>/dev/null
  openssl x509 -in "$w/root.pem" -outform DER -out "$out/root.der"
  sign int root "$w/root.pem" int 20250101000000Z 20380101000000Z
  for b in bcfc bcf nobc; do
    sign "int_$b" root "$w/root.pem" "$b" 20250101000000Z 20380101000000Z "$b"
    sign "leaf_$b" "$b" "$w/int_$b.pem" leaf 20260101000000Z 20350101000000Z leaf
    crl "$b" "$w/int_$b.pem" "int_$b" 20290601000000Z 20310101000000Z
  done
  sign leaf_valid int "$w/int.pem" leaf 20260101000000Z 20350101000000Z leaf
  sign leaf_expired int "$w/int.pem" leaf 20260101000000Z 20290101000000Z leaf
  sign leaf_notyet int "$w/int.pem" leaf 20310101000000Z 20350101000000Z leaf
  sign leaf_revoked int "$w/int.pem" leaf 20260101000000Z 20350101000000Z leaf
  sign leaf_crit int "$w/int.pem" crit 20260101000000Z 20350101000000Z leaf
  sign sub int "$w/int.pem" ca 20250101000000Z 20380101000000Z
  sign leaf_sub sub "$w/sub.pem" leaf 20260101000000Z 20350101000000Z leaf
  crl sub "$w/sub.pem" sub 20290601000000Z 20310101000000Z
  crl root "$w/root.pem" root 20290601000000Z 20310101000000Z
  crl int "$w/int.pem" int_old 20290301000000Z 20310101000000Z
  crl int "$w/int.pem" int_eq 20290601000000Z 20310101000000Z
  openssl ca $E -config "$w/db_int/ca.cnf" -cert "$w/int.pem" -keyfile "$w/int.key" \
    -revoke "$w/leaf_revoked.pem" -crl_reason keyCompromise 2>/dev/null
  crl int "$w/int.pem" int 20290601000000Z 20310101000000Z
  crl int "$w/int.pem" int_new 20290901000000Z 20310101000000Z
  crl int "$w/int.pem" int_expired 20280101000000Z 20290101000000Z
  # The loop: a stand-in certificate of Y gives X's issuer name and key.
  csr loopy loopy
  openssl req $E -x509 -key "$w/loopy.key" -"$md" -subj "/O=Vorna Chains $alg/CN=loopy" -days 1 \
    -out "$w/loopy_seed.pem" 2>/dev/null
  sign loopx loopy "$w/loopy_seed.pem" ca 20250101000000Z 20380101000000Z
  sign loopy loopx "$w/loopx.pem" ca 20250101000000Z 20380101000000Z
  sign leaf_loop loopx "$w/loopx.pem" leaf 20260101000000Z 20350101000000Z leaf
  crl loopx "$w/loopx.pem" loopx 20290601000000Z 20310101000000Z
  crl loopy "$w/loopy.pem" loopy 20290601000000Z 20310101000000Z
done

#!/usr/bin/env bash
# Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/: small
# valid inputs made with the openssl command (DER through asn1parse -genstr)
# and plain texts. Run by hand; the build never runs it. Crash inputs that CI
# or a developer finds are added beside these as crash-<hash> files.
set -euo pipefail
cd "$(dirname "$0")/.."
c=fuzz/corpus
der() { openssl asn1parse -genstr "$2" -noout -out "$1" >/dev/null; }
mkdir -p $c/a_time $c/asn1_get_object $c/asn1_d2i_bio $c/charset $c/obj_obj2txt $c/util
der $c/a_time/utc "UTCTIME:201231220000Z"
der $c/a_time/utc_offset "UTCTIME:2012312200+0300"
der $c/a_time/gen "GENERALIZEDTIME:20491231235959Z"
der $c/a_time/gen_fraction "GENERALIZEDTIME:21000228120000.123Z"
der $c/asn1_get_object/null "NULL"
der $c/asn1_get_object/int "INTEGER:0x0102030405060708090a"
der $c/asn1_get_object/oid "OID:1.2.643.7.1.1.1.1"
openssl asn1parse -genconf <(printf 'asn1=SEQUENCE:s\n[s]\na=OID:1.2.643.2.2.19\nb=OCTETSTRING:abc\nc=SET:t\n[t]\nd=UTF8:x\n') \
  -noout -out $c/asn1_get_object/seq >/dev/null
# asn1_d2i_bio: a chunk-size byte, then the DER stream.
for f in null int oid seq; do { printf '\x01'; cat $c/asn1_get_object/$f; } > $c/asn1_d2i_bio/$f; done
printf '\x00\x30\x80\x04\x01\x41\x00\x00' > $c/asn1_d2i_bio/indefinite
# charset: a code byte (0-6), then text.
printf '\x05\xd0\x81\xd0\xb6 ascii' > $c/charset/utf8
printf '\x02\xa8\xe6 cp1251' > $c/charset/cp1251
printf '\x03\xb3\xd6 koi8' > $c/charset/koi8
# obj_obj2txt: the content octets of an identifier.
for o in 1.2.643.7.1.1.1.1 2.25.190229815298373473702712426458593542163 1.2.840.113549.1.1.11; do
  openssl asn1parse -genstr "OID:$o" -noout -out /dev/stdout | tail -c +3 > "$c/obj_obj2txt/${o//./_}"
done
# util: hex, base64, a PEM text and a DER length header.
printf '0a1B2c3D' > $c/util/hex
printf 'aGVsbG8gd29ybGQ=' > $c/util/base64
printf -- '-----BEGIN X-----\nAAEC\nAwQF\n-----END X-----\n' > $c/util/pem
printf '\x30\x82\x01\x00\x02\x01' > $c/util/der_len
# dh_params: the 512-bit parameters of tests/data/dh512_params.der and a tiny group with a length.
mkdir -p $c/dh_params
cp tests/data/dh512_params.der $c/dh_params/dh512
openssl asn1parse -genconf <(printf 'asn1=SEQUENCE:s\n[s]\np=INTEGER:23\ng=INTEGER:5\nl=INTEGER:3\n') -noout -out $c/dh_params/with_length >/dev/null
# evp_cipher_params: the contents of an AlgorithmIdentifier's parameters.
mkdir -p $c/evp_cipher_params
gen() { openssl asn1parse -genconf <(printf "asn1=SEQUENCE:s\n[s]\n$2\n") -noout -out "$c/evp_cipher_params/$1" >/dev/null; }
gen gost_a 'a=FORMAT:HEX,OCTETSTRING:0102030405060708\nb=OID:1.2.643.2.2.31.1'
gen gost_z 'a=FORMAT:HEX,OCTETSTRING:0102030405060708\nb=OID:1.2.643.7.1.2.5.1.1'
gen rc2_40 'a=INTEGER:160\nb=FORMAT:HEX,OCTETSTRING:0102030405060708'
printf '\x30\x80\x04\x01\xaa\x06\x07\x2a\x85\x03\x02\x02\x1f\x01\x00\x00' > $c/evp_cipher_params/indefinite
# ecgost_sig: a form byte (0 raw, 1 CryptoPro, 2 DER), then signature bytes.
mkdir -p $c/ecgost_sig
{ printf '\x02'; openssl asn1parse -genconf <(printf 'asn1=SEQUENCE:s\n[s]\nr=INTEGER:0x41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493\ns=INTEGER:0x01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40\n') -noout -out /dev/stdout; } > $c/ecgost_sig/der
{ printf '\x00'; head -c 64 /dev/zero | tr '\0' '\1'; } > $c/ecgost_sig/raw
{ printf '\x01'; head -c 128 /dev/zero | tr '\0' '\7'; } > $c/ecgost_sig/cryptopro512
# ecgost_asn1: a reader byte (0 CryptoPro parameters, 1 own parameters, 2 own
# public key, 3 CryptoPro public key, 4 own private key), then the DER.
mkdir -p $c/ecgost_asn1
d=tests/data/ecgost_asn1
{ printf '\x00'; cat $d/cp_params_three.der; } > $c/ecgost_asn1/cp_params
{ printf '\x01'; cat $d/params_explicit_cp256a.der; } > $c/ecgost_asn1/explicit
{ printf '\x01'; cat $d/params_named_secp256r1.der; } > $c/ecgost_asn1/named
{ printf '\x02'; cat $d/public_secp256r1.der; } > $c/ecgost_asn1/public
{ printf '\x03\x04\x40'; head -c 62 /dev/zero | tr '\0' '\5'; } > $c/ecgost_asn1/cp_public_short
{ printf '\x04'; cat $d/private_opaque_secp256r1.der; } > $c/ecgost_asn1/private_opaque
# evp_pkey_read_buffer: private keys in every form the reader tries.
mkdir -p $c/evp_pkey_read_buffer
cp tests/data/evp_pkey_rsa.der $c/evp_pkey_read_buffer/rsa_der
cp tests/data/evp_pkey_dsa.der $c/evp_pkey_read_buffer/dsa_der
cp tests/data/evp_pkey_rsa_p8.der $c/evp_pkey_read_buffer/rsa_pkcs8
cp tests/data/evp_pkey_rsa_p8enc.der $c/evp_pkey_read_buffer/rsa_pkcs8_encrypted
cp tests/data/evp_pkey_rsa.pem $c/evp_pkey_read_buffer/rsa_pem
der $c/evp_pkey_read_buffer/octets "FORMAT:HEX,OCTETSTRING:0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20"
# x509_crl_req: a decoder byte (0 CRL, 1 CRL body, 2 revoked entry, 3 request,
# 4 request body, 5 SPKAC, 6 SPKI, 7 PEM key holder), then the DER of the
# fixtures of tests/data/gen_crl_req.sh.
mkdir -p $c/x509_crl_req
for f in crl_gost256_v2 crl_rsa_v2 crl_gost256_gentime; do { printf '\x00'; cat tests/data/$f.der; } > $c/x509_crl_req/$f; done
for f in req_gost256_ext req_rsa_ext; do { printf '\x03'; cat tests/data/$f.der; } > $c/x509_crl_req/$f; done
{ printf '\x06'; cat tests/data/spkac_rsa.der; } > $c/x509_crl_req/spkac_rsa
{ printf '\x02'; printf '\x30\x15\x02\x02\x00\x01\x17\x0d240101000000Z\x30\x00'; } > $c/x509_crl_req/revoked_padded
{ printf '\x07'; printf '\x30\x18\x30\x11\x06\x05\x2b\x0e\x03\x02\x07\x04\x08\x01\x02\x03\x04\x05\x06\x07\x08\x04\x03\xaa\xbb\xcc'; } > $c/x509_crl_req/pkey_des
# v3_bcons_codecs: a selector byte (0 basicConstraints, 1 keyUsage, 2
# nsCertType, 3 extendedKeyUsage, 4 nsComment, 5 template name, 6
# subjectSignTool, 7 issuerSignTool, 8 certificatePolicies, 9 policyMappings,
# 10 policyConstraints, 11 inhibitAnyPolicy), then the extension value cut out
# of the engine's certificate tests/data/v3_bcons/ee.der.
mkdir -p $c/v3_bcons_codecs $c/v3_cpols_r2i
ext_value() {  # "asn1parse line text" out
  local off
  off=$(openssl asn1parse -inform DER -in tests/data/v3_bcons/ee.der | awk -v t="$1" 'f && /OCTET STRING/ {split($1, a, ":"); print a[1]; exit} index($0, t) {f=1}')
  openssl asn1parse -inform DER -in tests/data/v3_bcons/ee.der -strparse "$off" -noout -out "$2" >/dev/null
}
i=0
for t in "X509v3 Basic Constraints" "X509v3 Key Usage" "Netscape Cert Type" "X509v3 Extended Key Usage" \
         "Netscape Comment" ":1.3.6.1.4.1.311.20.2" "Signing Tool of Subject" "Signing Tool of Issuer" \
         "X509v3 Certificate Policies" "X509v3 Policy Mappings" "X509v3 Policy Constraints" "X509v3 Inhibit Any Policy"; do
  ext_value "$t" /tmp/v3_bcons_seed
  { printf "\\x$(printf %02x $i)"; cat /tmp/v3_bcons_seed; } > "$c/v3_bcons_codecs/row_$i"
  i=$((i + 1))
done
rm -f /tmp/v3_bcons_seed
# v3_cpols_r2i: the policy list, then "section.name=value" lines.
printf 'ia5org, 1.2.643.100.113.1, @pol\npol.policyIdentifier=1.2.643.100.113.2\npol.CPS.1=http://cps.example.org/\npol.userNotice.1=@notice\nnotice.explicitText=Explicit notice\nnotice.organization=Vorna Org\nnotice.noticeNumbers=1, 2, 3\n' > $c/v3_cpols_r2i/engine
printf '1.2.3.4, @p\np.policyIdentifier=1.2.3\np.userNotice=@n\nn.organization=O\n' > $c/v3_cpols_r2i/half_notice

# x509_cert: a decoder byte (0 certificate, 1 body, 2 validity, 3 extension,
# 4 extension list, 5 SubjectPublicKeyInfo, 6 serial, 7 certificate stream),
# then the DER: the engine-made certificates of tests/data/certs and their
# parts (cut out by the offsets `openssl asn1parse` prints).
mkdir -p $c/x509_cert
cd_=tests/data/certs
for f in ee256a ca512 eersa; do { printf '\x00'; cat $cd_/$f.der; } > $c/x509_cert/cert_$f; done
{ printf '\x07'; cat $cd_/ee256b.der; } > $c/x509_cert/stream_ee256b
# tbs_part FILE INDEX: element INDEX of the certificate body (-1: the body,
# the last index: the [3] wrapper's list), cut out by a small DER walker.
tbs_part() {
  python3 - "$1" "$2" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def el(i):
    l = d[i + 1]
    h = 2
    if l & 0x80:
        h += l & 0x7F
        l = int.from_bytes(d[i + 2:i + h], "big")
    return i, h, l
_, h, _ = el(0)
b, bh, bl = el(h)
k = int(sys.argv[2])
if k < 0:
    sys.stdout.buffer.write(d[b:b + bh + bl]); sys.exit()
i, parts = b + bh, []
while i < b + bh + bl:
    s, hh, ll = el(i); parts.append((s, hh, ll)); i = s + hh + ll
s, hh, ll = parts[k]
if d[s] == 0xA3:
    s, hh, ll = el(s + hh)
sys.stdout.buffer.write(d[s:s + hh + ll])
PY
}
{ printf '\x01'; tbs_part $cd_/ee256a.der -1; } > $c/x509_cert/body_ee256a
{ printf '\x02'; tbs_part $cd_/ee256a.der 4; } > $c/x509_cert/validity
{ printf '\x05'; tbs_part $cd_/ee256a.der 6; } > $c/x509_cert/spki_gost256
{ printf '\x04'; tbs_part $cd_/ee256a.der 7; } > $c/x509_cert/extensions
openssl asn1parse -genconf <(printf 'asn1=SEQUENCE:e\n[e]\na=OID:2.5.29.19\nb=BOOLEAN:TRUE\nc=FORMAT:HEX,OCTETSTRING:30030101FF\n') \
  -noout -out /dev/stdout | { printf '\x03'; cat; } > $c/x509_cert/extension_critical
openssl x509 -inform DER -in $cd_/carsa.der -pubkey -noout | openssl pkey -pubin -outform DER | { printf '\x05'; cat; } \
  > $c/x509_cert/spki_rsa
printf '\x06\x02\x02\x00\x01' > $c/x509_cert/serial_padded
printf '\x06\x02\x01\xff' > $c/x509_cert/serial_negative
# v3_crld_codecs: a selector byte (0 crlDistributionPoints, 1 freshestCRL, 2
# issuingDistributionPoint, 3 CRLReason, 4 holdInstructionCode, 5
# invalidityDate, 6 crlNumber, 7 deltaCRL, 8 nameConstraints, 9
# authorityInfoAccess, 10 subjectInfoAccess, 11 subjectDirectoryAttributes, 12
# biometricInfo, 13 privateKeyUsagePeriod, 14 OCSP no-check, 15 SXNetID, 16 a
# distribution point name), then a value cut out of the engine's certificate
# and CRL in tests/data/v3_crld.
mkdir -p $c/v3_crld_codecs
crld_value() {  # file "asn1parse line text" selector
  local off
  off=$(openssl asn1parse -inform DER -in "$1" | awk -v t="$2" 'f && /OCTET STRING/ {split($1, a, ":"); print a[1]; exit} index($0, t) {f=1}')
  openssl asn1parse -inform DER -in "$1" -strparse "$off" -noout -out /tmp/v3_crld_seed >/dev/null
  { printf "\\x$(printf %02x "$3")"; cat /tmp/v3_crld_seed; } > "$c/v3_crld_codecs/row_$3"
}
d=tests/data/v3_crld
crld_value $d/ee.der "X509v3 CRL Distribution Points" 0
crld_value $d/ee.der "X509v3 Freshest CRL" 1
crld_value $d/crl.der "X509v3 Issuing Distribution Point" 2
crld_value $d/crl.der "X509v3 CRL Reason Code" 3
crld_value $d/crl.der "Hold Instruction Code" 4
crld_value $d/crl.der "Invalidity Date" 5
crld_value $d/crl.der "X509v3 CRL Number" 6
crld_value $d/ee.der "X509v3 Name Constraints" 8
crld_value $d/ee.der "Authority Information Access" 9
crld_value $d/ee.der "Subject Information Access" 10
crld_value $d/ee.der "X509v3 Subject Directory Attributes" 11
crld_value $d/ee.der "Biometric Info" 12
crld_value $d/ee.der "X509v3 Private Key Usage Period" 13
crld_value $d/ee.der "OCSP No Check" 14
rm -f /tmp/v3_crld_seed
printf '\x07\x02\x01\x05' > $c/v3_crld_codecs/row_7
printf '\x0f\x30\x0c\x02\x01\x00\x30\x07\x02\x01\x01\x04\x02\x41\x42' > $c/v3_crld_codecs/sxnet
printf '\x10\xa1\x80\x30\x0c\x31\x0a\x30\x08\x06\x03\x55\x04\x03\x0c\x01\x41\x00\x00' > $c/v3_crld_codecs/dpn_indefinite

#!/usr/bin/env python3
# A v2 CRL of certs/carsa.der whose revoked entries are not in serial order
# on the wire (0x3003, 0x2002 = certs/eersa.der, 0x0777), dates 2026-12-28 and
# 2036-12-01, with the CA's authorityKeyIdentifier; the to-be-signed bytes are
# assembled here and signed by `openssl dgst -sha256 -sign certs/carsa.key.pem`,
# and the result is checked with `openssl crl -verify`.
# Run from the repository root: python3 tests/data/x509_vfy/gen_unsorted_crl.py
import re, subprocess, tempfile

def tlv(tag, body):
    n = len(body)
    if n < 0x80: ln = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big'); ln = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + ln + body

def seq(*parts): return tlv(0x30, b''.join(parts))
def integer(v): return tlv(0x02, v.to_bytes((v.bit_length() + 8) // 8, 'big'))
def utc(s): return tlv(0x17, s.encode())

d = 'tests/data/'
ca = open(d + 'certs/carsa.der', 'rb').read()
pem = subprocess.run(['openssl', 'x509', '-inform', 'DER', '-in', d + 'certs/carsa.der'], capture_output=True, check=True).stdout
# The CA's subject name and key identifier, from openssl's own views.
text = subprocess.run(['openssl', 'x509', '-inform', 'DER', '-in', d + 'certs/carsa.der', '-noout', '-ext',
                       'subjectKeyIdentifier'], capture_output=True, check=True).stdout.decode()
ski = bytes.fromhex(text.split('\n')[1].strip().replace(':', ''))
parse = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-in', d + 'certs/carsa.der'], capture_output=True,
                       check=True).stdout.decode().splitlines()
# Body fields at depth 2: version, serial, algorithm, issuer, validity, subject.
fields = [re.match(r'\s*(\d+):d=2\s+hl=(\d+)\s+l=\s*(\d+)', l) for l in parse]
off, hl, l = (int(g) for g in [f for f in fields if f][5].groups())
name = ca[off:off + hl + l]
sha256rsa = seq(tlv(0x06, bytes.fromhex('2a864886f70d01010b')), b'\x05\x00')
revoked = seq(*[seq(integer(s), utc('261228000000Z')) for s in (0x3003, 0x2002, 0x0777)])
aki = seq(tlv(0x06, bytes.fromhex('551d23')), tlv(0x04, seq(tlv(0x80, ski))))
tbs = seq(integer(1), sha256rsa, name, utc('261228000000Z'), utc('361201000000Z'), revoked, tlv(0xa0, seq(aki)))
with tempfile.TemporaryDirectory() as t:
    open(t + '/tbs', 'wb').write(tbs)
    sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', d + 'certs/carsa.key.pem', t + '/tbs'],
                         capture_output=True, check=True).stdout
    crl = seq(tbs, sha256rsa, tlv(0x03, b'\x00' + sig))
    out = d + 'x509_vfy/crl_unsorted.der'
    open(out, 'wb').write(crl)
    open(t + '/ca.pem', 'wb').write(pem)
    r = subprocess.run(['openssl', 'crl', '-inform', 'DER', '-in', out, '-noout', '-verify', '-CAfile', t + '/ca.pem'],
                       capture_output=True)
    print(r.stderr.decode().strip())

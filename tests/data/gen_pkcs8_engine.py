#!/usr/bin/env python3
"""GOST engine key pairs for the PKCS#8 and SubjectPublicKeyInfo tests.

For each algorithm and parameter set: the engine's PKCS#8 file (private key
as raw little-endian octets), the same record with the private key rewritten
as a big-endian INTEGER inside the OCTET STRING, and the engine's
SubjectPublicKeyInfo. One line per key:
  algorithm paramset engine_p8_hex integer_p8_hex spki_hex
Run: python3 tests/data/gen_pkcs8_engine.py > tests/data/pkcs8_engine.txt
With --tc26 it writes the TC 26 256-bit sets B, C and D instead, which have
no NID in the toolkit:
  python3 tests/data/gen_pkcs8_engine.py --tc26 > tests/data/pkcs8_engine_tc26.txt
"""
import subprocess
import sys
import tempfile
import os

SETS = [("gost2001", s) for s in ("A", "B", "C", "XA", "XB")] + \
       [("gost2012_256", s) for s in ("A", "B", "C", "XA", "XB", "TCA")] + \
       [("gost2012_512", s) for s in ("A", "B", "C")]


def run(args, data=None):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def read(buf, off):
    tag = buf[off]
    n = buf[off + 1]
    off += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(buf[off:off + k], "big")
        off += k
    return tag, buf[off:off + n], off + n


def integer(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return tlv(0x02, b)


def rewrite(p8):
    tag, body, _ = read(p8, 0)
    assert tag == 0x30
    _, ver, o1 = read(body, 0)
    t2, alg, o2 = read(body, o1)
    t3, priv, o3 = read(body, o2)
    assert t3 == 0x04 and priv[0] != 0x30
    d = int.from_bytes(priv, "little")
    new = body[:o2] + tlv(0x04, integer(d)) + body[o3:]
    return tlv(0x30, new)


TC26 = [("gost2012_256", s) for s in ("TCB", "TCC", "TCD")]


def main():
    sets = TC26 if "--tc26" in sys.argv[1:] else SETS
    print("# algorithm paramset engine_p8 integer_p8 spki (openssl genpkey -engine gost)")
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "k.pem")
        for alg, ps in sets:
            run(["openssl", "genpkey", "-engine", "gost", "-algorithm", alg, "-pkeyopt", "paramset:" + ps,
                 "-out", key])
            p8 = run(["openssl", "pkey", "-engine", "gost", "-in", key, "-outform", "DER"])
            spki = run(["openssl", "pkey", "-engine", "gost", "-in", key, "-pubout", "-outform", "DER"])
            print(alg, ps, p8.hex(), rewrite(p8).hex(), spki.hex())


if __name__ == "__main__":
    sys.exit(main())

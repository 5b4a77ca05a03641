#!/usr/bin/env python3
"""GOST R 34.10-94 signatures of fixed hash values with given x and k, in
integers only, as name=hex lines.

  s = (x*r + k*h) mod q,  r = (a^k mod p) mod q,  h = 1 when h mod q = 0

Sets: CryptoPro A and XchA and the 512-bit test set from
tests/data/r3410_sets_rfc4357.txt, the toolkit's default set (its published
values, below). x, k and h are drawn from SHA-256 of fixed labels.

  python3 tests/data/gen_gosts_sig.py tests/data/r3410_sets_rfc4357.txt > tests/data/gosts_sig_vectors.txt
"""
import hashlib
import sys

DEFAULT = {
    "p": int("D4FBC40B6822666EF1AABD740FFBDBD3C6F83C65080135A0DAD4CF1E6959B23EFCA3B04DBDC0597312DB6DB892B2AD33"
             "E56A9380947EF42227EBC7C53B016A64CB1666A2B4AD53EDEF0B8C7651622A957038CAE55A78B31A037C52D5BD190D8D"
             "DB8903455001CBA30CF1113C0B79B5BDEFC92001685832F4F6257F94AD555211", 16),
    "q": int("920B7B8A3F1F6F5195BCB0AB5C83850EE7C088461D8B5DAF27308183DAC5C6EB", 16),
    "a": int("CC4824A3EF62787C6740C25CBB4B0FE0C39C017FCDF9548C00BE62523B3B10B90163D3CDAEFBE4FEB05CC27586D2B336"
             "A6AADBCCBDC6305C3FE87FA4724E5D04A3C935AD096B555A5DE2E6C75EE02E4DC2877ADD758F96EB4A5C30AA75CDFBDF"
             "E1E3CE3743CA7242BC82E78411F4CF2E0E82A827CAD26002BF8B2B7353C594DA", 16),
}


def draw(label, q):
    v = int.from_bytes(hashlib.sha256(label.encode()).digest(), "big")
    return 1 + v % (q - 1)


def sign(s, x, k, h):
    p, q, a = s["p"], s["q"], s["a"]
    if h % q == 0:
        h = 1
    r = pow(a, k, p) % q
    sig = (x * r + k * h) % q
    assert r != 0 and sig != 0
    return r, sig


def main():
    sets = {}
    for line in open(sys.argv[1]):
        name, _, val = line.strip().partition("=")
        set_name, _, field = name.partition(".")
        sets.setdefault(set_name, {})[field] = int(val, 16)
    chosen = [("A", sets["A"]), ("XchA", sets["XchA"]), ("default", DEFAULT), ("test", sets["test"])]
    for name, s in chosen:
        p, q, a = s["p"], s["q"], s["a"]
        assert pow(a, q, p) == 1
        x = draw(name + "/x", q)
        y = pow(a, x, p)
        pl = (p.bit_length() + 7) // 8
        print("%s.p=%0*X" % (name, 2 * pl, p))
        print("%s.q=%064X" % (name, q))
        print("%s.a=%0*X" % (name, 2 * pl, a))
        print("%s.x=%064X" % (name, x))
        print("%s.y=%0*X" % (name, 2 * pl, y))
        for i in range(2):
            k = draw("%s/k%d" % (name, i), q)
            h = int.from_bytes(hashlib.sha256(("%s/h%d" % (name, i)).encode()).digest(), "big")
            r, sig = sign(s, x, k, h)
            print("%s.%d.k=%064X" % (name, i, k))
            print("%s.%d.h=%064X" % (name, i, h))
            print("%s.%d.r=%064X" % (name, i, r))
            print("%s.%d.s=%064X" % (name, i, sig))
        # The signature that digests equal to q or zero must verify with (h = 1).
        k = draw(name + "/k1", q)
        r, sig = sign(s, x, k, 1)
        print("%s.one.k=%064X" % (name, k))
        print("%s.one.r=%064X" % (name, r))
        print("%s.one.s=%064X" % (name, sig))


if __name__ == "__main__":
    main()

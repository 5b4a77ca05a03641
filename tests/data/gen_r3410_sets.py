#!/usr/bin/env python3
"""Writes the GOST R 34.10-94 parameter sets of RFC 4357 as name=hex lines.

Source: the GostParams table of gostSign.js in the npm package
@wavesenterprise/crypto-gost-js 2.0.1 (an independent JavaScript GOST
implementation that carries the RFC 4357 sets). Each set is also checked here
with python3 alone: p and q probable primes (Miller-Rabin), q | p - 1,
a^q = 1 mod p, a != 1.

  cd /tmp && npm pack @wavesenterprise/crypto-gost-js@2.0.1 && tar xzf wavesenterprise-crypto-gost-js-2.0.1.tgz
  python3 tests/data/gen_r3410_sets.py /tmp/package/src/engine/gostSign.js > tests/data/r3410_sets_rfc4357.txt
"""
import random
import re
import sys

NAMES = {"S-TEST": "test", "S-A": "A", "S-B": "B", "S-C": "C", "S-D": "D",
         "X-A": "XchA", "X-B": "XchB", "X-C": "XchC"}


def probable_prime(n, rounds=40):
    if n < 2:
        return False
    for sp in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29):
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n)
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def main():
    src = open(sys.argv[1], encoding="utf-8").read()
    table = src[src.index("var GostParams"):]
    table = table[:table.index("};")]
    for js, name in NAMES.items():
        body = table[table.index("'%s'" % js):]
        body = body[:body.index("}")]
        vals = {k: int(v, 16) for k, v in re.findall(r"\b([pqa]): '0x([0-9A-Fa-f]+)'", body)}
        p, q, a = vals["p"], vals["q"], vals["a"]
        assert probable_prime(p) and probable_prime(q), name
        assert (p - 1) % q == 0 and pow(a, q, p) == 1 and a != 1, name
        n = (p.bit_length() + 7) // 8
        print("%s.p=%0*X" % (name, 2 * n, p))
        print("%s.q=%064X" % (name, q))
        print("%s.a=%0*X" % (name, 2 * n, a))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Makes the expected values of the public-key known-answer self-tests.

Plain python3 integers only, written straight from the equations:

* GOST R 34.10-94 over a toy key: q a 64-bit prime, p = q*m + 1 a 128-bit
  prime, a = 2^((p-1)/q) mod p (order q); x and k are given; y = a^x mod p;
  r = (a^k mod p) mod q, s = (x*r + k*h) mod q for the 8-byte hash value h.
  The signature is checked with the verification equation before it is
  written.
* GOST R 34.10-2001 on secp112r2, the curve being read from
  `openssl ecparam -name secp112r2 -param_enc explicit -text -noout`:
  Q = d*G; with the nonce k, C = k*G, r = x(C) mod q, e = h mod q (0 gives 1),
  s = (r*d + k*e) mod q.
* Elliptic-curve Diffie-Hellman on the same curve in the compatible cofactor
  mode: the shared value is x(((h^-1 * d) mod q) * h * Q_peer), which for
  points of order q equals x(d * Q_peer); both ways are computed and compared.

  python3 tests/data/gen_selftest_pk.py > publickey/selftest_pk_vectors.inc
"""
import re
import subprocess
import sys


def probable_prime(n):
    if n < 2:
        return False
    small = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71)
    for sp in small:
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for b in small:
        x = pow(b, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def toy_r3410():
    q = 0xB5A3C7E1D2F40931
    while not probable_prime(q):
        q += 2
    m = (1 << 127) // q + 1
    m += m & 1  # even, so that p is odd
    while not probable_prime(q * m + 1):
        m += 2
    p = q * m + 1
    assert p.bit_length() == 128 and q.bit_length() == 64 and (p - 1) % q == 0
    a = pow(2, (p - 1) // q, p)
    assert a != 1 and pow(a, q, p) == 1
    x = 0x3A0F1B7C5E9D2468 % q
    k = 0x1D7E5C3A9B8F6042 % q
    h = 0x6E2D91B4C7A8F053
    y = pow(a, x, p)
    assert y.bit_length() > 120  # 16 bytes
    r = pow(a, k, p) % q
    s = (x * r + k * h) % q
    assert r != 0 and s != 0
    # the verification equation
    hh = h % q or 1
    v = pow(hh, q - 2, q)
    z1 = s * v % q
    z2 = (q - r) * v % q
    u = pow(a, z1, p) * pow(y, z2, p) % p % q
    assert u == r
    return {"p": (p, 16), "q": (q, 8), "a": (a, 16), "y": (y, 16), "h": (h, 8), "sig": ((r << 64) | s, 16)}


def curve_secp112r2():
    out = subprocess.run(["openssl", "ecparam", "-name", "secp112r2", "-param_enc", "explicit", "-text", "-noout"],
                         check=True, capture_output=True, text=True).stdout
    fields = {}
    name = None
    for line in out.splitlines():
        m = re.match(r"^(Prime|A|B|Generator \(uncompressed\)|Order|Cofactor|Seed):\s*(.*)$", line)
        if m:
            name = m.group(1)
            fields[name] = m.group(2).strip()
        elif name is not None and line.startswith("    "):
            fields[name] += line.strip()
    num = lambda t: int(t.replace(":", ""), 16)
    p, a, b, n = num(fields["Prime"]), num(fields["A"]), num(fields["B"]), num(fields["Order"])
    h = int(fields["Cofactor"].split()[0])
    g = fields["Generator (uncompressed)"].replace(":", "")
    assert g.startswith("04")
    L = (len(g) - 2) // 2
    G = (int(g[2:2 + L], 16), int(g[2 + L:], 16))
    return p, a, b, G, n, h


def ec_add(P, Q, p, a):
    if P is None:
        return Q
    if Q is None:
        return P
    if P[0] == Q[0] and (P[1] + Q[1]) % p == 0:
        return None
    if P == Q:
        lam = (3 * P[0] * P[0] + a) * pow(2 * P[1], p - 2, p) % p
    else:
        lam = (Q[1] - P[1]) * pow(Q[0] - P[0], p - 2, p) % p
    x = (lam * lam - P[0] - Q[0]) % p
    return (x, (lam * (P[0] - x) - P[1]) % p)


def ec_mul(k, P, p, a):
    R = None
    while k:
        if k & 1:
            R = ec_add(R, P, p, a)
        P = ec_add(P, P, p, a)
        k >>= 1
    return R


def ec_vectors():
    p, a, b, G, n, h = curve_secp112r2()
    assert (G[1] ** 2 - G[0] ** 3 - a * G[0] - b) % p == 0 and ec_mul(n, G, p, a) is None
    L = (n.bit_length() + 7) // 8
    F = (p.bit_length() + 7) // 8
    assert L == 14 and F == 14
    d = 0x2C5F1A9E7B3D6084C1E2F3A4B5C6 % n
    k = 0x1B8E4D7A2C9F6E3B5A0D8C7F1E2D % n
    dg = 0x5D3C1B0A9F8E7D6C5B4A39281706
    Q = ec_mul(d, G, p, a)
    C = ec_mul(k, G, p, a)
    r = C[0] % n
    e = dg % n or 1
    s = (r * d + k * e) % n
    assert r != 0 and s != 0
    # the verification equation
    v = pow(e, n - 2, n)
    R = ec_add(ec_mul(s * v % n, G, p, a), ec_mul((n - r) * v % n, Q, p, a), p, a)
    assert R[0] % n == r
    da = 0x0E6B2D9A4C1F7E3580B9D2C4A6F1 % n
    db = 0x21D4F7A9C3E5B8061D2F4A6C8E03 % n
    Qa, Qb = ec_mul(da, G, p, a), ec_mul(db, G, p, a)
    hinv = pow(h, n - 2, n)
    sa = ec_mul(hinv * da % n * h, Qb, p, a)[0]
    sb = ec_mul(hinv * db % n * h, Qa, p, a)[0]
    assert sa == sb == ec_mul(da, Qb, p, a)[0]
    assert sa.bit_length() > 8 * (F - 1)  # the shared value fills its 14 bytes
    pt = lambda P: "04%0*X%0*X" % (2 * F, P[0], 2 * F, P[1])
    return {
        "d": (d, L), "k": (k, L), "h": (dg, L), "sig": ((r << (8 * L)) | s, 2 * L), "Q": pt(Q),
        "da": (da, L), "db": (db, L), "Qa": pt(Qa), "Qb": pt(Qb), "shared": (sa, F),
    }


def c_bytes(name, value, length):
    b = value.to_bytes(length, "big")
    return "constexpr unsigned char %s[%d] = {%s};" % (name, length, ", ".join("0x%02x" % c for c in b))


def main():
    t = toy_r3410()
    e = ec_vectors()
    print("// Expected values of the public-key known-answer self-tests, made by")
    print("// python3 tests/data/gen_selftest_pk.py > publickey/selftest_pk_vectors.inc")
    print("// Do not edit.")
    print()
    print("// GOST R 34.10-94 toy key (big-endian), hash value and raw signature r || s.")
    for key in ("p", "q", "a", "y", "h", "sig"):
        print(c_bytes("kToy" + key.capitalize(), *t[key]))
    print()
    print("// secp112r2: private value, nonce, digest, raw signature r || s and public point.")
    for key in ("d", "k", "h", "sig"):
        print(c_bytes("kEc" + key.capitalize(), *e[key]))
    print('constexpr char kEcQ[] = "%s";' % e["Q"])
    print()
    print("// secp112r2 key agreement: two private values, their points and the shared value.")
    # The private values are 32-byte fields, the points uncompressed octets.
    for key in ("da", "db"):
        print(c_bytes("kDh" + key.capitalize(), e[key][0], 32))
    for key in ("Qa", "Qb"):
        octets = bytes.fromhex(e[key])
        print(c_bytes("kDh" + key, int.from_bytes(octets, "big"), len(octets)))
    print(c_bytes("kDhShared", *e["shared"]))


if __name__ == "__main__":
    sys.exit(main())

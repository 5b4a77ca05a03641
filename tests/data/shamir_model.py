#!/usr/bin/env python3
"""An independent model of the Shamir records, standard library only.

  make                      prints the fixture tests/data/shamir_model.txt:
                            secrets it draws, split over three fixed primes
                            (65, 129 and 257 bits, from `openssl prime
                            -generate -bits N`, confirmed by `openssl prime`)
                            for thresholds 2, 3 and 5 into k + 2 shares, with
                            SHA-1 check values
  recover PARAMS SHARE...   decodes hex DER parameters and shares, prints the
                            secret (hex, secretBits / 8 bytes) found by its own
                            Lagrange interpolation; with an hmacWithSHA1
                            parameter set it also checks the check value and
                            exits 1 on a mismatch
  onpoly PARAMS SHARE...    the last share lies on the polynomial through the
                            k shares before it: prints "yes" or "no"
"""
import hashlib
import hmac
import secrets
import sys

PRIMES = {
    65: 32269999393772320937,
    129: 613807478783742975244536438724009981001,
    257: 209366135564464706229756643296913875036844935979865672797382770166657121748643,
}
HMAC_SHA1 = "2a864886f70d0207"  # 1.2.840.113549.2.7


# ---- DER ----
def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def der_int(v):
    n = (v.bit_length() + 8) // 8  # room for the sign bit
    return tlv(0x02, v.to_bytes(n, "big", signed=True))


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def read_tlv(b, i):
    tag = b[i]
    n = b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, b[i:i + n], i + n


def read_seq(b):
    tag, content, end = read_tlv(b, 0)
    assert tag == 0x30 and end == len(b)
    out, i = [], 0
    while i < len(content):
        t, c, i = read_tlv(content, i)
        out.append((t, c))
    return out


def params_der(p, k, bits, secret):
    sb = secret.to_bytes(bits // 8, "big")
    check = hmac.new(sb, sb, hashlib.sha1).digest()
    algo = seq(tlv(0x06, bytes.fromhex(HMAC_SHA1)))
    return seq(der_int(0), der_int(p), der_int(k), der_int(bits), algo, tlv(0x04, check))


def read_params(h):
    f = read_seq(bytes.fromhex(h))
    p, k, bits = (int.from_bytes(f[i][1], "big", signed=True) for i in (1, 2, 3))
    oid = read_tlv(f[4][1], 0)[1].hex()
    return p, k, bits, oid, f[5][1]


def read_point(h):
    f = read_seq(bytes.fromhex(h))
    return int.from_bytes(f[1][1], "big", signed=True), int.from_bytes(f[2][1], "big", signed=True)


# ---- arithmetic ----
def lagrange(points, at, p):
    total = 0
    for i, (xi, yi) in enumerate(points):
        num, den = 1, 1
        for j, (xj, _) in enumerate(points):
            if j != i:
                num = num * (at - xj) % p
                den = den * (xi - xj) % p
        total = (total + yi * num * pow(den, -1, p)) % p
    return total


def make():
    print("# Shamir fixtures of tests/data/shamir_model.py (make): one block per case;")
    print("# case <name> <k> <secret hex>, params <DER hex>, then k + 2 share <DER hex> lines.")
    for pbits, p in PRIMES.items():
        bits = pbits - 1
        for k in (2, 3, 5):
            secret = 0
            while secret == 0:
                secret = secrets.randbits(bits)
            coeffs = [secret] + [secrets.randbelow(p - 1) + 1 for _ in range(k - 1)]
            xs = set()
            while len(xs) < k + 2:
                xs.add(secrets.randbelow(p - 1) + 1)
            print(f"case p{pbits}_k{k} {k} {secret.to_bytes(bits // 8, 'big').hex()}")
            print(f"params {params_der(p, k, bits, secret).hex()}")
            for x in sorted(xs):
                y = 0
                for a in reversed(coeffs):
                    y = (y * x + a) % p
                print(f"share {seq(der_int(0), der_int(x), der_int(y)).hex()}")


def main(argv):
    if argv[:1] == ["make"]:
        make()
        return 0
    if len(argv) >= 3 and argv[0] in ("recover", "onpoly"):
        p, k, bits, oid, check = read_params(argv[1])
        pts = [read_point(h) for h in argv[2:]]
        if argv[0] == "onpoly":
            *old, (x, y) = pts
            print("yes" if lagrange(old[:k], x, p) == y else "no")
            return 0
        s = lagrange(pts[:k], 0, p)
        sb = s.to_bytes(bits // 8, "big")
        if oid == HMAC_SHA1 and not hmac.compare_digest(hmac.new(sb, sb, hashlib.sha1).digest(), check):
            print("check value mismatch")
            return 1
        print(sb.hex())
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

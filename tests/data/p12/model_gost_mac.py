#!/usr/bin/env python3
"""Model of the MAC of gost2012_256_mac94.p12 (openssl pkcs12 -macalg md_gost94
under LEGACY_GOST_PKCS12=1): the RFC 7292 key derivation (ID 3, v = u = 32)
and HMAC, both over the GOST R 34.11-94 of `openssl dgst -engine gost
-md_gost94`, password "secret". Prints "model equals the file's MAC" when the
file's MacData is that standard MAC.
Run: cd tests/data/p12 && python3 model_gost_mac.py"""
import subprocess
import sys


def tlv(b, i):
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, i, n


def children(b, start, length):
    out, i = [], start
    while i < start + length:
        tag, c, n = tlv(b, i)
        out.append((tag, c, n))
        i = c + n
    return out


def gost94(data):
    return subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost94", "-binary"], input=data,
                          capture_output=True, check=True).stdout


def hmac94(key, data):
    return subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost94", "-mac", "HMAC", "-macopt",
                           "hexkey:" + key.hex(), "-binary"], input=data, capture_output=True, check=True).stdout


def main():
    der = open("gost2012_256_mac94.p12", "rb").read()
    _, c, n = tlv(der, 0)
    version, auth, mac = children(der, c, n)
    # authSafe ContentInfo: OID, [0] { OCTET STRING }
    _, ac, an = auth
    oid, explicit = children(der, ac, an)
    _, ec, en = explicit
    _, oc, on = children(der, ec, en)[0]
    content = der[oc:oc + on]
    _, mc, mn = mac
    parts = children(der, mc, mn)
    digest_info, salt_el = parts[0], parts[1]
    iters = int.from_bytes(der[parts[2][1]:parts[2][1] + parts[2][2]], "big") if len(parts) > 2 else 1
    _, dc, dn = digest_info
    _, vc, vn = children(der, dc, dn)[1]
    want = der[vc:vc + vn]
    salt = der[salt_el[1]:salt_el[1] + salt_el[2]]
    v = 32
    pw = "secret".encode("utf-16-be") + b"\0\0"
    fill = lambda x: (x * ((v * ((len(x) + v - 1) // v)) // len(x) + 1))[:v * ((len(x) + v - 1) // v)]
    i_block = fill(salt) + fill(pw)
    a = bytes([3]) * v + i_block
    for _ in range(iters):
        a = gost94(a)
    key = a[:32]
    got = hmac94(key, content)
    print("iterations", iters, "salt", salt.hex())
    print("file ", want.hex())
    print("model", got.hex())
    print("model equals the file's MAC" if got == want else "model differs")
    return 0 if got == want else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Shows which digest the GOST engine's VKO uses, for derivation and for the
unwrap of a GOST key transport, with GOST R 34.10-2001 and 2012 keys on
CryptoPro A. The curve arithmetic is done here in Python; hashing and
GOST 28147-89 come from the engine through the openssl command. Not run by
the build: python3 tools/check_engine_vko.py

Printed on Debian's engine 3.0.1: 2001 keys use GOST R 34.11-94 and 2012 keys
Streebog-256, in derivation and in unwrapping alike.
"""
import os
import re
import struct
import subprocess
import tempfile

# CryptoPro A (RFC 4357 11.4)
P = 2**256 - 617
A = P - 3
B = 166
Q = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893
G = (1, 0x8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14)


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        s = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        s = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (s * s - p1[0] - p2[0]) % P
    return (x, (s * (p1[0] - x) - p1[1]) % P)


def mul(k, pt):
    r = None
    while k:
        if k & 1:
            r = add(r, pt)
        pt = add(pt, pt)
        k >>= 1
    return r


def sh(cmd, data=None, params=None):
    env = dict(os.environ)
    if params:
        env["CRYPT_PARAMS"] = params
    return subprocess.run(cmd, shell=True, input=data, capture_output=True, check=True, env=env).stdout


def tlv(b, i):
    n = b[i + 1]
    h = 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i + 2:i + 2 + k], "big")
        h = 2 + k
    return b[i + h:i + h + n], i + h + n


def private_number(pem):
    text = sh(f"openssl pkey -engine gost -in {pem} -text -noout").decode()
    return int(re.search(r"Private key: *([0-9A-Fa-f]+)", text).group(1), 16)


def vko_point(d, point_le, ukm):
    e = (int.from_bytes(point_le[:32], "little"), int.from_bytes(point_le[32:], "little"))
    r = mul(int.from_bytes(ukm, "little") * d % Q, e)
    return r[0].to_bytes(32, "little") + r[1].to_bytes(32, "little")


def digests(blob):
    with open("blob", "wb") as f:
        f.write(blob)
    return {name: sh(f"openssl dgst -engine gost -{md} -binary blob")
            for name, md in (("GOST R 34.11-94", "md_gost94"), ("Streebog-256", "md_gost12_256"))}


def cryptopro_unwrap(kek, ukm, wrapped, params):
    k = kek
    for u in ukm:  # RFC 4357 6.5 diversification
        w = struct.unpack("<8I", k)
        s1 = sum(w[j] for j in range(8) if (u >> j) & 1) & 0xFFFFFFFF
        s2 = sum(w[j] for j in range(8) if not (u >> j) & 1) & 0xFFFFFFFF
        k = sh(f"openssl enc -engine gost -gost89 -K {k.hex()} -iv {struct.pack('<II', s1, s2).hex()}", k, params)
    return b"".join(sh(f"openssl enc -engine gost -d -gost89-cbc -nopad -K {k.hex()} -iv 0000000000000000",
                       wrapped[i:i + 8], params) for i in range(0, 32, 8))


SBOXES = {"2a85030701020501" "01": "id-tc26-gost-28147-param-Z",
          "2a850302021f01": "id-Gost28147-89-CryptoPro-A-ParamSet"}


def main():
    assert (G[1] ** 2 - G[0] ** 3 - A * G[0] - B) % P == 0 and mul(Q, G) is None
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        run()


def run():
    ukm = bytes.fromhex("0102030405060708")
    for alg in ("gost2001", "gost2012_256"):
        for n in ("me", "peer"):
            sh(f"openssl genpkey -engine gost -algorithm {alg} -pkeyopt paramset:A -out {n}.pem")
            sh(f"openssl pkey -engine gost -in {n}.pem -pubout -outform DER -out {n}.der")
        d = private_number("me.pem")
        peer = open("peer.der", "rb").read()[-64:]
        derived = sh(f"openssl pkeyutl -engine gost -derive -inkey me.pem -peerkey peer.der -peerform DER "
                     f"-pkeyopt ukmhex:{ukm.hex()}")
        used = [name for name, h in digests(vko_point(d, peer, ukm)).items() if h == derived]
        print(alg, "derive:", used or "neither")
        cek = os.urandom(32)
        with open("cek", "wb") as f:
            f.write(cek)
        transport = sh("openssl pkeyutl -engine gost -encrypt -pubin -keyform DER -inkey me.der -in cek")
        body, _ = tlv(transport, 0)
        sek, j = tlv(body, 0)
        wrapped, _ = tlv(sek, 0)
        tp, _ = tlv(body, j)
        oid, k = tlv(tp, 0)
        spki, k = tlv(tp, k)
        tukm, _ = tlv(tp, k)
        kinds = digests(vko_point(d, spki[-64:], tukm))
        used = [name for name, kek in kinds.items() if cryptopro_unwrap(kek, tukm, wrapped, SBOXES[oid.hex()]) == cek]
        print(alg, "unwrap:", used or "neither", "S-box", SBOXES[oid.hex()])


if __name__ == "__main__":
    main()

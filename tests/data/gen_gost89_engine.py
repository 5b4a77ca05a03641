#!/usr/bin/env python3
"""Writes gost89_engine.txt: GOST 28147-89 vectors made by Debian's GOST
engine (openssl enc/dgst -engine gost). Run from the repository root:
    python3 tests/data/gen_gost89_engine.py > tests/data/gost89_engine.txt
Each line: kind set key-hex iv-hex input-hex output-hex ("-" for no IV).
Sets: A B C D (CryptoPro), Z (TC26 param Z), T (GOST 28147-89 TestParamSet).
"""
import hashlib
import os
import struct
import subprocess

PARAMS = {
    "A": "id-Gost28147-89-CryptoPro-A-ParamSet",
    "B": "id-Gost28147-89-CryptoPro-B-ParamSet",
    "C": "id-Gost28147-89-CryptoPro-C-ParamSet",
    "D": "id-Gost28147-89-CryptoPro-D-ParamSet",
    "Z": "id-tc26-gost-28147-param-Z",
    "T": "id-Gost28147-89-TestParamSet",
}


def stream(label, n):
    out = b""
    c = 0
    while len(out) < n:
        out += hashlib.sha256(label.encode() + struct.pack(">I", c)).digest()
        c += 1
    return out[:n]


def run(args, data, params=None):
    env = dict(os.environ)
    if params:
        env["CRYPT_PARAMS"] = params
    r = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=env, check=True)
    return r.stdout


def enc(cipher, key, iv, data, params=None, extra=()):
    return run(["enc", "-engine", "gost", "-" + cipher, "-K", key.hex(), "-iv", iv.hex()] + list(extra), data,
               params)


def mac(alg, key, data):
    text = run(["dgst", "-engine", "gost", "-mac", alg, "-macopt", "hexkey:" + key.hex()], data).decode()
    return bytes.fromhex(text.strip().split("= ")[1])


def line(kind, s, key, iv, data, out):
    print(kind, s, key.hex(), iv.hex() if iv is not None else "-", data.hex() or "-", out.hex())


def main():
    zero_iv = bytes(8)
    for s, p in PARAMS.items():
        key = stream("key " + s, 32)
        iv = stream("iv " + s, 8)
        # ECB: one block per call through CBC with a zero IV.
        pt = stream("ecb " + s, 32)
        ct = b"".join(enc("gost89-cbc", key, zero_iv, pt[i:i + 8], p, ["-nopad"]) for i in range(0, 32, 8))
        line("ecb", s, key, None, pt, ct)
        pt = stream("cbc " + s, 64)
        line("cbc", s, key, iv, pt, enc("gost89-cbc", key, iv, pt, p, ["-nopad"]))
        # CryptoPro CFB with key meshing.
        pt = stream("cfb " + s, 3000)
        line("cfb", s, key, iv, pt, enc("gost89", key, iv, pt, p))
    # Counter mode with key meshing: gost89-cnt (CryptoPro A), gost89-cnt-12 (param Z).
    for cipher, s in (("gost89-cnt", "A"), ("gost89-cnt-12", "Z")):
        key = stream("cnt key " + s, 32)
        iv = stream("cnt iv " + s, 8)
        pt = stream("cnt " + s, 3000)
        line("cnt", s, key, iv, pt, enc(cipher, key, iv, pt))
    # CryptoPro MAC (key meshing, 32 bits): gost-mac (A), gost-mac-12 (Z).
    for alg, s in (("gost-mac", "A"), ("gost-mac-12", "Z")):
        key = stream("mac key " + s, 32)
        msg = stream("mac " + s, 3000)
        for n in (1, 8, 9, 16, 1024, 1025, 3000):
            line("mac", s, key, None, msg[:n], mac(alg, key, msg[:n]))
    # The 36-byte seal of a 32-byte secret: its ECB encryption, then its MAC.
    for alg, s in (("gost-mac", "A"), ("gost-mac-12", "Z")):
        key = stream("seal key " + s, 32)
        pt = stream("seal " + s, 32)
        ct = b"".join(enc("gost89-cbc", key, zero_iv, pt[i:i + 8], PARAMS[s], ["-nopad"]) for i in range(0, 32, 8))
        line("seal", s, key, None, pt, ct + mac(alg, key, pt))
    # CryptoPro key diversification (RFC 4357 section 6.5), each of its eight
    # steps an engine CFB encryption of the key under the IV S1 || S2.
    for s in ("A", "B"):
        for ukm in (bytes(8), b"\xff" * 8, bytes.fromhex("5aa50f3cc3f01e87")):
            key = stream("div key " + s + ukm.hex(), 32)
            k = key
            for u in ukm:
                w = struct.unpack("<8I", k)
                s1 = sum(w[j] for j in range(8) if (u >> j) & 1) & 0xFFFFFFFF
                s2 = sum(w[j] for j in range(8) if not (u >> j) & 1) & 0xFFFFFFFF
                k = enc("gost89", k, struct.pack("<II", s1, s2), k, PARAMS[s])
            line("div", s, key, ukm, b"", k)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes hvx_kdf_peers.txt: key-derivation outputs made by OpenSSL 3 with the
GOST provider (gostprov). Run from the repository root:
    python3 tests/data/gen_hvx_kdf.py > tests/data/hvx_kdf_peers.txt
Each line: kind digest key-hex label-hex seed-hex size output-hex.
kind tls: `openssl kdf TLS1-PRF` (P_hash of the digest's HMAC);
kind tree4: `openssl kdf KBKDF` in counter mode with its default 32-bit
counter, the label as salt and seed || [L] as info, `use-l:0`;
kind ike / prfplus: IKEv1 key material / IKEv2 prf+, each block one
`openssl mac HMAC` over (previous block ||) seed (|| counter byte).
"""
import hashlib
import struct
import subprocess

PROV = ["-provider", "gostprov", "-provider", "default"]


def stream(label, n):
    out = b""
    c = 0
    while len(out) < n:
        out += hashlib.sha256(label.encode() + struct.pack(">I", c)).digest()
        c += 1
    return out[:n]


def hexout(text):
    return bytes.fromhex(text.strip().replace(":", ""))


def kdf(args):
    r = subprocess.run(["openssl", "kdf"] + PROV + args, stdout=subprocess.PIPE, check=True)
    return hexout(r.stdout.decode())


def mac(md, key, data):
    r = subprocess.run(["openssl", "mac"] + PROV + ["-digest", md, "-macopt", "hexkey:" + key.hex(), "HMAC"],
                       input=data, stdout=subprocess.PIPE, check=True)
    return hexout(r.stdout.decode())


def min_be(v):
    n = 1
    while v >= 1 << (8 * n):
        n += 1
    return v.to_bytes(n, "big")


def line(kind, md, key, label, seed, size, out):
    assert len(out) == size
    print(kind, md, key.hex(), label.hex() or "-", seed.hex() or "-", size, out.hex())


def main():
    for md in ("md_gost94", "md_gost12_256", "md_gost12_512"):
        for klen, slen, size in ((32, 8, 13), (32, 32, 100), (45, 3, 64), (7, 77, 200)):
            key = stream("tls key %s %d" % (md, klen), klen)
            seed = stream("tls seed %d" % slen, slen)
            out = kdf(["-keylen", str(size), "-kdfopt", "digest:" + md, "-kdfopt", "hexsecret:" + key.hex(),
                       "-kdfopt", "hexseed:" + seed.hex(), "TLS1-PRF"])
            line("tls", md, key, b"", seed, size, out)
    for klen, llen, slen, size in ((32, 4, 8, 64), (32, 0, 16, 33), (64, 12, 0, 100), (20, 3, 5, 300)):
        key = stream("tree key %d" % klen, klen)
        label = stream("tree label %d" % llen, llen)
        seed = stream("tree seed %d" % slen, slen)
        info = seed + min_be(size * 8)
        args = ["-keylen", str(size), "-kdfopt", "mac:HMAC", "-kdfopt", "digest:md_gost12_256",
                "-kdfopt", "hexkey:" + key.hex(), "-kdfopt", "hexinfo:" + info.hex(), "-kdfopt", "use-l:0"]
        if llen:
            args += ["-kdfopt", "hexsalt:" + label.hex()]
        line("tree4", "md_gost12_256", key, label, seed, size, kdf(args + ["KBKDF"]))
    for md in ("md_gost12_256", "md_gost12_512"):
        for counter in (False, True):
            for klen, slen, size in ((32, 16, 32), (32, 40, 150), (9, 1, 65)):
                key = stream("ike key %s %d" % (md, klen), klen)
                seed = stream("ike seed %d" % slen, slen)
                out = b""
                prev = b""
                i = 1
                while len(out) < size:
                    prev = mac(md, key, prev + seed + (bytes([i]) if counter else b""))
                    out += prev
                    i += 1
                line("prfplus" if counter else "ike", md, key, b"", seed, size, out[:size])


if __name__ == "__main__":
    main()

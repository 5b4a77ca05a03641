#!/usr/bin/env python3
"""Derives the toolkit's own GOST 28147-89 S-box sets (the ones no standard
publishes) and prints them in the packed 64-byte form of symmetric/gost89.

Procedure, for a set named NAME (ASCII):
  stream  = SHA-256(NAME || 0x00 || counter as 4 bytes big-endian) for
            counter = 0, 1, 2, ... concatenated;
  rows    = K1 .. K8 in that order, each a Fisher-Yates shuffle of 0..15:
            for i = 15 down to 1, take stream bytes b until
            b < 256 - 256 % (i + 1), then j = b % (i + 1), swap p[i], p[j];
  packing = byte 4k + i holds K(2i+1)[k] in its low nibble and K(2i+2)[k]
            in its high nibble (k = 0..15, i = 0..3).
The values are part of the stored formats: never change a name or this rule.
"""
import hashlib

NAMES = [
    "libvorna/GOSTE_sbox",
    "libvorna/GOSTH_sbox",
    "libvorna/GOSTE_sbox_TC26_A",
    "libvorna/GOSTE_sbox_TC26_C",
    "libvorna/GOSTE_sbox_TC26_D",
    "libvorna/GOSTE_sbox_TC26_E",
    "libvorna/GOSTE_sbox_TC26_F",
    "libvorna/SelTab",  # publickey/e_gost89.cpp, the older RUS-GAMMAR variant
]


def stream(name):
    counter = 0
    while True:
        block = hashlib.sha256(name.encode() + b"\0" + counter.to_bytes(4, "big")).digest()
        yield from block
        counter += 1


def rows(name):
    s = stream(name)
    out = []
    for _ in range(8):
        p = list(range(16))
        for i in range(15, 0, -1):
            n = i + 1
            while True:
                b = next(s)
                if b < 256 - 256 % n:
                    break
            j = b % n
            p[i], p[j] = p[j], p[i]
        out.append(p)
    return out


def pack(k):
    out = bytearray(64)
    for kk in range(16):
        for i in range(4):
            out[4 * kk + i] = k[2 * i][kk] | (k[2 * i + 1][kk] << 4)
    return bytes(out)


if __name__ == "__main__":
    for name in NAMES:
        b = pack(rows(name))
        print(f"// {name}")
        for off in range(0, 64, 16):
            print("    " + ", ".join(f"0x{x:02x}" for x in b[off:off + 16]) + ",")

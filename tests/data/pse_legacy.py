#!/usr/bin/env python3
"""A PSE directory of the older layout, made with the GOST engine (CryptoPro A
S-box). Python only moves bytes; every cipher and MAC operation is done by
`openssl enc -engine gost -gost89-cbc` on single blocks (CBC with a zero IV on
one block is simple substitution) and `openssl dgst -engine gost -mac gost-mac`
(see pse_engine.py).

  python3 tests/data/pse_legacy.py make tests/data/pse_legacy

writes, below the directory:
  uz.db3               0x40, 7, 4 unexamined bytes, seven 64-byte shares whose
                       XOR is CryptoPro A's S-box in the toolkit's packed form
                       (byte 4k+i: K(2i+1)[k] low nibble, K(2i+2)[k] high); the
                       packed table is proven first: a pure-python GOST
                       28147-89 block encryption with it must equal the engine's
  gk.db3               0x22, 3, the gost-mac of the check block under the
                       master key, three 32-byte shares whose XOR is the key
  num                  a 15-byte record (first byte 0x22) and its gost-mac
                       under the master key
  DB/CRYPT/ckd.key     a 6-byte header (0x22 ...) and the 36-byte seal of the
                       KEK under the master key (ECB, then gost-mac)
  DB/SIGN/sec_sgn.key  a 6-byte header and the seal under the KEK of the
                       GOST R 34.10-94 private value x, stored byte-reversed
  vectors.txt          mkey, kek, first (the first share), x, y; y = a^x mod p
                       by python3's pow with the toolkit's default set
"""
import os
import subprocess
import sys

from pse_engine import CHECK_BLOCK, ecb, mac, seal, xor

CPA = bytes.fromhex(
    "39ee3bb17674a5ade3a6d1f292c2c95988db1807ab132dcaf13d0fe60798b080"
    "5a0c7e68242f542c6eb59234cf4a4395bcf08c1f4087f773dd51eadb1569664e")
# The toolkit's default GOST R 34.10-94 set (publickey/gosts_tables.cpp).
P = int("D4FBC40B6822666EF1AABD740FFBDBD3C6F83C65080135A0DAD4CF1E6959B23EFCA3B04DBDC0597312DB6DB892B2AD33"
        "E56A9380947EF42227EBC7C53B016A64CB1666A2B4AD53EDEF0B8C7651622A957038CAE55A78B31A037C52D5BD190D8D"
        "DB8903455001CBA30CF1113C0B79B5BDEFC92001685832F4F6257F94AD555211", 16)
Q = int("920B7B8A3F1F6F5195BCB0AB5C83850EE7C088461D8B5DAF27308183DAC5C6EB", 16)
A = int("CC4824A3EF62787C6740C25CBB4B0FE0C39C017FCDF9548C00BE62523B3B10B90163D3CDAEFBE4FEB05CC27586D2B336"
        "A6AADBCCBDC6305C3FE87FA4724E5D04A3C935AD096B555A5DE2E6C75EE02E4DC2877ADD758F96EB4A5C30AA75CDFBDF"
        "E1E3CE3743CA7242BC82E78411F4CF2E0E82A827CAD26002BF8B2B7353C594DA", 16)


def block_encrypt(sbox, key, block):
    def sub(j, k):
        b = sbox[4 * k + (j - 1) // 2]
        return b & 15 if j % 2 else b >> 4

    def f(x, k):
        x = (x + k) & 0xFFFFFFFF
        y = 0
        for m in range(8):
            y |= sub(m + 1, (x >> (4 * m)) & 15) << (4 * m)
        return ((y << 11) | (y >> 21)) & 0xFFFFFFFF

    k = [int.from_bytes(key[4 * i:4 * i + 4], "little") for i in range(8)]
    n1, n2 = int.from_bytes(block[:4], "little"), int.from_bytes(block[4:], "little")
    for r in k * 3 + k[::-1]:
        n1, n2 = n2 ^ f(n1, r), n1
    return n2.to_bytes(4, "little") + n1.to_bytes(4, "little")


def prove_sbox():
    for t in range(4):
        key = bytes((7 * i + 13 * t) & 0xFF for i in range(32))
        blk = bytes((5 * i + t) & 0xFF for i in range(8))
        if block_encrypt(CPA, key, blk) != ecb(key, blk):
            sys.exit("packed S-box is not the engine's CryptoPro A")


def xor_n(parts, n):
    out = bytearray(n)
    for p in parts:
        for i in range(n):
            out[i] ^= p[i]
    return bytes(out)


def make(outdir):
    prove_sbox()
    mkey = bytes((0x31 * i + 7) & 0xFF for i in range(32))
    kek = bytes((0x17 * i + 0x55) & 0xFF for i in range(32))
    x = int.from_bytes(bytes((0x29 * i + 3) & 0xFF for i in range(32)), "big") % Q
    y = pow(A, x, P)
    os.makedirs(os.path.join(outdir, "DB", "CRYPT"), exist_ok=True)
    os.makedirs(os.path.join(outdir, "DB", "SIGN"), exist_ok=True)

    sshares = [bytes((11 * s + 3 * i) & 0xFF for i in range(64)) for s in range(1, 7)]
    sshares.append(xor_n([CPA] + sshares, 64))
    with open(os.path.join(outdir, "uz.db3"), "wb") as f:
        f.write(bytes([0x40, 7, 0xDE, 0xAD, 0xBE, 0xEF]) + b"".join(sshares))

    kshares = [bytes((19 * s + 7 * i) & 0xFF for i in range(32)) for s in range(1, 3)]
    kshares.append(xor(mkey, *kshares))
    with open(os.path.join(outdir, "gk.db3"), "wb") as f:
        f.write(bytes([0x22, 3]) + mac(mkey, CHECK_BLOCK) + b"".join(kshares))

    body = bytes([0x22]) + bytes((0x43 * i + 1) & 0xFF for i in range(14))
    with open(os.path.join(outdir, "num"), "wb") as f:
        f.write(body + mac(mkey, body))

    header = bytes([0x22, 0x01, 0x00, 0x00, 0x00, 0x00])
    with open(os.path.join(outdir, "DB", "CRYPT", "ckd.key"), "wb") as f:
        f.write(header + seal(mkey, kek))
    with open(os.path.join(outdir, "DB", "SIGN", "sec_sgn.key"), "wb") as f:
        f.write(header + seal(kek, x.to_bytes(32, "big")[::-1]))
    with open(os.path.join(outdir, "vectors.txt"), "w") as f:
        f.write(f"mkey={mkey.hex()}\nkek={kek.hex()}\nfirst={kshares[0].hex()}\n"
                f"x={x:064x}\ny={y:0256x}\n")


if __name__ == "__main__":
    make(sys.argv[2])

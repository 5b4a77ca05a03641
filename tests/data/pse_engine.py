#!/usr/bin/env python3
"""PSE files made and checked by the GOST engine (S-box set CryptoPro A, the
toolkit's id 32). Python only moves bytes; every cipher and MAC operation is
`openssl enc -engine gost -gost89-cbc` on single blocks (CBC with a zero IV on
one block is simple substitution) or `openssl dgst -engine gost -mac gost-mac`.

  python3 tests/data/pse_engine.py make tests/data/pse_mkey
      writes mk.db3, masks.db3, kek.opq and vectors.txt (the known master key,
      KEK, a 64-byte secret and its 68-byte wrap under the KEK)
  python3 tests/data/pse_engine.py check MK SHARES KEKOPQ [WRAPHEX]
      XORs the shares of MK (a master-key file) and SHARES (the last shares),
      checks the check value at bytes 2-5, opens KEKOPQ under the master key and
      checks its MAC, and prints "kek=<hex>"; with WRAPHEX also opens that
      wrap under the KEK, checks its MAC and prints "clear=<hex>". Exit 1 on
      any mismatch.
"""
import os
import subprocess
import sys

ENV = dict(os.environ, CRYPT_PARAMS="id-Gost28147-89-CryptoPro-A-ParamSet")
# Streebog-256 of "libvorna PSE master key check block" (keystore/pse_mkey.hpp).
CHECK_BLOCK = bytes.fromhex("f1835e04483eb364e58945e6ec530d8e48c34b84a6985c9d9c5a6dcb0b1d8ce4")


def run(args, data):
    return subprocess.run(args, input=data, env=ENV, check=True, capture_output=True).stdout


def ecb(key, data, decrypt=False):
    out = b""
    for i in range(0, len(data), 8):
        out += run(["openssl", "enc", "-engine", "gost"] + (["-d"] if decrypt else []) +
                   ["-gost89-cbc", "-nopad", "-iv", "0000000000000000", "-K", key.hex()], data[i:i + 8])
    return out


def mac(key, data):
    return run(["openssl", "dgst", "-engine", "gost", "-mac", "gost-mac", "-macopt", "hexkey:" + key.hex(),
                "-binary"], data)


def seal(key, data):
    return ecb(key, data) + mac(key, data)


def unseal(key, sealed):
    clear = ecb(key, sealed[:-4], decrypt=True)
    if mac(key, clear) != sealed[-4:]:
        sys.exit("MAC mismatch")
    return clear


def xor(*parts):
    out = bytearray(32)
    for p in parts:
        for i in range(32):
            out[i] ^= p[i]
    return bytes(out)


def make(outdir):
    mkey = bytes(range(0x40, 0x60))
    kek = bytes(range(0x80, 0xa0))
    shares = [bytes((17 * s + 5 * i) & 0xFF for i in range(32)) for s in range(1, 8)]
    shares.append(xor(mkey, *shares))
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "mk.db3"), "wb") as f:
        f.write(bytes([0x22, 8]) + mac(mkey, CHECK_BLOCK) + b"".join(shares[:7]))
    with open(os.path.join(outdir, "masks.db3"), "wb") as f:
        f.write(shares[7])
    with open(os.path.join(outdir, "kek.opq"), "wb") as f:
        f.write(seal(mkey, kek))
    secret = bytes((3 * i + 1) & 0xFF for i in range(64))
    with open(os.path.join(outdir, "vectors.txt"), "w") as f:
        f.write(f"mkey={mkey.hex()}\nkek={kek.hex()}\nsecret={secret.hex()}\nwrap={seal(kek, secret).hex()}\n")


def check(mk_path, shares_path, kek_path, wrap_hex=None):
    blob = open(mk_path, "rb").read() + open(shares_path, "rb").read()
    if blob[0] != 0x22 or len(blob) != 6 + 32 * blob[1]:
        sys.exit("bad header or length")
    mkey = xor(*[blob[i:i + 32] for i in range(6, len(blob), 32)])
    if mac(mkey, CHECK_BLOCK) != blob[2:6]:
        sys.exit("check value mismatch")
    kek = unseal(mkey, open(kek_path, "rb").read())
    print("kek=" + kek.hex())
    if wrap_hex:
        print("clear=" + unseal(kek, bytes.fromhex(wrap_hex)).hex())


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(*sys.argv[2:])

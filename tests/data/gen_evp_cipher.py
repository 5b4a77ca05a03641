#!/usr/bin/env python3
"""Writes evp_cipher_peers.txt: the cipher layer's vectors made by the openssl
command (libcrypto 3, classic ciphers through -provider legacy -provider
default) and Debian's GOST engine. Run from the repository root:
    python3 tests/data/gen_evp_cipher.py > tests/data/evp_cipher_peers.txt
Lines:
  enc NAME KEY IV INPUT OUTPUT   openssl enc of INPUT (standard padding for the
                                 block modes; "-" for no IV)
  rc2param BITS IV PARAMS        the RC2-CBC parameters that openssl cms
                                 -encrypt -rc2-BITS writes, with their IV
NAME is the toolkit's cipher name; "cp-ofb" and "tc26-ofb" are the two GOST
gamma ciphers with key meshing (engine gost89-cnt and gost89-cnt-12), and
"tc26-cfb-Z" the TC26 CFB cipher keyed with the S-box its app_data names
(engine gost89 with its default set, param Z).
"""
import hashlib
import os
import re
import struct
import subprocess
import tempfile

LEGACY = ["-provider", "legacy", "-provider", "default"]

# toolkit name, openssl cipher, key bytes, IV bytes, legacy provider needed
CLASSIC = [
    ("DES-CFB", "des-cfb", 8, 8, True),
    ("DES-EDE-CFB", "des-ede-cfb", 16, 8, False),
    ("DES-EDE3-CFB", "des-ede3-cfb", 24, 8, False),
    ("DES-OFB", "des-ofb", 8, 8, True),
    ("DES-EDE-OFB", "des-ede-ofb", 16, 8, False),
    ("DES-EDE3-OFB", "des-ede3-ofb", 24, 8, False),
    ("DESX-CBC", "desx-cbc", 24, 8, True),
    ("DES-CBC", "des-cbc", 8, 8, True),
    ("DES-EDE-CBC", "des-ede-cbc", 16, 8, False),
    ("DES-EDE3-CBC", "des-ede3-cbc", 24, 8, False),
    ("DES-ECB", "des-ecb", 8, 0, True),
    ("DES-EDE", "des-ede", 16, 0, False),
    ("DES-EDE3", "des-ede3", 24, 0, False),
    ("RC4", "rc4", 16, 0, True),
    ("RC4-40", "rc4-40", 5, 0, True),
    ("RC2-ECB", "rc2-ecb", 16, 0, True),
    ("RC2-CFB", "rc2-cfb", 16, 8, True),
    ("RC2-OFB", "rc2-ofb", 16, 8, True),
    ("RC2-CBC", "rc2-cbc", 16, 8, True),
    ("RC2-40-CBC", "rc2-40-cbc", 5, 8, True),
    ("RC2-64-CBC", "rc2-64-cbc", 8, 8, True),
    ("BF-ECB", "bf-ecb", 16, 0, True),
    ("BF-CFB", "bf-cfb", 16, 8, True),
    ("BF-OFB", "bf-ofb", 16, 8, True),
    ("BF-CBC", "bf-cbc", 16, 8, True),
    ("CAST5-ECB", "cast5-ecb", 16, 0, True),
    ("CAST5-CFB", "cast5-cfb", 16, 8, True),
    ("CAST5-OFB", "cast5-ofb", 16, 8, True),
    ("CAST5-CBC", "cast5-cbc", 16, 8, True),
    ("AES-128-CBC", "aes-128-cbc", 16, 16, False),
    ("AES-256-CBC", "aes-256-cbc", 32, 16, False),
]

# toolkit name, engine cipher, CRYPT_PARAMS
GOST = [
    ("RUS-GAMMAR-CP", "gost89", "id-Gost28147-89-CryptoPro-A-ParamSet"),
    # The engine's own default set for gost89 is param Z (engine 3.0.x).
    ("tc26-cfb-Z", "gost89", None),
    ("cp-ofb", "gost89-cnt", None),
    ("tc26-ofb", "gost89-cnt-12", None),
]


def stream(label, n):
    out = b""
    c = 0
    while len(out) < n:
        out += hashlib.sha256(label.encode() + struct.pack(">I", c)).digest()
        c += 1
    return out[:n]


def run(args, data=b"", env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    r = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                       check=True)
    return r.stdout


def line(*f):
    print(" ".join(x if isinstance(x, str) else (x.hex() or "-") for x in f))


def main():
    for name, cipher, klen, ivlen, legacy in CLASSIC:
        key = stream("key " + name, klen)
        iv = stream("iv " + name, ivlen)
        for n in (45, 64):
            pt = stream("pt %s %d" % (name, n), n)
            args = ["enc", "-" + cipher, "-K", key.hex()] + (["-iv", iv.hex()] if ivlen else [])
            ct = run(args + (LEGACY if legacy else []), pt)
            line("enc", name, key, iv if ivlen else "-", pt, ct)
    for name, cipher, params in GOST:
        key = stream("key " + name, 32)
        iv = stream("iv " + name, 8)
        pt = stream("pt " + name, 1500)
        env = {"CRYPT_PARAMS": params} if params else None
        ct = run(["enc", "-engine", "gost", "-" + cipher, "-K", key.hex(), "-iv", iv.hex(), "-nopad"], pt, env)
        line("enc", name, key, iv, pt, ct)
    # RC2-CBC parameters as openssl cms writes them.
    with tempfile.TemporaryDirectory() as d:
        k, c, m = (os.path.join(d, x) for x in ("k.pem", "c.pem", "m.txt"))
        run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", k, "-out", c, "-subj", "/CN=rc2", "-days",
             "1"])
        with open(m, "wb") as f:
            f.write(b"rc2 parameters\n")
        for bits in (40, 64, 128):
            der = run(["cms", "-encrypt", "-rc2-%d" % bits, "-in", m, "-outform", "DER"] + LEGACY + [c])
            # OID rc2-cbc, then its parameters SEQUENCE { INTEGER, OCTET STRING (8) }.
            at = der.index(bytes.fromhex("06082a864886f70d0302")) + 10
            plen = der[at + 1]
            params = der[at:at + 2 + plen]
            line("rc2param", str(bits), params[-8:], params)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes tests/data/cms_gost_engine.txt: enveloped messages made by the GOST
engine's key transport (openssl cms -encrypt -engine gost -gost89 -recip),
cut into the values a recipient needs. One line per recipient key:
algorithm, parameter set, recipient d (as `openssl pkey -text` prints it),
ephemeral X and Y (big-endian hex), UKM, encrypted CEK, MAC, the key-wrap
S-box OID (DER content), the content IV, its S-box OID, the encrypted content and the
plain content (hex).
    python3 tests/data/gen_cms_gost_engine.py > tests/data/cms_gost_engine.txt
The values are found with `openssl asn1parse -strparse` offsets."""
import os
import re
import subprocess
import tempfile

MSG = b"The content of the enveloped test message, a little longer than two blocks."


def run(*a):
    return subprocess.run(a, check=True, capture_output=True).stdout


def parse(path, strparse=None):
    """(offset, header length, length, text) per element of asn1parse."""
    args = ["openssl", "asn1parse", "-inform", "DER", "-in", path]
    if strparse is not None:
        args += ["-strparse", str(strparse)]
    rows = []
    for line in run(*args).decode().splitlines():
        m = re.match(r"\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(\w+):\s*(.*)", line)
        if m:
            rows.append((int(m[1]), int(m[3]), int(m[4]), m[6].strip()))
    return rows


def main():
    print("# alg paramset d eph-x eph-y ukm enc-cek mac wrap-sbox-oid iv content-sbox-oid ciphertext plaintext")
    for alg in ("gost2001", "gost2012_256"):
        with tempfile.TemporaryDirectory() as t:
            key, cert, msg, env = (os.path.join(t, n) for n in ("key.pem", "cert.pem", "msg", "env.der"))
            run("openssl", "req", "-engine", "gost", "-x509", "-newkey", alg, "-pkeyopt", "paramset:A", "-nodes",
                "-keyout", key, "-out", cert, "-subj", "/CN=recipient", "-days", "30")
            open(msg, "wb").write(MSG)
            run("openssl", "cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", msg, "-outform", "DER",
                "-out", env, cert)
            text = run("openssl", "pkey", "-engine", "gost", "-in", key, "-text", "-noout").decode()
            d = re.search(r"Private key:\s*([0-9A-Fa-f]+)", text)[1]
            der = open(env, "rb").read()
            top = parse(env)

            def content(rows, blob, r):
                return blob[r[0] + r[1]:r[0] + r[1] + r[2]]

            # The key transport is the long OCTET STRING; inside it the
            # encrypted CEK (32), the MAC (4), the S-box OID, the ephemeral
            # key's BIT STRING and the UKM (8).
            kt = [r for r in top if "[HEX DUMP]" in r[3] and r[2] > 100][0]
            blob = content(top, der, kt)
            inner = parse(env, kt[0])
            octets = [content(inner, blob, r) for r in inner if "[HEX DUMP]" in r[3]]
            enc_cek, mac, ukm = octets[0], octets[1], octets[-1]
            wrap_oid = [content(inner, blob, r) for r in inner if r[3].startswith("OBJECT")][0]
            bits = [r for r in inner if r[3].startswith("BIT STRING")][0]
            pub = content(inner, blob, bits)[3:]  # 00, then OCTET STRING 04 40
            x, y = pub[:32][::-1].hex().upper(), pub[32:][::-1].hex().upper()
            iv_row = [r for r in top if "[HEX DUMP]" in r[3] and r[2] == 8][0]
            iv = content(top, der, iv_row)
            content_oid = content(top, der, [r for r in top if r[3].startswith("OBJECT") and r[0] > iv_row[0]][0])
            ct = content(top, der, [r for r in top if "cont [ 0 ]" in r[3] and r[0] > iv_row[0]][0])
            print(alg, "A", d, x, y, ukm.hex(), enc_cek.hex(), mac.hex(), wrap_oid.hex(), iv.hex(),
                  content_oid.hex(), ct.hex(), MSG.hex())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Digests of the key bits and names of the certificates in ../certs, by the
openssl command and the GOST engine: the subjectKeyIdentifier the engine
wrote (`openssl x509 -ext subjectKeyIdentifier`), the subjectPublicKey bits
cut by `openssl asn1parse -strparse` and the subject DER cut at the offsets
`openssl asn1parse` prints, each digested by `openssl dgst -engine gost`.
Run from the repository root: python3 tests/data/finger_print/gen_finger_print.py"""
import os
import re
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
certs = os.path.join(here, "..", "certs")
names = ["ca256a", "ca256b", "ca512", "carsa", "ee256a", "ee512", "eersa"]


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def dgst(md, path):
    out = run("openssl", "dgst", "-engine", "gost", "-" + md, "-r", path).decode()
    return out.split()[0]


def parse(path):
    rows = []
    for line in run("openssl", "asn1parse", "-inform", "DER", "-in", path).decode().splitlines():
        m = re.match(r"\s*(\d+):d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+(\w+):\s*(.*)", line)
        if m:
            rows.append((int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[6].strip()))
    return rows


with tempfile.TemporaryDirectory() as tmp, open(os.path.join(here, "finger_print.txt"), "w") as out:
    out.write("# cert ski sha1(bits) gost94(bits) gost12_256(bits) gost94(subject) gost12_256(subject)\n")
    for n in names:
        cert = os.path.join(certs, n + ".der")
        text = run("openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-ext",
                   "subjectKeyIdentifier").decode()
        ski = text.splitlines()[1].strip().replace(":", "").lower()
        rows = parse(cert)
        tbs = [r for r in rows if r[1] == 2]
        subject, spki = tbs[5], tbs[6]
        bitstr = [r for r in rows if r[0] > spki[0] and r[1] == 3 and r[4].startswith("BIT STRING")][0]
        bits = os.path.join(tmp, "bits")
        # -strparse writes the BIT STRING's contents after the unused-bits octet.
        run("openssl", "asn1parse", "-inform", "DER", "-in", cert, "-strparse", str(bitstr[0]), "-noout",
            "-out", bits)
        der = open(cert, "rb").read()
        subj = os.path.join(tmp, "subj")
        with open(subj, "wb") as f:
            f.write(der[subject[0]:subject[0] + subject[2] + subject[3]])
        out.write(" ".join([n, ski, dgst("sha1", bits), dgst("md_gost94", bits), dgst("md_gost12_256", bits),
                            dgst("md_gost94", subj), dgst("md_gost12_256", subj)]) + "\n")

#!/usr/bin/env python3
"""Hashed-directory names of the certificates and the CRL in ../certs: a
letter and `openssl dgst -sha1` of the name DER (cut at the offsets
`openssl asn1parse` prints) followed by a key identifier (as
`openssl x509 -ext` or `openssl crl -text` prints it) or the serial's content octets.
Rows: file kind name, kind one of subject (s: subject + subjectKeyIdentifier),
issuer (s: issuer + authority keyIdentifier), serial (i: issuer + serial),
crl (r: CRL issuer + authority keyIdentifier), crlself (r: issuer +
subjectKeyIdentifier), bare (s: subject alone).
Run from the repository root: python3 tests/data/x509_lu/gen_hash_names.py"""
import os
import re
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
certs = os.path.join(here, "..", "certs")


def run(*args):
    return subprocess.run(args, capture_output=True, check=True).stdout


def parse(path):
    rows = []
    for line in run("openssl", "asn1parse", "-inform", "DER", "-in", path).decode().splitlines():
        m = re.match(r"\s*(\d+):d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+(\w+):\s*(.*)", line)
        if m:
            rows.append((int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[6].strip()))
    return rows


def ext_hex(cmd, path, ext):
    text = run("openssl", cmd, "-inform", "DER", "-in", path, "-noout", "-ext", ext).decode().splitlines()
    if len(text) < 2:
        return b""
    v = text[1].strip()
    if v.startswith("keyid:"):
        v = v[len("keyid:"):]
    return bytes.fromhex(v.replace(":", ""))


def sha1(tmp, data):
    p = os.path.join(tmp, "in")
    with open(p, "wb") as f:
        f.write(data)
    return run("openssl", "dgst", "-sha1", "-r", p).decode().split()[0]


def cut(der, row, content=False):
    start = row[0] + (row[2] if content else 0)
    return der[start:row[0] + row[2] + row[3]]


with tempfile.TemporaryDirectory() as tmp, open(os.path.join(here, "hash_names.txt"), "w") as out:
    out.write("# file kind name\n")
    for n in ["ca256a", "carsa", "ee256a", "eersa"]:
        path = os.path.join(certs, n + ".der")
        der = open(path, "rb").read()
        tbs = [r for r in parse(path) if r[1] == 2]
        # version [0], serial, signature, issuer, validity, subject
        serial, issuer, subject = tbs[1], tbs[3], tbs[5]
        ski = ext_hex("x509", path, "subjectKeyIdentifier")
        aki = ext_hex("x509", path, "authorityKeyIdentifier")
        out.write(f"{n}.der subject s{sha1(tmp, cut(der, subject) + ski)}\n")
        out.write(f"{n}.der issuer s{sha1(tmp, cut(der, issuer) + aki)}\n")
        out.write(f"{n}.der serial i{sha1(tmp, cut(der, issuer) + cut(der, serial, True))}\n")
        out.write(f"{n}.der crlself r{sha1(tmp, cut(der, issuer) + ski)}\n")
        out.write(f"{n}.der bare s{sha1(tmp, cut(der, subject))}\n")
    path = os.path.join(certs, "crl256a.der")
    der = open(path, "rb").read()
    tbs = [r for r in parse(path) if r[1] == 2]
    # version, signature, issuer
    issuer = tbs[2]
    text = run("openssl", "crl", "-inform", "DER", "-in", path, "-noout", "-text").decode().splitlines()
    at = [i for i, line in enumerate(text) if "Authority Key Identifier" in line][0]
    aki = bytes.fromhex(text[at + 1].strip().removeprefix("keyid:").replace(":", ""))
    out.write(f"crl256a.der crl r{sha1(tmp, cut(der, issuer) + aki)}\n")

#!/usr/bin/env python3
"""Writes publickey/ecurve_records.inc: the sixteen built-in curve records and
the fixed-base tables of the named ones.

The SEC 2 and RFC 5639 curves are read from libcrypto's own named groups
(`openssl ecparam -name NAME -param_enc explicit -noout -text`); the GOST
curves are the published parameters of RFC 4357 (CryptoPro A, B, C), RFC 5832
(the GOST R 34.10-2001 example curve), RFC 7091 (the GOST R 34.10-2012 512-bit
example) and RFC 7836 (the TC 26 sets). Every curve is checked here: p and q
prime (Miller-Rabin), G on the curve, q*G the point at infinity.

Table entry i of a (bits, window, count) table is 2^(window*i)*G written
uncompressed in lower case, entry 0 being G itself.

Run by hand when a record changes:
    python3 tools/gen_ecurve_records.py > publickey/ecurve_records.inc
The output is committed; the build never runs this script.
"""
import random
import re
import subprocess
import sys


def openssl_curve(name):
    out = subprocess.run(["openssl", "ecparam", "-name", name, "-param_enc", "explicit", "-noout", "-text"],
                         check=True, capture_output=True, text=True).stdout
    fields = {}
    key = None
    for line in out.splitlines():
        m = re.match(r"^(Prime|A|B|Generator \(uncompressed\)|Order|Cofactor|Seed):\s*(.*)$", line.strip())
        if m:
            key = m.group(1)
            fields[key] = m.group(2).strip()
        elif key and re.match(r"^[0-9a-f:]+$", line.strip()):
            fields[key] += line.strip()
    num = lambda s: int(s.replace(":", ""), 16)
    g = fields["Generator (uncompressed)"].replace(":", "")
    assert g.startswith("04")
    g = g[2:]
    half = len(g) // 2
    h = int(re.match(r"(\d+)", fields["Cofactor"]).group(1))
    return dict(p=num(fields["Prime"]), a=num(fields["A"]), b=num(fields["B"]), x=int(g[:half], 16),
                y=int(g[half:], 16), q=num(fields["Order"]), h=h)


def gost(p, a, b, q, x, y):
    return dict(p=int(p, 16), a=int(a, 16), b=int(b, 16), q=int(q, 16), x=int(x, 16), y=int(y, 16))


CP_A = gost("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
            "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14")
CP_B = gost("8000000000000000000000000000000000000000000000000000000000000C99",
            "8000000000000000000000000000000000000000000000000000000000000C96",
            "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
            "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
            "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC")
CP_C = gost("9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
            "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
            "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
            "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67")
TEST_256 = gost("8000000000000000000000000000000000000000000000000000000000000431", "7",
                "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
                "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
                "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8")
TC26_256_A = gost("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                  "C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335",
                  "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513",
                  "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67",
                  "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28",
                  "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C")
P512 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7"
TEST_512 = gost("4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DF1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
                "7",
                "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC4361834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
                "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DA82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
                "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
                "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E")
TC26_512_A = gost(P512, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
                  "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
                  "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
                  "3",
                  "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4")
TC26_512_B = gost("8000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000006F",
                  "8000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000006C",
                  "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
                  "800000000000000000000000000000000000000000000000000000000000000149A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
                  "2",
                  "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD")
TC26_512_C = gost(P512,
                  "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E143064546E861C0E2C9EDD92ADE71F46FCF50FF2AD97F951FDA9F2A2EB6546F39689BD3",
                  "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE038CBC2FFF719D2C18DE0284B8BFEF3B52B8CC7A5F5BF0A3C8D2319A5312557E1",
                  "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC98CDBA46506AB004C33A9FF5147502CC8EDA9E7A769A12694623CEF47F023ED",
                  "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043AA27272A7AE602BF2A7B9033DB9ED3610C6FB85487EAE97AAC5BC7928C1950148",
                  "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9BE18E2D33E3021ED2EF32D85822423B6304F726AA854BAE07D0396E9A9ADDC40F")

# (record name, curve, NID, h text or None, m text or None, table shape or None, table name)
RECORDS = [
    ("secp112r2", openssl_curve("secp112r2"), 0, "04", None, None, None),
    ("secp128r1", openssl_curve("secp128r1"), 308, "01", None, None, None),
    ("secp256r1", openssl_curve("prime256v1"), 191, "01", None, (256, 4, 64), "secp256r1"),
    ("gost256test", TEST_256, 0, "01", None, None, None),
    ("cp256a", CP_A, 283, None, None, (256, 4, 64), "cp256a"),
    ("cp256b", CP_B, 284, None, None, (256, 4, 64), "cp256b"),
    ("cp256c", CP_C, 285, None, None, (256, 4, 64), "cp256c"),
    ("cp256xa", CP_A, 286, None, None, (256, 4, 64), "cp256a"),
    ("cp256xb", CP_C, 287, None, None, (256, 4, 64), "cp256c"),
    ("gost_3410_2012_256_paramSetA", TC26_256_A, 419, None, None, (256, 4, 64), "tc26_256a"),
    ("gost_3410_2012_512_paramSetTest", TEST_512, 373, "01", "q", (512, 5, 103), "tc26_512test"),
    ("gost_3410_2012_512_paramSetA", TC26_512_A, 407, None, None, (512, 5, 103), "tc26_512a"),
    ("gost_3410_2012_512_paramSetB", TC26_512_B, 408, None, None, (512, 5, 103), "tc26_512b"),
    ("gost_3410_2012_512_paramSetC", TC26_512_C, 420, None, None, (512, 5, 103), "tc26_512c"),
    ("brainpoolP512r1", openssl_curve("brainpoolP512r1"), 374, "01", None, (512, 5, 103), "brainpoolP512r1"),
    ("brainpoolP512t1", openssl_curve("brainpoolP512t1"), 375, "01", None, (512, 5, 103), "brainpoolP512t1"),
]


def is_prime(n):
    if n < 2:
        return False
    for sp in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29):
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n)
    for _ in range(40):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def add(c, P, Q):
    p = c["p"]
    if P is None:
        return Q
    if Q is None:
        return P
    if P[0] == Q[0]:
        if (P[1] + Q[1]) % p == 0:
            return None
        lam = (3 * P[0] * P[0] + c["a"]) * pow(2 * P[1], -1, p) % p
    else:
        lam = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
    x = (lam * lam - P[0] - Q[0]) % p
    return (x, (lam * (P[0] - x) - P[1]) % p)


def mul(c, k, P):
    R = None
    while k:
        if k & 1:
            R = add(c, R, P)
        P = add(c, P, P)
        k >>= 1
    return R


def check(name, c):
    p, a, b, x, y, q = c["p"], c["a"], c["b"], c["x"], c["y"], c["q"]
    assert is_prime(p) and is_prime(q), name
    assert (y * y - x * x * x - a * x - b) % p == 0, name + ": G not on the curve"
    assert mul(c, q, (x, y)) is None, name + ": q*G is not infinity"


def hexu(v, L):
    return format(v, "0%dX" % (2 * L))


def point_text(P, L):
    return "04" + format(P[0], "0%dx" % (2 * L)) + format(P[1], "0%dx" % (2 * L))


def main():
    out = sys.stdout
    out.write("// Generated by tools/gen_ecurve_records.py; do not edit.\n")
    out.write("// The built-in curve records and the fixed-base tables of the named curves.\n\n")
    tables_done = set()
    for name, c, nid, h, m, shape, tname in RECORDS:
        check(name, c)
        if shape is None or tname in tables_done:
            continue
        tables_done.add(tname)
        bits, w, count = shape
        L = (c["p"].bit_length() + 7) // 8
        out.write("const char* const fbw_%s_points[] = {\n" % tname)
        P = (c["x"], c["y"])
        for i in range(count):
            out.write('    "%s",\n' % point_text(P, L))
            for _ in range(w):
                P = add(c, P, P)
        out.write("    nullptr,\n};\n")
        out.write("const ECPOINT_FBW_PARAMS fbw_%s = {%d, %d, %d, fbw_%s_points};\n\n" % (tname, bits, w, count, tname))
    for name, c, nid, h, m, shape, tname in RECORDS:
        L = (c["p"].bit_length() + 7) // 8
        G = "04" + hexu(c["x"], L) + hexu(c["y"], L)
        mt = hexu(c["q"], (c["q"].bit_length() + 7) // 8) if m == "q" else None
        s = lambda v: "nullptr" if v is None else '"%s"' % v
        fbw = "nullptr" if shape is None else "&fbw_%s" % tname
        out.write("const ECURVE_PARAMS %s = {\n    %d,\n    \"%X\",\n    \"%X\",\n    \"%X\",\n    \"%s\",\n"
                  "    \"%X\",\n    %s,\n    %s,\n    nullptr,\n    %s,\n};\n\n"
                  % (name, nid, c["p"], c["a"], c["b"], G, c["q"], s(h), s(mt), fbw))


main()

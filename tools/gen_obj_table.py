#!/usr/bin/env python3
"""Writes the object-identifier registry sources from the registry table.

The input is a markdown table with the columns NID | short name | long name |
identifier, one row per NID from 0 up (short names in backticks, long names in
double quotes, "=" for a long name equal to the short name, (none), (no OID)
and (empty slot) for missing parts, "arc" for the toolkit's private arc).
Other lines of the input are ignored.

Outputs:
  core/obj_mac.hpp      NID_, SN_ and LN_ constants
  core/obj_dat.inc      the entries, their identifier bytes and the three
                        sorted indexes (the private-arc identifiers are joined
                        in at compile time, see core/obj_dat.cpp)
  tests/core/obj_rows.inc  (NID, dotted identifier) of every row, for the
                        interoperability test against libcrypto

Run by hand when the table changes:
    python3 tools/gen_obj_table.py TABLE.md
The outputs are committed; the build never runs this script.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Named entries left out of the short-name index (their short and long names
# are equal) and of the long-name index.
SN_INDEX_EXCLUDED = set([1, 2, *range(9, 13), *range(20, 29), 47, *range(49, 57), 68, 69, 112,
                         *range(144, 164), 168, 169, 170, 179, 180, 188])
LN_INDEX_EXCLUDED = set([81, 127, 128, *range(192, 198), 205, 208, 327, 368])

# Look-ups that match two entries, and the entry each must find.
AMBIGUOUS_SN = {"GOST3410-12-256": 388, "GOST3410-12-512": 395}
AMBIGUOUS_LN = {"S/MIME Capabilities": 167}
AMBIGUOUS_OID = {"1.2.643.2.2.21": 413, "1.1.1.1.666": 125}

# Constant names of entries that carry no short name, and of the two entries
# whose short names are shared by another entry.
EXTRA_NAMES = {
    189: "X9_62_prime_field",
    190: "X9_62_characteristic_two_field",
    191: "X9_62_prime256v1",
    308: "secp128r1",
    373: "gost_3410_2012_512_test_curve",
    374: "brainpoolP512r1",
    375: "brainpoolP512t1",
    376: "TC26_sbox_A",
    377: "TC26_sbox_B",
    378: "TC26_sbox_C",
    379: "TC26_sbox_D",
    380: "TC26_sbox_E",
    381: "TC26_sbox_F",
    385: "id_tc26",
    386: "id_tc26_algorithms",
    387: "id_tc26_sign",
    390: "id_tc26_digest",
    393: "id_tc26_signwithdigest",
    396: "id_tc26_mac",
    399: "id_tc26_cipher",
    400: "id_tc26_agreement",
    403: "id_tc26_constants",
    404: "id_tc26_sign_constants",
    405: "id_tc26_gost_3410_12_512_constants",
    409: "id_tc26_digest_constants",
    410: "id_tc26_cipher_constants",
    411: "id_tc26_gost_28147_constants",
}


def parse(path):
    rows = {}
    for line in Path(path).read_text().splitlines():
        m = re.match(r"^\|\s*(\d+)\s*\|(.*)\|\s*$", line)
        if not m:
            continue
        nid = int(m.group(1))
        cells = [c.strip() for c in m.group(2).split("|")]
        if len(cells) != 3:
            continue
        sn, ln, oid = cells
        if sn == "(empty slot)":
            rows[nid] = None
            continue
        sn = None if sn == "(none)" else sn.strip("`")
        if ln == "=":
            ln = sn
        elif ln == "(none)":
            ln = None
        else:
            assert ln.startswith('"') and ln.endswith('"'), line
            ln = ln[1:-1]
        oid = None if oid == "(no OID)" else oid
        rows[nid] = (sn, ln, oid)
    assert sorted(rows) == list(range(len(rows))), "rows must run 0..N-1"
    return rows


def base128(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def encode(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    assert len(arcs) >= 2 and arcs[0] <= 2 and (arcs[0] == 2 or arcs[1] < 40), dotted
    return base128(arcs[0] * 40 + arcs[1]) + b"".join(base128(a) for a in arcs[2:])


def suffix(dotted):
    """Bytes after the private arc of an identifier 'arc[.n...]'."""
    parts = dotted.split(".")[1:]
    return b"".join(base128(int(a)) for a in parts)


def bsearch(key, arr, cmp):
    lo, hi = 0, len(arr)
    while lo < hi:
        mid = (lo + hi) // 2
        c = cmp(key, arr[mid])
        if c < 0:
            hi = mid
        elif c > 0:
            lo = mid + 1
        else:
            return mid
    return None


def order_ties(index, keyof, wanted):
    """Orders equal keys so that the binary search finds the wanted entry."""
    def cmp(k, nid):
        other = keyof(nid)
        return (k > other) - (k < other)
    for key, nid in wanted.items():
        pos = bsearch(key, index, cmp)
        assert pos is not None, key
        if index[pos] != nid:
            mates = [i for i in (pos - 1, pos + 1) if 0 <= i < len(index) and index[i] == nid]
            assert mates, key
            j = mates[0]
            index[pos], index[j] = index[j], index[pos]
        assert index[bsearch(key, index, cmp)] == nid, key


def cname(s):
    return re.sub(r"[^A-Za-z0-9_]", "_", s)


def cstr(s):
    return "nullptr" if s is None else '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    rows = parse(sys.argv[1])
    n = len(rows)

    # Names of the constants.
    sn_count = {}
    for r in rows.values():
        if r and r[0]:
            sn_count[cname(r[0])] = sn_count.get(cname(r[0]), 0) + 1
    names = {}
    for nid, r in rows.items():
        if nid in EXTRA_NAMES:
            names[nid] = EXTRA_NAMES[nid]
        elif r and r[0]:
            names[nid] = cname(r[0]) if sn_count[cname(r[0])] == 1 else cname(r[1])
    assert len(set(names.values())) == len(names), "constant names must be unique"

    # Identifier bytes.
    fixed = bytearray()
    arcsuf = bytearray()
    where = {}
    for nid, r in rows.items():
        if not r or not r[2]:
            continue
        oid = r[2]
        if oid == "arc" or oid.startswith("arc."):
            b = suffix(oid)
            where[nid] = (2, len(arcsuf), len(b))
            arcsuf += b
        else:
            b = encode(oid)
            where[nid] = (1, len(fixed), len(b))
            fixed += b

    def content(nid):
        kind, off, ln = where[nid]
        return bytes((fixed if kind == 1 else arcsuf)[off:off + ln])

    sn_index = sorted((nid for nid, r in rows.items() if r and r[0] and nid not in SN_INDEX_EXCLUDED),
                      key=lambda k: (rows[k][0].encode(), k))
    ln_index = sorted((nid for nid, r in rows.items() if r and r[1] and nid not in LN_INDEX_EXCLUDED),
                      key=lambda k: (rows[k][1].encode(), k))
    order_ties(sn_index, lambda k: rows[k][0].encode(), {k.encode(): v for k, v in AMBIGUOUS_SN.items()})
    order_ties(ln_index, lambda k: rows[k][1].encode(), {k.encode(): v for k, v in AMBIGUOUS_LN.items()})
    obj_fixed = sorted((k for k in where if where[k][0] == 1), key=lambda k: (len(content(k)), content(k), k))
    obj_arc = sorted((k for k in where if where[k][0] == 2), key=lambda k: (len(content(k)), content(k), k))
    # Duplicates of the identifier index must be exactly the listed pairs.
    dups = {}
    for k in where:
        dups.setdefault((where[k][0], content(k)), []).append(k)
    dup_sets = sorted(sorted(v) for v in dups.values() if len(v) > 1)
    want = sorted(sorted(k for k in where if where[k][0] == 1 and content(k) == encode(o)) for o in AMBIGUOUS_OID)
    assert dup_sets == want, dup_sets
    for key, names_ in (("short", sn_index), ("long", ln_index)):
        col = 0 if key == "short" else 1
        seen = {}
        for k in names_:
            seen.setdefault(rows[k][col], []).append(k)
        extra = {s for s, v in seen.items() if len(v) > 1} - set(AMBIGUOUS_SN if col == 0 else AMBIGUOUS_LN)
        assert not extra, extra

    hdr = []
    hdr.append("// Generated by tools/gen_obj_table.py from the registry table. Do not edit.")
    hdr.append("//")
    hdr.append("// NID_x is the number of an entry, SN_x and LN_x its short and long names.")
    hdr.append("// x is the short name with every character other than a letter, a digit or")
    hdr.append("// '_' written as '_'; where two entries share a short name, x is the long")
    hdr.append("// name. Entries without names have constants of their own (NID_id_tc26,")
    hdr.append("// NID_TC26_sbox_A, ...).")
    hdr.append("#pragma once")
    hdr.append("")
    hdr.append("namespace vorna {")
    hdr.append("")
    hdr.append(f"inline constexpr int NUM_NID = {n};")
    hdr.append(f"inline constexpr int NUM_SN = {len(sn_index)};")
    hdr.append(f"inline constexpr int NUM_LN = {len(ln_index)};")
    hdr.append(f"inline constexpr int NUM_OBJ = {len(obj_fixed) + len(obj_arc)};")
    hdr.append("")
    hdr.append("inline constexpr int NID_undef = 0;")
    for nid in range(n):
        if nid not in names:
            continue
        r = rows[nid]
        nm = names[nid]
        hdr.append(f"inline constexpr int NID_{nm} = {nid};")
        if r and r[0]:
            hdr.append(f"inline constexpr const char SN_{nm}[] = {cstr(r[0])};")
        if r and r[1]:
            hdr.append(f"inline constexpr const char LN_{nm}[] = {cstr(r[1])};")
    hdr.append("")
    hdr.append("}  // namespace vorna")
    (ROOT / "core" / "obj_mac.hpp").write_text("\n".join(hdr) + "\n")

    def bytes_lines(b, per=16):
        out = []
        for i in range(0, len(b), per):
            out.append("    " + ", ".join(f"0x{x:02x}" for x in b[i:i + per]) + ",")
        return out

    def idx_lines(idx, per=16):
        out = []
        for i in range(0, len(idx), per):
            out.append("    " + ", ".join(str(x) for x in idx[i:i + per]) + ",")
        return out

    d = []
    d.append("// Generated by tools/gen_obj_table.py from the registry table. Do not edit.")
    d.append("// Included by core/obj_dat.cpp only.")
    d.append("")
    d.append("namespace vorna::obj_table {")
    d.append("")
    d.append("// Content octets of the identifiers outside the private arc.")
    d.append(f"inline constexpr unsigned char kFixedData[{len(fixed)}] = {{")
    d += bytes_lines(fixed)
    d.append("};")
    d.append("")
    d.append("// Sub-identifiers that follow the private arc, per private-arc entry.")
    d.append(f"inline constexpr unsigned char kArcSuffix[{len(arcsuf)}] = {{")
    d += bytes_lines(arcsuf)
    d.append("};")
    d.append("")
    d.append("// where: 0 no identifier, 1 kFixedData, 2 private arc + kArcSuffix.")
    d.append("struct Row {")
    d.append("  const char* sn;")
    d.append("  const char* ln;")
    d.append("  int nid;")
    d.append("  int where;")
    d.append("  int off;")
    d.append("  int len;")
    d.append("};")
    d.append("")
    d.append(f"inline constexpr Row kRows[{n}] = {{")
    for nid in range(n):
        r = rows[nid]
        if r is None:
            d.append(f"    {{nullptr, nullptr, 0, 0, 0, 0}},  // {nid}: empty slot")
            continue
        w = where.get(nid, (0, 0, 0))
        d.append(f"    {{{cstr(r[0])}, {cstr(r[1])}, {nid}, {w[0]}, {w[1]}, {w[2]}}},")
    d.append("};")
    d.append("")
    d.append("// Entries in ascending byte order of their short names.")
    d.append(f"inline constexpr unsigned short kSnIndex[{len(sn_index)}] = {{")
    d += idx_lines(sn_index)
    d.append("};")
    d.append("")
    d.append("// Entries in ascending byte order of their long names.")
    d.append(f"inline constexpr unsigned short kLnIndex[{len(ln_index)}] = {{")
    d += idx_lines(ln_index)
    d.append("};")
    d.append("")
    d.append("// Entries outside the private arc in ascending order of (length, content).")
    d.append(f"inline constexpr unsigned short kObjFixedIndex[{len(obj_fixed)}] = {{")
    d += idx_lines(obj_fixed)
    d.append("};")
    d.append("")
    d.append("// Private-arc entries in ascending order of (length, content) of their suffix,")
    d.append("// which is their order whatever the arc.")
    d.append(f"inline constexpr unsigned short kObjArcIndex[{len(obj_arc)}] = {{")
    d += idx_lines(obj_arc)
    d.append("};")
    d.append("")
    d.append("}  // namespace vorna::obj_table")
    (ROOT / "core" / "obj_dat.inc").write_text("\n".join(d) + "\n")

    t = []
    t.append("// Generated by tools/gen_obj_table.py from the registry table. Do not edit.")
    t.append("// {NID, dotted identifier}; \"arc\" stands for the private arc.")
    for nid in range(n):
        r = rows[nid]
        if r and r[2]:
            t.append(f"    {{{nid}, {cstr(r[2])}}},")
    (ROOT / "tests" / "core" / "obj_rows.inc").write_text("\n".join(t) + "\n")

    print(f"{n} entries, {len(sn_index)} short names, {len(ln_index)} long names, "
          f"{len(obj_fixed)} + {len(obj_arc)} identifiers")


if __name__ == "__main__":
    main()

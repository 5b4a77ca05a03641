#!/usr/bin/env python3
"""Makes the fixtures of the time-stamp text dumps with openssl and the GOST
engine, and writes the texts the dumps must give.

  python3 tests/data/tsp/print/gen_print.py

1. `openssl ts -query` makes a request over data.txt (GOST R 34.11-2012-256,
   certReq, policy 1.2.3.4.1), repeated until its nonce has its top bit set;
   `openssl ts -reply` signs a response with ../tsa256 (accuracy 1.500100,
   ordering, TSA name, serial from 0102ABCD); `-token_out` gives the token.
2. The values are read from what `openssl ts -query|-reply -in F -text` and
   `openssl asn1parse` show (kept as *.ossl.txt and *.asn1.txt): the two views
   are checked against each other, and only the raw bytes that asn1parse
   locates (offset, header length, length) are decoded here (OIDs to dotted
   text, INTEGER content octets).
3. The values are filled into the dump formats: req.txt, token.txt (indent
   0) and resp.txt.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TSP = os.path.dirname(HERE)
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
SHORT = {"countryName": "C", "organizationName": "O", "commonName": "CN"}
STATUS = ["granted", "grantedWithMods", "rejection", "waiting", "revocationWarning", "revocationNotification"]
LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(.*)$")


def run(args, env):
    r = subprocess.run(args, env=env, capture_output=True, check=True)
    return r.stdout.decode()


def asn1(path):
    """The lines of `openssl asn1parse -i`: (offset, depth, hl, length, type, value)."""
    text = run(["openssl", "asn1parse", "-inform", "DER", "-in", path, "-i"], os.environ)
    rows = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        rest = m.group(6)
        typ, _, val = rest.partition(":")
        typ = typ.split("[HEX DUMP]")[0].strip()
        rows.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4)), typ, val.strip()))
    return text, rows


def content(blob, row):
    off, _, hl, n = row[:4]
    return blob[off + hl:off + hl + n]


def dotted(c):
    arcs, v = [], 0
    for b in c:
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(v)
            v = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def colon_hex(c):
    return ":".join("%02x" % b for b in c)


def integer_value(c):
    return int.from_bytes(c, "big", signed=True)


def children(rows, i):
    """Indexes of the direct children of rows[i]."""
    d = rows[i][1]
    out = []
    for j in range(i + 1, len(rows)):
        if rows[j][1] <= d:
            break
        if rows[j][1] == d + 1:
            out.append(j)
    return out


def name_text(blob, rows, i):
    """A Name in the printed form: sn=value, '+' inside an RDN, ', ' between."""
    rdns = []
    for s in children(rows, i):
        entries = []
        for a in children(rows, s):
            oid, val = children(rows, a)
            entries.append(SHORT[rows[oid][5]] + "=" + content(blob, rows[val]).decode())
        rdns.append("+".join(entries))
    return ", ".join(rdns)


def gen_time(text):
    """A GeneralizedTime (no fraction here) as calendar text."""
    y, mo, d, h, mi, s = int(text[0:4]), int(text[4:6]), int(text[6:8]), int(text[8:10]), int(text[10:12]), int(text[12:14])
    return "%s %2d %02d:%02d:%02d %d%s" % (MONTHS[mo - 1], d, h, mi, s, y, " GMT" if text.endswith("Z") else "")


def field(view, label):
    m = re.search(r"^" + re.escape(label) + r": (.*)$", view, re.M)
    assert m, label
    return m.group(1).strip()


def view_bytes(view):
    """The bytes of the 'Message data:' hex dump of ts -text."""
    out = b""
    for line in view.split("Message data:\n", 1)[1].splitlines():
        m = re.match(r"^\s+[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})", line)
        if not m:
            break
        out += bytes.fromhex(m.group(1).replace("-", " "))
    return out


def imprint_lines(ind, alg, h):
    out = ["%sMessage imprint:" % ind, "%s    Hash algorithm: %s" % (ind, alg)]
    s = "%s    Hashed message: " % ind
    for k, b in enumerate(h):
        if k % 16 == 0:
            out.append(s)
            s = ind + " " * 8
        s += "%02x%s" % (b, ":" if k + 1 < len(h) else " ")
    out.append(s)
    return out


def query(env, data, path):
    for _ in range(64):
        run(["openssl", "ts", "-query", "-data", data, "-md_gost12_256", "-cert", "-tspolicy", "1.2.3.4.1", "-out", path], env)
        _, rows = asn1(path)
        blob = open(path, "rb").read()
        nonce = [r for r in rows if r[1] == 1 and r[4] == "INTEGER"][-1]
        c = content(blob, nonce)
        if len(c) == 9 and c[0] == 0 and c[1] & 0x80:
            return
    sys.exit("no nonce with its top bit set")


def main():
    work = tempfile.mkdtemp()
    conf = os.path.join(work, "eng.cnf")
    serial = os.path.join(work, "serial")
    with open(serial, "w") as f:
        f.write("0102ABCD\n")
    with open(conf, "w") as f:
        f.write("openssl_conf = oc\n[oc]\nengines = eng\n[eng]\ngost = g\n[g]\ndefault_algorithms = ALL\n"
                "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = %s\nsigner_cert = %s/tsa256.pem\n"
                "signer_key = %s/tsa256.key.pem\nsigner_digest = md_gost12_256\ndefault_policy = 1.2.3.4.1\n"
                "digests = md_gost12_256\naccuracy = secs:1, millisecs:500, microsecs:100\nordering = yes\n"
                "tsa_name = yes\ness_cert_id_alg = sha1\n" % (serial, TSP, TSP))
    env = dict(os.environ, OPENSSL_CONF=conf)
    data = os.path.join(HERE, "data.txt")
    if not os.path.exists(data):
        with open(data, "w") as f:
            f.write("The text to stamp.\n")
    req, resp, tok = (os.path.join(HERE, n) for n in ("req.tsq", "resp.tsr", "token.der"))
    query(env, data, req)
    run(["openssl", "ts", "-reply", "-queryfile", req, "-out", resp], env)
    run(["openssl", "ts", "-reply", "-in", resp, "-token_out", "-out", tok], env)

    # ---- request ----
    qview = run(["openssl", "ts", "-query", "-in", req, "-text"], env)
    qasn, qrows = asn1(req)
    qblob = open(req, "rb").read()
    top = children(qrows, 0)
    version, mi, policy, nonce, cert_req = top
    alg_row, hash_row = children(qrows, mi)
    alg = dotted(content(qblob, qrows[children(qrows, alg_row)[0]]))
    h = content(qblob, qrows[hash_row])
    assert h == view_bytes(qview)
    assert int(field(qview, "Version")) == integer_value(content(qblob, qrows[version]))
    assert field(qview, "Policy OID") == dotted(content(qblob, qrows[policy]))
    assert int(field(qview, "Nonce"), 16) == integer_value(content(qblob, qrows[nonce]))
    assert field(qview, "Certificate required") == "yes" and qrows[cert_req][5] == "255"
    lines = ["Time-stamping request:", "    Version: %d" % integer_value(content(qblob, qrows[version]))]
    lines += imprint_lines("    ", alg, h)
    lines += ["    Policy: " + dotted(content(qblob, qrows[policy]))]
    lines += ["    Nonce: " + colon_hex(content(qblob, qrows[nonce]))]
    lines += ["    Certificate request: TRUE"]
    write("req.txt", lines)
    write("req.ossl.txt", qview.splitlines())
    write("req.asn1.txt", qasn.splitlines())

    # ---- token: the TSTInfo inside the eContent, then the signer info ----
    tasn, trows = asn1(tok)
    tblob = open(tok, "rb").read()
    econtent = [i for i, r in enumerate(trows) if r[4] == "OCTET STRING" and trows[i - 2][5] == "id-smime-ct-TSTInfo"]
    tst_der = content(tblob, trows[econtent[0]])
    tst_path = os.path.join(work, "tst.der")
    open(tst_path, "wb").write(tst_der)
    sasn, srows = asn1(tst_path)
    rview = run(["openssl", "ts", "-reply", "-in", resp, "-text"], env)
    t = children(srows, 0)
    t_version, t_policy, t_mi, t_serial, t_time, t_acc, t_order, t_nonce, t_tsa = t
    alg_row, hash_row = children(srows, t_mi)
    t_alg = dotted(content(tst_der, srows[children(srows, alg_row)[0]]))
    t_hash = content(tst_der, srows[hash_row])
    assert t_hash == view_bytes(rview.split("TST info:", 1)[1])
    acc = [integer_value(content(tst_der, srows[k])) for k in children(srows, t_acc)]
    assert len(acc) == 3
    m = re.match(r"0x([0-9A-F]+) seconds, 0x([0-9A-F]+) millis, 0x([0-9A-F]+) micros", field(rview, "Accuracy"))
    assert [int(g, 16) for g in m.groups()] == acc
    secs, millis, micros = acc
    acc_text = "%i" % secs
    if millis or micros:
        acc_text += ".%03i" % millis + ("%03i" % micros if micros else "")
    when = srows[t_time][5]
    assert field(rview, "Time stamp") == gen_time(when)
    serial_c = content(tst_der, srows[t_serial])
    assert int(field(rview, "Serial number"), 16) == integer_value(serial_c)
    nonce_c = content(tst_der, srows[t_nonce])
    assert int(field(rview, "Nonce"), 16) == integer_value(nonce_c) == integer_value(content(qblob, qrows[nonce]))
    assert field(rview, "Ordering") == "yes" and srows[t_order][5] == "255"
    tsa_name = name_text(tst_der, srows, children(srows, children(srows, t_tsa)[0])[0])
    assert field(rview, "TSA") == "DirName:/" + tsa_name.replace(", ", "/")
    assert field(rview, "Policy OID") == dotted(content(tst_der, srows[t_policy]))

    def tst_lines(ind):
        i4 = ind + "    "
        out = ["%sTST info:" % ind, "%sVersion: %d" % (i4, integer_value(content(tst_der, srows[t_version])))]
        out += ["%sPolicy: %s" % (i4, dotted(content(tst_der, srows[t_policy])))]
        out += imprint_lines(i4, t_alg, t_hash)
        out += ["%sSerial number: %s" % (i4, colon_hex(serial_c))]
        out += ["%sTime: %s" % (i4, gen_time(when))]
        out += ["%sAccuracy: %s sec" % (i4, acc_text)]
        out += ["%sOrdering: TRUE" % i4]
        out += ["%sNonce: %s" % (i4, colon_hex(nonce_c))]
        out += ["%sTime-stamping authority:" % i4, "%s    DirName: %s" % (i4, tsa_name)]
        return out

    # signerInfos: the last SET among the SignedData's children.
    signed = children(trows, children(trows, 0)[1])[0]
    sis = [k for k in children(trows, signed) if trows[k][4] == "SET"][-1]
    (si,) = children(trows, sis)
    si_version, ias, dalg, _attrs, salg, _sig = children(trows, si)
    iname, iserial = children(trows, ias)

    def signer_lines(ind):
        i4 = ind + "    "
        return ["%sSigner info:" % ind, "%sVersion: %d" % (i4, integer_value(content(tblob, trows[si_version]))),
                "%sIssuer: %s" % (i4, name_text(tblob, trows, iname)),
                "%sSerial number: %s" % (i4, colon_hex(content(tblob, trows[iserial]))),
                "%sDigest algorithm: %s" % (i4, dotted(content(tblob, trows[children(trows, dalg)[0]]))),
                "%sPublic key algorithm: %s" % (i4, dotted(content(tblob, trows[children(trows, salg)[0]])))]

    def token_lines(ind):
        return ["%sTime-stamp token:" % ind] + tst_lines(ind + "    ") + signer_lines(ind + "    ")

    write("token.txt", token_lines(""))
    write("token.asn1.txt", tasn.splitlines())
    write("tst.asn1.txt", sasn.splitlines())

    # ---- response ----
    rasn, rrows = asn1(resp)
    rblob = open(resp, "rb").read()
    status_info = children(rrows, 0)[0]
    st = integer_value(content(rblob, rrows[children(rrows, status_info)[0]]))
    assert len(children(rrows, status_info)) == 1 and field(rview, "Status") == "Granted."
    lines = ["Time-stamping response:", "    Status info:",
             "        Status: %i%s" % (st, " (%s)" % STATUS[st] if 0 <= st <= 5 else "")]
    lines += token_lines("    ")
    write("resp.txt", lines)
    write("resp.ossl.txt", rview.splitlines())
    write("resp.asn1.txt", rasn.splitlines())


def write(name, lines):
    with open(os.path.join(HERE, name), "w") as f:
        f.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()

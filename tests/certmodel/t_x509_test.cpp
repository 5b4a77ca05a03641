// Certificate, request, CRL, key and parameter dumps: lines compared with
// what `openssl x509|dsaparam|dhparam -text` prints for the same objects,
// and the fixed layouts of the edge cases.
#include "certmodel/t_x509.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "certmodel/t_pkey.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/bio.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using Lines = std::vector<std::string>;
using ReqPtr = test::Ptr<X509_REQ, X509_REQ_free>;
using CrlPtr = test::Ptr<X509_CRL, X509_CRL_free>;

// Holds the output of one dump. It owns its BIO, so it is used in place and not copied; a test
// takes a new one for each dump so that texts do not run together.
struct Mem {
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  ~Mem() { ::BIO_free(b); }
  // Reads without consuming, so it can be called again, and returns a copy that outlives the BIO.
  std::string text() const {
    char* p = nullptr;
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
  }
};

Lines split(const std::string& s) {
  Lines out;
  std::istringstream in(s);
  // getline keeps empty lines but adds none after a final newline, so "a\n" is one line and "\na"
  // is two. The line counts and back() checks below rely on this.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trim_both(std::string s) {
  s = test::trim(s);
  const size_t i = s.find_first_not_of(' ');
  // A line of nothing but spaces becomes "".
  return i == std::string::npos ? "" : s.substr(i);
}

// The lines after the first that starts with `from` up to the first that
// starts with `to` (or the end), without their leading spaces.
Lines section(const Lines& l, const std::string& from, const std::string& to) {
  Lines out;
  // The match is on the trimmed line, so the same call works for both printers even where their
  // indents differ.
  auto it = std::find_if(l.begin(), l.end(), [&](const std::string& s) { return trim_both(s).rfind(from, 0) == 0; });
  if (it == l.end()) return out;
  // The heading line itself is skipped; a value that stands on that line is not part of the
  // section.
  for (++it; it != l.end(); ++it) {
    const std::string t = trim_both(*it);
    if (!to.empty() && t.rfind(to, 0) == 0) break;
    // With no end marker, the section ends at the first line that holds anything but hex digits
    // and colons. This check is off when `to` is given, so a marker that matches no line takes
    // everything to the end.
    if (to.empty() && t.find_first_not_of("0123456789abcdef:") != std::string::npos) break;
    out.push_back(t);
  }
  return out;
}

// The prefix includes the leading spaces, so a match also pins the indent. The first matching line
// wins.
std::string line_with(const Lines& l, const std::string& prefix) {
  for (const std::string& s : l)
    if (s.rfind(prefix, 0) == 0) return s;
  return "(none)";
}

std::string hex_upper(Bytes b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    // High half first, so 0xa6 gives "A6".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// name is the certificate file without ".der" and also the test's name suffix; gost picks which
// key layout is compared.
struct CertCase {
  const char* name;
  bool gost;
};

// Only carries the parameter; it keeps no state between cases.
class X509PrintEngine : public ::testing::TestWithParam<CertCase> {};

TEST_P(X509PrintEngine, LinesEqualOpensslText) {
  // The openssl command below names the engine for each certificate, so the RSA cases need it as
  // well.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const CertCase& c = GetParam();
  test::X509Ptr x(test::decode_cert(test::cert_file(std::string(c.name) + ".der")));
  ASSERT_TRUE(x);
  Mem m;
  ASSERT_EQ(vorna::X509_print(m.b, x.get()), 1);
  const Lines ours = split(m.text());
  std::string text;
  // The compat name option selects the older name layout. Error output is dropped so that only the
  // dump reaches the text, and a non-zero exit ends the test.
  ASSERT_EQ(test::run("openssl x509 -engine gost -inform DER -text -noout -nameopt compat -in " +
                          test::cert_path(std::string(c.name) + ".der") + " 2>/dev/null",
                      &text),
            0);
  const Lines peer = split(text);
  for (const char* p : {"Certificate:", "    Data:", "        Version:", "        Serial Number:",
                        "            Not Before:", "            Not After :", "        Subject Public Key Info:"})
    EXPECT_EQ(line_with(ours, p), line_with(peer, p)) << p;
  for (const char* p : {"        Issuer:", "        Subject:"}) {
    const std::string want = line_with(peer, p);
    // A name is compared only where openssl's line has no slash; a line with one is left out of
    // the comparison.
    if (want.find('/') == std::string::npos) {
      EXPECT_EQ(line_with(ours, p), want);
    }
  }
  // Signature bytes: 18 a line after 8 spaces.
  const Lines sig = section(peer, "Signature Value:", "");
  // Without this, a section that was not found would leave nothing to compare against.
  ASSERT_FALSE(sig.empty());
  // Searched from the back because an algorithm is also printed inside the data part; the
  // signature bytes follow the last such line.
  auto last_alg = std::find_if(ours.rbegin(), ours.rend(),
                               [](const std::string& s) { return s.rfind("    Signature Algorithm:", 0) == 0; });
  ASSERT_NE(last_alg, ours.rend());
  // base() of a reverse iterator points one element further on, so the copy starts at the first
  // byte line and leaves the algorithm line out.
  Lines our_sig(last_alg.base(), ours.end());
  for (std::string& s : our_sig) {
    // The indent has to be checked before the next statement trims it away.
    EXPECT_EQ(s.rfind("        ", 0), 0u);
    s = trim_both(s);
  }
  EXPECT_EQ(our_sig, sig);

  if (!c.gost) {
    EXPECT_EQ(section(ours, "Modulus:", "Exponent:"), section(peer, "Modulus:", "Exponent:"));
    EXPECT_EQ(line_with(ours, "            RSA Public Key: "), "            RSA Public Key: (2048 bit)");
    EXPECT_EQ(line_with(ours, "                Exponent: "), "                Exponent: (17 bits)");
    // The exponent's bytes stand on the line after its bit count: 65537 is 0x010001, 17 bits,
    // printed as 01:00:01.
    const auto e = std::find(ours.begin(), ours.end(), "                Exponent: (17 bits)");
    ASSERT_NE(e, ours.end());
    EXPECT_EQ(*(e + 1), "                    01:00:01");
  } else {
    // The CryptoPro point is X then Y, each little-endian.
    Bytes pub;
    for (const std::string& s : section(ours, "pub:", "Parameters OID:")) {
      // The colons are taken out first, leaving plain hex pairs for unhex.
      const Bytes b = test::unhex([&] {
        std::string h;
        for (char ch : s)
          if (ch != ':') h += ch;
        return h;
      }());
      pub.insert(pub.end(), b.begin(), b.end());
    }
    ASSERT_FALSE(pub.empty());
    const size_t half = pub.size() / 2;
    // The first half is X and the second half is Y. Each is reversed on its own, as reversing the
    // whole would also swap the two.
    Bytes X(pub.begin(), pub.begin() + half), Y(pub.begin() + half, pub.end());
    std::reverse(X.begin(), X.end());
    std::reverse(Y.begin(), Y.end());
    // openssl prints each coordinate on a single line in upper case, most significant byte first,
    // hence the reversal above and hex_upper.
    EXPECT_EQ("X:" + hex_upper(X), trim_both(line_with(peer, "                   X:")));
    EXPECT_EQ("Y:" + hex_upper(Y), trim_both(line_with(peer, "                   Y:")));
  }
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// The file name doubles as the test name, and GoogleTest takes only letters, digits and
// underscores there, so the ".der" is added inside the test.
INSTANTIATE_TEST_SUITE_P(Certs, X509PrintEngine,
                         ::testing::Values(CertCase{"ca256a", true}, CertCase{"ee256a", true},
                                           CertCase{"ca512", true}, CertCase{"ee512", true},
                                           CertCase{"carsa", false}, CertCase{"eersa", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParamsPrint, DsaAndDhNumbersEqualOpenssl) {
  const std::string dsa_path = std::string(VORNA_TEST_DATA) + "/dsa1024_160.pem";
  const std::string dh_path = std::string(VORNA_TEST_DATA) + "/dh512_params.der";
  std::string dsa_text, dh_text;
  // Both commands run before anything is compared, so a missing openssl is found before any object
  // is made.
  if (test::run("openssl dsaparam -text -noout -in " + dsa_path, &dsa_text) != 0 ||
      test::run("openssl dhparam -inform DER -text -noout -in " + dh_path, &dh_text) != 0)
    VORNA_PEER_MISSING("openssl");
  ::BIO* f = ::BIO_new_file(dsa_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ::DSA* dsa = ::PEM_read_bio_DSAparams(f, nullptr, nullptr, nullptr);
  ::BIO_free(f);
  ASSERT_NE(dsa, nullptr);
  Mem m;
  EXPECT_EQ(vorna::DSAparams_print(m.b, dsa), 1);
  ::DSA_free(dsa);
  const Lines ours = split(m.text()), peer = split(dsa_text);
  EXPECT_EQ(ours[0], "DSA-Parameters: (1024 bit)");
  // The values are compared without their headings, since the two printers label them differently:
  // "p: (" here and "P:" in openssl.
  EXPECT_EQ(section(ours, "p: (", "q: ("), section(peer, "P:", "Q:"));
  EXPECT_EQ(section(ours, "q: (", "g: ("), section(peer, "Q:", "G:"));
  // "(end)" matches no line, so this section runs to the end of the text on both sides.
  EXPECT_EQ(section(ours, "g: (", "(end)"), section(peer, "G:", "(end)"));

  Bytes der = test::read_file(dh_path);
  // d2i advances this pointer, so der keeps its start.
  const unsigned char* p = der.data();
  ::DH* dh = ::d2i_DHparams(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(dh, nullptr);
  // The same parameters are printed twice, the second time with a private length of 160 set, to
  // show which line that adds.
  Mem d;
  EXPECT_EQ(vorna::DHparams_print(d.b, dh), 1);
  ::DH_set_length(dh, 160);
  Mem d2;
  EXPECT_EQ(vorna::DHparams_print(d2.b, dh), 1);
  ::DH_free(dh);
  const Lines dl = split(d.text());
  EXPECT_EQ(dl[0], "Diffie-Hellman-Parameters: (512 bit)");
  EXPECT_EQ(section(dl, "prime: (", "generator: ("), section(split(dh_text), "P:", "G:"));
  EXPECT_EQ(dl[dl.size() - 2], "    generator: (2 bits)");
  // The generator is 2, two bits wide. Its byte closes the dump, so no length line appears while
  // the length is not set.
  EXPECT_EQ(dl.back(), "        02");
  // Matched as the printer writes it, spelling included.
  EXPECT_EQ(split(d2.text()).back(), "    recomented-private-length: 160 bits");
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// The number printer's layout for the edge cases.
TEST(NumberPrint, Layout) {
  struct Case {
    // The number in big-endian hex. The 80 row shows the 00 put before a set top bit, while the
    // count stays at 8 bits. The 16-byte row has 15 * 8 + 1 = 121 bits and wraps after 15 bytes,
    // with the colon left at the line end.
    const char* hex;
    // Spaces before the heading; the bytes go 4 deeper, so 16 puts them at 20.
    int indent;
    // Null marks the row whose expected text is built in the loop, because it needs long runs of
    // spaces.
    const char* want;
  } cases[] = {
      {"01", 0, "n: (1 bit)\n    01\n"},
      {"80", 2, "  n: (8 bits)\n      00:80\n"},
      {"010001", 16, "                n: (17 bits)\n                    01:00:01\n"},
      {"0102030405060708090a0b0c0d0e0f10", 0,
       "n: (121 bits)\n    01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:\n    10\n"},
      {"02", 200, nullptr},  // indents capped at 128 and 127
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes b = test::unhex(c.hex);
    ::BIGNUM* n = ::BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    Mem m;
    EXPECT_EQ(print_number(m.b, "n:", n, c.indent), 1);
    // An indent of 200 is cut to 128 for the heading, and the deeper indent of the bytes is cut to
    // 127, so here the bytes start one column to the left of the heading.
    const std::string want = c.want != nullptr ? c.want
                                               : std::string(128, ' ') + "n: (2 bits)\n" + std::string(127, ' ') + "02\n";
    EXPECT_EQ(m.text(), want);
    ::BN_free(n);
  }
  Mem none;
  // A null number prints nothing and still succeeds, so a printer can pass an optional field
  // without checking it first.
  EXPECT_EQ(print_number(none.b, "n:", static_cast<const ::BIGNUM*>(nullptr), 4), 1);
  EXPECT_EQ(none.text(), "");
}

TEST(SignaturePrint, EighteenBytesALine) {
  // 40 bytes make lines of 18, 18 and 4.
  Bytes forty(40, 0xab);
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  ::ASN1_STRING_set(s, forty.data(), 40);
  Mem m;
  EXPECT_EQ(print_signature_bytes(m.b, s, 8), 1);
  const Lines l = split(m.text());
  // The output opens with a newline that ends whatever line came before, so the three byte lines
  // follow an empty one.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "");
  // 8 spaces and 18 pairs with 17 colons between them, plus one more colon at the end because the
  // signature goes on: 62 characters.
  EXPECT_EQ(l[1].size(), 8u + 18 * 3 - 1 + 1);
  // The last line ends without a colon.
  EXPECT_EQ(l[3], "        ab:ab:ab:ab");
  ::ASN1_STRING_set(s, nullptr, 0);
  Mem e;
  EXPECT_EQ(print_signature_bytes(e.b, s, 8), 1);
  // An empty signature still writes the opening newline, and nothing else.
  EXPECT_EQ(e.text(), "\n");
  ::ASN1_STRING_free(s);
}

::ASN1_STRING* time_of(int type, const char* text) {
  ::ASN1_STRING* t = ::ASN1_STRING_type_new(type);
  ::ASN1_STRING_set(t, text, -1);
  // The caller frees it. Type and text are not checked against each other, which lets the table
  // below pair them freely.
  return t;
}

TEST(TimePrint, Table) {
  // Covers the rules one by one: a year of 49 is 2049 and 50 is 1950, absent seconds print as 00,
  // and "GMT" appears only with a final Z. A fraction is kept, and a lone dot is dropped. Month
  // 13, too few digits and a type that is not a time are refused.
  struct Case {
    int type;
    const char* text;
    // The whole output, also for a refused value: the printer writes "Bad time value" and returns
    // 0.
    const char* want;
    int ret;
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", "Dec 31 23:59:59 2049 GMT", 1},
      {V_ASN1_UTCTIME, "500101000000Z", "Jan  1 00:00:00 1950 GMT", 1},
      {V_ASN1_UTCTIME, "4912312359Z", "Dec 31 23:59:00 2049 GMT", 1},
      {V_ASN1_UTCTIME, "4912312359", "Dec 31 23:59:00 2049", 1},
      {V_ASN1_UTCTIME, "491231235", "Bad time value", 0},
      {V_ASN1_UTCTIME, "491331235959Z", "Bad time value", 0},
      {V_ASN1_GENERALIZEDTIME, "20500101120000.25Z", "Jan  1 12:00:00.25 2050 GMT", 1},
      {V_ASN1_GENERALIZEDTIME, "205001011200Z", "Jan  1 12:00:00 2050 GMT", 1},
      {V_ASN1_GENERALIZEDTIME, "205001011200", "Jan  1 12:00:00 2050", 1},
      {V_ASN1_GENERALIZEDTIME, "20500101120000.", "Jan  1 12:00:00 2050", 1},
      {V_ASN1_GENERALIZEDTIME, "20501301120000Z", "Bad time value", 0},
      {V_ASN1_GENERALIZEDTIME, "20500101120", "Bad time value", 0},
      {V_ASN1_OCTET_STRING, "491231235959Z", "Bad time value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::ASN1_STRING* t = time_of(c.type, c.text);
    Mem m;
    EXPECT_EQ(vorna::ASN1_TIME_print(m.b, t), c.ret);
    EXPECT_EQ(m.text(), c.want);
    ::ASN1_STRING_free(t);
  }
  // A refused time shows only in the text and the return value; nothing is queued for it.
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// Serials up to 4 bytes as numbers, longer ones as bytes; a bad notAfter
// fails the dump after "Bad time value".
TEST(X509PrintLayout, SerialsAndBadTime) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  ::ASN1_INTEGER* sn = x->cert_info->serialNumber;
  const unsigned char ten[] = {10};
  ::ASN1_STRING_set(sn, ten, 1);
  Mem a;
  ASSERT_EQ(vorna::X509_print(a.b, x.get()), 1);
  // One byte fits in a number, so it is shown on the heading line, in decimal and hex.
  EXPECT_EQ(line_with(split(a.text()), "        Serial Number:"), "        Serial Number: 10 (0xa)");
  Bytes sixteen(16, 0x11);
  ::ASN1_STRING_set(sn, sixteen.data(), 16);
  Mem b;
  ASSERT_EQ(vorna::X509_print(b.b, x.get()), 1);
  const Lines bl = split(b.text());
  // std::find compares whole lines, so this also shows that nothing follows the colon when the
  // serial is printed as bytes.
  const auto at = std::find(bl.begin(), bl.end(), "        Serial Number:");
  ASSERT_NE(at, bl.end());
  EXPECT_EQ(*(at + 1), "            11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11");
  // The sign lies in the type, and ASN1_STRING_set leaves the type alone, so the same byte 10 now
  // reads as -10, with the minus on both forms.
  sn->type = V_ASN1_NEG_INTEGER;
  ::ASN1_STRING_set(sn, ten, 1);
  Mem c;
  ASSERT_EQ(vorna::X509_print(c.b, x.get()), 1);
  EXPECT_EQ(line_with(split(c.text()), "        Serial Number:"), "        Serial Number: -10 (-0xa)");

  // An octet string is refused as a time whatever its text, as in the table above. The dump
  // returns 0, but what was written up to that point stays in the stream.
  x->cert_info->validity->notAfter->type = V_ASN1_OCTET_STRING;
  Mem d;
  EXPECT_EQ(vorna::X509_print(d.b, x.get()), 0);
  EXPECT_NE(d.text().find("Not After : Bad time value"), std::string::npos);
  // The type is put back before the certificate is freed.
  x->cert_info->validity->notAfter->type = V_ASN1_UTCTIME;
  EXPECT_EQ(codes(), std::vector<Code>{});
}

X509_REQ* decode_req(const Bytes& der) {
  // A local copy that is gone on return, so the decoded request has to own everything it keeps.
  test::HeapCopy buf(der);
  const unsigned char* p = buf.data();
  return d2i_X509_REQ(nullptr, &p, buf.size());
}

TEST(X509ReqPrint, AttributesAndEmptyField) {
  const Bytes der = test::cert_file("req256a.der");
  ReqPtr req(decode_req(der));
  ASSERT_TRUE(req);
  Mem m;
  ASSERT_EQ(vorna::X509_REQ_print(m.b, req.get()), 1);
  const Lines l = split(m.text());
  EXPECT_EQ(l[0], "Certificate Request:");
  EXPECT_EQ(l[1], "    Data:");
  // The stored version number is printed as it is; 0 is what a first-version request carries.
  EXPECT_EQ(l[2], "        Version: 0 (0x0)");
  EXPECT_NE(std::find(l.begin(), l.end(), "        Attributes:"), l.end());
  EXPECT_EQ(m.text().find("a0:00"), std::string::npos);

  // Without attributes: "a0:00" only when the empty field was encoded.
  X509_REQ_INFO* ri = req->req_info;
  // The attributes are detached by pointer, not freed, so that the same request can be printed
  // without them.
  Stack<X509_ATTRIBUTE>* saved = ri->attributes;
  ri->attributes = nullptr;
  // 0 stands for an empty field that is present in the encoding: tag a0 with length 00, which is
  // the "a0:00" looked for below.
  ri->req_kludge = 0;
  Mem e;
  ASSERT_EQ(vorna::X509_REQ_print(e.b, req.get()), 1);
  EXPECT_NE(e.text().find("        Attributes:\n            a0:00\n"), std::string::npos);
  // 1 stands for a field left out of the encoding, so the signature line follows the heading
  // directly.
  ri->req_kludge = 1;
  Mem n;
  ASSERT_EQ(vorna::X509_REQ_print(n.b, req.get()), 1);
  EXPECT_NE(n.text().find("        Attributes:\n    Signature Algorithm:"), std::string::npos);
  // Both fields have to be restored before the request is encoded below, or its bytes could not
  // match the original.
  ri->attributes = saved;
  ri->req_kludge = 0;
  // Printing changes nothing: the request encodes to its signed bytes.
  const int len = i2d_X509_REQ(req.get(), nullptr);
  Bytes again(static_cast<size_t>(len));
  // i2d moves this pointer past what it writes, so the start of the buffer is kept in again.
  unsigned char* p = again.data();
  i2d_X509_REQ(req.get(), &p);
  EXPECT_EQ(again, der);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(X509CrlPrint, LayoutAndNoEntries) {
  test::HeapCopy buf(test::cert_file("crl256a.der"));
  const unsigned char* p = buf.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, buf.size()));
  ASSERT_TRUE(crl);
  Mem m;
  EXPECT_EQ(vorna::X509_CRL_print(m.b, crl.get()), 1);
  const Lines l = split(m.text());
  EXPECT_EQ(l[0], "Certificate Revocation List (CRL):");
  // The version is stored one lower than it is named, so version 2 shows 0x1 in brackets.
  EXPECT_EQ(l[1], "        Version 2 (0x1)");
  EXPECT_NE(std::find(l.begin(), l.end(), "    Revoked Certificates:"), l.end());
  EXPECT_NE(line_with(l, "        Serial Number: "), "(none)");

  // The list and the date are detached to show how absent optional fields print. The saved
  // pointers go back right after the dump, so the CRL frees them as usual.
  Stack<X509_REVOKED>* saved = crl->crl->revoked;
  ::ASN1_TIME* next = crl->crl->nextUpdate;
  crl->crl->revoked = nullptr;
  crl->crl->nextUpdate = nullptr;
  Mem e;
  EXPECT_EQ(vorna::X509_CRL_print(e.b, crl.get()), 1);
  crl->crl->revoked = saved;
  crl->crl->nextUpdate = next;
  EXPECT_NE(e.text().find("        Next Update: NONE\n"), std::string::npos);
  EXPECT_NE(e.text().find("    No Revoked Certificates.\n"), std::string::npos);
  // With a null stream this printer reports success and queues nothing.
  EXPECT_EQ(vorna::X509_CRL_print(nullptr, crl.get()), 1);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// Lines equal to `openssl crl -text`; pinned differences: the dotted OID after
// the algorithm names, the entry indent (8 here, 4 there), serials as colon
// pairs, "CRL Entry Extensions" and the revoked heading indented by 4.
TEST(X509CrlPrint, LinesEqualOpensslText) {
  const std::string path = test::cert_path("crl256a.der");
  std::string text;
  // Needs only a plain openssl, not the GOST engine, since printing a CRL does not decode a public
  // key.
  if (test::run("openssl crl -inform DER -text -noout -nameopt compat -in " + path + " 2>/dev/null", &text) != 0)
    VORNA_PEER_MISSING("openssl");
  test::HeapCopy buf(test::cert_file("crl256a.der"));
  const unsigned char* p = buf.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, buf.size()));
  ASSERT_TRUE(crl);
  Mem m;
  ASSERT_EQ(vorna::X509_CRL_print(m.b, crl.get()), 1);
  const Lines ours = split(m.text()), peer = split(text);
  for (const char* l : {"Certificate Revocation List (CRL):", "        Version ", "        Last Update: ",
                        "        Next Update: ", "        CRL extensions:"})
    EXPECT_EQ(line_with(ours, l), line_with(peer, l)) << l;
  // The heading is the same but for 4 more spaces here, which are added to openssl's line before
  // comparing.
  EXPECT_EQ(line_with(ours, "    Revoked Certificates:"), "    " + line_with(peer, "Revoked Certificates:"));
  // Serial 0x2002 as byte pairs; the next line checks openssl's unseparated form, so a change on
  // either side shows up.
  EXPECT_EQ(line_with(ours, "        Serial Number: "), "        Serial Number: 20:02");
  EXPECT_EQ(line_with(peer, "    Serial Number: "), "    Serial Number: 2002");
  EXPECT_EQ(line_with(ours, "        Revocation Date: "), line_with(peer, "        Revocation Date: "));
  // Looked up by its trimmed text, because the indent of entry extensions is one of the known
  // differences.
  EXPECT_NE(std::find_if(ours.begin(), ours.end(),
                         [](const std::string& s) { return trim_both(s) == "Key Compromise"; }),
            ours.end());
  auto last_alg = std::find_if(ours.rbegin(), ours.rend(),
                               [](const std::string& s) { return s.rfind("    Signature Algorithm:", 0) == 0; });
  ASSERT_NE(last_alg, ours.rend());
  // Starts after the last algorithm line, as the CRL also names its algorithm above the signature.
  // Trimming then removes the indent from both sides.
  Lines our_sig(last_alg.base(), ours.end());
  for (std::string& s : our_sig) s = trim_both(s);
  EXPECT_EQ(our_sig, section(peer, "Signature Value:", ""));
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// A key that does not decode prints its line, then the error queue.
TEST(X509PrintLayout, UnloadableKeyPrintsTheQueue) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  X509_PUBKEY* pub = x->cert_info->key;
  // The certificate may hold the key already decoded. It has to be dropped, or the printer could
  // use it and never look at the bytes changed below.
  EVP_PKEY_free(pub->pkey);
  pub->pkey = nullptr;
  // An OCTET STRING header that announces 1 byte with none behind it.
  const unsigned char junk[] = {0x04, 0x01};
  ::ASN1_STRING_set(pub->public_key, junk, 2);
  Mem m;
  // A key that cannot be loaded does not fail the dump, unlike a bad date.
  ASSERT_EQ(vorna::X509_print(m.b, x.get()), 1);
  const Lines l = split(m.text());
  auto at = std::find(l.begin(), l.end(), "            Unable to load Public Key");
  ASSERT_NE(at, l.end());
  // The line after is read next, so it has to exist first.
  ASSERT_NE(at + 1, l.end());
  EXPECT_NE((at + 1)->find(":error:"), std::string::npos) << *(at + 1);
  // The errors went into the text and were taken off the queue, so none are left for the caller.
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(X509ReqPrint, BadExtensionRequestFails) {
  ReqPtr req(decode_req(test::cert_file("req256a.der")));
  ASSERT_TRUE(req);
  // Index 1 is the extension request; index 0 is the password.
  X509_ATTRIBUTE* a = stack_value(req->req_info->attributes, 1);
  ASN1_TYPE* t = a->single ? a->value.single : stack_value(a->value.set, 0);
  // Announces 5 bytes of content and has 1, so the extensions cannot be decoded.
  const unsigned char bad[] = {0x30, 0x05, 0x01};
  ::ASN1_STRING_set(t->value.asn1_string, bad, 3);
  Mem m;
  EXPECT_EQ(vorna::X509_REQ_print(m.b, req.get()), 0);
  const std::vector<Code> got = codes();
  ASSERT_FALSE(got.empty());
  // The printer's own entry comes last; those before it may come from the decoder and are not
  // pinned.
  EXPECT_EQ(got.back(), Code(11, 121, 13));
}

// A UniversalString attribute prints as the hex of its narrowed bytes, and
// the request keeps its value.
TEST(X509ReqPrint, UniversalStringNarrowedInACopy) {
  const Bytes der = test::cert_file("req256a.der");
  ReqPtr req(decode_req(der));
  ASSERT_TRUE(req);
  // Index 0 is the password, an ordinary text attribute, whose string is rewritten in place.
  X509_ATTRIBUTE* a = stack_value(req->req_info->attributes, 0);
  ASN1_TYPE* t = a->single ? a->value.single : stack_value(a->value.set, 0);
  const Bytes ucs4 = {0, 0, 0, 'a', 0, 0, 0, 'b'};
  ::ASN1_STRING_set(t->value.asn1_string, ucs4.data(), 8);
  t->value.asn1_string->type = V_ASN1_UNIVERSALSTRING;
  // String and wrapper both carry the type, and a change to only one would leave the value
  // inconsistent.
  t->type = V_ASN1_UNIVERSALSTRING;
  Mem m;
  ASSERT_EQ(vorna::X509_REQ_print(m.b, req.get()), 1);
  // The 8 bytes shrink to 'a' and 'b', 61 and 62 in hex, each followed by a space, so the line
  // ends in one.
  EXPECT_NE(m.text().find(": 61 62 \n"), std::string::npos) << m.text();
  EXPECT_EQ(t->value.asn1_string->length, 8);
  EXPECT_EQ(t->value.asn1_string->type, V_ASN1_UNIVERSALSTRING);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

}  // namespace
}  // namespace vorna

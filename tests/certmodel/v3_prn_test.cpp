// Extension printing: every registered value of the fixtures at indents 0
// and 4, the fallbacks (hex dump, raw bytes, "<EMPTY>"), the pair list, the
// masked string, and the value lines against openssl's text dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "certmodel/v3_prn.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/v3ext_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna::test {
namespace {

using CertPtr = Ptr<X509, X509_free>;
using ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;

std::string rich() { return std::string(VORNA_TEST_DATA) + "/v3_bcons/ee.der"; }
std::string names() { return std::string(VORNA_TEST_DATA) + "/v3ext/ee.der"; }
std::string crld() { return std::string(VORNA_TEST_DATA) + "/v3_crld/ee.der"; }
std::string crl() { return std::string(VORNA_TEST_DATA) + "/v3_crld/crl.der"; }

// The fixtures' extension lists: 0 the rich certificate, 1 the names
// certificate, 2 the distribution-point certificate, 3 the CRL, 4.. the CRL's
// entries.
struct Source {
  CertPtr cert;
  Ptr<X509_CRL, X509_CRL_free> list;
  // Borrowed from cert or list, so the pointer and the extensions found through it are valid only
  // while this Source lives.
  Stack<X509_EXTENSION>* exts = nullptr;
  // From 4 upwards k selects a revoked entry by k - 4, so 5 means the second entry. The CRL is
  // read and decoded again for each Source.
  explicit Source(int k) {
    if (k < 3) {
      cert.reset(decode_cert(read_file(k == 0 ? rich() : k == 1 ? names() : crld())));
      exts = cert->cert_info->extensions;
      return;
    }
    const Bytes b = read_file(crl());
    const unsigned char* p = b.data();
    list.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size())));
    exts = k == 3 ? list->crl->extensions : stack_value(list->crl->revoked, k - 4)->extensions;
  }
};

// X509_EXTENSION_print must report success even for values it can only show through a fallback, so
// the check applies to all callers.
std::string print_ext(X509_EXTENSION* e, int indent) {
  MemBio m;
  EXPECT_EQ(X509_EXTENSION_print(m.b, e, indent), 1);
  return m.text();
}

// An extension of nid (or of the dotted object) over the given value bytes.
X509_EXTENSION* make_ext(int nid, const char* dotted, int critical, const std::string& value_hex) {
  const Bytes v = unhex(value_hex);
  ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
  ::ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
  X509_EXTENSION* e = nullptr;
  // A dotted object wins and nid is then ignored. The extension keeps its own copy of the object
  // and the value, so both are freed here; the caller owns the extension.
  if (dotted != nullptr) {
    ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
    e = vorna::X509_EXTENSION_create_by_OBJ(nullptr, o, critical, s);
    ASN1_OBJECT_free(o);
  } else {
    e = vorna::X509_EXTENSION_create_by_NID(nullptr, nid, critical, s);
  }
  ::ASN1_STRING_free(s);
  return e;
}

struct Golden {
  const char* name;
  int source;  // a Source
  int nid;
  int indent;
  const char* text;
};

class ExtensionText : public ::testing::TestWithParam<Golden> {};

TEST_P(ExtensionText, PrintsAsPinned) {
  const Golden& g = GetParam();
  Source src(g.source);
  // Belongs to src, which therefore has to stay alive until the text has been printed.
  X509_EXTENSION* e = X509_EXTENSION_get_by_nid(src.exts, g.nid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(print_ext(e, g.indent), g.text);
}

// Indexed by Golden::source, so the order must follow the numbering in Source: index 4 is
// "entry0_", the CRL's first revoked entry.
const char* const kSource[] = {"rich_", "names_", "crld_", "crl_", "entry0_", "entry1_", "entry2_", "entry3_"};

const Golden kGolden[] = {
#include "tests/certmodel/v3_prn_golden.inc"
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ExtensionText, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden>& i) {
                           // The indent is part of the test name because the same extension is
                           // pinned at more than one indent, and test names must be unique.
                           return std::string(kSource[i.param.source]) + i.param.name + "_indent" + std::to_string(i.param.indent);
                         });

struct Case {
  const char* name;
  int nid;
  // When set, this selects the extension's object and nid is unused, as in the first row of
  // kCases.
  const char* dotted;
  int critical;
  const char* value_hex;
  const char* text;  // X509_EXTENSION_print at indent 0
};

class ExtensionCase : public ::testing::TestWithParam<Case> {};

TEST_P(ExtensionCase, PrintsAsPinned) {
  const Case& c = GetParam();
  ExtPtr e(make_ext(c.nid, c.dotted, c.critical, c.value_hex));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(print_ext(e.get(), 0), c.text);
}

// 30060101FF020100 is a sequence holding TRUE and the integer 0, hence "CA:TRUE, pathlen:0".
// 040141 is an octet string where a sequence is needed, so its bytes are shown raw: 04 and 01 as
// dots, 41 as A. 030100 decodes to a bit string without bits, which gives no names to list and
// also falls back to raw bytes. An unregistered object gets a hex dump instead, and an empty value
// just a blank line.
const Case kCases[] = {
    {"unregistered_dumped", 0, "1.2.3.4", 0, "0402ABCD", "1.2.3.4: \n    04 02 ab cd                                       ....\n\n"},
    {"bcons_one_line", NID_basicConstraints, nullptr, 0, "30060101FF020100", "Basic Constraints: \n    CA:TRUE, pathlen:0\n"},
    {"san_two_lines", NID_subjectAltName, nullptr, 0, "300A8203612E628203632E64",
     "Subject Alternative Name: \n    DNS:a.b\n    DNS:c.d\n\n"},
    {"san_empty", NID_subjectAltName, nullptr, 0, "3000", "Subject Alternative Name: \n    <EMPTY>\n\n"},
    {"key_usage_no_bits_raw", NID_keyUsage, nullptr, 0, "030100", "Key Usage: \n    ...\n"},
    {"undecodable_raw", NID_basicConstraints, nullptr, 0, "040141", "Basic Constraints: \n    ..A\n"},
    {"critical_heading", NID_basicConstraints, nullptr, 1, "3000", "Basic Constraints: critical\n    CA:FALSE\n"},
    {"empty_value", NID_basicConstraints, nullptr, 0, "", "Basic Constraints: \n\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// These are the inputs for which X509_EXTENSION_print shows raw bytes. The lower-level
// X509V3_EXT_print has no fallback and returns 0, leaving it to its caller to choose one.
TEST(ExtensionPrint, ValueGivesZeroWhenNotDecodedOrEmptyList) {
  MemBio m;
  ExtPtr bad(make_ext(NID_basicConstraints, nullptr, 0, "040141"));
  EXPECT_EQ(X509V3_EXT_print(m.b, bad.get(), 0, 2), 0);
  ExtPtr none(make_ext(NID_keyUsage, nullptr, 0, "030100"));
  EXPECT_EQ(X509V3_EXT_print(m.b, none.get(), 0, 2), 0);
  // Nothing may be written before a 0 return, not even the indent, or a fallback would be appended
  // to partial output.
  EXPECT_EQ(m.text(), "");
  ExtPtr empty(make_ext(NID_keyUsage, nullptr, 0, ""));
  // A value of no bytes counts as success with no output, unlike the undecodable value above.
  EXPECT_EQ(X509V3_EXT_print(m.b, empty.get(), 0, 2), 1);
  EXPECT_EQ(m.text(), "");
  // The value that did not decode left the decoder's entries.
  EXPECT_FALSE(test::codes().empty());
}

TEST(ExtensionPrint, PairList) {
  CONF_VALUES* l = conf_new();
  ::X509V3_add_value("name", "value", &l);
  ::X509V3_add_value("bare", nullptr, &l);
  ::X509V3_add_value(nullptr, "alone", &l);
  MemBio one, multi, empty;
  // The third argument is the indent, the last one selects one pair per line. On a single line the
  // indent comes once and no newline is added; otherwise each pair gets both. A pair lacking its
  // name or value prints the other half without a colon.
  vorna::X509V3_EXT_val_prn(one.b, l, 2, 0);
  vorna::X509V3_EXT_val_prn(multi.b, l, 2, 1);
  EXPECT_EQ(one.text(), "  name:value, bare, alone");
  EXPECT_EQ(multi.text(), "  name:value\n  bare\n  alone\n");
  conf_free(l);
  CONF_VALUES* none = conf_new();
  vorna::X509V3_EXT_val_prn(empty.b, none, 3, 1);
  vorna::X509V3_EXT_val_prn(empty.b, nullptr, 3, 1);
  // Two calls wrote to this stream but only one line is there: the empty list gives "<EMPTY>", the
  // null list nothing at all.
  EXPECT_EQ(empty.text(), "   <EMPTY>\n");
  conf_free(none);
}

TEST(ExtensionPrint, StringMasksUnprintableBytes) {
  // The explicit length 9 covers the characters before the long run. The 200 plain bytes must come
  // through without loss or repetition, and masking must still apply to the ff after them.
  std::string raw = std::string("A\x01\n\r\x7f\x80z ~", 9) + std::string(200, 'q') + "\xff";
  ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
  ::ASN1_STRING_set(s, raw.data(), static_cast<int>(raw.size()));
  MemBio m;
  EXPECT_EQ(vorna::ASN1_STRING_print(m.b, s), 1);
  // Line feed and carriage return pass unchanged; 01, 7f, 80 and ff each become a dot.
  EXPECT_EQ(m.text(), "A.\n\r..z ~" + std::string(200, 'q') + ".");
  EXPECT_EQ(vorna::ASN1_STRING_print(m.b, nullptr), 0);
  ::ASN1_STRING_free(s);
}

TEST(ExtensionPrint, FileStream) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ExtPtr e(make_ext(NID_basicConstraints, nullptr, 0, "30060101FF020100"));
  EXPECT_EQ(X509V3_EXT_print_fp(f, e.get(), 0, 3), 1);
  EXPECT_EQ(X509V3_EXT_print_fp(nullptr, e.get(), 0, 3), 0);
  std::fflush(f);
  // A stream that was written must be flushed or repositioned before it is read, and the read has
  // to start at the beginning.
  std::rewind(f);
  char buf[64] = {};
  // One byte less than the buffer is read, so the zeroed last byte still ends the string for the
  // comparison.
  EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
  EXPECT_STREQ(buf, "   CA:TRUE, pathlen:0");
  std::fclose(f);
}

// The value lines openssl prints under each heading equal ours at its indent.
TEST(ExtensionPrint, ValueLinesMatchOpenssl) {
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  const std::string out_file = ::testing::TempDir() + "v3_prn_openssl.txt";
  ASSERT_EQ(std::system(("openssl x509 -engine gost -inform DER -in " + rich() + " -noout -text > " + out_file +
                         " 2>/dev/null").c_str()),
            0);
  const Bytes b = read_file(out_file);
  const std::string ref(b.begin(), b.end());
  std::remove(out_file.c_str());
  CertPtr x(decode_cert(read_file(rich())));
  // Indent 16 is used below because openssl places the values there in its text dump.
  for (int nid : {NID_subjectKeyIdentifier, NID_keyUsage, NID_basicConstraints, 78, 343, 90, 71}) {
    X509_EXTENSION* e = X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), nid, -1));
    MemBio m;
    ASSERT_EQ(X509V3_EXT_print(m.b, e, 0, 16), 1) << nid;
    std::string ours = m.text();
    // Drops one trailing newline, since the search adds its own. For nid 90 the next step cuts 22
    // characters, 16 of indent and six of "keyid:", and then puts the indent back.
    if (!ours.empty() && ours.back() == '\n') ours.pop_back();
    // openssl writes the key identifier without our "keyid:" prefix.
    if (nid == 90) ours = std::string(16, ' ') + ours.substr(22);
    // The newlines on both sides force whole lines to match, indent included, so a value that is
    // merely part of a longer line does not count.
    EXPECT_NE(ref.find("\n" + ours + "\n"), std::string::npos)
        << nid << " [" << ours << "]";
  }
  // The qualifier lines of the policies.
  X509_EXTENSION* pol = X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), NID_certificatePolicies, -1));
  MemBio m;
  ASSERT_EQ(X509V3_EXT_print(m.b, pol, 0, 16), 1);
  const std::string ours = m.text();
  for (const char* key : {"CPS:", "User Notice:", "Organization:", "Numbers:", "Explicit Text:"}) {
    const size_t at = ours.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // If no newline comes before the key, rfind gives npos and adding 1 wraps to 0, the start of
    // the text. Only the line with the key's first occurrence is compared.
    const size_t start = ours.rfind('\n', at) + 1;
    const std::string line = ours.substr(start, ours.find('\n', at) - start);
    EXPECT_NE(ref.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

TEST(ExtensionPrint, CrlReasonsMatchOpenssl) {
  if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const std::string out_file = ::testing::TempDir() + "v3_prn_openssl_crl.txt";
  ASSERT_EQ(std::system(("openssl crl -inform DER -in " + crl() + " -noout -text > " + out_file).c_str()), 0);
  const Bytes b = read_file(out_file);
  const std::string ref(b.begin(), b.end());
  std::remove(out_file.c_str());
  // Sources 4 to 7 are the CRL's first four revoked entries, so the fixture must have at least
  // that many.
  for (int k = 4; k < 8; ++k) {
    Source src(k);
    MemBio m;
    ASSERT_EQ(X509V3_EXT_print(m.b, X509_EXTENSION_get_by_nid(src.exts, 141), 0, 16), 1);
    // The heading is part of the search text, which ties the value to a reason code. It does not
    // tie it to a particular entry: the text may match anywhere in the dump.
    EXPECT_NE(ref.find("Reason Code: \n" + m.text() + "\n"), std::string::npos) << m.text();
  }
}

}  // namespace
}  // namespace vorna::test

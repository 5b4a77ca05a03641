// Signed forms: the text helpers, versions 1 and 2 against openssl dgst, and
// the edge cases of the block readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "appservices/form.hpp"
#include "certmodel/x509_req.hpp"
#include "core/asn1_type.hpp"
#include "core/err_str.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/appservices/form_support.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;

// Scans the whole error queue for the reason, under the form library alone; the function code of
// an entry is ignored. Reading the queue through test::codes() also empties it, which is why the
// tests call codes() bare as a reset. Two queued() checks after a single failing call would
// therefore find nothing the second time.
bool queued(int reason) {
  bool found = false;
  for (const auto& c : test::codes()) found |= std::get<0>(c) == ERR_LIB_FORM && std::get<2>(c) == reason;
  return found;
}

// Bytes FB FF FE split into the six-bit groups 62, 63, 63, 62, which base64 writes as "+//+", so
// each character of the line needs an escape. Three bytes fill one group exactly and leave no
// padding; the closing %0A is the line feed that ends even a short line.
TEST(FormValue, EncodingEscapesTheBase64Lines) {
  const unsigned char three[] = {0xFB, 0xFF, 0xFE};
  test::Text v(FORM_encode_value(three, 3));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v.get(), "%2B%2F%2F%2B%0A");
  test::BufPtr back(FORM_decode_value(v.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Bytes(back->data, back->data + back->length), Bytes(three, three + 3));
  // 49 bytes: one full line of 64 characters and a short last line, each
  // ended by a line feed; '=' padding escaped.
  Bytes many(49, 'a');
  test::Text w(FORM_encode_value(many.data(), 49));
  const std::string s = w.get();
  // The escaped offset equals the base64 offset here, because "aaa" encodes to "YWFh" and nothing
  // in the first line needs escaping: 48 bytes give 64 characters, then the line feed. The 49th
  // byte becomes "YQ==", whose two '=' are the %3D%3D looked for below.
  EXPECT_EQ(s.find("%0A"), 64u);
  EXPECT_EQ(s.substr(s.size() - 3), "%0A");
  EXPECT_NE(s.find("%3D%3D"), std::string::npos);
  test::BufPtr again(FORM_decode_value(s.c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Bytes(again->data, again->data + again->length), many);
}

// Encodes the certificate, decodes it and compares its new DER with the fixture file, so a change
// in any byte shows. "AAAA" is valid base64 for three zero bytes, which form no certificate, and a
// null certificate gives null. The closing codes() clears what the two failing calls may have
// queued, for the tests that run later.
TEST(FormValue, CertificateRoundTrip) {
  test::FormKeys k("g256a");
  ASSERT_TRUE(k.ok());
  test::Text v(FORM_X509_encode(k.cert.get()));
  ASSERT_NE(v, nullptr);
  test::CertPtr back(FORM_X509_decode(v.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(test::der_bytes(i2d_X509, back.get()), test::p7_file("g256a.der"));
  EXPECT_EQ(FORM_X509_decode("AAAA"), nullptr);
  EXPECT_EQ(FORM_X509_encode(nullptr), nullptr);
  test::codes();
}

// A '&' is dropped, '+' becomes a space and %hh becomes one byte, with hex digits of either case.
// An escape that is cut short or has a non-hex digit stays as it stands. In "%%41" the first '%'
// is kept because "%4" is not a hex pair, and reading resumes at the next character, where "%41"
// gives 'A'.
TEST(FormValue, UnescapeRules) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"a=1&b=x+y", "a=1b=x y"}, {"%41%6a%2b", "Aj+"}, {"50%", "50%"}, {"%4", "%4"},
      {"%zz1", "%zz1"},          {"%%41", "%A"},       {"&&", ""},
  };
  for (const Row& r : rows) {
    // Length 0 means the text runs up to its NUL. Input that unescapes to nothing, such as "&&",
    // still has to give a buffer, of length 0, and not null.
    test::BufPtr b(FORM_unescape_data(r.in, 0));
    ASSERT_NE(b, nullptr) << r.in;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length)), r.out) << r.in;
  }
  // An explicit length stops before the NUL or the end.
  test::BufPtr cut(FORM_unescape_data("a+b+c", 3));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut->data), static_cast<size_t>(cut->length)), "a b");
}

// Text without a SignVersion field counts as a bare version 4 value, even when it is empty. A
// named version must be 1 to 5: "12" is refused as a whole and not read as version 1. The result 0
// means failure, and the queue then tells an unknown version from a field with a second '='.
TEST(FormBlock, VersionAndCmsDecodeTable) {
  struct Row {
    const char* block;
    int version;
    int reason;  // queued under library 71, or 0
  };
  const Row rows[] = {
      {"SignVersion=1&SignDate=261228070000Z&Signature=AA", 1, 0},
      {"SignVersion=5&Signature=AA", 5, 0},
      {"MIIBcw%3D%3D%0A", 4, 0},
      {"", 4, 0},
      {"SignVersion=7&Signature=AA", 0, FORM_R_UNKNOWN_SIGNATURE_VERSION},
      {"SignVersion=0", 0, FORM_R_UNKNOWN_SIGNATURE_VERSION},
      {"SignVersion=12", 0, FORM_R_UNKNOWN_SIGNATURE_VERSION},
      {"SignVersion=3&Signature=a=b", 0, FORM_R_DATA_PARSING_ERROR},
  };
  for (const Row& r : rows) {
    test::codes();
    EXPECT_EQ(FORM_get_version(r.block), r.version) << r.block;
    // A zero reason leaves the queue unchecked; the row does not claim that it is empty.
    if (r.reason != 0) {
      EXPECT_TRUE(queued(r.reason)) << r.block;
    }
  }
  test::codes();
  // A version 2 block is well formed but holds no CMS data, so the answer is null with an empty
  // queue. The two calls after it also give null, but with a reason, so a caller can tell "not
  // CMS" from "broken" by the queue alone. The reset just above is needed, since the table's last
  // rows leave errors behind.
  EXPECT_EQ(FORM_CMS_decode("SignVersion=2&SignDate=x&Signature=AA"), nullptr);
  EXPECT_TRUE(test::codes().empty());
  EXPECT_EQ(FORM_CMS_decode("SignVersion=3&Other=AA"), nullptr);
  EXPECT_TRUE(queued(FORM_R_DATA_PARSING_ERROR));
  EXPECT_EQ(FORM_CMS_decode("SignVersion=9&Signature=AA"), nullptr);
  EXPECT_TRUE(queued(FORM_R_UNKNOWN_SIGNATURE_VERSION));
  // Without field names the whole text is the value; with SignVersion=3 the same value is taken
  // from the Signature field. Both must decode to the three bytes FB FF FE.
  test::BufPtr v4(FORM_CMS_decode("%2B%2F%2F%2B%0A"));
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(Bytes(v4->data, v4->data + v4->length), (Bytes{0xFB, 0xFF, 0xFE}));
  test::BufPtr v3(FORM_CMS_decode("SignVersion=3&Signature=%2B%2F%2F%2B%0A"));
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(v3->length, 3);
}

// The position in the array is the result code, so a code inserted in the middle would shift the
// texts after it. Numbers outside 0 to 6, negative ones included, get a text made from the number.
TEST(FormBlock, ResultTexts) {
  const char* texts[] = {"ok", "form parsing error", "form merging error", "form signing error",
                         "signature not required", "form signature failure", "form not signed"};
  for (int i = 0; i <= 6; ++i) EXPECT_STREQ(FORM_get_error_string(i), texts[i]);
  EXPECT_STREQ(FORM_get_error_string(7), "error number 7");
  EXPECT_STREQ(FORM_get_error_string(-3), "error number -3");
}

TEST(FormBlock, ReasonTextsLoadOnDemand) {
  // The names must be registered before the lookup, or ERR_error_string has only numbers to print.
  // The check looks for a part of the text because the library, function and reason names follow a
  // prefix with the packed code.
  ERR_load_FORM_strings();
  char buf[256];
  vorna::ERR_error_string(ERR_PACK(ERR_LIB_FORM, FORM_F_FORM_SIGN, FORM_R_UNKNOWN_SIGNATURE_VERSION), buf);
  EXPECT_NE(std::string(buf).find("FORM routines:FORM_sign:unknown signature version"), std::string::npos) << buf;
}

TEST(FormSign, BadVersionsGiveThreeAndNoBlock) {
  test::FormKeys rsa("rsa");
  ASSERT_TRUE(rsa.ok());
  for (int version : {0, 6, -1}) {
    // Any non-null address will do as the marker: it is compared and not read through or freed. It
    // shows that a refused version leaves the caller's pointer as it was, which a null start value
    // could not tell from a pointer reset to null.
    char* sentinel = reinterpret_cast<char*>(&version);
    char* out = sentinel;
    EXPECT_EQ(FORM_sign("a=1", 0, &out, rsa.cert.get(), rsa.key.get(), version), FORM_SIGNING_ERROR);
    EXPECT_EQ(out, sentinel);
    EXPECT_TRUE(queued(FORM_R_UNKNOWN_SIGNATURE_VERSION));
  }
  char* out = nullptr;
  // A missing certificate and a missing key have separate reasons. The key is tested with version
  // 3 and the certificate with version 1, so both the plain and the CMS kinds of block are
  // touched.
  EXPECT_EQ(FORM_sign("a=1", 0, &out, nullptr, rsa.key.get(), 1), FORM_SIGNING_ERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(queued(FORM_R_CERTIFICATE_NOT_FOUND));
  EXPECT_EQ(FORM_sign("a=1", 0, &out, rsa.cert.get(), nullptr, 3), FORM_SIGNING_ERROR);
  EXPECT_TRUE(queued(FORM_R_PRIVATE_KEY_NOT_FOUND));
}

// Both keys load, as ok() asserts first, so the refusal comes from FORM_sign and not from a
// missing fixture. The reason names the key algorithm, although versions 1 and 2 themselves are
// valid for other keys.
TEST(FormSign, Gost2012RefusesVersionsOneAndTwo) {
  for (const char* name : {"g256a", "g512a"}) {
    test::FormKeys k(name);
    ASSERT_TRUE(k.ok()) << name;
    for (int version : {1, 2}) {
      char* out = nullptr;
      EXPECT_EQ(FORM_sign("a=1", 0, &out, k.cert.get(), k.key.get(), version), FORM_SIGNING_ERROR) << name;
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(queued(FORM_R_UNKNOWN_PUBLIC_KEY_ALGORITHM)) << name;
    }
  }
}

// Versions 1 and 2 with RSA (MD5) and CryptoPro 2001 keys: the block's
// signature passes openssl dgst over exactly the bytes the form signs, and
// our verifier takes it back but not over reordered data.
struct V12Case {
  // Name of the fixture key; the test treats every name but "rsa" as a GOST key and then asks for
  // the gost engine.
  const char* key;
  int version;
  // The form data as it enters the signature, before version and date are added. For "a=1&b=x+y",
  // version 1 signs the unescaped "a=1b=x y" and version 2 the text as sent.
  const char* signed_prefix;
  const char* dgst;  // openssl dgst options
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing case as, say,
// "rsa v1"; otherwise it would print the raw bytes of the struct.
void PrintTo(const V12Case& c, std::ostream* os) { *os << c.key << " v" << c.version; }

class FormV12 : public ::testing::TestWithParam<V12Case> {};

TEST_P(FormV12, SignatureMatchesOpensslDgst) {
  const V12Case& c = GetParam();
  const bool gost = std::strcmp(c.key, "rsa") != 0;
  if (gost ? !test::have_gost_engine() : !test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::FormKeys k(c.key);
  ASSERT_TRUE(k.ok());
  const std::string data = "a=1&b=x+y";
  const std::string block = test::form_sign(data, c.version, k);
  ASSERT_FALSE(block.empty());
  const std::string date = test::form_field(block, "SignDate=");
  // Thirteen characters are the UTCTime form YYMMDDHHMMSSZ. The rfind with position 0 below can
  // match at the start alone, so it pins the order of the fields as well as their text.
  ASSERT_EQ(date.size(), 13u);
  EXPECT_EQ(date.back(), 'Z');
  EXPECT_EQ(block.rfind("SignVersion=" + std::to_string(c.version) + "&SignDate=" + date + "&Signature=", 0), 0u)
      << block;
  int version = 0;
  EXPECT_EQ(FORM_verify(data.c_str(), 0, block.c_str(), k.cert.get(), &version), FORM_OK);
  EXPECT_EQ(version, c.version);
  // The version and date are unchanged here; the swapped pairs alone alter the signed bytes, so
  // the order of the fields is part of what is signed.
  EXPECT_EQ(FORM_verify("b=x+y&a=1", 0, block.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
  EXPECT_TRUE(queued(FORM_R_ERROR_VERIFYING));

  test::TempDir dir;
  // The signed message has no '&' before or between the two added fields: version 2 gives
  // "a=1&b=x+ySignVersion=2SignDate=" and the date. The date comes from the block itself, because
  // FORM_sign chose it.
  const std::string msg = std::string(c.signed_prefix) + "SignVersion=" + std::to_string(c.version) + "SignDate=" + date;
  test::write_bytes(dir.file("msg"), Bytes(msg.begin(), msg.end()));
  // openssl dgst wants the bare signature, so the contents of the bit string are written and not
  // the FORM_SIGN structure around them.
  test::write_bytes(dir.file("sig"), test::form_signature(block));
  const std::string engine = gost ? " -engine gost" : "";
  int rc = -1;
  // dgst -verify takes a public key and not a certificate, so the key is extracted first. Starting
  // rc at -1 keeps an exit status that was not set from passing as success.
  test::run("openssl x509" + engine + " -inform DER -in " + test::p7_path(std::string(c.key) + ".der") +
                " -pubkey -noout > " + dir.file("pub.pem") + " 2>/dev/null",
            &rc);
  ASSERT_EQ(rc, 0);
  const std::string out = test::run("openssl dgst" + engine + " " + c.dgst + " -verify " + dir.file("pub.pem") +
                                        " -signature " + dir.file("sig") + " " + dir.file("msg") + " 2>&1",
                                    &rc);
  EXPECT_EQ(rc, 0) << out;
}

// The signed prefixes belong to the data string fixed in the test body; a change to one needs the
// other. The name generator keeps to letters, digits and underscores, as GoogleTest requires,
// giving names such as "g01a_v2".
INSTANTIATE_TEST_SUITE_P(Keys, FormV12,
                         ::testing::Values(V12Case{"rsa", 1, "a=1b=x y", "-md5"},
                                           V12Case{"rsa", 2, "a=1&b=x+y", "-md5"},
                                           V12Case{"g01a", 1, "a=1b=x y", "-md_gost94"},
                                           V12Case{"g01a", 2, "a=1&b=x+y", "-md_gost94"}),
                         [](const ::testing::TestParamInfo<V12Case>& i) {
                           return std::string(i.param.key) + "_v" + std::to_string(i.param.version);
                         });

// A signature made by openssl dgst -md5 -sign and wrapped as FORM_SIGN by
// openssl asn1parse -genconf verifies as a version 2 block.
TEST(FormV12Peer, OpensslSignatureWrappedByAsn1parseVerifies) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::FormKeys k("rsa");
  ASSERT_TRUE(k.ok());
  test::TempDir dir;
  const std::string data = "name=J%C3%BCri&city=Tallinn";
  const std::string date = "261228081500Z";
  // Version 2 signs the text as sent, so the escapes %C3%BC go into the message undecoded.
  const std::string msg = data + "SignVersion=2SignDate=" + date;
  test::write_bytes(dir.file("msg"), Bytes(msg.begin(), msg.end()));
  int rc = -1;
  test::run("openssl dgst -md5 -sign " + test::p7_path("rsa.key.pem") + " -out " + dir.file("sig") + " " +
                dir.file("msg"),
            &rc);
  ASSERT_EQ(rc, 0);
  // The -v keeps od from folding repeated lines into a '*', which would lose signature bytes; tr
  // then joins the output into the single hex run that the configuration needs.
  const std::string hex = test::run("od -An -v -tx1 " + dir.file("sig") + " | tr -d ' \\n'");
  // Describes a sequence of an algorithm (identifier and NULL) and a bit string. FORMAT:HEX makes
  // openssl read the signature as hex digits and not as text.
  const std::string conf = "asn1=SEQUENCE:fs\n[fs]\nalg=SEQUENCE:alg\nsig=FORMAT:HEX,BITSTRING:" + hex +
                           "\n[alg]\noid=OID:md5WithRSAEncryption\nparam=NULL\n";
  test::write_bytes(dir.file("fs.cnf"), Bytes(conf.begin(), conf.end()));
  test::run("openssl asn1parse -genconf " + dir.file("fs.cnf") + " -out " + dir.file("fs.der") + " >/dev/null", &rc);
  ASSERT_EQ(rc, 0);
  const Bytes der = test::read_bytes(dir.file("fs.der"));
  test::Text v(FORM_encode_value(der.data(), static_cast<int>(der.size())));
  const std::string block = "SignVersion=2&SignDate=" + date + "&Signature=" + v.get();
  int version = 0;
  EXPECT_EQ(FORM_verify(data.c_str(), 0, block.c_str(), k.cert.get(), &version), FORM_OK);
  EXPECT_EQ(version, 2);
  // The same bytes under another date fail.
  std::string other = block;
  // Changes 261228... to 251228... in the SignDate field, the first place where the date occurs.
  // The signature stays the same, but the date is part of the message it covers.
  other.replace(other.find(date), 2, "25");
  EXPECT_EQ(FORM_verify(data.c_str(), 0, other.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
}

// DSA keys sign versions 1 and 2 with SHA-1 (dsaWithSHA1); openssl dgst
// -sha1 checks the signature. The key and certificate are made at run time
// on the built-in DSA group.
TEST(FormV12Peer, DsaSignsWithSha1) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::TempDir dir;
  int rc = -1;
  // -nodes writes the key without a passphrase, so it can be read back with no password. The
  // certificate is written as DER for d2i_X509, while the key stays PEM.
  test::run("openssl req -x509 -newkey dsa:" + std::string(VORNA_TEST_DATA) + "/dsa1024_160.pem -nodes -keyout " +
                dir.file("k.pem") + " -subj /CN=form-dsa -days 30 -outform DER -out " + dir.file("c.der") +
                " 2>/dev/null",
            &rc);
  ASSERT_EQ(rc, 0);
  const Bytes cder = test::read_bytes(dir.file("c.der"));
  const Bytes kpem = test::read_bytes(dir.file("k.pem"));
  const unsigned char* p = cder.data();
  // The rsa fixture serves to build the object and its random generator, which signing needs;
  // certificate and key are then both replaced, as a pair, by the DSA ones. d2i_X509 moves the
  // pointer it is given, hence the separate p.
  test::FormKeys k("rsa");
  k.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(cder.size())));
  k.key.reset(EVP_PKEY_read_buffer(kpem.data(), static_cast<int>(kpem.size()), nullptr, nullptr, nullptr));
  ASSERT_TRUE(k.ok());
  const std::string data = "a=1&b=x+y";
  const std::string block = test::form_sign(data, 2, k);
  ASSERT_FALSE(block.empty()) << ERR_peek_error();
  int version = 0;
  EXPECT_EQ(FORM_verify(data.c_str(), 0, block.c_str(), k.cert.get(), &version), FORM_OK);
  test::BufPtr der(FORM_decode_value(test::form_field(block, "Signature=").c_str()));
  ASSERT_NE(der, nullptr);
  const unsigned char* q = der->data;
  test::SignPtr fs(d2i_FORM_SIGN(nullptr, &q, der->length));
  ASSERT_NE(fs, nullptr);
  // dgst -sha1 below does not look at the algorithm stored in the block, so the identifier is
  // checked here on its own.
  EXPECT_EQ(OBJ_obj2nid(fs->algorithm->algorithm), OBJ_ln2nid("dsaWithSHA1"));
  const std::string msg = data + "SignVersion=2SignDate=" + test::form_field(block, "SignDate=");
  test::write_bytes(dir.file("msg"), Bytes(msg.begin(), msg.end()));
  test::write_bytes(dir.file("sig"), test::form_signature(block));
  test::run("openssl pkey -in " + dir.file("k.pem") + " -pubout -out " + dir.file("pub.pem"), &rc);
  ASSERT_EQ(rc, 0);
  const std::string out = test::run("openssl dgst -sha1 -verify " + dir.file("pub.pem") + " -signature " +
                                        dir.file("sig") + " " + dir.file("msg") + " 2>&1",
                                    &rc);
  EXPECT_EQ(rc, 0) << out;
}

// Broken version 1 and 2 blocks and the reasons they give.
TEST(FormV12Verify, RefusalTable) {
  test::FormKeys k("rsa");
  ASSERT_TRUE(k.ok());
  const std::string good = test::form_sign("a=1", 2, k);
  ASSERT_FALSE(good.empty());
  const std::string sig = test::form_field(good, "Signature=");
  const std::string date = test::form_field(good, "SignDate=");
  // md2WithRSAEncryption: not in this build.
  test::SignPtr md2(FORM_SIGN_new());
  // The default object is freed before its pointer is overwritten, or it would leak.
  ASN1_OBJECT_free(md2->algorithm->algorithm);
  md2->algorithm->algorithm = OBJ_nid2obj(OBJ_ln2nid("md2WithRSAEncryption"));
  // The 256 bytes are filler and no real signature. That is enough, because the row expects the
  // unknown algorithm to be reported and not a failed check. The temporary vector lives until the
  // call returns.
  ASSERT_EQ(::ASN1_BIT_STRING_set(md2->signature, const_cast<unsigned char*>(Bytes(256, 1).data()), 256), 1);
  const Bytes md2_der = test::der_of(md2.get());
  test::Text md2_value(FORM_encode_value(md2_der.data(), static_cast<int>(md2_der.size())));
  struct Row {
    std::string what;
    std::string block;
    int reason;
  };
  // For "a=1" the unescaped and the raw text are the same, so the version 1 row differs from the
  // signed message in "SignVersion=1" against "SignVersion=2" alone: the version is covered by the
  // signature. "AAAA" decodes, but to three zero bytes that hold no FORM_SIGN. A block with no
  // Signature field gives the general verifying error, not a parsing error.
  const Row rows[] = {
      {"no signature field", "SignVersion=2&SignDate=" + date, FORM_R_ERROR_VERIFYING},
      {"not a FORM_SIGN", "SignVersion=2&SignDate=" + date + "&Signature=AAAA", FORM_R_SIGNATURE_FORMAT_ERROR},
      {"md2", "SignVersion=2&SignDate=" + date + "&Signature=" + md2_value.get(), FORM_R_UNKNOWN_SIGNATURE_ALGORITHM},
      {"other date", "SignVersion=2&SignDate=000101000000Z&Signature=" + sig, FORM_R_ERROR_VERIFYING},
      {"version 1 over version 2 signature", "SignVersion=1&SignDate=" + date + "&Signature=" + sig,
       FORM_R_ERROR_VERIFYING},
      {"second =", "SignVersion=2&SignDate=a=b&Signature=" + sig, FORM_R_DATA_PARSING_ERROR},
  };
  for (const Row& r : rows) {
    // Clears the queue so that a reason left by the row before cannot satisfy this one.
    test::codes();
    int version = -1;
    EXPECT_EQ(FORM_verify("a=1", 0, r.block.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE) << r.what;
    EXPECT_TRUE(queued(r.reason)) << r.what;
  }
  int version = 0;
  // The unchanged block verifies, so the rows above failed because of their edits. Null data, a
  // null block or a null version pointer is then reported as a signature failure.
  EXPECT_EQ(FORM_verify("a=1", 0, good.c_str(), k.cert.get(), &version), FORM_OK);
  EXPECT_EQ(FORM_verify(nullptr, 0, good.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
  EXPECT_EQ(FORM_verify("a=1", 0, nullptr, k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
  EXPECT_EQ(FORM_verify("a=1", 0, good.c_str(), k.cert.get(), nullptr), FORM_SIGNATURE_FAILURE);
  // On success the _ex call hands back the data it verified in a buffer that the caller must free.
  // The buffer carries its own length.
  BUFFER* verified = nullptr;
  EXPECT_EQ(FORM_verify_ex("a=1", 0, good.c_str(), k.cert.get(), &version, 0, &verified), FORM_OK);
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(verified->data), static_cast<size_t>(verified->length)), "a=1");
  BUFFER_free(verified);
}

TEST(FormV12Verify, ByRequestTakesTheRequestKey) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::FormKeys k("rsa");
  ASSERT_TRUE(k.ok());
  test::TempDir dir;
  int rc = -1;
  // The request is made from the same RSA key that signs the block, so its public key must accept
  // the signature without a certificate.
  test::run("openssl req -new -key " + test::p7_path("rsa.key.pem") + " -subj /CN=form -outform DER -out " +
                dir.file("req.der") + " 2>/dev/null",
            &rc);
  ASSERT_EQ(rc, 0);
  const Bytes der = test::read_bytes(dir.file("req.der"));
  const unsigned char* p = der.data();
  test::ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(req, nullptr);
  const std::string v1 = test::form_sign("a=1&b=2", 1, k);
  int version = 0;
  EXPECT_EQ(FORM_verify_by_request("a=1&b=2", 0, v1.c_str(), req.get(), &version), FORM_OK);
  EXPECT_EQ(version, 1);
  // No certificate: a CMS block cannot verify.
  EXPECT_EQ(FORM_verify_by_request("a=1&b=2", 0, "SignVersion=3&Signature=AAAA", req.get(), &version),
            FORM_SIGNATURE_FAILURE);
  // The version is reported even though verification failed, so a caller can still see which kind
  // of block it was.
  EXPECT_EQ(version, 3);
}

}  // namespace
}  // namespace vorna

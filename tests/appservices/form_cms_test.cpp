// Signed forms of versions 3 to 5 (detached CMS) against openssl cms with
// the GOST engine, both ways, and the verifier's refusals.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "appservices/form.hpp"
#include "tests/appservices/form_support.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;

// Scans the whole list from test::codes() and matches on library and reason alone; the element
// between them is not compared, so an entry counts whichever function queued it.
bool queued(int lib, int reason) {
  bool found = false;
  for (const auto& c : test::codes()) found |= std::get<0>(c) == lib && std::get<2>(c) == reason;
  return found;
}

// The exit status of the conversion is not looked at and its stderr is dropped, so a failed
// conversion shows only when a later openssl command cannot read the returned path.
std::string pem_of(const test::TempDir& dir, const std::string& name) {
  const std::string pem = dir.file(name + ".pem");
  test::run("openssl x509 -inform DER -in " + test::p7_path(name + ".der") + " -out " + pem + " 2>/dev/null");
  return pem;
}

struct CmsCase {
  // Stem of the key's file names: "rsa" leads to rsa.der for the certificate and rsa.key.pem for
  // the private key.
  const char* key;
  int version;
};

// googletest finds this by argument-dependent lookup and prints a failing parameter as "g01a v3"
// instead of as raw bytes.
void PrintTo(const CmsCase& c, std::ostream* os) { *os << c.key << " v" << c.version; }

class FormCms : public ::testing::TestWithParam<CmsCase> {};

// Our "Signature=" value, unescaped and base64-decoded, passes openssl cms
// -verify over the data (unescaped for version 5); the message carries no
// certificate, so openssl is given the signer's with -certfile. Our verifier
// takes the block back and refuses it over changed data and under another
// certificate.
TEST_P(FormCms, OursVerifiesInOpenssl) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const CmsCase& c = GetParam();
  test::FormKeys k(c.key);
  ASSERT_TRUE(k.ok());
  // Holds an escaped space, comma and ampersand, so the escaped and the unescaped text differ and
  // a version that signs the wrong one fails.
  const std::string data = "name=Mari+Maasikas&sum=10%2C50&note=a%26b";
  const std::string block = test::form_sign(data, c.version, k);
  ASSERT_FALSE(block.empty());
  // A version 4 block is the bare value. Base64 padding and separators must therefore be escaped
  // in it, or the block could not travel as one form field.
  if (c.version == 4) {
    EXPECT_EQ(block.find('='), std::string::npos);
    EXPECT_EQ(block.find('&'), std::string::npos);
  } else {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(block.rfind("SignVersion=" + std::to_string(c.version) + "&Signature=", 0), 0u);
  }
  test::TempDir dir;
  const std::string value = c.version == 4 ? block : test::form_field(block, "Signature=");
  test::write_bytes(dir.file("value"), Bytes(value.begin(), value.end()));
  int rc = -1;
  // Decodes the value without our own code. A base64 '+' left unescaped would turn into a space
  // here, b64decode would drop it, and the signature would no longer parse or verify.
  test::run("python3 -c 'import sys,urllib.parse,base64; v=open(sys.argv[1]).read(); "
            "open(sys.argv[2],\"wb\").write(base64.b64decode(urllib.parse.unquote_plus(v)))' " +
                dir.file("value") + " " + dir.file("sig.der"),
            &rc);
  ASSERT_EQ(rc, 0);
  // Version 5 joins the unescaped fields without their separators: the two '&' between fields
  // vanish, while %26 becomes an '&' that stays, giving "note=a&b" at the end.
  const std::string signed_text = c.version == 5 ? "name=Mari Maasikassum=10,50note=a&b" : data;
  test::write_bytes(dir.file("data"), Bytes(signed_text.begin(), signed_text.end()));
  // Both certificate options name the same PEM file. pem_of writes it while the command string is
  // being built, so it exists before openssl starts. -binary keeps openssl from translating line
  // ends, which would change the signed bytes.
  const std::string out = test::run("openssl cms -verify -engine gost -binary -inform DER -in " + dir.file("sig.der") +
                                        " -content " + dir.file("data") + " -CAfile " + pem_of(dir, c.key) + " -certfile " + dir.file(std::string(c.key) + ".pem") +
                                        " -out /dev/null 2>&1",
                                    &rc);
  EXPECT_EQ(rc, 0) << out;

  int version = 0;
  BUFFER* verified = nullptr;
  // On success the caller gets a buffer to free, holding the text the signature covers; for
  // version 5 that is the joined, unescaped text and not the data passed in.
  EXPECT_EQ(FORM_verify_ex(data.c_str(), 0, block.c_str(), k.cert.get(), &version, 0, &verified), FORM_OK);
  EXPECT_EQ(version, c.version);
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(verified->data), static_cast<size_t>(verified->length)),
            signed_text);
  BUFFER_free(verified);
  EXPECT_EQ(FORM_verify("name=Mari+Maasikas&sum=99", 0, block.c_str(), k.cert.get(), &version),
            FORM_SIGNATURE_FAILURE);
  // Another certificate is not the signer's.
  test::FormKeys other(std::string(c.key) == "rsa" ? "g256a" : "rsa");
  EXPECT_EQ(FORM_verify(data.c_str(), 0, block.c_str(), other.cert.get(), &version), FORM_SIGNATURE_FAILURE);
}

// A detached openssl cms -sign message, value-encoded, verifies as a
// version 3 and as a version 4 block.
class FormCmsPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(FormCmsPeer, OpensslVerifiesInOurs) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const CmsCase c{GetParam(), 3};
  test::FormKeys k(c.key);
  ASSERT_TRUE(k.ok());
  test::TempDir dir;
  const std::string data = "a=1&b=x+y&c=%D0%B0";
  test::write_bytes(dir.file("data"), Bytes(data.begin(), data.end()));
  int rc = -1;
  const std::string out = test::run("openssl cms -sign -engine gost -binary -outform DER -signer " + pem_of(dir, c.key) +
                                        " -inkey " + test::p7_path(std::string(c.key) + ".key.pem") + " -in " +
                                        dir.file("data") + " -out " + dir.file("sig.der") + " 2>&1",
                                    &rc);
  ASSERT_EQ(rc, 0) << out;
  const Bytes der = test::read_bytes(dir.file("sig.der"));
  // The assertion below must come first, since v.get() is later appended to a std::string, which
  // may not be given a null pointer.
  test::Text v(FORM_encode_value(der.data(), static_cast<int>(der.size())));
  ASSERT_NE(v, nullptr);
  int version = 0;
  // The version is told from the block's shape: the bare value reports 4, and the same value
  // behind "SignVersion=3&Signature=" reports 3. Both cover the data still escaped, exactly as
  // openssl signed it.
  EXPECT_EQ(FORM_verify(data.c_str(), 0, v.get(), k.cert.get(), &version), FORM_OK);
  EXPECT_EQ(version, 4);
  const std::string v3 = std::string("SignVersion=3&Signature=") + v.get();
  EXPECT_EQ(FORM_verify(data.c_str(), 0, v3.c_str(), k.cert.get(), &version), FORM_OK);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(FORM_verify("a=1&b=x+z&c=%D0%B0", 0, v3.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
}

// The version is part of the test name, as in "g01a_v3", because each key occurs three times and
// googletest requires unique names.
INSTANTIATE_TEST_SUITE_P(Keys, FormCms,
                         ::testing::Values(CmsCase{"g01a", 3}, CmsCase{"g01a", 4}, CmsCase{"g01a", 5},
                                           CmsCase{"g256a", 3}, CmsCase{"g256a", 4}, CmsCase{"g256a", 5},
                                           CmsCase{"g512a", 3}, CmsCase{"g512a", 4}, CmsCase{"g512a", 5},
                                           CmsCase{"rsa", 3}, CmsCase{"rsa", 4}, CmsCase{"rsa", 5}),
                         [](const ::testing::TestParamInfo<CmsCase>& i) {
                           return std::string(i.param.key) + "_v" + std::to_string(i.param.version);
                         });

INSTANTIATE_TEST_SUITE_P(Keys, FormCmsPeer, ::testing::Values("g01a", "g256a", "g512a", "rsa"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A signed data without any signer verified nothing: it gives 5 with the
// signature format reason, for every version that carries CMS.
TEST(FormCmsRefusal, NoSignerFails) {
  test::FormKeys k("rsa");
  ASSERT_TRUE(k.ok());
  const Bytes der = test::read_bytes(test::tvks_data("form/nosigner.der"));
  test::Text v(FORM_encode_value(der.data(), static_cast<int>(der.size())));
  for (const std::string& block : {std::string(v.get()), "SignVersion=3&Signature=" + std::string(v.get())}) {
    // The result is dropped on purpose: the call is there to clear earlier entries, so that the
    // check below sees those of this verification.
    test::codes();
    int version = 0;
    EXPECT_EQ(FORM_verify("a=1", 0, block.c_str(), k.cert.get(), &version), FORM_SIGNATURE_FAILURE);
    EXPECT_TRUE(queued(ERR_LIB_FORM, FORM_R_SIGNATURE_FORMAT_ERROR));
  }
}

// Version 4 with the re-escape flag: the form signed as python3's
// urllib.parse.quote_plus wrote it with each safe set verifies against the
// unescaped fields.
TEST(FormCmsReescape, EachSafeSetOfTheBrowser) {
  if (!test::command_works("python3 -c 1")) VORNA_PEER_MISSING("python3");
  test::FormKeys k("g256a");
  ASSERT_TRUE(k.ok());
  // Each field probes an escaping rule: '@' and '*' differ between the safe sets, the space
  // becomes '+', the parentheses and the two UTF-8 bytes become %XX, and the second '=' of
  // "total=a=b" belongs to the value and becomes %3D.
  const std::string raw = "e-mail=mari.m@example.ee&q=x*y_z (1)&total=a=b&name=\xC3\xBC";
  for (const char* safe : {"@*_-.", "*_-.", "_-."}) {
    test::TempDir dir;
    test::write_bytes(dir.file("raw"), Bytes(raw.begin(), raw.end()));
    int rc = -1;
    // Splitting at the first '=' only keeps "a=b" whole as a value, and the empty end argument
    // prevents a trailing newline from being signed.
    const std::string escaped = test::run(
        std::string("python3 -c 'import sys,urllib.parse as u; s=sys.argv[2]; "
                    "f=[p.split(\"=\",1) for p in open(sys.argv[1],encoding=\"utf-8\").read().split(\"&\")]; "
                    "print(\"&\".join(u.quote_plus(a,safe=s)+\"=\"+u.quote_plus(b,safe=s) for a,b in f),end=\"\")' ") +
            dir.file("raw") + " '" + safe + "'",
        &rc);
    ASSERT_EQ(rc, 0);
    const std::string block = test::form_sign(escaped, 4, k);
    ASSERT_FALSE(block.empty());
    int version = 0;
    EXPECT_EQ(FORM_verify_ex(raw.c_str(), 0, block.c_str(), k.cert.get(), &version, FORM_FLAG_REESCAPE, nullptr),
              FORM_OK)
        << safe << " " << escaped;
    EXPECT_EQ(version, 4);
    // Without the flag the raw text is compared as it stands, and it is not the escaped text that
    // was signed.
    EXPECT_EQ(FORM_verify_ex(raw.c_str(), 0, block.c_str(), k.cert.get(), &version, 0, nullptr),
              FORM_SIGNATURE_FAILURE);
  }
  // A form signed with a set none of the three gives fails with 103.
  const std::string none = "e-mail=mari%2Em%40example%2Eee";
  const std::string block = test::form_sign(none, 4, k);
  test::codes();
  int version = 0;
  EXPECT_EQ(FORM_verify_ex("e-mail=mari.m@example.ee", 0, block.c_str(), k.cert.get(), &version, FORM_FLAG_REESCAPE,
                           nullptr),
            FORM_SIGNATURE_FAILURE);
  EXPECT_TRUE(queued(ERR_LIB_FORM, FORM_R_ERROR_VERIFYING));
}

// Version 5 with the flag checks the data as given.
TEST(FormCmsReescape, VersionFiveWithTheFlagTakesTheDataAsGiven) {
  test::FormKeys k("g01a");
  ASSERT_TRUE(k.ok());
  // The signed text is "a=x y", since version 5 turns '+' into a space before signing.
  const std::string block = test::form_sign("a=x+y", 5, k);
  int version = 0;
  EXPECT_EQ(FORM_verify_ex("a=x y", 0, block.c_str(), k.cert.get(), &version, FORM_FLAG_REESCAPE, nullptr), FORM_OK);
  // With the flag '+' is not unescaped, so "a=x+y" differs from the signed text; the call without
  // the flag unescapes it and succeeds.
  EXPECT_EQ(FORM_verify_ex("a=x+y", 0, block.c_str(), k.cert.get(), &version, FORM_FLAG_REESCAPE, nullptr),
            FORM_SIGNATURE_FAILURE);
  EXPECT_EQ(FORM_verify("a=x+y", 0, block.c_str(), k.cert.get(), &version), FORM_OK);
}

}  // namespace
}  // namespace vorna

// Whole messages built by the CMS object, checked by independent readers:
// openssl cms -verify with the GOST engine and Bouncy Castle for signed
// messages of every key kind (attached, detached, definite length, with
// signingTime and the ESS signing certificate), openssl pkcs7 -print_certs
// for certificates-only messages, -digest_verify for digested data and
// -EncryptedData_decrypt for encrypted data.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/cms.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_lib.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::unhex;
using CmsPtr = test::Ptr<CMS, CMS_free>;
using CertPtr = test::Ptr<CERT, CERT_free>;
using PkeyPtr = test::Ptr<PKEY, PKEY_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using test::p7_path;

// Output and exit status of a shell command (stderr joined).
int run(const std::string& cmd, std::string* out = nullptr) {
  // Starts at -1, so the command does not read as a success unless shell stores a zero.
  int status = -1;
  // The redirection is appended to the text, so in a chain joined with && it covers only the last
  // command: for "mkdir ... && javac ..." the captured diagnostics are those of javac.
  const std::string o = test::shell(cmd + " 2>&1", &status);
  if (out != nullptr) *out = o;
  return status;
}

// A file that cannot be opened gives an empty result and no error. A caller notices it when the
// bytes are compared or when the certificate made from them is null.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The Bouncy Castle checker (tests/messages/java/CmsCheck.java), compiled once;
// "" when javac or the jars are missing.
const char* kBcClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
const std::string& java_dir();

// Copies the bytes, so the result stays valid after the BUFFER is freed. A null buffer gives an
// empty result, which callers test with empty().
Bytes bytes_of(const BUFFER* b) { return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length); }

// A private directory for the files handed to the peers.
const std::string& tmp_dir() {
  // The initialiser runs once per process, so the tests here share one directory and must choose
  // file names that do not collide. mkdtemp rewrites the X characters in place, which is why t is
  // a writable array and not a pointer to a literal.
  static const std::string d = [] {
    char t[] = "/tmp/vorna_cms_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

const std::string& java_dir() {
  // The outcome is remembered, failure included: when javac or a jar is missing, the empty string
  // is returned from then on without trying again. Callers test empty() before they build a java
  // command line.
  static const std::string dir = [] {
    if (run("javac -version") != 0 ||
        run("test -r /usr/share/java/bcprov.jar -a -r /usr/share/java/bcpkix.jar -a -r /usr/share/java/bcutil.jar") != 0)
      return std::string();
    const std::string d = tmp_dir() + "/java";
    const std::string cmd = "mkdir -p " + d + " && javac -cp " + std::string(kBcClassPath) + " -d " + d +
                            " " VORNA_TEST_DATA "/../messages/java/CmsCheck.java";
    return run(cmd) == 0 ? d : std::string();
  }();
  return dir;
}

// One signing identity: the stem finds both the certificate and the private key, so the two files
// under a stem have to belong together.
struct Signer {
  const char* name;  // file stem in tests/data/p7
  int md;            // digest NID asked for (the key type may fix another)
};

// The GOST entries pass 0 and let the key decide the digest, while the RSA key needs one named.
// These stems become part of file names and test names, so they must stay distinct and free of
// punctuation.
const Signer kSigners[] = {{"g01a", 0}, {"g256a", 0}, {"g256tca", 0}, {"g512a", 0}, {"rsa", NID_SHA256}};

// The caller owns the result and puts it in a CertPtr. Callers check for null before use, since an
// unreadable file is passed on here as zero bytes.
CERT* load_cert(const std::string& stem) {
  const Bytes der = read_file(p7_path(stem + ".der"));
  return CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
}

// A key that does not load gives null instead of passing null to PKEY_split. The caller owns the
// result and frees it through PkeyPtr.
PKEY* load_key(const std::string& stem) {
  test::KeyPtr evp = test::p7_key(stem);
  return evp ? PKEY_split(evp.get(), nullptr, -1) : nullptr;
}

// A signed message of content by the signer, written in two updates.
Bytes sign(const Signer& s, uint64_t flags, const Bytes& content, CMS** keep = nullptr) {
  // The steps have to run in this order: the type first, then the signer and its certificate, then
  // the content, then CMS_final, and only then the encoding with CMS_get.
  CertPtr cert(load_cert(s.name));
  PkeyPtr key(load_key(s.name));
  EXPECT_TRUE(cert && key) << s.name;
  // ASSERT macros cannot be used in a function that returns a value, so a failed load is recorded
  // by the EXPECT above and then left explicitly with an empty message.
  if (!cert || !key) return {};
  CmsPtr cms(CMS_new());
  EXPECT_EQ(CMS_set_type(cms.get(), NID_signedData, flags), 1);
  EXPECT_EQ(CMS_add_signature(cms.get(), cert.get(), key.get(), s.md), 1) << s.name;
  EXPECT_EQ(CMS_add_CERT(cms.get(), cert.get()), 1);
  // An odd length puts the extra byte in the second piece: the five bytes of "hello" go in as 2
  // and 3. The signature must come out right across the two calls.
  const int half = static_cast<int>(content.size() / 2);
  EXPECT_EQ(CMS_update(cms.get(), content.data(), half), 1);
  EXPECT_EQ(CMS_update(cms.get(), content.data() + half, static_cast<int>(content.size()) - half), 1);
  EXPECT_EQ(CMS_final(cms.get()), 1) << s.name;
  BufPtr out(CMS_get(cms.get(), 1));
  EXPECT_TRUE(out);
  // With keep set, ownership of the CMS object moves to the caller. The early return above leaves
  // *keep untouched, so callers must start it at null.
  if (keep != nullptr) *keep = cms.release();
  return bytes_of(out.get());
}

struct Variant {
  const char* name;
  uint64_t flags;
};

// The second and third rows differ only in CMS_FLAG_DETACHED, which separates a fault of the
// detached form from one of the attributes. The last row leaves out the signing certificate and
// adds definite lengths.
const Variant kVariants[] = {
    {"attached", 0},
    {"attached_time_ess", CMS_FLAG_SIGNING_TIME | CMS_FLAG_SIGNING_CERT},
    {"detached_time_ess", CMS_FLAG_DETACHED | CMS_FLAG_SIGNING_TIME | CMS_FLAG_SIGNING_CERT},
    {"detached_definite", CMS_FLAG_DETACHED | CMS_FLAG_DER_DETACHED_SIGNED | CMS_FLAG_SIGNING_TIME},
};

using SignCase = std::tuple<Signer, Variant>;

// Five signers combined with four variants give 20 cases, and each writes its files under its own
// signer and variant name.
class CmsSignPeers : public ::testing::TestWithParam<SignCase> {};

TEST_P(CmsSignPeers, OpensslAndBouncyCastleVerify) {
  const auto& [s, v] = GetParam();
  test::RandScope rnd;
  // The tail 0d 0a 00 ff catches line-end translation and code that stops at a zero byte. The
  // openssl command below needs -binary for the same reason.
  const Bytes content = unhex("546865206d657373616765206f66206f6e65207369676e657220" "0d0a00ff");
  const Bytes msg = sign(s, v.flags, content);
  ASSERT_FALSE(msg.empty());
  const bool detached = (v.flags & CMS_FLAG_DETACHED) != 0;
  if ((v.flags & CMS_FLAG_DER_DETACHED_SIGNED) != 0) {
    // Definite lengths throughout: the outer SEQUENCE has a long-form length.
    EXPECT_EQ(msg[0], 0x30);
    EXPECT_NE(msg[1], 0x80);
  } else {
    // 30 is the SEQUENCE tag and 80 in the length place marks an indefinite length, so without the
    // DER flag the message is written in the streaming form.
    EXPECT_EQ(hex(Bytes(msg.begin(), msg.begin() + 2)), "3080");
  }
  const std::string base = tmp_dir() + "/" + s.name + "_" + v.name;
  test::write_file(base + ".p7", msg);
  test::write_file(base + ".txt", content);
  std::string out;
  // The fixture is DER, but -CAfile reads PEM. The signer's certificate is self-signed, so it
  // serves as its own trust anchor in the verification below.
  ASSERT_EQ(run("openssl x509 -inform DER -in " + p7_path(std::string(s.name) + ".der") + " -out " + base +
                          ".pem",
                      &out),
            0)
      << out;

  // The checks on the encoding come before this point, so they run even on a machine without the
  // engine.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -in " + base + ".p7 -CAfile " + base +
                    ".pem -out " + base + ".out";
  if (detached) cmd += " -content " + base + ".txt";
  // With -cades openssl requires the signing-certificate attribute and compares its hash with the
  // signer. It is passed only for variants that wrote the attribute, as the others would be
  // refused for lacking it.
  if ((v.flags & CMS_FLAG_SIGNING_CERT) != 0) cmd += " -cades";
  EXPECT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
  // openssl writes the verified content to -out for a detached message too, so one comparison
  // serves both forms. Comparing hex keeps the failure output readable for binary content.
  EXPECT_EQ(hex(read_file(base + ".out")), hex(content));

  // Bouncy Castle 1.72 throws inside its verifier for the TC26 256 A curve
  // (on openssl's own messages of tests/data/p7 too): no second peer there.
  if (std::string(s.name) == "g256tca") return;
  if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  cmd = "java -cp " + java_dir() + ":" + kBcClassPath + " CmsCheck " + base + ".p7 " + p7_path(std::string(s.name) + ".der");
  if (detached) cmd += " " + base + ".txt";
  ASSERT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
  // For a detached message the expected text ends at "CONTENT=", so whatever the checker prints
  // after it is accepted. For an attached one the hex of the content must follow.
  EXPECT_NE(out.find("OK SIGNERS=1 CONTENT=" + (detached ? std::string() : hex(content))), std::string::npos) << out;
}

// Joins both names, for example g01a_attached. gtest accepts only letters, digits and underscores
// here and needs each name to be unique.
std::string sign_case_name(const ::testing::TestParamInfo<SignCase>& i) {
  return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
}

INSTANTIATE_TEST_SUITE_P(Keys, CmsSignPeers, ::testing::Combine(::testing::ValuesIn(kSigners), ::testing::ValuesIn(kVariants)),
                         sign_case_name);

TEST(CmsSign, EssAttributeOfAnotherCertificateIsRefused) {
  test::RandScope rnd;
  CmsPtr cms;
  {
    // These three wrappers are released at the closing brace while cms lives on, so the encoding
    // below is made after the certificates and the key have been given up.
    CertPtr cert(load_cert("g256a"));
    PkeyPtr key(load_key("g256a"));
    CertPtr other(load_cert("g512a"));
    ASSERT_TRUE(cert && key && other);
    cms.reset(CMS_new());
    ASSERT_EQ(CMS_set_type(cms.get(), NID_signedData, CMS_FLAG_SIGNING_CERT), 1);
    ASSERT_EQ(CMS_add_signature(cms.get(), cert.get(), key.get(), 0), 1);
    PKCS7_SIGNER_INFO* si = stack_value(PKCS7_get_signer_infos(cms->p7), 0);
    // The replacement has to happen before CMS_final, so that the signature covers the foreign
    // attribute. The refusal then comes from the certificate binding and not from a broken
    // signature.
    ASSERT_EQ(PKCS7_add_signing_cert(si, other->x509), 1);  // replaces the signer's own
    ASSERT_EQ(CMS_update(cms.get(), "abc", 3), 1);
    ASSERT_EQ(CMS_final(cms.get()), 1);
  }
  BufPtr out(CMS_get(cms.get(), 1));
  ASSERT_TRUE(out);
  const std::string base = tmp_dir() + "/ess_other";
  test::write_file(base + ".p7", bytes_of(out.get()));
  std::string o;
  ASSERT_EQ(run("openssl x509 -inform DER -in " + p7_path("g256a.der") + " -out " + base + ".pem", &o), 0);
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // The signer's certificate was not added to this message, so -certfile supplies it. Without that
  // openssl would fail for want of a signer and the test would prove nothing about the attribute.
  const std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -in " + base + ".p7 -certfile " +
                          base + ".pem -CAfile " + base + ".pem -cades -out /dev/null";
  // A non-zero status alone does not say why openssl refused. The matching message verified below
  // is the control that shows the key, the trust anchor and -cades work together.
  EXPECT_NE(run(cmd, &o), 0) << o;
  // The same message with the signer's own hash verifies.
  CmsPtr good;
  CMS* keep = nullptr;
  const Bytes ok = sign({"g256a", 0}, CMS_FLAG_SIGNING_CERT, Bytes{'a', 'b', 'c'}, &keep);
  good.reset(keep);
  test::write_file(base + "_good.p7", ok);
  EXPECT_EQ(run("openssl cms -verify -engine gost -binary -inform DER -in " + base + "_good.p7 -CAfile " + base +
                          ".pem -cades -out /dev/null",
                      &o),
            0)
      << o;
}

TEST(CmsSign, SignedAttributesWithTimeAndEss) {
  test::RandScope rnd;
  // messageDigest of "hello" as the engine writes it (openssl dgst
  // -md_gost12_256 and -md_gost94).
  const std::pair<Signer, const char*> cases[] = {
      {{"g256a", 0}, "3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d"},
      {{"g01a", 0}, "92ea6ddbaf40020df3651f278fd7151217a24aa8d22ebd2519cfd4d89e6450ea"},
  };
  for (const auto& [signer, want] : cases) {
    CMS* keep = nullptr;
    // Only the kept object matters here, so the returned encoding is dropped. Failures inside sign
    // are already recorded by its own EXPECT lines.
    sign(signer, CMS_FLAG_SIGNING_TIME | CMS_FLAG_SIGNING_CERT, Bytes{'h', 'e', 'l', 'l', 'o'}, &keep);
    CmsPtr cms(keep);
    ASSERT_TRUE(cms);
    // si points into the tree held by cms and is not freed here, so it must not be used once cms
    // is gone.
    PKCS7_SIGNER_INFO* si = stack_value(PKCS7_get_signer_infos(cms->p7), 0);
    ASSERT_NE(si, nullptr);
    std::vector<int> nids;
    for (int i = 0; i < stack_num(si->auth_attr); ++i)
      nids.push_back(OBJ_obj2nid(stack_value(si->auth_attr, i)->object));
    // The comparison depends on order, so the found NIDs are sorted and the expected list must be
    // written in ascending NID order. Because the whole vector is compared, a missing, extra or
    // repeated attribute fails too.
    std::sort(nids.begin(), nids.end());
    EXPECT_EQ(nids, (std::vector<int>{NID_contentType, NID_messageDigest, NID_signingTime,
                                      NID_id_aa_SigningCertificate}));
    const ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_signingTime);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, V_ASN1_UTCTIME);
    const ASN1_TYPE* md = PKCS7_get_signed_attribute(si, NID_messageDigest);
    ASSERT_NE(md, nullptr);
    // The type is asserted before the union is read, because value.asn1_string is meaningful only
    // for a string type.
    ASSERT_EQ(md->type, V_ASN1_OCTET_STRING);
    const ::ASN1_STRING* v = md->value.asn1_string;
    EXPECT_EQ(hex(Bytes(v->data, v->data + v->length)), want) << signer.name;
  }
}

TEST(CmsSign, AddSignatureRefusesAKeyOfAnotherCertificateAndCertsOnly) {
  CertPtr cert(load_cert("g256a"));
  PkeyPtr other(load_key("g512a"));
  ASSERT_TRUE(cert && other);
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_signedData, 0), 1);
  // The exact comparison of error entries needs an empty queue. codes() also takes the entries
  // out, so a later call returns only what was added since.
  ERR_clear_error();
  EXPECT_EQ(CMS_add_signature(cms.get(), cert.get(), other.get(), 0), 0);
  std::vector<Code> q = codes();  // the pair check's own entries come first
  ASSERT_GE(q.size(), 2u);
  // Only the last two entries are compared, because the number the pair check leaves before them
  // is not fixed here. The size assertion above keeps q.end() - 2 inside the vector.
  EXPECT_EQ(std::vector<Code>(q.end() - 2, q.end()), (std::vector<Code>{{33, 140, 12}, {33, 140, 33}}));
  // A refused signer must leave no partly filled record behind in the tree.
  EXPECT_EQ(stack_num(PKCS7_get_signer_infos(cms->p7)), 0);
  // This key does match the certificate, so the refusal that follows can come only from the
  // certificates-only flag.
  PkeyPtr key(load_key("g256a"));
  CmsPtr certs(CMS_new());
  ASSERT_EQ(CMS_set_type(certs.get(), NID_signedData, CMS_FLAG_CERTS_ONLY), 1);
  EXPECT_EQ(CMS_add_signature(certs.get(), cert.get(), key.get(), 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 140, 12}, {33, 140, 33}}));
}

// ---- certificates only ----

TEST(CmsCertsOnly, PrintCertsListsThemAndContentIsRefused) {
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_signedData, CMS_FLAG_CERTS_ONLY), 1);
  for (const char* n : {"g256a", "rsa", "g512a"}) {
    CertPtr c(load_cert(n));
    ASSERT_TRUE(c);
    ASSERT_EQ(CMS_add_CERT(cms.get(), c.get()), 1);
    // Adding a duplicate reports success and leaves the list unchanged: six calls give the three
    // certificates counted below. The CRL is handled the same way.
    ASSERT_EQ(CMS_add_CERT(cms.get(), c.get()), 1);  // a second copy is not added
  }
  const Bytes crl_der = read_file(std::string(VORNA_TEST_DATA) + "/certs/crl256a.der");
  test::Ptr<CRL, CRL_free> crl(CRL_read_buffer(1, crl_der.data(), static_cast<int>(crl_der.size()), 0));
  ASSERT_TRUE(crl);
  ASSERT_EQ(CMS_add_CRL(cms.get(), crl.get()), 1);
  ASSERT_EQ(CMS_add_CRL(cms.get(), crl.get()), 1);
  EXPECT_EQ(stack_num(cms->p7->d.sign->crl), 1);
  EXPECT_EQ(stack_num(cms->p7->d.sign->cert), 3);
  ERR_clear_error();
  // Feeding and finishing are both refused for this type, yet the object stays usable: the
  // encodings below are taken from it without CMS_final ever succeeding.
  EXPECT_EQ(CMS_update(cms.get(), "x", 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 128, 12}, {33, 128, 33}}));
  EXPECT_EQ(CMS_final(cms.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 129, 12}, {33, 129, 33}}));
  BufPtr pem(CMS_get(cms.get(), 2));
  ASSERT_TRUE(pem);
  const std::string text(reinterpret_cast<const char*>(pem->data), static_cast<size_t>(pem->length));
  // Calling rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(text.rfind("-----BEGIN PKCS7-----\n", 0), 0u) << text;
  const std::string f = tmp_dir() + "/certs.pem";
  test::write_file(f, bytes_of(pem.get()));
  std::string out;
  ASSERT_EQ(run("openssl pkcs7 -print_certs -noout -in " + f, &out), 0) << out;
  for (const char* n : {"CN = g256a", "CN = rsa", "CN = g512a"}) EXPECT_NE(out.find(n), std::string::npos) << out;
  EXPECT_NE(out.find("Certificate Revocation List (CRL):"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = CA ca256a"), std::string::npos) << out;
  for (const char* n : {"subject=C = RU, O = Vorna Test, CN = g256a", "subject=C = RU, O = Vorna Test, CN = rsa"}) {
    const size_t at = out.find(n);
    ASSERT_NE(at, std::string::npos) << out;
    // The search restarts one character after the first hit, so a second listing of the same
    // subject would be found.
    EXPECT_EQ(out.find(n, at + 1), std::string::npos) << "listed twice: " << out;
  }

  // Flag 0x800: one line labelled CERTIFICATE.
  CMS_set_flags(cms.get(), CMS_get_flags(cms.get()) | CMS_FLAG_PEM_CERTIFICATE);
  BufPtr line(CMS_get(cms.get(), 2));
  ASSERT_TRUE(line);
  const std::string l(reinterpret_cast<const char*>(line->data), static_cast<size_t>(line->length));
  EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(l.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(l.substr(l.size() - 25), "-----END CERTIFICATE-----");
  // A zero byte follows the counted bytes, and length leaves it out. In the size check below, 12
  // is the difference between the labels: CERTIFICATE is 6 characters longer than PKCS7 and
  // appears twice, while the line ends of the first form are subtracted.
  EXPECT_EQ(line->data[line->length], 0);
  // The same body: only the labels and the line ends differ.
  EXPECT_EQ(static_cast<size_t>(line->length), text.size() - std::count(text.begin(), text.end(), '\n') + 12);
}

// ---- digested data ----

TEST(CmsDigested, Sha256PassesDigestVerify) {
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_digestedData, 0), 1);
  ASSERT_EQ(CMS_digested_set_md(cms.get(), NID_SHA256), 1);
  const Bytes content(3000, 'q');
  // The content goes in as unequal pieces of 1000 and 2000 bytes, so the digest must run on across
  // the calls. openssl then recomputes it over the joined content.
  ASSERT_EQ(CMS_update(cms.get(), content.data(), 1000), 1);
  ASSERT_EQ(CMS_update(cms.get(), content.data() + 1000, 2000), 1);
  ASSERT_EQ(CMS_final(cms.get()), 1);
  BufPtr der(CMS_get(cms.get(), 1));
  ASSERT_TRUE(der);
  const std::string f = tmp_dir() + "/digest.p7";
  test::write_file(f, bytes_of(der.get()));
  std::string out;
  ASSERT_EQ(run("openssl cms -digest_verify -binary -inform DER -in " + f + " -out " + f + ".out", &out), 0)
      << out;
  EXPECT_EQ(read_file(f + ".out"), content);

  // One update of no bytes: an empty content.
  CmsPtr empty(CMS_new());
  ASSERT_EQ(CMS_set_type(empty.get(), NID_digestedData, 0), 1);
  ASSERT_EQ(CMS_digested_set_md(empty.get(), NID_SHA256), 1);
  // The null pointer goes with a length of zero, and the call must succeed without reading from
  // it.
  ASSERT_EQ(CMS_update(empty.get(), nullptr, 0), 1);
  ASSERT_EQ(CMS_final(empty.get()), 1);
  BufPtr e(CMS_get(empty.get(), 1));
  ASSERT_TRUE(e);
  test::write_file(f + ".empty", bytes_of(e.get()));
  ASSERT_EQ(run("openssl cms -digest_verify -binary -inform DER -in " + f + ".empty -out " + f + ".empty.out", &out), 0)
      << out;
  EXPECT_TRUE(read_file(f + ".empty.out").empty());
}

TEST(CmsDigested, Gost2012DigestIsTheReversedEngineDigest) {
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_digestedData, 0), 1);
  ASSERT_EQ(CMS_digested_set_md(cms.get(), NID_GOST3411_12_256), 1);
  ASSERT_EQ(CMS_update(cms.get(), "hello", 5), 1);
  ASSERT_EQ(CMS_final(cms.get()), 1);
  const ::ASN1_STRING* d = cms->p7->d.digest->digest;
  ASSERT_NE(d, nullptr);
  Bytes v(d->data, d->data + d->length);
  // Digested data holds this digest in the opposite byte order to the messageDigest attribute: the
  // same hex string for "hello" is matched without a reversal in SignedAttributesWithTimeAndEss.
  std::reverse(v.begin(), v.end());
  EXPECT_EQ(hex(v), "3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d");
}

// ---- encrypted data ----

struct EncCase {
  const char* name;
  int nid;
  const char* key;  // hex, the cipher's key length
};

class CmsEncrypted : public ::testing::TestWithParam<EncCase> {};

// Encrypts here and decrypts with openssl. The same hex key is decoded for CMS_encrypted_set_key
// and passed as text to -secretkey, while the IV is not passed at all, so openssl has to find it
// in the message.
TEST_P(CmsEncrypted, OpensWithEncryptedDataDecrypt) {
  const EncCase& c = GetParam();
  test::RandScope rnd;
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_encryptedData, 0), 1);
  ASSERT_EQ(CMS_set_cipher(cms.get(), c.nid), 1);
  const Bytes key = unhex(c.key);
  ASSERT_EQ(CMS_encrypted_set_key(cms.get(), key.data(), static_cast<int>(key.size())), 1);
  // The loop below cuts these 1000 bytes into 333, 333, 333 and 1. None of the pieces is a whole
  // number of 8 or 16 byte blocks, so the cipher must carry a partial block from one call to the
  // next.
  Bytes content(1000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i);
  // Several updates: the cipher's final step runs once, at the end.
  for (size_t at = 0; at < content.size(); at += 333)
    ASSERT_EQ(CMS_update(cms.get(), content.data() + at, static_cast<int>(std::min<size_t>(333, content.size() - at))), 1);
  ASSERT_EQ(CMS_final(cms.get()), 1);
  BufPtr der(CMS_get(cms.get(), 1));
  ASSERT_TRUE(der);
  const std::string f = tmp_dir() + "/enc_" + c.name + ".p7";
  test::write_file(f, bytes_of(der.get()));
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  std::string out;
  ASSERT_EQ(run("openssl cms -EncryptedData_decrypt -engine gost -binary -inform DER -in " + f +
                          " -secretkey " + c.key + " -out " + f + ".out",
                      &out),
            0)
      << out;
  EXPECT_EQ(hex(read_file(f + ".out")), hex(content));
}

// The keys are 24, 32 and 32 bytes long. A new row needs a key of exactly its cipher's length and
// a name made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, CmsEncrypted,
    ::testing::Values(EncCase{"des_ede3_cbc", NID_DES_EDE3_CBC, "000102030405060708090a0b0c0d0e0f1011121314151617"},
                      EncCase{"aes_256_cbc", NID_AES_256_CBC, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                      EncCase{"rus_gammar_cp", NID_RUS_GAMMAR_CP,
                              "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677"}),
    [](const ::testing::TestParamInfo<EncCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna

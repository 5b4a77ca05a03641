// Enveloped messages built by the CMS object, opened by independent readers:
// openssl cms -decrypt with the GOST engine (GOST key transport under
// RUS-GAMMAR-CP; RSA under AES-256-CBC and DES-EDE3-CBC) and Bouncy Castle's
// JceKeyTransEnvelopedRecipient; and the recipient set-up and forms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/cms.hpp"
#include "messages/cms_recip.hpp"
#include "messages/pk7_doit.hpp"
#include "messages/pk7_lib.hpp"
#include "messages/pk7_recip.hpp"
#include "publickey/names.hpp"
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
using test::p7_path;
using CmsPtr = test::Ptr<CMS, CMS_free>;
using CertPtr = test::Ptr<CERT, CERT_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;

// Runs a command with stderr merged into its output, so a failed assertion can show the tool's own
// message. The status starts at -1, so it cannot pass for success if it is left unset.
int run(const std::string& cmd, std::string* out = nullptr) {
  int status = -1;
  const std::string o = test::shell(cmd + " 2>&1", &status);
  if (out != nullptr) *out = o;
  return status;
}

// A file that cannot be opened gives empty Bytes, so a tool that wrote nothing fails the
// comparison with the content.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

const std::string& tmp_dir() {
  // Made on first use and shared by the whole run. Tests therefore keep their files apart by name,
  // such as the case label or "tca".
  static const std::string d = [] {
    char t[] = "/tmp/vorna_env_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

// The three jars have to match those java_dir() tests for, because the path is used both to
// compile and to run the checker.
const char* kBcClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";

// tests/messages/java/CmsCheck.java compiled once; "" without javac or jars.
const std::string& java_dir() {
  // The outcome is kept, failure included: after one failed attempt each later call returns ""
  // without starting javac again.
  static const std::string dir = [] {
    // Looks for the compiler and the jars first, so an absent JDK gives "" before any directory is
    // made or compile tried.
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

// The caller owns the returned certificate; the tests put it into a CertPtr at once.
CERT* load_cert(const std::string& stem) {
  const Bytes der = read_file(p7_path(stem + ".der"));
  return CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
}

// The key in the PKCS#8 form with an INTEGER private value (Bouncy Castle
// reads the 2001 key only so).
std::string integer_form_key(const std::string& stem) {
  const std::string f = tmp_dir() + "/" + stem + ".p8";
  // The RSA key needs no rewriting, so the fixture's own path is returned and nothing is written.
  if (stem == "rsa") return p7_path("rsa.key.pem");
  const Bytes pem = read_file(p7_path(stem + ".key.pem"));
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  // Collects the base64 body line by line. A last line without a newline ends at text.size(),
  // which puts at beyond the end and stops the loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The BEGIN and END lines start with '-', a character standard base64 does not use, so the
    // test cannot drop a line of data.
    const std::string l = text.substr(at, end - at);
    if (!l.empty() && l[0] != '-') b64 += l;
    at = end + 1;
  }
  Bytes der(b64.size());
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three.
  // "TQ==" gives 3 for one real byte; the two '=' counted next are taken off, or stray zeros would
  // follow the DER.
  const int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  size_t pad = 0;
  while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  test::write_file(f, test::engine_p8_to_integer_form(der));
  return f;
}

// An enveloped message of content for the certificate under the cipher
// (NID_undef: the one CMS_add_recipient leaves).
Bytes envelope(const std::string& stem, int cipher, const Bytes& content, uint64_t flags = 0) {
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value. A
  // certificate that does not load, or a message that cannot be fetched, gives empty Bytes, which
  // callers test for.
  CertPtr cert(load_cert(stem));
  EXPECT_TRUE(cert) << stem;
  if (!cert) return {};
  CmsPtr cms(CMS_new());
  EXPECT_EQ(CMS_set_type(cms.get(), NID_envelopedData, flags), 1);
  // The recipient comes before the cipher because adding it sets a content cipher suited to the
  // key; a cipher set earlier could be replaced.
  EXPECT_EQ(CMS_add_recipient(cms.get(), cert.get()), 1) << ::testing::PrintToString(codes());
  if (cipher != NID_undef) {
    EXPECT_EQ(CMS_set_cipher(cms.get(), cipher), 1);
  }
  // Feeds the content in two unequal pieces to exercise the streaming path. 3001 bytes split into
  // 1000 and 2001, and 1000 is no multiple of 16, so AES has to carry half a block from one update
  // to the next.
  const int half = static_cast<int>(content.size() / 3);
  EXPECT_EQ(CMS_update(cms.get(), content.data(), half), 1) << ::testing::PrintToString(codes());
  EXPECT_EQ(CMS_update(cms.get(), content.data() + half, static_cast<int>(content.size()) - half), 1);
  EXPECT_EQ(CMS_final(cms.get()), 1) << ::testing::PrintToString(codes());
  BufPtr out(CMS_get(cms.get(), 1));
  EXPECT_TRUE(out);
  return out ? Bytes(out->data, out->data + out->length) : Bytes{};
}

// One recipient and cipher to try. The label is separate from the stem because "rsa" appears
// twice, and it names both the test and its files in the shared directory.
struct Case {
  const char* name;  // certificate stem
  int cipher;
  const char* label;
};

// The first row sets no cipher and so also tests the default for a 2001 key, which the recipient
// table further down gives as RUS-GAMMAR-CP.
const Case kCases[] = {
    {"g01a", NID_undef, "g01a_gamma_cp"},
    {"g256a", NID_RUS_GAMMAR_CP, "g256a_gamma_cp"},
    {"g512a", NID_RUS_GAMMAR_CP, "g512a_gamma_cp"},
    {"rsa", NID_AES_256_CBC, "rsa_aes256"},
    {"rsa", NID_DES_EDE3_CBC, "rsa_des3"},
};

class EnvelopePeers : public ::testing::TestWithParam<Case> {};

// Builds one message and has two unrelated readers open it, openssl first and then Bouncy Castle,
// each compared with the original bytes. The openssl half is finished before Java is looked for,
// so its result does not depend on a JDK.
TEST_P(EnvelopePeers, OpensslAndBouncyCastleDecrypt) {
  const Case& c = GetParam();
  test::RandScope rnd;
  // 3001 is a multiple of neither block size: it leaves 9 bytes over in AES and 1 in DES-EDE3, so
  // both block ciphers have to add 7 bytes of padding.
  Bytes content(3001);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7 + 3);
  const Bytes msg = envelope(c.name, c.cipher, content);
  ASSERT_FALSE(msg.empty());
  const std::string base = tmp_dir() + "/" + c.label;
  test::write_file(base + ".p7", msg);
  std::string out;
  ASSERT_EQ(run("openssl x509 -inform DER -in " + p7_path(std::string(c.name) + ".der") + " -out " + base + ".pem",
                &out),
            0)
      << out;
  // The RSA cases need no engine, so they run even where the GOST one is not installed.
  const bool gost = std::string(c.name) != "rsa";
  if (gost && !test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // -binary keeps openssl from treating the content as text and changing line ends; the pattern
  // holds newline bytes, the first at index 1 (1 * 7 + 3 = 10).
  const std::string cmd = std::string("openssl cms -decrypt ") + (gost ? "-engine gost " : "") +
                          "-binary -inform DER -in " + base + ".p7 -recip " + base + ".pem -inkey " +
                          p7_path(std::string(c.name) + ".key.pem") + " -out " + base + ".out";
  ASSERT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
  EXPECT_EQ(hex(read_file(base + ".out")), hex(content));

  if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  const std::string j = "java -cp " + java_dir() + ":" + kBcClassPath + " CmsCheck -decrypt " + base + ".p7 " +
                        p7_path(std::string(c.name) + ".der") + " " + integer_form_key(c.name);
  ASSERT_EQ(run(j, &out), 0) << j << "\n" << out;
  // The checker prints the content as hex, so the whole plaintext is compared and not just the
  // fact that decryption succeeded.
  EXPECT_NE(out.find("OK CONTENT=" + hex(content)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Recipients, EnvelopePeers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.label); });

// The cofactor-4 curve: the engine does not open ours (its agreement
// multiplies by the cofactor, ours does not).
TEST(EnvelopeCofactor4, EngineDoesNotOpenOurs) {
  test::RandScope rnd;
  const Bytes content{'t', 'c', 'a'};
  const Bytes msg = envelope("g256tca", NID_RUS_GAMMAR_CP, content);
  ASSERT_FALSE(msg.empty());
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string base = tmp_dir() + "/tca";
  test::write_file(base + ".p7", msg);
  std::string out;
  ASSERT_EQ(run("openssl x509 -inform DER -in " + p7_path("g256tca.der") + " -out " + base + ".pem", &out), 0);
  const int rc = run("openssl cms -decrypt -engine gost -binary -inform DER -in " + base + ".p7 -recip " + base +
                         ".pem -inkey " + p7_path("g256tca.key.pem") + " -out " + base + ".out",
                     &out);
  // Either outcome counts as not opened: an error status, or output that differs from the content.
  // A file that was never written reads as empty and so differs too.
  EXPECT_TRUE(rc != 0 || read_file(base + ".out") != content) << out;
}

// ---- the recipient set-up and the message forms ----

TEST(Recipients, SetUpByKeyTypeAndCipherSwitch) {
  // Checks what adding a recipient fills in before any content is processed: version, key
  // algorithm, certificate link, serial number and content cipher. The second half repeats it with
  // the random UKM flag.
  test::RandScope rnd;
  struct Row {
    const char* stem;
    int version;
    int kea;          // key-encryption algorithm NID
    int cipher_after;  // the content cipher after CMS_add_recipient
  };
  // Only the 2001 key moves the content cipher to RUS-GAMMAR-CP; the others, RSA included, leave
  // RUS-GAMMAR. That is why envelope() sets the cipher itself for those keys.
  const Row rows[] = {
      {"g01a", 0, NID_ECR3410_CP, NID_RUS_GAMMAR_CP},
      {"g256a", 0, NID_id_tc26_gost3410_12_256, NID_RUS_GAMMAR},
      {"g512a", 0, NID_id_tc26_gost3410_12_512, NID_RUS_GAMMAR},
      {"rsa", 0, NID_RSAEncryption, NID_RUS_GAMMAR},
  };
  for (const Row& r : rows) {
    CertPtr cert(load_cert(r.stem));
    ASSERT_TRUE(cert);
    CmsPtr cms(CMS_new());
    ASSERT_EQ(CMS_set_type(cms.get(), NID_envelopedData, 0), 1);
    ASSERT_EQ(CMS_add_recipient(cms.get(), cert.get()), 1) << r.stem;
    // The pointer belongs to the message and is valid only as long as cms lives, so it is not
    // freed here.
    PKCS7_RECIP_INFO* ri = stack_value(cms->p7->d.enveloped->recipientinfo, 0);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(::ASN1_INTEGER_get(ri->version), r.version) << r.stem;
    EXPECT_EQ(OBJ_obj2nid(ri->key_enc_algor->algorithm), r.kea) << r.stem;
    // Compares pointers: the recipient refers to the same X509 object as the certificate, not to a
    // re-encoded copy.
    EXPECT_EQ(ri->cert, cert->x509);
    EXPECT_EQ(::ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, vorna::X509_get_serialNumber(cert->x509)), 0);
    EXPECT_EQ(EVP_CIPHER_type(cms->p7->d.enveloped->enc_data->cipher), r.cipher_after) << r.stem;
    // Without the flag no UKM is made, so its presence below is due to the flag alone.
    EXPECT_EQ(ri->ukm, nullptr);
  }
  // Flag 0x100: a fresh 64-byte UKM on every recipient.
  CertPtr cert(load_cert("g256a"));
  CmsPtr cms(CMS_new());
  ASSERT_EQ(CMS_set_type(cms.get(), NID_envelopedData, CMS_FLAG_RANDOM_UKM), 1);
  ASSERT_EQ(CMS_add_recipient(cms.get(), cert.get()), 1);
  // Adding the same certificate twice gives two entries, not an error. Since the key is the same,
  // different UKMs show that the value is drawn for each recipient and not derived from the
  // certificate.
  ASSERT_EQ(CMS_add_recipient(cms.get(), cert.get()), 1);
  const PKCS7_RECIP_INFO* a = stack_value(cms->p7->d.enveloped->recipientinfo, 0);
  const PKCS7_RECIP_INFO* b = stack_value(cms->p7->d.enveloped->recipientinfo, 1);
  ASSERT_TRUE(a->ukm && b->ukm);
  EXPECT_EQ(a->ukm->length, 64);
  EXPECT_NE(hex(Bytes(a->ukm->data, a->ukm->data + 64)), hex(Bytes(b->ukm->data, b->ukm->data + 64)));
}

// Covers the refusals for a wrong message type and an unusable key, the stored kind, and the
// identifier lookup. The queue is cleared before each refusal, so the comparison sees just the one
// entry that refusal adds.
TEST(Recipients, RefusalsAndTheSignedAndEnvelopedIdentifiers) {
  test::CertPtr x(test::p7_cert("g256a"));
  ASSERT_TRUE(x);
  // Another message type.
  test::P7Ptr signed_msg(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(signed_msg.get(), NID_signedData), 1);
  ERR_clear_error();
  EXPECT_EQ(PKCS7_add_recipient(signed_msg.get(), x.get()), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 102, 113}}));
  // A certificate with a key no recipient form exists for: a signing-only
  // GOST R 34.10-94 key is refused like every other.
  test::P7Ptr env(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(env.get(), NID_envelopedData), 1);
  test::Ptr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free> ri(PKCS7_RECIP_INFO_new());
  // A new X509 is empty and holds no public key, so no recipient form can be chosen for it.
  X509* none = X509_new();
  ERR_clear_error();
  EXPECT_EQ(PKCS7_RECIP_INFO_set(ri.get(), none), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 117, 16}}));
  X509_free(none);
  // The kind is kept for 1 and 2 only.
  for (int kind : {1, 2, 5}) {
    PKCS7_RECIP_INFO* r = PKCS7_add_recipient_ex(env.get(), x.get(), kind);
    ASSERT_NE(r, nullptr);
    // An unknown kind is not an error: the recipient is still added, with 5 stored as 0.
    EXPECT_EQ(r->kind, kind == 5 ? 0 : kind);
  }
  // PKCS7_get_issuer_and_serial: signed-and-enveloped data only.
  EXPECT_EQ(PKCS7_get_issuer_and_serial(env.get(), 0), nullptr);
  test::P7Ptr se(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(se.get(), NID_signedAndEnvelopedData), 1);
  PKCS7_RECIP_INFO* r = PKCS7_add_recipient(se.get(), x.get());
  ASSERT_NE(r, nullptr);
  // The lookup returns the recipient's own structure and not a copy, so the caller must not free
  // it. Index 1 is past the single recipient and gives null.
  EXPECT_EQ(PKCS7_get_issuer_and_serial(se.get(), 0), r->issuer_and_serial);
  EXPECT_EQ(PKCS7_get_issuer_and_serial(se.get(), 1), nullptr);
}

// One content key has to reach two recipients of different key types. Type, cipher and recipients
// must be in place before PKCS7_dataInit, which is the step that encrypts the key for each of
// them.
TEST(Recipients, SignedAndEnvelopedMessageKeysEveryRecipient) {
  test::RandScope rnd;
  test::CertPtr a(test::p7_cert("g256a")), b(test::p7_cert("rsa"));
  test::KeyPtr ka(test::p7_key("g256a")), kb(test::p7_key("rsa"));
  ASSERT_TRUE(a && b && ka && kb);
  test::P7Ptr p7(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_signedAndEnvelopedData), 1);
  ASSERT_EQ(PKCS7_set_cipher(p7.get(), EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR_CP))), 1);
  ASSERT_NE(PKCS7_add_recipient(p7.get(), a.get()), nullptr);
  ASSERT_NE(PKCS7_add_recipient(p7.get(), b.get()), nullptr);
  ::BIO* chain = PKCS7_dataInit(p7.get(), nullptr);
  ASSERT_NE(chain, nullptr) << ::testing::PrintToString(codes());
  ::BIO_free_all(chain);
  Stack<PKCS7_RECIP_INFO>* rs = p7->d.signed_and_enveloped->recipientinfo;
  // No content was written, so these lengths come from PKCS7_dataInit alone. The GOST entry is an
  // encoded structure and only gets a lower bound; the RSA one is exactly as long as the modulus,
  // 256 bytes for a 2048-bit key.
  EXPECT_GT(stack_value(rs, 0)->enc_key->length, 60);
  EXPECT_EQ(stack_value(rs, 1)->enc_key->length, 256);
  EXPECT_EQ(::ASN1_INTEGER_get(p7->d.signed_and_enveloped->version), 1);
}

}  // namespace
}  // namespace vorna

// Requests made by PKCS10_make with GOST 2012-256, 2012-512, RSA and DSA keys
// pass openssl req -engine gost -verify; one extensionRequest after the
// caller's attributes; DSA parameters always written; the token digest hook;
// and the key-record checks against certificates, requests and SPKACs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "certmodel/v3_pkey_period.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkcs10_make.hpp"
#include "tests/keystore/crl_make_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using PkeyPtr = test::RecPtr;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;
using ListPtr = test::Ptr<V3EXTS, V3EXTS_free>;
using AttrPtr = test::Ptr<ATTRIBUTE, ATTRIBUTE_free>;

// Makes PKCS#10 requests in memory with PKCS10_make and checks them through the returned record
// and, where the GOST engine is present, through the openssl command. Small helpers supply the
// key, the subject name and the extension list, and smart pointers keep ownership of them while
// the make gets raw pointers. One parameterised test runs the whole path for each key in its
// table; the tests after it cover a separate signer, the usage period, the digest hook, failures
// and the pair checks. Errors gather in a queue shared by all tests, so a test empties it with
// test::codes() before comparing its exact contents.
PKEY* read_key(const std::string& name) {
  if (name == "dsa") {
    const Bytes pem = test::view_file("req_dsa.key");
    return PKEY_read(pem.data(), static_cast<int>(pem.size()), nullptr, nullptr, 0);
  }
  return test::issuer_key(name);
}

X509_NAME* subject() {
  X509_NAME* n = X509_NAME_new();
  // The second add runs only if the first gave 1, and either failure frees the half-built name, so
  // a caller gets a complete name or null. On success the caller owns it.
  if (n != nullptr && (X509_NAME_add(n, NID_CN, "made request", -1, V_ASN1_UTF8STRING, 0) != 1 ||
                       X509_NAME_add(n, NID_O, "vorna", -1, V_ASN1_UTF8STRING, 0) != 1)) {
    X509_NAME_free(n);
    return nullptr;
  }
  return n;
}

// keyUsage digitalSignature, critical.
V3EXTS* key_usage() {
  V3EXTS* list = V3EXTS_new();
  ::ASN1_BIT_STRING* bits = ::ASN1_BIT_STRING_new();
  // Bit 0 is the top bit of the first byte, so the value encodes as 03 02 07 80: seven unused
  // bits, then 0x80.
  if (list == nullptr || bits == nullptr || ::ASN1_BIT_STRING_set_bit(bits, 0, 1) != 1 ||
      V3EXT_KEY_USAGE_push(list, 1, &bits) != 1) {
    ::ASN1_BIT_STRING_free(bits);
    V3EXTS_free(list);
    return nullptr;
  }
  return list;
}

// Owns a temporary directory for one test: made in the constructor, removed with its contents in
// the destructor, also when an ASSERT leaves the test early.
struct Dir {
  Dir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; t then holds
    // the real path.
    std::string t = ::testing::TempDir() + "vorna_req_make_XXXXXX";
    path = ::mkdtemp(t.data()) != nullptr ? t : "";
  }
  ~Dir() {
    // An empty path means that no directory was made, so there is nothing to remove. The quotes
    // keep a path with spaces as one shell argument.
    if (!path.empty()) test::view_run("rm -rf '" + path + "'");
  }
  std::string operator/(const std::string& f) const { return path + "/" + f; }
  std::string path;
};

struct Key {
  const char* name;
  // 0 leaves the choice of digest to PKCS10_make; only the RSA row names one.
  int md_nid;
  int key_algorithm;
};

class Pkcs10Make : public ::testing::TestWithParam<Key> {
  // As a member it lives from before the test body until after it; the unparameterised tests hold
  // the same scope as a local.
  test::RandScope rand_;
};

TEST_P(Pkcs10Make, OpensslVerifiesTheRequest) {
  PkeyPtr key(read_key(GetParam().name));
  ASSERT_TRUE(key) << ::testing::PrintToString(test::codes());
  NamePtr name(subject());
  ListPtr exts(key_usage());
  ATTRIBUTE* attrs = nullptr;
  ASSERT_NE(ATTRIBUTE_add(&attrs, NID_challengePassword, "made-secret", V_ASN1_PRINTABLESTRING), nullptr);
  // Taken over only once the add has set attrs. The list is still freed here after the make, so
  // PKCS10_make must not take ownership of it.
  AttrPtr hold(attrs);
  // Empties the queue so that the check after the make sees only what the make itself left.
  test::codes();
  // With a null signer the request is signed by its own key, which is why signature_valid and the
  // check by key both give 1 below.
  test::Pkcs10Ptr p(PKCS10_make(name.get(), key.get(), nullptr, GetParam().md_nid, attrs, exts.get(), 0, 0));
  ASSERT_TRUE(p) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  EXPECT_EQ(p->kind, PKCS10_KIND_PKCS10);
  EXPECT_EQ(p->signature_valid, 1);
  EXPECT_EQ(p->key_algorithm, GetParam().key_algorithm);
  EXPECT_EQ(PKCS10_verify_by_PKEY(p.get(), key.get()), 1);
  EXPECT_EQ(PKEY_PKCS10_is_pair(key.get(), p.get()), 1);
  // The caller's attribute, then exactly one extensionRequest.
  const Stack<X509_ATTRIBUTE>* attributes = p->req->req_info->attributes;
  // An ASSERT, because the next two lines index the stack and would read past a shorter one.
  ASSERT_EQ(stack_num(attributes), 2);
  EXPECT_EQ(OBJ_obj2nid(stack_value(attributes, 0)->object), NID_challengePassword);
  EXPECT_EQ(OBJ_obj2nid(stack_value(attributes, 1)->object), NID_extensionRequest);
  if (GetParam().key_algorithm == NID_DSA) {
    // Parameters written although save_params was 0.
    EXPECT_NE(p->req->req_info->pubkey->algor->parameter, nullptr);
  }

  // The record checks above need no outside program, so they come first and count even where the
  // engine is absent.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  Dir dir;
  test::BufPtr der(PKCS10_get(p.get(), CADB_FORMAT_DER));
  ASSERT_TRUE(der);
  test::write_all(dir / "req.der", Bytes(der->data, der->data + der->length));
  std::string out;
  EXPECT_EQ(test::view_run("openssl req -engine gost -inform DER -in " + (dir / "req.der") + " -verify -noout -text",
                           &out),
            0)
      << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("made-secret"), std::string::npos) << out;
  EXPECT_NE(out.find("Requested Extensions:"), std::string::npos) << out;
  EXPECT_NE(out.find("Digital Signature"), std::string::npos) << out;
  // The spaces round the equals sign are part of openssl's text layout; a release that prints
  // names without them would fail here, not the request.
  EXPECT_NE(out.find("CN = made request"), std::string::npos) << out;
  // A flipped signature byte no longer verifies.
  Bytes bad(der->data, der->data + der->length);
  // The signature is the last field of the encoding, so the fourth byte from the end lies inside
  // its value. Tags and lengths stay as they were, so the file still parses and only the signature
  // check can fail.
  bad[bad.size() - 4] ^= 0x10;
  test::write_all(dir / "bad.der", bad);
  test::view_run("openssl req -engine gost -inform DER -in " + (dir / "bad.der") + " -verify -noout", &out);
  EXPECT_EQ(out.find("verify OK"), std::string::npos) << out;
}

// The last argument turns the key name into the test's suffix, such as gost256, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, Pkcs10Make,
                         ::testing::Values(Key{"gost256", 0, NID_id_tc26_gost3410_12_256},
                                           Key{"gost512", 0, NID_id_tc26_gost3410_12_512},
                                           Key{"rsa", NID_SHA256, NID_RSAEncryption}, Key{"dsa", 0, NID_DSA}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without extensions and attributes: no attribute at all; another key signs.
TEST(Pkcs10MakeRules, NoAttributesAndAnotherSigner) {
  test::RandScope rand;
  PkeyPtr key(read_key("gost256"));
  PkeyPtr signer(read_key("gost512"));
  ASSERT_TRUE(key && signer);
  // A null name is allowed and leaves the subject null. The gost256 key goes into the request
  // while the gost512 key signs it.
  test::Pkcs10Ptr p(PKCS10_make(nullptr, key.get(), signer.get(), 0, nullptr, nullptr, 0, 0));
  ASSERT_TRUE(p) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(stack_num(p->req->req_info->attributes), 0);
  EXPECT_EQ(p->subject, nullptr);
  // The algorithm follows the signer, not the key in the request: a 512-bit signature over a
  // request that carries a 256-bit key.
  EXPECT_EQ(p->signature_algorithm, NID_id_tc26_signwithdigest_gost3410_12_512);
  EXPECT_NE(p->signature_valid, 1);  // signed by another key
  EXPECT_EQ(PKCS10_verify_by_PKEY(p.get(), signer.get()), 1);
  EXPECT_NE(PKCS10_verify_by_PKEY(p.get(), key.get()), 1);
  // The pair check looks at the public key inside the request, so its answers are the reverse of
  // the signature checks above.
  EXPECT_EQ(PKEY_PKCS10_is_pair(key.get(), p.get()), 1);
  EXPECT_EQ(PKEY_PKCS10_is_pair(signer.get(), p.get()), 0);
  // Drops whatever the refused checks queued, so that it cannot reach a later test.
  test::codes();
}

// A requested privateKeyUsagePeriod is found again in the view.
TEST(Pkcs10MakeRules, UsagePeriodView) {
  test::RandScope rand;
  PkeyPtr key(read_key("gost256"));
  ASSERT_TRUE(key);
  ListPtr exts(V3EXTS_new());
  PKEY_USAGE_PERIOD* period = PKEY_USAGE_PERIOD_new();
  struct tm from {};
  // tm_year counts from 1900, so 126 means 2026 and 128 means 2028. The zeroed month is January,
  // but a zeroed day would fall before the first, so tm_mday is set.
  from.tm_year = 126;
  from.tm_mday = 1;
  struct tm to = from;
  to.tm_year = 128;
  ASSERT_EQ(PKEY_USAGE_PERIOD_set(period, &from, &to), 1);
  ASSERT_EQ(V3EXT_PKEY_USAGE_PERIOD_push(exts.get(), 0, &period), 1);
  test::Pkcs10Ptr p(PKCS10_make(nullptr, key.get(), nullptr, 0, nullptr, exts.get(), 0, 0));
  ASSERT_TRUE(p) << ::testing::PrintToString(test::codes());
  // The extensionRequest alone, as the caller passed no attributes.
  EXPECT_EQ(stack_num(p->req->req_info->attributes), 1);
  ASSERT_NE(p->pkey_usage_period, nullptr);
  ASSERT_NE(p->pkey_usage_period->notAfter, nullptr);
  EXPECT_EQ(p->pkey_usage_period->notAfter->tm_year, 128);
}

// The signing key's token digest operation sees the request body when option
// bit 0 asks for it; its failure fails the make.
struct Recorder {
  // Static, because the method table holds a plain function pointer with no room for an object.
  // The values outlast a test, so the test sets and restores them itself.
  static inline Bytes seen;
  static inline int calls = 0;
  static inline int result = 1;
  static int digest(EVP_PKEY*, const unsigned char* data, int len, unsigned char* out, unsigned int* outlen) {
    ++calls;
    // Copies the bytes, since the pointer belongs to the caller and need not outlive the call.
    seen.assign(data, data + len);
    // Gives result only when no output buffer is passed; a call that asked for a digest value
    // would get 0 and so fail the make.
    return out == nullptr && outlen == nullptr ? result : 0;
  }
};

TEST(Pkcs10MakeRules, TokenDigestHook) {
  test::RandScope rand;
  PkeyPtr key(read_key("gost256"));
  ASSERT_TRUE(key);
  EVP_PKEY_METHOD meth{};
  meth.name = "recorder";
  meth.digest = Recorder::digest;
  key->key->token_method = &meth;
  Recorder::calls = 0;
  // The hook is installed but the option is 0, so it must stay uncalled.
  test::Pkcs10Ptr plain(PKCS10_make(nullptr, key.get(), nullptr, 0, nullptr, nullptr, 0, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Recorder::calls, 0);
  test::Pkcs10Ptr p(PKCS10_make(nullptr, key.get(), nullptr, 0, nullptr, nullptr, 0, PKCS10_MAKE_TOKEN_DIGEST));
  ASSERT_TRUE(p);
  EXPECT_EQ(Recorder::calls, 1);
  unsigned char* body = nullptr;
  // With a null output the encoder only returns the length, which sizes the buffer for the second
  // call.
  const int n = i2d_X509_REQ_INFO(p->req->req_info, nullptr);
  ASSERT_GT(n, 0);
  Bytes want(static_cast<size_t>(n));
  body = want.data();
  // The encoder moves body past the bytes it writes, so a separate pointer is passed and want
  // keeps its start.
  i2d_X509_REQ_INFO(p->req->req_info, &body);
  EXPECT_EQ(Recorder::seen, want);
  Recorder::result = 0;
  EXPECT_EQ(PKCS10_make(nullptr, key.get(), nullptr, 0, nullptr, nullptr, 0, PKCS10_MAKE_TOKEN_DIGEST), nullptr);
  // Compares only the newest code, the one the make itself adds on failure.
  EXPECT_EQ(test::codes().back(), Code(66, CADB_F_PKCS10_MAKE, 66));
  Recorder::result = 1;
  // meth is declared after key and so is destroyed before it; clearing the pointer keeps the key
  // from being freed with a dangling one.
  key->key->token_method = nullptr;
}

TEST(Pkcs10MakeRules, Failures) {
  test::RandScope rand;
  PkeyPtr key(read_key("rsa"));
  ASSERT_TRUE(key);
  EXPECT_EQ(PKCS10_make(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0), nullptr);
  // The null key leaves two codes, oldest first: the specific reason, then the general one that
  // also ends the other failures.
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(66, CADB_F_PKCS10_MAKE, 12), Code(66, CADB_F_PKCS10_MAKE, 66)}));
  // A value that its string type refuses (strict): a letter in a NumericString.
  ATTRIBUTE* attrs = nullptr;
  // The add accepts the value as it is; the refusal comes only when the make encodes it.
  ASSERT_NE(ATTRIBUTE_add(&attrs, NID_challengePassword, "12a", V_ASN1_NUMERICSTRING), nullptr);
  AttrPtr hold(attrs);
  EXPECT_EQ(PKCS10_make(nullptr, key.get(), nullptr, 0, attrs, nullptr, 0, 0), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), Code(66, CADB_F_PKCS10_MAKE, 66));
}

// The record checks: equal keys, a certificate and its key, an SPKAC and its
// key; missing arguments give 0.
TEST(PkeyPairs, RecordsCertificatesAndSpkacs) {
  PkeyPtr a(read_key("gost256"));
  // Read a second time so that a match must come from the key's contents and not from comparing
  // pointers.
  PkeyPtr a2(read_key("gost256"));
  PkeyPtr b(read_key("rsa"));
  ASSERT_TRUE(a && a2 && b);
  EXPECT_EQ(PKEY_cmp(a.get(), a2.get()), 1);
  EXPECT_EQ(PKEY_cmp(a.get(), b.get()), 0);
  EXPECT_EQ(PKEY_cmp(a.get(), nullptr), 0);
  test::CertPtr ca(test::cert_from_pem(test::data_bytes("crl_gost256_ca.der")));
  ASSERT_TRUE(ca);
  EXPECT_EQ(CERT_PKEY_is_pair(ca.get(), a.get()), 1);
  EXPECT_EQ(CERT_PKEY_is_pair(ca.get(), b.get()), 0);
  EXPECT_EQ(CERT_PKEY_is_pair(nullptr, a.get()), 0);
  const Bytes pem = test::view_file("req_rsa.key");
  PkeyPtr spkac_key(PKEY_read(pem.data(), static_cast<int>(pem.size()), nullptr, nullptr, 0));
  ASSERT_TRUE(spkac_key) << ::testing::PrintToString(test::codes());
  const Bytes b64 = test::view_file("spkac_rsa.b64");
  test::SpkacPtr s(SPKAC_read(b64.data(), static_cast<int>(b64.size())));
  ASSERT_TRUE(s);
  EXPECT_EQ(SPKAC_verify_by_PKEY(s.get(), spkac_key.get()), 1);
  // b is an RSA key too, so the refusal comes from the key itself and not from a different
  // algorithm. A failed check may give a value other than 0, hence NE 1.
  EXPECT_NE(SPKAC_verify_by_PKEY(s.get(), b.get()), 1);
  EXPECT_EQ(SPKAC_verify_by_PKEY(nullptr, b.get()), 0);
  EXPECT_EQ(PKCS10_verify_by_PKEY(nullptr, b.get()), 0);
  // A request read from a file, so the checks also run on a parsed record and not just on a
  // freshly made one.
  const Bytes req = test::view_file("req_rsa.der");
  test::Pkcs10Ptr p(PKCS10_read(req.data(), static_cast<int>(req.size())));
  ASSERT_TRUE(p);
  EXPECT_EQ(PKEY_PKCS10_is_pair(spkac_key.get(), p.get()), 1);
  EXPECT_EQ(PKCS10_verify_by_PKEY(p.get(), spkac_key.get()), 1);
  test::codes();
}

}  // namespace
}  // namespace vorna

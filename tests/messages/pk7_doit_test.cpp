// Making messages through the filter chain: signed messages verified by
// openssl cms with the GOST engine, the messageDigest byte order of the
// engine, digested and encrypted messages opened by openssl, the token digest
// hook, the failures, and the content key's wiping.
#include "messages/pk7_doit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/asn1_set_sorted.hpp"
#include "core/bio.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "certmodel/x509_cmp.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna::test {
// The tests put a message tree together and let make() send content through PKCS7_dataInit, a
// write, a flush and PKCS7_dataFinal, which leave digests, signatures or ciphertext in the tree.
// The results are compared with fixed values first and then, where the openssl program is
// available, handed to it through temporary files. Signing and encrypting draw random bytes, so a
// RandScope has to be alive around them. Expected errors are written as bare triples of library,
// function and reason, and codes() empties the queue as it returns it.
inline namespace pk7_doit {
namespace {

// The whole chain goes with its head, filters and sink alike, so anything still needed from it
// must be taken before the holder ends.
struct BioFree {
  void operator()(::BIO* b) const { ::BIO_free_all(b); }
};
using Chain = std::unique_ptr<::BIO, BioFree>;

// Writes the content through a new chain and finishes the message; 1 or 0.
int make(PKCS7* p7, const std::string& content) {
  // A result of 0 may mean no chain, a short write or a failed finish; the tests tell these apart
  // by the error queue.
  Chain chain(PKCS7_dataInit(p7, nullptr));
  if (chain == nullptr) return 0;
  if (!content.empty() && ::BIO_write(chain.get(), content.data(), static_cast<int>(content.size())) !=
                              static_cast<int>(content.size()))
    return 0;
  ::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr);
  // Runs while the chain is still alive, because the running digests and the collected output are
  // held in its BIOs.
  return PKCS7_dataFinal(p7, chain.get());
}

// A signed message of data content with one signer of the fixture `name`;
// signingTime is set unless bare.
P7Ptr signed_message(const std::string& name, bool bare = false) {
  P7Ptr p7(PKCS7_new());
  // Both holders release their object on return while the signer's key is still used later, so the
  // message must keep references of its own.
  CertPtr cert = p7_cert(name);
  KeyPtr key = p7_key(name);
  if (!cert || !key || PKCS7_set_type(p7.get(), NID_signedData) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1 || PKCS7_add_certificate(p7.get(), cert.get()) != 1)
    return nullptr;
  // SHA-256 is passed for every fixture, yet only the rsa row below expects the SHA-256 value of
  // "hello". The GOST rows expect other digests, so for those keys the argument does not decide
  // the digest.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), cert.get(), key.get(), EVP_sha256());
  if (si == nullptr) return nullptr;
  if (!bare) {
    ::ASN1_UTCTIME* t = ::ASN1_UTCTIME_set(nullptr, 1798761600);  // 2027-01-01
    // The attribute takes over t when it is added, which is why t is not freed here. The fixed
    // time keeps the message independent of the clock.
    if (PKCS7_add_signed_attribute(si, NID_signingTime, V_ASN1_UTCTIME, t) != 1) return nullptr;
  }
  return p7;
}

PKCS7_SIGNER_INFO* signer(PKCS7* p7) { return stack_value(p7->d.sign->signer_info, 0); }

// Gives the octets in stored order, which matters below where the byte order of a digest is the
// thing tested. The string must not be null.
std::string octets_hex(const ::ASN1_STRING* s) { return hex(s->data, static_cast<size_t>(s->length)); }

class TempFile {
 public:
  TempFile() {
    // mkstemp replaces the six X characters in place, so the name has to be a writable array. The
    // file stays behind after the descriptor is closed, and the other code opens it by path.
    char name[] = "/tmp/vorna_pk7_doitXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  // Also removes the file when a failed ASSERT leaves the test early.
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// openssl cms -verify on the message (with the content file when detached).
bool openssl_verifies(PKCS7* p7, const std::string& name, const std::string& content, bool detached,
                      std::string* out) {
  TempFile msg, ca, data;
  write_file(msg.path(), der_bytes(&i2d_PKCS7, p7));
  // The signer's own certificate is the only trust anchor given. It is rewritten first because
  // openssl reads a CA file as PEM, while the fixture is DER.
  shell("openssl x509 -inform DER -in " + p7_path(name + ".der") + " -out " + ca.path());
  write_file(data.path(), Bytes(content.begin(), content.end()));
  // Starting at -1 means that a run which sets no status counts as a failed verification.
  int rc = -1;
  *out = shell("openssl cms -verify -engine gost -binary -inform DER -in " + msg.path() + " -CAfile " + ca.path() +
                   (detached ? " -content " + data.path() : std::string()) + " 2>&1",
               &rc);
  return rc == 0;
}

struct DigestRow {
  const char* name;
  const char* hello;  // the engine's messageDigest of "hello", or empty
};

class Pk7Signed : public ::testing::TestWithParam<DigestRow> {};

TEST_P(Pk7Signed, AttachedAndDetachedVerifiedByOpenssl) {
  RandScope rand;
  const DigestRow& r = GetParam();
  P7Ptr p7 = signed_message(r.name);
  ASSERT_NE(p7, nullptr);
  ASSERT_EQ(make(p7.get(), "hello"), 1) << ::testing::PrintToString(codes());
  PKCS7_SIGNER_INFO* si = signer(p7.get());
  if (*r.hello != '\0') {
    EXPECT_EQ(octets_hex(PKCS7_digest_from_attributes(si->auth_attr)), r.hello);
  }
  // signed_message adds only signingTime, so both this attribute and messageDigest come from the
  // library while it makes the message.
  EXPECT_EQ(OBJ_obj2nid(PKCS7_content_type_from_attributes(si->auth_attr)), NID_pkcs7_data);
  EXPECT_GT(si->enc_digest->length, 0);
  // The length is given because an octet string need not end in a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p7->d.sign->contents->d.data->data), 5), "hello");

  P7Ptr det = signed_message(r.name);
  ASSERT_NE(det, nullptr);
  // Has to be set before make(): PKCS7_dataFinal is where the content is left out, as the null
  // pointer below shows.
  ASSERT_EQ(PKCS7_ctrl(det.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1), 1);
  ASSERT_EQ(make(det.get(), "hello"), 1);
  EXPECT_EQ(det->d.sign->contents->d.data, nullptr);
  // Leaving the content out must not change what was digested.
  EXPECT_EQ(octets_hex(PKCS7_digest_from_attributes(signer(det.get())->auth_attr)),
            octets_hex(PKCS7_digest_from_attributes(si->auth_attr)));

  // Everything above runs without openssl, so a missing peer costs only the checks that follow.
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  std::string out;
  EXPECT_TRUE(openssl_verifies(p7.get(), r.name, "hello", false, &out)) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_TRUE(openssl_verifies(det.get(), r.name, "hello", true, &out)) << out;
  // One changed letter must be enough to fail. This shows that openssl really reads the content
  // file and does not accept whatever it is given.
  EXPECT_FALSE(openssl_verifies(det.get(), r.name, "hellO", true, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Keys, Pk7Signed,
                         ::testing::Values(
                             DigestRow{"g01a", "92ea6ddbaf40020df3651f278fd7151217a24aa8d22ebd2519cfd4d89e6450ea"},
                             DigestRow{"g256a", "3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d"},
                             DigestRow{"g256tca", "3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d"},
                             DigestRow{"g512a", ""},
                             DigestRow{"rsa", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}),
                         [](const ::testing::TestParamInfo<DigestRow>& i) { return std::string(i.param.name); });

TEST(Pk7Doit, WithoutSignedAttributesTheContentDigestIsSigned) {
  RandScope rand;
  P7Ptr p7 = signed_message("g256a", true);
  ASSERT_NE(p7, nullptr);
  ASSERT_EQ(make(p7.get(), "hello"), 1);
  // The library adds messageDigest and contentType only beside attributes that are already there:
  // the message with signingTime gains both, this one stays empty.
  EXPECT_EQ(stack_num(signer(p7.get())->auth_attr), 0);
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  std::string out;
  EXPECT_TRUE(openssl_verifies(p7.get(), "g256a", "hello", false, &out)) << out;
}

TEST(Pk7Doit, FlagWithoutContentTypeAndSortedAttributes) {
  RandScope rand;
  P7Ptr p7 = signed_message("g256a");
  ASSERT_NE(p7, nullptr);
  // The flag is read when the message is made, so it may still be set after the signer has been
  // added.
  p7->flags |= PKCS7_FLAG_NO_CONTENT_TYPE;
  PKCS7_SIGNER_INFO* si = signer(p7.get());
  // Attributes whose list order is not their DER order.
  ASSERT_EQ(PKCS7_add_signature_comment(si, "zzz", 0, V_ASN1_UTF8STRING), 1);
  ASSERT_EQ(PKCS7_add_signing_cert(si, p7_cert("g256a").get()), 1);
  ASSERT_EQ(make(p7.get(), "hello"), 1);
  EXPECT_EQ(PKCS7_content_type_from_attributes(si->auth_attr), nullptr);
  EXPECT_NE(PKCS7_digest_from_attributes(si->auth_attr), nullptr);
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  // openssl hashes the attributes in DER (sorted) order; it wants a contentType.
  P7Ptr typed = signed_message("g256a");
  ASSERT_NE(typed, nullptr);
  PKCS7_SIGNER_INFO* ts = signer(typed.get());
  // The same two attributes go into a message that keeps its contentType. A signature made over
  // the list order instead of the sorted order would fail here.
  ASSERT_EQ(PKCS7_add_signature_comment(ts, "zzz", 0, V_ASN1_UTF8STRING), 1);
  ASSERT_EQ(PKCS7_add_signing_cert(ts, p7_cert("g256a").get()), 1);
  ASSERT_EQ(make(typed.get(), "hello"), 1);
  std::string out;
  EXPECT_TRUE(openssl_verifies(typed.get(), "g256a", "hello", false, &out)) << out;
}

// A token method whose digest operation records what it is given.
Bytes g_recorded;
// The value record_digest returns, so that a test can play a token that fails.
int g_record_result = 1;
// Accepts only a call that hands over data and asks for no result. With an output pointer it
// returns 0 and leaves the record untouched, so a call of the other form shows up as a failure.
int record_digest(EVP_PKEY*, const unsigned char* data, int len, unsigned char* out, unsigned int* outlen) {
  if (out != nullptr || outlen != nullptr) return 0;
  g_recorded.assign(data, data + len);
  return g_record_result;
}
// Only the digest slot is filled. The message is still signed with the other slots null, so the
// hook adds a step and does not replace the signing.
const EVP_PKEY_METHOD kRecording = {"recording", nullptr, nullptr, nullptr, nullptr, nullptr, record_digest, nullptr};

TEST(Pk7Doit, TokenDigestGetsTheSignedAttributesUnderTheFlag) {
  RandScope rand;
  for (const bool flag : {false, true}) {
    P7Ptr p7 = signed_message("g256a");
    ASSERT_NE(p7, nullptr);
    PKCS7_SIGNER_INFO* si = signer(p7.get());
    si->pkey->token_method = &kRecording;
    if (flag) p7->flags |= PKCS7_FLAG_TOKEN_DIGEST;
    // The record is global and survives from one pass to the next, so it is cleared to keep old
    // data from passing for a new call.
    g_recorded.clear();
    g_record_result = 1;
    ASSERT_EQ(make(p7.get(), "hello"), 1);
    si->pkey->token_method = nullptr;
    if (!flag) {
      EXPECT_TRUE(g_recorded.empty());
      continue;
    }
    // The expected bytes are encoded after make(), so they include the attributes the library
    // added on the way. The token is thus shown to get the complete sorted set and not the
    // content.
    const int n = i2d_ASN1_SET_sorted(si->auth_attr, nullptr, &vorna::i2d_X509_ATTRIBUTE);
    Bytes want(static_cast<size_t>(n));
    unsigned char* w = want.data();
    i2d_ASN1_SET_sorted(si->auth_attr, &w, &vorna::i2d_X509_ATTRIBUTE);
    EXPECT_EQ(hex(g_recorded), hex(want));
  }
  P7Ptr p7 = signed_message("g256a");
  ASSERT_NE(p7, nullptr);
  signer(p7.get())->pkey->token_method = &kRecording;
  p7->flags |= PKCS7_FLAG_TOKEN_DIGEST;
  // With the hook failing, the whole message must fail, and the error must be the only one on the
  // queue.
  g_record_result = 0;
  codes();
  EXPECT_EQ(make(p7.get(), "hello"), 0);
  signer(p7.get())->pkey->token_method = nullptr;
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 106, 12}}));
}

TEST(Pk7Doit, DigestedDataUnderSha256AndTheRegisteredStreebogTable) {
  for (const int md_nid : {NID_SHA256, NID_GOST3411_12_256}) {
    P7Ptr p7(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(p7.get(), NID_digestedData), 1);
    // PKCS7_set_type has already put an algorithm here; it is released before the one under test
    // takes its place.
    ASN1_OBJECT_free(p7->d.digest->md->algorithm);
    p7->d.digest->md->algorithm = OBJ_nid2obj(md_nid);
    ASSERT_EQ(make(p7.get(), "hello"), 1) << ::testing::PrintToString(codes());
    const std::string value = octets_hex(p7->d.digest->digest);
    if (md_nid == NID_SHA256) {
      EXPECT_EQ(value, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
      // SHA-256 needs no GOST engine, so plain openssl is enough for this branch.
      if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
      TempFile msg;
      write_file(msg.path(), der_bytes(&i2d_PKCS7, p7.get()));
      int rc = -1;
      const std::string out = shell("openssl cms -digest_verify -inform DER -in " + msg.path() + " 2>&1", &rc);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find("hello"), std::string::npos) << out;
    } else {
      // The byte reverse of the engine's md_gost12_256 of "hello".
      Bytes r = unhex("3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d");
      // The signed g256a message holds the same 32 bytes the other way round: its messageDigest
      // starts 3f b0 70, while this value starts 6d 6d d4. Code that compares the two kinds of
      // message has to allow for that.
      std::reverse(r.begin(), r.end());
      EXPECT_EQ(value, hex(r));
    }
  }
}

struct CipherRow {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  const char* openssl;
  int key_given;  // bytes of content key set
};

class Pk7Encrypted : public ::testing::TestWithParam<CipherRow> {};

TEST_P(Pk7Encrypted, OpenedByOpensslWithTheKeyCutOrZeroFilled) {
  const CipherRow& r = GetParam();
  const EVP_CIPHER* cipher = r.cipher();
  Bytes key(static_cast<size_t>(r.key_given));
  // The bytes run from A0 to at most C7, so none is zero and a filled-up part of the key cannot be
  // mistaken for a given one.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  RandScope rand;
  P7Ptr p7(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_encryptedData), 1);
  ASSERT_EQ(PKCS7_set_cipher(p7.get(), cipher), 1);
  p7->d.encrypted->key = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(p7->d.encrypted->key, key.data(), static_cast<int>(key.size()));
  const std::string content = "The content of an encrypted message, longer than one block.";
  ASSERT_EQ(make(p7.get(), content), 1) << ::testing::PrintToString(codes());
  EXPECT_EQ(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm), EVP_CIPHER_type(cipher));
  EXPECT_EQ(::ASN1_INTEGER_get(p7->d.encrypted->version), 1);
  ASSERT_NE(p7->d.encrypted->enc_data->enc_data, nullptr);
  // The content is 59 bytes. The CBC ciphers pad it to 64 and CFB keeps the length, so only a
  // lower bound suits all rows.
  EXPECT_GE(p7->d.encrypted->enc_data->enc_data->length, static_cast<int>(content.size()));

  // A fresh IV each time: the same key and content encrypt differently.
  P7Ptr again(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(again.get(), NID_encryptedData), 1);
  ASSERT_EQ(PKCS7_set_cipher(again.get(), cipher), 1);
  // Duplicated because each message frees its own key.
  again->d.encrypted->key = ::ASN1_STRING_dup(p7->d.encrypted->key);
  ASSERT_EQ(make(again.get(), content), 1);
  EXPECT_NE(octets_hex(again->d.encrypted->enc_data->enc_data), octets_hex(p7->d.encrypted->enc_data->enc_data));

  // Works out the key the library should have used: 16 given bytes become 24 with eight zeros for
  // triple DES, and 40 are cut to 32 for AES. openssl gets this key, so it can read the message
  // only if the library did the same.
  Bytes used(static_cast<size_t>(cipher->key_len), 0);
  std::copy_n(key.begin(), std::min(key.size(), used.size()), used.begin());
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  TempFile msg;
  write_file(msg.path(), der_bytes(&i2d_PKCS7, p7.get()));
  int rc = -1;
  // Error output is dropped here, not merged as elsewhere, because the output has to equal the
  // content exactly.
  const std::string out = shell("openssl cms -EncryptedData_decrypt -engine gost -inform DER -in " + msg.path() +
                                    " -secretkey " + hex(used) + " 2>/dev/null",
                                &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, content);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Pk7Encrypted,
                         ::testing::Values(CipherRow{"des_ede3_cbc_short_key", EVP_des_ede3_cbc, "des3", 16},
                                           CipherRow{"aes_256_cbc_long_key", EVP_aes_256_cbc, "aes256", 40},
                                           CipherRow{"gost89_cfb", EVP_cp_gost28147_89_cfb, "gost89", 32}),
                         [](const ::testing::TestParamInfo<CipherRow>& i) { return std::string(i.param.name); });

// Writes nothing and reports failure, so encryption stops when it asks for an IV.
int short_rand(unsigned char*, int) { return 0; }
const RAND_METHOD kShortRand = {nullptr, short_rand, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

TEST(Pk7Doit, ContentKeyWipedOnSuccessAndFailure) {
  Bytes key(32);
  // Gives 32 different bytes, starting 5A, 5D, so that a match in released memory cannot be
  // chance.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x5A ^ (i * 7));
  for (const bool fail : {false, true}) {
    P7Ptr p7(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(p7.get(), NID_encryptedData), 1);
    ASSERT_EQ(PKCS7_set_cipher(p7.get(), EVP_aes_256_cbc()), 1);
    p7->d.encrypted->key = ::ASN1_OCTET_STRING_new();
    ::ASN1_OCTET_STRING_set(p7->d.encrypted->key, key.data(), 32);
    // Created after the message has its key, and checked while p7 still holds that key. The search
    // therefore concerns the working copies released on the way, not the message's own.
    WipeAllocator wa;
    {
      RandScope rand(fail ? &kShortRand : &kOsRand);
      codes();
      EXPECT_EQ(make(p7.get(), "secret content"), fail ? 0 : 1);
      if (fail) {
        const auto c = codes();
        ASSERT_FALSE(c.empty());
        // Only the last entry is compared, as others may stand before it.
        EXPECT_EQ(c.back(), Code(33, 105, 69));
      }
    }
    // Without this the next check could pass simply because no released block was recorded.
    EXPECT_FALSE(wa.released().empty());
    EXPECT_EQ(wa.released_containing(key.data(), key.size()), 0u);
  }
}

// In the expected triples the middle number is 105 where PKCS7_dataInit refuses and 106 where
// PKCS7_dataFinal does.
TEST(Pk7Doit, Failures) {
  RandScope rand;
  codes();
  // No digest algorithms: no chain, no error.
  P7Ptr empty(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(empty.get(), NID_signedData), 1);
  EXPECT_EQ(PKCS7_dataInit(empty.get(), nullptr), nullptr);
  EXPECT_TRUE(codes().empty());
  P7Ptr data(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(data.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(PKCS7_dataInit(data.get(), nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 105, 112}}));

  P7Ptr enc(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(enc.get(), NID_encryptedData), 1);
  EXPECT_EQ(PKCS7_dataInit(enc.get(), nullptr), nullptr);
  ASSERT_EQ(PKCS7_set_cipher(enc.get(), EVP_des_ede3_cbc()), 1);
  // The first call fails for want of a cipher, this one for want of a key; the queue is read once
  // for both, in that order.
  EXPECT_EQ(PKCS7_dataInit(enc.get(), nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 105, 124}, {33, 105, 12}}));

  P7Ptr dig(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(dig.get(), NID_digestedData), 1);
  ASN1_OBJECT_free(dig->d.digest->md->algorithm);
  // An object that names no digest, so none can be looked up for it.
  dig->d.digest->md->algorithm = OBJ_nid2obj(NID_RSAEncryption);
  EXPECT_EQ(PKCS7_dataInit(dig.get(), nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 105, 109}}));

  // A signer whose digest has no filter; a chain without a memory sink.
  P7Ptr p7 = signed_message("g256a");
  ASSERT_NE(p7, nullptr);
  {
    Chain chain(PKCS7_dataInit(p7.get(), nullptr));
    ASSERT_NE(chain, nullptr);
    // The chain already exists with a filter for the original digest, so changing the signer now
    // leaves PKCS7_dataFinal nothing that matches.
    ASN1_OBJECT_free(signer(p7.get())->digest_alg->algorithm);
    signer(p7.get())->digest_alg->algorithm = OBJ_nid2obj(NID_SHA1);
    EXPECT_EQ(PKCS7_dataFinal(p7.get(), chain.get()), 0);
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 106, 108}}));
  }
  // A signer key without its private part.
  P7Ptr pub = signed_message("g256a");
  ASSERT_NE(pub, nullptr);
  EVP_PKEY_free(signer(pub.get())->pkey);
  // The certificate yields a key with only the public half. The signer owns its key, so the
  // private one is freed before it is replaced.
  signer(pub.get())->pkey = X509_get_pubkey(p7_cert("g256a").get());
  ASSERT_NE(signer(pub.get())->pkey, nullptr);
  EXPECT_EQ(make(pub.get(), "hello"), 0);
  const auto c = codes();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), Code(33, 106, 6));

  P7Ptr p7b = signed_message("g256a");
  ASSERT_NE(p7b, nullptr);
  // The sink given here takes the place of the memory BIO that PKCS7_dataInit would otherwise add,
  // and PKCS7_dataFinal cannot get the content back out of a null BIO.
  Chain sink_null(PKCS7_dataInit(p7b.get(), ::BIO_new(::BIO_s_null())));
  ASSERT_NE(sink_null, nullptr);
  EXPECT_EQ(PKCS7_dataFinal(p7b.get(), sink_null.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 106, 107}}));
  EXPECT_EQ(PKCS7_dataFinal(p7b.get(), nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 106, 12}}));
}

}  // namespace
}  // namespace pk7_doit
}  // namespace vorna::test

// Reading messages through the filter chain: openssl's signed, digested and
// encrypted messages opened and verified signer by signer, verification
// through PKCS7_dataInit over the parsed tree, the certificate chain check,
// and the refusals with their reasons.
#include "messages/pk7_dec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "certmodel/x509_cmp.hpp"
#include "core/bio.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/bio_filters.hpp"
#include "messages/pk7_doit.hpp"
#include "publickey/names.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {
// Stored DER messages, or ones built on the spot, go through PKCS7_dataDecode or PKCS7_dataInit,
// and the BIO chain that comes back is read to its end. PKCS7_signatureVerify and PKCS7_dataVerify
// then take that same chain with the parsed tree, because the digests they compare build up only
// while the content passes through it. Refusals are judged by the error queue, which codes()
// returns and empties, so a bare codes() call before a step discards what earlier steps left
// there. Several tests alter the parsed tree in place, which has to be done before the decode that
// should notice it.
inline namespace pk7_dec {
namespace {

// BIO_free_all releases every BIO linked behind the head, where BIO_free would release one.
// unique_ptr skips the deleter for null, so a refused decode needs no special handling.
struct BioFree {
  void operator()(::BIO* b) const { ::BIO_free_all(b); }
};
using Chain = std::unique_ptr<::BIO, BioFree>;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;

// The closing newline counts in the comparisons: the text is 41 bytes long.
const std::string kContent = "The content of the PKCS#7 test messages.\n";

// Everything the chain gives.
std::string drain(::BIO* chain) {
  // A read error ends the loop just as the end of content does, so a caller learns of it only from
  // a short result or from the cipher status. Appending by length keeps zero bytes in the content.
  std::string out;
  char buf[512];
  int n;
  while ((n = ::BIO_read(chain, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The pointer is borrowed from the message and must not outlive it.
PKCS7_SIGNER_INFO* first_signer(PKCS7* p7) { return stack_value(PKCS7_get_signer_infos(p7), 0); }

// Looks for the entry anywhere in the queue, so entries from other layers around it do not matter.
// Tests that need the exact queue compare the whole vector instead.
bool has(const std::vector<Code>& q, int func, int reason) {
  return std::find(q.begin(), q.end(), Code{ERR_LIB_PKCS7, func, reason}) != q.end();
}

// Decodes, reads and verifies the first signer against its message
// certificate; the content read goes to *content.
int decode_and_verify(PKCS7* p7, ::BIO* in = nullptr, std::string* content = nullptr) {
  Chain chain(PKCS7_dataDecode(p7, nullptr, nullptr, nullptr, nullptr, in));
  // -1 keeps a missing chain apart from a failed verification, so a test that expects 0 also shows
  // that decoding went through.
  if (!chain) return -1;
  // This read must come before the verification, even when the caller does not want the content:
  // an unread chain has not digested anything.
  const std::string got = drain(chain.get());
  if (content != nullptr) *content = got;
  PKCS7_SIGNER_INFO* si = first_signer(p7);
  return PKCS7_signatureVerify(chain.get(), p7, si, PKCS7_cert_from_signer_info(p7, si));
}

// A detached row has no content inside the file, so the test must supply it through a BIO.
struct Signed {
  const char* file;
  bool detached;
};

class Pk7DecOpensslSigned : public ::testing::TestWithParam<Signed> {};

// One parsed message is verified twice, so the first pass must leave the tree fit for the second.
// Each pass of a detached message gets a memory BIO of its own, since reading uses it up.
TEST_P(Pk7DecOpensslSigned, VerifiesThroughDecodeAndThroughDataInit) {
  const Signed& s = GetParam();
  P7Ptr p7 = p7_message(s.file);
  ASSERT_TRUE(p7);
  ::BIO* in = s.detached ? ::BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())) : nullptr;
  std::string content;
  EXPECT_EQ(decode_and_verify(p7.get(), in, &content), 1) << testing::PrintToString(codes());
  EXPECT_EQ(content, kContent);

  // The building chain over the parsed tree serves as well.
  ::BIO* sink = s.detached ? ::BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())) : nullptr;
  // The sink is null for an attached message, and the drain still has to give the content, which
  // PKCS7_dataInit then takes from the tree.
  Chain chain(vorna::PKCS7_dataInit(p7.get(), sink));
  ASSERT_TRUE(chain);
  EXPECT_EQ(drain(chain.get()), kContent);
  PKCS7_SIGNER_INFO* si = first_signer(p7.get());
  EXPECT_EQ(PKCS7_signatureVerify(chain.get(), p7.get(), si, PKCS7_cert_from_signer_info(p7.get(), si)), 1)
      << testing::PrintToString(codes());
  // Covers both passes: the codes() calls streamed above run only when their expectation fails, so
  // they have not emptied the queue on success.
  EXPECT_TRUE(codes().empty());
}

// Four of the fifteen rows are detached; the others carry their content.
const Signed kSigned[] = {
    {"sign_g01a.der", false},          {"sign_g256a.der", false},        {"sign_g256tca.der", false},
    {"sign_g512a.der", false},         {"sign_rsa.der", false},          {"sign_g01a_detached.der", true},
    {"sign_g256a_detached.der", true}, {"sign_g512a_detached.der", true}, {"sign_rsa_detached.der", true},
    {"sign_g256a_cades.der", false},   {"sign_g256a_stream.der", false}, {"sign_g01a_noattr.der", false},
    {"sign_g256a_noattr.der", false},  {"sign_g512a_noattr.der", false}, {"sign_rsa_noattr.der", false},
};

// Cuts the four characters of ".der", so "sign_rsa.der" becomes "sign_rsa". The dot has to go
// because gtest accepts only letters, digits and underscores in these names.
std::string signed_name(const ::testing::TestParamInfo<Signed>& i) {
  std::string n = i.param.file;
  return n.substr(0, n.size() - 4);
}

INSTANTIATE_TEST_SUITE_P(Files, Pk7DecOpensslSigned, ::testing::ValuesIn(kSigned), signed_name);

TEST(Pk7Dec, MessageWithoutSignedAttributesChecksTheContentDigestOnly) {
  P7Ptr p7 = p7_message("sign_g256a_noattr.der");
  ASSERT_TRUE(p7);
  // Guards the premise of the test: with signed attributes present, altered content would be
  // reported as a digest failure, as the first row of the next test shows.
  ASSERT_EQ(stack_num(first_signer(p7.get())->auth_attr), 0);
  // Neither messageDigest nor contentType is looked for; another content fails
  // at the signature.
  p7->d.sign->contents->d.data->data[0] ^= 1;
  EXPECT_EQ(decode_and_verify(p7.get()), 0);
  EXPECT_TRUE(has(codes(), PKCS7_F_PKCS7_SIGNATUREVERIFY, PKCS7_R_SIGNATURE_FAILURE));
}

// Each row damages one part of a valid message and names the reason expected for it, so the checks
// are told apart and not merely seen to fail.
TEST(Pk7Dec, TamperedMessagesFailWithTheirReasons) {
  struct Row {
    const char* name;
    void (*tamper)(PKCS7*);
    int reason;
  };
  const Row rows[] = {
      {"content byte", [](PKCS7* p) { p->d.sign->contents->d.data->data[3] ^= 1; }, PKCS7_R_DIGEST_FAILURE},
      {"signature byte", [](PKCS7* p) { first_signer(p)->enc_digest->data[5] ^= 1; }, PKCS7_R_SIGNATURE_FAILURE},
      // The digest matches, but the content is no longer of the type signed.
      {"content type",
       [](PKCS7* p) {
         // The message owns its type object, so the old one is released before the pointer is
         // replaced.
         ASN1_OBJECT_free(p->d.sign->contents->type);
         p->d.sign->contents->type = OBJ_nid2obj(NID_id_ct_TSTInfo);
       },
       PKCS7_R_CONTENT_TYPE_MISMATCH},
      {"no messageDigest",
       [](PKCS7* p) {
         Stack<X509_ATTRIBUTE>* sk = first_signer(p)->auth_attr;
         // Walking down from the end keeps the indexes still to be visited valid when stack_delete
         // closes the gap. It only takes the pointer off the stack, so the attribute is freed
         // separately.
         for (int i = stack_num(sk) - 1; i >= 0; --i) {
           X509_ATTRIBUTE* a = stack_value(sk, i);
           if (OBJ_obj2nid(a->object) == NID_messageDigest) {
             stack_delete(sk, i);
             X509_ATTRIBUTE_free(a);
           }
         }
       },
       PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST},
      {"digest algorithm",
       [](PKCS7* p) {
         // Only the signer's algorithm changes. The message's own list of digest algorithms stays
         // as it was, so the chain is built without a SHA-256 filter for this signer to find.
         X509_ALGOR* a = first_signer(p)->digest_alg;
         ASN1_OBJECT_free(a->algorithm);
         a->algorithm = OBJ_nid2obj(NID_SHA256);
       },
       PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh parse for each row keeps the damage of one row out of the next.
    P7Ptr p7 = p7_message("sign_g256a.der");
    ASSERT_TRUE(p7);
    r.tamper(p7.get());
    codes();
    EXPECT_EQ(decode_and_verify(p7.get()), 0);
    const auto q = codes();
    EXPECT_TRUE(has(q, PKCS7_F_PKCS7_SIGNATUREVERIFY, r.reason)) << testing::PrintToString(q);
  }
}

// The DER SET OF of the attributes in stack order.
Bytes attributes_as_listed(Stack<X509_ATTRIBUTE>* sk) {
  // The call with a null output gives only the length. The second call advances w as it writes, so
  // der itself still marks the start of the encoding.
  const int n = i2d_ASN1_SET(sk, nullptr, &vorna::i2d_X509_ATTRIBUTE);
  Bytes der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  i2d_ASN1_SET(sk, &w, &vorna::i2d_X509_ATTRIBUTE);
  return der;
}

// If the verification sorted the attributes before hashing them, the digest would differ from the
// one signed here and the check would fail.
TEST(Pk7Dec, UnsortedAttributesAreHashedAsReceived) {
  P7Ptr p7 = p7_message("sign_g256a.der");
  KeyPtr key = p7_key("g256a");
  ASSERT_TRUE(p7 && key);
  PKCS7_SIGNER_INFO* si = first_signer(p7.get());
  Stack<X509_ATTRIBUTE>* sk = si->auth_attr;
  // With a single attribute the reversal below would change nothing, and the test would prove
  // nothing.
  ASSERT_GE(stack_num(sk), 3);
  RandScope rnd;
  // Reverse the sorted list and sign it as it now stands.
  std::vector<X509_ATTRIBUTE*> attrs;
  while (stack_num(sk) > 0) attrs.push_back(stack_delete(sk, stack_num(sk) - 1));
  // Taking a, b, c from the end gives c, b, a, and pushing them in that order leaves the list
  // reversed. Only pointers move, so no attribute is copied or freed.
  for (X509_ATTRIBUTE* a : attrs) stack_push(sk, a);
  const Bytes der = attributes_as_listed(sk);
  EVP_MD_CTX ctx{};
  ASSERT_EQ(EVP_DigestInit(&ctx, EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm)))), 1);
  ASSERT_EQ(EVP_DigestUpdate(&ctx, der.data(), der.size()), 1);
  // The method is replaced only after the attributes are hashed, so EVP_SignFinal takes up the
  // running state left by the digest that was found by name. The two must therefore agree on the
  // form of that state.
  ctx.digest = EVP_tc26_gost3410_2012_256();
  unsigned char sig[128];
  unsigned int sig_len = sizeof sig;
  ASSERT_EQ(EVP_SignFinal(&ctx, sig, &sig_len, key.get()), 1);
  EVP_MD_CTX_cleanup(&ctx);
  // ASN1_STRING_set copies the bytes and frees the old signature, so the local buffer may go out
  // of scope.
  ASSERT_EQ(::ASN1_STRING_set(si->enc_digest, sig, static_cast<int>(sig_len)), 1);
  EXPECT_EQ(decode_and_verify(p7.get()), 1) << testing::PrintToString(codes());
}

// A message by an end-entity certificate of tests/data/certs, and its CA.
class Pk7DecDataVerify : public ::testing::TestWithParam<const char*> {};

TEST_P(Pk7DecDataVerify, ChecksTheCertificateChainFirst) {
  const std::string ee = GetParam();
  P7Ptr p7 = p7_message("sign_" + ee + ".der");
  // Drops the "ee" prefix to find the issuer: "ee256a" leads to "../certs/ca256a".
  CertPtr root = p7_cert("../certs/ca" + ee.substr(2));
  ASSERT_TRUE(p7 && root);
  PKCS7_SIGNER_INFO* si = first_signer(p7.get());
  {
    StorePtr store(X509_STORE_new());
    X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
    ASSERT_EQ(X509_STORE_add_cert(store.get(), root.get()), 1);
    Chain chain(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(chain);
    // The chain is drained for PKCS7_dataVerify too, because it goes on to the signature once the
    // certificate chain holds.
    drain(chain.get());
    X509_STORE_CTX ctx;
    EXPECT_EQ(PKCS7_dataVerify(store.get(), &ctx, chain.get(), p7.get(), si), 1) << testing::PrintToString(codes());
  }
  {
    // The signer is not trusted by an empty store.
    StorePtr store(X509_STORE_new());
    Chain chain(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
    drain(chain.get());
    X509_STORE_CTX ctx;
    codes();
    EXPECT_EQ(PKCS7_dataVerify(store.get(), &ctx, chain.get(), p7.get(), si), 0);
    EXPECT_TRUE(has(codes(), PKCS7_F_PKCS7_DATAVERIFY, PKCS7_R_X509_LIB));
  }
  {
    // Without the message's certificates the signer's is not found.
    StorePtr store(X509_STORE_new());
    // The certificate list is only set aside and goes back at the end of the block, so the message
    // still owns and frees it. The null chain does no harm, as the missing certificate is reported
    // first.
    Stack<X509>* certs = p7->d.sign->cert;
    p7->d.sign->cert = nullptr;
    X509_STORE_CTX ctx;
    codes();
    EXPECT_EQ(PKCS7_dataVerify(store.get(), &ctx, nullptr, p7.get(), si), 0);
    EXPECT_TRUE(has(codes(), PKCS7_F_PKCS7_DATAVERIFY, PKCS7_R_UNABLE_TO_FIND_CERTIFICATE));
    p7->d.sign->cert = certs;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, Pk7DecDataVerify, ::testing::Values("ee256a", "eersa"));

// The queue is read once, at the end, so the four expected entries also fix the order of the
// calls. The first two are refused for the message type, the third for having no chain to take a
// digest from, and the last for a null certificate although its chain was fully read.
TEST(Pk7Dec, SignatureChecksRefuseOtherTypesAndMissingParts) {
  P7Ptr digested = p7_message("digest.der");
  P7Ptr p7 = p7_message("sign_rsa.der");
  ASSERT_TRUE(digested && p7);
  PKCS7_SIGNER_INFO* si = first_signer(p7.get());
  X509* cert = PKCS7_cert_from_signer_info(p7.get(), si);
  codes();
  EXPECT_EQ(PKCS7_signatureVerify(nullptr, digested.get(), si, cert), 0);
  EXPECT_EQ(PKCS7_dataVerify(nullptr, nullptr, nullptr, digested.get(), si), 0);
  EXPECT_EQ(PKCS7_signatureVerify(nullptr, p7.get(), si, cert), 0);
  Chain chain(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(chain);
  drain(chain.get());
  EXPECT_EQ(PKCS7_signatureVerify(chain.get(), p7.get(), si, nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_SIGNATUREVERIFY, PKCS7_R_WRONG_PKCS7_TYPE},
                                        {ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATAVERIFY, PKCS7_R_WRONG_PKCS7_TYPE},
                                        {ERR_LIB_PKCS7, PKCS7_F_PKCS7_SIGNATUREVERIFY,
                                         PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST},
                                        {ERR_LIB_PKCS7, PKCS7_F_PKCS7_SIGNATUREVERIFY, PKCS7_R_INTERNAL_ERROR_102}}));
}

// Digested data is checked inside PKCS7_dataDecode, so a mismatch gives no chain at all, while for
// signed data it shows up only at the verification.
TEST(Pk7Dec, DigestedDataOpensAndRefusesAnAlteredContent) {
  for (const char* file : {"digest.der", "digest_sha256.der"}) {
    SCOPED_TRACE(file);
    P7Ptr p7 = p7_message(file);
    ASSERT_TRUE(p7);
    {
      Chain chain(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
      ASSERT_TRUE(chain) << testing::PrintToString(codes());
      EXPECT_EQ(drain(chain.get()), kContent);
    }
    // Turns the first letter from 'T' (0x54) into 't' (0x74); the length is unchanged, so only the
    // digest can tell.
    p7->d.digest->contents->d.data->data[0] ^= 0x20;
    codes();
    EXPECT_EQ(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_INVALID_DATA_DIGEST}}));
  }
}

// Sets the content key beside an encryptedData.
void set_key(PKCS7* p7, const Bytes& key) {
  ::ASN1_STRING_free(p7->d.encrypted->key);
  p7->d.encrypted->key = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(p7->d.encrypted->key, key.data(), static_cast<int>(key.size()));
}

TEST(Pk7Dec, EncryptedDataKeyIsZeroFilledOrCut) {
  struct Row {
    const char* file;
    const char* key;
  };
  // The first two rows open the same file: the second key is 21 bytes long, and its first 16 are
  // the first row's key, so the other five must have no effect. The triple DES key is 24 bytes and
  // fits as it is.
  const Row rows[] = {
      {"encrypted.der", "000102030405060708090A0B0C0D0E0F"},
      {"encrypted.der", "000102030405060708090A0B0C0D0E0F1112131415"},  // cut to 16
      {"encrypted_zero_filled.der", "0102030405060708"},                  // zero-filled to 16
      {"encrypted_des3.der", "0123456789ABCDEFFEDCBA98765432100011223344556677"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.key);
    P7Ptr p7 = p7_message(r.file);
    ASSERT_TRUE(p7);
    set_key(p7.get(), unhex(r.key));
    Chain chain(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(chain) << testing::PrintToString(codes());
    EXPECT_EQ(drain(chain.get()), kContent);
    // drain() cannot tell a bad final block from the end of the content, so the cipher filter is
    // asked once everything has been read.
    EXPECT_EQ(BIO_get_cipher_status(::BIO_find_type(chain.get(), BIO_TYPE_CIPHER)), 1);
  }
}

// The 3-byte key used for writing and the 7-byte key used for reading differ only by four trailing
// zeros. Both fill up to the same cipher key, so the message opens only if writing and reading pad
// alike.
TEST(Pk7Dec, OwnEncryptedDataUnderAShortKeyOpens) {
  RandScope rnd;
  P7Ptr p7(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_encryptedData), 1);
  ASSERT_EQ(PKCS7_set_cipher(p7.get(), EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR))), 1);
  set_key(p7.get(), unhex("0a0b0c"));
  {
    // The order matters: the flush makes the cipher filter give out its last bytes, and
    // PKCS7_dataFinal then moves the result from the chain into the message, so the chain must
    // still exist.
    Chain chain(vorna::PKCS7_dataInit(p7.get(), nullptr));
    ASSERT_TRUE(chain);
    ASSERT_EQ(::BIO_write(chain.get(), kContent.data(), static_cast<int>(kContent.size())),
              static_cast<int>(kContent.size()));
    ::BIO_ctrl(chain.get(), BIO_CTRL_FLUSH, 0, nullptr);
    ASSERT_EQ(vorna::PKCS7_dataFinal(p7.get(), chain.get()), 1);
  }
  const Bytes der = der_bytes(i2d_PKCS7, p7.get());
  const unsigned char* p = der.data();
  P7Ptr back(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(back);
  // The key is not part of the encoding, so the message read back has none until it is set again.
  set_key(back.get(), unhex("0a0b0c00000000"));
  Chain chain(PKCS7_dataDecode(back.get(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(chain) << testing::PrintToString(codes());
  EXPECT_EQ(drain(chain.get()), kContent);
}

TEST(Pk7Dec, DecodeRefusals) {
  codes();
  // Another type.
  P7Ptr data(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(data.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(PKCS7_dataDecode(data.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_UNSUPPORTED_CONTENT_TYPE}}));
  // An unknown content cipher.
  P7Ptr enc = p7_message("encrypted.der");
  ASSERT_TRUE(enc);
  set_key(enc.get(), unhex("000102030405060708090A0B0C0D0E0F"));
  X509_ALGOR* alg = enc->d.encrypted->enc_data->algorithm;
  ASN1_OBJECT_free(alg->algorithm);
  // SHA-256 names a digest, so no cipher is found for it. The key was set beforehand so that a
  // missing key cannot be the cause.
  alg->algorithm = OBJ_nid2obj(NID_SHA256);
  EXPECT_EQ(PKCS7_dataDecode(enc.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(),
            (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_UNSUPPORTED_CIPHER_TYPE_111}}));
  // No content key beside the encryptedData.
  P7Ptr nokey = p7_message("encrypted.der");
  EXPECT_EQ(PKCS7_dataDecode(nokey.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, ERR_R_INTERNAL_ERROR}}));
  // Compressed data is recognised and never worked.
  P7Ptr comp(PKCS7_new());
  comp->type = OBJ_nid2obj(NID_compressedData);
  comp->d.data = ::ASN1_OCTET_STRING_new();
  // A null chain with an empty queue: a caller has to test the returned pointer, since the queue
  // alone would look like success.
  EXPECT_EQ(PKCS7_dataDecode(comp.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(codes().empty());
}

TEST(Pk7Dec, RecipientChoiceRefusals) {
  P7Ptr env = p7_message("env_g256a.der");
  CertPtr other = p7_cert("g512a");
  KeyPtr other_key = p7_key("g512a");
  ASSERT_TRUE(env && other && other_key);
  codes();
  // No key at all, and a certificate no recipient names.
  EXPECT_EQ(PKCS7_dataDecode(env.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), other.get(), nullptr, nullptr, nullptr), nullptr);
  // The candidate certificates hold none of the recipient's.
  Stack<X509>* certs = stack_new<X509>();
  // The stack only borrows the certificate, which `other` still owns, so afterwards the stack
  // alone is freed and not its element.
  stack_push(certs, other.get());
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), nullptr, nullptr, certs, nullptr), nullptr);
  ::OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(certs));
  EXPECT_EQ(codes(),
            (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_PRIVATE_KEY_NOT_FOUND},
                               {ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE},
                               {ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE}}));

  // An empty recipient list, a recipient of an unknown version.
  Stack<PKCS7_RECIP_INFO>* saved = env->d.enveloped->recipientinfo;
  // The real list is put back after the call, so that the version can be changed on its recipient
  // and the message frees it in the end.
  env->d.enveloped->recipientinfo = stack_new<PKCS7_RECIP_INFO>();
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), nullptr, nullptr, nullptr, nullptr), nullptr);
  ::OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(env->d.enveloped->recipientinfo));
  env->d.enveloped->recipientinfo = saved;
  PKCS7_RECIP_INFO* ri = stack_value(saved, 0);
  ASSERT_EQ(::ASN1_INTEGER_set(ri->version, 2), 1);
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_RECIPIENT_LIST_EMPTY},
                                        {ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATADECODE, PKCS7_R_BAD_RECIPIENT_VERSION}}));

  // A key agreement recipient without RecipientEncryptedKeys ends decoding
  // with no chain, whichever way the recipient is looked for.
  ASSERT_EQ(::ASN1_INTEGER_set(ri->version, 3), 1);
  // With no such keys in the fixture, setting the version to 3 is enough to produce the case.
  EXPECT_EQ(stack_num(ri->rek), 0);
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(PKCS7_dataDecode(env.get(), other_key.get(), other.get(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(codes().empty());
}

}  // namespace
}  // namespace pk7_dec
}  // namespace vorna::test

// The message library: types, content, detached flag, certificates and CRLs,
// signer set-up by key type; a certificates-only message listed by openssl.
#include "messages/pk7_lib.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_crl.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_der.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna::test {
// The inline namespace keeps these names reachable from vorna::test, while the unnamed one inside
// it gives helpers such as typed internal linkage, so they cannot clash at link time with helpers
// of the same name in other tests.
inline namespace pk7_lib {
namespace {

// Hands back an owned message that already has its type. The check is an EXPECT because gtest's
// ASSERT macros return from the function and so need one that returns void; after a failure the
// caller still gets the pointer.
P7Ptr typed(int nid) {
  P7Ptr p7(PKCS7_new());
  EXPECT_EQ(PKCS7_set_type(p7.get(), nid), 1);
  return p7;
}

// Picks the member of d by the message's own type, since only the member that matches the type may
// be read. Types outside the list give -1, which no expected version equals.
long version_of(PKCS7* p7) {
  switch (OBJ_obj2nid(p7->type)) {
    case NID_signedData:
      return p7der::integer_value(p7->d.sign->version);
    case NID_envelopedData:
      return p7der::integer_value(p7->d.enveloped->version);
    case NID_signedAndEnvelopedData:
      return p7der::integer_value(p7->d.signed_and_enveloped->version);
    case NID_digestedData:
      return p7der::integer_value(p7->d.digest->version);
    case NID_encryptedData:
      return p7der::integer_value(p7->d.encrypted->version);
    default:
      return -1;
  }
}

TEST(Pk7Lib, SetTypeGivesEachTypeItsVersion) {
  const std::vector<std::pair<int, long>> rows = {{NID_signedData, 1},     {NID_envelopedData, 0},
                                                  {NID_signedAndEnvelopedData, 1}, {NID_digestedData, 0},
                                                  {NID_encryptedData, 1}};
  for (auto [nid, v] : rows) {
    P7Ptr p7 = typed(nid);
    EXPECT_EQ(version_of(p7.get()), v) << nid;
  }
  // These four types share d.data. PKCS7_set_type must leave an empty string there rather than
  // null, and the ASSERT guards the length read that follows.
  for (int nid : {NID_pkcs7_data, NID_pkiData, NID_responseBody, NID_id_ct_TSTInfo}) {
    P7Ptr p7 = typed(nid);
    ASSERT_NE(p7->d.data, nullptr);
    EXPECT_EQ(p7->d.data->length, 0);
  }
  // Another type changes nothing.
  P7Ptr p7 = typed(NID_signedData);
  // codes() drains the error queue, so calling it here makes the next comparison see the entries
  // of the two refused calls and nothing earlier.
  codes();
  EXPECT_EQ(PKCS7_set_type(p7.get(), NID_compressedData), 0);
  EXPECT_EQ(PKCS7_set_type(p7.get(), NID_SHA1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 110, 112}, {33, 110, 112}}));
  EXPECT_EQ(OBJ_obj2nid(p7->type), NID_signedData);
  // Retyping replaces the old content.
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_encryptedData), 1);
  // The type has changed, so version_of now goes through d.encrypted and would read the wrong
  // member if the retyping had replaced just the type or just the content.
  EXPECT_EQ(version_of(p7.get()), 1);
}

TEST(Pk7Lib, SetContentByType) {
  P7Ptr inner = typed(NID_pkcs7_data);
  P7Ptr sig = typed(NID_signedData);
  {
    // The recorder lives in its own block, so the locks it sees belong to this one call.
    LockRecorder rec;
    ASSERT_EQ(PKCS7_set_content(sig.get(), inner.get()), 1);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_CMS));
  }
  // One reference is held by the inner pointer and one by the signed message: the content is
  // shared, not copied.
  EXPECT_EQ(inner->references, 2);
  EXPECT_EQ(sig->d.sign->contents, inner.get());
  // Setting new content releases the old one. The count of inner falls from 2 to 1, and the fresh
  // content has a single reference, owned by sig.
  ASSERT_EQ(PKCS7_content_new(sig.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(inner->references, 1);
  EXPECT_EQ(sig->d.sign->contents->references, 1);

  // Enveloped: version 2 for signed content only under flag 0x400.
  for (uint64_t flags : {uint64_t{0}, PKCS7_FLAG_ENVELOPED_V2}) {
    // Each round starts from a new envelope, so a version raised in one round cannot carry over to
    // the other. With flags 0 the version stays 0; with the flag set it becomes 2.
    P7Ptr env = typed(NID_envelopedData);
    env->flags = flags;
    ASSERT_EQ(PKCS7_set_content(env.get(), sig.get()), 1);
    EXPECT_EQ(version_of(env.get()), flags != 0 ? 2 : 0);
    // An envelope records just the type of its content here. The content itself is not attached,
    // which is why the same call can be repeated with another message.
    EXPECT_EQ(OBJ_obj2nid(env->d.enveloped->enc_data->content_type), NID_signedData);
    ASSERT_EQ(PKCS7_set_content(env.get(), inner.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(env->d.enveloped->enc_data->content_type), NID_pkcs7_data);
  }
  P7Ptr enc = typed(NID_encryptedData);
  ASSERT_EQ(PKCS7_content_new(enc.get(), NID_digestedData), 1);
  EXPECT_EQ(OBJ_obj2nid(enc->d.encrypted->enc_data->content_type), NID_digestedData);
  // Both envelopes of the loop are destroyed by now, so a reference taken on sig and not given
  // back would show up as a higher count.
  EXPECT_EQ(sig->references, 1);

  codes();
  EXPECT_EQ(PKCS7_set_content(inner.get(), sig.get()), 0);
  // The temporary message lives until the end of the full expression, so the raw pointer stays
  // valid for the whole call.
  EXPECT_EQ(PKCS7_set_content(typed(NID_signedAndEnvelopedData).get(), inner.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 109, 112}, {33, 109, 112}}));
}

TEST(Pk7Lib, CtrlCipherAndSignerInfos) {
  P7Ptr sig = typed(NID_signedData);
  EXPECT_EQ(PKCS7_ctrl(sig.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1), 1);
  // The getter returns the stored flag; the 0 passed as its argument has no effect on the answer.
  EXPECT_EQ(PKCS7_ctrl(sig.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0), 1);
  EXPECT_EQ(sig->detached, 1);
  // Pointer equality shows that the message's own stack comes back, so a caller must not free it.
  EXPECT_EQ(PKCS7_get_signer_infos(sig.get()), sig->d.sign->signer_info);
  P7Ptr env = typed(NID_envelopedData);
  EXPECT_EQ(PKCS7_get_signer_infos(env.get()), nullptr);
  ASSERT_EQ(PKCS7_set_cipher(env.get(), EVP_des_ede3_cbc()), 1);
  EXPECT_EQ(env->d.enveloped->enc_data->cipher, EVP_des_ede3_cbc());
  codes();
  // Three refusals: the detached flag on enveloped data, an operation number that is not handled,
  // and a cipher on signed data. The first two share the middle number 104 and differ in the last,
  // 104 against 110.
  EXPECT_EQ(PKCS7_ctrl(env.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1), 0);
  EXPECT_EQ(PKCS7_ctrl(sig.get(), 3, 1), 0);
  EXPECT_EQ(PKCS7_set_cipher(sig.get(), EVP_des_ede3_cbc()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 104, 104}, {33, 104, 110}, {33, 108, 113}}));
}

TEST(Pk7Lib, CertificatesAndCrlsAddedOnceAndListedByOpenssl) {
  // a and a2 are separate objects for the same certificate, so the repeated add below can be
  // recognised by comparing contents but not by comparing pointers.
  CertPtr a = p7_cert("g256a"), b = p7_cert("rsa"), a2 = p7_cert("g256a");
  const Bytes crl_der = [] {
    std::ifstream f(std::string(VORNA_TEST_DATA) + "/certs/crl256a.der", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }();
  // The decoder moves q past what it has read, so it gets a separate pointer rather than the
  // buffer's own.
  const unsigned char* q = crl_der.data();
  Ptr<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &q, static_cast<long>(crl_der.size())));
  ASSERT_TRUE(a && b && crl);
  P7Ptr p7 = typed(NID_signedData);
  // SignedData has a mandatory contentInfo, so the message gets an empty data content before it is
  // encoded for openssl.
  ASSERT_EQ(PKCS7_content_new(p7.get(), NID_pkcs7_data), 1);
  {
    LockRecorder rec;
    ASSERT_EQ(PKCS7_add_certificate(p7.get(), a.get()), 1);
    ASSERT_EQ(PKCS7_add_crl(p7.get(), crl.get()), 1);
    const auto ids = rec.ids_taken();
    EXPECT_TRUE(ids.count(CRYPTO_LOCK_X509) && ids.count(CRYPTO_LOCK_X509_CRL));
  }
  ASSERT_EQ(PKCS7_add_certificate(p7.get(), a2.get()), 1);
  ASSERT_EQ(PKCS7_add_certificate(p7.get(), b.get()), 1);
  ASSERT_EQ(PKCS7_add_crl(p7.get(), crl.get()), 1);
  // Three successful certificate adds leave two entries: adding a duplicate returns 1 but stores
  // nothing. The CRL was added twice and is there once.
  EXPECT_EQ(stack_num(p7->d.sign->cert), 2);
  EXPECT_EQ(stack_num(p7->d.sign->crl), 1);
  // The stored objects have two references, one from the test and one from the message. a2 was a
  // duplicate, so no reference was taken on it, and the second add of the CRL did not lift its
  // count to 3.
  EXPECT_EQ(a->references, 2);
  EXPECT_EQ(a2->references, 1);
  EXPECT_EQ(crl->references, 2);
  codes();
  EXPECT_EQ(PKCS7_add_certificate(typed(NID_envelopedData).get(), a.get()), 0);
  EXPECT_EQ(PKCS7_add_crl(typed(NID_digestedData).get(), crl.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 100, 113}, {33, 101, 113}}));

  // The peer check comes last, so everything above runs even where the openssl tool is not
  // installed.
  if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char name[] = "/tmp/vorna_pk7_certsXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  write_file(name, der_bytes(&i2d_PKCS7, p7.get()));
  int rc = -1;
  const std::string out = shell("openssl pkcs7 -inform DER -print_certs -noout -in " + std::string(name), &rc);
  // The file is removed before the results are checked, so a failed check leaves nothing behind in
  // /tmp.
  unlink(name);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("CN = g256a"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = rsa"), std::string::npos) << out;
}

struct SignerRow {
  const char* name;
  int md_in;       // digest passed in
  int md_nid;      // digest algorithm chosen
  // True when the digest algorithm carries an explicit ASN.1 NULL, false when its parameter field
  // is absent altogether.
  bool null_params;
  int sig_nid;
};

class Pk7SignerSet : public ::testing::TestWithParam<SignerRow> {};

TEST_P(Pk7SignerSet, DigestAndSignatureAlgorithmsByKeyType) {
  const SignerRow& r = GetParam();
  CertPtr cert = p7_cert(r.name);
  KeyPtr key = p7_key(r.name);
  ASSERT_TRUE(cert) << ::testing::PrintToString(codes());
  ASSERT_TRUE(key) << ::testing::PrintToString(codes());
  // Every md_in other than NID_MD5 passes SHA-256. The rows with a GOST key expect the hash that
  // belongs to the key instead, while the RSA rows expect the digest that was passed.
  const EVP_MD* md = r.md_in == NID_MD5 ? EVP_md5() : EVP_sha256();
  P7Ptr p7 = typed(NID_signedData);
  PKCS7_SIGNER_INFO* si;
  {
    LockRecorder rec;
    // The signer info belongs to the message, so the test keeps a plain pointer and does not free
    // it.
    si = PKCS7_add_signature(p7.get(), cert.get(), key.get(), md);
    ASSERT_NE(si, nullptr);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_EVP_PKEY));
  }
  EXPECT_EQ(si->pkey, key.get());
  // The signer info holds its own reference to the key. This must be checked before the second
  // PKCS7_add_signature below, which adds another signer for the same key.
  EXPECT_EQ(key->references, 2);
  EXPECT_EQ(p7der::integer_value(si->version), 1);
  // Issuer and serial number are copied from the certificate, and they are what later ties the
  // signer info back to it.
  EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(::ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get_serialNumber(cert.get())), 0);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), r.md_nid);
  if (r.null_params) {
    ASSERT_NE(si->digest_alg->parameter, nullptr);
    EXPECT_EQ(si->digest_alg->parameter->type, V_ASN1_NULL);
  } else {
    EXPECT_EQ(si->digest_alg->parameter, nullptr);
  }
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), r.sig_nid);
  ASSERT_NE(si->digest_enc_alg->parameter, nullptr);
  EXPECT_EQ(si->digest_enc_alg->parameter->type, V_ASN1_NULL);
  // One digest algorithm per NID.
  ASSERT_NE(PKCS7_add_signature(p7.get(), cert.get(), key.get(), md), nullptr);
  // There are two signer infos by now, but both use the same digest, so the message lists it once.
  ASSERT_EQ(stack_num(p7->d.sign->md_algs), 1);
  const X509_ALGOR* alg = stack_value(p7->d.sign->md_algs, 0);
  EXPECT_EQ(OBJ_obj2nid(alg->algorithm), r.md_nid);
  EXPECT_EQ(alg->parameter != nullptr, r.null_params);
  // Adding a signature does not add the certificate. The lookup searches the message's own
  // certificates and finds nothing until PKCS7_add_certificate has run.
  EXPECT_EQ(PKCS7_cert_from_signer_info(p7.get(), si), nullptr);
  ASSERT_EQ(PKCS7_add_certificate(p7.get(), cert.get()), 1);
  EXPECT_EQ(PKCS7_cert_from_signer_info(p7.get(), si), cert.get());
}

// gtest needs unique names within a suite. Two rows use the rsa key, so the MD5 one gets a suffix:
// rsa and rsa_md5.
INSTANTIATE_TEST_SUITE_P(Keys, Pk7SignerSet,
                         ::testing::Values(SignerRow{"g01a", NID_SHA1, NID_RUS_HASH_CP, true, NID_ECR3410_CP},
                                           SignerRow{"g256a", NID_SHA1, NID_GOST3411_12_256, true,
                                                     NID_id_tc26_gost3410_12_256},
                                           SignerRow{"g512a", NID_SHA1, NID_GOST3411_12_512, true,
                                                     NID_id_tc26_gost3410_12_512},
                                           SignerRow{"rsa", NID_SHA1, NID_SHA256, false, NID_RSAEncryption},
                                           SignerRow{"rsa", NID_MD5, NID_MD5, true, NID_RSAEncryption}),
                         [](const ::testing::TestParamInfo<SignerRow>& i) {
                           return std::string(i.param.name) + (i.param.md_in == NID_MD5 ? "_md5" : "");
                         });

TEST(Pk7Lib, SignerRefusesGostR341094KeysAndWrongTypes) {
  CertPtr cert = p7_cert("g256a");
  KeyPtr key = p7_key("g256a");
  ASSERT_TRUE(cert && key);
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  // The test overwrites the type in place to imitate other kinds of key. The real value has to be
  // back before the key is freed, because the type decides how its contents are released.
  const int real = key->type;
  codes();
  for (int t : {NID_R3410, NID_R3410_CP}) {
    key->type = t;
    EXPECT_EQ(PKCS7_SIGNER_INFO_set(si.get(), cert.get(), key.get(), EVP_sha256()), 0);
  }
  key->type = real;
  // A refused call leaves the signer info without a key, and the reference count checked at the
  // end confirms that none of the three failures kept one.
  EXPECT_EQ(si->pkey, nullptr);
  EXPECT_EQ(PKCS7_add_signature(typed(NID_envelopedData).get(), cert.get(), key.get(), nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 103, 16}, {33, 103, 16}, {33, 103, 113}}));
  EXPECT_EQ(key->references, 1);
}

TEST(Pk7Lib, PrivateKeyFoundByCertificate) {
  KeyPtr rsa = p7_key("rsa"), g256 = p7_key("g256a");
  CertPtr cert = p7_cert("g256a");
  // The stack holds plain pointers and takes no references; rsa and g256 still own the keys. That
  // is why the stack alone is freed at the end, without its elements.
  Stack<EVP_PKEY>* keys = stack_new<EVP_PKEY>();
  ASSERT_TRUE(stack_push(keys, rsa.get()) && stack_push(keys, g256.get()));
  // The matching key is second, so the search has to go on past a key of another type.
  EXPECT_EQ(X509_find_private_key_by_certificate(keys, cert.get()), g256.get());
  EXPECT_EQ(X509_find_private_key_by_certificate(keys, p7_cert("g512a").get()), nullptr);
  EXPECT_EQ(X509_find_private_key_by_certificate(nullptr, cert.get()), nullptr);
  EXPECT_EQ(X509_find_private_key_by_certificate(keys, nullptr), nullptr);
  // Comparing keys that do not match may leave errors in the queue; they are dropped here so that
  // they cannot reach a later test.
  codes();
  ::OPENSSL_sk_free(sk_raw(keys));
}

}  // namespace
}  // namespace pk7_lib
}  // namespace vorna::test

// The CMS object: records, verification error texts (per thread), the store of
// a message's certificates, the password key against openssl kdf, and the
// errors of the building calls.
#include "messages/cms.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "publickey/names.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using CmsPtr = test::Ptr<CMS, CMS_free>;
using SigPtr = test::Ptr<CMS_SIGNATURE, CMS_SIGNATURE_free>;

// The known codes are 0 to 6. Anything else, negative or as large as a 64-bit long can hold, falls
// back to "error number N" with the sign and all digits kept.
TEST(CmsVerifyErrorString, TableAndOtherCodes) {
  const std::vector<std::pair<long, std::string>> table = {
      {0, "ok"},
      {1, "signature failure"},
      {2, "out of memory"},
      {3, "internal error"},
      {4, "missing signing certificate"},
      {5, "invalid signing certificate"},
      {6, "certificate signature failure"},
      {7, "error number 7"},
      {-3, "error number -3"},
      {9223372036854775807L, "error number 9223372036854775807"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(CMS_verify_error_string(code), text) << code;
}

TEST(CmsVerifyErrorString, ThreadsFormatIntoTheirOwnBuffers) {
  // Each thread formats its own codes while the others do the same; a
  // shared buffer would hand one thread another's number.
  std::vector<std::thread> ts;
  // One counter per thread, sized before the threads start, so no element moves and no two threads
  // write the same one. The counting needs no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop goes on changing it while the threads run.
    // Mismatches are only counted here and are asserted after the joins.
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        // The ranges do not overlap: thread 0 formats 100 to 2099 and thread 3 formats 30100 to
        // 32099. All lie above the fixed texts, so each call has to format a number, and a foreign
        // number is recognisable.
        const long code = 100 + t * 10000 + i;
        const char* s = CMS_verify_error_string(code);
        if (std::string(s) != "error number " + std::to_string(code)) ++bad[t];
      }
    });
  }
  // The joins must come before the counters are read, and before the vector is destroyed, since
  // destroying a joinable thread ends the program.
  for (auto& th : ts) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
}

TEST(CmsSignature, NewRecordsHaveStatusesUnknown) {
  SigPtr s(CMS_SIGNATURE_new());
  ASSERT_TRUE(s);
  // The value -1 stands for "not decided yet", apart from the 0 that a counted error sets. The
  // error list stays null until there is an error to record.
  EXPECT_EQ(s->cert_status, -1);
  EXPECT_EQ(s->signature_status, -1);
  EXPECT_EQ(s->errors, nullptr);
  test::Ptr<CMS_RECIPIENT, CMS_RECIPIENT_free> r(CMS_RECIPIENT_new());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 0);
}

// One call of CMS_SIGNATURE_add_verify_error: the code and ignore mask passed in, then the
// expected ignored mark of the entry and the signature_status expected afterwards.
struct VerifyErrorCase {
  int code;
  uint64_t mask;
  int ignored;
  int status;
};

// A mask bit excuses the codes that map to it, and codes 32 apart share a bit: 33 - 32 = 1, so
// mask 0x2 covers both 1 and 33. Code 4 needs bit 4 (0x10), so 0x2 leaves it counted.
TEST(CmsSignature, AddVerifyErrorIgnoresByMaskBit) {
  const std::vector<VerifyErrorCase> cases = {
      {1, 0, 0, 0},             // not ignored: the signature fails
      {1, 0x2, 1, -1},          // bit 1 set: ignored, status untouched
      {4, 0x2, 0, 0},           // another bit
      {33, 0x2, 1, -1},         // code 33 shares bit 1
      {0, ~uint64_t{0}, 0, 0},  // code 0 is never ignored
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since the status and the error list carry over from one call
    // to the next.
    SigPtr s(CMS_SIGNATURE_new());
    // An ignored error is still recorded and the call still returns 1. Being ignored shows in the
    // entry's mark and in the untouched status, not in a missing entry.
    ASSERT_EQ(CMS_SIGNATURE_add_verify_error(s.get(), c.code, c.mask), 1);
    ASSERT_EQ(stack_num(s->errors), 1);
    const X509_VERIFY_ERROR* e = stack_value(s->errors, 0);
    EXPECT_EQ(e->error, c.code);
    EXPECT_EQ(e->ignored, c.ignored) << c.code;
    EXPECT_STREQ(reinterpret_cast<const char*>(e->text->data), CMS_verify_error_string(c.code));
    EXPECT_EQ(s->signature_status, c.status) << c.code;
  }
  EXPECT_EQ(CMS_SIGNATURE_add_verify_error(nullptr, 1, 0), 0);
}

TEST(CmsRecipient, DupSplitsTheIssuerAgain) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ca256a.der")));
  ASSERT_TRUE(x);
  test::Ptr<CMS_RECIPIENT, CMS_RECIPIENT_free> r(CMS_RECIPIENT_new());
  r->issuer = X509_NAME_dup(x->cert_info->issuer);
  r->serial_bytes = BUFFER_fill("\x01\x02", 2);
  r->kind = 2;
  test::Ptr<CMS_RECIPIENT, CMS_RECIPIENT_free> d(CMS_RECIPIENT_dup(r.get()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, 2);
  // The test never sets issuer_attributes on the source, so a non-null value here means the
  // duplicate worked it out from the issuer name.
  ASSERT_NE(d->issuer_attributes, nullptr);
  EXPECT_EQ(BUFFER_cmp(d->serial_bytes, r->serial_bytes), 0);
  // The copy must have a name object of its own, because both records are freed separately at the
  // end of the test.
  EXPECT_NE(d->issuer, r->issuer);
}

TEST(CmsStore, HoldsTheMessageCertificatesAndCrls) {
  EXPECT_EQ(CMS_create_store(nullptr), nullptr);
  CmsPtr cms(CMS_new());
  ASSERT_TRUE(cms);
  const Bytes c1 = test::cert_file("ca256a.der"), c2 = test::cert_file("ee256a.der");
  const Bytes crl = test::cert_file("crl256a.der");
  cms->certificates = stack_new<CERT>();
  for (const Bytes* b : {&c1, &c2}) {
    CERT* c = CERT_read_buffer(1, b->data(), static_cast<int>(b->size()), 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(stack_push(cms->certificates, c), 1);
  }
  cms->crls = stack_new<CRL>();
  CRL* cv = CRL_read_buffer(1, crl.data(), static_cast<int>(crl.size()), 0);
  ASSERT_NE(cv, nullptr);
  ASSERT_EQ(stack_push(cms->crls, cv), 1);
  // Declared after cms, so the store is destroyed first, while the message whose objects it refers
  // to still exists.
  test::Ptr<X509_STORE, X509_STORE_free> store(CMS_create_store(cms.get()));
  ASSERT_TRUE(store);
  ASSERT_EQ(stack_num(store->lookups), 1);
  X509_LOOKUP* lu = X509_STORE_get_lookup_by_name(store.get(), "cms");
  ASSERT_NE(lu, nullptr);
  EXPECT_EQ(lu->level, 0);
  ASSERT_EQ(stack_num(lu->certs), 2);
  // Pointers are compared, not contents: the lookup holds the very X509 object of the message's
  // certificate, in the same order, and not a second parse of it. The CRL below is checked the
  // same way.
  EXPECT_EQ(stack_value(lu->certs, 0), stack_value(cms->certificates, 0)->x509);
  ASSERT_EQ(stack_num(lu->crls), 1);
  EXPECT_EQ(stack_value(lu->crls, 0), cv->crl);
}

TEST(CmsObject, FlagsAreCopiedIntoTheTree) {
  CmsPtr cms(CMS_new());
  ASSERT_TRUE(cms);
  EXPECT_EQ(CMS_get_flags(nullptr), 0u);
  // The setter returns the resulting flags. They must also reach p7, which has a flags field of
  // its own.
  EXPECT_EQ(CMS_set_flags(cms.get(), 0x1002), 0x1002u);
  EXPECT_EQ(CMS_get_flags(cms.get()), 0x1002u);
  EXPECT_EQ(cms->p7->flags, 0x1002u);
  CMS_free(nullptr);
}

TEST(CmsObject, SetTypeRefusesOtherTypes) {
  CmsPtr cms(CMS_new());
  ERR_clear_error();
  EXPECT_EQ(CMS_set_type(cms.get(), 261, 0), 0);
  // Reading the codes also empties the queue: the next check expects two entries, not four, with
  // no clearing in between. Later checks in these tests rely on this.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 127, 112}, {33, 127, 33}}));
  // A refused type must leave the object out of the building state.
  EXPECT_EQ(cms->building, 0);
  EXPECT_EQ(CMS_set_type(nullptr, NID_signedData, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 127, 12}, {33, 127, 33}}));
}

TEST(CmsObject, FinalOfAnObjectThatIsNotBuildingDoesNothing) {
  CmsPtr cms(CMS_new());
  ERR_clear_error();
  // A new object is not building, so finishing it counts as success and queues no error.
  EXPECT_EQ(CMS_final(cms.get()), 1);
  EXPECT_TRUE(codes().empty());
}

TEST(CmsObject, GetAndSettersWithoutObject) {
  ERR_clear_error();
  EXPECT_EQ(CMS_get(nullptr, 1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 136, 12}, {33, 136, 33}}));
  // The two add calls queue a single entry on a null object, while CMS_get above queues two.
  EXPECT_EQ(CMS_add_CERT(nullptr, nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 139, 12}}));
  EXPECT_EQ(CMS_add_CRL(nullptr, nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 142, 12}}));
  // From here the object exists but has no type, so the setters that belong to one message type
  // must refuse it.
  CmsPtr cms(CMS_new());
  EXPECT_EQ(CMS_set_cipher(cms.get(), 999999), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 141, 6}, {33, 141, 33}}));
  EXPECT_EQ(CMS_digested_set_md(cms.get(), NID_SHA1), 0);  // not digested data
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 146, 12}, {33, 146, 33}}));
  const unsigned char k[4] = {1, 2, 3, 4};
  EXPECT_EQ(CMS_encrypted_set_key(cms.get(), k, 4), 0);  // not encrypted data
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 127, 12}, {33, 127, 33}}));
  EXPECT_EQ(CMS_set_encapsulated_content_type(nullptr, NID_pkcs7_data), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 127, 12}, {33, 127, 33}}));
}

TEST(CmsEncryptedKey, KeyScheduleAndCopiesWipedWhenTheObjectGoes) {
  test::RandScope rnd;
  // Two keys with different bytes, so that a leftover copy of the replaced key can be told from
  // one of the key in use.
  const Bytes k1(32, 0x3c), k2 = test::unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  ::AES_KEY ks;
  ::AES_set_encrypt_key(k2.data(), 256, &ks);
  // Set up before the object and outliving it, so that memory released by the object's destruction
  // is included in the searches below.
  test::WipeAllocator wa;
  {
    CmsPtr cms(CMS_new());
    ASSERT_EQ(CMS_set_type(cms.get(), NID_encryptedData, 0), 1);
    ASSERT_EQ(CMS_set_cipher(cms.get(), NID_AES_256_CBC), 1);
    ASSERT_EQ(CMS_encrypted_set_key(cms.get(), k1.data(), 32), 1);
    // Two moments of wiping are covered: the copy of k1 has to go when it is replaced, the copy of
    // k2 when it is no longer needed.
    ASSERT_EQ(CMS_encrypted_set_key(cms.get(), k2.data(), 32), 1);  // replaces the first
    ASSERT_EQ(CMS_update(cms.get(), "secret text", 11), 1);
    ASSERT_EQ(CMS_final(cms.get()), 1);
    test::Ptr<BUFFER, BUFFER_free> der(CMS_get(cms.get(), 1));
    ASSERT_TRUE(der);
  }
  // Without this check the zero counts below would also pass if no release had been recorded at
  // all.
  EXPECT_FALSE(wa.released().empty());
  // An AES-256 schedule starts with the 32 key bytes as words, so 64 bytes cover those and the
  // first 32 derived bytes. The raw keys are searched for separately, as the words may be stored
  // in another byte order.
  EXPECT_EQ(wa.released_containing(ks.rd_key, 64), 0u);
  EXPECT_EQ(wa.released_containing(k2.data(), 32), 0u);
  EXPECT_EQ(wa.released_containing(k1.data(), 32), 0u);
}

TEST(CmsContentType, SettersByMessageType) {
  auto version = [](const ::ASN1_INTEGER* v) { return ::ASN1_INTEGER_get(v); };
  CmsPtr s(CMS_new());
  ASSERT_EQ(CMS_set_type(s.get(), NID_signedData, 0), 1);
  EXPECT_EQ(version(s->p7->d.sign->version), 1);
  ASSERT_EQ(CMS_set_content_type(s.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(version(s->p7->d.sign->version), 1);
  // The encapsulated type goes into alt_type while the contents keep the plain data type. The
  // version still rises from 1 to 3, as it does below when the content type itself is not plain
  // data.
  ASSERT_EQ(CMS_set_encapsulated_content_type(s.get(), NID_id_aa_SigningCertificate), 1);
  EXPECT_EQ(OBJ_obj2nid(s->p7->d.sign->contents->alt_type), NID_id_aa_SigningCertificate);
  EXPECT_EQ(OBJ_obj2nid(s->p7->d.sign->contents->type), NID_pkcs7_data);
  EXPECT_EQ(version(s->p7->d.sign->version), 3);
  CmsPtr s2(CMS_new());
  ASSERT_EQ(CMS_set_type(s2.get(), NID_signedData, 0), 1);
  ASSERT_EQ(CMS_set_content_type(s2.get(), NID_digestedData), 1);
  EXPECT_EQ(OBJ_obj2nid(s2->p7->d.sign->contents->type), NID_digestedData);
  EXPECT_EQ(version(s2->p7->d.sign->version), 3);

  CmsPtr e(CMS_new());
  ASSERT_EQ(CMS_set_type(e.get(), NID_encryptedData, 0), 1);
  EXPECT_EQ(version(e->p7->d.encrypted->version), 1);
  ASSERT_EQ(CMS_set_content_type(e.get(), NID_digestedData), 1);
  EXPECT_EQ(OBJ_obj2nid(e->p7->d.encrypted->enc_data->content_type), NID_digestedData);
  // No cipher was chosen, so this is the default that comes with the encrypted type.
  EXPECT_EQ(e->p7->d.encrypted->enc_data->cipher, EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR)));
  EXPECT_EQ(CMS_set_encapsulated_content_type(e.get(), NID_digestedData), 1);  // nothing for other types

  CmsPtr d(CMS_new());
  ASSERT_EQ(CMS_set_type(d.get(), NID_digestedData, 0), 1);
  // The digest type also starts with a default algorithm, which CMS_digested_set_md then replaces.
  EXPECT_EQ(OBJ_obj2nid(d->p7->d.digest->md->algorithm), NID_RUS_HASH);
  EXPECT_EQ(OBJ_obj2nid(d->p7->d.digest->contents->type), NID_pkcs7_data);
  ASSERT_EQ(CMS_digested_set_md(d.get(), NID_SHA1), 1);
  EXPECT_EQ(OBJ_obj2nid(d->p7->d.digest->md->algorithm), NID_SHA1);

  CmsPtr n(CMS_new());  // no type yet
  ERR_clear_error();
  EXPECT_EQ(CMS_set_content_type(n.get(), NID_pkcs7_data), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 127, 12}, {33, 127, 33}}));
}

TEST(CmsContentType, DetachedAndCertsOnlyAtSetType) {
  CmsPtr det(CMS_new());
  ASSERT_EQ(CMS_set_type(det.get(), NID_signedData, CMS_FLAG_DETACHED | CMS_FLAG_SIGNING_TIME), 1);
  EXPECT_EQ(det->p7->detached, 1);
  EXPECT_EQ(det->building, 1);
  EXPECT_EQ(det->type, NID_signedData);
  EXPECT_EQ(det->p7->flags, CMS_FLAG_DETACHED | CMS_FLAG_SIGNING_TIME);
  CmsPtr certs(CMS_new());
  ASSERT_EQ(CMS_set_type(certs.get(), NID_signedData, CMS_FLAG_CERTS_ONLY | CMS_FLAG_DETACHED), 1);
  // Certs-only wins over detached when both flags are given: the message is not marked detached,
  // and its contents structure exists but holds no data.
  EXPECT_EQ(certs->p7->detached, 0);
  ASSERT_NE(certs->p7->d.sign->contents, nullptr);
  EXPECT_EQ(certs->p7->d.sign->contents->d.data, nullptr);
}

// ---- password key ----

TEST(CmsPasswd2key, Des3EqualsOpensslKdf) {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  int n = 0;
  // Length 0 means the password is measured as a C string, and count 0 means 2048 iterations. The
  // key length, 24 bytes here, comes from the cipher.
  ASSERT_EQ(CMS_passwd2key(NID_DES_EDE3_CBC, "pass word", 0, key, &n, 0), 1);
  ASSERT_EQ(n, 24);
  std::string out;
  if (test::run("openssl kdf -help") != 0) VORNA_PEER_MISSING("openssl kdf");
  // The salt is eight zero bytes, written as 16 hex digits. The inner quotes keep the space in the
  // password from splitting the shell argument.
  ASSERT_EQ(test::run("openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt 'pass:pass word' "
                      "-kdfopt hexsalt:0000000000000000 -kdfopt iter:2048 PBKDF2",
                      &out),
            0)
      << out;
  std::string want;
  // Keeps just the hex digits in lower case, so that output such as "3F:A0" becomes "3fa0" and
  // compares with hex().
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  EXPECT_EQ(hex(Bytes(key, key + n)), want);
  // An explicit count of 2048 and a given length give the same key.
  unsigned char again[EVP_MAX_KEY_LENGTH];
  // Length 9 covers exactly "pass word", so the trailing XYZ must not influence the key.
  ASSERT_EQ(CMS_passwd2key(NID_DES_EDE3_CBC, "pass wordXYZ", 9, again, &n, 2048), 1);
  EXPECT_EQ(hex(Bytes(again, again + n)), want);
}

TEST(CmsPasswd2key, GammaUsesTheGostHmacAndTheCipherKeyLength) {
  unsigned char a[EVP_MAX_KEY_LENGTH], b[EVP_MAX_KEY_LENGTH], c[EVP_MAX_KEY_LENGTH];
  int na = 0, nb = 0, nc = 0;
  // A negative length is measured like 0, so this call must match the next one, which spells out 6
  // characters and 2048 iterations.
  ASSERT_EQ(CMS_passwd2key(NID_RUS_GAMMAR, "secret", -1, a, &na, 0), 1);
  ASSERT_EQ(CMS_passwd2key(NID_RUS_GAMMAR, "secret", 6, b, &nb, 2048), 1);
  ASSERT_EQ(CMS_passwd2key(NID_RUS_GAMMAR_CP, "secret", 6, c, &nc, 2048), 1);
  EXPECT_EQ(na, 32);
  EXPECT_EQ(hex(Bytes(a, a + na)), hex(Bytes(b, b + nb)));
  // The same key length under SHA-1 for any other cipher gives another key.
  ASSERT_EQ(nc, 32);
  EXPECT_NE(hex(Bytes(a, a + na)), hex(Bytes(c, c + nc)));
  // The SHA-1 key of the same password, from PBKDF2 directly.
  unsigned char want[32];
  ASSERT_EQ(::PKCS5_PBKDF2_HMAC_SHA1("secret", 6, Bytes(8, 0).data(), 8, 2048, 32, want), 1);
  EXPECT_EQ(hex(Bytes(c, c + nc)), hex(Bytes(want, want + 32)));
}

TEST(CmsPasswd2key, FailuresWipeTheKeyArea) {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  int n = 0;
  // The non-zero fill makes the wipe visible: the zeros expected afterwards can only have been
  // written by the failing call. The whole array must be cleared, not just the 24 bytes this
  // cipher would use.
  std::memset(key, 0xA5, sizeof key);
  EXPECT_EQ(CMS_passwd2key(NID_DES_EDE3_CBC, nullptr, 3, key, &n, 0), 0);
  EXPECT_EQ(hex(Bytes(key, key + sizeof key)), std::string(2 * sizeof key, '0'));
  std::memset(key, 0xA5, sizeof key);
  // An unknown cipher gives no key length to go by, and the full area must still be cleared.
  EXPECT_EQ(CMS_passwd2key(999999, "x", 1, key, &n, 0), 0);
  EXPECT_EQ(hex(Bytes(key, key + sizeof key)), std::string(2 * sizeof key, '0'));
  // Drops the entries queued by the two failures above, which were not read.
  ERR_clear_error();
  EXPECT_EQ(CMS_passwd2key(NID_DES_EDE3_CBC, nullptr, 3, key, &n, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 145, 12}, {33, 145, 33}}));
  // With no key area there is nothing to wipe, so the call has to fail before touching it, with
  // the same codes as a missing password.
  EXPECT_EQ(CMS_passwd2key(NID_DES_EDE3_CBC, "x", 1, nullptr, &n, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 145, 12}, {33, 145, 33}}));
  EXPECT_EQ(CMS_passwd2key(999999, "x", 1, key, &n, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 145, 12}, {33, 145, 33}}));
}

}  // namespace
}  // namespace vorna

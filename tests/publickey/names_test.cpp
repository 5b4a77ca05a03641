// The name registry as start-up fills it, alias rules, the PBE registry and
// the EVP and PEM error texts.
#include "publickey/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/hmac.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

// Looks digests up by name and compares the result with the table that the row's getter returns,
// one parameterised test per row. The other tests add entries to the same process-wide registries
// the lookups read, so they use names starting with "t-" or NIDs from 9001 up to stay clear of the
// real ones. The name tests remove their entries again, while the PBE rows stay. Rows hold the
// getter rather than its result, so it is called only when the test runs.
struct Name {
  const char* name;
  const EVP_MD* (*want)();
};

// Every name row of the registration with its aliases.
const Name kNames[] = {
    {"MD5", EVP_md5},
    {"md5", EVP_md5},
    {"RSA-MD5", EVP_md5},
    {"md5WithRSAEncryption", EVP_md5},
    {"ssl2-md5", EVP_md5},
    {"ssl3-md5", EVP_md5},
    {"SHA1", EVP_sha1},
    {"sha1", EVP_sha1},
    {"RSA-SHA1", EVP_sha1},
    {"sha1WithRSAEncryption", EVP_sha1},
    {"ssl3-sha1", EVP_sha1},
    {"RSA-SHA1-2", EVP_sha1},
    {"DSA", EVP_dss1},
    {"dsaEncryption", EVP_dss1},
    {"DSA-SHA1", EVP_dss1},
    {"dsaWithSHA1", EVP_dss1},
    {"DSA-SHA1-old", EVP_dss1},
    {"DSS1", EVP_dss1},
    {"dss1", EVP_dss1},
    {"RIPEMD160", EVP_ripemd160},
    {"ripemd160", EVP_ripemd160},
    {"RSA-RIPEMD160", EVP_ripemd160},
    {"ripemd160WithRSA", EVP_ripemd160},
    {"ripemd", EVP_ripemd160},
    {"rmd160", EVP_ripemd160},
    {"RUS-HASH", EVP_rus_hash},
    {"rus-hash", EVP_rus_hash},
    {"R3410-R3411", EVP_rus_hash},
    {"r3410WithR3411", EVP_rus_hash},
    {"r3411", EVP_rus_hash},
    {"rush", EVP_rus_hash},
    {"ECR3410-R3411", EVP_ecgost},
    {"ecr3410WithR3411", EVP_ecgost},
    {"ECR3410", EVP_ecgost},
    {"ecr3410", EVP_ecgost},
    {"RUS-HASH-CP", EVP_cp_r3411_94},
    {"CryptoPro-GostR3411-94", EVP_cp_r3411_94},
    {"CryptoPro-GostR3411-94-with-GostR3410-94", EVP_cp_r3410_94},
    {"CryptoPro-GostR3411-94-with-GostR3410-2001", EVP_cp_r3410_2001},
    {"CryptoPro-Gost28147-89-MAC", EVP_cp_gost28147_mac},
    {"UNDEF", EVP_cp_gost28147_mac},
    {"undefined", EVP_cp_gost28147_mac},
    {"GOST3411-12-256", EVP_tc26_gost3410_2012_256},
    {"id-tc26-gost3411-12-256", EVP_tc26_gost3410_2012_256},
    {"GOST3410-12-256", EVP_tc26_gost3410_2012_256},
    {"id-tc26-signwithdigest-gost3410-12-256", EVP_tc26_gost3410_2012_256},
    {"GOST3411-12-512", EVP_tc26_gost3410_2012_512},
    {"id-tc26-gost3411-12-512", EVP_tc26_gost3410_2012_512},
    {"GOST3410-12-512", EVP_tc26_gost3410_2012_512},
    {"id-tc26-signwithdigest-gost3410-12-512", EVP_tc26_gost3410_2012_512},
    {"SHA224", EVP_sha224},
    {"sha224", EVP_sha224},
    {"RSA-SHA224", EVP_sha224},
    {"sha224WithRSAEncryption", EVP_sha224},
    {"SHA256", EVP_sha256},
    {"sha256", EVP_sha256},
    {"RSA-SHA256", EVP_sha256},
    {"sha256WithRSAEncryption", EVP_sha256},
    {"SHA384", EVP_sha384},
    {"sha384", EVP_sha384},
    {"RSA-SHA384", EVP_sha384},
    {"sha384WithRSAEncryption", EVP_sha384},
    {"SHA512", EVP_sha512},
    {"sha512", EVP_sha512},
    {"RSA-SHA512", EVP_sha512},
    {"sha512WithRSAEncryption", EVP_sha512},
};

class DigestName : public ::testing::TestWithParam<Name> {};

// The comparison is of pointers: the name must lead to the very same table, not to one with equal
// contents.
TEST_P(DigestName, Resolves) { EXPECT_EQ(EVP_get_digestbyname(GetParam().name), GetParam().want()); }

// gtest accepts only letters, digits and underscores in a parameter name and wants each to be
// unique. Other characters become '_' and the index is appended, so "RSA-SHA1" at index 8 runs as
// "RSA_SHA1_8".
INSTANTIATE_TEST_SUITE_P(All, DigestName, ::testing::ValuesIn(kNames), [](const ::testing::TestParamInfo<Name>& i) {
  std::string s;
  // The cast keeps the argument in the range isalnum is defined for, since a plain char can be
  // negative.
  for (const char* p = i.param.name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s + "_" + std::to_string(i.index);
});

TEST(DigestNames, EdgeCases) {
  // "GOST3411-12-256" names a byte-reversed table: another digest than the
  // plain Streebog one.
  const EVP_MD* md = EVP_get_digestbyname("GOST3411-12-256");
  ASSERT_NE(md, nullptr);
  // Only the final functions are compared, because the name leads to the signature table, a
  // different object from the plain digest table that uses the same function.
  EXPECT_EQ(md->final, EVP_tc26_gost3411_2012_256_invert()->final);
  // The key NIDs' short names reach the signature digests.
  EXPECT_EQ(EVP_get_digestbyname(OBJ_nid2sn(NID_id_tc26_gost3410_12_256)), EVP_tc26_gost3410_2012_256());
  EXPECT_EQ(EVP_get_digestbyname(OBJ_nid2sn(NID_id_tc26_gost3410_12_512)), EVP_tc26_gost3410_2012_512());
  // Not registered: the left-out digests, the plain and pass-through tables.
  for (const char* n : {"MD2", "SHA", "DSA-SHA", "MDC2", "sha", "md2", "nope", ""})
    EXPECT_EQ(EVP_get_digestbyname(n), nullptr) << n;
  EXPECT_EQ(EVP_get_digestbyname(nullptr), nullptr);
  // Both spellings lead to one table; they are separate names, as the next check shows with a
  // third spelling that is not registered.
  EXPECT_EQ(EVP_get_digestbyname("md5"), EVP_get_digestbyname("MD5"));
  EXPECT_EQ(EVP_get_digestbyname("Md5"), nullptr);  // names are case-sensitive
  // A digest name is no cipher name.
  EXPECT_EQ(EVP_get_cipherbyname("MD5"), nullptr);
}

TEST(DigestNames, AliasChainsStopAfterTenSteps) {
  // Only the first name gets a digest table. Each later one is an alias of the name before it, so
  // the index in the array is the number of steps a lookup has to take.
  static const char* chain[12] = {"t-c0", "t-c1", "t-c2", "t-c3", "t-c4", "t-c5",
                                  "t-c6", "t-c7", "t-c8", "t-c9", "t-c10", "t-c11"};
  ASSERT_EQ(OBJ_NAME_add(chain[0], OBJ_NAME_TYPE_MD_METH, EVP_sha1()), 1);
  // The existing name comes first and the new alias second. chain[3], for example, is resolved by
  // way of chain[2] and chain[1] to chain[0], three steps.
  for (int i = 1; i < 12; ++i) ASSERT_EQ(EVP_add_digest_alias(chain[i - 1], chain[i]), 1);
  EXPECT_EQ(EVP_get_digestbyname(chain[10]), EVP_sha1());  // ten steps
  EXPECT_EQ(EVP_get_digestbyname(chain[11]), nullptr);     // eleven
  // Adding an existing name replaces it.
  ASSERT_EQ(OBJ_NAME_add(chain[0], OBJ_NAME_TYPE_MD_METH, EVP_md5()), 1);
  // An alias refers to a name, not to a table, so replacing the entry under chain[0] changes what
  // chain[5] yields without touching the aliases between them.
  EXPECT_EQ(EVP_get_digestbyname(chain[5]), EVP_md5());
  // An alias loop ends too.
  ASSERT_EQ(EVP_add_digest_alias(chain[11], chain[0]), 1);
  EXPECT_EQ(EVP_get_digestbyname(chain[3]), nullptr);
  // Every name is taken out again, which also shows that all twelve were separate entries.
  // Removing one a second time returns 0.
  for (const char* n : chain) EXPECT_EQ(OBJ_NAME_remove(n, OBJ_NAME_TYPE_MD_METH), 1);
  EXPECT_EQ(OBJ_NAME_remove("t-c0", OBJ_NAME_TYPE_MD_METH), 0);
  // A null name is refused and nothing is stored.
  EXPECT_EQ(OBJ_NAME_add(nullptr, OBJ_NAME_TYPE_MD_METH, EVP_md5()), 0);
}

TEST(DigestNames, CipherNamesAreTheirOwnKind) {
  // Only the address of this int is used, as a recognisable value to store and get back. It must
  // not be used as a real cipher, so the entry is removed before the test ends.
  static const int fake_cipher = 0;
  const auto* c = reinterpret_cast<const EVP_CIPHER*>(&fake_cipher);
  ASSERT_EQ(OBJ_NAME_add("t-cipher", OBJ_NAME_TYPE_CIPHER_METH, c), 1);
  ASSERT_EQ(EVP_add_cipher_alias("t-cipher", "t-cipher-alias"), 1);
  EXPECT_EQ(EVP_get_cipherbyname("t-cipher-alias"), c);
  // The kind is part of the key: the name just added as a cipher is unknown among the digests.
  EXPECT_EQ(EVP_get_digestbyname("t-cipher"), nullptr);
  OBJ_NAME_remove("t-cipher", OBJ_NAME_TYPE_CIPHER_METH);
  // The alias is an entry of its own and does not go away with the name it refers to.
  OBJ_NAME_remove("t-cipher-alias", OBJ_NAME_TYPE_CIPHER_METH);
}

TEST(HmacGet, ByTheNidsShortName) {
  // The NID is turned into its short name, and that name finds the digest. 4 and 28 are the
  // lengths of key and message without the closing NUL. The returned BUFFER belongs to the caller,
  // who has to free it.
  BUFFER* b = HMAC_get(NID_SHA256, reinterpret_cast<const unsigned char*>("Jefe"), 4,
                       reinterpret_cast<const unsigned char*>("what do ya want for nothing?"), 28);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(test::hex(b->data, static_cast<size_t>(b->length)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  BUFFER_free(b);
  // A NID whose short name names no digest.
  ERR_clear_error();
  EXPECT_EQ(HMAC_get(NID_GOST3411_12_256 + 1000, reinterpret_cast<const unsigned char*>("k"), 1, nullptr, 0), nullptr);
  // This NID does have a short name, but it names a cipher, so the digest lookup fails just as it
  // does for the number above.
  EXPECT_EQ(HMAC_get(NID_DES_CBC, reinterpret_cast<const unsigned char*>("k"), 1, nullptr, 0), nullptr);
  auto q = drain_queue();
  // The queue was cleared before the two failing calls, so both entries come from them.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (QueueEntry{66, 234, 66, "n_utils", 1604}));
}

// ---- PBE registry ----
int keygen_a(EVP_CIPHER_CTX*, const char*, int, ASN1_TYPE*, const EVP_CIPHER*, const EVP_MD*, int) { return 1; }
// The different return value keeps the two bodies distinct. A linker that folds identical
// functions could otherwise give both one address, and the keygen comparisons below would prove
// nothing.
int keygen_b(EVP_CIPHER_CTX*, const char*, int, ASN1_TYPE*, const EVP_CIPHER*, const EVP_MD*, int) { return 2; }

TEST(PbeRegistry, OrderedByNidFirstAddedWins) {
  // Far from the real rows so that the start-up registrations do not mix in.
  ASSERT_EQ(EVP_PBE_alg_add(9003, nullptr, EVP_sha1(), keygen_a), 1);
  ASSERT_EQ(EVP_PBE_alg_add(9001, nullptr, EVP_md5(), keygen_a), 1);
  ASSERT_EQ(EVP_PBE_alg_add(9002, nullptr, nullptr, keygen_b), 1);
  // A second row for the same NID is accepted with 1 but does not win: the lookup still yields MD5
  // and keygen_a. This is the opposite of OBJ_NAME_add, where the later entry replaces the earlier
  // one.
  ASSERT_EQ(EVP_PBE_alg_add(9001, nullptr, EVP_sha256(), keygen_b), 1);
  const EVP_PBE_CTL* r = EVP_PBE_find(9001);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->md, EVP_md5());
  EXPECT_EQ(r->keygen, keygen_a);
  ASSERT_NE(EVP_PBE_find(9002), nullptr);
  EXPECT_EQ(EVP_PBE_find(9002)->keygen, keygen_b);
  EXPECT_EQ(EVP_PBE_find(9003)->md, EVP_sha1());
  // An unused NID next to the existing rows and NID 0 both give null, not the nearest row.
  EXPECT_EQ(EVP_PBE_find(9004), nullptr);
  EXPECT_EQ(EVP_PBE_find(0), nullptr);
}

// ---- error texts ----
TEST(EvpTexts, EveryCodeHasAText) {
  // The codes are listed singly because the numbering has gaps, here 103 and 117. A function text
  // is asked for with reason 0, and a reason text with function 0.
  const int functs[] = {101, 102, 104, 105, 106, 107, 108, 109, 110, 111, 112,
                        113, 114, 115, 116, 118, 119, 120, 121, 122, 123, 124};
  for (int f : functs) EXPECT_NE(ERR_func_error_string(ERR_PACK(ERR_LIB_EVP, f, 0)), nullptr) << f;
  const int reasons[] = {100, 101, 103, 104, 105, 106, 108, 110, 111, 112, 113, 114, 115,
                         116, 117, 118, 119, 120, 121, 123, 124, 125, 126, 127, 128, 129};
  for (int r : reasons) EXPECT_NE(ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, 0, r)), nullptr) << r;
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_EVP, EVP_F_EVP_SIGNFINAL, 0)), "EVP_SignFinal");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_WRONG_PUBLIC_KEY_TYPE)),
               "wrong public key type");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, 0, 108)), "input not initialized");
  // For library 9 both ranges are checked without gaps: functions 100 to 119 and reasons 100 to
  // 115.
  for (int f = 100; f <= 119; ++f) EXPECT_NE(ERR_func_error_string(ERR_PACK(9, f, 0)), nullptr) << f;
  for (int r = 100; r <= 115; ++r) EXPECT_NE(ERR_reason_error_string(ERR_PACK(9, 0, r)), nullptr) << r;
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(9, 0, 108)), "no start line");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(9, 109, 0)), "PEM_read_bio");
  char buf[256];
  // The hex number shows how a code is packed: two digits for the library, then three each for
  // function and reason. Library 6, function 113 (0x071) and reason 127 (0x07F) give 0607107F.
  EXPECT_STREQ(ERR_error_string(ERR_PACK(ERR_LIB_EVP, 113, 127), buf),
               "error:0607107F:digital envelope routines:EVP_SignFinal:wrong public key type");
}

}  // namespace
}  // namespace vorna

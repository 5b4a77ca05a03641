// The key and PSE work of the PKCS11Wrapper natives on a PSE directory,
// without a JVM: names of key generation, the generated SubjectPublicKeyInfo
// as the GOST engine reads it, signing twice (the second from the cache),
// the derive and UKM rules, the PSE read of a directory and the alias walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/err.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"
#include "keystore/pse_ctx.hpp"
#include "tests/keystore/jni/jni_test_util.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;

// One row of the name tables; a nid of 0 marks a name the lookup must refuse.
struct NameCase {
  const char* name;
  int nid;
};

TEST(JniNames, AlgorithmsAndParameterSets) {
  // Matching is exact and case-sensitive: "ecgost3410" yields 0 although "ECGOST3410" yields 271,
  // and the empty name is refused the same way.
  for (const NameCase& c : {NameCase{"ECGOST3410", 271}, NameCase{"GOSTR3410-2012-256", 388},
                            NameCase{"GOSTR3410-2012-512", 389}, NameCase{"ecgost3410", 0},
                            NameCase{"GOSTR3410-2012-1024", 0}, NameCase{"", 0}})
    EXPECT_EQ(jni_algorithm_nid(c.name), c.nid) << c.name;
  // The short and long names do not run in parallel: "CP-B" is 284, but "GOSTR3410-2012-256-B" is
  // 285, the same set as "-C" and "CP-C". Reading "-B" as "CP-B" would put new keys on another
  // parameter set.
  for (const NameCase& c :
       {NameCase{"CP-A", 283}, NameCase{"CP-B", 284}, NameCase{"CP-C", 285}, NameCase{"CP-XA", 286},
        NameCase{"CP-XB", 287}, NameCase{"GOSTR3410-2012-256-A", 283}, NameCase{"GOSTR3410-2012-256-B", 285},
        NameCase{"GOSTR3410-2012-256-C", 285}, NameCase{"GOSTR3410-2012-256-XA", 286},
        NameCase{"GOSTR3410-2012-256-XB", 287}, NameCase{"GOSTR3410-2012-512-A", 407},
        NameCase{"GOSTR3410-2012-512-B", 408}, NameCase{"cp-a", 0}, NameCase{"GOSTR3410-2012-512-C", 0}})
    EXPECT_EQ(jni_param_set_nid(c.name), c.nid) << c.name;
}

TEST(JniNames, UnknownNamesRecordMechanismParamInvalid) {
  // The token error is zeroed before each call, so the value read afterwards can only come from
  // that call.
  ERR_set_last_token_error(0, 0);
  // The directory does not exist, yet the expected error concerns the algorithm name: a bad name
  // has to be reported as such whatever the path.
  EXPECT_EQ(jni_generate_key_pair("/nonexistent", "RSA", "CP-A", nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_token_error(), VORNA_CKR_MECHANISM_PARAM_INVALID);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_GENERATE_KEY_PAIR, VORNA_R_UNKNOWN_ALGORITHM));
  ERR_set_last_token_error(0, 0);
  // Here the algorithm is a known one, so the lower-case parameter set name alone causes the
  // refusal and the reason changes to unknown parameters.
  EXPECT_EQ(jni_generate_key_pair("/nonexistent", "GOSTR3410-2012-256", "gostr3410-2012-256-a", nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_token_error(), VORNA_CKR_MECHANISM_PARAM_INVALID);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_GENERATE_KEY_PAIR, VORNA_R_UNKNOWN_PARAMETERS));
  // This test has no fixture to tidy up after it, so it puts the token error back to zero itself.
  ERR_set_last_token_error(0, 0);
}

struct AliasCase {
  const char* name;
  const char* alias;  // NULL: refused
};

TEST(JniAliases, CollectorTakesTheLastPart) {
  stack_st_BUFFER* list = sk_BUFFER_new_null();
  ALIAS_LIST_DATA data{{nullptr, nullptr, nullptr}, list};
  // The prefix matches in any letter case, and what follows the module part is kept whole: "PKCS11
  // 0:/mod/dir/k2" loses "mod" and gives "dir/k2", inner separator included. With a single part,
  // as in "pkcs11:\mod", that part is the alias. A plain path or a cut-off prefix is refused.
  for (const AliasCase& c : {AliasCase{"pkcs11:\\softhsm2\\k1", "k1"}, AliasCase{"PKCS11 0:/mod/dir/k2", "dir/k2"},
                             AliasCase{"Pkcs11:\\mod\\dir\\k3", "dir\\k3"}, AliasCase{"pkcs11:\\mod", "mod"},
                             AliasCase{"pkcs113:\\m\\k4", "k4"}, AliasCase{"/tmp/pse/k1", nullptr},
                             AliasCase{"pkcs1", nullptr}}) {
    // The count taken beforehand shows that a refused name adds nothing, and it is also the index
    // of the entry an accepted name appends.
    const int before = sk_BUFFER_num(list);
    const int r = alias_list_callback(c.name, &data);
    if (c.alias == nullptr) {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_TRUE(test::has_entry(85, VORNA_F_TOKEN_FILE_LIST, ERR_R_INTERNAL_ERROR)) << c.name;
      EXPECT_EQ(sk_BUFFER_num(list), before);
    } else {
      // Both checks are fatal because the entry at this index is dereferenced next.
      ASSERT_EQ(r, 1) << c.name;
      ASSERT_EQ(sk_BUFFER_num(list), before + 1);
      const BUFFER* b = sk_BUFFER_value(list, before);
      // The string is built from the stored length, so the check does not depend on a terminating
      // zero.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data), b->length), c.alias);
    }
  }
  sk_BUFFER_pop_free(list, BUFFER_free);
}

// Gives each test a directory with a newly generated PSE. The directory path is also the key's
// name in the cache, so both have to be cleaned up. The random scope is a member and therefore
// already active when SetUp generates the PSE.
class JniPseDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PKEY_CACHE_init(), 1);
    dir_ = test::temp_dir("jni_pse");
    PSE_CTX* c = PSE_CTX_new();
    ASSERT_NE(c, nullptr);
    // The steps run in this order and stop at the first failure. The result is kept in a variable
    // so that the context is freed before a failing assertion can leave SetUp.
    const bool ok = PSE_CTX_set_path(c, dir_.c_str(), 0) == 1 && PSE_CTX_generate(c) == 1 && PSE_CTX_write(c) == 1;
    PSE_CTX_free(c);
    ASSERT_TRUE(ok);
    // Starts the test with an empty error queue, so entries found later stem from the calls under
    // test.
    ERR_clear_error();
  }
  void TearDown() override {
    // The cache entry is keyed by path and would otherwise outlive the directory it was read from.
    PKEY_CACHE_remove_pkey(dir_.c_str());
    std::filesystem::remove_all(dir_);
    ERR_clear_error();
    ERR_set_last_token_error(0, 0);
  }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a command reads it.
  void put(const std::string& name, const unsigned char* data, size_t len) {
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(data), len);
  }
  // Each run overwrites out.txt with both output streams, so out() returns the text of the latest
  // command only. True means exit status 0.
  bool run(const std::string& cmd) { return std::system((cmd + " >" + dir_ + "/out.txt 2>&1").c_str()) == 0; }
  std::string out() {
    std::ifstream f(dir_ + "/out.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  test::RandScope rnd_;
  std::string dir_;
};

TEST_F(JniPseDir, GeneratedKeySignsTwiceAndTheEngineAgrees) {
  BUFFER* spki = jni_generate_key_pair(dir_.c_str(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-B", nullptr);
  ASSERT_NE(spki, nullptr) << test::codes().size();
  // The key read back from the directory must equal, byte for byte, the one that generation
  // returned.
  BUFFER* again = jni_get_public_key(dir_.c_str(), nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(BUFFER_cmp(spki, again), 0);
  BUFFER_free(again);

  // The finished Streebog hash of "abc", as the ordinary signing digest of the
  // key type computes it.
  EVP_MD_CTX md;
  unsigned char h[64];
  unsigned int hl = 0;
  ASSERT_EQ(EVP_DigestInit(&md, EVP_tc26_gost3411_2012_256_invert()), 1);
  EVP_DigestUpdate(&md, "abc", 3);
  ASSERT_EQ(EVP_DigestFinal(&md, h, &hl), 1);
  // The signing calls below pass a literal 32, so the digest length has to be settled first.
  ASSERT_EQ(hl, 32u);
  // Takes the finished hash, not the message; the engine later hashes "abc" itself, so both sides
  // must agree on the digest.
  BUFFER* sig1 = jni_sign(dir_.c_str(), h, 32, nullptr);
  ASSERT_NE(sig1, nullptr);
  PKEY_CTX* cached = PKEY_CACHE_get_pkey(dir_.c_str());
  ASSERT_NE(cached, nullptr);
  BUFFER* sig2 = jni_sign(dir_.c_str(), h, 32, nullptr);
  ASSERT_NE(sig2, nullptr);
  EXPECT_EQ(PKEY_CACHE_get_pkey(dir_.c_str()), cached);  // the same context served the second
  // One reference belongs to the cache and two to the lookups in this test, making 3. A higher
  // count would mean that a signing call kept its own.
  EXPECT_EQ(cached->references, 3);
  // Two frees for one pointer: the lookup inside the comparison above took a reference as well,
  // though its result was not stored.
  PKEY_CTX_free(cached);
  PKEY_CTX_free(cached);

  if (!test::have_gost_engine()) {
    BUFFER_free(spki), BUFFER_free(sig1), BUFFER_free(sig2);
    VORNA_PEER_MISSING("GOST engine");
  }
  put("pub.der", spki->data, spki->length);
  put("msg", reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_TRUE(run("openssl pkey -engine gost -pubin -inform DER -in " + dir_ + "/pub.der -out " + dir_ + "/pub.pem"));
  // The parameter set of "-B" is the one of "-C"; no cipher set follows.
  ASSERT_TRUE(run("openssl asn1parse -inform DER -in " + dir_ + "/pub.der"));
  // Captured at once, because the verify commands below overwrite the output file.
  const std::string tree = out();
  EXPECT_NE(tree.find("id-GostR3410-2001-CryptoPro-C-ParamSet"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Gost28147"), std::string::npos) << tree;
  // The first signature was made on the key as loaded from the directory and the second on the
  // cached one; both have to verify.
  for (BUFFER* sig : {sig1, sig2}) {
    put("sig", sig->data, sig->length);
    EXPECT_TRUE(run("openssl dgst -engine gost -md_gost12_256 -verify " + dir_ + "/pub.pem -signature " + dir_ +
                    "/sig " + dir_ + "/msg"))
        << out();
  }
  BUFFER_free(spki);
  BUFFER_free(sig1);
  BUFFER_free(sig2);
}

TEST_F(JniPseDir, ACipherSetOtherThanCryptoProAStaysOnA2001Key) {
  // "CP-B" is 284, unlike the "-B" name of the previous test, so the B set must appear in the
  // encoding here.
  BUFFER* spki = jni_generate_key_pair(dir_.c_str(), "ECGOST3410", "CP-B", nullptr);
  ASSERT_NE(spki, nullptr);
  if (!test::have_gost_engine()) {
    BUFFER_free(spki);
    VORNA_PEER_MISSING("GOST engine");
  }
  put("pub.der", spki->data, spki->length);
  BUFFER_free(spki);
  // Only the exit status counts here: the engine has to accept the key. The printed text is
  // replaced by the next command.
  ASSERT_TRUE(run("openssl pkey -engine gost -pubin -inform DER -in " + dir_ + "/pub.der -noout -text"));
  ASSERT_TRUE(run("openssl asn1parse -inform DER -in " + dir_ + "/pub.der"));
  const std::string tree = out();
  EXPECT_NE(tree.find("id-GostR3410-2001-CryptoPro-B-ParamSet"), std::string::npos) << tree;
}

TEST_F(JniPseDir, DeriveNeedsAFullUkmAndATokenKey) {
  BUFFER* spki = jni_generate_key_pair(dir_.c_str(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-A", nullptr);
  ASSERT_NE(spki, nullptr);
  const unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ERR_set_last_token_error(0, 0);
  // A short UKM fails before the key is opened.
  EXPECT_EQ(jni_derive(dir_.c_str(), spki->data, spki->length, ukm, 7, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_DERIVE, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(ERR_get_last_token_error(), 0u);
  // A key kept in a directory has no agreement slot.
  EXPECT_EQ(jni_derive(dir_.c_str(), spki->data, spki->length, ukm, 8, nullptr), nullptr);
  // With all 8 bytes given, the call gets past the length rule and fails on the mechanism instead,
  // this time leaving a token error.
  EXPECT_EQ(ERR_get_last_token_error(), VORNA_CKR_MECHANISM_INVALID);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_DERIVE, VORNA_R_UNSUPPORTED_MECHANISM));
  // A peer key that does not decode.
  ERR_set_last_token_error(0, 0);
  // The UKM bytes double as the peer key: they begin with 1, not with the 0x30 of a DER sequence,
  // so they cannot be a SubjectPublicKeyInfo.
  EXPECT_EQ(jni_derive(dir_.c_str(), ukm, 8, ukm, 8, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_DERIVE, ERR_R_INTERNAL_ERROR));
  BUFFER_free(spki);
}

TEST_F(JniPseDir, ReadOfADirectoryReportsAMissingPart) {
  for (int raw : {0, 1}) {
    EXPECT_EQ(jni_read_pse(dir_.c_str(), raw, nullptr), nullptr);
    EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_READ_PSE, VORNA_R_PSE_NOT_FOUND)) << raw;
  }
  // A directory that does not exist gives the same reason as one that lacks a part.
  const std::string absent = dir_ + "/none";
  EXPECT_EQ(jni_read_pse(absent.c_str(), 0, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_READ_PSE, VORNA_R_PSE_NOT_FOUND));
}

TEST_F(JniPseDir, WriteNeedsAllFourParts) {
  const unsigned char part[4] = {1, 2, 3, 4};
  // Three usable parts and a null fourth: one gap is enough to refuse the write.
  JniPseParts parts{{part, part, part, nullptr}, {4, 4, 4, 0}};
  EXPECT_EQ(jni_write_pse(dir_.c_str(), parts, 0, nullptr), 0);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_WRITE_PSE, ERR_R_INTERNAL_ERROR));
  // Parts that do not open a PSE are not written.
  parts.data[3] = part;
  parts.len[3] = 4;
  // A separate target keeps the files written by SetUp from affecting the existence check.
  const std::string target = dir_ + "/copy";
  EXPECT_EQ(jni_write_pse(target.c_str(), parts, 0, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(target + "/mk.db3"));
}

TEST_F(JniPseDir, AliasesOfALocalDirectory) {
  ALIAS_LIST_DATA data{{nullptr, nullptr, nullptr}, sk_BUFFER_new_null()};
  // Entries that are not token objects fail the walk.
  EXPECT_EQ(jni_aliases(dir_.c_str(), VORNA_KEY_ALIAS_MASK, &data, VORNA_F_NATIVE_PRIVATE_KEY_ALIASES), 0);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_PRIVATE_KEY_ALIASES, ERR_R_INTERNAL_ERROR));
  sk_BUFFER_pop_free(data.list, BUFFER_free);
  // A fresh list makes the zero counts below independent of anything the failed walk may have
  // appended.
  data.list = sk_BUFFER_new_null();
  // An empty or absent directory has none.
  const std::string empty = dir_ + "/empty";
  std::filesystem::create_directory(empty);
  for (const std::string& p : {empty, dir_ + "/absent"}) {
    // Finding nothing is a success: the walk returns 1 and leaves the list empty, even where the
    // directory was never created.
    EXPECT_EQ(jni_aliases(p.c_str(), VORNA_CERT_ALIAS_MASK, &data, VORNA_F_NATIVE_CERTIFICATE_ALIASES), 1) << p;
    EXPECT_EQ(sk_BUFFER_num(data.list), 0);
  }
  sk_BUFFER_pop_free(data.list, BUFFER_free);
}

}  // namespace
}  // namespace vorna

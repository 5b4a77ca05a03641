// The older PSE layout: the engine-made directory of tests/data/pse_legacy
// read, its master-key file converted, its signature key opened; the failure
// table; backups; the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/pse30.hpp"
#include "keystore/pse_err.hpp"
#include "keystore/pse_mkey.hpp"
#include "keystore/pse_rand.hpp"
#include "publickey/gosts.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/rand_gamma.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

std::map<std::string, Bytes> legacy_vectors() {
  std::ifstream f(test::data_path("pse_legacy/vectors.txt"));
  std::map<std::string, Bytes> m;
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = test::unhex(line.substr(eq + 1));
  }
  return m;
}

// Every file below a directory, by relative name.
std::map<std::string, Bytes> snapshot(const std::string& dir) {
  std::map<std::string, Bytes> m;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) m[fs::relative(e.path(), dir).string()] = test::read_bytes(e.path().string());
  return m;
}

// The clear master key of a current-format file read with the share reader.
Bytes master_key_of(const std::string& path, const unsigned char* sbox) {
  GOSTE_KEY k{};
  if (!PSE_load_mkey(path.c_str(), &k, nullptr, 0, sbox) || !GOSTE_KEY_unmask(&k)) return {};
  Bytes out(k.key, k.key + 32);
  GOSTE_KEY_destroy(&k);
  return out;
}

Bytes bn_bytes(const BIGNUM* n, int len) {
  Bytes out(static_cast<size_t>(len));
  if (!BN_bn2bin_n(n, out.data(), len)) return {};
  return out;
}

class Pse30 : public ::testing::Test {
 protected:
  void SetUp() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    dir_ = tmp_.file("legacy");
    fs::copy(test::data_path("pse_legacy"), dir_, fs::copy_options::recursive);
    fs::remove(file("vectors.txt"));
    v_ = legacy_vectors();
    ASSERT_EQ(v_["mkey"].size(), 32u);
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    ERR_clear_error();
  }
  std::string file(const std::string& n) const { return dir_ + "/" + n; }
  test::TempDir tmp_;
  std::string dir_;
  std::map<std::string, Bytes> v_;
};

TEST_F(Pse30, ReadsAndConvertsWhenNoGeneratorRuns) {
  test::PsePtr pse = test::own(HVXLIB_init_ex(dir_.c_str(), nullptr));
  if (!pse) ERR_print_errors_fp(nullptr);
  ASSERT_TRUE(pse);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  EXPECT_STREQ(pse->path, dir_.c_str());
  EXPECT_EQ(std::memcmp(pse->sbox, CP_GOSTE_get_sbox_A(), 64), 0);
  EXPECT_FALSE(fs::exists(file("gk.db2")));
  const Bytes gk = test::read_bytes(file("gk.db3"));
  ASSERT_EQ(gk.size(), 262u);
  EXPECT_EQ(gk[1], 8);
  // The share reader with the default S-box (id 31) gives the script's key.
  EXPECT_EQ(master_key_of(file("gk.db3"), GOSTE_nid2sbox(31)), v_["mkey"]);
  // The PSE's own key is the script's too, and so is its KEK: the signature
  // key opens and its y is the script's.
  unsigned char m[32];
  std::memcpy(m, pse->mkey.key, 32);
  if (pse->mkey.mask != nullptr)
    for (int i = 0; i < 32; i++) m[i] ^= pse->mkey.mask[i];
  EXPECT_EQ(Bytes(m, m + 32), v_["mkey"]);
  unsigned char sec[PSE30_KEY_FILE_SIZE];
  ASSERT_EQ(PSE_read_sec_sgn_old(pse.get(), sec), 1);
  GOSTS* key = R3410_read_pse_sec_sgn(pse.get(), sec);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(bn_bytes(key->y, 128), v_["y"]);
  EXPECT_EQ(bn_bytes(key->p, 128), Bytes(GOSTS_get_p_parameter(), GOSTS_get_p_parameter() + 128));
  EXPECT_EQ(bn_bytes(key->q, 32), Bytes(GOSTS_get_q_parameter(), GOSTS_get_q_parameter() + 32));
  EXPECT_EQ(bn_bytes(key->a, 128), Bytes(GOSTS_get_a_parameter(), GOSTS_get_a_parameter() + 128));
  EXPECT_EQ(bn_bytes(key->x, 32), v_["x"]);
  GOSTS_free(key);
}

TEST_F(Pse30, AGivenKekReplacesTheKeyFile) {
  const Bytes ckd = test::read_bytes(file("DB/CRYPT/ckd.key"));
  fs::remove(file("DB/CRYPT/ckd.key"));
  EXPECT_EQ(HVXLIB_init_ex(dir_.c_str(), nullptr), nullptr);
  ERR_clear_error();
  test::PsePtr pse = test::own(HVXLIB_init_ex(dir_.c_str(), ckd.data()));
  ASSERT_TRUE(pse);
  unsigned char sec[PSE30_KEY_FILE_SIZE];
  ASSERT_EQ(PSE_read_sec_sgn_old(pse.get(), sec), 1);
  GOSTS* key = R3410_read_pse_sec_sgn(pse.get(), sec);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(bn_bytes(key->y, 128), v_["y"]);
  GOSTS_free(key);
}

TEST_F(Pse30, NothingChangesWhileAGeneratorRuns) {
  RAND_set_rand_method(&test::os_rand_meth);
  const auto before = snapshot(dir_);
  test::PsePtr pse = test::own(HVXLIB_init_ex(dir_.c_str(), nullptr));
  ASSERT_TRUE(pse);
  EXPECT_EQ(RAND_get_rand_method(), &test::os_rand_meth);
  EXPECT_EQ(snapshot(dir_), before);
}

struct Spoil {
  const char* name;
  void (*apply)(const std::string& dir);
  int func;
  int reason;
};
void PrintTo(const Spoil& s, std::ostream* os) { *os << s.name; }

void patch(const std::string& path, size_t at, unsigned char value) {
  Bytes b = test::read_bytes(path);
  b[at] = value;
  test::write_bytes(path, b);
}

const Spoil kSpoils[] = {
    {"SboxFileOf453Bytes",
     [](const std::string& d) {
       Bytes b = test::read_bytes(d + "/uz.db3");
       b.pop_back();
       test::write_bytes(d + "/uz.db3", b);
     },
     PSE_F_PSE30_READ, ERR_R_INTERNAL_ERROR},
    {"SboxMarker", [](const std::string& d) { patch(d + "/uz.db3", 0, 0x41); }, PSE_F_PSE_READ_SBOX,
     ERR_R_INTERNAL_ERROR},
    {"SboxCount", [](const std::string& d) { patch(d + "/uz.db3", 1, 6); }, PSE_F_PSE_READ_SBOX, ERR_R_INTERNAL_ERROR},
    {"NumUnderAnotherKey", [](const std::string& d) { patch(d + "/num", 17, test::read_bytes(d + "/num")[17] ^ 1); },
     PSE_F_PSE_CHECK_NUM_INFO, PSE_R_INVALID_MAC},
    {"NumMarker", [](const std::string& d) { patch(d + "/num", 0, 0x23); }, PSE_F_PSE_CHECK_NUM_INFO,
     PSE_R_INVALID_OBJECT_FORMAT},
    {"NumMissing", [](const std::string& d) { fs::remove(d + "/num"); }, PSE_F_PSE30_READ, ERR_R_INTERNAL_ERROR},
    {"MasterKeyCheck", [](const std::string& d) { patch(d + "/gk.db3", 2, test::read_bytes(d + "/gk.db3")[2] ^ 1); },
     PSE_F_PSE_LOAD_MKEY, PSE_R_INVALID_MAC},
    {"MasterKeyMissing", [](const std::string& d) { fs::remove(d + "/gk.db3"); }, PSE_F_PSE30_READ,
     ERR_R_INTERNAL_ERROR},
    {"KekMarker", [](const std::string& d) { patch(d + "/DB/CRYPT/ckd.key", 0, 0x21); }, PSE_F_PSE_LOAD_KEK,
     ERR_R_INTERNAL_ERROR},
    {"KekSeal", [](const std::string& d) { patch(d + "/DB/CRYPT/ckd.key", 41, 0); }, PSE_F_PSE_LOAD_KEK,
     0},
};

class Pse30Failure : public Pse30, public ::testing::WithParamInterface<Spoil> {};

TEST_P(Pse30Failure, RefusedAndNothingChanged) {
  GetParam().apply(dir_);
  const auto before = snapshot(dir_);
  EXPECT_EQ(HVXLIB_init_ex(dir_.c_str(), nullptr), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PSE, GetParam().func, GetParam().reason));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PSE, 0, 0));
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Table, Pse30Failure, ::testing::ValuesIn(kSpoils),
                         [](const ::testing::TestParamInfo<Spoil>& i) { return std::string(i.param.name); });

TEST_F(Pse30, ShortSboxFileIsRefusedBeforeAnyKeyIsRead) {
  Bytes b = test::read_bytes(file("uz.db3"));
  b.pop_back();
  test::write_bytes(file("uz.db3"), b);
  EXPECT_EQ(HVXLIB_init_ex(dir_.c_str(), nullptr), nullptr);
  EXPECT_FALSE(ERR_check_error(ERR_LIB_PSE, PSE_F_PSE_LOAD_MKEY, 0));
  EXPECT_FALSE(ERR_check_error(ERR_LIB_PSE, PSE_F_PSE_READ_SBOX, 0));
}

TEST_F(Pse30, MasterKeyMismatchWipesTheRecord) {
  patch(file("gk.db3"), 2, test::read_bytes(file("gk.db3"))[2] ^ 1);
  test::PsePtr pse = test::own(PSE_new());
  unsigned char first[32];
  std::memset(first, 0xAA, 32);
  EXPECT_EQ(PSE_load_mkey_old(file("gk.db3").c_str(), pse.get(), first, CP_GOSTE_get_sbox_A()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PSE, PSE_F_PSE_LOAD_MKEY, PSE_R_INVALID_MAC));
  EXPECT_EQ(Bytes(pse->mkey.key, pse->mkey.key + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(first, first + 32), Bytes(32, 0));
}

TEST_F(Pse30, InitOldGivesTheKeyAndTheFirstShare) {
  unsigned char first[32];
  test::PsePtr pse = test::own(PSE_init_old(file("gk.db3").c_str(), first, 32));
  ASSERT_TRUE(pse);
  EXPECT_EQ(Bytes(first, first + 32), v_["first"]);
  EXPECT_TRUE(pse->mkey.flags & GOSTE_KEY_FLAG_MASKED);
  EXPECT_EQ(PSE_init_old(file("gk.db3").c_str(), first, 999), nullptr);
}

TEST_F(Pse30, GkBackupKeepsTheLegacySbox) {
  const Bytes old = test::read_bytes(file("gk.db3"));
  // It loads no KEK, so without a generator it cannot bring one up.
  EXPECT_EQ(PSE_gk_backup(file("gk.db3").c_str()), 0);
  EXPECT_EQ(test::read_bytes(file("gk.db3")), old);
  ERR_clear_error();
  RAND_set_rand_method(&test::os_rand_meth);
  ASSERT_EQ(PSE_gk_backup(file("gk.db3").c_str()), 1);
  EXPECT_FALSE(fs::exists(file("gk.db2")));
  EXPECT_EQ(test::read_bytes(file("gk.db3")).size(), 262u);
  EXPECT_EQ(master_key_of(file("gk.db3"), CP_GOSTE_get_sbox_A()), v_["mkey"]);
}

TEST_F(Pse30, SignatureKeyBackupIsWrittenOnceThenFound) {
  char name[CADB_PATH_BUF];
  ASSERT_EQ(PSE_sec_sgn_backup(dir_.c_str(), name), 1);
  EXPECT_EQ(std::string(name), file("DB/SIGN/sec_sgn.001"));
  EXPECT_EQ(test::read_bytes(name), test::read_bytes(file("DB/SIGN/sec_sgn.key")));
  ASSERT_EQ(PSE_sec_sgn_backup(dir_.c_str(), name), 1);
  EXPECT_EQ(std::string(name), file("DB/SIGN/sec_sgn.001"));
  EXPECT_EQ(std::distance(fs::directory_iterator(file("DB/SIGN")), fs::directory_iterator()), 2);
  // No key file: nothing to keep.
  fs::remove_all(file("DB/SIGN"));
  ASSERT_EQ(PSE_sec_sgn_backup(dir_.c_str(), name), 1);
  EXPECT_STREQ(name, "");
}

TEST_F(Pse30, SignatureKeyBackupGivesUpAfterFff) {
  for (int i = 1; i <= 0xFFF; i++) {
    char n[32];
    std::snprintf(n, sizeof n, "DB/SIGN/sec_sgn.%03x", i);
    test::write_bytes(file(n), Bytes(1, 0));
  }
  char name[CADB_PATH_BUF];
  EXPECT_EQ(PSE_sec_sgn_backup(dir_.c_str(), name), 0);
  fs::remove(file("DB/SIGN/sec_sgn.fff"));
  ASSERT_EQ(PSE_sec_sgn_backup(dir_.c_str(), name), 1);
  EXPECT_EQ(std::string(name), file("DB/SIGN/sec_sgn.fff"));
}

TEST(Pse30Files, MakeFilenameLimits) {
  char buf[PSE30_FNAME_BUF];
  EXPECT_STREQ(PSE30_make_filename(buf, "a\\b", 0), "a/b/num");
  EXPECT_STREQ(PSE30_make_filename(buf, "a/", 4), "a/DB/SIGN/sec_sgn.key");
  EXPECT_STREQ(PSE30_make_filename(buf, "d", 5), "d/gk.db2");
  EXPECT_EQ(PSE30_make_filename(buf, "d", 6), nullptr);
  EXPECT_EQ(PSE30_make_filename(buf, "d", -1), nullptr);
  const std::string ok(1011, 'x'), too_long(1012, 'x');
  ASSERT_NE(PSE30_make_filename(buf, ok.c_str(), 4), nullptr);
  EXPECT_EQ(std::strlen(buf), 1011u + 1 + 19);
  EXPECT_EQ(PSE30_make_filename(buf, too_long.c_str(), 0), nullptr);
  char f[CADB_PATH_BUF];
  EXPECT_STREQ(make_fname(f, "c:\\dir", "name", "ext"), "c:/dir/name.ext");
  EXPECT_STREQ(make_fname(f, nullptr, "name", nullptr), "name");
  EXPECT_EQ(make_fname(f, std::string(1030, 'y').c_str(), "n", nullptr), nullptr);
}

TEST(Pse30Files, EraseOverwritesInPlaceAndNeverThroughALink) {
  test::TempDir t;
  const std::string a = t.file("a"), hard = t.file("hard"), target = t.file("target"), link = t.file("link");
  test::write_bytes(a, Bytes(5000, 0x5C));
  ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
  ASSERT_EQ(PSE30_erase_file(a.c_str()), 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(test::read_bytes(hard), Bytes(5000, 0));  // the old blocks themselves were overwritten
  test::write_bytes(target, Bytes(10, 7));
  fs::create_symlink(target, link);
  ASSERT_EQ(PSE30_erase_file(link.c_str()), 1);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::read_bytes(target), Bytes(10, 7));
  ERR_clear_error();
  EXPECT_EQ(PSE30_erase_file(t.file("missing").c_str()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PSE, PSE_F_PSE30_READ, ERR_R_INTERNAL_ERROR));
  ERR_clear_error();
}

TEST(Pse30Files, ReadAndWriteHelpers) {
  test::TempDir t;
  const std::string p = t.file("x/y/z");
  EXPECT_EQ(PSE30_write_file(p.c_str(), "abc", 3), 3);
  EXPECT_EQ(PSE30_file_exists(p.c_str()), 1);
  char buf[8] = {};
  EXPECT_EQ(PSE30_read_file(p.c_str(), buf, 2), 2);
  EXPECT_EQ(PSE30_read_file(p.c_str(), buf, 8), 3);
  EXPECT_EQ(PSE30_read_file(t.file("none").c_str(), buf, 8), -1);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// Two processes that read copies of one legacy directory must not draw the
// same stream: the first share is mixed with fresh system bytes.
TEST(Pse30Seed, TheFirstShareIsNotTheWholeSeed) {
  test::TempDir t;
  Bytes draws[2];
  for (int i = 0; i < 2; i++) {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    const std::string d = t.file("copy" + std::to_string(i));
    fs::copy(test::data_path("pse_legacy"), d, fs::copy_options::recursive);
    test::PsePtr pse = test::own(HVXLIB_init_ex(d.c_str(), nullptr));
    ASSERT_TRUE(pse);
    draws[i] = Bytes(32);
    ASSERT_EQ(RAND_bytes(draws[i].data(), 32), 32);
  }
  EXPECT_NE(draws[0], draws[1]);
  PSE_rand_close();
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(Pse30Convert, AFailedRewriteClosesTheGeneratorAndKeepsTheKeyFile) {
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  test::TempDir t;
  const std::string d = t.file("legacy");
  fs::copy(test::data_path("pse_legacy"), d, fs::copy_options::recursive);
  fs::create_directory(d + "/gk.db2");  // the copy cannot be made
  const Bytes gk = test::read_bytes(d + "/gk.db3");
  EXPECT_EQ(HVXLIB_init_ex(d.c_str(), nullptr), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PSE, PSE_F_HVXLIB_INIT, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(test::read_bytes(d + "/gk.db3"), gk);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

// Token paths, the readability rule of CKA_ID and the PIN bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/charset.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

// Tables and single cases check rules that need no token: how a path splits into module, slot and
// object name, when a CKA_ID counts as text, and how a reported PIN maximum becomes a buffer size.
// Each row of the two main tables runs as a test named after its first field. The output buffers
// are filled with junk beforehand, so the split is also shown to reset them when the path is no
// token path.
struct PathCase {
  const char* name;
  const char* path;
  int split;           // pkcs11_path_split result
  const char* module;  // when split
  // -1 if no slot is given, and also what a failed split leaves behind.
  int slot;
  const char* obj;   // pkcs11_get_obj_id with a base-path buffer, nullptr for NULL
  const char* base;  // the base path then
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }


// Whatever follows "pkcs11" up to the colon is the slot: "pkcs112" gives 2 and "pkcs1110" gives
// 10, while a non-number as in "pkcs11x" gives 0, not -1. Slashes count as backslashes, one of
// them must follow the colon, and the prefix is case-sensitive.
const PathCase kPaths[] = {
    {"slashes", "pkcs11:/mymod/keys/k1", 1, "mymod", -1, "keys\\k1", "pkcs11:\\mymod"},
    {"backslashes", "pkcs11:\\mymod\\keys\\k1", 1, "mymod", -1, "keys\\k1", "pkcs11:\\mymod"},
    {"slot2", "pkcs112:\\mymod\\k", 1, "mymod", 2, "k", "pkcs112:\\mymod"},
    {"slot10", "pkcs1110:/m/k", 1, "m", 10, "k", "pkcs1110:\\m"},
    {"no_digits", "pkcs11x:\\mymod", 1, "mymod", 0, nullptr, ""},
    {"no_object", "pkcs11:\\mymod", 1, "mymod", -1, nullptr, ""},
    {"empty_object", "pkcs11:\\mymod\\", 1, "mymod", -1, nullptr, "pkcs11:\\mymod"},
    {"no_colon", "pkcs11\\mymod", 0, "", -1, nullptr, ""},
    {"no_backslash", "pkcs11:mymod\\k", 0, "", -1, nullptr, ""},
    {"not_token", "/tmp/file", 0, "", -1, nullptr, ""},
    {"upper_case", "PKCS11:\\mymod\\k", 0, "", -1, nullptr, ""},
};

class Pkcs11Path : public ::testing::TestWithParam<PathCase> {};

TEST_P(Pkcs11Path, SplitAndObjectName) {
  const PathCase& c = GetParam();
  // Room for the longest accepted path, 1024 characters, and its closing zero.
  char module[1025] = "junk";
  int slot = 99;
  EXPECT_EQ(pkcs11_path_split(c.path, module, &slot), c.split);
  EXPECT_STREQ(module, c.module);
  EXPECT_EQ(slot, c.slot);
  char base[1025] = "junk";
  char* obj = pkcs11_get_obj_id(c.path, base);
  if (c.obj == nullptr) {
    EXPECT_EQ(obj, nullptr) << obj;
  } else {
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(obj, c.obj);
    EXPECT_STREQ(base, c.base);
  }
  // The caller owns the returned name; freeing a null pointer does nothing, so both branches may
  // end here.
  std::free(obj);
}

INSTANTIATE_TEST_SUITE_P(All, Pkcs11Path, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// With no buffer for the base path, a path that is no token path is returned whole, its slashes
// turned. With a buffer the same "pkcs11\\mymod" gives null, as the no_colon row shows.
TEST(Pkcs11PathName, WithoutBaseBufferAPlainPathIsTheName) {
  char* a = pkcs11_get_obj_id("pkcs11\\mymod", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "pkcs11\\mymod");
  std::free(a);
  char* b = pkcs11_get_obj_id("dir/key", nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "dir\\key");
  std::free(b);
  EXPECT_EQ(pkcs11_get_obj_id(nullptr, nullptr), nullptr);
}

TEST(Pkcs11PathName, LongPathIsNoTokenPath) {
  // The prefix has 10 characters, so 10 + 1014 makes 1024, the longest path accepted; one more "k"
  // is refused. Null outputs are allowed when only the verdict matters.
  std::string p = "pkcs11:\\m\\" + std::string(1014, 'k');
  ASSERT_EQ(p.size(), 1024u);
  EXPECT_EQ(pkcs11_path_split(p.c_str(), nullptr, nullptr), 1);
  p += "k";
  EXPECT_EQ(pkcs11_path_split(p.c_str(), nullptr, nullptr), 0);
  char base[1025];
  EXPECT_EQ(pkcs11_get_obj_id(p.c_str(), base), nullptr);
}

TEST(Pkcs11PathName, ObjectNameLeavesTheInputSetAsUtf8) {
  const int saved = X509_NAME_get_insymset();
  X509_NAME_set_insymset(SYMSET_CP1251);
  char* n = pkcs11_get_obj_id("pkcs11:\\m\\\xEF\xF0", nullptr);  // "пр" in CP1251
  // Restored before the assertion, which would leave the test on failure with the input set still
  // changed.
  X509_NAME_set_insymset(saved);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "\xD0\xBF\xD1\x80");
  std::free(n);
}

// The CKA_ID readability rule.
struct IdCase {
  const char* name;
  const char* hex;
  bool text;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }


// Valid UTF-8 is not enough: U+00E9 is refused, and U+0400 and U+0450 are refused right beside the
// accepted U+0401 and U+0451. One control character spoils an id, as in 610a. Three-byte
// characters pass, but four-byte, overlong and cut-off sequences do not.
const IdCase kIds[] = {
    {"ascii", "616263", true},                      // "abc"
    {"cyrillic", "d09fd180d0b8d0b2d0b5d182", true},  // "Привет"
    {"yo", "d081d191", true},                       // U+0401 U+0451
    {"e_acute", "c3a9", false},                     // U+00E9
    {"u0400", "d080", false},
    {"u0450", "d190", false},
    {"binary", "01ff", false},
    {"control", "610a", false},
    {"delete", "617f", false},
    {"overlong", "c0af", false},
    {"overlong_3", "e081af", false},
    {"invalid_lead", "80", false},
    {"truncated", "e4b8", false},
    {"beyond_bmp", "f09f9880", false},
    {"cjk", "e4b8ade69687", true},  // U+4E2D U+6587
    {"mixed_cjk", "41e4b8ad", true},
};

class Pkcs11IdRule : public ::testing::TestWithParam<IdCase> {};

TEST_P(Pkcs11IdRule, TextOrHex) {
  const auto b = test::unhex(GetParam().hex);
  EXPECT_EQ(pkcs11_id_is_text(b.data(), b.size()), GetParam().text ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(All, Pkcs11IdRule, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

// A reported 0 would leave no buffer at all and becomes 16. Values from 1 to 1024 stay as they
// are, and larger ones, the "unavailable" marker included, are cut to 1024.
TEST(Pkcs11PinBound, ReportedMaximumToBufferSize) {
  struct {
    CK_ULONG reported, used;
  } cases[] = {{0, 16}, {1, 1}, {255, 255}, {1024, 1024}, {1025, 1024}, {CK_UNAVAILABLE_INFORMATION, 1024},
               {CK_UNAVAILABLE_INFORMATION - 1, 1024}};
  for (const auto& c : cases) EXPECT_EQ(pkcs11_max_pin_len(c.reported), c.used) << c.reported;
}

}  // namespace
}  // namespace vorna

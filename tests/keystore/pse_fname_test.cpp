// Names of the files of a PSE directory.
#include <gtest/gtest.h>

#include <string>

#include "core/path.hpp"
#include "keystore/pse_fname.hpp"

namespace vorna {
namespace {

// Checks how a PSE directory is joined with the fixed file names and with the numbered key files,
// against paths written out in full. The functions fill a caller's buffer of CADB_PATH_BUF bytes
// and return null when they refuse. No file is opened.
TEST(PseFname, TableNames) {
  const char* expected[] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"};
  char buf[CADB_PATH_BUF];
  for (int i = 0; i < PSE_FILE_COUNT; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(PSE_CTX_make_fname(buf, "/tmp/pse", i), buf);
    EXPECT_EQ(std::string(buf), std::string("/tmp/pse/") + expected[i]);
  }
  // The path layer's joining: backslashes become slashes, no doubled slash.
  ASSERT_NE(PSE_CTX_make_fname(buf, "c:\\pse\\", PSE_FILE_KEK), nullptr);
  EXPECT_STREQ(buf, "c:/pse/kek.opq");
  // Valid indexes run from 0 to PSE_FILE_COUNT - 1, so the count itself is refused.
  for (int bad : {-1, static_cast<int>(PSE_FILE_COUNT), 255}) EXPECT_EQ(PSE_CTX_make_fname(buf, "/tmp/pse", bad), nullptr);
  EXPECT_EQ(PSE_CTX_make_fname(buf, nullptr, 0), nullptr);
  EXPECT_EQ(PSE_CTX_make_fname(nullptr, "/tmp", 0), nullptr);
}

TEST(PseFname, KeyFiles) {
  char buf[CADB_PATH_BUF];
  ASSERT_NE(PSE_CTX_pkey_fname("/tmp/pse", buf), nullptr);
  EXPECT_STREQ(buf, "/tmp/pse/keys/00000001.key");
  // The index becomes eight upper-case hex digits: 255 is 000000FF. The form without an index
  // names key 1.
  ASSERT_NE(PSE_CTX_pkey_fname_by_index("/tmp/pse", 255, buf), nullptr);
  EXPECT_STREQ(buf, "/tmp/pse/keys/000000FF.key");
  ASSERT_NE(PSE_CTX_pkey_fname_by_index("d", 0xABCDEF12u, buf), nullptr);
  EXPECT_STREQ(buf, "d/keys/ABCDEF12.key");
  EXPECT_EQ(PSE_CTX_pkey_fname(nullptr, buf), nullptr);
}

TEST(PseFname, LongDirectoriesAreRefused) {
  char buf[CADB_PATH_BUF];
  const std::string longest(PSE_DIR_MAX - 1, 'd'), too_long(PSE_DIR_MAX, 'd');
  ASSERT_NE(PSE_CTX_make_fname(buf, longest.c_str(), PSE_FILE_MASKS), nullptr);
  EXPECT_EQ(std::string(buf), longest + "/masks.db3");
  EXPECT_EQ(PSE_CTX_make_fname(buf, too_long.c_str(), PSE_FILE_MASKS), nullptr);
  EXPECT_EQ(PSE_CTX_pkey_fname(too_long.c_str(), buf), nullptr);
  // The key file name of the longest directory does not fit the buffer.
  EXPECT_EQ(PSE_CTX_pkey_fname_by_index(longest.c_str(), 1, buf), nullptr);
  // "/keys/00000001.key" has 18 characters and the terminating zero takes one, so this directory
  // fills the buffer exactly.
  const std::string fits(CADB_PATH_BUF - 1 - 18, 'd');
  ASSERT_NE(PSE_CTX_pkey_fname(fits.c_str(), buf), nullptr);
  EXPECT_EQ(std::string(buf), fits + "/keys/00000001.key");
}

}  // namespace
}  // namespace vorna

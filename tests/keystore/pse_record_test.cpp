// The PSE record and its seal of 32-byte secrets (the random state).
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "keystore/pse_record.hpp"
#include "tests/keystore/pse_fixture.hpp"

namespace vorna {
namespace {

using test::Bytes;

using PseRecord = test::PseTest;

// Sealing the fixture's state must give its stored blob byte for byte, so nothing random may enter
// the seal; opening that blob gives the state back.
TEST_F(PseRecord, SealMatchesTheEngine) {
  Bytes blob(36);
  ASSERT_EQ(PSE_write_opaque(pse_, fx_["state"].data(), blob.data()), blob.data());
  EXPECT_EQ(blob, fx_["blob"]);
  EXPECT_EQ(open(fx_["blob"]), fx_["state"]);
}

TEST_F(PseRecord, SealFailures) {
  Bytes out(36);
  // Bytes 0 and 31 are the ends of the sealed 32-byte value, 32 and 35 the ends of the 4-byte MAC:
  // one flipped bit in either part must be refused.
  for (int i : {0, 31, 32, 35}) {
    Bytes bad = fx_["blob"];
    bad[i] ^= 0x01;
    ERR_clear_error();
    EXPECT_EQ(PSE_read_opaque(pse_, bad.data(), out.data()), nullptr) << i;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC) << i;
    EXPECT_TRUE(ERR_check_error(74, 104, 100)) << i;
    EXPECT_TRUE(ERR_check_error(74, 108, 74)) << i;
  }
  ERR_clear_error();
  EXPECT_EQ(PSE_read_opaque(nullptr, fx_["blob"].data(), out.data()), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 108, 74));
  EXPECT_EQ(PSE_write_opaque(pse_, nullptr, out.data()), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 109, 74));
}

TEST(PseReferences, DupAndFree) {
  PSE* p = PSE_new();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->references, 1);
  EXPECT_EQ(PSE_dup(p), p);
  EXPECT_EQ(p->references, 2);
  PSE_free(p);
  // After one dup and one free a reference is left, so p may still be read here; the next free
  // gives up the last one.
  EXPECT_EQ(p->references, 1);
  PSE_free(p);
  PSE_free(nullptr);
}

}  // namespace
}  // namespace vorna

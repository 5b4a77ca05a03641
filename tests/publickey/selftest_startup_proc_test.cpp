// Start-up flag 32 takes the first digests of the built-in tables: taken over
// a changed table, they make the restored table fail the later checks.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "publickey/selftest_pk.hpp"
#include "tests/publickey/selftest_pk_util.hpp"

namespace vorna {
namespace {

TEST(SelfTestStartup, Flag32RunsTheIntegrityCheck) {
  {
    test::ChangedByte changed(GOSTS_get_q_parameter() + 3);
    ASSERT_TRUE(changed.ok());
    _CADB_init(CADB_INIT_LOCKS | CADB_INIT_CHECK_TABLES);
  }
  EXPECT_EQ(GOSTS_check_data_integrity(), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTE, GOSTE_F_DATA_INTEGRITY, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(HVXLIB_check_data_integrity(), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTE, GOSTE_F_GAMMA_FB_CHECK, ERR_R_INTERNAL_ERROR));
  // The curve and S-box digests were taken over unchanged tables.
  EXPECT_EQ(ECGOST_check_data_integrity(), 1);
  EXPECT_EQ(GOSTE_check_data_integrity(), 1);
  EXPECT_EQ(CADB_close(), 0);
}

}  // namespace
}  // namespace vorna

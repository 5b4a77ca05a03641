// Start-up and shutdown in a process of their own.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/startup.hpp"

// Inside the namespace, the toolkit's names win over libcrypto's global ones.
namespace vorna {

TEST(Startup, CounterPairing) {
  EXPECT_EQ(CRYPTO_get_locking_callback(), nullptr);
  CADB_init();
  EXPECT_NE(CRYPTO_get_locking_callback(), nullptr);
  CADB_init();
  EXPECT_EQ(CADB_close(), 1);  // still started
  EXPECT_NE(CRYPTO_get_locking_callback(), nullptr);
  EXPECT_EQ(CADB_close(), 0);  // shut down
  EXPECT_EQ(CRYPTO_get_locking_callback(), nullptr);
  EXPECT_EQ(CADB_close(), -1);  // surplus: touches nothing
  EXPECT_EQ(CADB_close(), -1);
  // The counter stayed at 0: one start and one close pair again.
  CADB_init();
  EXPECT_NE(CRYPTO_get_locking_callback(), nullptr);
  CADB_init();
  EXPECT_EQ(CADB_close(), 1);
  EXPECT_EQ(CADB_close(), 0);
  EXPECT_EQ(CRYPTO_get_locking_callback(), nullptr);
}

TEST(Startup, LocksOnlyAndRestart) {
  _CADB_init(CADB_INIT_LOCKS);
  EXPECT_EQ(HVX_init(), 1);
  EXPECT_EQ(HVX_init(), 1);
  EXPECT_EQ(HVX_loaded(), 1);
  ERR_put_error(66, 1, 12, "f", 1);
  EXPECT_NE(ERR_peek_error(), 0UL);
  EXPECT_EQ(CADB_close(), 0);
  // Shutdown removed this thread's state.
  EXPECT_EQ(ERR_peek_error(), 0UL);
  CADB_clear_error();
  for (int i = 0; i < 3; i++) {
    cadb_init();
    ERR_put_error(66, 1, 12, "f", 1);
    cadb_fini();
  }
  EXPECT_EQ(CRYPTO_get_locking_callback(), nullptr);
}

TEST(Startup, HvxCloseWithoutStart) {
  HVX_close();
  HVX_close();
  SUCCEED();
}

}  // namespace vorna

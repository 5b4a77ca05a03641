// The finaliser leaves the key cache and the core alone while a native runs
// (a daemon thread while the JVM exits), and a native that comes after the
// door closed is not admitted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/startup.hpp"
#include "keystore/jni/jni_frame.hpp"
#include "keystore/jni/pkey_cache.hpp"

namespace vorna {
namespace {

TEST(JniFinaliser, LeavesSharedStateWhileANativeRuns) {
  cadb_init();
  PKEY_CTX* ctx = PKEY_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(PKEY_CACHE_put_pkey("pkcs11:\\vtoken\\k1", ctx), 1);

  std::atomic<int> stage{0};
  std::thread native([&] {
    JniInFlight in;
    EXPECT_TRUE(in.admitted());
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    // The cache is still there for the running native.
    PKEY_CTX* c = PKEY_CACHE_get_pkey("pkcs11:\\vtoken\\k1");
    EXPECT_EQ(c, ctx);
    PKEY_CTX_free(c);
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(jni_natives_in_flight(), 1);
  cadb_fini();
  EXPECT_EQ(PKEY_CACHE_num_entries(), 1u);
  {
    JniInFlight late;
    EXPECT_FALSE(late.admitted());
  }
  stage = 2;
  native.join();
  EXPECT_EQ(jni_natives_in_flight(), 0);

  // With nothing in flight the finaliser releases the cache.
  cadb_fini();
  EXPECT_EQ(PKEY_CACHE_num_entries(), 0u);
  EXPECT_EQ(ctx->references, 1);
  PKEY_CTX_free(ctx);

  // A new start opens the door again.
  cadb_init();
  {
    JniInFlight again;
    EXPECT_TRUE(again.admitted());
  }
  cadb_fini();
}

}  // namespace
}  // namespace vorna

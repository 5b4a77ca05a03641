// Start and close of the handle interface in a process of its own, which
// starts nothing itself. It runs once without the companion entropy library
// on the library path and once with the tests' stand-in "libquillo.so".
#include <gtest/gtest.h>
#include <dlfcn.h>

#include "appservices/hvx.hpp"
#include "core/lock.hpp"
#include "symmetric/rand_entropy.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/standins.hpp"

namespace vorna {
namespace {

bool standin_on_path() {
  void* h = dlopen("libquillo.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// The stand-in's callback while the library is loaded, else NULL.
RAND_ENTROPY_CB loaded_callback() {
  void* h = dlopen("libquillo.so", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto cb = reinterpret_cast<RAND_ENTROPY_CB>(dlsym(h, "entropy_gathering_cb"));
  dlclose(h);
  return cb;
}

#define NEED_STANDIN(want) VORNA_NEED_STANDINS(standin_on_path(), (want))

TEST(HvxInit, WithoutCompanionTheBuiltInGathererStays) {
  NEED_STANDIN(false);
  EXPECT_EQ(HVX_Inited(), 0);
  EXPECT_EQ(HVX_Init(), 1);
  EXPECT_EQ(HVX_Inited(), 1);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), entropy_gathering_default);
  EXPECT_EQ(HVX_Close(), 1);
  EXPECT_EQ(HVX_Inited(), 0);
}

TEST(HvxInit, CompanionCallbackInThenOutAfterClose) {
  NEED_STANDIN(true);
  ASSERT_EQ(HVX_Init(), 1);
  RAND_ENTROPY_CB cb = loaded_callback();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), cb);
  EXPECT_EQ(HVX_Close(), 1);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), entropy_gathering_default);
  EXPECT_EQ(loaded_callback(), nullptr);  // unmapped
  // A second start opens it again.
  ASSERT_EQ(HVX_Init(), 1);
  EXPECT_NE(loaded_callback(), nullptr);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), loaded_callback());
  EXPECT_EQ(HVX_Close(), 1);
}

TEST(HvxInit, NotCountedAndUnderLock18) {
  EXPECT_EQ(HVX_Close(), 1);  // not started: still 1
  EXPECT_EQ(HVX_Init(), 1);
  {
    test::LockRecorder rec;
    EXPECT_EQ(HVX_Init(), 1);  // does nothing more
    EXPECT_EQ(HVX_Inited(), 1);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_MALLOC));
    EXPECT_TRUE(rec.balanced());
  }
  EXPECT_EQ(HVX_Close(), 1);  // one close closes
  EXPECT_EQ(HVX_Inited(), 0);
  EXPECT_EQ(HVX_Close(), 1);
}

}  // namespace
}  // namespace vorna

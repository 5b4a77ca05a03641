// Start-up's bring-up of the hardware generator, and the companion entropy
// library, in a process of their own. The program runs once without the
// stand-in libraries on the library path and once with them; each test skips
// when its case is not the one on this run.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pse_rand.hpp"
#include "core/rand.hpp"
#include "symmetric/rand_gamma.hpp"
#include "tests/support/standins.hpp"

namespace vorna {
namespace {

bool on_path(const char* lib) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

#define NEED_STANDINS(want) VORNA_NEED_STANDINS(on_path("libsobol.so"), (want))

class RandStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VORNA_SOBOL_CARD");
    unsetenv("VORNA_SOBOL_FAILS");
  }
};

TEST_F(RandStartup, WithoutTheCardLibraryNothingIsInstalled) {
  NEED_STANDINS(false);
  CADB_init();
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(PSE_get_hwrand_type(), 0);
  CADB_close();
}

TEST_F(RandStartup, CardSeedsTheGammaGenerator) {
  NEED_STANDINS(true);
  CADB_init();
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  EXPECT_EQ(PSE_get_hwrand_type(), 4);
  EXPECT_EQ(PSE_rand_inited(), 1);
  std::vector<unsigned char> b(64);
  EXPECT_TRUE(rand_fill(b.data(), 64));
  // The card library was closed once it gave the seed.
  EXPECT_EQ(dlopen("libsobol.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  PSE_rand_close();
  EXPECT_EQ(PSE_get_hwrand_type(), 0);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  CADB_close();
}

TEST_F(RandStartup, FailingCardLeavesNothingBehind) {
  NEED_STANDINS(true);
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {{"VORNA_SOBOL_CARD", "absent"}, {"VORNA_SOBOL_FAILS", "6"}};
  for (const Case& c : cases) {
    setenv(c.var, c.value, 1);
    CADB_init();
    EXPECT_EQ(RAND_get_rand_method(), nullptr) << c.var;
    EXPECT_EQ(ERR_peek_error(), 0UL) << c.var;
    EXPECT_EQ(PSE_get_hwrand_type(), 0) << c.var;
    CADB_close();
    unsetenv(c.var);
  }
}

TEST_F(RandStartup, HardwareGeneratorLeftInstalled) {
  NEED_STANDINS(true);
  _CADB_init(CADB_INIT_LOCKS);
  const unsigned char types[] = {9, 4, 0};
  EXPECT_EQ(PSE_rand_init_hardware(types), 1);
  EXPECT_EQ(PSE_get_hwrand_type(), 4);
  std::vector<unsigned char> b(40);
  EXPECT_TRUE(rand_fill(b.data(), 40));
  for (int i = 0; i < 40; i++) EXPECT_EQ(b[i], i);  // the stand-in card's counter
  PSE_rand_close();
  const unsigned char none[] = {9, 0};
  EXPECT_EQ(PSE_pseudo_rand_init_hardware(none), 0);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  CADB_close();
}

TEST_F(RandStartup, CompanionEntropyLibrary) {
  NEED_STANDINS(true);
  _CADB_init(CADB_INIT_LOCKS);
  char name[64];
  std::snprintf(name, sizeof name, RAND_ENTROPY_LIB_FORMAT, RAND_ENTROPY_LIB_BASE);
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << name;
  auto cb = reinterpret_cast<RAND_ENTROPY_CB>(dlsym(h, RAND_ENTROPY_LIB_SYMBOL));
  ASSERT_NE(cb, nullptr);
  RAND_set_entropy_gathering_cb(cb);
  EXPECT_EQ(PSE_pseudo_rand_init(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  PSE_rand_close();
  RAND_set_entropy_gathering_cb(nullptr);
  dlclose(h);
  CADB_close();
}

}  // namespace
}  // namespace vorna

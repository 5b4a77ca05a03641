// Start and close of the time-stamp interface in a process of its own, which
// starts nothing itself. The program runs once without the stand-in card
// library on the library path and once with it: the interface's start-up
// never brings the hardware generator up, while the full start-up does.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>

#include "appservices/tsp_evp.hpp"
#include "core/err_str.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/pse_rand.hpp"
#include "tests/support/standins.hpp"

namespace vorna {
namespace {

bool card_on_path() {
  void* h = dlopen("libsobol.so", RTLD_NOW | RTLD_LOCAL);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

std::string entry_text(int func, int reason) {
  char buf[256];
  ERR_error_string(ERR_PACK(ERR_LIB_TSP, func, reason), buf);
  return buf;
}

TEST(TspInit, LoadsTheTextsWithoutTheHardwareGenerator) {
  const std::string before = entry_text(TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_INVALID_NONCE);
  EXPECT_EQ(before.find("invalid nonce"), std::string::npos) << before;
  TSP_Init();
  EXPECT_EQ(PSE_get_hwrand_type(), 0);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(TSP_RandInited(), 0);
  const std::string text = entry_text(TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_INVALID_NONCE);
  EXPECT_NE(text.find("invalid nonce"), std::string::npos) << text;
  EXPECT_NE(text.find("TIME_STAMP_TOKEN_verify"), std::string::npos) << text;
  EXPECT_EQ(TSP_Close(), 0);
}

TEST(TspInit, FullStartUpWouldBringTheCardUp) {
  VORNA_NEED_STANDINS(card_on_path(), true);
  // The control: with the card on the path the full start-up seeds from it.
  CADB_init();
  EXPECT_EQ(PSE_get_hwrand_type(), 4);
  PSE_rand_close();
  CADB_close();
  TSP_Init();
  EXPECT_EQ(PSE_get_hwrand_type(), 0);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_EQ(TSP_Close(), 0);
}

}  // namespace
}  // namespace vorna

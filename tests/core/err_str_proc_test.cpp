// Error texts across a full shutdown and restart, in a process of their own.
#include <gtest/gtest.h>

#include <string>

#include "core/err_str.hpp"
#include "core/err_str_tables.hpp"
#include "core/startup.hpp"

namespace vorna {

namespace {
std::string render(unsigned long e) {
  char buf[256];
  return ERR_error_string(e, buf);
}

// Number of core rows whose reason/function/library text can be looked up.
int texts_found() {
  int n = 0;
  for (const ErrTable* t = err_core_tables; t->name != nullptr; t++)
    for (const ERR_STRING_DATA* r = t->rows; r->error != 0; r++)
      if (ERR_lib_error_string(r->error) != nullptr || ERR_func_error_string(r->error) != nullptr ||
          ERR_reason_error_string(r->error) != nullptr)
        n++;
  return n;
}
}  // namespace

// One test: the steps depend on the process's history.
TEST(ErrTextLifecycle, LoadFreeAndReloadAfterRestart) {
  EXPECT_EQ(ERR_get_next_error_library(), 64);
  EXPECT_EQ(ERR_get_next_error_library(), 65);
  // Nothing loaded: numeric forms only.
  EXPECT_EQ(ERR_get_string_table(), nullptr);
  EXPECT_EQ(render(0x07068042UL), "error:07068042::lib(7) :func(104) :reason(66)");

  // The start-up loaders alone leave library 85 without texts.
  ERR_load_crypto_strings();
  EXPECT_EQ(render(0x55001064UL), "error:55001064::lib(85) :func(1) :reason(100)");
  EXPECT_EQ(render(0x07068042UL), "error:07068042:memory buffer routines:func(104) :CADB lib");
  ERR_free_strings();
  EXPECT_EQ(ERR_get_string_table(), nullptr);
  EXPECT_EQ(texts_found(), 0);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    CADB_init();
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(13, 0, 144)), "too long");
    EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(32, 0, 0)), "BIO routines");
    EXPECT_GT(texts_found(), 400);
    EXPECT_EQ(CADB_close(), 0);
    // After the shutdown every look-up fails.
    EXPECT_EQ(texts_found(), 0);
    EXPECT_EQ(ERR_reason_error_string(ERR_PACK(0, 0, 33)), nullptr);
  }
}

}  // namespace vorna

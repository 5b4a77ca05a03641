// The hardware-card method against the test's stand-in card library. The
// program runs once without the stand-in on the library path and once with
// it; each test skips when its case is not the one on this run.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "symmetric/rand_methods.hpp"
#include "tests/support/standins.hpp"

namespace vorna {
namespace {

// Probes by really loading the library, then closes it again, because a handle kept here would
// make card_library_loaded() report true whatever the code under test did.
bool standin_on_path() {
  void* h = dlopen("libsobol.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// RTLD_NOLOAD gives a handle only when the library is already in the process, but that handle
// still counts as a reference, so it has to be closed or the library could never unload.
bool card_library_loaded() {
  void* h = dlopen("libsobol.so", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// Returns -1 when the library is not loaded or lacks the symbol. The count lives in the library's
// own static data, so it starts again from zero after an unload and reload.
int standin_calls() {
  void* h = dlopen("libsobol.so", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return -1;
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, "sobol_standin_calls"));
  int n = fn != nullptr ? fn() : -1;
  dlclose(h);
  return n;
}

class RandSable : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VORNA_SOBOL_CARD");
    unsetenv("VORNA_SOBOL_FAILS");
    sable_rand_cleanup();
    ERR_clear_error();
  }
  void TearDown() override {
    sable_rand_cleanup();
    unsetenv("VORNA_SOBOL_CARD");
    unsetenv("VORNA_SOBOL_FAILS");
    ERR_clear_error();
  }
};

// Skips the test unless the stand-in's presence on the library path is `want`.
#define NEED_STANDIN(want) VORNA_NEED_STANDINS(standin_on_path(), (want))

TEST_F(RandSable, LibraryMissing) {
  NEED_STANDIN(false);
  unsigned char b[8];
  // The second round shows that a failed bring-up leaves no state behind that changes the next
  // result or its error.
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(sable_rand_init(nullptr, nullptr), 0);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 119, 12));
    EXPECT_EQ(sable_rand_bytes(b, 8), 0);
  }
}

TEST_F(RandSable, NoCardClosesTheLibrary) {
  NEED_STANDIN(true);
  setenv("VORNA_SOBOL_CARD", "absent", 1);
  EXPECT_EQ(sable_rand_init(nullptr, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 119, 12));
  EXPECT_FALSE(card_library_loaded());
  unsigned char b[8];
  EXPECT_EQ(sable_rand_bytes(b, 8), 0);
  // A later bring-up starts from scratch.
  unsetenv("VORNA_SOBOL_CARD");
  EXPECT_EQ(sable_rand_init(nullptr, nullptr), 1);
  EXPECT_EQ(sable_rand_init(nullptr, nullptr), 1);
  EXPECT_TRUE(card_library_loaded());
  // One cleanup unloads the library after two successful inits, so a repeated init must not hold a
  // second reference.
  EXPECT_EQ(sable_rand_cleanup(), 1);
  EXPECT_FALSE(card_library_loaded());
}

TEST_F(RandSable, FailingReads) {
  NEED_STANDIN(true);
  struct Case {
    const char* fails;
    int result;
    int calls;
  } cases[] = {{"0", 32, 1}, {"5", 32, 6}, {"6", 0, 6}};
  // With "5", five reads fail and the sixth succeeds, giving 6 calls and 32 bytes. With "6", the
  // sixth failure ends the attempts, giving 6 calls and a result of 0.
  for (const Case& c : cases) {
    setenv("VORNA_SOBOL_FAILS", c.fails, 1);
    ASSERT_EQ(sable_rand_init(nullptr, nullptr), 1);
    std::vector<unsigned char> b(32, 0xEE);
    EXPECT_EQ(sable_rand_bytes(b.data(), 32), c.result) << c.fails;
    EXPECT_EQ(standin_calls(), c.calls) << c.fails;
    if (c.result == 0) {
      EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 118, 12));
    } else {
      for (int i = 0; i < 32; i++) EXPECT_EQ(b[i], i) << c.fails;
    }
    sable_rand_cleanup();
  }
}

TEST_F(RandSable, FortyBytesInTwoReadsAndTheRestBuffered) {
  NEED_STANDIN(true);
  ASSERT_EQ(sable_rand_init(nullptr, nullptr), 1);
  std::vector<unsigned char> b(40);
  EXPECT_EQ(sable_rand_bytes(b.data(), 40), 40);
  EXPECT_EQ(standin_calls(), 2);
  for (int i = 0; i < 40; i++) EXPECT_EQ(b[i], i);
  std::vector<unsigned char> rest(24);
  EXPECT_EQ(sable_rand_bytes(rest.data(), 24), 24);
  EXPECT_EQ(standin_calls(), 2);
  for (int i = 0; i < 24; i++) EXPECT_EQ(rest[i], 40 + i);
  // The 40 and 24 bytes used up both 32-byte reads, so one more byte costs a third read, whose
  // first value is 32 * 2 + 0 = 64.
  EXPECT_EQ(sable_rand_bytes(rest.data(), 1), 1);
  EXPECT_EQ(standin_calls(), 3);
  EXPECT_EQ(rest[0], 64);
}

TEST_F(RandSable, MethodTable) {
  const RAND_METHOD* m = RAND_sable();
  EXPECT_EQ(m->bytes, sable_rand_bytes);
  EXPECT_EQ(m->init, sable_rand_init);
  EXPECT_EQ(m->cleanup, sable_rand_cleanup);
  EXPECT_EQ(m->seed, nullptr);
  EXPECT_EQ(m->flags, 0UL);
}

}  // namespace
}  // namespace vorna

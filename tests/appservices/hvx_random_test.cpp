// The random generator through the handle interface with a key store that
// brings its own generator up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "appservices/hvx.hpp"
#include "core/rand.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_rand.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/rand_entropy.hpp"
#include "tests/appservices/hvx_support.hpp"

namespace vorna {
namespace {

// Calls update until it returns nonzero, at most 100000 times, and gives 0 if that never happens.
// The requested byte count and the key callback are ignored, so update alone decides when enough
// has been gathered.
int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

using Ctx = test::Ptr<PSE_CTX, PSE_CTX_free>;

class HvxRandomPse : public ::testing::Test {
 protected:
  // The generator, the method and the gathering callback are process-wide, so they are reset here
  // as well as in TearDown; otherwise a generator left running by an earlier test would be found
  // already up.
  void SetUp() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(busy_gatherer);
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/hvx_pseXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(nullptr);
    std::filesystem::remove_all(dir_);
    test::codes();
  }
  Ctx ctx() {
    Ctx c(PSE_CTX_new());
    if (c) PSE_CTX_set_path(c.get(), (dir_ + "/pse").c_str(), 0);
    return c;
  }
  std::string dir_;
};

TEST_F(HvxRandomPse, InitReadsTheStoreAndBringsItsGeneratorUp) {
  {
    Ctx w = ctx();
    ASSERT_EQ(PSE_CTX_generate(w.get()), 1);
    ASSERT_EQ(PSE_CTX_write(w.get()), 1);
  }
  // Generating the store may leave a generator running, and the checks below need a process
  // without one.
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(HVX_RandomInited(), 0);
  unsigned char buf[16] = {0};
  EXPECT_EQ(HVX_RandomBytes(buf, 16), 0);

  Ctx r = ctx();
  ASSERT_EQ(HVX_RandomInit(r.get()), 1);
  EXPECT_EQ(HVX_RandomInited(), PSE_RAND_TYPE_GAMMA);
  EXPECT_EQ(HVX_RandomGetType(), PSE_RAND_TYPE_GAMMA);
  EXPECT_EQ(HVX_RandomBytes(buf, 16), 1);
  EXPECT_NE(test::Bytes(buf, buf + 16), test::Bytes(16, 0));
  // A second init finds the generator running and reads nothing.
  Ctx none(PSE_CTX_new());
  // This context was given no path.
  EXPECT_EQ(HVX_RandomInit(none.get()), 1);
  test::Key k(HVX_SecretKeyGenerate(HVX_ALG_GOST28147));
  EXPECT_NE(k, nullptr);
  EXPECT_EQ(HVX_RandomClose(), 1);
  EXPECT_EQ(HVX_RandomInited(), 0);
  EXPECT_EQ(HVX_RandomClose(), 0);
  EXPECT_EQ(HVX_GetLastError(), LAST_ERROR_BAD_STATE);
}

}  // namespace
}  // namespace vorna

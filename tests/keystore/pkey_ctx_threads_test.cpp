// Eight threads, each with its own context on one shared PSE, read the same
// key file and sign with it; the shared counts (the PSE's, the records')
// stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

class PkeyCtxThreads : public test::PseTest {};

TEST_F(PkeyCtxThreads, EightContextsOnOnePseReadAndSign) {
  test::RandScope rnd;
  const std::string dir = test::temp_dir("threads");
  const std::string path = dir + "/k.der";
  {
    test::PkeyCtx w(PKEY_CTX_new());
    ASSERT_EQ(PKEY_CTX_generate_key_pair(w.get(), 388, 0), 1);
    ASSERT_EQ(PKEY_CTX_set_path(w.get(), path.c_str()), 1);
    ASSERT_EQ(PKEY_CTX_write(w.get(), 1, 0), 1);
  }
  const int refs = pse_->references;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 4; round++) {
        PKEY_CTX* ctx = PKEY_CTX_new();
        bool ok = PKEY_CTX_set_PSE(ctx, pse_) == 1 && PKEY_CTX_set_path(ctx, path.c_str()) == 1 &&
                  PKEY_CTX_read(ctx) == 1;
        PKEY* k = ok ? PKEY_CTX_get_pkey(ctx) : nullptr;
        if (k != nullptr) {
          CRYPTO_add(&k->references, 1, CRYPTO_LOCK_X509_PKEY);  // kept beyond the context
          PKEY_CTX_free(ctx);
          ctx = nullptr;
          ok = test::signs(k->key);
          PKEY_free(k);
        }
        PKEY_CTX_free(ctx);
        if (ok) good++;
        ERR_clear_error();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_EQ(pse_->references, refs);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna

// A PSE random bring-up racing the core's stop and start, on eight threads
// with the start-up mutexes installed: the random service takes lock 17
// before 25 everywhere, so nothing deadlocks (and the ThreadSanitizer run
// reports no lock-order inversion).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/pse_rand.hpp"
#include "tests/keystore/pse_fixture.hpp"

namespace vorna {

TEST(PseRandThreads, BringUpRacesCoreStopAndStart) {
  _CADB_init(CADB_INIT_LOCKS);
  auto fx = test::pse_fixture();
  ASSERT_EQ(fx["blob"].size(), 36u);
  PSE* pse = test::make_pse(fx["kek"]);
  ASSERT_NE(pse, nullptr);
  std::atomic<int> brought_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, blob = fx["blob"]]() mutable {
      for (int i = 0; i < 50; ++i) {
        int len = 0;
        if (PSE_pseudo_rand_init(pse, blob.data(), &len, nullptr, nullptr) == 1) brought_up++;
        unsigned char b[16];
        RAND_bytes(b, 16);  // may find the generator closed meanwhile
        PSE_rand_close();
      }
      ERR_remove_state(0);
    });
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        HVX_close();
        HVX_init();
      }
      ERR_remove_state(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(brought_up.load(), 0);
  PSE_free(pse);
  EXPECT_EQ(CADB_close(), 0);
}

}  // namespace vorna

// The static round tables formed by many threads at once, in a fresh process
// where none is formed yet.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/startup.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

TEST(Gost89Tables, FormedOnceUnderRace) {
  _CADB_init(CADB_INIT_LOCKS);
  const unsigned char* (*const sets[])() = {
      GOSTE_get_sbox,        GOSTH_get_sbox,        GOSTH_get_test_sbox,   CP_GOSTH_get_sbox,
      CP_GOSTE_get_sbox_A,   CP_GOSTE_get_sbox_B,   CP_GOSTE_get_sbox_C,   CP_GOSTE_get_sbox_D,
      TC26_GOSTE_get_sbox_A, TC26_GOSTE_get_sbox_B, TC26_GOSTE_get_sbox_C, TC26_GOSTE_get_sbox_D,
      TC26_GOSTE_get_sbox_E, TC26_GOSTE_get_sbox_F};
  for (auto get : sets) ASSERT_FALSE(GOSTE_static_table(get(), 0)->formed.load());
  constexpr int kThreads = 12;
  std::atomic<int> ready{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) {
      }
      uint32_t want[GOST_STABLE_WORDS];
      for (int i = 0; i < 14; i++) {
        const unsigned char* s = sets[(i + t) % 14]();
        GOSTE c{};
        if (!GOSTE_form_stable(&c, s) || c.owned_table != nullptr) bad++;
        GOSTE_expand_sbox(s, want);
        // The table seen by a thread that did not form it is complete.
        for (int w = 0; w < GOST_STABLE_WORDS; w++)
          if (c.table[w] != want[w]) {
            bad++;
            break;
          }
        GOSTE_clean(&c);
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(bad.load(), 0);
  for (auto get : sets) {
    GOST_STATIC_TABLE* r = GOSTE_static_table(get(), 0);
    EXPECT_TRUE(r->formed.load());
    EXPECT_EQ(r->ptr, r->table);
  }
  CADB_close();
}

}  // namespace vorna

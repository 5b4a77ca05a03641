// The shared round tables are formed by the first key setup of the process:
// several threads keying their first contexts at once all get correct tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/startup.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"

namespace vorna {
namespace {

// Starts eight threads that wait for one another and then key their first contexts together, half
// with Kuznyechik and half with Magma. A thread checks its cipher in both directions against known
// answers and adds to a shared counter on success. The race exists only while no earlier code in
// the process has set up a key, so a test keying either cipher ahead of this one would remove it.
const unsigned char kKuzKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                                   0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                                   0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const unsigned char kKuzPlain[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00,
                                     0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
const unsigned char kKuzCipher[16] = {0x7f, 0x67, 0x9d, 0x90, 0xbe, 0xbc, 0x24, 0x30,
                                      0x5a, 0x46, 0x8d, 0x42, 0xb9, 0xd4, 0xed, 0xcd};
const unsigned char kMagmaKey[32] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55,
                                     0x44, 0x33, 0x22, 0x11, 0x00, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5,
                                     0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
const unsigned char kMagmaPlain[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kMagmaCipher[8] = {0x4e, 0xe9, 0x01, 0xe5, 0xc2, 0xd8, 0xca, 0x3d};

TEST(KuzMagmaTables, FirstKeySetupsRace) {
  cadb_init();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while threads
    // run.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all eight have arrived, so that thread start-up time does not spread out the
      // key setups.
      while (ready.load() < kThreads) {
      }
      unsigned char out[16], back[16];
      bool ok = true;
      if (t % 2 == 0) {
        void* e = KUZ_new();
        void* d = KUZ_new();
        ok = KUZ_init(e, kKuzKey, 1) && KUZ_init(d, kKuzKey, 0);
        KUZ_encrypt_block(e, kKuzPlain, out);
        KUZ_decrypt_block(d, out, back);
        ok = ok && std::memcmp(out, kKuzCipher, 16) == 0 && std::memcmp(back, kKuzPlain, 16) == 0;
        KUZ_free(e);
        KUZ_free(d);
      } else {
        void* k = MAGMA_new();
        ok = MAGMA_init(k, kMagmaKey, 1);
        // Magma fills just the first 8 bytes of the 16-byte buffers, hence the shorter
        // comparisons.
        MAGMA_encrypt_block(k, kMagmaPlain, out);
        MAGMA_decrypt_block(k, out, back);
        ok = ok && std::memcmp(out, kMagmaCipher, 8) == 0 && std::memcmp(back, kMagmaPlain, 8) == 0;
        MAGMA_free(k);
      }
      if (ok) good.fetch_add(1);
    });
  }
  // The threads use ready and good by reference, so they must end before the count is read and
  // before cadb_fini runs.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads);
  cadb_fini();
}

}  // namespace
}  // namespace vorna

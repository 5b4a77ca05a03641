/*
 * Tests the numbered locks: their names, ids handed out at run time, the counter helper,
 * replaceable callbacks and mutexes owned by the caller. CRYPTO_add_lock goes through whichever
 * callbacks are installed, and these are shared by the process, so the callback test puts the old
 * ones back before it ends.
 */
#include "core/lock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Inside the namespace, the toolkit's names win over libcrypto's global ones.
namespace vorna {

// Ids 0 to 47 are built in, with a special text for 0. Negative ids and those from 48 up that were
// never handed out give "ERROR".
TEST(Locks, Names) {
  struct {
    int id;
    const char* name;
  } cases[] = {{-1, "ERROR"}, {0, "<<ERROR>>"}, {1, "err"}, {17, "rand"}, {25, "pse"}, {36, "PKCS11"},
               {47, "kuznyechik"}, {48, "ERROR"}, {1000, "ERROR"}};
  for (auto& c : cases) EXPECT_STREQ(CRYPTO_get_lock_name(c.id), c.name) << c.id;
  EXPECT_EQ(CRYPTO_num_locks(), 48);
}

TEST(Locks, DynamicIds) {
  int a = CRYPTO_get_new_lockid("first");
  int b = CRYPTO_get_new_lockid("second");
  // At least 49, not exactly, because an earlier caller in the process may have taken some ids.
  EXPECT_GE(a, 49);
  EXPECT_EQ(b, a + 1);
  EXPECT_STREQ(CRYPTO_get_lock_name(a), "first");
  EXPECT_STREQ(CRYPTO_get_lock_name(b), "second");
  EXPECT_STREQ(CRYPTO_get_lock_name(b + 1), "ERROR");
  // A lock without a name is refused, and 0 stands for failure.
  EXPECT_EQ(CRYPTO_get_new_lockid(nullptr), 0);
}

TEST(Locks, AddLockUnderThreadContention) {
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      // The counter is a plain int, so the lock alone keeps additions from being lost. 8 threads
      // with 100000 rounds must give exactly 800000.
      for (int i = 0; i < 100000; i++) CRYPTO_add_lock(&counter, 1, 33, "test", 1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 800000);
}

namespace {
int calls = 0;
int last_mode = 0;
void counting_lock(int mode, int, const char*, int) {
  calls++;
  last_mode = mode;
}
// Doubles the amount so its result differs from a plain addition: 3 + 2 * 1 = 5, not 4.
int add_cb(int* p, int amount, int, const char*, int) { return *p + 2 * amount; }
unsigned long fixed_id() { return 4242; }
}  // namespace

TEST(Locks, Callbacks) {
  auto saved = CRYPTO_get_locking_callback();
  CRYPTO_set_locking_callback(counting_lock);
  int v = 1;
  calls = 0;
  EXPECT_EQ(CRYPTO_add_lock(&v, -1, 5, "f", 1), 0);
  EXPECT_EQ(v, 0);
  // One call to lock and one to unlock. The last mode, 10, is unlock (2) combined with write (8),
  // and 9 is lock (1) with write.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last_mode, 10);

  // No callback at all: a plain addition.
  CRYPTO_set_locking_callback(nullptr);
  calls = 0;
  v = 1;
  EXPECT_EQ(CRYPTO_add_lock(&v, -1, 5, "f", 1), 0);
  EXPECT_EQ(calls, 0);
  CRYPTO_lock(9, 5, "f", 1);  // does nothing

  // An add-lock callback computes the value, which is stored.
  CRYPTO_set_add_lock_callback(add_cb);
  v = 3;
  EXPECT_EQ(CRYPTO_add_lock(&v, 1, 5, "f", 1), 5);
  EXPECT_EQ(v, 5);
  CRYPTO_set_add_lock_callback(nullptr);
  // Without this, later tests would run with no locking at all.
  CRYPTO_set_locking_callback(saved);

  CRYPTO_set_id_callback(fixed_id);
  EXPECT_EQ(CRYPTO_thread_id(), 4242UL);
  // Null brings back the default id, taken from pthread_self.
  CRYPTO_set_id_callback(nullptr);
  EXPECT_EQ(CRYPTO_thread_id(), static_cast<unsigned long>(pthread_self()));
}

// 48 is the first number past the built-in locks, and 1 << 20 is far beyond the ids handed out.
// These must return 0 without touching a mutex.
TEST(Locks, OutOfRangeIdsAreIgnored) {
  EXPECT_EQ(unix_locking_callback(9, 48, "f", 1), 0);
  EXPECT_EQ(unix_locking_callback(9, -3, "f", 1), 0);
  EXPECT_EQ(unix_locking_callback(10, 1 << 20, "f", 1), 0);
}

TEST(Locks, PerObjectCalls) {
  pthread_mutex_t m;
  EXPECT_EQ(CRYPTO_lock_data_init(&m), 1);
  EXPECT_EQ(CRYPTO_lock_data(&m), 1);
  // A null mutex counts as success and locks nothing.
  EXPECT_EQ(CRYPTO_lock_data(nullptr), 1);
  // Unlocked before it is destroyed, as destroying a held mutex is undefined for pthreads.
  EXPECT_EQ(CRYPTO_unlock_data(&m), 1);
  EXPECT_EQ(CRYPTO_lock_data_destroy(&m), 1);
  EXPECT_NE(OPENSSL_ia32cap_loc(), nullptr);
}

TEST(Locks, StaticLocksAreRecursive) {
  CRYPTO_w_lock(CRYPTO_LOCK_RAND);
  // A plain mutex would hang here, so reaching the end of the test is the check. Two locks need
  // two unlocks.
  CRYPTO_w_lock(CRYPTO_LOCK_RAND);
  CRYPTO_w_unlock(CRYPTO_LOCK_RAND);
  CRYPTO_w_unlock(CRYPTO_LOCK_RAND);
  SUCCEED();
}

}  // namespace vorna

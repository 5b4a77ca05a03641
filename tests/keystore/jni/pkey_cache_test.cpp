// The signing-key cache: references taken and dropped exactly once, exact
// byte-string keys, the error state cleared by get and put, and the per-key
// use lock that lets one thread at a time use a cached key.
#include "keystore/jni/pkey_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using Ctx = test::Ptr<PKEY_CTX, PKEY_CTX_free>;

// The tests share one process-wide cache and follow its effect through the reference count of each
// PKEY_CTX. An entry owns one reference and a get adds one for the caller, so a context is at 2
// once cached and at 3 while a fetched pointer is out. The held calls also fill a PKEY_CACHE_HOLD,
// and until it is released other threads wait for that path. SetUp initialises the cache, and
// TearDown removes the paths the tests put, so no entry reaches the next test.
class PkeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PKEY_CACHE_init(), 1);
    ERR_clear_error();
  }
  void TearDown() override {
    for (const char* p : {"a/b", "a\\b", "k1", "k2", "", "race0", "race1", "race2", "race3"}) PKEY_CACHE_remove_pkey(p);
    ERR_clear_error();
  }
};

TEST_F(PkeyCache, PutTwiceReplacesAndReleasesTheFirst) {
  Ctx first(PKEY_CTX_new()), second(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", first.get()), 1);
  EXPECT_EQ(first->references, 2);
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", second.get()), 1);
  // The replaced entry gives up its reference, 2 back to 1, and only the test's own remains.
  EXPECT_EQ(first->references, 1);
  EXPECT_EQ(second->references, 2);
  PKEY_CTX* got = PKEY_CACHE_get_pkey("k1");
  EXPECT_EQ(got, second.get());
  EXPECT_EQ(second->references, 3);
  // Returns the caller's reference, 3 to 2; the remove below then drops the cache's, 2 to 1.
  PKEY_CTX_free(got);
  EXPECT_EQ(PKEY_CACHE_remove_pkey("k1"), 1);
  EXPECT_EQ(second->references, 1);
  EXPECT_EQ(PKEY_CACHE_get_pkey("k1"), nullptr);
}

TEST_F(PkeyCache, MissGivesNullAndClearsTheQueue) {
  // Queues an error first, so that the empty queue below proves the miss cleared it.
  VORNA_ERR(66, 100, 12);
  EXPECT_EQ(PKEY_CACHE_get_pkey("never put"), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(PKEY_CACHE_get_pkey(nullptr), nullptr);
}

TEST_F(PkeyCache, PutClearsTheQueue) {
  Ctx c(PKEY_CTX_new());
  VORNA_ERR(66, 100, 12);
  ASSERT_EQ(PKEY_CACHE_put_pkey("k2", c.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A null path or a null context is refused with 0, even though k2 is cached.
  EXPECT_EQ(PKEY_CACHE_put_pkey(nullptr, c.get()), 0);
  EXPECT_EQ(PKEY_CACHE_put_pkey("k2", nullptr), 0);
}

TEST_F(PkeyCache, RemoveOfAnUncachedPathChangesNothing) {
  Ctx c(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", c.get()), 1);
  const unsigned long n = PKEY_CACHE_num_entries();
  // Removing an absent path counts as success: 1 means the path is not cached afterwards. A null
  // path gives 0.
  EXPECT_EQ(PKEY_CACHE_remove_pkey("k2"), 1);
  EXPECT_EQ(PKEY_CACHE_num_entries(), n);
  EXPECT_EQ(c->references, 2);
  EXPECT_EQ(PKEY_CACHE_remove_pkey(nullptr), 0);
}

// The cache does not treat the two separators as one, although the token paths accept either. A
// key cached under one spelling is a miss under the other, and the empty string is a path like any
// other.
TEST_F(PkeyCache, PathsAreExactByteStrings) {
  Ctx slash(PKEY_CTX_new()), back(PKEY_CTX_new()), empty(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("a/b", slash.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("a\\b", back.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("", empty.get()), 1);
  PKEY_CTX* s = PKEY_CACHE_get_pkey("a/b");
  PKEY_CTX* b = PKEY_CACHE_get_pkey("a\\b");
  PKEY_CTX* e = PKEY_CACHE_get_pkey("");
  EXPECT_EQ(s, slash.get());
  EXPECT_EQ(b, back.get());
  EXPECT_EQ(e, empty.get());
  PKEY_CTX_free(s);
  PKEY_CTX_free(b);
  PKEY_CTX_free(e);
}

TEST_F(PkeyCache, EntryCallbacks) {
  PKEY_CACHE_ENTRY* a = PKEY_CACHE_ENTRY_new("a/b", -1, nullptr);
  // A length of -1 takes the whole string, while 3 takes just the start of "a/bx", so both entries
  // hold "a/b".
  PKEY_CACHE_ENTRY* b = PKEY_CACHE_ENTRY_new("a/bx", 3, nullptr);
  PKEY_CACHE_ENTRY* none = PKEY_CACHE_ENTRY_new(nullptr, 0, nullptr);
  PKEY_CACHE_ENTRY* empty = PKEY_CACHE_ENTRY_new("", -1, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(PKEY_CACHE_ENTRY_cmp(a, b), 0);  // the first 3 bytes only
  EXPECT_EQ(PKEY_CACHE_ENTRY_hash(a), PKEY_CACHE_ENTRY_hash(b));
  // No path never equals anything, itself included; it hashes the empty input.
  EXPECT_NE(PKEY_CACHE_ENTRY_cmp(none, none), 0);
  EXPECT_NE(PKEY_CACHE_ENTRY_cmp(none, a), 0);
  // Equal hashes alone don't make a match: an entry without a path shares its hash with the empty
  // path but compares unequal to it.
  EXPECT_EQ(PKEY_CACHE_ENTRY_hash(none), PKEY_CACHE_ENTRY_hash(empty));
  EXPECT_NE(PKEY_CACHE_ENTRY_hash(a), PKEY_CACHE_ENTRY_hash(empty));
  for (auto* e : {a, b, none, empty}) PKEY_CACHE_ENTRY_free(e);
}

TEST_F(PkeyCache, CloseReleasesEveryContextOnce) {
  Ctx c1(PKEY_CTX_new()), c2(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", c1.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("k2", c2.get()), 1);
  // The same context under two paths holds one reference for each: 1 for the owner plus 2 gives 3.
  ASSERT_EQ(PKEY_CACHE_put_pkey("a/b", c2.get()), 1);
  EXPECT_EQ(c2->references, 3);
  PKEY_CACHE_close();
  EXPECT_EQ(c1->references, 1);
  // Closing drops both of the cache's references to c2, from 3 to 1.
  EXPECT_EQ(c2->references, 1);
  // Without a cache every call does nothing.
  EXPECT_EQ(PKEY_CACHE_get_pkey("k1"), nullptr);
  // The refused put must not take a reference, hence the count of 1 checked below.
  EXPECT_EQ(PKEY_CACHE_put_pkey("k1", c1.get()), 0);
  EXPECT_EQ(PKEY_CACHE_remove_pkey("k1"), 0);
  EXPECT_EQ(c1->references, 1);
  // Starts a new cache, which must be empty and not bring back the entries closed above.
  ASSERT_EQ(PKEY_CACHE_init(), 1);
  EXPECT_EQ(PKEY_CACHE_num_entries(), 0u);
}

TEST_F(PkeyCache, HeldKeyServesOneThreadAndOtherPathsDoNotWait) {
  Ctx a(PKEY_CTX_new()), b(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", a.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("k2", b.get()), 1);
  PKEY_CACHE_HOLD hold{};
  // This thread now holds k1. The other one first takes k2, which must not block, and then has to
  // wait at k1.
  PKEY_CTX* mine = PKEY_CACHE_get_pkey_held("k1", &hold);
  ASSERT_EQ(mine, a.get());
  std::atomic<bool> other_path{false}, same_path{false};
  std::thread t([&] {
    PKEY_CACHE_HOLD h{};
    PKEY_CTX* o = PKEY_CACHE_get_pkey_held("k2", &h);
    other_path = o == b.get();
    PKEY_CACHE_release(&h);
    PKEY_CTX_free(o);
    PKEY_CTX* s = PKEY_CACHE_get_pkey_held("k1", &h);
    same_path = s == a.get();
    PKEY_CACHE_release(&h);
    PKEY_CTX_free(s);
  });
  // The deadline turns a wrongly shared lock into a failed check instead of an endless wait; the
  // hold is released afterwards either way, so the thread can finish.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_path && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(other_path.load());
  // Gives the other thread time to reach its wait on k1. Without the pause the check below could
  // pass merely because the thread had not got there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(same_path.load());  // still waiting for this thread's hold
  // Must come before the join, because the other thread cannot end while this hold lasts.
  PKEY_CACHE_release(&hold);
  PKEY_CTX_free(mine);
  t.join();
  EXPECT_TRUE(same_path.load());
  // Back to owner plus cache: each fetched reference was freed by the thread that took it.
  EXPECT_EQ(a->references, 2);
  EXPECT_EQ(b->references, 2);
}

// A put with its use lock held is found only once the putter lets go.
TEST_F(PkeyCache, SameContextPutAgainKeepsItsEntry) {
  Ctx a(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", a.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("k1", a.get()), 1);
  // Putting the same context again adds no reference: the count stays at 2 and does not rise to 3.
  EXPECT_EQ(a->references, 2);
  PKEY_CACHE_HOLD hold{};
  ASSERT_EQ(PKEY_CACHE_put_pkey_held("k1", a.get(), &hold), 1);
  EXPECT_EQ(a->references, 2);
  PKEY_CACHE_HOLD other{};
  // k2 is not cached, so this returns null at once while k1 is still held.
  PKEY_CTX* c = PKEY_CACHE_get_pkey_held("k2", &other);  // another path: no wait
  EXPECT_EQ(c, nullptr);
  PKEY_CACHE_release(&hold);
}

TEST_F(PkeyCache, PutHeldIsUsableOnlyAfterRelease) {
  Ctx a(PKEY_CTX_new());
  PKEY_CACHE_HOLD hold{};
  ASSERT_EQ(PKEY_CACHE_put_pkey_held("k1", a.get(), &hold), 1);
  // A filled lock field marks a live hold; the release below sets it back to null, which is what
  // makes a second release harmless.
  ASSERT_NE(hold.lock, nullptr);
  std::atomic<bool> got{false};
  std::thread t([&] {
    PKEY_CACHE_HOLD h{};
    PKEY_CTX* c = PKEY_CACHE_get_pkey_held("k1", &h);
    got = c == a.get();
    PKEY_CACHE_release(&h);
    PKEY_CTX_free(c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  PKEY_CACHE_release(&hold);
  EXPECT_EQ(hold.lock, nullptr);
  t.join();
  EXPECT_TRUE(got.load());
  PKEY_CACHE_release(&hold);  // an empty hold is ignored
}

// Puts, removes and held look-ups of a few paths from eight threads: every
// context ends with exactly the reference its owner holds.
TEST_F(PkeyCache, PutRacingRemoveKeepsCountsExact) {
  // Eight contexts for four paths give every path two rival contexts, so puts replace each other
  // as well as race with removes.
  constexpr int kPaths = 4, kCtxs = 8, kThreads = 8, kRounds = 2000;
  std::vector<Ctx> ctxs;
  for (int i = 0; i < kCtxs; ++i) ctxs.emplace_back(PKEY_CTX_new());
  const std::string paths[kPaths] = {"race0", "race1", "race2", "race3"};
  std::atomic<int> held_hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // r / 4 keeps the path for four rounds, in which t + r passes through all four cases.
        // Thread 1 in rounds 0 to 3 stays on race3 and does remove, get, held get and put.
        const std::string& p = paths[(3 * t + r / 4) % kPaths];
        switch ((t + r) % 4) {
          case 0: {
            // A context belongs to one path.
            const int k = (3 * t + r / 4) % kPaths + kPaths * (t % 2);
            PKEY_CACHE_put_pkey(paths[k % kPaths].c_str(), ctxs[k].get());
            break;
          }
          case 1: PKEY_CACHE_remove_pkey(p.c_str()); break;
          // The get may miss when a remove came first; freeing null is then harmless.
          case 2: PKEY_CTX_free(PKEY_CACHE_get_pkey(p.c_str())); break;
          default: {
            PKEY_CACHE_HOLD h{};
            PKEY_CTX* c = PKEY_CACHE_get_pkey_held(p.c_str(), &h);
            if (c != nullptr) {
              // The held context is this thread's alone.
              c->flags += 1;
              c->flags -= 1;
              held_hits++;
            }
            // Also runs after a miss. On a hit the lock is given back while this thread still owns
            // its reference.
            PKEY_CACHE_release(&h);
            PKEY_CTX_free(c);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Drops whatever entries the race left. Each call returns 1 whether or not the path was still
  // cached.
  for (const std::string& p : paths) EXPECT_EQ(PKEY_CACHE_remove_pkey(p.c_str()), 1);
  for (const Ctx& c : ctxs) {
    EXPECT_EQ(c->references, 1);
    EXPECT_EQ(c->flags, 0);
  }
  // Without a single hit the flags check above would prove nothing about the lock.
  EXPECT_GT(held_hits.load(), 0);
}

}  // namespace
}  // namespace vorna

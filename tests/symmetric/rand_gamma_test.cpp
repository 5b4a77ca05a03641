// The GOST gamma generator and the entropy gathering that seeds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "symmetric/rand_entropy.hpp"
#include "symmetric/rand_gamma.hpp"
#include "core/rand_stat.hpp"

namespace vorna {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes seed_bytes() {
  Bytes s(32);
  for (int i = 0; i < 32; i++) s[i] = static_cast<unsigned char>(0x40 + i);
  return s;
}

// An entropy callback that records events until the estimate says enough.
int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}
// One that claims to be finished without ever reaching the threshold.
int lazy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  update(r);
  return 1;
}

class RandGamma : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = RAND_get_rand_method();
    RAND_set_rand_method(nullptr);
    gamma_rand_cleanup();
    RAND_set_entropy_gathering_cb(nullptr);
    ERR_clear_error();
  }
  void TearDown() override {
    gamma_rand_cleanup();
    RAND_set_entropy_gathering_cb(nullptr);
    RAND_set_rand_method(saved_);
    ERR_clear_error();
  }
  const RAND_METHOD* saved_ = nullptr;
};

TEST_F(RandGamma, SeedingContract) {
  Bytes s = seed_bytes();
  EXPECT_EQ(gamma_rand_bytes(s.data(), 8), 0);  // not seeded yet
  ASSERT_EQ(gamma_rand_seed(s.data(), 32), 1);
  // The seed buffer now holds the first 32 bytes of output.
  EXPECT_NE(s, seed_bytes());
  EXPECT_EQ(gamma_rand_buffered(), 4096 - 32);
  // A second seed is refused silently and leaves its buffer alone.
  Bytes again = seed_bytes();
  EXPECT_EQ(gamma_rand_seed(again.data(), 32), 1);
  EXPECT_EQ(again, seed_bytes());
  EXPECT_EQ(gamma_rand_buffered(), 4096 - 32);
  // Byte accounting: 5,000 bytes take the 4,064 left and one refill; 3,000
  // more come from the rest of the second block.
  Bytes a(5000), b(3000);
  EXPECT_EQ(gamma_rand_bytes(a.data(), 5000), 5000);
  EXPECT_EQ(gamma_rand_buffered(), 4096 - (5000 - 4064));
  EXPECT_EQ(gamma_rand_bytes(b.data(), 3000), 3000);
  EXPECT_EQ(gamma_rand_buffered(), 4096 - (5000 - 4064) - 3000);
  // The seed's replacement is never handed out again.
  EXPECT_EQ(std::search(a.begin(), a.end(), s.begin(), s.end()), a.end());
  EXPECT_EQ(gamma_rand_cleanup(), 1);
  EXPECT_EQ(gamma_rand_buffered(), 0);
  EXPECT_EQ(gamma_rand_bytes(b.data(), 8), 0);
}

TEST_F(RandGamma, SameSeedGivesDifferentStreams) {
  Bytes out[2];
  for (Bytes& o : out) {
    Bytes s = seed_bytes();
    ASSERT_EQ(gamma_rand_seed(s.data(), 32), 1);
    o.resize(64);
    ASSERT_EQ(gamma_rand_bytes(o.data(), 64), 64);
    gamma_rand_cleanup();
  }
  EXPECT_NE(out[0], out[1]);
}

TEST_F(RandGamma, SeedAndDerivationFailures) {
  Bytes s = seed_bytes();
  EXPECT_EQ(gamma_rand_seed(s.data(), 0), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 109, 69));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 110, 69));
  EXPECT_EQ(gamma_rand_seed(nullptr, 32), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 110, 69));
  EXPECT_EQ(gamma_rand_bytes(s.data(), 8), 0);
  EXPECT_EQ(PRF(s.data(), 32, nullptr, 8), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 109, 69));
  EXPECT_EQ(PRF(s.data(), 32, s.data(), 0), 1);
  EXPECT_EQ(s, seed_bytes());
  // Through the service an unseeded generator is a short delivery.
  RAND_set_rand_method(RAND_gamma());
  EXPECT_EQ(RAND_bytes(s.data(), 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
}

TEST_F(RandGamma, OutputPassesTheStatisticalTests) {
  Bytes s = seed_bytes();
  ASSERT_EQ(gamma_rand_seed(s.data(), 32), 1);
  // A good generator fails about one block in a thousand; allow two of 100.
  int failed = 0;
  Bytes block(2500);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(gamma_rand_bytes(block.data(), 2500), 2500);
    failed += FIPS140_2_rand_test(block.data(), 0) == 0;
  }
  EXPECT_LE(failed, 2);
}

TEST_F(RandGamma, ServiceSlotsAndTestedBlocks) {
  const RAND_METHOD* m = RAND_gamma();
  EXPECT_EQ(m->seed, gamma_rand_seed);
  EXPECT_EQ(m->bytes, gamma_rand_bytes);
  EXPECT_EQ(m->init, gamma_rand_init);
  EXPECT_EQ(m->info, gamma_rand_info);
  EXPECT_EQ(m->is_pseudo, nullptr);
  RAND_set_rand_method(m);
  Bytes s = seed_bytes();
  ASSERT_EQ(RAND_seed(s.data(), 32), 1);
  RAND_set_stat_tests(1);
  Bytes b(6000);
  EXPECT_TRUE(rand_fill(b.data(), 6000));
  RAND_set_stat_tests(0);
  EXPECT_EQ(RAND_info(nullptr), 1);
  // Replacing the method wipes the generator.
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(gamma_rand_buffered(), 0);
  EXPECT_EQ(gamma_rand_bytes(b.data(), 1), 0);
}

// Estimates of tick series, computed independently: 0 for identical ticks,
// and t_i = i * 2654435761 mod 2^32 just under (32 samples) and at (33) the
// 259-bit threshold.
TEST(RandEntropy, Estimator) {
  struct Case {
    size_t n;
    bool constant;
    long estimate;
  } cases[] = {{40, true, 0}, {1, false, 0}, {30, false, 233}, {32, false, 253}, {33, false, 259}, {59, false, 461}};
  for (const Case& c : cases) {
    std::vector<uint64_t> t(c.n);
    for (size_t i = 0; i < c.n; i++) t[i] = c.constant ? 5 : (i * 2654435761u) % 4294967296u;
    EXPECT_EQ(RAND_entropy_estimate(t.data(), c.n), c.estimate) << c.n;
  }
  EXPECT_EQ(RAND_entropy_estimate(nullptr, 5), 0);
}

TEST(RandEntropy, UpdateFillsTheRecord) {
  RAND_ENTROPY r;
  std::memset(&r, 0, sizeof r);
  r.pool_len = 32;
  EXPECT_EQ(RAND_entropy_update(nullptr), 0);
  int events = 0, done = 0;
  while (!done && events < 100000) {
    done = RAND_entropy_update_ex(&r, reinterpret_cast<const unsigned char*>("k"), 1);
    events++;
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(RAND_entropy_enough(&r), 1);
  EXPECT_EQ(r.count, events);
  EXPECT_GE(events, 33);  // 8 bits per sample at the very most
  EXPECT_NE(r.samples, nullptr);
  EXPECT_NE(Bytes(r.pool, r.pool + 32), Bytes(32, 0));
  ::BIO_free(r.samples);

  // A pool length below 32 limits the bytes the events touch.
  std::memset(&r, 0, sizeof r);
  r.pool_len = 5;
  RAND_entropy_update(&r);
  EXPECT_EQ(Bytes(r.pool + 5, r.pool + 32), Bytes(27, 0));
  ::BIO_free(r.samples);
}

TEST_F(RandGamma, InitFromAGatherer) {
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), entropy_gathering_default);
  RAND_set_entropy_gathering_cb(busy_gatherer);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), busy_gatherer);
  Bytes out(32, 0);
  ASSERT_EQ(gamma_rand_init(out.data(), nullptr), 1);
  EXPECT_NE(out, Bytes(32, 0));
  EXPECT_EQ(gamma_rand_buffered(), 4096 - 32);
  gamma_rand_cleanup();

  RAND_set_entropy_gathering_cb(lazy_gatherer);
  EXPECT_EQ(gamma_rand_init(out.data(), nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 111, 12));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 111, 69));
  EXPECT_EQ(gamma_rand_bytes(out.data(), 1), 0);
  RAND_set_entropy_gathering_cb(nullptr);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), entropy_gathering_default);
}

// A scripted user for the built-in gatherer.
struct User {
  std::vector<int> answers;  // 1: type the character, 0: a wrong key, -1: stop
  size_t next = 0;
  std::vector<int> prompts, chars;
};
int scripted_key(int c, int prompt, int width, void* data) {
  auto* u = static_cast<User*>(data);
  EXPECT_EQ(width, 16);
  u->prompts.push_back(prompt);
  u->chars.push_back(c);
  int a = u->next < u->answers.size() ? u->answers[u->next++] : -1;
  return a == 1 ? c : a == 0 ? (c == 'x' ? 'y' : 'x') : 0;
}

TEST_F(RandGamma, DefaultGathererPromptsAndCancel) {
  struct Case {
    std::vector<int> answers;
    std::vector<int> prompts;
  } cases[] = {
      {{1, 1, 1, -1}, {1, 2, 3, 4}},
      {{0, 1, -1}, {1, 2, 3}},
      {{1, 0, 0, 1, -1}, {1, 2, 2, 2, 3}},
      {{-1}, {1}},
  };
  for (const Case& c : cases) {
    User u;
    u.answers = c.answers;
    void* pair[2] = {reinterpret_cast<void*>(scripted_key), &u};
    ERR_clear_error();
    EXPECT_EQ(gamma_rand_init(nullptr, pair), 0);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_CANCELLED);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 111, 12));
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 111, 69));
    EXPECT_EQ(u.prompts, c.prompts);
    for (size_t i = 0; i < u.chars.size(); i++) {
      EXPECT_NE(std::strchr(RAND_KEY_ALPHABET, u.chars[i]), nullptr);
      if (i > 0) {
        EXPECT_NE(u.chars[i], u.chars[i - 1]);
      }
    }
  }
  // Without a key callback the built-in gatherer fails at once.
  ERR_clear_error();
  EXPECT_EQ(gamma_rand_init(nullptr, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 107, 69));
}

}  // namespace
}  // namespace vorna

// The random-number service with a generator method of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/rand.hpp"
#include "core/rand_stat.hpp"

namespace vorna {
namespace {

// Behaviour of the test method, chosen per test.
struct Script {
  // Shows whether a draw fetched new bytes from the method or was served from a block already
  // held.
  int bytes_calls = 0;
  int cleanup_calls = 0;
  int cleanup_result = 1;
  int seed_result = 1;
  int shortfall = 0;      // bytes returns this many fewer than asked
  bool zeros = false;     // deliver all-zero blocks, which fail the tests
  // TestedBlocksAreSharedAcrossCalls seeds its own generator with the same number to predict the
  // first block, so the two must stay equal.
  std::mt19937 gen{20000};
} script;

// Fills the whole buffer even when a shortfall is set. Only the returned count is smaller, which
// is what the service has to react to.
int script_bytes(unsigned char* buf, int num) {
  script.bytes_calls++;
  for (int i = 0; i < num; i++) buf[i] = script.zeros ? 0 : static_cast<unsigned char>(script.gen());
  return num - script.shortfall;
}
int script_cleanup() {
  script.cleanup_calls++;
  return script.cleanup_result;
}
int script_seed(void*, int) { return script.seed_result; }
// A value other than 0 or 1, so a test can see that the service passes it on unchanged.
int script_pseudo() { return 7; }

const RAND_METHOD test_meth = {script_seed, script_bytes, script_cleanup, nullptr, nullptr,
                               nullptr,     nullptr,      script_pseudo,  0};
// Only the bytes slot is set, which shows how the service treats slots that are null.
const RAND_METHOD other_meth = {nullptr, script_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
// Its bytes function would work, so a refusal can only come from the flag.
const RAND_METHOD failed_meth = {nullptr, script_bytes, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,      nullptr, RAND_FLAG_CHECK_FAILED};

// The installed method, the test switch and the error state are global. Each test starts without a
// method and puts the earlier one back afterwards.
class RandService : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = RAND_get_rand_method();
    RAND_set_rand_method(nullptr);
    RAND_set_stat_tests(0);
    // Reset after the method is uninstalled, because replacing a method runs its cleanup, which
    // would otherwise count here.
    script = Script{};
    ERR_clear_error();
  }
  void TearDown() override {
    script.cleanup_result = 1;
    RAND_set_rand_method(saved_);
    RAND_set_stat_tests(0);
    ERR_clear_error();
  }
  const RAND_METHOD* saved_ = nullptr;
};

TEST_F(RandService, NoMethodInstalled) {
  unsigned char b[4];
  struct Case {
    int func;
    // Lambdas without captures convert to plain function pointers, so calls with different
    // signatures fit into one table.
    int (*call)(unsigned char*);
  } cases[] = {
      {101, [](unsigned char* p) { return RAND_bytes(p, 4); }},
      {102, [](unsigned char* p) { return RAND_seed(p, 4); }},
      {103, [](unsigned char* p) { return RAND_init(p, nullptr); }},
      {104, [](unsigned char* p) { return RAND_read_file(p, nullptr); }},
      {105, [](unsigned char* p) { return RAND_store_file(p); }},
      {106, [](unsigned char* p) { return RAND_info(p); }},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    EXPECT_EQ(c.call(b), 0) << c.func;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM) << c.func;
    EXPECT_EQ(ERR_get_error(), ERR_PACK(69, c.func, 100)) << c.func;
  }
  // These calls have nothing to act on without a method and report 0, and rand_fill reports
  // failure.
  EXPECT_EQ(RAND_cleanup(), 0);
  EXPECT_EQ(RAND_is_pseudo(), 0);
  EXPECT_FALSE(rand_fill(b, 4));
}

TEST_F(RandService, RefusesMethodWithFailedCheck) {
  RAND_set_rand_method(&failed_meth);
  unsigned char b[8];
  EXPECT_EQ(RAND_bytes(b, 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(69, 101, 102));
  // The method is refused before it is asked for any byte.
  EXPECT_EQ(script.bytes_calls, 0);
}

TEST_F(RandService, ShortFillWithoutTests) {
  RAND_set_rand_method(&test_meth);
  unsigned char b[32];
  EXPECT_EQ(RAND_bytes(b, 32), 32);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_TRUE(rand_fill(b, 32));
  script.shortfall = 5;
  // 32 - 5 = 27: the caller gets the short count together with an error, while rand_fill accepts
  // only a full buffer.
  EXPECT_EQ(RAND_bytes(b, 32), 27);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(69, 101, 69));
  EXPECT_FALSE(rand_fill(b, 32));
  // The shortfall is still 5, so the method itself would answer -5 to this request. The caller
  // must see 0.
  EXPECT_EQ(RAND_bytes(b, 0), 0);
}

TEST_F(RandService, TestedBlocksAreSharedAcrossCalls) {
  RAND_set_stat_tests(1);
  RAND_set_rand_method(&test_meth);
  // The first block the method delivers, recomputed from the same generator.
  std::mt19937 g{20000};
  std::vector<unsigned char> first(RAND_TEST_BLOCK_SIZE);
  for (auto& x : first) x = static_cast<unsigned char>(g());
  // A block that failed would be replaced by another, and the call counts and comparisons below
  // would no longer hold.
  ASSERT_EQ(FIPS140_2_rand_test(first.data(), 0), 1);

  std::vector<unsigned char> a(1250), b(1250), c(1250);
  EXPECT_EQ(RAND_bytes(a.data(), 1250), 1250);
  EXPECT_EQ(RAND_bytes(b.data(), 1250), 1250);
  // With the tests switched on, the service fetches a whole block of 2500 bytes and hands it out
  // piece by piece. Two draws of 1250 use it up, and the third needs a new one.
  EXPECT_EQ(script.bytes_calls, 1);
  EXPECT_EQ(0, std::memcmp(a.data(), first.data(), 1250));
  EXPECT_EQ(0, std::memcmp(b.data(), first.data() + 1250, 1250));
  EXPECT_EQ(RAND_bytes(c.data(), 1250), 1250);
  EXPECT_EQ(script.bytes_calls, 2);
  EXPECT_NE(0, std::memcmp(c.data(), first.data(), 1250));
}

TEST_F(RandService, TenFailingBlocks) {
  RAND_set_stat_tests(1);
  RAND_set_rand_method(&test_meth);
  script.zeros = true;
  unsigned char b[16];
  EXPECT_EQ(RAND_bytes(b, 16), 0);
  // Each failing block is thrown away and a new one fetched, up to ten in one call. After that the
  // draw gives nothing and reports the same error as a short fill.
  EXPECT_EQ(script.bytes_calls, 10);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(69, 101, 69));
}

TEST_F(RandService, ShortFillWithTestsReturnsWhatWasHandedOut) {
  RAND_set_stat_tests(1);
  RAND_set_rand_method(&test_meth);
  std::vector<unsigned char> b(3000);
  EXPECT_EQ(RAND_bytes(b.data(), 2000), 2000);
  // Set only after the first draw, so the block already held stays good and just the next refill
  // fails.
  script.shortfall = 1;
  // 500 bytes are left in the block; the refill for the rest comes up short.
  EXPECT_EQ(RAND_bytes(b.data(), 3000), 500);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
  // The held block is used up by now, so even 10 bytes need a refill, which fails again.
  EXPECT_FALSE(rand_fill(b.data(), 10));
}

TEST_F(RandService, CleanupRefusalAndReplacement) {
  RAND_set_rand_method(&test_meth);
  script.cleanup_result = 0;
  // The method's own cleanup returned 0, so it stays installed.
  EXPECT_EQ(RAND_cleanup(), 0);
  EXPECT_EQ(RAND_get_rand_method(), &test_meth);
  EXPECT_EQ(script.cleanup_calls, 1);

  // Setting the same method again runs no cleanup but empties the block.
  RAND_set_stat_tests(1);
  unsigned char b[100];
  // Takes 100 bytes of a 2500-byte block. If setting the method again kept the remaining 2400, the
  // next draw would be served from them and bytes_calls would stay at 1.
  EXPECT_EQ(RAND_bytes(b, 100), 100);
  EXPECT_EQ(script.bytes_calls, 1);
  RAND_set_rand_method(&test_meth);
  EXPECT_EQ(script.cleanup_calls, 1);
  EXPECT_EQ(RAND_get_rand_method(), &test_meth);
  EXPECT_EQ(RAND_bytes(b, 100), 100);
  EXPECT_EQ(script.bytes_calls, 2);

  // Replacing it runs its cleanup, whose refusal does not matter here.
  RAND_set_rand_method(&other_meth);
  EXPECT_EQ(script.cleanup_calls, 2);
  EXPECT_EQ(RAND_get_rand_method(), &other_meth);
  // A method without a cleanup slot is uninstalled by RAND_cleanup.
  EXPECT_EQ(RAND_cleanup(), 1);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
}

TEST_F(RandService, OptionalSlots) {
  unsigned char b[8] = {};
  RAND_set_rand_method(&other_meth);
  // A missing slot counts as success for seeding, reading, storing and info. Only RAND_init
  // reports 0 without its slot.
  EXPECT_EQ(RAND_seed(b, 8), 1);  // no seed slot
  EXPECT_EQ(RAND_init(nullptr, nullptr), 0);  // no init slot
  EXPECT_EQ(RAND_read_file(nullptr, nullptr), 1);
  EXPECT_EQ(RAND_store_file(nullptr), 1);
  EXPECT_EQ(RAND_info(nullptr), 1);
  EXPECT_EQ(RAND_is_pseudo(), 0);
  RAND_set_rand_method(&test_meth);
  EXPECT_EQ(RAND_seed(b, 8), 1);
  script.seed_result = 0;
  EXPECT_EQ(RAND_seed(b, 8), 0);
  EXPECT_EQ(RAND_is_pseudo(), 7);
  // A null buffer is refused before the method is called, as the count of 0 below shows.
  EXPECT_EQ(RAND_bytes(nullptr, 8), 0);
  EXPECT_EQ(script.bytes_calls, 0);
}

TEST_F(RandService, StatTestSwitch) {
  RAND_set_stat_tests(5);
  // Any non-zero setting is stored as 1.
  EXPECT_EQ(RAND_get_stat_tests(), 1);
  RAND_set_stat_tests(0);
  EXPECT_EQ(RAND_get_stat_tests(), 0);
  EXPECT_EQ(RAND_operational_check(), 1);
}

// Two methods whose blocks are recorded chunk by chunk (called under lock 17,
// like every method); 25-byte draws stay aligned to the 2,500-byte blocks.
constexpr int kChunk = 25;
// Holds every 25-byte slice a method has delivered. It has no lock of its own, so the test reads
// the set only after all threads have been joined.
struct Recorded {
  std::mt19937 gen;
  std::set<std::string> chunks;
};
// Different seeds give the two methods different streams, so a chunk can be traced to the method
// that made it.
Recorded rec_a{std::mt19937{1}, {}}, rec_b{std::mt19937{2}, {}};
int recorded_bytes(Recorded& r, unsigned char* buf, int num) {
  for (int i = 0; i < num; i++) buf[i] = static_cast<unsigned char>(r.gen());
  // Slices are taken from the start of each block, as the draws are: 2500 / 25 gives 100 chunks
  // with nothing left over. The length is passed explicitly because the bytes may contain zeros.
  for (int i = 0; i + kChunk <= num; i += kChunk) r.chunks.emplace(reinterpret_cast<char*>(buf + i), kChunk);
  return num;
}
// A method's bytes slot takes no context argument, so each recorder needs its own wrapper.
int bytes_a(unsigned char* buf, int num) { return recorded_bytes(rec_a, buf, num); }
int bytes_b(unsigned char* buf, int num) { return recorded_bytes(rec_b, buf, num); }
const RAND_METHOD meth_a = {nullptr, bytes_a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
const RAND_METHOD meth_b = {nullptr, bytes_b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Threads drawing tested bytes while one thread switches between two methods:
// no chunk is handed out twice, each comes from a delivered block, and a draw
// right after an install always comes from the method just installed.
TEST_F(RandService, ThreadsShareTestedBlocksAcrossMethodChanges) {
  RAND_set_stat_tests(1);
  RAND_set_rand_method(&meth_a);
  std::atomic<bool> stop{false};
  // Sized before the threads start, so each thread appends only to its own list and needs no lock.
  std::vector<std::vector<std::string>> got(6);
  std::vector<std::thread> ts;
  for (size_t t = 0; t < got.size(); t++) {
    ts.emplace_back([&, t] {
      unsigned char b[kChunk];
      // The limit of 4000 chunks per thread bounds the memory and time used if the switching takes
      // long.
      while (!stop.load() && got[t].size() < 4000) {
        if (RAND_bytes(b, kChunk) == kChunk) got[t].emplace_back(reinterpret_cast<char*>(b), kChunk);
      }
    });
  }
  std::vector<std::string> after_a, after_b;
  unsigned char b[kChunk];
  for (int round = 0; round < 150; round++) {
    // This thread alone changes the method, so method B is still installed at the next draw,
    // whatever the others do. A chunk of A here would mean that an old block survived the change.
    RAND_set_rand_method(&meth_b);
    EXPECT_EQ(RAND_bytes(b, kChunk), kChunk);
    after_b.emplace_back(reinterpret_cast<char*>(b), kChunk);
    RAND_set_rand_method(&meth_a);
    EXPECT_EQ(RAND_bytes(b, kChunk), kChunk);
    after_a.emplace_back(reinterpret_cast<char*>(b), kChunk);
  }
  stop = true;
  // The threads must end before the method is uninstalled and the recorded sets are read.
  for (auto& t : ts) t.join();
  RAND_set_rand_method(nullptr);  // nothing calls the methods from here on

  for (const auto& c : after_a) EXPECT_EQ(rec_a.chunks.count(c), 1u);
  for (const auto& c : after_b) EXPECT_EQ(rec_b.chunks.count(c), 1u);
  // A set keeps one copy of equal chunks, so its size matches the total only if no chunk was
  // handed out twice. Two equal random chunks of 25 bytes by chance are practically impossible.
  std::set<std::string> seen(after_a.begin(), after_a.end());
  seen.insert(after_b.begin(), after_b.end());
  size_t total = after_a.size() + after_b.size();
  for (const auto& g : got) {
    total += g.size();
    for (const auto& c : g) {
      // Exactly one recorder must know the chunk. A sum of 0 would mean bytes that no method
      // delivered.
      EXPECT_TRUE(rec_a.chunks.count(c) + rec_b.chunks.count(c) == 1);
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), total);  // never handed out twice
  // The switching thread alone accounts for 300 chunks, so more than that proves the other threads
  // drew some too.
  EXPECT_GT(total, 2 * 150u);
}

TEST(RandTexts, LoadedAtStartUp) {
  char buf[256];
  struct Case {
    int func, reason;
    const char* text;
  } cases[] = {
      {101, 100, "error:45065064:RAND routines:RAND_bytes:method not set"},
      {101, 101, "error:45065065:RAND routines:RAND_bytes:FIFO required"},
      {101, 102, "error:45065066:RAND routines:RAND_bytes:operational check failed"},
      {104, 100, "error:45068064:RAND routines:RAND_load_file:method not set"},
      {121, 69, "error:45079045:RAND routines:RAND_operational_check:RAND lib"},
  };
  // The hex number holds library, function and reason: 69 is 45, 101 is 065 and 100 is 064, giving
  // 45065064. The test loads no texts itself, so they must already be registered.
  for (const Case& c : cases) EXPECT_STREQ(ERR_error_string(ERR_PACK(69, c.func, c.reason), buf), c.text);
}

}  // namespace
}  // namespace vorna

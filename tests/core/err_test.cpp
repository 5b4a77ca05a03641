/*
 * Exercises the per-thread error state: a ring of packed codes with file, line and text, plus a
 * last error, a token error and an application error beside it. The tests follow entries from
 * ERR_put_error to the peek and get calls, and pin down which clearing call drops which field. The
 * later ones start threads to show that states are separate, disappear when their thread ends, and
 * survive a shutdown made by another thread.
 */
#include "core/err.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/startup.hpp"

// Inside the namespace, the toolkit's names win over libcrypto's global ones.
namespace vorna {

namespace {
// Uses the wide clear, CADB_clear_error, since ERR_clear_error would carry token and application
// errors over into the next test.
class ErrQueue : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};
}  // namespace

// In 0x55001064 the top byte 0x55 is the library, the next three hex digits 001 the function and
// the last three 064 the reason.
TEST_F(ErrQueue, PackedCodes) {
  EXPECT_EQ(ERR_PACK(7, 0x68, 0x42), 0x07068042UL);
  EXPECT_EQ(ERR_GET_LIB(0x55001064UL), 0x55);
  EXPECT_EQ(ERR_GET_FUNC(0x55001064UL), 1);
  EXPECT_EQ(ERR_GET_REASON(0x55001064UL), 0x64);
}

TEST_F(ErrQueue, RingKeepsFifteenNewest) {
  // Of the 16 entries queued, the oldest is dropped to make room: function 1 is lost and 2 to 16
  // come back, oldest first.
  for (int i = 1; i <= 16; i++) ERR_put_error(13, i, 100, "f", i);
  std::vector<unsigned long> got;
  while (unsigned long e = ERR_get_error()) got.push_back(e);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(ERR_GET_FUNC(got.front()), 2);
  EXPECT_EQ(ERR_GET_FUNC(got.back()), 16);
}

TEST_F(ErrQueue, PeekAndLineData) {
  const char* file = nullptr;
  int line = 0;
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ERR_put_error(8, 101, 102, "obj_dat", 55);
  // A null piece is skipped and does not end the list, so the text becomes "oid=1.2.3".
  ERR_add_error_data(3, "oid=", nullptr, "1.2.3");
  const char* data = nullptr;
  int flags = -1;
  EXPECT_EQ(ERR_peek_error_line_data(&file, &line, &data, &flags), ERR_PACK(8, 101, 102));
  EXPECT_STREQ(file, "obj_dat");
  EXPECT_EQ(line, 55);
  EXPECT_STREQ(data, "oid=1.2.3");
  // ERR_TXT_MALLOCED and ERR_TXT_STRING together: the joined text is a heap block owned by the
  // queue, and it is printable.
  EXPECT_EQ(flags, 3);
  // Peeking left the entry in place, so this call still finds it and removes it.
  EXPECT_EQ(ERR_get_error_line(&file, &line), ERR_PACK(8, 101, 102));
  EXPECT_EQ(ERR_get_error(), 0UL);

  ERR_put_error(8, 1, 2, nullptr, 9);
  // Set to values the call must overwrite, which shows that an entry without text still yields ""
  // and flags 0.
  data = nullptr;
  flags = -1;
  EXPECT_NE(ERR_get_error_line_data(&file, &line, &data, &flags), 0UL);
  EXPECT_STREQ(file, "NA");
  EXPECT_EQ(line, 0);
  EXPECT_STREQ(data, "");
  EXPECT_EQ(flags, 0);
}

// The pieces have 100 and 70 characters, and all 170 must arrive uncut. The null file and line
// arguments tell the peek that neither is wanted.
TEST_F(ErrQueue, LongErrorDataGrows) {
  std::string a(100, 'a'), b(70, 'b');
  ERR_put_error(1, 1, 1, "f", 1);
  ERR_add_error_data(2, a.c_str(), b.c_str());
  const char* data;
  int flags;
  ERR_peek_error_line_data(nullptr, nullptr, &data, &flags);
  EXPECT_EQ(std::string(data), a + b);
}

TEST_F(ErrQueue, SetErrorDataAfterWrapGoesToSlotZero) {
  // Starting from a cleared state, top moves on by one slot per entry, so the 16th put wraps from
  // slot 15 back to 0.
  for (int i = 0; i < 16; i++) ERR_put_error(1, i, 1, "f", i);
  ERR_STATE* es = ERR_get_state();
  ASSERT_EQ(es->top, 0);
  char text[] = "slot zero";
  ERR_set_error_data(text, ERR_TXT_STRING);
  EXPECT_EQ(es->err_data[0], text);
  // The slot holds the address of the local array itself, without a copy. It has to be detached
  // before the array goes out of scope, because TearDown clears the queue later.
  ERR_set_error_data(nullptr, 0);
}

// The soft setter writes only when no error is known yet. A queued entry counts as one, so the
// result is then LAST_ERROR_INTERNAL, and a code set explicitly is kept as well. The plain setter
// replaces whatever is there.
TEST_F(ErrQueue, SoftLastError) {
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_FILE_OR_BUFFER);
  CADB_clear_error();
  ERR_put_error(1, 1, 1, "f", 1);
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  CADB_clear_error();
  ERR_set_last_error(LAST_ERROR_UNKNOWN_MODE);
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_MODE);
  ERR_put_error(1, 1, 1, "f", 1);
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_MODE);
  ERR_set_last_error(LAST_ERROR_NOT_VERIFIED);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NOT_VERIFIED);
}

TEST_F(ErrQueue, LastErrorBecomesTwelveAndStays) {
  ERR_put_error(1, 1, 1, "f", 1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  ERR_get_error();
  // Taking the entry off the queue does not reset the code that was reported for it.
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
}

TEST_F(ErrQueue, ClearKeepsTokenAndAppErrors) {
  ERR_set_last_token_error(0x101, 2);
  ERR_set_last_app_error(77);
  ERR_set_last_error(LAST_ERROR_NO_RANDOM);
  ERR_put_error(1, 1, 1, "f", 1);
  ERR_clear_error();
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
  EXPECT_EQ(ERR_get_last_token_error(), 0x101UL);
  EXPECT_EQ(ERR_get_last_error_token_type(), 2);
  EXPECT_EQ(ERR_get_last_app_error(), 77);
  // Refused, as 0x101 is still stored. After the full clear the same call succeeds and sets the
  // type too.
  ERR_set_last_token_error_soft(0x5, 3);
  EXPECT_EQ(ERR_get_last_token_error(), 0x101UL);
  CADB_clear_error();
  EXPECT_EQ(ERR_get_last_token_error(), 0UL);
  EXPECT_EQ(ERR_get_last_app_error(), 0);
  ERR_set_last_token_error_soft(0x5, 3);
  EXPECT_EQ(ERR_get_last_token_error(), 0x5UL);
  EXPECT_EQ(ERR_get_last_error_token_type(), 3);
}

// A 0 matches anything, but an empty queue still gives no match. Entries behind the first are
// searched too, and the given parts must fit one and the same entry: {8, 101, 144} fails because
// 144 belongs to the entry of library 13.
TEST_F(ErrQueue, CheckErrorWildcards) {
  EXPECT_EQ(ERR_check_error(0, 0, 0), 0);
  ERR_put_error(13, 120, 144, "f", 1);
  ERR_put_error(8, 101, 33, "f", 1);
  struct {
    int lib, func, reason, want;
  } cases[] = {{13, 0, 144, 1}, {0, 0, 0, 1}, {13, 121, 0, 0}, {8, 0, 33, 1}, {8, 101, 144, 0}, {0, 0, 33, 1}, {66, 0, 0, 0}};
  for (auto& c : cases) EXPECT_EQ(ERR_check_error(c.lib, c.func, c.reason), c.want) << c.lib << "," << c.func << "," << c.reason;
}

TEST_F(ErrQueue, HaveErrorRemovesEmptyState) {
  ERR_set_last_token_error(9, 1);
  // Asking with an empty queue drops the whole state, and the token error set above goes with it.
  EXPECT_EQ(CADB_have_error(), 0);
  EXPECT_EQ(ERR_get_last_token_error(), 0UL);
  ERR_put_error(1, 1, 1, "f", 1);
  EXPECT_EQ(CADB_have_error(), 1);
}

TEST_F(ErrQueue, ThreadsSeeOnlyTheirOwnQueues) {
  std::vector<std::thread> ts;
  // Elements of a vector of int are separate objects, so the threads can each write their own
  // without a lock. With vector<bool> they would share bytes and race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++)
    ts.emplace_back([t, &ok] {
      bool good = true;
      for (int round = 0; round < 2000; round++) {
        // The library number names the thread, so an entry from a foreign queue is recognised at
        // once.
        ERR_put_error(t + 1, round % 4000, 7, "f", round);
        if (ERR_GET_LIB(ERR_peek_error()) != t + 1) good = false;
        if (ERR_GET_LIB(ERR_get_error()) != t + 1) good = false;
        if (ERR_get_error() != 0) good = false;
      }
      ok[t] = good;
    });
  for (auto& th : ts) th.join();
  for (int t = 0; t < 8; t++) EXPECT_TRUE(ok[t]) << t;
}

TEST_F(ErrQueue, StateGoesAwayWhenThreadExits) {
  LHASH* table = ERR_get_err_state_table();
  ERR_put_error(1, 1, 1, "f", 1);  // this thread's state exists
  // Fetched after the put, when this thread's state is certain to be in the table. The count taken
  // next then already includes it.
  table = ERR_get_err_state_table();
  ASSERT_NE(table, nullptr);
  unsigned long before = lh_num_items(table);
  std::thread([] {
    ERR_put_error(2, 2, 2, "f", 2);
    ERR_set_last_token_error(0x30, 3);
  }).join();
  // The join returns after the thread has ended, so its state must already be out of the table
  // again.
  EXPECT_EQ(lh_num_items(table), before);
  // A new thread, possibly with the dead thread's id, starts clean.
  uint64_t token = 1;
  unsigned long queued = 1;
  std::thread([&] {
    token = ERR_get_last_token_error();
    queued = ERR_peek_error();
  }).join();
  EXPECT_EQ(token, 0UL);
  EXPECT_EQ(queued, 0UL);
}

// Shutdown releases the calling thread's state only: another thread still
// working on its own queue keeps it (the sanitizer build catches a use after
// release) until it ends.
TEST_F(ErrQueue, ShutdownLeavesAnotherThreadItsState) {
  std::mutex mu;
  std::condition_variable cv;
  // 1 means the other thread has queued its entry, 2 that this thread has finished the shutdown
  // step. Waiting on the value and not on the signal alone makes early or spurious wake-ups
  // harmless.
  int step = 0;
  unsigned long seen = 0;
  std::thread other([&] {
    ERR_put_error(3, 3, 3, "f", 3);
    {
      std::unique_lock<std::mutex> l(mu);
      step = 1;
      cv.notify_all();
      cv.wait(l, [&] { return step == 2; });
    }
    seen = ERR_get_error();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return step == 1; });
  }
  // Gives this thread a state of its own, so that the call below has something to drop.
  ERR_put_error(4, 4, 4, "f", 4);
  ERR_free_strings();  // the shutdown step that drops the error states
  EXPECT_EQ(ERR_peek_error(), 0UL);  // this thread's own state went
  {
    std::lock_guard<std::mutex> l(mu);
    step = 2;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(seen, ERR_PACK(3, 3, 3));
  // Loads the texts again for tests that run later in the same process.
  ERR_load_crypto_strings();
}

}  // namespace vorna

/*
 * Checks a growable byte block and a first-in first-out byte queue, along with the error entries
 * their failures leave. Each test starts and ends with an empty error queue, so a test can demand
 * exactly one entry, or none. The growth tests read the block's fields directly, because callers
 * depend on the allocated size, the zeroed bytes and the read position as well as on the returned
 * length.
 */
#include "core/buf_mem.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/err.hpp"

namespace vorna {

namespace {
class BufMem : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

// The one queued entry as (lib, func, reason, line); fails when there is not exactly one.
void expect_only_error(int lib, int func, int reason, int line) {
  const char* file = nullptr;
  int l = 0;
  // Fetching removes the entry, so the second fetch below proves it was the only one, and the
  // queue is empty again for the next step.
  unsigned long e = ERR_get_error_line(&file, &l);
  EXPECT_EQ(e, ERR_PACK(lib, func, reason));
  EXPECT_STREQ(file, "buffer");
  EXPECT_EQ(l, line);
  EXPECT_EQ(ERR_get_error(), 0UL);
}
}  // namespace

TEST_F(BufMem, GrowSizesAndInPlaceZeroing) {
  BUF_MEM* b = BUF_MEM_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(b->base, nullptr);
  ASSERT_EQ(BUF_MEM_grow(b, 10), 10);
  EXPECT_EQ(b->max, 16);  // 0 + (13 / 3) * 4
  EXPECT_EQ(b->data, b->base);
  // The whole allocation is filled with a non-zero pattern, so the next growth shows exactly which
  // bytes it clears: 10 and 11, the ones between the old and the new length.
  std::memset(b->base, 0xAA, 16);
  char* base = b->base;
  ASSERT_EQ(BUF_MEM_grow(b, 12), 12);
  EXPECT_EQ(b->base, base);  // in place
  EXPECT_EQ(b->base[10], 0);
  EXPECT_EQ(b->base[11], 0);
  EXPECT_EQ(static_cast<unsigned char>(b->base[12]), 0xAA);
  EXPECT_EQ(static_cast<unsigned char>(b->base[9]), 0xAA);
  // Shrinking only sets the length.
  ASSERT_EQ(BUF_MEM_grow(b, 4), 4);
  EXPECT_EQ(b->length, 4);
  EXPECT_EQ(static_cast<unsigned char>(b->base[5]), 0xAA);
  // Past the allocation: old size + new length and a third more.
  ASSERT_EQ(BUF_MEM_grow(b, 20), 20);
  // 23 / 3 is 7 in integer division, so the block grows by 28 to 44 bytes.
  EXPECT_EQ(b->max, 16 + 23 / 3 * 4);
  EXPECT_EQ(static_cast<unsigned char>(b->base[0]), 0xAA);  // contents kept
  EXPECT_EQ(ERR_peek_error(), 0UL);
  BUF_MEM_free(b);
  BUF_MEM_free(nullptr);
}

TEST_F(BufMem, GrowKeepsReadPosition) {
  BUF_MEM* b = BUF_MEM_new();
  ASSERT_EQ(BUF_MEM_grow(b, 4), 4);
  std::memcpy(b->base, "abcd", 4);
  b->data = b->base + 2;  // two bytes consumed
  b->length = 2;
  ASSERT_EQ(BUF_MEM_grow(b, 100), 100);
  // The read position must survive as an offset from base, since growth past the allocation may
  // move the block.
  EXPECT_EQ(b->data, b->base + 2);
  EXPECT_EQ(std::string(b->data, 2), "cd");
  EXPECT_LE(b->data + b->length, b->base + b->max);
  BUF_MEM_free(b);
}

TEST_F(BufMem, GrowRefusesSizesThatOverflowInt) {
  // The first three overflow while the new size is computed: INT_MAX already at + 3, INT_MAX - 3
  // at the multiplication, and 1700000000 because 566666667 * 4 is 2266666668, above INT_MAX. A
  // negative length is refused in the same way.
  for (int len : {INT_MAX, INT_MAX - 3, 1700000000, -1}) {
    SCOPED_TRACE(len);
    BUF_MEM* b = BUF_MEM_new();
    ASSERT_EQ(BUF_MEM_grow(b, 8), 8);
    char* base = b->base;
    int max = b->max;
    EXPECT_EQ(BUF_MEM_grow(b, len), 0);
    expect_only_error(7, 100, 33, 165);
    EXPECT_EQ(b->base, base);  // unchanged
    EXPECT_EQ(b->max, max);
    EXPECT_EQ(b->length, 8);
    BUF_MEM_free(b);
  }
}

TEST_F(BufMem, Strdup) {
  EXPECT_EQ(BUF_strdup(nullptr), nullptr);
  const char* s = "text";
  char* c = BUF_strdup(s);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, s);
  EXPECT_STREQ(c, s);
  std::free(c);
  c = BUF_strdup("");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "");
  std::free(c);
}

TEST_F(BufMem, ByteQueue) {
  BUFFER_MEM* q = BUFFER_MEM_new();
  ASSERT_NE(q, nullptr);
  const unsigned char in[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(BUFFER_MEM_write(q, in, 3), 3);
  EXPECT_EQ(BUFFER_MEM_write(q, in + 3, 2), 2);
  EXPECT_EQ(BUFFER_MEM_get_length(q), 5);
  unsigned char out[5] = {};
  EXPECT_EQ(BUFFER_MEM_read(q, out, 2), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Reading moves the offset past the consumed bytes, and length counts just the unread ones.
  EXPECT_EQ(q->offset, 2);
  EXPECT_EQ(q->length, 3);
  // A read is all or nothing: asking for 4 of 3 bytes takes none, so the read of 3 below still
  // gets them.
  EXPECT_EQ(BUFFER_MEM_read(q, out, 4), 0);  // more than queued
  expect_only_error(7, 100, 12, 258);
  EXPECT_EQ(BUFFER_MEM_read(q, out, 3), 3);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(BUFFER_MEM_get_length(q), 0);
  // Missing arguments.
  EXPECT_EQ(BUFFER_MEM_write(q, nullptr, 1), 0);
  EXPECT_EQ(BUFFER_MEM_write(nullptr, in, 1), 0);
  EXPECT_EQ(BUFFER_MEM_read(nullptr, out, 1), 0);
  EXPECT_EQ(BUFFER_MEM_get_length(nullptr), 0);
  EXPECT_EQ(BUFFER_MEM_reset(nullptr), 0);
  EXPECT_EQ(BUFFER_MEM_reset(q), 1);
  EXPECT_EQ(q->data, nullptr);
  EXPECT_EQ(q->offset + q->length, 0);
  EXPECT_EQ(BUFFER_MEM_write(q, in, 5), 5);
  BUFFER_MEM_free(q);
  BUFFER_MEM_free(nullptr);
  // The null-argument calls above return 0 without queueing an error.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace vorna

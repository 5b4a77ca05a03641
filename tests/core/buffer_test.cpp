/*
 * Checks a byte buffer that keeps a 0 byte after its contents, from creation through appending,
 * joining, comparing and cleaning, to random filling and a stack of buffers. Failures are compared
 * as full queue entries, so the codes, file label and line number are part of the expected
 * behaviour. Ownership matters in several tests: joining takes over its arguments, and freeing a
 * stack with a callback also frees the elements. The random tests swap the installed generator for
 * predictable ones and put the old one back at the end.
 */
#include "core/buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/rand.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

class Buffer : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

// Built from the length and not from the terminator, so zero bytes inside the contents take part
// in the comparison.
std::string bytes(const BUFFER* b) { return std::string(reinterpret_cast<const char*>(b->data), b->length); }

}  // namespace

TEST_F(Buffer, NewIsEmpty) {
  BUFFER* b = BUFFER_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->length, 0);
  BUFFER_free(b);
  BUFFER_free(nullptr);
  BUFFER_clean(nullptr);
}

// A length of -1 measures the source as a C string, while an explicit length copies exactly that
// many bytes, including embedded zeros. A null source with a length of 0 or more gives that many
// zero bytes.
TEST_F(Buffer, FillCases) {
  struct Case {
    const char* src;
    int len;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", -1, "abc"},
      {nullptr, 3, std::string(3, '\0')},
      {"a\0b", 3, std::string("a\0b", 3)},
      {"xyz", 0, ""},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    BUFFER* b = BUFFER_fill(c.src, c.len);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->data, nullptr);  // even an empty fill carries its 0 byte
    EXPECT_EQ(bytes(b), c.want);
    EXPECT_EQ(b->data[b->length], 0);
    BUFFER_free(b);
  }
  EXPECT_TRUE(drain_queue().empty());
}

// Without a source there is nothing to measure, so -1 has no meaning here.
TEST_F(Buffer, FillWithoutSourceAndNegativeLengthFails) {
  EXPECT_EQ(BUFFER_fill(nullptr, -1), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{7, 104, 66, "n_buffer", 84}}));
}

TEST_F(Buffer, WriteAppendsAndKeepsTheZeroByte) {
  BUFFER* b = BUFFER_new();
  // With -1 the text is measured, giving 2; the next call takes 3 of its 4 characters, and the 0
  // byte moves from index 2 to index 5.
  EXPECT_EQ(BUFFER_write(b, "ab", -1), 2);
  EXPECT_EQ(BUFFER_write(b, "cdef", 3), 3);
  EXPECT_EQ(bytes(b), "abcde");
  EXPECT_EQ(b->data[5], 0);
  EXPECT_TRUE(drain_queue().empty());
  BUFFER_free(b);
}

TEST_F(Buffer, WriteFailuresKeepContents) {
  BUFFER* b = BUFFER_fill("abc", 3);
  unsigned char* before = b->data;
  // Four ways to have nothing to append: a zero length, an empty text measured by -1, no source,
  // and no buffer. Unlike BUFFER_fill, a write treats a null source as an error.
  for (auto [buf, src, len] : {std::tuple<BUFFER*, const char*, int>{b, "x", 0}, {b, "", -1}, {b, nullptr, 2},
                               {nullptr, "x", 1}}) {
    CADB_clear_error();
    EXPECT_EQ(BUFFER_write(buf, src, len), 0);
    EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{7, 104, 66, "n_buffer", 184}}));
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_FILE_OR_BUFFER);
  }
  // The same pointer shows that a refused write did not even reallocate the data.
  EXPECT_EQ(b->data, before);
  EXPECT_EQ(bytes(b), "abc");
  BUFFER_free(b);
}

TEST_F(Buffer, CatJoinsAndReleasesBoth) {
  // The join takes ownership of both arguments, so the caller frees just the result.
  BUFFER* r = BUFFER_cat(BUFFER_fill("ab", 2), BUFFER_fill("cde", 3));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(bytes(r), "abcde");
  EXPECT_EQ(r->data[5], 0);
  BUFFER_free(r);

  BUFFER* same = BUFFER_fill("ab", 2);
  // With one buffer on both sides its bytes must be read twice before it is released, and it must
  // be released once.
  BUFFER* twice = BUFFER_cat(same, same);
  EXPECT_EQ(bytes(twice), "abab");
  BUFFER_free(twice);

  BUFFER* e = BUFFER_cat(BUFFER_new(), BUFFER_fill("x", 1));  // an empty side counts as no bytes
  EXPECT_EQ(bytes(e), "x");
  BUFFER_free(e);
}

TEST_F(Buffer, CatWithNullReturnsTheOtherItself) {
  BUFFER* b = BUFFER_fill("q", 1);
  // Nothing is copied when one side is null, so b is still the same object and is freed once at
  // the end.
  EXPECT_EQ(BUFFER_cat(nullptr, b), b);
  EXPECT_EQ(BUFFER_cat(b, nullptr), b);
  EXPECT_EQ(BUFFER_cat(nullptr, nullptr), nullptr);
  BUFFER_free(b);
}

TEST_F(Buffer, Cmp) {
  BUFFER* two = BUFFER_fill("zz", 2);
  BUFFER* five = BUFFER_fill("aaaaa", 5);
  BUFFER* abc = BUFFER_fill("abc", 3);
  BUFFER* abd = BUFFER_fill("abd", 3);
  BUFFER* empty = BUFFER_new();
  // The result is the difference in length, 2 - 5 = -3, although "zz" would sort after "aaaaa" by
  // bytes.
  EXPECT_EQ(BUFFER_cmp(two, five), -3);  // lengths decide before bytes
  EXPECT_EQ(BUFFER_cmp(five, two), 3);
  EXPECT_LT(BUFFER_cmp(abc, abd), 0);
  EXPECT_GT(BUFFER_cmp(abd, abc), 0);
  EXPECT_EQ(BUFFER_cmp(abc, abc), 0);
  // A null on either side gives -1, and so does a buffer without data compared with itself. So -1
  // does not prove an order, and swapping the arguments need not flip the sign.
  EXPECT_EQ(BUFFER_cmp(abc, nullptr), -1);
  EXPECT_EQ(BUFFER_cmp(nullptr, abc), -1);
  EXPECT_EQ(BUFFER_cmp(empty, empty), -1);
  for (BUFFER* b : {two, five, abc, abd, empty}) BUFFER_free(b);
}

TEST_F(Buffer, CleanWipesAndEmpties) {
  BUFFER* b = BUFFER_fill("secret", 6);
  // Cleaning drops the data but keeps the structure, which still has to be freed.
  BUFFER_clean(b);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(BUFFER_write(b, "again", 5), 5);  // a cleaned buffer is usable again
  EXPECT_EQ(bytes(b), "again");
  BUFFER_free(b);
}

}  // namespace vorna

namespace vorna {

namespace {
// Predictable generator: asked for 3 bytes it writes A0 A1 A2 and reports 3.
int fixed_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(0xA0 + i);
  return num;
}
// Delivers one byte fewer than requested and reports that count, so a caller that ignores the
// returned number would use an unfilled byte.
int short_bytes(unsigned char* buf, int num) { return fixed_bytes(buf, num - 1); }
}  // namespace

TEST_F(Buffer, RandBytes) {
  const RAND_METHOD* saved = RAND_get_rand_method();
  // Just the slot that fills a buffer is set; the other callbacks stay null.
  const RAND_METHOD good{nullptr, fixed_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
  const RAND_METHOD shorter{nullptr, short_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

  RAND_set_rand_method(&good);
  BUFFER* b = BUFFER_rand_bytes(3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(bytes(b), "\xA0\xA1\xA2");
  EXPECT_EQ(b->data[3], 0);
  BUFFER_free(b);

  CADB_clear_error();
  EXPECT_EQ(BUFFER_rand_bytes(0), nullptr);
  // A refused count leaves two entries, the inner cause first and the caller's general failure
  // after it.
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{7, 104, 13, "n_buffer", 98}, {7, 104, 66, "n_buffer", 119}}));

  RAND_set_rand_method(&shorter);
  EXPECT_EQ(BUFFER_rand_bytes(4), nullptr);
  auto q = drain_queue();
  // Just the last two entries are checked, so entries queued before them do not matter.
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], (QueueEntry{7, 104, 12, "n_buffer", 111}));
  EXPECT_EQ(q.back(), (QueueEntry{7, 104, 66, "n_buffer", 119}));

  // No generator installed: a clean failure.
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(BUFFER_rand_bytes(16), nullptr);
  q = drain_queue();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], (QueueEntry{7, 104, 12, "n_buffer", 111}));
  EXPECT_EQ(q.back(), (QueueEntry{7, 104, 66, "n_buffer", 119}));
  RAND_set_rand_method(saved);
}

}  // namespace vorna

namespace vorna {

TEST_F(Buffer, Stack) {
  stack_st_BUFFER* sk = sk_BUFFER_new_null();
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk_BUFFER_num(sk), 0);
  // A push returns the new number of elements, hence 1 and then 2.
  EXPECT_EQ(sk_BUFFER_push(sk, BUFFER_fill("one", 3)), 1);
  EXPECT_EQ(sk_BUFFER_push(sk, BUFFER_fill("two", 3)), 2);
  EXPECT_EQ(sk_BUFFER_num(sk), 2);
  EXPECT_EQ(bytes(sk_BUFFER_value(sk, 0)), "one");
  EXPECT_EQ(bytes(sk_BUFFER_value(sk, 1)), "two");
  EXPECT_EQ(sk_BUFFER_value(sk, 2), nullptr);
  EXPECT_EQ(sk_BUFFER_value(sk, -1), nullptr);
  sk_BUFFER_pop_free(sk, BUFFER_free);  // the sanitizer build shows any leak

  // A null stack reports -1, which keeps it apart from an empty one with 0.
  EXPECT_EQ(sk_BUFFER_num(nullptr), -1);
  EXPECT_EQ(sk_BUFFER_value(nullptr, 0), nullptr);
  EXPECT_EQ(sk_BUFFER_push(nullptr, nullptr), 0);
  sk_BUFFER_pop_free(nullptr, BUFFER_free);
}

}  // namespace vorna

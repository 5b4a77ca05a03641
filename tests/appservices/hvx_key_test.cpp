// Masked secret keys: check value, reads, comparison, duplication, release.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "appservices/hvx_key.hpp"
#include "core/lock.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::codes;
using test::hvx_code;
using test::Key;

// Makes n bytes that count up from start and wrap at 256; seq(4, 7) is 7, 8, 9, 10. Neighbouring
// bytes differ, so a read from a wrong offset shows in a comparison.
Bytes seq(size_t n, unsigned char start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(start + i);
  return b;
}

TEST(HvxSecretKey, CheckValueIsZlibCrcInverted) {
  for (size_t n : {1, 4, 32, 100}) {
    Bytes b = seq(n, 7);
    Key k = test::key_of(b);
    ASSERT_NE(k, nullptr);
    // zlib inverts its CRC at the end, and the XOR undoes that. The stored check is the uninverted
    // register, with 0 replaced by 0xFFFFFFFF, so a check value of zero does not occur.
    uint32_t z = static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size()))) ^ 0xFFFFFFFFu;
    EXPECT_EQ(k->check, z == 0 ? 0xFFFFFFFFu : z) << n;
    EXPECT_EQ(test::key_bytes(k.get()), b);
  }
}

TEST(HvxSecretKey, ValueStaysMaskedAcrossReads) {
  Bytes b = seq(32);
  Key k = test::key_of(b);
  // A copy of the bytes as they lie in memory. If a read forgot to mask the value again, or
  // changed the mask, the later comparisons with this copy would fail.
  Bytes stored(k->value->data, k->value->data + 32);
  EXPECT_NE(stored, b);  // masked (a zero mask has probability 2^-256)
  for (int i = 0; i < 3; i++) EXPECT_EQ(test::key_bytes(k.get()), b);
  EXPECT_EQ(Bytes(k->value->data, k->value->data + 32), stored);
  // A failed read (a count out of range) leaves it masked too.
  EXPECT_EQ(HVX_SECRET_KEY_read(k.get(), 33, 0), nullptr);
  EXPECT_EQ(Bytes(k->value->data, k->value->data + 32), stored);
  codes();
}

TEST(HvxSecretKey, FlippedMaskedByteFailsTheNextRead) {
  Key k = test::key_of(seq(32));
  // One flipped bit in the stored form also changes the unmasked key, so it no longer matches the
  // check value and the read must refuse it.
  k->value->data[5] ^= 0x10;
  codes();
  EXPECT_EQ(HVX_SECRET_KEY_get(k.get()), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_SECRET_KEY_UNMASK, ERR_R_INTERNAL_ERROR)});
  // The failed read masked the value again: undoing the flip restores the key.
  k->value->data[5] ^= 0x10;
  EXPECT_EQ(test::key_bytes(k.get()), seq(32));
}

// One read: a key of length bytes, of which consumed are taken off first, is asked for count more.
// ok says whether the read should succeed.
struct ReadCase {
  const char* name;
  int length, consumed, count;
  bool ok;
};

class HvxSecretKeyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HvxSecretKeyRead, Range) {
  const ReadCase& c = GetParam();
  Key k = test::key_of(seq(static_cast<size_t>(c.length)));
  // The last argument 1 takes the bytes off the key, while 0 leaves them. The guard is needed
  // because a count of 0 means the whole rest and would empty the key.
  if (c.consumed > 0) BUFFER_free(HVX_SECRET_KEY_read(k.get(), c.consumed, 1));
  codes();
  ERR_set_last_error(LAST_ERROR_NONE);
  BUFFER* b = HVX_SECRET_KEY_read(k.get(), c.count, 0);
  if (c.ok) {
    ASSERT_NE(b, nullptr);
    // A count of 0 asks for what is left: 32 bytes with 10 consumed gives 22, starting at byte 10.
    int want = c.count == 0 ? c.length - c.consumed : c.count;
    Bytes full = seq(static_cast<size_t>(c.length));
    EXPECT_EQ(Bytes(b->data, b->data + b->length), Bytes(full.begin() + c.consumed, full.begin() + c.consumed + want));
    BUFFER_free(b);
  } else {
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_SECRET_KEY_UNMASK, ERR_R_INVALID_PARAMETER)});
  }
}

// The edges of the range: with 10 of 32 bytes consumed, 22 is accepted and 23 refused. A count of
// 0 is refused once nothing is left.
INSTANTIATE_TEST_SUITE_P(Cases, HvxSecretKeyRead,
                         ::testing::Values(ReadCase{"Five_of_four", 4, 0, 5, false},
                                           ReadCase{"All_of_none_left", 4, 4, 0, false},
                                           ReadCase{"Negative", 4, 0, -1, false},
                                           ReadCase{"All", 4, 0, 0, true},
                                           ReadCase{"Rest_after_ten", 32, 10, 0, true},
                                           ReadCase{"Exact_rest", 32, 10, 22, true},
                                           ReadCase{"One_past_rest", 32, 10, 23, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HvxSecretKey, ConsumingReadsDrainInOrder) {
  Bytes b = seq(32);
  Key k = test::key_of(b);
  // Two reads of 16 take the whole 32-byte key. The second must continue where the first stopped,
  // and the length left is 0.
  BUFFER* x = HVX_SECRET_KEY_read(k.get(), 16, 1);
  BUFFER* y = HVX_SECRET_KEY_read(k.get(), 16, 1);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(Bytes(x->data, x->data + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_EQ(Bytes(y->data, y->data + 16), Bytes(b.begin() + 16, b.end()));
  BUFFER_free(x);
  BUFFER_free(y);
  EXPECT_EQ(HVX_SecretKeyGetLength(k.get()), 0);
}

TEST(HvxSecretKey, CompareAndDup) {
  Key a = test::key_of(seq(32));
  Key b = test::key_of(seq(16));
  Key c = test::key_of(seq(32));
  Key d = test::key_of(seq(32, 1));
  // Keys of unequal length compare by length, 32 - 16 = 16. At equal length the bytes decide: a
  // starts with 0 and d with 1, so a sorts first.
  EXPECT_EQ(HVX_SECRET_KEY_comp(a.get(), b.get()), 16);
  EXPECT_EQ(HVX_SECRET_KEY_comp(a.get(), c.get()), 0);
  EXPECT_LT(HVX_SECRET_KEY_comp(a.get(), d.get()), 0);
  EXPECT_GT(HVX_SECRET_KEY_comp(d.get(), a.get()), 0);
  BUFFER_free(HVX_SECRET_KEY_read(c.get(), 10, 1));
  // The read positions count too, 10 - 0 = 10. A comparison of the bytes left would give 22 - 32 =
  // -10 instead.
  EXPECT_EQ(HVX_SECRET_KEY_comp(c.get(), a.get()), 10);
  Key e(HVX_SECRET_KEY_dup(c.get()));
  ASSERT_NE(e, nullptr);
  // The duplicate offers just the unread part: 22 bytes, beginning with byte 10 of the original.
  EXPECT_EQ(HVX_SecretKeyGetLength(e.get()), 22);
  Bytes full = seq(32);
  EXPECT_EQ(test::key_bytes(e.get()), Bytes(full.begin() + 10, full.end()));
  EXPECT_EQ(HVX_SECRET_KEY_comp(a.get(), nullptr), -1);
  codes();
}

TEST(HvxSecretKey, InitRefusesNothing) {
  unsigned char one = 1;
  EXPECT_EQ(HVX_SECRET_KEY_init(nullptr, 4), nullptr);
  EXPECT_EQ(HVX_SECRET_KEY_init(&one, 0), nullptr);
  EXPECT_EQ(codes(), (std::vector<test::Code>{hvx_code(HVX_F_SECRET_KEY_INIT, ERR_R_INVALID_PARAMETER),
                                              hvx_code(HVX_F_SECRET_KEY_INIT, ERR_R_INVALID_PARAMETER)}));
}

TEST(HvxSecretKey, MaskDrawnUnderLock26) {
  Bytes b = seq(8);
  test::LockRecorder rec;
  HVX_SECRET_KEY* k = HVX_SECRET_KEY_init(b.data(), 8);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_MASK));
  EXPECT_TRUE(rec.balanced());
  HVX_SecretKeyFree(k);
}

TEST(HvxSecretKey, ReleasedBlocksHoldNoKeyBytes) {
  Bytes b = seq(32, 0x41);
  test::WipeAllocator wa;
  HVX_SECRET_KEY* k = HVX_SECRET_KEY_init(b.data(), 32);
  ASSERT_NE(k, nullptr);
  BUFFER_free(HVX_SECRET_KEY_get(k));
  EXPECT_EQ(HVX_SecretKeyFree(k), 1);
  EXPECT_EQ(wa.released_containing(b.data(), 32), 0u);
  EXPECT_EQ(wa.released_containing(&HVX_SECRET_KEY_TAG, 8), 0u);
}

TEST(HvxSecretKey, FreeChecksTheTag) {
  Key k = test::key_of(seq(4));
  test::Cipher c(HVX_CipherNew(HVX_ALG_GOST28147, 0));
  EXPECT_EQ(HVX_SecretKeyFree(reinterpret_cast<HVX_SECRET_KEY*>(c.get())), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // The type check reports first and the release adds its own entry, so both are expected in this
  // order.
  EXPECT_EQ(codes(), (std::vector<test::Code>{hvx_code(HVX_F_CHECK_TYPE, ERR_R_INVALID_PARAMETER_TYPE),
                                              hvx_code(HVX_F_SECRET_KEY_FREE, ERR_R_INVALID_PARAMETER)}));
  EXPECT_EQ(HVX_CipherGetMode(c.get()), 0);  // still alive
}

TEST(HvxSecretKey, RandomKeysNeedAGenerator) {
  {
    test::RandScope none(nullptr);
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(HVX_SecretKeyGenerate(HVX_ALG_GOST28147), nullptr);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
    // The inner function's entry comes before that of its caller; HVX_SecretKeyGenerate reports
    // the failed draw as an internal error.
    EXPECT_EQ(codes(), (std::vector<test::Code>{hvx_code(HVX_F_SECRET_KEY_RANDOM_BYTES, ERR_R_ILLEGAL_STATE),
                                                hvx_code(HVX_F_SECRET_KEY_GENERATE, ERR_R_INTERNAL_ERROR)}));
  }
  test::RandScope os;
  Key k(HVX_SecretKeyGenerate(HVX_ALG_GOST28147));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(HVX_SecretKeyGetLength(k.get()), 32);
  EXPECT_EQ(HVX_SecretKeyGenerate(0x10002), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(HVX_SecretKeyRandomBytes(0), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  codes();
}

// Keys made, read, compared and released on several threads at once: the
// masks are drawn under lock 26, every handle stays with its thread.
TEST(HvxSecretKey, ThreadsMakeAndReadKeysAtOnce) {
  std::vector<std::thread> threads;
  // One counter for each thread. A thread writes its own element and the main thread reads them
  // after the joins, so no lock is needed.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &bad] {
      // The threads start at 0, 16, 32 and 48, so each has a different key and a mix-up between
      // threads would show in the bytes.
      Bytes b = seq(48, static_cast<unsigned char>(t * 16));
      for (int i = 0; i < 200; i++) {
        HVX_SECRET_KEY* k = HVX_SECRET_KEY_init(b.data(), 48);
        // Duplicated before the consuming read, which leaves the copy at offset 0 and the original
        // at 16; comparing them then gives 0 - 16 = -16.
        HVX_SECRET_KEY* d = HVX_SECRET_KEY_dup(k);
        BUFFER* x = HVX_SECRET_KEY_read(k, 16, 1);
        // The null tests come first, so a failed call is counted as bad and its result is not
        // dereferenced.
        if (k == nullptr || d == nullptr || x == nullptr || std::memcmp(x->data, b.data(), 16) != 0 ||
            HVX_SECRET_KEY_comp(d, k) != -16)  // the offsets differ by 16
          bad[static_cast<size_t>(t)]++;
        BUFFER_free(x);
        HVX_SecretKeyFree(d);
        HVX_SecretKeyFree(k);
      }
      // Releases this thread's error state before the thread ends; the argument 0 stands for the
      // calling thread.
      ERR_remove_state(0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vorna

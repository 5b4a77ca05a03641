/*
 * Tests big numbers whose digits are kept masked with random data. BN_mask works in place and
 * stores the mask digits and a check word in the number, while BN_unmask returns a new plain copy
 * and leaves its input masked. The tests follow a value through both, then damage single parts to
 * see the check refuse it, and look at copies, empty numbers and digits in read-only memory.
 */
#include "core/mask_bn.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"

namespace vorna {

namespace {

class MaskBn : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }

  // A plain number with the given digits (dmax = digits.size()).
  static BIGNUM* make(const std::vector<uint64_t>& digits) {
    BIGNUM* a = BN_new();
    a->d = bn_words_new(static_cast<int>(digits.size()));
    std::copy(digits.begin(), digits.end(), a->d);
    a->dmax = static_cast<int>(digits.size());
    // Digits run from least to most significant, so zeros at the end are leading zeros and do not
    // count towards top.
    a->top = a->dmax;
    while (a->top > 0 && a->d[a->top - 1] == 0) a->top--;
    return a;
  }
  // Compares all dmax digits and not just top, so masked leading zeros are seen too.
  static std::vector<uint64_t> digits(const BIGNUM* a) { return {a->d, a->d + a->dmax}; }
};

}  // namespace

TEST_F(MaskBn, MaskThenUnmaskGivesTheValue) {
  const std::vector<uint64_t> v = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0, 7};
  BIGNUM* a = make(v);
  ASSERT_EQ(BN_mask(a), 1);
  EXPECT_TRUE(a->flags & BN_FLG_MASKED);
  ASSERT_NE(a->mask, nullptr);
  // The mask is random, so equal digits would need 256 zero mask bits in a row.
  EXPECT_NE(digits(a), v);
  // the check word is zlib's CRC-32 of the plain digit bytes, inverted
  uint32_t z = static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(v.data()), 32));
  // zlib inverts its result at the end, so undoing that gives the raw register that is stored. The
  // length 32 is four digits of 8 bytes.
  EXPECT_EQ(static_cast<uint32_t>(a->check), ~z);
  // masking again changes nothing
  std::vector<uint64_t> masked = digits(a);
  uint64_t* m = a->mask;
  ASSERT_EQ(BN_mask(a), 1);
  EXPECT_EQ(digits(a), masked);
  // The same mask block must stay in use, since a fresh mask over masked digits would lose the
  // value.
  EXPECT_EQ(a->mask, m);

  for (int round = 0; round < 2; round++) {  // the given number stays masked
    BIGNUM* p = BN_unmask(a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(digits(p), v);
    EXPECT_EQ(p->mask, nullptr);
    // Equality, not a bit test: the masked flag must be gone and no other flag may be added.
    EXPECT_EQ(p->flags, BN_FLG_MALLOCED);
    EXPECT_EQ(p->top, 4);
    BN_clear_free(p);
    EXPECT_EQ(digits(a), masked);
  }
  EXPECT_EQ(ERR_peek_error(), 0UL);
  BN_clear_free(a);
}

// Equal values must not look equal once masked, as the two numbers draw separate masks.
TEST_F(MaskBn, MasksDifferEachTime) {
  BIGNUM* a = make({1, 2, 3, 4});
  BIGNUM* b = make({1, 2, 3, 4});
  BN_mask(a);
  BN_mask(b);
  EXPECT_NE(digits(a), digits(b));
  BN_clear_free(a);
  BN_clear_free(b);
}

TEST_F(MaskBn, CorruptionIsDetected) {
  struct {
    int word;
    uint64_t flip;
    // Chooses whether the bit is flipped in the mask or in the masked digits. Either way other
    // digits come out and no longer fit the check word. A flip of 0 marks the case that damages
    // the check word itself.
    bool in_mask;
  } cases[] = {{0, 1, false}, {2, 1ull << 63, false}, {1, 0x100, true}, {3, 0, false}};
  for (auto& c : cases) {
    CADB_clear_error();
    BIGNUM* a = make({9, 8, 7, 6});
    ASSERT_EQ(BN_mask(a), 1);
    if (c.flip == 0)
      a->check ^= 1;  // a damaged check word
    else
      (c.in_mask ? a->mask : a->d)[c.word] ^= c.flip;
    EXPECT_EQ(BN_unmask(a), nullptr);
    // Function 142 is the unmasking call and 141 the masking one. Both report reason 12.
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 142, 12));
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    BN_clear_free(a);
  }
}

TEST_F(MaskBn, ErrorsAndPlainInput) {
  EXPECT_EQ(BN_mask(nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 141, 12));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  EXPECT_EQ(BN_unmask(nullptr), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 142, 12));

  // a plain number unmasks to a plain copy
  BIGNUM* a = make({42});
  BIGNUM* p = BN_unmask(a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(digits(p), std::vector<uint64_t>{42});
  BN_clear_free(p);

  // masked flag without mask digits
  a->flags |= BN_FLG_MASKED;
  EXPECT_EQ(BN_unmask(a), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 142, 12));
  // The flag is taken back so that the number is freed as the plain one it really is.
  a->flags &= ~BN_FLG_MASKED;
  BN_clear_free(a);

  // zero digits: the check is the register of nothing
  BIGNUM* z = BN_new();
  ASSERT_EQ(BN_mask(z), 1);
  // With no bytes to process the register keeps its start value of all ones.
  EXPECT_EQ(z->check, 0xFFFFFFFFu);
  p = BN_unmask(z);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(BN_num_bits(p), 0);
  BN_clear_free(p);
  BN_clear_free(z);
}

TEST_F(MaskBn, MaskedCopyStaysMasked) {
  BIGNUM* a = make({0x1111, 0x2222, 0x3333});
  ASSERT_EQ(BN_mask(a), 1);
  BIGNUM* c = BN_dup(a);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->flags & BN_FLG_MASKED);
  EXPECT_EQ(digits(c), digits(a));
  // The copy has a mask block of its own with the same contents, so either number can be freed
  // without harming the other. 24 bytes are three digits.
  EXPECT_NE(c->mask, a->mask);
  EXPECT_EQ(0, std::memcmp(c->mask, a->mask, 24));
  EXPECT_EQ(c->check, a->check);
  BIGNUM* p = BN_unmask(c);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(digits(p), (std::vector<uint64_t>{0x1111, 0x2222, 0x3333}));
  BN_clear_free(p);
  BN_clear_free(c);
  BN_clear_free(a);
}

TEST_F(MaskBn, StaticDigitsAreMaskedInAnOwnedCopy) {
  // Writing to this array would crash, so BN_mask has to move the digits to its own memory before
  // it changes them.
  static const uint64_t kConst[2] = {5, 6};  // read-only memory
  BIGNUM s;
  BN_init(&s);
  s.d = const_cast<uint64_t*>(kConst);
  s.dmax = s.top = 2;
  s.flags = BN_FLG_STATIC_DATA;
  ASSERT_EQ(BN_mask(&s), 1);
  EXPECT_NE(s.d, kConst);
  // With the flag gone, the number owns its digits and BN_clear_free releases them. The struct
  // itself is on the stack.
  EXPECT_FALSE(s.flags & BN_FLG_STATIC_DATA);
  BIGNUM* p = BN_unmask(&s);
  EXPECT_EQ(digits(p), (std::vector<uint64_t>{5, 6}));
  BN_clear_free(p);
  BN_clear_free(&s);
}

// Starting or closing twice in a row is accepted, so callers need not keep count.
TEST_F(MaskBn, MaskingServiceFlag) {
  EXPECT_EQ(PSE_mask_init(), 1);
  EXPECT_EQ(PSE_mask_init(), 1);
  PSE_mask_close();
  PSE_mask_close();
  EXPECT_EQ(PSE_mask_init(), 1);  // started again, as the library runs
}

}  // namespace vorna

/*
 * Checks the toolkit's big number record: creation, release, wiping, copying, bit length, byte
 * output and masking. Values come in through bn_from_openssl and go back through bn_to_openssl, so
 * libcrypto supplies the parsing, the arithmetic and the reference results. Several checks run on
 * a plain number and again after masking, which must not change the value seen from outside. Flags
 * steer the release: a record is deleted if it was allocated, and its digits are left alone if
 * they are marked static.
 */
#include "core/bn.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"

namespace vorna {

namespace {

// Our number from a hex text, built by libcrypto and moved over.
BIGNUM* from_hex(const char* hex) {
  ::BIGNUM* o = nullptr;
  // Text that libcrypto cannot parse gives null. Otherwise the caller owns the returned record and
  // must free it.
  if (::BN_hex2bn(&o, hex) == 0) return nullptr;
  BIGNUM* r = BN_new();
  EXPECT_EQ(bn_from_openssl(r, o), 1);
  ::BN_free(o);
  return r;
}

// Also works on a masked number, because the conversion yields the plain value. libcrypto prints
// whole bytes, so 5 becomes "05".
std::string to_hex(const BIGNUM* a) {
  BnOsslPtr o(bn_to_openssl(a, false));
  if (!o) return "<null>";
  char* h = ::BN_bn2hex(o.get());
  std::string s(h);
  ::OPENSSL_free(h);
  return s;
}

}  // namespace

TEST(Bignum, NewAndInit) {
  BIGNUM* a = BN_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->d, nullptr);
  EXPECT_EQ(a->top, 0);
  EXPECT_EQ(a->dmax, 0);
  EXPECT_EQ(a->neg, 0);
  EXPECT_EQ(a->flags, BN_FLG_MALLOCED);
  EXPECT_EQ(a->mask, nullptr);
  BN_free(a);
  BN_free(nullptr);
  BN_clear_free(nullptr);
  BN_clear(nullptr);

  BIGNUM s;
  // Fills the record with junk first, so BN_init has to set the fields itself and cannot profit
  // from zeroed memory.
  std::memset(&s, 0xA5, sizeof s);
  BN_init(&s);
  EXPECT_EQ(s.d, nullptr);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.check, 0u);
}

TEST(Bignum, DigitsAreLittleEndianWords) {
  BIGNUM* a = from_hex("0102030405060708090A0B0C0D0E0F10");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->top, 2);
  // Word 0 holds the least significant 64 bits.
  EXPECT_EQ(a->d[0], 0x090A0B0C0D0E0F10ull);
  EXPECT_EQ(a->d[1], 0x0102030405060708ull);
  // The leading byte 01 counts as one bit and the 15 bytes below it as 120, which makes 121.
  EXPECT_EQ(BN_num_bits(a), 121);
  BN_clear_free(a);
}

TEST(Bignum, Bn2binN) {
  struct {
    const char* hex;
    // The width of the output field. The value is right-aligned in it with leading zeros, and ret
    // is the number of bytes the value itself needs, so 0102 in 4 bytes returns 2.
    int n;
    std::vector<unsigned char> out;
    int ret;
  } cases[] = {
      {"0102", 4, {0, 0, 1, 2}, 2},
      {"0", 4, {0, 0, 0, 0}, 0},
      {"0102030405", 4, {0xEE, 0xEE, 0xEE, 0xEE}, 0},  // too long: nothing written
      {"FF", 1, {0xFF}, 1},
      {"-0102", 3, {0, 1, 2}, 2},  // the magnitude
      {"0102030405060708090A", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
  };
  for (auto& c : cases) {
    BIGNUM* a = from_hex(c.hex);
    ASSERT_NE(a, nullptr) << c.hex;
    for (int masked = 0; masked < 2; masked++) {
      if (masked) {
        ASSERT_EQ(BN_mask(a), 1);
      }
      // The 0xEE filling makes untouched bytes visible, which the row with the too long value
      // relies on.
      std::vector<unsigned char> out(c.n, 0xEE);
      EXPECT_EQ(BN_bn2bin_n(a, out.data(), c.n), c.ret) << c.hex;
      EXPECT_EQ(out, c.out) << c.hex << " masked " << masked;
    }
    BN_clear_free(a);
  }
  unsigned char b[4];
  EXPECT_EQ(BN_bn2bin_n(nullptr, b, 4), 0);
}

TEST(Bignum, Bn2binNMatchesLibcrypto) {
  std::mt19937_64 rng(11);
  // The sizes lie on and around the 8-byte word boundary, where partly filled words occur.
  for (int bytes : {1, 7, 8, 9, 32, 33, 64, 100}) {
    std::vector<unsigned char> raw(bytes);
    for (auto& x : raw) x = static_cast<unsigned char>(rng());
    // Keeps the leading byte from being zero, so the number really has the chosen length.
    raw[0] |= 1;
    ::BIGNUM* o = ::BN_bin2bn(raw.data(), bytes, nullptr);
    BIGNUM* a = BN_new();
    ASSERT_EQ(bn_from_openssl(a, o), 1);
    ASSERT_EQ(BN_mask(a), 1);
    // Five extra bytes force leading zeros in the output.
    std::vector<unsigned char> want(bytes + 5), got(bytes + 5);
    ::BN_bn2binpad(o, want.data(), bytes + 5);
    EXPECT_EQ(BN_bn2bin_n(a, got.data(), bytes + 5), (::BN_num_bits(o) + 7) / 8);
    EXPECT_EQ(got, want);
    EXPECT_EQ(BN_num_bits(a), ::BN_num_bits(o));
    ::BN_free(o);
    BN_clear_free(a);
  }
}

TEST(Bignum, FreeOfRecordOnStack) {
  BIGNUM s;
  BN_init(&s);
  BIGNUM* v = from_hex("123456789ABCDEF0123");
  ::BIGNUM* o = bn_to_openssl(v, false);
  ASSERT_EQ(bn_from_openssl(&s, o), 1);
  ::BN_free(o);
  ASSERT_EQ(BN_mask(&s), 1);
  ASSERT_NE(s.d, nullptr);
  // The record was not allocated, so its contents are released but the record stays and is marked
  // as free.
  BN_free(&s);
  EXPECT_TRUE(s.flags & BN_FLG_FREE);
  EXPECT_EQ(s.d, nullptr);
  EXPECT_EQ(s.mask, nullptr);
  EXPECT_EQ(s.dmax, 0);
  BN_clear(&s);  // harmless on the released record
  BN_clear_free(v);
}

TEST(Bignum, ClearFreeOfStaticDigitsWipesWithoutFreeing) {
  uint64_t digits[3] = {1, 2, 3};
  BIGNUM s;
  BN_init(&s);
  s.d = digits;
  s.top = s.dmax = 3;
  // The digits belong to the test's own array, and the record merely borrows them.
  s.flags = BN_FLG_STATIC_DATA;
  BN_clear_free(&s);  // a delete of the stack array would crash here
  for (uint64_t w : digits) EXPECT_EQ(w, 0u);
  EXPECT_EQ(s.d, nullptr);
  EXPECT_EQ(s.flags, 0);
}

TEST(Bignum, ClearKeepsFlagsAndStaysUnmaskable) {
  BIGNUM* a = from_hex("FFFFFFFFFFFFFFFFFF");
  a->neg = 1;
  ASSERT_EQ(BN_mask(a), 1);
  BN_clear(a);
  EXPECT_EQ(a->top, 0);
  EXPECT_EQ(a->neg, 0);
  // Clearing sets the value to zero but leaves the masked state on, so unmasking still has to work
  // and give 0.
  EXPECT_EQ(a->flags, BN_FLG_MALLOCED | BN_FLG_MASKED);
  BIGNUM* p = BN_unmask(a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(BN_num_bits(p), 0);
  BN_clear_free(p);
  // BN_unmask returned a separate number, so the original needs its own release.
  BN_clear_free(a);
}

TEST(Bignum, DupCopiesEverything) {
  BIGNUM* a = from_hex("-DEADBEEF00112233445566778899");
  BIGNUM* c = BN_dup(a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dmax, a->dmax);
  EXPECT_EQ(c->top, a->top);
  EXPECT_EQ(c->neg, 1);
  // Two records sharing one digit array would free it twice.
  EXPECT_NE(c->d, a->d);
  EXPECT_EQ(to_hex(c), "-DEADBEEF00112233445566778899");
  EXPECT_EQ(BN_dup(nullptr), nullptr);

  // static source: the copy owns its array
  uint64_t digits[2] = {5, 0};
  BIGNUM s;
  BN_init(&s);
  s.d = digits;
  s.dmax = 2;
  s.top = 1;
  s.flags = BN_FLG_STATIC_DATA;
  BIGNUM* cs = BN_dup(&s);
  // The static mark is not copied, or the copy's own array would leak on release. The unused
  // second digit counts too, so dmax stays 2.
  EXPECT_EQ(cs->flags, BN_FLG_MALLOCED);
  EXPECT_EQ(cs->dmax, 2);
  EXPECT_EQ(to_hex(cs), "05");
  BN_clear_free(cs);
  BN_clear_free(c);
  BN_clear_free(a);
}

TEST(Bignum, DupExpand) {
  BIGNUM* a = from_hex("0123456789ABCDEF0123");
  ASSERT_EQ(a->dmax, 2);
  // The request is a minimum: one word is less than the two already there, so the copy keeps 2.
  BIGNUM* same = bn_dup_expand(a, 1);
  EXPECT_EQ(same->dmax, 2);
  BIGNUM* big = bn_dup_expand(a, 6);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->dmax, 6);
  EXPECT_EQ(big->top, 2);
  EXPECT_EQ(big->flags, BN_FLG_MALLOCED);
  // Digits added beyond the old capacity must be zero.
  EXPECT_EQ(big->d[5], 0u);
  EXPECT_EQ(to_hex(big), "0123456789ABCDEF0123");
  ASSERT_EQ(BN_mask(a), 1);
  BIGNUM* mbig = bn_dup_expand(a, 5);  // a masked number stays masked
  ASSERT_NE(mbig, nullptr);
  EXPECT_TRUE(mbig->flags & BN_FLG_MASKED);
  EXPECT_EQ(mbig->dmax, 5);
  EXPECT_EQ(to_hex(mbig), "0123456789ABCDEF0123");
  BN_clear_free(mbig);
  BN_clear_free(big);
  BN_clear_free(same);
  BN_clear_free(a);
}

TEST(Bignum, NumBits) {
  struct {
    const char* hex;
    // Sign and leading zeros do not count: -3 needs 2 bits, and a 1 followed by 16 zero hex digits
    // needs 16 * 4 + 1 = 65.
    int bits;
  } cases[] = {{"0", 0}, {"1", 1}, {"80", 8}, {"FFFFFFFFFFFFFFFF", 64}, {"10000000000000000", 65}, {"-3", 2}};
  for (auto& c : cases) {
    BIGNUM* a = from_hex(c.hex);
    EXPECT_EQ(BN_num_bits(a), c.bits) << c.hex;
    BN_mask(a);
    EXPECT_EQ(BN_num_bits(a), c.bits) << c.hex << " masked";
    BN_clear_free(a);
  }
  EXPECT_EQ(BN_num_bits(nullptr), 0);
}

TEST(Bignum, ArithmeticThroughLibcrypto) {
  // (a * b) mod m computed on libcrypto, moved back into a record that grows.
  BIGNUM* a = from_hex("FEDCBA9876543210FEDCBA9876543210");
  BIGNUM* b = from_hex("-1234567890ABCDEF");
  ASSERT_EQ(BN_mask(a), 1);
  BnOsslPtr oa(bn_to_openssl(a, true)), ob(bn_to_openssl(b, false));
  ASSERT_TRUE(oa && ob);
  // Flag 0x04 asks libcrypto for constant-time handling. The second argument of bn_to_openssl
  // decides whether it is set.
  EXPECT_NE(::BN_get_flags(oa.get(), 0x04), 0);
  EXPECT_EQ(::BN_get_flags(ob.get(), 0x04), 0);
  EXPECT_TRUE(::BN_is_negative(ob.get()));
  ::BN_CTX* ctx = ::BN_CTX_new();
  BnOsslPtr prod(::BN_new());
  ASSERT_EQ(::BN_mul(prod.get(), oa.get(), ob.get(), ctx), 1);
  ::BN_CTX_free(ctx);
  BIGNUM* r = BN_new();
  ASSERT_EQ(bn_from_openssl(r, prod.get()), 1);
  // Two words times one word fill three, so the new record has to grow from no digits at all.
  EXPECT_EQ(to_hex(r), "-121FA00ACD77D742358D290922D96432236D88FE55618CF0");
  // a smaller value into the grown record keeps dmax and clears the top digits
  int dmax = r->dmax;
  ASSERT_EQ(bn_from_openssl(r, ob.get()), 1);
  // Shrinking to one word keeps the capacity. The hex check below would show old upper digits if
  // they still counted.
  EXPECT_EQ(r->dmax, dmax);
  EXPECT_EQ(r->top, 1);
  EXPECT_EQ(to_hex(r), "-1234567890ABCDEF");
  // a value into a masked record replaces the mask
  ASSERT_EQ(bn_from_openssl(a, ob.get()), 1);
  EXPECT_EQ(a->mask, nullptr);
  EXPECT_FALSE(a->flags & BN_FLG_MASKED);
  EXPECT_EQ(to_hex(a), "-1234567890ABCDEF");
  // A null source or target is answered with null or 0.
  EXPECT_EQ(bn_to_openssl(nullptr, true), nullptr);
  EXPECT_EQ(bn_from_openssl(nullptr, ob.get()), 0);
  BN_clear_free(r);
  BN_clear_free(b);
  BN_clear_free(a);
}

}  // namespace vorna

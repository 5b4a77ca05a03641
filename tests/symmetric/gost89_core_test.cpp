// Keys, contexts and the key protocol; simple substitution and CBC.
#include <gtest/gtest.h>

#include <cstring>

#include "core/check_ram.hpp"
#include "core/err_str.hpp"
#include "symmetric/mask_key.hpp"
#include "keystore/opaque.hpp"
#include "symmetric/gost89.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {

using namespace g89test;

namespace {

const Bytes kKey = unhex("f3fbd3706aa67a5d498ed06d3fe7e9a73d613627a774a2acbfc5e2a13fa01a9e");
const Bytes kIv = unhex("ea5b4cbeb7206ddb");

// Byte i is i * 7 + 1 cut to eight bits: 1, 8, 15, and at i = 37 the sum 260 wraps to 4. As 7 is
// odd, the values repeat only after 256 bytes, so the first 32 eight-byte blocks all differ and a
// swapped or skipped block changes the result.
Bytes seq(int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) b[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

// Packs a triple into the form the queue holds, so whole queues can be compared oldest first.
unsigned long code(int lib, int func, int reason) { return ERR_PACK(lib, func, reason); }

}  // namespace

TEST(Gost89Key, MaskedAtRestAndRestored) {
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(GOSTE_KEY_init(k, kKey.data()), 1);
  EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
  ASSERT_NE(k->mask, nullptr);
  EXPECT_NE(std::memcmp(k->key, kKey.data(), 32), 0);
  ASSERT_EQ(GOSTE_KEY_unmask(k), 1);
  EXPECT_EQ(std::memcmp(k->key, kKey.data(), 32), 0);
  // An old mask is redrawn on the next masking; the key still comes back.
  unsigned char old[32];
  // The bytes are copied, because redrawing may overwrite or replace the buffer behind k->mask.
  std::memcpy(old, k->mask, 32);
  // Ages the mask by moving its time stamp back; masking again at once need not draw a new one.
  k->mask_time -= 5;
  ASSERT_EQ(GOSTE_KEY_mask(k), 1);
  EXPECT_NE(std::memcmp(old, k->mask, 32), 0);
  ASSERT_EQ(GOSTE_KEY_unmask(k), 1);
  EXPECT_EQ(std::memcmp(k->key, kKey.data(), 32), 0);
  GOSTE_KEY_free(k);
  GOSTE_KEY_free(nullptr);
  GOSTE_KEY_clean(nullptr);
}

TEST(Gost89Key, CheckMismatch) {
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kKey.data()), 1);
  // Masking is an XOR, so one bit flipped in the masked bytes comes out as the same bit flipped in
  // the key, and the stored check no longer matches.
  k->key[3] ^= 0x10;
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_KEY_unmask(k), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  // Two entries from one call: the inner check (143) reports first, then the unmasking (142) adds
  // its own. The NULL calls below queue only the entry of the function called, 141 for masking and
  // 142 for unmasking.
  EXPECT_EQ(drain_errors(), (std::vector<unsigned long>{code(74, 143, 12), code(74, 142, 12)}));
  // A never-masked key passes even with a wrong check.
  k->flags = GOSTE_KEY_FLAG_NOMASK;
  EXPECT_EQ(GOSTE_KEY_unmask(k), 1);
  EXPECT_EQ(GOSTE_KEY_mask(k), 1);
  GOSTE_KEY_free(k);
  // NULL arguments
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_KEY_mask(nullptr), 0);
  EXPECT_EQ(GOSTE_KEY_unmask(nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  EXPECT_EQ(drain_errors(), (std::vector<unsigned long>{code(74, 141, 12), code(74, 142, 12)}));
  // The lower-case variants also return 0 for NULL but leave the queue empty, unlike the
  // upper-case ones above.
  EXPECT_EQ(GOSTE_key_mask(nullptr), 0);
  EXPECT_EQ(GOSTE_key_unmask(nullptr), 0);
  GOSTE_key_destroy(nullptr);
  EXPECT_EQ(drain_errors().size(), 0u);
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_KEY_init(nullptr, kKey.data()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

TEST(Gost89Key, FailedCheckLeavesTheKeyMasked) {
  // The seal and GOSTE_init_ex keep the record after a failed check: its
  // bytes must not lie there in the clear.
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kKey.data()), 1);
  k->key[0] ^= 0x80;
  unsigned char sealed[36];
  EXPECT_EQ(PSE_encrypt32(kKey.data(), sealed, k, nullptr), 0);
  EXPECT_EQ(GOSTE_init_ex(nullptr, 0, 1, k, nullptr, 31), 0);
  ERR_clear_error();
  EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
  Bytes clear(32);
  // Undoes the masking by hand, without the check that would refuse this key. The result still
  // carries the damaged bit: its first byte is 73, and flipping 0x80 back gives the f3 of kKey.
  // Equality then shows that key and mask still belong together after both failed calls.
  for (int i = 0; i < 32; i++) clear[static_cast<size_t>(i)] = k->key[i] ^ k->mask[i];
  clear[0] ^= 0x80;
  EXPECT_EQ(hex(clear), hex(kKey));
  // Starts at byte 1 because byte 0 was damaged: even a key lying in the clear would differ from
  // kKey there, and a comparison of all 32 bytes would prove nothing.
  EXPECT_NE(std::memcmp(k->key + 1, kKey.data() + 1, 31), 0);
  GOSTE_KEY_free(k);
}

TEST(Gost89Key, NeverMaskedKeyStaysClear) {
  Ctx c;
  // The flag has to be set before the init call, since loading a key is what masks it.
  c->key.flags = GOSTE_KEY_FLAG_NOMASK;
  ASSERT_EQ(GOSTE_simple_subst_init(c, 1, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  Bytes b = seq(16);
  ASSERT_EQ(_GOSTE_simple_subst_update(c, b.data(), nullptr, 16), 16);
  EXPECT_EQ(c->key.mask, nullptr);
  EXPECT_EQ(std::memcmp(c->key.key, kKey.data(), 32), 0);
}

TEST(Gost89Key, TamperedKeyFailsNowAndLater) {
  Ctx c;
  ASSERT_EQ(GOSTE_simple_subst_init(c, 1, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  c->key.key[17] ^= 1;
  Bytes b = seq(8);
  ERR_clear_error();
  EXPECT_EQ(GOSTE_simple_subst_update(c, b.data(), nullptr, 1), 0);
  auto e = drain_errors();
  ASSERT_GE(e.size(), 2u);
  // Only the two newest entries are compared, as deeper layers may have queued others before them.
  // The ASSERT_GE above keeps size() - 2 from wrapping around.
  EXPECT_EQ(e[e.size() - 2], code(72, 107, 12));
  EXPECT_EQ(e.back(), code(72, 107, 72));
  // The key is destroyed: every later call fails too.
  EXPECT_EQ(GOSTE_simple_subst_update(c, b.data(), nullptr, 1), 0);
  EXPECT_EQ(_GOSTE_simple_subst_update(c, b.data(), nullptr, 8), 0);
  EXPECT_EQ(drain_errors().back(), code(72, 107, 72));
}

TEST(Gost89Key, TableLessContextFails) {
  Ctx c;
  Bytes b = seq(8);
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_simple_subst_update(c, b.data(), nullptr, 1), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_cbc_update(c, b.data(), nullptr, 1), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  ERR_clear_error();
  // the bare cores leave the block alone
  uint32_t n1 = 1, n2 = 2;
  // The refusal shows in the last error and in the untouched halves. Their start values differ, so
  // even a plain swap of n1 and n2 would be noticed.
  for (auto core : {GOSTE_SS_E, GOSTE_SS_D, GOSTE_MAC}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    core(c, &n1, &n2);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    EXPECT_EQ(n1, 1u);
    EXPECT_EQ(n2, 2u);
  }
}

TEST(Gost89Ctx, CloneIsIndependent) {
  Bytes own(CP_GOSTE_get_sbox_B(), CP_GOSTE_get_sbox_B() + 64);
  std::swap(own[0], own[4]);  // still valid rows, no known set
  // The first pass uses a built-in set, the second a set unknown to the library, for which the
  // context must own an expanded table. The clone is taken after one block, so it has to carry the
  // chaining state as well as key and table.
  for (const unsigned char* s : {CP_GOSTE_get_sbox_B(), static_cast<const unsigned char*>(own.data())}) {
    GOSTE* a = GOSTE_new();
    ASSERT_EQ(GOSTE_cbc_init(a, 1, kKey.data(), kIv.data(), s), 1);
    Bytes x = seq(24), y;
    ASSERT_EQ(_GOSTE_cbc_update(a, x.data(), nullptr, 8), 8);
    GOSTE* b = GOSTE_clone(a);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->key.flags & GOSTE_KEY_FLAG_MASKED);
    EXPECT_EQ(b->owned_table != nullptr, s == own.data());
    // Must come before the next update, which encrypts x in place: y still needs the plaintext of
    // the last 16 bytes.
    y = x;
    ASSERT_EQ(_GOSTE_cbc_update(a, x.data() + 8, nullptr, 16), 16);
    // Freed before the clone is used, so a mask or table shared by the two would be read after its
    // release.
    GOSTE_free(a);  // the clone stays usable
    ASSERT_EQ(_GOSTE_cbc_update(b, y.data() + 8, nullptr, 16), 16);
    EXPECT_EQ(hex(x), hex(y));
    GOSTE_free(b);
  }
  EXPECT_EQ(GOSTE_clone(nullptr), nullptr);
}

TEST(Gost89Ctx, CleanReleasesOwnedTable) {
  Bytes own(CP_GOSTE_get_sbox_C(), CP_GOSTE_get_sbox_C() + 64);
  // The swap makes the set an unknown one; with a built-in set there would be no owned table to
  // release.
  std::swap(own[1], own[5]);
  Ctx c;
  ASSERT_EQ(GOSTE_simple_subst_init(c, 1, kKey.data(), own.data()), 1);
  ASSERT_NE(c->owned_table, nullptr);
  GOSTE_clean(c);  // ASan reports the table if it is not released
  EXPECT_EQ(c->owned_table, nullptr);
  EXPECT_EQ(c->table, nullptr);
  EXPECT_EQ(c->key.mask, nullptr);
  GOSTE_clean(nullptr);
  GOSTE_free(nullptr);
}

TEST(Gost89Ecb, DirectionsInPlaceAndOut) {
  Ctx e, e2, d;
  ASSERT_EQ(GOSTE_simple_subst_init(e, 1, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  ASSERT_EQ(GOSTE_simple_subst_init(e2, 2, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  ASSERT_EQ(GOSTE_simple_subst_init(d, 0, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  Bytes p = unhex("0001020304050607"), inplace = p, out(8), two = p;
  ASSERT_EQ(GOSTE_simple_subst_update(e, inplace.data(), nullptr, 1), 1);
  // The same context encrypts the same block a second time and must give the same result, as
  // simple substitution carries nothing over from block to block.
  ASSERT_EQ(GOSTE_simple_subst_update(e, p.data(), out.data(), 1), 1);
  EXPECT_EQ(hex(p), "0001020304050607");  // input unchanged
  EXPECT_EQ(hex(out), hex(inplace));
  ASSERT_EQ(GOSTE_simple_subst_update(e2, two.data(), nullptr, 1), 1);  // any nonzero direction encrypts
  EXPECT_EQ(hex(two), hex(out));
  ASSERT_EQ(GOSTE_simple_subst_update(d, out.data(), nullptr, 1), 1);
  EXPECT_EQ(hex(out), "0001020304050607");
}

TEST(Gost89Ecb, LengthsAndChunks) {
  Ctx a, b;
  ASSERT_EQ(GOSTE_simple_subst_init(a, 1, kKey.data(), nullptr), 1);
  ASSERT_EQ(GOSTE_simple_subst_init(b, 1, kKey.data(), nullptr), 1);
  Bytes x = seq(40000), y = x;
  // The underscore function counts bytes and the plain one blocks: 40000 bytes are 5000 blocks of
  // 8. Each returns its count in its own unit.
  EXPECT_EQ(_GOSTE_simple_subst_update(a, x.data(), nullptr, 40000), 40000);
  EXPECT_EQ(GOSTE_simple_subst_update(b, y.data(), nullptr, 5000), 5000);
  EXPECT_EQ(hex(x), hex(y));
  // -8 is a multiple of 8, so a remainder test alone would let it through; the sign has to be
  // checked too.
  for (int bad : {0, -8, 7, 9, 15}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(_GOSTE_simple_subst_update(a, x.data(), nullptr, bad), 0) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(_GOSTE_cbc_update(a, x.data(), nullptr, bad), 0) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  }
  for (int bad : {0, -1}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(GOSTE_simple_subst_update(a, x.data(), nullptr, bad), 0);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  }
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_simple_subst_update(a, nullptr, nullptr, 1), 0);
  EXPECT_EQ(GOSTE_simple_subst_init(nullptr, 1, kKey.data(), nullptr), 0);
  EXPECT_EQ(GOSTE_simple_subst_init(a, 1, nullptr, nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

TEST(Gost89Cbc, ChainsAndRestores) {
  Ctx e, d, d2;
  ASSERT_EQ(GOSTE_cbc_init(e, 1, kKey.data(), kIv.data(), nullptr), 1);  // default CryptoPro set
  EXPECT_EQ(std::memcmp(e->sbox, CP_GOSTE_get_sbox_A(), 64), 0);
  EXPECT_EQ(e->mode, 4u);
  // Two equal plaintext blocks: without chaining their ciphertexts would be equal too, which the
  // check after the update rules out.
  Bytes p(16, 0x5c), c = p;
  ASSERT_EQ(GOSTE_cbc_update(e, c.data(), nullptr, 2), 2);
  EXPECT_NE(hex(c.data(), 8), hex(c.data() + 8, 8));
  // only direction 1 encrypts: direction 2 decrypts
  ASSERT_EQ(GOSTE_cbc_init(d, 2, kKey.data(), kIv.data(), nullptr), 1);
  Bytes back = c;
  ASSERT_EQ(GOSTE_cbc_update(d, back.data(), nullptr, 2), 2);
  EXPECT_EQ(hex(back), hex(p));
  // block by block gives the same
  ASSERT_EQ(GOSTE_cbc_init(d2, 0, kKey.data(), kIv.data(), nullptr), 1);
  back = c;
  ASSERT_EQ(GOSTE_cbc_update(d2, back.data(), nullptr, 1), 1);
  // The first call has already overwritten the first ciphertext block with plaintext, so the value
  // needed to unchain the second block can come only from the context.
  ASSERT_EQ(GOSTE_cbc_update(d2, back.data() + 8, nullptr, 1), 1);
  EXPECT_EQ(hex(back), hex(p));
}

TEST(Gost89Err, Texts) {
  char buf[256];
  // The code is printed in hex as 8 bits of library and 12 bits each of function and reason: 72,
  // 107, 72 become 48, 06B, 048. A reason equal to a library number is shown as that library's
  // name.
  EXPECT_STREQ(ERR_error_string(ERR_PACK(72, 107, 72), buf), "error:4806B048:GOSTE routines:GOSTE_ss_update:GOSTE lib");
  EXPECT_STREQ(ERR_error_string(ERR_PACK(72, 111, 100), buf),
               "error:4806F064:GOSTE routines:GOSTE_mac_final:MAC is too short");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(72, 104, 0)), "GOSTE_gamma_fb_check");
}

TEST(CheckRam, PatternsLeaveZeros) {
  unsigned char b[16];
  // A nonzero filling, so that the zeros found afterwards must have been written by the check.
  std::memset(b, 0x77, sizeof(b));
  EXPECT_EQ(HVXLIB_check_ram(b, 16), 1);
  for (unsigned char x : b) EXPECT_EQ(x, 0);
  std::memset(b, 0x77, sizeof(b));
  // A zero or negative length succeeds without touching the buffer, which is why b[0] keeps its
  // 0x77. NULL likewise fails only when there are bytes to test.
  EXPECT_EQ(HVXLIB_check_ram(b, 0), 1);
  EXPECT_EQ(HVXLIB_check_ram(b, -3), 1);
  EXPECT_EQ(b[0], 0x77);
  EXPECT_EQ(HVXLIB_check_ram(nullptr, 0), 1);
  EXPECT_EQ(HVXLIB_check_ram(nullptr, 4), 0);
}

}  // namespace vorna

// S-box sets, their maps and the expanded tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/openssl.hpp"
#include "symmetric/gost89.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {

using namespace g89test;

namespace {

// Ties the getter of a set to its numbers in the two id maps. The numbers are separate for cipher
// and hash, and a set may have one of them or both.
struct Known {
  const char* name;
  const unsigned char* (*get)();
  int cipher_id;  // 0: none
  int hash_id;    // 0: none
};

// The order is fixed: AllFourteenValidDistinctAndUnchanged hashes the sets in this sequence, so
// moving a row changes the digest even if no set has changed.
const Known kKnown[] = {
    {"GOSTE_sbox", GOSTE_get_sbox, 31, 0},
    {"GOSTH_sbox", GOSTH_get_sbox, 0, 21},
    {"test", GOSTH_get_test_sbox, 23, 23},
    {"crypto_pro_hash_sbox", CP_GOSTH_get_sbox, 0, 22},
    {"CryptoPro A", CP_GOSTE_get_sbox_A, 32, 0},
    {"CryptoPro B", CP_GOSTE_get_sbox_B, 33, 0},
    {"CryptoPro C", CP_GOSTE_get_sbox_C, 34, 0},
    {"CryptoPro D", CP_GOSTE_get_sbox_D, 35, 0},
    {"TC26 A", TC26_GOSTE_get_sbox_A, 36, 0},
    {"TC26 B", TC26_GOSTE_get_sbox_B, 37, 0},
    {"TC26 C", TC26_GOSTE_get_sbox_C, 38, 0},
    {"TC26 D", TC26_GOSTE_get_sbox_D, 39, 0},
    {"TC26 E", TC26_GOSTE_get_sbox_E, 40, 0},
    {"TC26 F", TC26_GOSTE_get_sbox_F, 41, 0},
};

// Reads one entry from the packed form, where the 4 bytes from 4 * k on hold entry k of all eight
// rows, two rows to a byte with the even one in the low half. For r = 5, k = 2 that is byte 8 + 2
// = 10, shifted right by 4.
int row(const unsigned char* s, int r, int k) {  // K(r+1)[k]
  return (s[4 * k + r / 2] >> (4 * (r % 2))) & 15;
}

}  // namespace

TEST(Gost89Sbox, PublishedSetsPacked) {
  // Packed form of RFC 4357 / RFC 7836, checked against the engine and RFC 5831.
  const std::pair<const unsigned char* (*)(), const char*> kPublished[] = {
      {GOSTH_get_test_sbox,
       "e475461dbad8bcfb49a1a7d4c21d01016d0a7553d8832f7ff0941da5aef2d84926ee34903b4f6a2a816c893e1cc75ee707b690667f"
       "20c3b85559fb82933be2cc"},
      {CP_GOSTH_get_sbox,
       "5a47771df4af663e457c24a406ce4b912809d957d1f49cb0b321f24597800afa1de3a1837c1b186c6e6550783052beefc9d68fd6e2"
       "baed02ab98c3298f3d35cb"},
      {CP_GOSTE_get_sbox_A,
       "39ee3bb17674a5ade3a6d1f292c2c95988db1807ab132dcaf13d0fe60798b0805a0c7e68242f542c6eb59234cf4a4395bcf08c1f40"
       "87f773dd51eadb1569664e"},
      {CP_GOSTE_get_sbox_B,
       "087e8205145c37422b002cbaa1da6feb43b94989d562d531501dea7cc92bbb139237c1a77ea514243ac8709dfcfffd60bd43a6f686"
       "e608df67919e58ef8453ce"},
      {CP_GOSTE_get_sbox_C,
       "0138c87a1b629d497c05bb06d2101058b95484ad4dd9e52e50af21f22f8a42e084b379cfe5273363f89c6c15ce7d5ebb9ae6a6d4a7"
       "fe0f9166c1fa3c334bd787"},
      {CP_GOSTE_get_sbox_D,
       "bf1180136c5c0ca032ebf8664ac0398fc6af2df1f47e52bee506ea0920d5bb42776a17cdd92da3388eb4465c0d4875945199c47bab"
       "339eda98f7df25138261e7"},
      {TC26_GOSTE_get_sbox_B,
       "6ccb57188483df7e2625f5e232186ad59ad29806a54f21595bfac681c96dad3c1e7eb04fe80179f44da783ab77541e60b03c4b9dd3"
       "e934ca0f96e2b3f1b00c27"},
  };
  // Compares the complete 64 bytes, so a changed nibble or a swapped pair of rows is found here
  // even where the set would still be a valid one.
  for (auto& [get, h] : kPublished) EXPECT_EQ(hex(get(), 64), h);
}

// Covers the seven sets that the published list above leaves out. The strings are input to
// own_sbox, not just labels: changing one changes the expected bytes.
TEST(Gost89Sbox, OwnSetsFollowTheDocumentedProcedure) {
  const std::pair<const unsigned char* (*)(), const char*> kOwn[] = {
      {GOSTE_get_sbox, "libvorna/GOSTE_sbox"},           {GOSTH_get_sbox, "libvorna/GOSTH_sbox"},
      {TC26_GOSTE_get_sbox_A, "libvorna/GOSTE_sbox_TC26_A"}, {TC26_GOSTE_get_sbox_C, "libvorna/GOSTE_sbox_TC26_C"},
      {TC26_GOSTE_get_sbox_D, "libvorna/GOSTE_sbox_TC26_D"}, {TC26_GOSTE_get_sbox_E, "libvorna/GOSTE_sbox_TC26_E"},
      {TC26_GOSTE_get_sbox_F, "libvorna/GOSTE_sbox_TC26_F"},
  };
  for (auto& [get, name] : kOwn) EXPECT_EQ(hex(get(), 64), hex(own_sbox(name))) << name;
}

TEST(Gost89Sbox, AllFourteenValidDistinctAndUnchanged) {
  std::set<std::string> seen;
  unsigned char md[32];
  ::SHA256_CTX sha;
  ::SHA256_Init(&sha);
  for (auto& k : kKnown) {
    const unsigned char* s = k.get();
    for (int r = 0; r < 8; r++) {
      // Collects one bit for each value seen. A row has 16 entries, so 0xFFFF is reached only if
      // each value from 0 to 15 occurs exactly once; a repeated value leaves another one's bit
      // clear.
      int mask = 0;
      for (int i = 0; i < 16; i++) mask |= 1 << row(s, r, i);
      EXPECT_EQ(mask, 0xFFFF) << k.name << " row " << r;
    }
    // Equal sets would fall together in seen, and its size would drop below 14.
    seen.insert(hex(s, 64));
    ::SHA256_Update(&sha, s, 64);
  }
  ::SHA256_Final(md, &sha);
  EXPECT_EQ(seen.size(), 14u);
  // Digest of the fourteen packed sets in form_stable's order: a stored format.
  EXPECT_EQ(hex(md, 32), "0a95a49c10ed5ba05d2aea108a8d435219afd272c91790fa89a5c4f0ed07d2f7");
}

TEST(Gost89Sbox, ParamZGivesMagmaVector) {
  // GOST R 34.12-2015 A.2 Magma example, rewritten into this byte order.
  Bytes key = unhex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
  // The block is reversed as a whole, while in the key each 32-bit word is reversed by itself and
  // the words keep their order. The expected result is in the reversed form of the block too.
  Bytes b = unhex("1032547698badcfe");
  Ctx c;
  ASSERT_EQ(GOSTE_simple_subst_init(c, 1, key.data(), TC26_GOSTE_get_sbox_B()), 1);
  ASSERT_EQ(GOSTE_simple_subst_update(c, b.data(), nullptr, 1), 1);
  EXPECT_EQ(hex(b), "3dcad8c2e501e94e");
}

TEST(Gost89Sbox, IdMaps) {
  for (auto& k : kKnown) {
    ERR_set_last_error(LAST_ERROR_NONE);
    // A 0 in the table means that the set has no number in this map, so there is nothing to look
    // up. The pointers themselves are compared: the map must return the set's own array and not a
    // copy.
    if (k.cipher_id) {
      EXPECT_EQ(GOSTE_nid2sbox(k.cipher_id), k.get()) << k.name;
    }
    if (k.hash_id) {
      EXPECT_EQ(GOSTH_nid2sbox(k.hash_id), k.get()) << k.name;
    }
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
  }
  // 21 and 22 are valid in the hash map alone, and 291 is a NID, which belongs to
  // CP_GOSTE_nid2sbox even though this function also has nid in its name.
  for (int bad : {0, 21, 22, 30, 42, -1, 291}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(GOSTE_nid2sbox(bad), nullptr) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  }
  // The hash map takes 21 to 23, so 20 and 24 are its neighbours; 31 is a number for the cipher.
  for (int bad : {0, 20, 24, 31}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(GOSTH_nid2sbox(bad), nullptr) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  }
}

TEST(Gost89Sbox, NidMaps) {
  const std::pair<int, const unsigned char* (*)()> kNids[] = {
      {291, CP_GOSTE_get_sbox_A},   {292, CP_GOSTE_get_sbox_B},   {293, CP_GOSTE_get_sbox_C},
      {294, CP_GOSTE_get_sbox_D},   {376, TC26_GOSTE_get_sbox_A}, {377, TC26_GOSTE_get_sbox_B},
      {378, TC26_GOSTE_get_sbox_C}, {379, TC26_GOSTE_get_sbox_D}, {380, TC26_GOSTE_get_sbox_E},
      {381, TC26_GOSTE_get_sbox_F}, {412, TC26_GOSTE_get_sbox_B},
  };
  for (auto& [nid, get] : kNids) {
    EXPECT_EQ(CP_GOSTE_nid2sbox(nid), get()) << nid;
    ERR_set_last_error(LAST_ERROR_NONE);
    // The TC26 map knows the numbers from 376 on and refuses the CryptoPro ones: 291 gives set A
    // in the line above, and here a null pointer and an error.
    EXPECT_EQ(TC26_GOSTE_nid2sbox(nid), nid < 376 ? nullptr : get()) << nid;
    EXPECT_EQ(ERR_get_last_error(), nid < 376 ? LAST_ERROR_UNKNOWN_PARAMSET : LAST_ERROR_NONE);
  }
  // These are the neighbours of the three accepted ranges, 291 to 294, 376 to 381 and 412 alone.
  for (int bad : {0, 290, 295, 375, 382, 411, 413}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(CP_GOSTE_nid2sbox(bad), nullptr) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  }
  // Back from a set to the NID that an encoding can carry.
  EXPECT_EQ(CP_GOSTE_sbox2nid(CP_GOSTE_get_sbox_A()), 291);
  EXPECT_EQ(CP_GOSTE_sbox2nid(CP_GOSTE_get_sbox_B()), 292);
  EXPECT_EQ(CP_GOSTE_sbox2nid(CP_GOSTE_get_sbox_D()), 294);
  // Two NIDs, 377 and 412, lead to this set, and the way back gives 412. A round trip that starts
  // from 377 therefore does not return to it.
  EXPECT_EQ(CP_GOSTE_sbox2nid(TC26_GOSTE_get_sbox_B()), 412);
  ERR_set_last_error(LAST_ERROR_NONE);
  // A null set gives 0 without an error, and a set without a NID gives 0 with one, so the last
  // error is what tells the two apart.
  EXPECT_EQ(CP_GOSTE_sbox2nid(nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
  EXPECT_EQ(CP_GOSTE_sbox2nid(GOSTE_get_sbox()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
}

// The default belongs to the whole process. The test has to put 291 back at the end, since tests
// that pass a null S-box, such as MeshEagerAtTheEndOfACall, count on set A.
TEST(Gost89Sbox, ProcessDefault) {
  EXPECT_EQ(CP_GOSTE_get_sbox(), CP_GOSTE_get_sbox_A());
  EXPECT_EQ(CP_GOSTE_set_sbox(293), 1);
  EXPECT_EQ(CP_GOSTE_get_sbox(), CP_GOSTE_get_sbox_C());
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(CP_GOSTE_set_sbox(290), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  // The refused number must leave the earlier choice in place and not fall back to set A.
  EXPECT_EQ(CP_GOSTE_get_sbox(), CP_GOSTE_get_sbox_C());
  EXPECT_EQ(CP_GOSTE_set_sbox(291), 1);
  EXPECT_EQ(CP_GOSTE_get_sbox(), CP_GOSTE_get_sbox_A());
}

TEST(Gost89Sbox, ExpandedTable) {
  const unsigned char* s = GOSTH_get_test_sbox();
  Ctx c;
  ASSERT_EQ(GOSTE_form_stable(c, s), 1);
  // Rows 0 and 1 share byte 0, so the substituted value for input 0 is simply that byte.
  uint32_t v = static_cast<uint32_t>((s[0] & 0xF0) | (s[0] & 0x0F));
  EXPECT_EQ(c->table[0], (v << 11) | (v >> 21));
  // Each table entry is the substituted byte at its place, rotated by 11.
  for (int i = 0; i < 4; i++) {
    for (int x = 0; x < 256; x++) {
      // The table has 256 entries for each input byte i. The low half of x goes through row 2i,
      // the high half through row 2i + 1, and the result moves to byte i of the word. For i = 1, x
      // = 0x2A that is row 2 at 10 and row 3 at 2, placed in bits 8 to 15 before the rotation.
      uint32_t sub = static_cast<uint32_t>(row(s, 2 * i, x & 15) | row(s, 2 * i + 1, x >> 4) << 4) << (8 * i);
      ASSERT_EQ(c->table[256 * i + x], (sub << 11) | (sub >> 21)) << i << " " << x;
    }
  }
}

TEST(Gost89Sbox, StaticAndOwnedTables) {
  Ctx a, b, own, dflt;
  ASSERT_EQ(GOSTE_form_stable(a, CP_GOSTE_get_sbox_A()), 1);
  // an equal copy at another address is still the known set
  Bytes copy(CP_GOSTE_get_sbox_A(), CP_GOSTE_get_sbox_A() + 64);
  ASSERT_EQ(GOSTE_form_stable(b, copy.data()), 1);
  // Both contexts point to one shared table, so the set is recognised by its content and not by
  // its address.
  EXPECT_EQ(a->table, b->table);
  EXPECT_EQ(a->owned_table, nullptr);
  EXPECT_EQ(a->table, GOSTE_static_table(CP_GOSTE_get_sbox_A(), 0)->table);
  // one changed byte: a table of its own
  copy[5] = static_cast<unsigned char>((copy[5] & 0xF0) | (copy[9] & 0x0F));
  std::swap(copy[5], copy[9]);
  ASSERT_EQ(GOSTE_form_stable(own, copy.data()), 1);
  ASSERT_NE(own->owned_table, nullptr);
  // Here table is a second pointer to the owned memory, so freeing has to clear both; otherwise
  // table would point to released memory.
  EXPECT_EQ(own->table, own->owned_table);
  EXPECT_EQ(GOSTE_static_table(copy.data(), 1), nullptr);
  GOST_free_dyn_stbl(own);
  EXPECT_EQ(own->owned_table, nullptr);
  EXPECT_EQ(own->table, nullptr);
  // on a static table it does nothing
  GOST_free_dyn_stbl(a);
  // The shared table must survive, because b still uses it.
  EXPECT_EQ(a->table, b->table);
  GOST_free_dyn_stbl(nullptr);
  // NULL S-box: GOSTE_sbox
  ASSERT_EQ(GOSTE_form_stable(dflt, nullptr), 1);
  // The default here is GOSTE_sbox, not the CryptoPro default that CP_GOSTE_gamma_fb_init takes
  // for a null pointer, so the same null can mean different sets.
  EXPECT_EQ(std::memcmp(dflt->sbox, GOSTE_get_sbox(), 64), 0);
  EXPECT_EQ(dflt->table, GOSTE_static_table(GOSTE_get_sbox(), 0)->table);
  EXPECT_EQ(GOSTE_form_stable(nullptr, nullptr), 0);
}

}  // namespace vorna

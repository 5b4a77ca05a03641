// Gamma, gamma with feedback, key meshing, MAC, diversification and mode selection.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {

using namespace g89test;

namespace {

const Bytes kKey = unhex("cc6c5a7b28b9c6d3945b051ddeb8c9eef134c5507181ab68e73dbeee672c5a86");
const Bytes kIv = unhex("1122334455667788");

// The cast keeps the value modulo 256: 5, 18, 31, ..., and 265 becomes 9 at i = 20. As 13 is odd,
// any 256 neighbouring bytes are all different, so a block processed twice or at the wrong offset
// shows up in the output.
Bytes seq(int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) b[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + 5);
  return b;
}

// Output of GOSTE_init(mode) + GOSTE_update over data cut into pieces.
Bytes run(uint32_t mode, uint32_t dir, const Bytes& data, const std::vector<int>& cut, int id = 32) {
  // The checks are EXPECT and not ASSERT because a fatal assertion needs a function that returns
  // void. The pieces in cut must add up to the size of data, otherwise the tail comes back
  // unprocessed. The default id 32 is the CryptoPro A set, the one ecb() uses.
  Ctx c;
  EXPECT_EQ(GOSTE_init(c, mode, dir, kKey.data(), kIv.data(), id), 1);
  Bytes b = data;
  int off = 0;
  for (int n : cut) {
    EXPECT_EQ(GOSTE_update(c, b.data() + off, nullptr, n), n);
    off += n;
  }
  return b;
}

// ECB encryption of one block (N1, N2) under kKey and CryptoPro A.
std::pair<uint32_t, uint32_t> ecb(uint32_t n1, uint32_t n2) {
  // Calls the block core directly, to give the tests a value computed apart from the stream code.
  // The core works on the clear key, so the key is unmasked by hand first; n1 and n2 are copies
  // that the core overwrites with the result.
  Ctx c;
  EXPECT_EQ(GOSTE_simple_subst_init(c, 1, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  EXPECT_EQ(GOSTE_key_unmask(&c->key), 1);
  GOSTE_SS_E(c, &n1, &n2);
  return {n1, n2};
}

// Gives the index of the first unequal byte, or -1 if there is none. The loop runs over the length
// of a, so b must be at least as long.
int first_difference(const Bytes& a, const Bytes& b) {
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Covers gamma (1) and gamma with feedback (2), each plain and with the meshing bits 0x100 and
// 0x300. A cut after 3 bytes stops inside a block, so the next call must go on from the saved
// position; {7, 9, 1008, 1976} ends a call exactly at byte 1024.
TEST(Gost89Stream, SplitInvariance) {
  Bytes p = seq(3000);
  for (uint32_t mode : {1u, 2u, 0x301u, 0x302u, 0x102u, 0x101u}) {
    Bytes one = run(mode, 1, p, {3000});
    for (auto cut : std::vector<std::vector<int>>{{3, 10, 2987}, {1, 1023, 1, 1975}, {1024, 1024, 952}, {7, 9, 1008, 1976}})
      EXPECT_EQ(hex(run(mode, 1, p, cut)), hex(one)) << std::hex << mode;
    // decryption in other pieces restores the data (gamma: the same operation)
    EXPECT_EQ(hex(run(mode, mode & 2 ? 0 : 1, one, {5, 1500, 1495})), hex(p)) << std::hex << mode;
  }
}

// Compares modes that differ in their meshing bits alone. An index below 1024 would mean that the
// key changed too early, a larger one or -1 that it changed late or not at all.
TEST(Gost89Stream, MeshingOnlyAfterByte1024) {
  Bytes p = seq(2048);
  // Each pair is a plain mode and the same mode with meshing. The exact index 1024 also depends on
  // the fixed key, IV and data: two unrelated bytes agree about once in 256 cases, so other inputs
  // could move the first difference by a byte without any error in the cipher.
  const std::pair<uint32_t, uint32_t> kPairs[] = {{1, 0x301}, {2, 0x302}, {2, 0x102}, {1, 0x101}};
  for (auto [plain, meshed] : kPairs) {
    EXPECT_EQ(first_difference(run(plain, 1, p, {2048}), run(meshed, 1, p, {2048})), 1024) << std::hex << meshed;
  }
  // Bit 9 re-encrypts the register: 0x102 and 0x302 part at byte 1024 too.
  EXPECT_EQ(first_difference(run(0x102, 1, p, {2048}), run(0x302, 1, p, {2048})), 1024);
}

// Meshing falls due when byte 1024 is done, not when byte 1025 arrives. The test sees this by
// looking at the key between two calls.
TEST(Gost89Stream, MeshEagerAtTheEndOfACall) {
  Ctx c;
  ASSERT_EQ(CP_GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), nullptr), 1);
  Bytes b = seq(1024);
  // The key can be read only while it is unmasked. The copy has to be taken now, since meshing
  // overwrites the key, and the key is masked again so that the encryption starts from the usual
  // state.
  ASSERT_EQ(GOSTE_key_unmask(&c->key), 1);
  Bytes before(c->key.key, c->key.key + 32);
  ASSERT_EQ(GOSTE_key_mask(&c->key), 1);
  ASSERT_EQ(CP_GOSTE_gamma_fb_encrypt(c, b.data(), nullptr, 1024), 1024);
  // The count of bytes under the current key has started again from 0; without the mesh it would
  // stand at 1024.
  EXPECT_EQ(c->mesh_count, 0);
  ASSERT_EQ(GOSTE_key_unmask(&c->key), 1);
  EXPECT_NE(hex(before), hex(c->key.key, 32));  // the key changed before the call returned
  // K' = decryptECB(K, C)
  Ctx d;
  // Direction 0 decrypts, under the old key. The context was set up with a null S-box, which here
  // means the process default, so this comparison with set A holds as long as no other test leaves
  // a different default behind.
  ASSERT_EQ(GOSTE_simple_subst_init(d, 0, before.data(), CP_GOSTE_get_sbox_A()), 1);
  // k begins as the constant C, four blocks long, and is decrypted in place into the expected new
  // key.
  Bytes k = unhex("6900722264c904238d3adb9646e92ac418feac9400ed0712c086dcc2ef4ca92b");
  ASSERT_EQ(_GOSTE_simple_subst_update(d, k.data(), nullptr, 32), 32);
  EXPECT_EQ(hex(k), hex(c->key.key, 32));
}

// A length of zero must return before anything is touched. The comparison takes in the whole
// structure, so an unmasking and masking that left the key with a new mask would be noticed too.
TEST(Gost89Stream, ChunkerLengthZero) {
  Ctx c;
  ASSERT_EQ(CP_GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), nullptr), 1);
  GOSTE before = *c.c;
  unsigned char b[1] = {0};
  EXPECT_EQ(_GOSTE_update(c, b, nullptr, 0, GOSTE_gamma_fb_encrypt), 0);
  EXPECT_EQ(std::memcmp(&before, c.c, sizeof(GOSTE)), 0);
  // A null context or null data also gives 0, so the return value alone does not tell an empty
  // call from a refused one.
  EXPECT_EQ(_GOSTE_update(nullptr, b, nullptr, 1, GOSTE_gamma_fb_encrypt), 0);
  EXPECT_EQ(_GOSTE_update(c, nullptr, nullptr, 1, GOSTE_gamma_fb_encrypt), 0);
}

TEST(Gost89Gamma, CounterCarries) {
  // N4 steps by 0x01010104 modulo 2^32 - 1; N3 by 0x01010101 modulo 2^32.
  const struct {
    // The first two rows sit on either side of the N4 carry: 0xFEFEFEFC + 0x01010104 is exactly
    // 2^32, and the carry is added back to give 1, while 0xFEFEFEFB gives 0xFFFFFFFF, which stays
    // as it is and is not reduced to 0. N3 just drops its carry: 0xFEFEFEFF + 0x01010101 becomes
    // 0. In the last row both overflow, to 0x01010100 without the carry and 0x01010104 with it.
    uint32_t n3, n4, want3, want4;
  } kCases[] = {
      {0, 0xFEFEFEFCu, 0x01010101u, 0x00000001u},
      {0, 0xFEFEFEFBu, 0x01010101u, 0xFFFFFFFFu},
      {0xFEFEFEFFu, 0, 0x00000000u, 0x01010104u},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0x01010100u, 0x01010104u},
  };
  for (auto& k : kCases) {
    Ctx c;
    ASSERT_EQ(GOSTE_gamma_init(c, kKey.data(), kIv.data(), CP_GOSTE_get_sbox_A()), 1);
    // Init derives the counters from the IV, so they are replaced afterwards. Init also leaves
    // position at 8; with 0 the next update starts a block by stepping the counters set here.
    c->N3 = k.n3;
    c->N4 = k.n4;
    c->position = 0;
    // Gamma is XORed onto the data, so zero bytes come out as the gamma itself, which must be the
    // encryption of the stepped counters.
    Bytes z(8, 0);
    ASSERT_EQ(GOSTE_gamma_update(c, z.data(), nullptr, 8), 8);
    EXPECT_EQ(c->N3, k.want3);
    EXPECT_EQ(c->N4, k.want4);
    auto [g1, g2] = ecb(k.want3, k.want4);
    EXPECT_EQ(gost89_load(z.data()), g1);
    EXPECT_EQ(gost89_load(z.data() + 4), g2);
  }
}

// Rebuilds the first gamma block by hand from the block core. Unlike CounterCarries it leaves
// position at the 8 that init sets, so the encryption of the IV is part of what is checked.
TEST(Gost89Gamma, FirstBlockFromTheIv) {
  // gamma_1 = E(step(E(IV)))
  Ctx c;
  ASSERT_EQ(GOSTE_gamma_init(c, kKey.data(), kIv.data(), CP_GOSTE_get_sbox_A()), 1);
  EXPECT_EQ(c->position, 8);
  auto [s1, s2] = ecb(gost89_load(kIv.data()), gost89_load(kIv.data() + 4));
  s1 += 0x01010101u;
  // Above 0xFEFEFEFB the sum overflows 32 bits, so the carry is put into the addend: 0xFEFEFEFC +
  // 0x01010105 wraps to 1, as in the carry table of CounterCarries.
  s2 = s2 > 0xFEFEFEFBu ? s2 + 0x01010105u : s2 + 0x01010104u;
  auto [g1, g2] = ecb(s1, s2);
  Bytes z(8, 0);
  ASSERT_EQ(GOSTE_gamma_update(c, z.data(), nullptr, 8), 8);
  EXPECT_EQ(gost89_load(z.data()), g1);
  EXPECT_EQ(gost89_load(z.data() + 4), g2);
}

TEST(Gost89Stream, Arguments) {
  Ctx c;
  unsigned char b[8] = {0};
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_gamma_init(c, nullptr, kIv.data(), nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  ERR_set_last_error(LAST_ERROR_NONE);
  // This has to run before the successful init below, as it needs a context without a table. The
  // error differs from that of a bad argument.
  EXPECT_EQ(GOSTE_gamma_update(c, b, nullptr, 8), 0);  // never keyed: no table
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  ASSERT_EQ(GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), nullptr), 1);
  EXPECT_EQ(c->mode, 2u);
  // The cipher functions refuse a length of 0 as an error, while _GOSTE_update takes it as an
  // empty call.
  for (int bad : {0, -1}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(GOSTE_gamma_fb_encrypt(c, b, nullptr, bad), 0);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  }
  EXPECT_EQ(CP_GOSTE_key_mesh(nullptr), 0);
  // Removes the errors provoked here so that later tests do not find them.
  ERR_clear_error();
}

// Checks the MAC against the bare core GOSTE_MAC for short messages, and against itself for
// different pieces.
TEST(Gost89Mac, PiecesEmptyAndShortMacs) {
  Bytes m = seq(117);
  unsigned char one[4];
  ASSERT_EQ(GOSTE_mac(nullptr, m.data(), 117, kKey.data(), nullptr, one), one);
  Ctx c;
  ASSERT_EQ(GOSTE_mac_init(c, kKey.data(), nullptr), 1);
  int off = 0;
  // The pieces add up to 117 bytes, 14 blocks and 5 bytes, so both the buffering between calls and
  // the padding of the last block are used.
  for (int n : {1, 7, 9, 100}) {
    ASSERT_EQ(GOSTE_mac_update(c, m.data() + off, n), n);
    off += n;
  }
  unsigned char four[4];
  ASSERT_EQ(GOSTE_mac_final(c, four, 32), 4);
  EXPECT_EQ(hex(four, 4), hex(one, 4));

  // The empty message: the core twice on a zero register.
  Ctx k;
  ASSERT_EQ(GOSTE_mac_init(k, kKey.data(), nullptr), 1);
  // k serves as a bare key for the core calls below. It is unmasked once and must stay so until
  // the 8-byte case is done.
  ASSERT_EQ(GOSTE_key_unmask(&k->key), 1);
  uint32_t n1 = 0, n2 = 0;
  GOSTE_MAC(k, &n1, &n2);
  GOSTE_MAC(k, &n1, &n2);
  unsigned char empty[4];
  ERR_set_last_error(LAST_ERROR_NONE);
  // An empty message sets the error and still returns a MAC, so a caller cannot take the last
  // error alone as failure.
  ASSERT_NE(GOSTE_mac(nullptr, m.data(), 0, kKey.data(), nullptr, empty), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(gost89_load(empty), n1);
  // 8 bytes: the core on the block, then on a zero block.
  uint32_t b1 = gost89_load(m.data()), b2 = gost89_load(m.data() + 4);
  // b1 and b2 act as the register, which starts at zero, so the first block enters it unchanged.
  // The second call needs no XOR, as its block is zero.
  GOSTE_MAC(k, &b1, &b2);
  GOSTE_MAC(k, &b1, &b2);
  unsigned char eight[4];
  ASSERT_NE(GOSTE_mac(nullptr, m.data(), 8, kKey.data(), nullptr, eight), nullptr);
  EXPECT_EQ(gost89_load(eight), b1);

  // bits: the top bits of N1, (bits + 7) / 8 bytes
  const struct {
    // 9 bits give (9 + 7) / 8 = 2 bytes that hold N1 >> 23, and 1 bit gives one byte with N1 >>
    // 31. Counts outside 1 to 32, here 0, 33 and -5, are taken as 32 and not refused.
    int bits, bytes;
    uint32_t value;
  } kBits[] = {{24, 3, b1 >> 8}, {1, 1, b1 >> 31}, {9, 2, b1 >> 23}, {32, 4, b1}, {0, 4, b1}, {33, 4, b1}, {-5, 4, b1}};
  for (auto& x : kBits) {
    Ctx t;
    ASSERT_EQ(GOSTE_mac_init(t, kKey.data(), nullptr), 1);
    ASSERT_EQ(GOSTE_mac_update(t, m.data(), 8), 8);
    // The fill makes a byte that was counted but not written visible as 0xAA in the value put
    // together below.
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(GOSTE_mac_final(t, out, x.bits), x.bytes) << x.bits;
    uint32_t v = 0;
    // The MAC bytes are stored lowest first, so byte i goes back to bit 8 * i.
    for (int i = 0; i < x.bytes; i++) v |= static_cast<uint32_t>(out[i]) << (8 * i);
    EXPECT_EQ(v, x.value) << x.bits;
  }
}

TEST(Gost89Mac, IvAndMeshing) {
  // 2000 bytes go past the first meshing at 1024; a shorter message would give the plain and the
  // meshed MAC the same value.
  Bytes m = seq(2000);
  unsigned char plain[4], cp[4], iv[4], iv0[4];
  Ctx a, b, c, d;
  ASSERT_EQ(GOSTE_mac_init(a, kKey.data(), CP_GOSTE_get_sbox_A()), 1);
  ASSERT_EQ(CP_GOSTE_mac_init(b, kKey.data(), nullptr, nullptr), 1);
  ASSERT_EQ(GOSTE_mac_init_ex(c, kKey.data(), kIv.data(), CP_GOSTE_get_sbox_A()), 1);
  ASSERT_EQ(GOSTE_mac_init_ex(d, kKey.data(), nullptr, CP_GOSTE_get_sbox_A()), 1);
  // The same update function serves all four contexts. Meshing follows from the mode that init
  // stored, which is why b can differ from a here.
  for (GOSTE* x : {a.c, b.c, c.c, d.c}) ASSERT_EQ(GOSTE_mac_update(x, m.data(), 2000), 2000);
  EXPECT_EQ(b->mode, 0x103u);
  ASSERT_EQ(GOSTE_mac_final(a, plain, 32), 4);
  ASSERT_EQ(GOSTE_mac_final(b, cp, 32), 4);
  ASSERT_EQ(GOSTE_mac_final(c, iv, 32), 4);
  ASSERT_EQ(GOSTE_mac_final(d, iv0, 32), 4);
  EXPECT_NE(hex(plain, 4), hex(cp, 4));
  EXPECT_NE(hex(plain, 4), hex(iv, 4));
  // A null IV means the zero starting register of GOSTE_mac_init.
  EXPECT_EQ(hex(plain, 4), hex(iv0, 4));
}

TEST(Gost89Mac, FinalWithoutOutputDestroysTheKey) {
  Ctx c;
  ASSERT_EQ(GOSTE_mac_init(c, kKey.data(), nullptr), 1);
  ERR_set_last_error(LAST_ERROR_NONE);
  // A call that fails for want of an output buffer still ends the use of the key, so the context
  // has to be initialised again before any further data.
  EXPECT_EQ(GOSTE_mac_final(c, nullptr, 32), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  unsigned char b[8] = {0};
  EXPECT_EQ(GOSTE_mac_update(c, b, 8), 0);
  EXPECT_EQ(GOSTE_mac_final(nullptr, b, 32), 0);
  ERR_clear_error();
}

// With a null output the MAC comes back in a buffer of the function's own. If the threads shared
// it, one could overwrite the other's result between the return and the memcmp; 200 rounds with
// different messages give that a chance to happen.
TEST(Gost89Mac, OneShotBufferPerThread) {
  Bytes m1 = seq(40), m2 = seq(41);
  unsigned char want1[4], want2[4];
  GOSTE_mac(nullptr, m1.data(), 40, kKey.data(), nullptr, want1);
  GOSTE_mac(nullptr, m2.data(), 41, kKey.data(), nullptr, want2);
  int bad = 0;
  auto worker = [&](const Bytes& m, const unsigned char* want) {
    for (int i = 0; i < 200; i++) {
      unsigned char* r = GOSTE_mac(nullptr, m.data(), static_cast<int>(m.size()), kKey.data(), nullptr, nullptr);
      if (r == nullptr || std::memcmp(r, want, 4) != 0) bad++;
    }
  };
  // std::thread copies its arguments, so the messages are wrapped in cref to pass them as
  // references. They and the expected MACs live on this stack, and the joins below make sure that
  // the threads finish first; the count is read after that.
  std::thread t1(worker, std::cref(m1), want1), t2(worker, std::cref(m2), want2);
  t1.join();
  t2.join();
  EXPECT_EQ(bad, 0);
}

// The UKM changes the derived key, and so does the byte order of the input key: a caller that
// forgets the reversal gets another key and no error.
TEST(Gost89Diversify, UkmAndReversal) {
  // UKMs 00..00 and FF..FF swap S1 and S2; the input key is taken reversed.
  Bytes zero(8, 0), ones(8, 0xFF), mixed = unhex("0123456789abcdef");
  unsigned char a[32], b[32], c[32], r[32];
  ASSERT_NE(CP_GOSTE_key_diversify(zero.data(), kKey.data(), a, nullptr), nullptr);
  ASSERT_NE(CP_GOSTE_key_diversify(ones.data(), kKey.data(), b, nullptr), nullptr);
  ASSERT_NE(CP_GOSTE_key_diversify(mixed.data(), kKey.data(), c, nullptr), nullptr);
  EXPECT_NE(hex(a, 32), hex(b, 32));
  EXPECT_NE(hex(a, 32), hex(c, 32));
  Bytes rev(kKey.rbegin(), kKey.rend());
  ASSERT_NE(CP_GOSTE_key_diversify(zero.data(), rev.data(), r, nullptr), nullptr);
  EXPECT_NE(hex(a, 32), hex(r, 32));
  ERR_set_last_error(LAST_ERROR_NONE);
  // Failure is a null pointer here and not 0, since success returns the output buffer.
  EXPECT_EQ(CP_GOSTE_key_diversify(nullptr, kKey.data(), a, nullptr), nullptr);
  EXPECT_EQ(CP_GOSTE_key_diversify(zero.data(), nullptr, a, nullptr), nullptr);
  EXPECT_EQ(CP_GOSTE_key_diversify(zero.data(), kKey.data(), nullptr, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

TEST(Gost89Init, SboxIdsAndModes) {
  Bytes p = seq(64);
  // id 0: the mode's default set, with last error 13 left
  ERR_set_last_error(LAST_ERROR_NONE);
  Ctx a;
  // Mode 5 is a short name that init stores as 0x302, feedback with both meshing bits. Id 0
  // succeeds although it sets an error, so the return value has to be checked before the last
  // error.
  ASSERT_EQ(GOSTE_init(a, 5, 1, kKey.data(), kIv.data(), 0), 1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  EXPECT_EQ(a->mode, 0x302u);
  EXPECT_EQ(std::memcmp(a->sbox, CP_GOSTE_get_sbox(), 64), 0);
  ERR_set_last_error(LAST_ERROR_NONE);
  Ctx b;
  ASSERT_EQ(GOSTE_init(b, 5, 1, kKey.data(), kIv.data(), 32), 1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
  // an id that names no cipher set fails
  for (int bad : {21, 22, 30, 42, 99, -1}) {
    ERR_set_last_error(LAST_ERROR_NONE);
    Ctx c;
    EXPECT_EQ(GOSTE_init(c, 2, 1, kKey.data(), kIv.data(), bad), 0) << bad;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
    EXPECT_EQ(c->table, nullptr);
  }
  // an unknown mode: last error 10, the context cleaned
  ERR_set_last_error(LAST_ERROR_NONE);
  // The context a was keyed above, so the null table and mask show that a failed init also clears
  // what an earlier one had set up.
  EXPECT_EQ(GOSTE_init(a, 6, 1, kKey.data(), kIv.data(), 32), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_MODE);
  EXPECT_EQ(a->table, nullptr);
  EXPECT_EQ(a->key.mask, nullptr);
  unsigned char buf[8] = {0};
  // Init refuses unknown modes, so the field is set by hand to reach the check in GOSTE_update.
  // The context has no table by now, and the error is still the one for the mode: the mode is
  // looked at first.
  a->mode = 7;
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_update(a, buf, nullptr, 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_MODE);
  // CBC and ECB through the dispatcher restore the data
  for (uint32_t mode : {0u, 4u, 2u}) {
    // The pieces 16 and 48 are whole blocks, which the block modes need; the feedback mode 2 would
    // take other cuts too.
    Bytes e = run(mode, 1, p, {64}), d = run(mode, 0, e, {16, 48});
    EXPECT_EQ(hex(d), hex(p)) << mode;
    EXPECT_NE(hex(e), hex(p));
  }
  // the MAC through the dispatcher equals the MAC functions
  Ctx m;
  // Id 31 is the set GOSTE_get_sbox() returns, so the one-shot MAC below is given that set
  // explicitly.
  ASSERT_EQ(GOSTE_init(m, 3, 1, kKey.data(), nullptr, 31), 1);
  ASSERT_EQ(GOSTE_update(m, p.data(), nullptr, 64), 64);
  unsigned char got[4], want[4];
  ASSERT_EQ(GOSTE_mac_final(m, got, 32), 4);
  GOSTE_mac(nullptr, p.data(), 64, kKey.data(), GOSTE_get_sbox(), want);
  EXPECT_EQ(hex(got, 4), hex(want, 4));
  EXPECT_EQ(hex(p), hex(seq(64)));  // the MAC leaves its input alone
}

// GOSTE_init_ex takes a key object in place of raw bytes. The object belongs to the caller, is
// masked again after each init, whether it worked or not, and is freed at the end.
TEST(Gost89Init, MaskedKeyObject) {
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kKey.data()), 1);
  Bytes p = seq(32);
  Ctx c;
  ASSERT_EQ(GOSTE_init_ex(c, 0x302, 1, k, kIv.data(), 32), 1);
  EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
  Bytes viaobj = p;
  ASSERT_EQ(GOSTE_update(c, viaobj.data(), nullptr, 32), 32);
  // The object must lead to the same ciphertext as the raw key bytes that run() passes.
  EXPECT_EQ(hex(viaobj), hex(run(0x302, 1, p, {32})));
  // a failing init leaves the object masked
  EXPECT_EQ(GOSTE_init_ex(c, 9, 1, k, kIv.data(), 32), 0);
  EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTE_init_ex(c, 2, 1, nullptr, kIv.data(), 32), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  GOSTE_KEY_free(k);
}

}  // namespace vorna

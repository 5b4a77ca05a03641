// GOST 28147-89 against vectors of the GOST engine (tests/data/gost89_engine.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "keystore/opaque.hpp"
#include "symmetric/gost89.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {

using namespace g89test;

namespace {

// Runs op over the buffer cut into the given pieces; returns the bytes done.
int pieces(GOSTE* c, Bytes& b, const std::vector<int>& cut, int (*op)(GOSTE*, unsigned char*, unsigned char*, int)) {
  // The running count is also the offset of the next piece, so each piece starts where the last
  // one ended. An op that fails and returns 0 leaves the sum short, and the caller's comparison
  // with the full length catches it. The null output pointer makes op work in place.
  int done = 0;
  for (int n : cut) done += op(c, b.data() + done, nullptr, n);
  return done;
}

// Every row adds up to 3000, the data length the stream tests expect back. The rows differ in how
// they meet the 1024-byte meshing steps: {3000} crosses 1024 and 2048 inside one call, {1, 1023,
// 1, 1975} ends a call at 1024 and crosses 2048 inside the last, and the other two end calls at
// both. Pieces such as 3 and 10 also stop in the middle of an 8-byte block.
const std::vector<std::vector<int>> kSplits = {{3000}, {1, 1023, 1, 1975}, {3, 10, 1011, 1024, 952}, {1024, 1024, 952}};

}  // namespace

// The other tests skip vectors of foreign kinds, so they would pass without checking anything if
// the fixture lost a kind or spelled it differently. These counts turn that into a failure, and
// have to be changed together with the data file.
TEST(Gost89Engine, FixtureCoversEveryKind) {
  auto v = engine_vectors();
  std::map<std::string, int> n;
  for (auto& x : v) n[x.kind]++;
  EXPECT_EQ(n["ecb"], 6);
  EXPECT_EQ(n["cbc"], 6);
  EXPECT_EQ(n["cfb"], 6);
  EXPECT_EQ(n["cnt"], 2);
  EXPECT_EQ(n["mac"], 14);
  EXPECT_EQ(n["seal"], 2);
  EXPECT_EQ(n["div"], 6);
}

TEST(Gost89Engine, EcbAndCbc) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "ecb" && v.kind != "cbc") continue;
    SCOPED_TRACE(v.kind + " " + v.set);
    const unsigned char* s = sbox_of(v.set);
    int len = static_cast<int>(v.in.size());
    Bytes out(v.in.size());
    // Encryption and decryption get separate contexts, because in CBC each one advances its own
    // chaining block from the IV.
    Ctx e, d;
    if (v.kind == "ecb") {
      ASSERT_EQ(GOSTE_simple_subst_init(e, 1, v.key.data(), s), 1);
      ASSERT_EQ(GOSTE_simple_subst_init(d, 0, v.key.data(), s), 1);
      ASSERT_EQ(_GOSTE_simple_subst_update(e, v.in.data(), out.data(), len), len);
    } else {
      ASSERT_EQ(GOSTE_cbc_init(e, 1, v.key.data(), v.iv.data(), s), 1);
      ASSERT_EQ(GOSTE_cbc_init(d, 0, v.key.data(), v.iv.data(), s), 1);
      // two calls: the chaining block carries over
      ASSERT_EQ(_GOSTE_cbc_update(e, v.in.data(), out.data(), 16), 16);
      // The first 16 bytes are two whole blocks, so this call has to chain from the second
      // ciphertext block and not from the IV again.
      ASSERT_EQ(_GOSTE_cbc_update(e, v.in.data() + 16, out.data() + 16, len - 16), len - 16);
    }
    EXPECT_EQ(hex(out), hex(v.out));
    // decryption in place
    if (v.kind == "ecb")
      ASSERT_EQ(_GOSTE_simple_subst_update(d, out.data(), nullptr, len), len);
    else
      ASSERT_EQ(_GOSTE_cbc_update(d, out.data(), nullptr, len), len);
    EXPECT_EQ(hex(out), hex(v.in));
  }
}

TEST(Gost89Engine, CryptoProCfbAnySplit) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "cfb") continue;
    SCOPED_TRACE(v.set);
    for (auto& cut : kSplits) {
      Ctx e;
      ASSERT_EQ(CP_GOSTE_gamma_fb_init(e, v.key.data(), v.iv.data(), sbox_of(v.set)), 1);
      EXPECT_EQ(e->mode, 0x302u);
      // The cipher overwrites its buffer, so each split starts from a fresh copy of the vector.
      Bytes b = v.in;
      ASSERT_EQ(pieces(e, b, cut, CP_GOSTE_gamma_fb_encrypt), 3000);
      EXPECT_EQ(hex(b), hex(v.out)) << cut.size();
      // decrypt with other pieces
      auto other = kSplits[(&cut - kSplits.data() + 1) % kSplits.size()];
      // The address difference is the index of cut, and the neighbouring split is taken modulo the
      // table size: index 3 wraps to 0, the single 3000-byte piece. Decryption thus meets block
      // and meshing limits in other calls than encryption did.
      Ctx d;
      ASSERT_EQ(CP_GOSTE_gamma_fb_init(d, v.key.data(), v.iv.data(), sbox_of(v.set)), 1);
      ASSERT_EQ(pieces(d, b, other, CP_GOSTE_gamma_fb_decrypt), 3000);
      EXPECT_EQ(hex(b), hex(v.in));
    }
  }
}

TEST(Gost89Engine, CounterWithMeshing) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "cnt") continue;
    SCOPED_TRACE(v.set);
    // GOSTE_init selects the S-box by number where the CP functions take a pointer: 32 is the
    // CryptoPro A set and 37 the TC26 B set.
    int id = v.set == "A" ? 32 : 37;
    for (auto& cut : kSplits) {
      Ctx c;
      ASSERT_EQ(GOSTE_init(c, 0x301, 1, v.key.data(), v.iv.data(), id), 1);
      Bytes b = v.in;
      // GOSTE_update picks the cipher from the mode stored at init, here gamma (1) with the
      // meshing bits 0x300.
      ASSERT_EQ(pieces(c, b, cut, GOSTE_update), 3000);
      EXPECT_EQ(hex(b), hex(v.out));
    }
  }
}

TEST(Gost89Engine, CryptoProMac) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "mac") continue;
    SCOPED_TRACE(v.set + " " + std::to_string(v.in.size()));
    int len = static_cast<int>(v.in.size());
    // one call, and the data in pieces of 1, 7, 9, 100, ...
    for (int piece : {len, 1, 7, 9, 100}) {
      Ctx c;
      ASSERT_EQ(CP_GOSTE_mac_init(c, v.key.data(), nullptr, sbox_of(v.set)), 1);
      EXPECT_EQ(c->mode, 0x103u);
      for (int off = 0; off < len; off += piece) {
        // The last piece is cut to what is left: 20 bytes in pieces of 9 go in as 9, 9 and 2.
        int n = std::min(piece, len - off);
        ASSERT_EQ(CP_GOSTE_mac_update(c, v.in.data() + off, n), n);
      }
      unsigned char mac[4];
      ASSERT_EQ(CP_GOSTE_mac_final(c, mac, 32), 4);
      EXPECT_EQ(hex(mac, 4), hex(v.out)) << piece;
    }
  }
}

TEST(Gost89Engine, OpaqueSeal) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "seal") continue;
    SCOPED_TRACE(v.set);
    GOSTE_KEY* k = GOSTE_KEY_new();
    ASSERT_EQ(GOSTE_KEY_init(k, v.key.data()), 1);
    unsigned char sealed[36], back[32];
    ASSERT_EQ(PSE_encrypt32(v.in.data(), sealed, k, sbox_of(v.set)), 1);
    EXPECT_EQ(hex(sealed, 36), hex(v.out));
    // The sealed form is 4 bytes longer than the 32 bytes it carries, and opening it must give
    // those 32 bytes back.
    ASSERT_EQ(PSE_decrypt32(sealed, back, k, sbox_of(v.set)), 1);
    EXPECT_EQ(hex(back, 32), hex(v.in));
    // Both calls work on the caller's key object, so it has to be masked again once they are done.
    EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
    GOSTE_KEY_free(k);
  }
}

TEST(Gost89Engine, KeyDiversification) {
  for (auto& v : engine_vectors()) {
    if (v.kind != "div") continue;
    SCOPED_TRACE(v.set + " " + hex(v.iv));
    // The input key is taken byte-reversed.
    Bytes k(v.key.rbegin(), v.key.rend());
    unsigned char out[32];
    // Success is reported by returning the output pointer, so this comparison covers the result
    // code as well.
    ASSERT_EQ(CP_GOSTE_key_diversify(v.iv.data(), k.data(), out, sbox_of(v.set)), out);
    EXPECT_EQ(hex(out, 32), hex(v.out));
    // input and output one buffer
    ASSERT_EQ(CP_GOSTE_key_diversify(v.iv.data(), k.data(), k.data(), sbox_of(v.set)), k.data());
    // This case comes last because it overwrites k, the input key of the call before.
    EXPECT_EQ(hex(k), hex(v.out));
  }
}

}  // namespace vorna

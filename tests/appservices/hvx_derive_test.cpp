// Key derivation: RFC 7836's KDFs, OpenSSL's TLS1-PRF and KBKDF, IKE chains
// of `openssl mac`, the size rules and the draining getters.
#include <gtest/gtest.h>

#include <climits>

#include "appservices/hvx_key.hpp"
#include "tests/appservices/hvx_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::codes;
using test::Derive;
using test::hvx_code;
using test::Key;
using test::unhex;

// Most derivations here share these inputs. kSeed is 8 bytes long, which is why the direct
// HVX_KeyDerive calls further down pass a literal 8 as the seed length.
const Bytes kKey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kLabel = unhex("26bdb878");
const Bytes kSeed = unhex("af21434145656378");

// Derives size bytes and reads them all back.
Bytes derive(int id, const Bytes& key, int size, const Bytes& seed, const Bytes& label = {}, int r = 1) {
  // Any failing step ends in an empty vector, so a refused derivation shows up as a mismatch or a
  // wrong size, without saying which step refused.
  Derive d(HVX_KeyDeriveNew(id));
  if (d == nullptr) return {};
  // Control 0 takes the label, with its length as the numeric argument, and answers 0 on success.
  // Control 1 sets the counter width r and answers the value it set, so the two results are
  // checked differently. A width of 1 is not sent at all and relies on the handle's default.
  if (!label.empty() && HVX_KeyDeriveCtrl(d.get(), 0, static_cast<long>(label.size()), label.data()) != 0) return {};
  if (r != 1 && HVX_KeyDeriveCtrl(d.get(), 1, r, nullptr) != r) return {};
  Key k = test::key_of(key);
  if (!HVX_KeyDerive(d.get(), k.get(), size, seed.empty() ? nullptr : seed.data(), static_cast<int>(seed.size())))
    return {};
  // Size 0 asks the getter for everything that is left, so the length of the result shows how much
  // was really derived.
  Key out(HVX_KeyDeriveGetSecretKey(d.get(), 0));
  return out ? test::key_bytes(out.get()) : Bytes{};
}

TEST(HvxKeyDerive, Rfc7836Kdf256) {
  EXPECT_EQ(test::hex(derive(HVX_KD_GOSTR3411_2012_256, kKey, 32, kSeed, kLabel)),
            "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
}

TEST(HvxKeyDerive, Rfc7836KdfTree) {
  // 64 bytes are 512 bits, and that length is part of each block's HMAC input. The first 32 bytes
  // therefore differ from the 32-byte result in Rfc7836Kdf256, although key, label, seed and
  // counter are the same.
  EXPECT_EQ(test::hex(derive(HVX_KD_TREE, kKey, 64, kSeed, kLabel)),
            "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
            "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");
}

// The tree KDF's blocks are HMACs of ([i]R, label, 00, seed, [L]) with the
// fewest bytes for [L]: checked against the HMAC handle.
Bytes hmac256(const Bytes& key, const Bytes& msg) {
  test::Hmac h(HVX_HMACNew(HVX_MD_STRIBOG_256));
  Key k = test::key_of(key);
  unsigned char out[32];
  // len carries the buffer's capacity into HVX_HMACFinal and the length of the MAC out of it.
  int len = 32;
  if (!HVX_HMACInit(h.get(), k.get()) || !HVX_HMACUpdate(h.get(), msg.data(), static_cast<int>(msg.size())) ||
      !HVX_HMACFinal(h.get(), out, &len))
    return {};
  return Bytes(out, out + len);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST(HvxKeyDerive, TreeCounterWidthAndMinimalLength) {
  // With r = 2 the counter takes two bytes, so the first block starts with 0001. 100 bytes are 800
  // bits, written as 0320.
  Bytes r2 = derive(HVX_KD_TREE, kKey, 100, kSeed, kLabel, 2);
  ASSERT_EQ(r2.size(), 100u);
  EXPECT_EQ(Bytes(r2.begin(), r2.begin() + 32), hmac256(kKey, cat({unhex("0001"), kLabel, {0}, kSeed, unhex("0320")})));
  // Three blocks give 96 bytes, so the last 4 bytes must be the start of the block with counter 4.
  Bytes b4 = hmac256(kKey, cat({unhex("0004"), kLabel, {0}, kSeed, unhex("0320")}));
  EXPECT_EQ(Bytes(r2.begin() + 96, r2.end()), Bytes(b4.begin(), b4.begin() + 4));
  // One-byte counter, and 32 bytes are 256 bits, which needs two length bytes: 0100.
  EXPECT_EQ(derive(HVX_KD_TREE, kKey, 32, kSeed, kLabel), hmac256(kKey, cat({{1}, kLabel, {0}, kSeed, unhex("0100")})));
  // 31 bytes are 248 bits, which fits the single byte f8. A fixed two-byte length field would pass
  // the checks above and fail here.
  Bytes r31 = derive(HVX_KD_TREE, kKey, 31, kSeed, kLabel);
  Bytes b31 = hmac256(kKey, cat({{1}, kLabel, {0}, kSeed, unhex("f8")}));
  EXPECT_EQ(r31, Bytes(b31.begin(), b31.begin() + 31));
  // No label and no seed add nothing.
  EXPECT_EQ(derive(HVX_KD_TREE, kKey, 32, {}), hmac256(kKey, cat({{1}, {0}, unhex("0100")})));
}

int id_of(const std::string& kind, const std::string& md) {
  // Names that match no test fall through: an unknown digest gets the 512-bit variant and an
  // unknown kind the prf+ one. A new kind in the fixture needs its own line here.
  if (kind == "tls") return md == "md_gost94" ? HVX_KD_TLS_CP94 : md == "md_gost12_256" ? HVX_KD_TLS_256 : HVX_KD_TLS_512;
  if (kind == "tree4") return HVX_KD_TREE;
  if (kind == "ike") return md == "md_gost12_256" ? HVX_KD_IKE_256 : HVX_KD_IKE_512;
  return md == "md_gost12_256" ? HVX_KD_PRFPLUS_256 : HVX_KD_PRFPLUS_512;
}

TEST(HvxKeyDerive, OpenSslPeers) {
  auto lines = test::fixture_lines("hvx_kdf_peers.txt");
  // The exact count makes a truncated or unread fixture fail; otherwise the loop would pass with
  // nothing compared.
  ASSERT_EQ(lines.size(), 28u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 7u);
    int id = id_of(f[0], f[1]);
    // Fields are kind, digest, key, label, seed, output size and expected hex. The kind tree4
    // stands for the tree KDF with a four-byte counter.
    Bytes got = derive(id, unhex(f[2]), std::stoi(f[5]), unhex(f[4]), unhex(f[3]), f[0] == "tree4" ? 4 : 1);
    EXPECT_EQ(test::hex(got), f[6]) << f[0] << " " << f[1] << " size " << f[5];
  }
}

TEST(HvxKeyDerive, CopyPadAndX942) {
  Bytes k20(20, 0x5A), k40(40, 0xA5);
  // The copy takes size 0 and returns the whole 20-byte input.
  EXPECT_EQ(derive(HVX_KD_COPY, k20, 0, {}), k20);
  // Padding goes in front: 12 zero bytes and then the 20 key bytes make 32. A key already longer
  // than 32 bytes comes back whole, not cut, as the 40-byte one shows.
  EXPECT_EQ(derive(HVX_KD_PAD32, k20, 32, {}), cat({Bytes(12, 0), k20}));
  EXPECT_EQ(derive(HVX_KD_PAD32, k40, 32, {}), k40);
  // X9.42 KEKs: exactly the size asked for, and the party information counts.
  Bytes x1 = derive(HVX_KD_X942, kKey, 40, {});
  Bytes x2 = derive(HVX_KD_X942, kKey, 40, kSeed);
  EXPECT_EQ(x1.size(), 40u);
  EXPECT_EQ(x2.size(), 40u);
  EXPECT_NE(x1, x2);
  codes();
}

struct Refusal {
  const char* name;
  // r is the counter width, sent through control 1 only when it isn't 1; size is the output length
  // asked for.
  int id, r, size;
  bool consumed;  // whether the input is gone after the refusal
};

class HvxKeyDeriveRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HvxKeyDeriveRefusal, BadArgument) {
  const Refusal& c = GetParam();
  Derive d(HVX_KeyDeriveNew(c.id));
  if (c.r != 1) {
    ASSERT_EQ(HVX_KeyDeriveCtrl(d.get(), 1, c.r, nullptr), c.r);
  }
  Key k = test::key_of(kKey);
  // Emptying the queue and resetting the last error first ensures that both checks below see only
  // what the refused call reports.
  codes();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(HVX_KeyDerive(d.get(), k.get(), c.size, kSeed.data(), 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_KEY_DERIVE, ERR_R_INVALID_PARAMETER)});
  // A consumed input reports length 0; an untouched one still has its 32 bytes.
  EXPECT_EQ(HVX_SecretKeyGetLength(k.get()), c.consumed ? 0 : 32);
  // A refused derivation leaves no output behind, and -1 tells that apart from output that has
  // been fully drained, which gives 0.
  EXPECT_EQ(HVX_KeyDeriveGetAvailable(d.get()), -1);
  codes();
}

// The sizes sit one past each limit. A one-byte counter ends at 255 blocks: 255 * 32 = 8160, so
// 8161 needs block 256; with 64-byte blocks the limit is 16320. INT_MAX / 8 + 1 is 268435456
// bytes, or 2^31 bits, one more than an int holds; width 4 keeps the block counter from being the
// limit there.
INSTANTIATE_TEST_SUITE_P(
    Cases, HvxKeyDeriveRefusal,
    ::testing::Values(Refusal{"Pad_size_16", HVX_KD_PAD32, 1, 16, true},
                      Refusal{"Kdf256_R2", HVX_KD_GOSTR3411_2012_256, 2, 32, true},
                      Refusal{"Kdf256_size_64", HVX_KD_GOSTR3411_2012_256, 1, 64, true},
                      Refusal{"Tree_R1_past_255_blocks", HVX_KD_TREE, 1, 8161, false},
                      Refusal{"Tree_R2_past_65535_blocks", HVX_KD_TREE, 2, 65535 * 32 + 1, false},
                      Refusal{"Tree_bits_overflow", HVX_KD_TREE, 4, INT_MAX / 8 + 1, false},
                      Refusal{"Tls_size_0", HVX_KD_TLS_256, 1, 0, false},
                      Refusal{"Tls_bits_overflow", HVX_KD_TLS_256, 1, INT_MAX, false},
                      Refusal{"Ike_past_255_blocks", HVX_KD_IKE_256, 1, 255 * 32 + 1, false},
                      Refusal{"Prfplus_past_255_blocks", HVX_KD_PRFPLUS_512, 1, 255 * 64 + 1, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HvxKeyDerive, LargestCounterSizesWork) {
  // The accepting side of the same limits: 8160 is 255 * 32, the last size a one-byte counter can
  // number.
  EXPECT_EQ(derive(HVX_KD_TREE, kKey, 8160, kSeed).size(), 8160u);
  EXPECT_EQ(derive(HVX_KD_PRFPLUS_256, kKey, 255 * 32, kSeed).size(), 255u * 32);
}

TEST(HvxKeyDerive, InputConsumedAndOutputDrainedInOrder) {
  Derive d(HVX_KeyDeriveNew(HVX_KD_TLS_256));
  Key k = test::key_of(kKey);
  ASSERT_EQ(HVX_KeyDerive(d.get(), k.get(), 40, kSeed.data(), 8), 1);
  EXPECT_EQ(HVX_SecretKeyGetLength(k.get()), 0);
  // The reference comes from a handle of its own and is read in one go, so the pieces taken from d
  // below can be compared with it by position.
  Bytes all = derive(HVX_KD_TLS_256, kKey, 40, kSeed);
  ASSERT_EQ(HVX_KeyDeriveGetAvailable(d.get()), 40);
  codes();
  // Asking for 41 of 40 bytes is refused as a whole: nothing is handed out, and the count stays at
  // 40.
  EXPECT_EQ(HVX_KeyDeriveGetSecretKey(d.get(), 41), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(HVX_KeyDeriveGetAvailable(d.get()), 40);
  // The key takes the first 32 of the 40 bytes, and the IV read then gets bytes 32 to 39. The
  // getters share one read position, so swapping these calls would change both values.
  Key first(HVX_KeyDeriveGenerateSecretKey(d.get(), HVX_ALG_GOST28147));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(test::key_bytes(first.get()), Bytes(all.begin(), all.begin() + 32));
  unsigned char iv[8];
  EXPECT_EQ(HVX_KeyDeriveGetIV(d.get(), iv, 0), 1);
  EXPECT_EQ(Bytes(iv, iv + 8), Bytes(all.begin() + 32, all.end()));
  EXPECT_EQ(HVX_KeyDeriveGetAvailable(d.get()), 0);
  // A second derivation on a consumed input is refused.
  codes();
  EXPECT_EQ(HVX_KeyDerive(d.get(), k.get(), 40, kSeed.data(), 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  codes();
}

TEST(HvxKeyDerive, HandleErrors) {
  EXPECT_EQ(HVX_KeyDeriveNew(0x100000), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(HVX_KeyDeriveNew(0x10000E), nullptr);
  Derive d(HVX_KeyDeriveNew(HVX_KD_TREE));
  // Width 4 is accepted in the refusal table above, so 5 is the first value past the range. The
  // next two calls try a null label with a non-zero length and an unknown control number.
  EXPECT_EQ(HVX_KeyDeriveCtrl(d.get(), 1, 5, nullptr), -1);
  EXPECT_EQ(HVX_KeyDeriveCtrl(d.get(), 0, 4, nullptr), -1);
  EXPECT_EQ(HVX_KeyDeriveCtrl(d.get(), 2, 0, nullptr), -1);
  EXPECT_EQ(HVX_KeyDeriveGetAvailable(d.get()), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  unsigned char iv[8];
  EXPECT_EQ(HVX_KeyDeriveGetIV(d.get(), nullptr, 8), 0);
  EXPECT_EQ(HVX_KeyDeriveGetIV(d.get(), iv, 8), 0);
  // Nothing has been derived on this handle, yet the error names the algorithm and not the state.
  EXPECT_EQ(HVX_KeyDeriveGenerateSecretKey(d.get(), 0x10002), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  codes();
}

}  // namespace
}  // namespace vorna

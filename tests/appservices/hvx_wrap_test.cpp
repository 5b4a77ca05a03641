// Key-wrap handles: the five formats, the engine's seal as the simple
// format, lengths, tampering and the S-box choice.
#include <gtest/gtest.h>

#include <string>

#include "appservices/hvx_wrap.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using Wrap = test::Ptr<HVX_KEYWRAP_CTX, HVX_KeyWrapFree>;

const Bytes kKek = test::unhex("8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0");
const Bytes kCek = test::unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const Bytes kIv = test::unhex("a1a2a3a4a5a6a7a8");

// Gives a context ready to wrap, or null if the id or the key is refused. The handle of the
// wrapping key is released on return, so the context must not depend on the caller keeping it.
Wrap wrap_with(int id, const Bytes& kek = kKek) {
  Wrap w(HVX_KeyWrapNew(id));
  auto k = test::key_of(kek);
  if (w == nullptr || HVX_KeyWrapInit(w.get(), k.get()) != 1) return nullptr;
  return w;
}

// Returns the wrapped key cut to its real length, or an empty value on failure. The 64 bytes of
// room exceed the longest format in the table, 48 bytes. A null iv leaves the choice of the IV to
// the context.
Bytes wrapped(HVX_KEYWRAP_CTX* w, const Bytes& cek, const unsigned char* iv) {
  auto c = test::key_of(cek);
  Bytes out(64);
  int len = 64;
  if (HVX_KeyWrap(w, c.get(), iv, out.data(), &len) != 1) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// A failed unwrap gives an empty value, so the tests can check a refusal with empty().
Bytes unwrapped(HVX_KEYWRAP_CTX* w, const Bytes& in) {
  test::Key k(HVX_KeyUnwrap(w, in.data(), static_cast<int>(in.size())));
  return k != nullptr ? test::key_bytes(k.get()) : Bytes{};
}

// The lengths are in bytes. The simple format is the 32-byte key and a 4-byte MAC, 36 in all; the
// formats of 44 put an 8-byte IV in front.
struct WrapCase {
  const char* name;
  int id, iv_len, wrapped_len;
};

class HvxWrap : public ::testing::TestWithParam<WrapCase> {
 protected:
  void SetUp() override { ERR_clear_error(); }
  test::RandScope rnd_;
};

TEST_P(HvxWrap, RoundTripsAndRefusesTampering) {
  const WrapCase& c = GetParam();
  Wrap w = wrap_with(c.id);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(HVX_KeyWrapGetIVLength(w.get()), c.iv_len);
  EXPECT_EQ(HVX_KeyWrapGetWrappedLength(w.get()), c.wrapped_len);
  const Bytes a = wrapped(w.get(), kCek, nullptr);
  ASSERT_EQ(a.size(), static_cast<size_t>(c.wrapped_len));
  EXPECT_EQ(unwrapped(w.get(), a), kCek);
  if (c.iv_len > 0) {
    EXPECT_NE(wrapped(w.get(), kCek, nullptr), a);  // a fresh IV each time
  }
  // Each byte is changed in turn, so the IV, the encrypted key and the check value are all
  // covered; a format that left one of them out of its check would fail at that index.
  for (size_t i = 0; i < a.size(); i++) {
    Bytes t = a;
    t[i] ^= 0x40;
    EXPECT_TRUE(unwrapped(w.get(), t).empty()) << "byte " << i;
  }
  ERR_clear_error();
  // Short output: the needed length comes back.
  auto k = test::key_of(kCek);
  Bytes out(64);
  int len = c.wrapped_len - 1;
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyWrap(w.get(), k.get(), kIv.data(), out.data(), &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(len, c.wrapped_len);
  // Short input fails with last error 1; extra bytes are ignored except by CMS.
  Bytes s(a.begin(), a.end() - 1);
  EXPECT_EQ(HVX_KeyUnwrap(w.get(), s.data(), static_cast<int>(s.size())), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  Bytes l = a;
  l.push_back(0x55);
  EXPECT_EQ(unwrapped(w.get(), l), kCek);
  // A partly read content key is refused.
  BUFFER_free(HVX_SECRET_KEY_read(k.get(), 1, 1));
  // Full room again, so the refusal below cannot come from the output length.
  len = 64;
  EXPECT_EQ(HVX_KeyWrap(w.get(), k.get(), kIv.data(), out.data(), &len), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HvxWrap,
                         ::testing::Values(WrapCase{"simple", 0x200001, 0, 36}, WrapCase{"cms", 0x200002, 8, 48},
                                           WrapCase{"rfc4357", 0x200003, 8, 44},
                                           WrapCase{"rfc4357_simple", 0x200004, 8, 44},
                                           WrapCase{"tc26", 0x200005, 8, 44}),
                         [](const ::testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });

// The engine's 36-byte seal (ECB of the key, then its MAC) is the simple format.
TEST(HvxWrapPeer, SimpleFormatIsTheEnginesSeal) {
  // Counts the rows used: without it, a missing or empty fixture would let the test pass with
  // nothing checked.
  int rows = 0;
  for (const auto& f : test::fixture_lines("gost89_engine.txt")) {
    if (f.size() != 6 || f[0] != "seal") continue;
    Wrap w = wrap_with(0x200001, test::unhex(f[2]));
    ASSERT_NE(w, nullptr);
    // Control 0 selects the S-box and returns the id it set. The seal depends on the S-box, so it
    // must be chosen before wrapping.
    ASSERT_EQ(HVX_KeyWrapCtrl(w.get(), 0, f[1] == "A" ? 32 : 37), f[1] == "A" ? 32 : 37);
    EXPECT_EQ(test::hex(wrapped(w.get(), test::unhex(f[4]), nullptr)), f[5]) << f[1];
    Bytes t = test::unhex(f[5]);
    EXPECT_EQ(unwrapped(w.get(), t), test::unhex(f[4]));
    // Bytes 0 to 31 are the encrypted key and 32 to 35 the MAC. Changing byte 33 leaves the key
    // intact, so only the MAC comparison can fail.
    t[33] ^= 1;
    ERR_set_last_error(0);
    EXPECT_TRUE(unwrapped(w.get(), t).empty());
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
    rows++;
  }
  EXPECT_EQ(rows, 2);
}

TEST(HvxWrapRules, IdsKeysIvAndSbox) {
  test::RandScope rnd;
  ERR_set_last_error(0);
  // The five formats have the ids 0x200001 to 0x200005; this is the first one past them.
  EXPECT_EQ(HVX_KeyWrapNew(0x200006), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  Wrap w(HVX_KeyWrapNew(0x200005));
  auto k16 = test::key_of(Bytes(16, 7));
  // The wrapping key must have 32 bytes. The refused call leaves w without a key, which the
  // bad-state check below depends on.
  EXPECT_EQ(HVX_KeyWrapInit(w.get(), k16.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  auto cek = test::key_of(kCek);
  unsigned char out[64];
  int len = 64;
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyWrap(w.get(), cek.get(), kIv.data(), out, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  EXPECT_EQ(HVX_KeyWrapCtrl(w.get(), 0, 42), -1);
  EXPECT_EQ(HVX_KeyWrapCtrl(w.get(), 5, 0), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // Control 1 reads the current S-box id: still 32, so the refused 42 changed nothing.
  EXPECT_EQ(HVX_KeyWrapCtrl(w.get(), 1, 0), 32);

  Wrap r = wrap_with(0x200003);
  const Bytes a = wrapped(r.get(), kCek, kIv.data());
  // An IV given by the caller is used as it is and stands in front of the wrapped key.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), kIv);

  Wrap t = wrap_with(0x200005);
  ASSERT_EQ(HVX_KeyWrapCtrl(t.get(), 0, 37), 37);
  const Bytes b = wrapped(t.get(), kCek, kIv.data());
  EXPECT_EQ(unwrapped(t.get(), b), kCek);
  // The wrapped bytes do not carry the S-box, so both sides have to choose the same one: b was
  // made with 37 and no longer unwraps under 32.
  ASSERT_EQ(HVX_KeyWrapCtrl(t.get(), 0, 32), 32);
  EXPECT_TRUE(unwrapped(t.get(), b).empty());
  EXPECT_EQ(HVX_KeyWrapFree(reinterpret_cast<HVX_KEYWRAP_CTX*>(cek.get())), 0);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

// Every GOST 28147-89 update path masks the key again before it returns, on
// success and on failure: between calls the context never holds the clear
// key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/mem.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"
#include "tests/support/wipe_allocator.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {

using namespace g89test;

namespace {

const Bytes kKey = unhex("cc6c5a7b28b9c6d3945b051ddeb8c9eef134c5507181ab68e73dbeee672c5a86");
const Bytes kIv = unhex("1122334455667788");

// One row of the parameter table. The lambdas in the table capture nothing, which lets them
// convert to these plain function pointers; key, IV and S-box are at namespace scope for that
// reason.
struct UpdatePath {
  const char* name;
  int (*init)(GOSTE* c);
  // One call over buf; the count it returns on success.
  int (*call)(GOSTE* c, unsigned char* buf, int len);
  int len;  // a length the call accepts
};

const unsigned char* sbox() { return CP_GOSTE_get_sbox_A(); }

// Every call is brought to one convention: len on success, 0 on failure. The block functions count
// blocks, so 64 bytes go in as 8 and the result 8 is multiplied back to 64; GOSTE_mac_final turns
// its 4 into 8, and CP_GOSTE_key_mesh its 1 into n. A length of 37 is four blocks and 5 bytes, so
// the stream paths also end inside a block. A new update function needs a row here to be covered.
const UpdatePath kPaths[] = {
    {"EcbBlocks", [](GOSTE* c) { return GOSTE_simple_subst_init(c, 1, kKey.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_simple_subst_update(c, b, nullptr, n / 8) * 8; }, 64},
    {"EcbBytes", [](GOSTE* c) { return GOSTE_simple_subst_init(c, 0, kKey.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return _GOSTE_simple_subst_update(c, b, nullptr, n); }, 64},
    {"CbcBlocks", [](GOSTE* c) { return GOSTE_cbc_init(c, 1, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_cbc_update(c, b, nullptr, n / 8) * 8; }, 64},
    {"CbcBytes", [](GOSTE* c) { return GOSTE_cbc_init(c, 0, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return _GOSTE_cbc_update(c, b, nullptr, n); }, 64},
    {"Gamma", [](GOSTE* c) { return GOSTE_gamma_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_gamma_update(c, b, nullptr, n); }, 37},
    {"CfbEncrypt", [](GOSTE* c) { return GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_gamma_fb_encrypt(c, b, nullptr, n); }, 37},
    {"CfbDecrypt", [](GOSTE* c) { return GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_gamma_fb_decrypt(c, b, nullptr, n); }, 37},
    // 2100 bytes cross two meshings.
    {"CryptoProCfbEncrypt", [](GOSTE* c) { return CP_GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return CP_GOSTE_gamma_fb_encrypt(c, b, nullptr, n); }, 2100},
    {"CryptoProCfbDecrypt", [](GOSTE* c) { return CP_GOSTE_gamma_fb_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return CP_GOSTE_gamma_fb_decrypt(c, b, nullptr, n); }, 2100},
    {"MeshedGamma",
     [](GOSTE* c) { return GOSTE_init(c, GOSTE_MODE_GAMMA | GOSTE_MODE_MESH, 1, kKey.data(), kIv.data(), 32); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_update(c, b, nullptr, n); }, 2100},
    {"MacUpdate", [](GOSTE* c) { return GOSTE_mac_init(c, kKey.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return GOSTE_mac_update(c, b, n); }, 37},
    {"CryptoProMacUpdate", [](GOSTE* c) { return CP_GOSTE_mac_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char* b, int n) { return CP_GOSTE_mac_update(c, b, n); }, 2100},
    {"MacFinal",
     [](GOSTE* c) {
       // 20 bytes are two blocks and a half, so the final call still has a block to pad and
       // encrypt, and needs the key for it.
       static const unsigned char data[20] = {1, 2, 3};
       return GOSTE_mac_init(c, kKey.data(), sbox()) && GOSTE_mac_update(c, data, 20) == 20 ? 1 : 0;
     },
     [](GOSTE* c, unsigned char* b, int) { return GOSTE_mac_final(c, b, 32) == 4 ? 8 : 0; }, 8},
    {"KeyMesh", [](GOSTE* c) { return GOSTE_gamma_init(c, kKey.data(), kIv.data(), sbox()); },
     [](GOSTE* c, unsigned char*, int n) { return CP_GOSTE_key_mesh(c) == 1 ? n : 0; }, 8},
};

// The key bytes of c: masked, or destroyed; never the clear key.
::testing::AssertionResult not_in_clear(GOSTE* c, const unsigned char* clear) {
  // Compares with the key given at init. After a meshing the context holds a different key, which
  // this line cannot recognise; the test of the masked state below covers that case.
  if (std::memcmp(c->key.key, clear, 32) == 0) return ::testing::AssertionFailure() << "the clear key is in the context";
  // The flag alone is not enough: without a mask the key bytes could not have been changed by one.
  const bool masked = (c->key.flags & GOSTE_KEY_FLAG_MASKED) != 0 && c->key.mask != nullptr;
  const bool destroyed = std::all_of(c->key.key, c->key.key + 32, [](unsigned char b) { return b == 0; });
  if (!masked && !destroyed) return ::testing::AssertionFailure() << "the key is neither masked nor destroyed";
  return ::testing::AssertionSuccess();
}

// GoogleTest uses this to print a parameter in its messages, and would dump the raw bytes of the
// struct otherwise. It is found through the type, so it must stay in the namespace of UpdatePath.
void PrintTo(const UpdatePath& p, std::ostream* os) { *os << p.name; }

class Gost89Remask : public ::testing::TestWithParam<UpdatePath> {
 protected:
  // The failing calls leave errors behind, which must not reach the next test.
  void TearDown() override { CADB_clear_error(); }
};

TEST_P(Gost89Remask, MaskedAgainOnSuccess) {
  const UpdatePath& p = GetParam();
  Ctx c;
  ASSERT_EQ(p.init(c), 1);
  ASSERT_TRUE(not_in_clear(c, kKey.data()));
  Bytes buf(static_cast<size_t>(p.len), 0x5A);
  // The second round starts from the key that the first one masked, so its full count shows that
  // the key can still be recovered and used. For the 2100-byte paths it also starts from a meshed
  // key, and for MacFinal it means that a second final on the same context succeeds.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(p.call(c, buf.data(), p.len), p.len);
    EXPECT_TRUE(not_in_clear(c, kKey.data())) << "after call " << round;
  }
}

TEST_P(Gost89Remask, MaskedAgainOnFailure) {
  const UpdatePath& p = GetParam();
  Bytes buf(static_cast<size_t>(p.len), 0x5A);
  {
    // A key whose check no longer matches: the call fails and the key is destroyed.
    Ctx c;
    ASSERT_EQ(p.init(c), 1);
    // One flipped bit is enough for the check to fail, while the masked key bytes stay as they
    // were.
    c->key.check ^= 1;
    EXPECT_EQ(p.call(c, buf.data(), p.len), 0);
    EXPECT_TRUE(not_in_clear(c, kKey.data()));
  }
  {
    // A failure of the key's re-masking: no memory for the mask of a key that
    // had none yet.
    Ctx c;
    ASSERT_EQ(p.init(c), 1);
    // The order matters: the key is unmasked while its mask still exists, then the mask is freed,
    // and the pointer is set to null so that the old block is neither used nor freed again. The
    // context then holds the clear key without a mask, and masking it needs an allocation.
    ASSERT_EQ(GOSTE_KEY_unmask(&c->key), 1);
    CRYPTO_free(c->key.mask);
    c->key.mask = nullptr;
    {
      // The shortage is limited to the call. It starts after init, which has to succeed, and ends
      // before the assertion, whose message needs memory of its own.
      test::NoMemory no_memory;
      // The result is left unchecked on purpose; what counts is the state of the key. As no mask
      // can be allocated, not_in_clear can be satisfied here by a destroyed key alone.
      p.call(c, buf.data(), p.len);
    }
    EXPECT_TRUE(not_in_clear(c, kKey.data()));
  }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(UpdatePaths, Gost89Remask, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<UpdatePath>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna

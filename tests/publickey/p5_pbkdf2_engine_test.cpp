// PBKDF2 over GOST R 34.11-94 and Streebog-256 against libcrypto's
// PKCS5_PBKDF2_HMAC with the GOST engine's md_gost94 and md_gost12_256 (the
// engine loaded in this test program only), and EVP_BytesToKey against
// libcrypto's.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
// A libcrypto macro of a toolkit name.
#undef BUF_strdup

#include <gtest/gtest.h>

#include <string>

#include "publickey/p5_pbe.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

::ENGINE* gost_engine() {
  // The static runs the lookup once and keeps the result, a null included, for later calls.
  // ENGINE_by_id gives a structural reference and ENGINE_init a functional one, so a failed init
  // has to free the first.
  static ::ENGINE* e = [] {
    ::ENGINE* eng = ::ENGINE_by_id("gost");
    if (eng != nullptr && !::ENGINE_init(eng)) {
      ::ENGINE_free(eng);
      eng = nullptr;
    }
    return eng;
  }();
  return e;
}

struct EngineRow {
  const char* name;
  const char* engine_md;
  // A function pointer, so the digest is fetched when the test body runs and not while the
  // parameter table is built.
  const EVP_MD* (*ours)();
};

void PrintTo(const EngineRow& v, std::ostream* os) { *os << v.name; }

class Pbkdf2Engine : public ::testing::TestWithParam<EngineRow> {};

TEST_P(Pbkdf2Engine, SameBytesAsLibcrypto) {
  ::ENGINE* e = gost_engine();
  if (e == nullptr) VORNA_PEER_MISSING("GOST engine");
  const ::EVP_MD* peer = ::ENGINE_get_digest(e, ::OBJ_sn2nid(GetParam().engine_md));
  ASSERT_NE(peer, nullptr);
  const unsigned char salt[] = {0x73, 0x61, 0x6c, 0x74, 0x01, 0x02, 0x03, 0x04};
  for (int iter : {1, 2, 2000}) {
    // Both digests give 32 bytes: 16 cuts one block short, 32 fills it exactly, and 45 takes 13
    // bytes from a second block.
    for (int len : {16, 32, 45}) {
      unsigned char ours[64], theirs[64];
      // The length -1 makes our side measure the string itself, while libcrypto is told 11, so
      // equal output also checks that measurement.
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(GetParam().ours(), "secret pass", -1, salt, sizeof salt, iter, len, ours), 1);
      ASSERT_EQ(::PKCS5_PBKDF2_HMAC("secret pass", 11, salt, sizeof salt, iter, peer, len, theirs), 1);
      EXPECT_EQ(test::hex(ours, static_cast<size_t>(len)), test::hex(theirs, static_cast<size_t>(len)))
          << iter << " " << len;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gost, Pbkdf2Engine,
                         ::testing::Values(EngineRow{"Gost94", "md_gost94", EVP_cp_r3411_94_invert},
                                           EngineRow{"Streebog256", "md_gost12_256", EVP_tc26_gost3411_2012_256}),
                         [](const ::testing::TestParamInfo<EngineRow>& i) { return std::string(i.param.name); });

TEST(EvpBytesToKey, MatchesLibcrypto) {
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Row {
    const EVP_CIPHER* ours;
    const ::EVP_CIPHER* theirs;
  } rows[] = {{EVP_des_ede3_cbc(), ::EVP_des_ede3_cbc()}, {EVP_aes_256_cbc(), ::EVP_aes_256_cbc()},
              {EVP_aes_128_cbc(), ::EVP_aes_128_cbc()}};
  for (const Row& r : rows) {
    for (int count : {1, 3}) {
      // A null salt takes the path that hashes no salt at all.
      for (const unsigned char* s : {salt, static_cast<const unsigned char*>(nullptr)}) {
        // Zeroed buffers let the full 32 and 16 bytes be compared for every cipher. Triple DES
        // fills 24 key and 8 IV bytes, so a write past either end would show as a difference.
        unsigned char k1[32] = {0}, i1[16] = {0}, k2[32] = {0}, i2[16] = {0};
        const unsigned char data[] = "pass phrase";
        EXPECT_EQ(EVP_BytesToKey(r.ours, EVP_md5(), s, data, 11, count, k1, i1), r.ours->key_len);
        ::EVP_BytesToKey(r.theirs, ::EVP_md5(), s, data, 11, count, k2, i2);
        EXPECT_EQ(test::hex(k1, 32), test::hex(k2, 32));
        EXPECT_EQ(test::hex(i1, 16), test::hex(i2, 16));
      }
    }
  }
  // With null data nothing is derived and the key length alone comes back, so null output pointers
  // are allowed.
  EXPECT_EQ(EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, nullptr, 0, 1, nullptr, nullptr), 32);
}

}  // namespace
}  // namespace vorna

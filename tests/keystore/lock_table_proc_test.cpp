// Lock discipline: every entry point that guards shared state takes and
// releases exactly its named lock. A program of its own, so that the
// one-time table formations run here for the first time. Later modules add
// their rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "core/bn.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "keystore/pkey.hpp"
#include "keystore/pkey_ctx.hpp"
#include "keystore/pse30.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/rand_methods.hpp"
#include "tests/support/lock_recorder.hpp"

namespace vorna {

namespace {

int os_bytes(unsigned char* buf, int num) { return os_random_bytes(buf, static_cast<size_t>(num)) ? num : 0; }
// A generator that is not a pseudo one.
const RAND_METHOD kOsRand = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct LockRow {
  const char* name;
  int lock;
  // Runs the entry point once; everything it needs is made before the
  // recording starts and released after it.
  std::function<void(const std::function<void(const std::function<void()>&)>& recorded)> run;
  // Further locks the entry point takes (masking, the cipher's self-check hook,
  // random draws after it released its own).
  std::set<int> also = {};
};

void PrintTo(const LockRow& r, std::ostream* os) { *os << r.name; }

const LockRow kRows[] = {
    {"GosteKeyMask", CRYPTO_LOCK_MASK,
     [](const auto& recorded) {
       // A key that has no mask yet: the mask is drawn.
       GOSTE_KEY* k = GOSTE_KEY_new();
       std::memcpy(k->key, kKey, 32);
       GOSTE_KEY_crc_calc(k);
       recorded([&] { EXPECT_EQ(GOSTE_KEY_mask(k), 1); });
       GOSTE_KEY_free(k);
     }},
    {"BnMask", CRYPTO_LOCK_MASK,
     [](const auto& recorded) {
       BIGNUM* a = BN_new();
       a->d = bn_words_new(2);
       a->d[0] = 0x1234;
       a->dmax = a->top = 2;
       recorded([&] { EXPECT_EQ(BN_mask(a), 1); });
       BN_clear_free(a);
     }},
    {"PseDup", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       PSE* p = PSE_new();
       recorded([&] { EXPECT_EQ(PSE_dup(p), p); });
       PSE_free(p);
       PSE_free(p);
     }},
    {"PseFree", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       PSE* p = PSE_new();
       PSE_dup(p);
       recorded([&] { PSE_free(p); });  // a reference is dropped
       recorded([&] { PSE_free(p); });  // the last one releases it
     }},
    {"SboxDefaultGet", CRYPTO_LOCK_RUS, [](const auto& recorded) { recorded([] { EXPECT_NE(CP_GOSTE_get_sbox(), nullptr); }); }},
    {"SboxDefaultSet", CRYPTO_LOCK_RUS,
     [](const auto& recorded) {
       const int nid = CP_GOSTE_sbox2nid(CP_GOSTE_get_sbox());
       recorded([&] { EXPECT_EQ(CP_GOSTE_set_sbox(nid), 1); });
     }},
    {"Gost89TableFormation", CRYPTO_LOCK_RUS,
     [](const auto& recorded) {
       GOSTE* c = GOSTE_new();
       recorded([&] { EXPECT_EQ(GOSTE_form_stable(c, TC26_GOSTE_get_sbox_F()), 1); });
       GOSTE_free(c);
     }},
    {"MagmaTables", CRYPTO_LOCK_RUS,
     [](const auto& recorded) {
       void* k = MAGMA_new();
       recorded([&] { EXPECT_EQ(MAGMA_init(k, kKey, 1), 1); });
       MAGMA_free(k);
     }},
    {"KuznyechikTables", CRYPTO_LOCK_KUZNYECHIK,
     [](const auto& recorded) {
       void* k = KUZ_new();
       recorded([&] { EXPECT_EQ(KUZ_init(k, kKey, 1), 1); });
       KUZ_free(k);
     }},
    {"RandSetMethod", CRYPTO_LOCK_RAND,
     [](const auto& recorded) { recorded([] { EXPECT_EQ(RAND_set_rand_method(RAND_crand()), 1); }); }},
    {"RandBytes", CRYPTO_LOCK_RAND,
     [](const auto& recorded) {
       unsigned char b[16];
       recorded([&] { EXPECT_EQ(RAND_bytes(b, 16), 16); });
       RAND_set_rand_method(nullptr);
     }},
    {"PseInitOld", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       const std::string gk = std::string(VORNA_TEST_DATA) + "/pse_legacy/gk.db3";
       PSE_free(PSE_init_old(gk.c_str(), nullptr, 32));  // forms the S-box tables first
       recorded([&] {
         PSE* p = PSE_init_old(gk.c_str(), nullptr, 32);
         EXPECT_NE(p, nullptr);
         PSE_free(p);
       });
     },
     {CRYPTO_LOCK_MASK, CRYPTO_LOCK_CHECK}},
    {"HvxlibInitEx", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       // With a generator running: read, nothing converted.
       char dir[] = "/tmp/vorna_locks_XXXXXX";
       ASSERT_NE(::mkdtemp(dir), nullptr);
       ASSERT_EQ(std::system(("cp -r " + std::string(VORNA_TEST_DATA) + "/pse_legacy/. " + dir).c_str()), 0);
       RAND_set_rand_method(&kOsRand);
       PSE_free(HVXLIB_init_ex(dir, nullptr));
       recorded([&] {
         PSE* p = HVXLIB_init_ex(dir, nullptr);
         EXPECT_NE(p, nullptr);
         PSE_free(p);
       });
       RAND_set_rand_method(nullptr);
       std::system(("rm -rf " + std::string(dir)).c_str());
     },
     {CRYPTO_LOCK_MASK, CRYPTO_LOCK_CHECK}},
    {"PseGkBackup", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       char dir[] = "/tmp/vorna_locks_XXXXXX";
       ASSERT_NE(::mkdtemp(dir), nullptr);
       ASSERT_EQ(std::system(("cp -r " + std::string(VORNA_TEST_DATA) + "/pse_legacy/. " + dir).c_str()), 0);
       RAND_set_rand_method(&kOsRand);
       const std::string gk = std::string(dir) + "/gk.db3";
       recorded([&] { EXPECT_EQ(PSE_gk_backup(gk.c_str()), 1); });  // the draws come after lock 25
       RAND_set_rand_method(nullptr);
       std::system(("rm -rf " + std::string(dir)).c_str());
     },
     {CRYPTO_LOCK_RAND, CRYPTO_LOCK_MASK, CRYPTO_LOCK_CHECK}},
    {"PkeyCtxFree", CRYPTO_LOCK_EVP_PKEY,
     [](const auto& recorded) {
       // A context with a second reference: the release only counts down.
       PKEY_CTX* ctx = PKEY_CTX_new();
       ctx->references = 2;
       recorded([&] { PKEY_CTX_free(ctx); });
       EXPECT_EQ(ctx->references, 1);
       PKEY_CTX_free(ctx);
     }},
    {"PkeyFree", CRYPTO_LOCK_X509_PKEY,
     [](const auto& recorded) {
       PKEY* k = PKEY_new();
       k->references = 2;
       recorded([&] { PKEY_free(k); });
       EXPECT_EQ(k->references, 1);
       PKEY_free(k);
     }},
    {"PkeyCtxSetPse", CRYPTO_LOCK_PSE,
     [](const auto& recorded) {
       PKEY_CTX* ctx = PKEY_CTX_new();
       PSE* pse = PSE_new();
       recorded([&] { EXPECT_EQ(PKEY_CTX_set_PSE(ctx, pse), 1); });
       EXPECT_EQ(pse->references, 2);
       PKEY_CTX_free(ctx);
       PSE_free(pse);
     }},
};

class LockTable : public ::testing::TestWithParam<LockRow> {};

TEST_P(LockTable, TakesAndReleasesExactlyItsLock) {
  const LockRow& row = GetParam();
  int calls = 0;
  row.run([&](const std::function<void()>& f) {
    ++calls;
    test::LockRecorder rec;
    f();
    std::set<int> expected = row.also;
    expected.insert(row.lock);
    EXPECT_EQ(rec.ids_taken(), expected) << "call " << calls;
    EXPECT_TRUE(rec.balanced()) << "call " << calls;
    // One lock order: "rand" (17) is never taken while "pse" (25) is held.
    int pse_held = 0;
    for (auto [mode, id] : rec.calls()) {
      if (id == CRYPTO_LOCK_PSE) pse_held += (mode & CRYPTO_LOCK) ? 1 : -1;
      if (id == CRYPTO_LOCK_RAND && (mode & CRYPTO_LOCK)) {
        EXPECT_EQ(pse_held, 0) << "call " << calls;
      }
    }
  });
  EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, LockTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LockRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
